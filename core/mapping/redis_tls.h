// TLS on mapping-service connections. With REDIS_TLS=1 every connection (lookups, audit
// records, sentinel queries, the station tool) runs TLS from its first byte: the server's
// certificate is verified against the site's CA and must name the host connected to, and
// nothing turns that off. Without the setting nothing here runs and the traffic is plain.
//
// The TLS code and OpenSSL live in the program's TLS module (libprov-tls.so, linked
// against the system's libssl3, see tls_module.h), loaded by its absolute path at the
// first TLS connection: a program in plain mode never loads it. The module keeps one TLS
// context per process and resumes each server's last session.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstddef>

#include "mapping/redis_error.h"

namespace prov {

inline constexpr std::size_t kRedisTlsPathSize = 256;
// A TLS reason is cut to this many bytes (its NUL included), so that "TLS: <reason>"
// always fits a step's error text.
inline constexpr std::size_t kRedisTlsReasonSize = 320;
static_assert(kRedisTlsReasonSize + 5 <= kRedisErrorSize);

struct RedisTlsSettings {
  bool on;                       // REDIS_TLS=1, or the build's default
  char ca[kRedisTlsPathSize];    // REDIS_TLS_CA: the CA that signed the servers' certificates
  char cert[kRedisTlsPathSize];  // REDIS_TLS_CERT: client certificate, when the server asks
  char key[kRedisTlsPathSize];   // REDIS_TLS_KEY: its private key, open to its owner only
  // The TLS module's absolute path: the build's (profile.redis_tls_module); a build with
  // the path seam takes PROV_TLS_MODULE instead when it is set.
  char module[kRedisTlsPathSize];
  // A variable that did not fit ("REDIS_TLS_CA", ...), else null: TLS is then refused.
  const char* too_long_variable;
};

// Loads the TLS module (once per process and path) and makes sure of the process's TLS
// context for the settings' files, building it when there is none or a file has changed.
// 0, or -1 with error set (kRedisErrTls, the reason cut to kRedisTlsReasonSize) saying
// what is wrong: the module cannot be loaded, no CA, a file that cannot be read, a key
// open to group or others, a certificate without its key. Nothing goes on the wire.
int redis_tls_prepare(const RedisTlsSettings& tls, RedisError* error) noexcept;

// Runs the TLS handshake on the freshly connected c within timeout (the whole handshake,
// not each read), verifying that the certificate chains to the CA and names host (a host
// name, or an IPv4 or IPv6 address compared as an address). The session of the last
// connection to host:port is offered; a server that refuses it makes a full handshake.
// Afterwards c's commands go over TLS. 0, or -1 with error set as redis_tls_prepare sets
// it, the reason in the words of the verification ("unknown issuer", "name mismatch",
// "expired", "no handshake ...").
int redis_tls_handshake(redisContext* c, const RedisTlsSettings& tls, const char* host, int port,
                        timeval timeout, RedisError* error) noexcept;

// What the TLS module the settings name has done in this process (contexts built,
// handshakes, resumed sessions); all zero when it was never loaded.
struct RedisTlsStatistics {
  unsigned long contexts_built;
  unsigned long handshakes;
  unsigned long resumed;
};
RedisTlsStatistics redis_tls_statistics(const RedisTlsSettings& tls) noexcept;

}  // namespace prov
