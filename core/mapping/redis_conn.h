// Opening a mapping-service (Redis) connection: from the settings read by main, connect
// with a time-out, AUTH and SELECT where configured, with the operator diagnostics.
// Every connection lives inside one operation; nothing is pooled or cached.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstddef>
#include <memory>

#include "mapping/mapping_settings.h"
#include "mapping/redis_tls.h"
#include "text/reply_limits.h"
#include "text/sentinel_text.h"

namespace prov {

// Bounds establishing the connection.
inline constexpr timeval kRedisConnectTimeout = {3, 0};
// Bounds every command, from its first byte sent to the last byte of its reply: a server
// that accepts the connection and never answers, or trickles its answer, must not hang a
// board or the station. A command that runs out of time is a command without a reply.
inline constexpr timeval kRedisCommandTimeout = {10, 0};

// station: the station tool's variant. Its diagnostics begin with the prefix given to
// redis_set_station_prefix ("provctl: import: mapping service", say) and nothing is
// reported on success.
enum class RedisVariant { lookup, audit, station };

// Sets the prefix of the station variant's diagnostics (cut to 127 bytes). Process-wide;
// the station tool sets it once before it opens connections.
void redis_set_station_prefix(const char* prefix) noexcept;

// The prefix of a variant's diagnostics: "[redis]", "[redis-audit]" or the station's.
const char* redis_variant_prefix(RedisVariant variant) noexcept;

struct RedisContextDeleter {
  void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextDeleter>;

struct RedisReplyDeleter {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyDeleter>;

// Sends one command (redisCommand's format rules: each %s is one argument, blanks and
// all). The reply is owned by the result; null when the library returned none.
RedisReplyPtr redis_command(redisContext* c, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Connects to host:port within timeout, as redisConnectWithTimeout does, on a socket that
// is close-on-exec from its creation, so a command started meanwhile by another thread
// never inherits a connection. A context without error, or null with why (size bytes)
// saying what failed.
RedisContextPtr redis_connect_close_on_exec(const char* host, int port, timeval timeout, char* why,
                                            std::size_t size) noexcept;

// redis_connect_close_on_exec, then the TLS handshake when tls is on (both within timeout).
// Null with why: a TLS failure's why begins with "TLS: ".
RedisContextPtr redis_connect_secured(const char* host, int port, const RedisTlsSettings& tls,
                                      timeval timeout, char* why, std::size_t size) noexcept;

// Holds c to limits and timeout from now on (in place of a time-out per read): every reply
// is scanned as its bytes arrive (ReplyScanner) and refused before the library's reader
// holds more than the limits allow; every command ends by its deadline, counted from the
// first byte it sends (for replies read one after another, from the first wait for each).
// A refused reply leaves c in its error state with REDIS_ERR_PROTOCOL and the refusal's
// text ("Protocol error: reply larger than 65536 bytes"); a command out of time with
// REDIS_ERR_IO and "Resource temporarily unavailable", as a read time-out gives. Either
// way the command has no reply and every later one on c has none either. The socket is
// non-blocking from now on. 0, or -1 with c's error set. The bound lives as long as c.
int redis_bound_replies(redisContext* c, const ReplyLimits& limits, timeval timeout) noexcept;

// Prints the line that names the server about to be connected to through the sentinels;
// host is the sentinel's text escaped for the log (escape_for_log), via the "host:port"
// of the sentinel that named it.
struct RedisAnnouncer {
  void (*print)(const void* arg, const char* host, int port, const char* via) noexcept;
  const void* arg;
};

// Connects (kRedisConnectTimeout), runs the TLS handshake when TLS is on (bounded by the
// same time-out), bounds the replies (kBoardReplyLimits, or kStationReplyLimits for the
// station variant) and the commands (kRedisCommandTimeout), sends AUTH when a password is set ("AUTH user
// password" with a user) and SELECT when db >= 1. A TLS failure prints
// "<prefix> TLS: <reason>\n" and fails like an unreachable server. A ready context, or null after the
// variant's diagnostic
// ("[redis] ..." or "[redis-audit] ...") on stderr, with everything obtained freed.
// Settings that cannot be used (settings.error) are the caller's to refuse before it
// opens (refuse_unusable_settings, mapping_settings.h). An AUTH without reply from a server that
// closed the connection adds " (a TLS port? set REDIS_TLS=1)" on the boards when TLS is off. The lookup
// variant reports an accepted AUTH and SELECT; the audit variant prints nothing on success. With sentinels in
// use the address comes from them (redis_open_via_sentinels, redis_sentinel.h), announced through announce
// when given.
RedisContextPtr redis_open(const RedisSettings& settings, RedisVariant variant,
                           const RedisAnnouncer* announce = nullptr) noexcept;

}  // namespace prov
