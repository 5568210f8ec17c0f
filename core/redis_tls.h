// TLS on mapping-service connections. With REDIS_TLS=1 every connection (lookups, audit
// records, sentinel queries, the station tool) runs TLS from its first byte: the server's
// certificate is verified against the site's CA and must name the host connected to, and
// nothing turns that off. Without the setting nothing here runs and the traffic is plain.
#pragma once

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <cstddef>
#include <memory>

#include "build_profile.h"

namespace prov {

inline constexpr std::size_t kRedisTlsPathSize = 256;

struct RedisTlsSettings {
  bool on;                       // REDIS_TLS=1, or the build's default
  char ca[kRedisTlsPathSize];    // REDIS_TLS_CA: the CA that signed the servers' certificates
  char cert[kRedisTlsPathSize];  // REDIS_TLS_CERT: client certificate, when the server asks
  char key[kRedisTlsPathSize];   // REDIS_TLS_KEY: its private key, open to its owner only
  // A variable that did not fit ("REDIS_TLS_CA", ...), else null: TLS is then refused.
  const char* too_long_variable;
};

// REDIS_TLS, REDIS_TLS_CA, REDIS_TLS_CERT and REDIS_TLS_KEY, read now. An unset or empty
// variable falls back to the build's default; REDIS_TLS turns TLS on only with the exact
// value "1" and off with any other.
RedisTlsSettings redis_read_tls_settings(const BuildProfile& profile) noexcept;

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// The client side of TLS from settings that have it on: the CA loaded, peer verification
// required, TLS 1.2 at least, the client certificate and key when both are named. Null
// with why (size bytes) saying what is wrong: no CA, a file that cannot be read, a key
// open to group or others, a certificate without its key.
SslCtxPtr redis_tls_context(const RedisTlsSettings& tls, char* why, std::size_t size) noexcept;

// Runs the TLS handshake on the freshly connected c within timeout (the whole handshake,
// not each read), verifying that the certificate chains to the CA and names host (a host
// name, or an IPv4 or IPv6 address compared as an address). Afterwards c's commands go
// over TLS. 0, or -1 with why saying what failed in the words of the verification
// ("unknown issuer", "name mismatch", "expired", "no handshake ...").
int redis_tls_handshake(redisContext* c, SSL_CTX* ctx, const char* host, timeval timeout, char* why,
                        std::size_t size) noexcept;

}  // namespace prov
