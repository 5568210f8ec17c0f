// The opening on its own: each step that fails leaves its code and text in the connection
// it returns and prints nothing, and what it goes through reaches the caller's observer
// in order, so that the caller's lines (RedisOpenLines) are the only ones printed.
#include "mapping/redis_open.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board_mapping.h"
#include "fake_mapping_service.h"  // cat
#include "test_support.h"

namespace {

using provtest::capture_output;
using provtest::cat;
using provtest::HostileRespServer;
using provtest::RedisEnv;
using provtest::RedisServer;

// Every event of an opening, as one text each.
class Recorder final : public prov::RedisOpenObserver {
 public:
  // Filled in call order and never cleared, so a Recorder serves one opening; open_with makes a
  // new one each time.
  std::vector<std::string> events;

  // The texts are copied into the event, so they outlast the error passed in. The code stands
  // before the text, so a right message with a wrong code still fails the comparison.
  void sentinel_skipped(const char* sentinel, const prov::RedisError& why) noexcept override {
    events.push_back(cat("skipped ", sentinel, " ", std::to_string(why.err), " ", why.errstr));
  }
  void auth_ok() noexcept override { events.emplace_back("auth ok"); }
  void select_ok(int db) noexcept override { events.push_back(cat("select ", std::to_string(db), " ok")); }
  void master_named(const char* host, int port, const char* via) noexcept override {
    events.push_back(cat("named ", host, ":", std::to_string(port), " via ", via));
  }
  // errstr here already carries its own "connect error: " prefix, while the text that
  // sentinel_skipped gets for the same refusal is the bare system message. The expected rounds
  // below rely on that difference.
  void master_failed(const prov::RedisConnection& failed) noexcept override {
    events.push_back(cat("failed ", std::to_string(failed.err), " ", failed.errstr));
  }
  void not_master(const char* host, int port, const char* role) noexcept override {
    events.push_back(cat("not master ", host, ":", std::to_string(port), " ", role));
  }
};

// What is left of an opening once its connection is gone: the strings are copies, so a test can
// compare them after the connection has been destroyed.
struct Opened {
  // True only when the connection tests as open and a PING on it was answered with a status reply.
  bool ready;
  int err;
  std::string errstr;
  std::vector<std::string> events;
  std::string printed;  // standard output and error together: nothing, always
};

// Runs one opening under the given variables. They are set before env_settings is called, because
// the settings are taken once and then stay constant for the opening.
Opened open_with(const std::map<std::string, std::string>& env_vars) {
  RedisEnv env;
  for (const auto& [k, v] : env_vars) env.set(k, v);
  const prov::MappingSettings settings = provtest::env_settings(prov::kProfileFull);
  Recorder recorder;
  Opened o{};
  // The connection is local to the captured block, so the opening, the PING and the closing all
  // happen under capture, and a line printed by any of them would end up in printed.
  const auto cap = capture_output([&] {
    const prov::RedisConnection c = prov::redis_open(settings, prov::kBoardReplyLimits, &recorder);
    o.ready = static_cast<bool>(c);
    o.err = c.err;
    o.errstr = c.errstr;
    // The PING proves that the connection can be used after AUTH and SELECT. If it fails, ready
    // turns false while err stays 0, and the case then fails on its ready check.
    if (c) {
      const prov::RedisReplyPtr pong = prov::redis_command(c.get(), "PING");
      if (!pong || pong->type != REDIS_REPLY_STATUS) o.ready = false;
    }
  });
  o.events = recorder.events;
  o.printed = cap.out + cap.err;
  return o;
}

TEST(RedisOpenSteps, EachFailureIsKeptInTheConnectionAndNothingIsPrinted) {
  RedisServer plain;
  if (!plain.available()) GTEST_SKIP() << plain.why_unavailable();
  // The doubled backslashes hand the fake server the characters \r\n as text, not as line-end
  // bytes. A rule covers one command only: refuses_select still has to accept AUTH and PING, which
  // the "ready after AUTH" case depends on.
  HostileRespServer refuses_auth({"AUTH=resp:-ERR not this one\\r\\n"});
  HostileRespServer hangs_up({"AUTH=close"});
  HostileRespServer refuses_select({"SELECT=resp:-ERR DB index is out of range\\r\\n"});
  ASSERT_TRUE(refuses_auth.available() && hangs_up.available() && refuses_select.available());
  // No server is started on this port, so a connect to it is expected to be refused.
  const std::string closed = std::to_string(provtest::free_port());
  const auto at = [](int port) {
    return std::map<std::string, std::string>{{"REDIS_HOST", "127.0.0.1"},
                                              {"REDIS_PORT", std::to_string(port)}};
  };
  // Takes the map by value and returns the changed copy, so calls can be nested. A key that is
  // already there is replaced: the overlong host case starts from at() and ends with 256 times 'h'
  // as REDIS_HOST, the port unchanged.
  const auto with = [](std::map<std::string, std::string> env, const std::string& k, const std::string& v) {
    env[k] = v;
    return env;
  };

  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    int err;
    std::string errstr;  // "" with err 0: ready
    // Holds only the steps that succeeded before the end. Database 0, whether unset or given as
    // "0", brings no select event, while "2" brings "select 2 ok"; a refused SELECT still leaves
    // the "auth ok" before it.
    std::vector<std::string> events;
  } cases[] = {
      {"ready, no password, database 0", at(plain.port()), 0, "", {}},
      {"ready after AUTH",
       with(with(at(refuses_select.port()), "REDIS_AUTH", "pw"), "REDIS_DB", "0"),
       0,
       "",
       {"auth ok"}},
      {"an overlong host",
       with(at(plain.port()), "REDIS_HOST", std::string(256, 'h')),
       prov::kRedisErrSettings,
       "connect error: REDIS_HOST is longer than 255 bytes",
       {}},
      {"a mistyped switch",
       with(at(plain.port()), "REDIS_TLS", "yes"),
       prov::kRedisErrSettings,
       "connect error: REDIS_TLS must be 0 or 1, not 'yes'",
       {}},
      {"a refused connect",
       {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", closed}},
       prov::kRedisErrConnect,
       cat("connect error: ", std::strerror(ECONNREFUSED)),
       {}},
#ifdef PROV_PATH_SEAM
      // The build tree's TLS module: a build without the path seam loads the installed one.
      {"TLS without its CA",
       with(with(at(plain.port()), "REDIS_TLS", "1"), "REDIS_TLS_CA", "/nonexistent/ca"),
       prov::kRedisErrTls,
       "TLS: cannot read CA /nonexistent/ca: No such file or directory",
       {}},
#endif
      {"AUTH refused",
       with(at(refuses_auth.port()), "REDIS_AUTH", "pw"),
       prov::kRedisErrAuth,
       "AUTH error: ERR not this one",
       {}},
      {"AUTH hung up on",
       with(at(hangs_up.port()), "REDIS_AUTH", "pw"),
       prov::kRedisErrAuthHungUp,
       "AUTH error: no-reply",
       {}},
      {"SELECT refused after AUTH",
       with(with(at(refuses_select.port()), "REDIS_AUTH", "pw"), "REDIS_DB", "3"),
       prov::kRedisErrSelect,
       "SELECT 3 error: ERR DB index is out of range",
       {"auth ok"}},
      {"SELECT accepted", with(at(plain.port()), "REDIS_DB", "2"), 0, "", {"select 2 ok"}},
      {"an unusable sentinel list",
       {{"REDIS_SENTINELS", "127.0.0.1"}},
       prov::kRedisErrSettings,
       "connect error: REDIS_SENTINELS: missing port",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened o = open_with(c.env);
    // Ties the two together: a failure must not leave a usable connection, and a success must not
    // carry an error code.
    EXPECT_EQ(o.ready, c.err == 0);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.errstr, c.errstr);
    EXPECT_EQ(o.events, c.events);
    EXPECT_EQ(o.printed, "");
  }
}

// Through the sentinels: the skipped ones, every address named and why it was left come
// to the observer in the order they happen, round after round; the opening itself prints
// none of it and ends in the error of the last step.
TEST(RedisOpenSteps, ThroughTheSentinelsEveryStepReachesTheObserverInOrder) {
  RedisServer master;
  if (!master.available()) GTEST_SKIP() << master.why_unavailable();
  // A live server that accepts connections but is not a master, so its address can be turned down
  // only for its role, not for a failed connect.
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
  ASSERT_TRUE(replica.available());
  const int dead = provtest::free_port();
  const auto names = [](int port) {
    const std::string p = std::to_string(port);
    return cat("SENTINEL=resp:*2\\r\\n$9\\r\\n127.0.0.1\\r\\n$", std::to_string(p.size()), "\\r\\n", p,
               "\\r\\n");
  };
  HostileRespServer stale({names(dead)});
  HostileRespServer behind({names(replica.port())});
  const std::string down = cat("127.0.0.1:", std::to_string(provtest::free_port()));
  ASSERT_TRUE(stale.available() && behind.available());
  // The order of the list matters: the expected events follow it, first the unreachable sentinel,
  // then the one naming a dead port, then the one naming the replica.
  const Opened o = open_with({{"REDIS_SENTINELS", cat(down, ",", stale.address(), ",", behind.address())}});
  EXPECT_FALSE(o.ready);
  // The code is that of the whole search, not the kRedisErrConnect that the dead address left on
  // the way.
  EXPECT_EQ(o.err, prov::kRedisErrNoMaster);
  EXPECT_EQ(o.errstr, "connect error: no master confirmed for mapping after 3 rounds");
  // One round is five events. A skipped sentinel names no address, so it gives one; the other two
  // each give a "named" followed by the reason that address was left.
  const std::vector<std::string> round = {
      cat("skipped ", down, " ", std::to_string(prov::kRedisErrConnect), " ", std::strerror(ECONNREFUSED)),
      cat("named 127.0.0.1:", std::to_string(dead), " via ", stale.address()),
      cat("failed ", std::to_string(prov::kRedisErrConnect), " connect error: ", std::strerror(ECONNREFUSED)),
      cat("named 127.0.0.1:", std::to_string(replica.port()), " via ", behind.address()),
      cat("not master 127.0.0.1:", std::to_string(replica.port()), " slave"),
  };
  std::vector<std::string> rounds;
  // The same five events are expected again in each round, 15 for the 3 rounds in the error text
  // above. That text is a literal, so a change of kSentinelRounds has to be made there too.
  for (int i = 0; i < prov::kSentinelRounds; ++i) rounds.insert(rounds.end(), round.begin(), round.end());
  EXPECT_EQ(o.events, rounds);
  EXPECT_EQ(o.printed, "");
}

// The caller's lines: the failure's text after the prefix, and the hint of a hung-up AUTH
// only where the caller asks for it and TLS is off.
TEST(RedisOpenLines, PrintTheFailureWithTheCallersPrefixAndTheHintOnlyWhereChosen) {
  // Both errors carry the same text and differ only in their code, so the hint can be chosen only
  // by the code and not by matching the message.
  prov::RedisError hung_up{};
  hung_up.set(prov::kRedisErrAuthHungUp, "AUTH error: no-reply");
  prov::RedisError refused{};
  refused.set(prov::kRedisErrAuth, "AUTH error: no-reply");
  const std::string hint = " (a TLS port? set REDIS_TLS=1)";
  const struct {
    const char* name;
    const char* prefix;
    bool tls_hint;
    bool tls_on;
    const prov::RedisError* failed;
    std::string line;
  } cases[] = {
      {"a board with TLS off", "[redis-audit]", true, false, &hung_up,
       "[redis-audit] AUTH error: no-reply" + hint},
      {"a board with TLS on", "[redis]", true, true, &hung_up, "[redis] AUTH error: no-reply"},
      {"the station", "provctl: check: mapping service", false, false, &hung_up,
       "provctl: check: mapping service AUTH error: no-reply"},
      {"an AUTH the server answered", "[redis]", true, false, &refused, "[redis] AUTH error: no-reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prov::MappingSettings settings{};
    settings.tls.on = c.tls_on;
    const prov::RedisOpenLines lines(c.prefix, settings, {false, c.tls_hint});
    const auto cap = capture_output([&] { lines.failure(*c.failed); });
    // Compares the whole of standard error, so a second line or a missing line end fails as well.
    EXPECT_EQ(cap.err, c.line + "\n");
    EXPECT_EQ(cap.out, "");
  }
}

}  // namespace
