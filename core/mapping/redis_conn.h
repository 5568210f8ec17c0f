// The steps of a mapping-service (Redis) connection over the settings main read: the
// connect with a time-out, TLS, the bound on every reply, AUTH and SELECT. Each step keeps
// what failed in the connection (RedisConnection) and prints nothing; the opening that
// puts them together (direct or through the sentinels) is redis_open.h. Every connection
// lives inside one operation; nothing is pooled or cached.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "mapping/mapping_settings.h"
#include "mapping/redis_error.h"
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

struct RedisContextDeleter {
  void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextDeleter>;

struct RedisReplyDeleter {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyDeleter>;

// One connection as its steps leave it: a context without error, or none and what failed
// (err, errstr). A step that fails frees the context and keeps only the error.
class RedisConnection : public RedisError {
 public:
  RedisConnection() noexcept = default;
  explicit RedisConnection(RedisContextPtr context) noexcept : context_(std::move(context)) {}

  // Whether the connection is there to be used.
  explicit operator bool() const noexcept { return context_ != nullptr; }
  redisContext* get() const noexcept { return context_.get(); }
  redisContext* operator->() const noexcept { return context_.get(); }
  // Hands the context over to its user; the connection holds none afterwards.
  RedisContextPtr take() noexcept { return std::move(context_); }
  // Sets what failed (as RedisError::set; the context's own errstr may be an argument),
  // then frees the context.
  void fail(int code, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));

 private:
  RedisContextPtr context_;
};

// A reply's text as the operator may see it: the server's (an error's) text escaped for
// the log (escape_for_log: a peer's control bytes never reach a terminal or the journal),
// or "no-reply" for a missing reply or text. Into out (size bytes, always terminated).
void redis_reply_text(const redisReply* reply, char* out, std::size_t size) noexcept;

// Sends one command (redisCommand's format rules: each %s is one argument, blanks and
// all). The reply is owned by the result; null when the library returned none.
RedisReplyPtr redis_command(redisContext* c, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Connects to host:port within timeout, as redisConnectWithTimeout does, on a socket that
// is close-on-exec from its creation, so a command started meanwhile by another thread
// never inherits a connection. A connection, or none with kRedisErrConnect and the
// library's text ("Connection refused").
RedisConnection redis_connect_close_on_exec(const char* host, int port, timeval timeout) noexcept;

// redis_connect_close_on_exec, then the TLS handshake when tls is on (both within timeout;
// the TLS files are checked before anything goes on the wire). A TLS failure is
// kRedisErrTls with "TLS: <reason>".
RedisConnection redis_connect_secured(const char* host, int port, const RedisTlsSettings& tls,
                                      timeval timeout) noexcept;

// Holds c to limits and timeout from now on (in place of a time-out per read): every reply
// is scanned as its bytes arrive (ReplyScanner) and refused before the library's reader
// holds more than the limits allow; every command ends by its deadline, counted from the
// first byte it sends (for replies read one after another, from the first wait for each).
// A push (RESP3 '>', which the library would drop unseen and read on past, so that pushes
// alone would hold a command for ever) is refused like a reply past the limits.
// A refused reply leaves c in its error state with REDIS_ERR_PROTOCOL and the refusal's
// text ("Protocol error: reply larger than 65536 bytes"); a command out of time with
// REDIS_ERR_IO and "Resource temporarily unavailable", as a read time-out gives. Either
// way the command has no reply and every later one on c has none either. The socket is
// non-blocking from now on. 0, or -1 with c's error set. The bound lives as long as c.
int redis_bound_replies(redisContext* c, const ReplyLimits& limits, timeval timeout) noexcept;

// The slowest link the station still works over: slower than this, a command is stalled.
inline constexpr std::size_t kStationSlowestLinkBytesPerSecond = std::size_t{8} * 1024;

// Turns the bound of c (redis_bound_replies, whose reply limits stay) from a deadline on
// the whole command into one on a stall, for a client that sends or reads far more than
// one command's time can carry over a slow link (the station's imports, pipelines and
// pages): a command is out of time when no byte moves either way for the timeout while
// this side waits, or when it takes longer than the timeout and one second for every
// floor_bytes_per_second bytes it moved. The board programs keep the whole-command
// deadline. 0, or -1 with c's error set when c is not bound.
int redis_bound_stalls(redisContext* c, std::size_t floor_bytes_per_second) noexcept;

// Settings the reading marked as unusable (settings.error): true with out failed
// (kRedisErrSettings, "connect error: <VAR> is longer than N bytes" or "connect error:
// <VAR> must be 0 or 1, not '<value>'"), before anything goes on the wire.
bool refuse_settings(const MappingSettings& settings, RedisConnection* out) noexcept;

// AUTH with the settings' password ("AUTH user password" with a user); the caller sends
// it only when a password is set. 0, or -1 with c failed: "AUTH error: <the server's
// text, or no-reply>", kRedisErrAuthHungUp when there was no reply because the server
// closed the connection (as a TLS port does with a plain-text command), else
// kRedisErrAuth.
int redis_auth(RedisConnection& c, const MappingSettings& login) noexcept;

// SELECT db. 0, or -1 with c failed: kRedisErrSelect, "SELECT <db> error: <the server's
// text, or no-reply>".
int redis_select(RedisConnection& c, int db) noexcept;

}  // namespace prov
