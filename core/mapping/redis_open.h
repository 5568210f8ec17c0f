// Opening a mapping-service connection: directly at the configured server, or through the
// sentinels (ask them, open the master one names, confirm with ROLE, else ask the next
// one), each time with the same steps: connect, TLS, the bound on every reply, AUTH,
// SELECT. The opening prints nothing. What it goes through is told as it happens to the
// caller's observer, and what failed stays in the connection it returns, so that each
// caller prints its own lines with its own prefix (RedisOpenLines prints the usual ones).
#pragma once

#include <sys/time.h>

#include <cstddef>

#include "mapping/redis_conn.h"
#include "mapping/redis_sentinel.h"
#include "text/reply_limits.h"
#include "text/sentinel_text.h"

namespace prov {

// Told of each step of an opening as it happens; each default does nothing.
class RedisOpenObserver : public RedisSentinelObserver {
 public:
  // AUTH was accepted; SELECT db was.
  virtual void auth_ok() noexcept;
  virtual void select_ok(int db) noexcept;
  // The sentinel via ("host:port") named host:port, about to be opened. host is the
  // sentinel's text escaped for the log (escape_for_log).
  virtual void master_named(const char* host, int port, const char* via) noexcept;
  // The server just named could not be opened (failed: what failed, as redis_open gives
  // it); the next sentinel is asked.
  virtual void master_failed(const RedisConnection& failed) noexcept;
  // The server just named (host escaped) answered ROLE with role ("slave", "sentinel",
  // "other", "error", "no-reply"); the next sentinel is asked.
  virtual void not_master(const char* host, int port, const char* role) noexcept;
};

// The steps at host:port, no sentinel asked: connects (kRedisConnectTimeout), runs the TLS
// handshake when TLS is on (bounded by the same time-out), bounds the replies (limits) and
// the commands (kRedisCommandTimeout), sends AUTH when a password is set and SELECT when
// db >= 1; the login, TLS and database from settings. A ready connection, or none with
// what failed: "connect error: <the library's text>", "TLS: <reason>", "AUTH error: ...",
// "SELECT <db> error: ..." (redis_auth, redis_select).
RedisConnection redis_open_at(const MappingSettings& settings, const char* host, int port,
                              const ReplyLimits& limits, RedisOpenObserver* observer) noexcept;

// Refuses unusable settings first (refuse_settings: before any sentinel is asked, which
// would otherwise be asked without the password, as the default user, or in plain text),
// then opens at settings.host:port, or, with the sentinels in use, in up to
// kSentinelRounds rounds (kSentinelRoundPauseMs apart), each asking the sentinels in
// order (redis_sentinel_master) and opening each address named (redis_open_at), kept only
// when ROLE says master; an address found wanting is not tried twice in a round. A ready
// connection, or none with what failed: as redis_open_at, or "connect error:
// REDIS_SENTINELS: <why>" (kRedisErrSettings), "connect error: no sentinel answered for
// master <name>" or "connect error: no master confirmed for <name> after <n> rounds"
// (kRedisErrNoMaster). observer may be null.
RedisConnection redis_open(const MappingSettings& settings, const ReplyLimits& limits,
                           RedisOpenObserver* observer) noexcept;

// What RedisOpenLines prints beside the failures and the sentinels' lines.
struct RedisLineChoices {
  bool report_steps;  // "<prefix> AUTH ok", "<prefix> SELECT <db> ok"
  bool tls_hint;      // " (a TLS port? set REDIS_TLS=1)" after an AUTH the server hung up
                      // on, when TLS is off
};

// The operator's lines of an opening on stderr, each "<prefix> ...": the sentinels passed
// over ("sentinel <host:port> skipped: <why>"), the servers they name ("connect host=H
// port=P via sentinel S" with redis_login_suffix), those that fail or are no master
// ("<host>:<port> is no master (role R): asking the sentinels again"), and the failure
// itself (failure). prefix and settings must outlive it.
class RedisOpenLines : public RedisOpenObserver {
 public:
  RedisOpenLines(const char* prefix, const MappingSettings& settings, RedisLineChoices choices) noexcept
      : prefix_(prefix), settings_(settings), choices_(choices) {}

  // "<prefix> <errstr>", with the hint when chosen and due.
  void failure(const RedisError& failed) const noexcept;

  void sentinel_skipped(const char* sentinel, const RedisError& why) noexcept override;
  void auth_ok() noexcept override;
  void select_ok(int db) noexcept override;
  void master_named(const char* host, int port, const char* via) noexcept override;
  void master_failed(const RedisConnection& failed) noexcept override;
  void not_master(const char* host, int port, const char* role) noexcept override;

 protected:
  const char* prefix() const noexcept { return prefix_; }

 private:
  const char* prefix_;
  const MappingSettings& settings_;
  RedisLineChoices choices_;
};

}  // namespace prov
