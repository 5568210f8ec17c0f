/*
 * Opens a ready connection to the mapping service, either straight at the configured server or at
 * the master a sentinel names. Both ways end in the same sequence of connect, bound, AUTH and
 * SELECT; the sentinel way adds a ROLE check before it keeps the connection. Progress goes to the
 * observer as it happens, while the last error travels back inside the returned connection, which
 * then holds no context. The line printer at the end is one such observer, writing to stderr.
 */
#include "mapping/redis_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "text/text_util.h"

namespace prov {

namespace {

constexpr std::size_t kNodeTextSize = kSentinelHostSize + 8;

// nanosleep writes the unslept time back into left, so a signal only interrupts the pause and does
// not shorten it. 1500 ms becomes 1 s and 500000000 ns.
void sleep_ms(int ms) noexcept {
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Compares the host as text: a name and the address it resolves to count as two servers.
bool same_addr(const RedisNodeAddr& a, const RedisNodeAddr& b) noexcept {
  return a.port == b.port && std::strcmp(a.host, b.host) == 0;
}

RedisConnection open_via_sentinels(const MappingSettings& settings, const ReplyLimits& limits,
                                   RedisOpenObserver* observer) noexcept {
  RedisConnection failed;
  const SentinelSettings& sentinel = settings.sentinel;
  if (sentinel.error != nullptr) {
    failed.fail(kRedisErrSettings, "connect error: REDIS_SENTINELS: %s", sentinel.error);
    return failed;
  }

  bool any_answer = false;
  for (int round = 0; round < kSentinelRounds; ++round) {
    // Pauses only between rounds, so three rounds add at most two pauses, 3 s in all.
    if (round > 0) sleep_ms(kSentinelRoundPauseMs);
    // Each round walks the list once; an address already found wanting in this round is
    // not tried twice.
    RedisNodeAddr tried[kMaxSentinels];
    std::size_t tried_count = 0;
    std::size_t next = 0;
    // via is never below next, so each pass moves at least one sentinel on and tried gets at most
    // sentinel.count entries. If sentinel 0 is down and 1 answers, next becomes 2.
    while (next < sentinel.count) {
      RedisNodeAddr master{};
      std::size_t via = 0;
      // Nobody from next to the end of the list answered: this ends the round, not the opening.
      if (redis_sentinel_master(settings, next, observer, &master, &via) != 0) break;
      next = via + 1;
      any_answer = true;

      bool seen = false;
      for (std::size_t t = 0; t < tried_count; ++t) seen = seen || same_addr(tried[t], master);
      if (seen) continue;
      tried[tried_count++] = master;

      char via_text[kNodeTextSize];
      format_node_addr(sentinel.sentinels[via], via_text, sizeof via_text);
      // The host is the sentinel's text: it reaches the log only escaped.
      char shown[kSentinelHostSize * 4];
      escape_for_log(master.host, shown, sizeof shown);
      observer->master_named(shown, master.port, via_text);

      // Connects with the raw host; the escaped copy is for display only.
      RedisConnection c = redis_open_at(settings, master.host, master.port, limits, observer);
      if (!c) {
        observer->master_failed(c);
        continue;
      }
      const char* role = nullptr;
      // role points at a constant, so it stays valid after the ROLE reply is freed. A connection
      // that is not kept closes at the end of this pass.
      if (redis_is_master(c.get(), &role)) return c;
      observer->not_master(shown, master.port, role);
    }
  }
  // any_answer covers all rounds: one address given in any of them selects the second message.
  if (!any_answer) {
    failed.fail(kRedisErrNoMaster, "connect error: no sentinel answered for master %s", sentinel.master_name);
  } else {
    failed.fail(kRedisErrNoMaster, "connect error: no master confirmed for %s after %d rounds",
                sentinel.master_name, kSentinelRounds);
  }
  return failed;
}

}  // namespace

void RedisOpenObserver::auth_ok() noexcept {}
void RedisOpenObserver::select_ok(int /*db*/) noexcept {}
void RedisOpenObserver::master_named(const char* /*host*/, int /*port*/, const char* /*via*/) noexcept {}
void RedisOpenObserver::master_failed(const RedisConnection& /*failed*/) noexcept {}
void RedisOpenObserver::not_master(const char* /*host*/, int /*port*/, const char* /*role*/) noexcept {}

RedisConnection redis_open_at(const MappingSettings& settings, const char* host, int port,
                              const ReplyLimits& limits, RedisOpenObserver* observer) noexcept {
  RedisConnection c = redis_connect_secured(host, port, settings.tls, kRedisConnectTimeout);
  if (!c) {
    // A TLS failure is its own line, "<prefix> TLS: <reason>".
    if (c.err != kRedisErrTls) c.prepend("connect error: ");
    return c;
  }
  // Without it a server that accepts and then stays silent, trickles its answer or sends
  // a reply without end would hold the board or the station; with it such a command
  // simply has no reply.
  if (redis_bound_replies(c.get(), limits, kRedisCommandTimeout) != 0) {
    // The text is read from the context that fail releases; fail formats it before freeing.
    c.fail(kRedisErrConnect, "connect error: %s", c->errstr);
    return c;
  }
  // AUTH goes first because a server that requires a password refuses SELECT until the login is
  // done.
  if (settings.password[0] != '\0') {
    if (redis_auth(c, settings) != 0) return c;
    if (observer != nullptr) observer->auth_ok();
  }
  // A new connection already starts in database 0, so SELECT is needed only from 1 up.
  if (settings.db >= 1) {
    if (redis_select(c, settings.db) != 0) return c;
    if (observer != nullptr) observer->select_ok(settings.db);
  }
  return c;
}

RedisConnection redis_open(const MappingSettings& settings, const ReplyLimits& limits,
                           RedisOpenObserver* observer) noexcept {
  RedisConnection refused;
  if (refuse_settings(settings, &refused)) return refused;
  if (!settings.sentinel.in_use)
    return redis_open_at(settings, settings.host, settings.port, limits, observer);
  // The sentinel path calls its observer without a null check, so a silent one stands in; the
  // direct path checks for null itself.
  RedisOpenObserver quiet;
  return open_via_sentinels(settings, limits, observer != nullptr ? observer : &quiet);
}

void RedisOpenLines::failure(const RedisError& failed) const noexcept {
  const bool hint = choices_.tls_hint && failed.err == kRedisErrAuthHungUp && !settings_.tls.on;
  std::fprintf(stderr, "%s %s%s\n", prefix_, failed.errstr, hint ? " (a TLS port? set REDIS_TLS=1)" : "");
}

void RedisOpenLines::sentinel_skipped(const char* sentinel, const RedisError& why) noexcept {
  std::fprintf(stderr, "%s sentinel %s skipped: %s\n", prefix_, sentinel, why.errstr);
}

// Tells only of logins at the mapping server; AUTH to a sentinel does not come through here.
void RedisOpenLines::auth_ok() noexcept {
  if (choices_.report_steps) std::fprintf(stderr, "%s AUTH ok\n", prefix_);
}

void RedisOpenLines::select_ok(int db) noexcept {
  if (choices_.report_steps) std::fprintf(stderr, "%s SELECT %d ok\n", prefix_, db);
}

void RedisOpenLines::master_named(const char* host, int port, const char* via) noexcept {
  char login[kRedisUserSize * 4 + 16];
  redis_login_suffix(settings_, login, sizeof login);
  std::fprintf(stderr, "%s connect host=%s port=%d via sentinel %s%s\n", prefix_, host, port, via, login);
}

// Goes through failure so that a master named by a sentinel gets the TLS hint too.
void RedisOpenLines::master_failed(const RedisConnection& failed) noexcept {
  failure(failed);
}

void RedisOpenLines::not_master(const char* host, int port, const char* role) noexcept {
  std::fprintf(stderr, "%s %s:%d is no master (role %s): asking the sentinels again\n", prefix_, host, port,
               role);
}

}  // namespace prov
