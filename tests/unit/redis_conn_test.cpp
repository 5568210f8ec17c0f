// Mapping-service connection: settings from the environment, the opening steps against a
// real redis-server (plain and with a password), their diagnostics byte for byte, and the
// time-outs of a stalled server and of an address that never answers.
#include "mapping/redis_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_mapping.h"
#include "board_opening.h"
#include "platform/shell.h"
#include "platform/unique_fd.h"
#include "test_support.h"
#include "text/build_profile.h"
#include "throttle_proxy.h"

namespace {

using provtest::capture_output;
using provtest::RedisEnv;
using provtest::RedisServer;
using provtest::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so setting the system time during a test does not distort the
// measured wait.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Settings -------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> env;  // everything else unset
  std::optional<std::string> host;         // nullopt: the profile's default
  int port;
  int db;
  std::optional<std::string> password;  // nullopt: the profile's default
  // The variable's name as the settings report it. With nullptr the test requires that no too_long
  // fault is reported.
  const char* too_long;                 // the variable refused, or nullptr
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadSettings : public ::testing::TestWithParam<SettingsCase> {};

// Sets only the variables of the case, reads the settings for the full profile and compares each
// field. Where the case gives no host or password, the site's default is looked up and not written
// out, so changing that default does not break the table.
TEST_P(ReadSettings, TakesEachVariableByItsRule) {
  const SettingsCase& c = GetParam();
  RedisEnv env;
  for (const auto& [k, v] : c.env) env.set(k, v);

  const prov::MappingSettings s = provtest::env_settings(prov::kProfileFull);
  const prov::SiteDefaults& site = prov::kSiteDefaults;
  EXPECT_EQ(std::string(s.host), c.host.value_or(site.mapping.host));
  EXPECT_EQ(s.port, c.port);
  EXPECT_EQ(s.db, c.db);
  EXPECT_EQ(std::string(s.password), c.password.value_or(site.mapping.auth));
  // Compares two truths, so it fails both when an overlong value is let through and when a value
  // that fits is refused.
  EXPECT_EQ(s.error.fault == prov::SettingFault::too_long, c.too_long != nullptr);
  if (c.too_long != nullptr) {
    ASSERT_NE(s.error.variable, nullptr);
    EXPECT_STREQ(s.error.variable, c.too_long);
  }
}

// The longest host and the longest password that are accepted. One more character makes the
// refused values in the table.
const std::string k255(255, 'h');
const std::string k511(511, 'p');

// Numbers are read as strtol reads them: "  +6380x" skips the blanks, takes the sign and stops at
// the x, giving 6380, and "\t3 9" gives 3. 4294967297 is 2^32 + 1, so narrowing it to int leaves
// 1. An empty host is used as it is, while an empty password counts as unset. An overlong host is
// kept cut to 255 bytes, but an overlong password is dropped whole.
INSTANTIATE_TEST_SUITE_P(
    Environment, ReadSettings,
    ::testing::Values(
        SettingsCase{"AllUnsetGivesTheProfileDefaults", {}, std::nullopt, 6379, 0, std::nullopt, nullptr},
        SettingsCase{"EmptyHostIsUsedAsIs", {{"REDIS_HOST", ""}}, "", 6379, 0, std::nullopt, nullptr},
        SettingsCase{"HostIsTakenUnchanged",
                     {{"REDIS_HOST", " redis.local "}},
                     " redis.local ",
                     6379,
                     0,
                     std::nullopt,
                     nullptr},
        SettingsCase{"NumbersFollowStrtol",
                     {{"REDIS_PORT", "  +6380x"}, {"REDIS_DB", "\t3 9"}},
                     std::nullopt,
                     6380,
                     3,
                     std::nullopt,
                     nullptr},
        SettingsCase{"NoDigitsAndEmptyGiveZero",
                     {{"REDIS_PORT", "abc"}, {"REDIS_DB", ""}},
                     std::nullopt,
                     0,
                     0,
                     std::nullopt,
                     nullptr},
        SettingsCase{"NegativeNumbersStay",
                     {{"REDIS_PORT", "-5"}, {"REDIS_DB", "-1"}},
                     std::nullopt,
                     -5,
                     -1,
                     std::nullopt,
                     nullptr},
        SettingsCase{"WideNumbersAreNarrowedWithoutRangeCheck",
                     {{"REDIS_DB", "4294967297"}},
                     std::nullopt,
                     6379,
                     1,
                     std::nullopt,
                     nullptr},
        SettingsCase{
            "EmptyAuthCountsAsUnset", {{"REDIS_AUTH", ""}}, std::nullopt, 6379, 0, std::nullopt, nullptr},
        SettingsCase{"AuthIsTaken",
                     {{"REDIS_AUTH", "pw with blanks"}},
                     std::nullopt,
                     6379,
                     0,
                     "pw with blanks",
                     nullptr},
        SettingsCase{"LongestHostAndPasswordFit",
                     {{"REDIS_HOST", k255}, {"REDIS_AUTH", k511}},
                     k255,
                     6379,
                     0,
                     k511,
                     nullptr},
        SettingsCase{
            "OverlongHostIsRefused", {{"REDIS_HOST", k255 + "x"}}, k255, 6379, 0, std::nullopt, "REDIS_HOST"},
        SettingsCase{"OverlongPasswordIsRefusedAndNotKept",
                     {{"REDIS_AUTH", k511 + "x"}},
                     std::nullopt,
                     6379,
                     0,
                     "",
                     "REDIS_AUTH"}),
    [](const ::testing::TestParamInfo<SettingsCase>& p) { return std::string(p.param.name); });

// The variables are read again at each call. A value cached from the first call would give 7001
// twice.
TEST(ReadSettingsAtEachCall, SeesAChangeMadeBetweenTwoCalls) {
  RedisEnv env;
  env.set("REDIS_PORT", "7001");
  EXPECT_EQ(provtest::env_settings(prov::kProfileFull).port, 7001);
  env.set("REDIS_PORT", "7002");
  EXPECT_EQ(provtest::env_settings(prov::kProfileFull).port, 7002);
}

// --- Opening against a real server -------------------------------------------------

prov::MappingSettings settings_for(int port, const std::string& password = "", int db = 0,
                                 const std::string& host = "127.0.0.1") {
  prov::MappingSettings s{};
  // snprintf cuts a value that does not fit and reports nothing here, so the tests of overlong
  // settings go through the environment instead of this helper.
  std::snprintf(s.host, sizeof s.host, "%s", host.c_str());
  s.port = port;
  s.db = db;
  std::snprintf(s.password, sizeof s.password, "%s", password.c_str());
  return s;
}

// The server's own error text for a command, as the opening steps must pass it on.
std::string server_error(RedisServer& server, const std::vector<std::string>& argv,
                         const std::string& password = "") {
  // cmd marks an error reply with "ERR:", and the four characters are taken off again. If the
  // command succeeds by mistake, the check on the prefix fails and shows the reply.
  const std::string reply = server.cmd(argv, password);
  EXPECT_EQ(reply.rfind("ERR:", 0), 0u) << reply;
  return reply.substr(4);
}

// gtest builds a new fixture for each test, so both servers start fresh and no test sees keys or
// statistics of another. A skip in SetUp keeps the test body from running without a server.
class RedisOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plain_.available()) GTEST_SKIP() << plain_.why_unavailable();
    if (!locked_.available()) GTEST_SKIP() << locked_.why_unavailable();
  }
  RedisEnv env_;
  RedisServer plain_;
  RedisServer locked_{{"--requirepass", "s3cret"}};
};

// The expected error texts are asked from the running servers first, so the comparison holds for
// whatever wording the installed redis-server uses.
TEST_F(RedisOpen, EachOutcomeOfAuthAndSelectPrintsItsLinesByteForByte) {
  const std::string no_password = server_error(plain_, {"AUTH", "whatever"});
  const std::string wrong_password = server_error(locked_, {"AUTH", "wrong"});
  const std::string no_such_db = server_error(plain_, {"SELECT", "99"});
  const std::string not_authed = server_error(locked_, {"SELECT", "1"});

  struct Case {
    const char* name;
    int port;
    std::string password;
    int db;
    bool ready;
    std::string lookup_err;
    // The audit caller prints failures only. A successful opening leaves this empty even where the
    // lookup caller prints its ok lines.
    std::string audit_err;
  };
  // The wrong password comes with database 3, yet only the AUTH line is expected, so a refused
  // AUTH ends the opening before SELECT. The last row is the reverse: an empty password sends no
  // AUTH, and the server refuses the SELECT.
  const Case cases[] = {
      {"no password, database 0: no AUTH, no SELECT", plain_.port(), "", 0, true, "", ""},
      {"database below 0 sends no SELECT", plain_.port(), "", -3, true, "", ""},
      {"database 2 is selected", plain_.port(), "", 2, true, "[redis] SELECT 2 ok\n", ""},
      {"right password and database 1", locked_.port(), "s3cret", 1, true,
       "[redis] AUTH ok\n[redis] SELECT 1 ok\n", ""},
      {"AUTH to a server without a password", plain_.port(), "whatever", 0, false,
       "[redis] AUTH error: " + no_password + "\n", "[redis-audit] AUTH error: " + no_password + "\n"},
      {"wrong password", locked_.port(), "wrong", 3, false, "[redis] AUTH error: " + wrong_password + "\n",
       "[redis-audit] AUTH error: " + wrong_password + "\n"},
      {"database the server lacks", plain_.port(), "", 99, false,
       "[redis] SELECT 99 error: " + no_such_db + "\n",
       "[redis-audit] SELECT 99 error: " + no_such_db + "\n"},
      {"SELECT without the required password", locked_.port(), "", 1, false,
       "[redis] SELECT 1 error: " + not_authed + "\n", "[redis-audit] SELECT 1 error: " + not_authed + "\n"},
  };
  for (const Case& c : cases) {
    // Both callers run on the same settings and must agree on the outcome; only what they print
    // differs.
    for (const auto variant : {provtest::BoardCaller::lookup, provtest::BoardCaller::audit}) {
      const bool lookup = variant == provtest::BoardCaller::lookup;
      SCOPED_TRACE(std::string(c.name) + (lookup ? " (lookup)" : " (audit)"));
      bool ready = false;
      std::string ping;
      const auto cap = capture_output([&] {
        prov::RedisContextPtr ctx = provtest::open_as(settings_for(c.port, c.password, c.db), variant);
        ready = static_cast<bool>(ctx);
        if (ctx) {
          // A context alone does not show that the connection still works, so a PING has to come
          // back over it.
          prov::RedisReplyPtr r = prov::redis_command(ctx.get(), "PING");
          ping = r && r->str != nullptr ? r->str : "(none)";
        }
      });
      EXPECT_EQ(ready, c.ready);
      if (c.ready) {
        EXPECT_EQ(ping, "PONG");
      }
      EXPECT_EQ(cap.err, lookup ? c.lookup_err : c.audit_err);
      EXPECT_EQ(cap.out, "");
    }
  }
}

TEST_F(RedisOpen, SelectsTheDatabaseThatLaterCommandsUse) {
  ASSERT_EQ(plain_.cmd({"SET", "k", "in five"}), "OK");
  // MOVE takes the key out of database 0. A connection left in that database would find nothing
  // and give "(none)".
  ASSERT_EQ(plain_.cmd({"MOVE", "k", "5"}), "1");
  std::string value;
  capture_output([&] {
    prov::RedisContextPtr ctx =
        provtest::open_as(settings_for(plain_.port(), "", 5), provtest::BoardCaller::audit);
    // A failed ASSERT leaves only the lambda. The value then stays empty and the comparison after
    // the capture fails as well.
    ASSERT_TRUE(ctx);
    prov::RedisReplyPtr r = prov::redis_command(ctx.get(), "GET %s", "k");
    value = r && r->str != nullptr ? r->str : "(none)";
  });
  EXPECT_EQ(value, "in five");
}

// The close-on-exec flag is read from the connection's own descriptor; with it set, the kernel
// closes the socket when a child process executes a program.
TEST_F(RedisOpen, TheConnectionIsNotInheritedByCommandsTheProgramStarts) {
  capture_output([&] {
    prov::RedisContextPtr ctx = provtest::open_as(settings_for(plain_.port()), provtest::BoardCaller::audit);
    ASSERT_TRUE(ctx);
    const int flags = fcntl(ctx->fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
  });
}

TEST_F(RedisOpen, RefusedAuthSendsNothingFurther) {
  locked_.reset_stats("s3cret");
  capture_output([&] {
    EXPECT_FALSE(provtest::open_as(settings_for(locked_.port(), "wrong", 4), provtest::BoardCaller::lookup));
  });
  // Two AUTH calls are counted, the refused one and this call's own. Database 4 was asked for, so
  // a SELECT in the count would mean that the opening went on after the refusal.
  const auto stats = locked_.commandstats("s3cret");
  // The statistics call authenticates too, before INFO runs.
  EXPECT_EQ(stats.count("auth") ? stats.at("auth") : 0, 2);
  EXPECT_EQ(stats.count("select"), 0u);
}

// Host and port point at a working server, so a connection would succeed if one were tried. That
// none was tried shows in the server's connection count.
TEST_F(RedisOpen, OverlongSettingsAreRefusedBeforeAnyConnection) {
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::string err;
  };
  // Stands at the very start of the overlong password, so even a message that printed only a
  // cut-off part of the value would contain it.
  const std::string marker = "PW-MARKER-1b7e";
  // The host and the user are one byte over their limits of 255 and 127. The password is 14 + 600
  // = 614 bytes against a limit of 511.
  const Case cases[] = {
      {"host", "REDIS_HOST", std::string(256, 'h'),
       "[redis] connect error: REDIS_HOST is longer than 255 bytes\n"},
      {"password", "REDIS_AUTH", marker + std::string(600, 'p'),
       "[redis] connect error: REDIS_AUTH is longer than 511 bytes\n"},
      {"user", "REDIS_USER", std::string(128, 'u'),
       "[redis] connect error: REDIS_USER is longer than 127 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisEnv env;
    env.set("REDIS_HOST", "127.0.0.1");
    env.set("REDIS_PORT", std::to_string(plain_.port()));
    // Set last, so in the host case it replaces the working address given above.
    env.set(c.variable, c.value);
    plain_.reset_stats();
    const auto cap = capture_output([&] {
      EXPECT_FALSE(
          provtest::open_as(provtest::env_settings(prov::kProfileFull), provtest::BoardCaller::lookup));
    });
    EXPECT_EQ(cap.err, c.err);
    EXPECT_EQ(cap.err.find(marker), std::string::npos);
    // Only the statistics call itself connected.
    EXPECT_EQ(plain_.total_connections(), 1);
  }
}

// The server knows the user board beside the default user. AUTH with a password alone speaks for
// the default user, which does not have board's password, so the two cases without a user name
// must fail although the password itself is right for board.
TEST(RedisOpenAsUser, SendsTheUserWithThePasswordAndOnlyThen) {
  RedisServer server({"--user", "board", "on", ">board-pw", "~*", "+@all"});
  if (!server.available()) GTEST_SKIP() << server.why_unavailable();
  const struct {
    const char* name;
    std::optional<std::string> user;
    const char* password;
    const char* whoami;  // nullptr: the opening fails
  } cases[] = {
      {"user and its password", "board", "board-pw", "board"},
      {"user with a wrong password", "board", "nope", nullptr},
      {"empty user counts as unset: AUTH password", "", "board-pw", nullptr},
      {"no user: AUTH password", std::nullopt, "board-pw", nullptr},
  };
  for (const auto& c : cases) {
    RedisEnv env;
    env.set("REDIS_HOST", "127.0.0.1");
    env.set("REDIS_PORT", std::to_string(server.port()));
    env.set("REDIS_USER", c.user);
    env.set("REDIS_AUTH", c.password);
    // Declared outside the capture, because the connection is used again for ACL WHOAMI after the
    // output has been compared.
    prov::RedisContextPtr ctx;
    const auto cap = capture_output([&] {
      ctx = provtest::open_as(provtest::env_settings(prov::kProfileFull), provtest::BoardCaller::lookup);
    });
    if (c.whoami == nullptr) {
      EXPECT_FALSE(ctx) << c.name;
      EXPECT_EQ(cap.err.rfind("[redis] AUTH error: ", 0), 0U) << c.name << ": " << cap.err;
      continue;
    }
    ASSERT_TRUE(ctx) << c.name << ": " << cap.err;
    EXPECT_EQ(cap.err, "[redis] AUTH ok\n") << c.name;
    // The ok line shows only that some login worked; this asks the server which user the
    // connection runs as.
    prov::RedisReplyPtr who = prov::redis_command(ctx.get(), "ACL WHOAMI");
    ASSERT_TRUE(who);
    EXPECT_STREQ(who->str, c.whoami) << c.name;
  }
}

// Each %s becomes one argument whatever blanks its value holds. The value is read back through the
// server helper, so a mistake in redis_command's own splitting could not hide itself.
TEST(RedisCommand, KeepsAValueWithBlanksAsOneArgument) {
  RedisServer server;
  if (!server.available()) GTEST_SKIP() << server.why_unavailable();
  prov::RedisContextPtr ctx;
  capture_output([&] { ctx = provtest::open_as(settings_for(server.port()), provtest::BoardCaller::audit); });
  ASSERT_TRUE(ctx);
  prov::RedisReplyPtr set = prov::redis_command(ctx.get(), "SET %s %s", "key with blanks", "a b  c");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->type, REDIS_REPLY_STATUS);
  EXPECT_EQ(server.cmd({"GET", "key with blanks"}), "a b  c");
  // Without a context the call gives an empty reply instead of reaching the library.
  EXPECT_FALSE(prov::redis_command(nullptr, "PING"));
}

// --- Connect failures and time-outs ----------------------------------------------------

TEST(RedisOpenFailure, ConnectErrorsCarryTheLibraryText) {
  // A port that was free when asked for, so a connect to it is refused.
  const int closed_port = provtest::free_port();
  struct Case {
    const char* name;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"refused port", "127.0.0.1", closed_port},
      {"port 0", "127.0.0.1", 0},
      {"empty host", "", closed_port},
  };
  for (const Case& c : cases) {
    for (const auto variant : {provtest::BoardCaller::lookup, provtest::BoardCaller::audit}) {
      const std::string prefix = variant == provtest::BoardCaller::lookup ? "[redis]" : "[redis-audit]";
      SCOPED_TRACE(std::string(c.name) + " " + prefix);
      // The library's own text for this connect, from a bare context.
      redisContext* bare = redisConnectWithTimeout(c.host.c_str(), c.port, prov::kRedisConnectTimeout);
      ASSERT_NE(bare, nullptr);
      ASSERT_NE(bare->err, 0);
      // Copied before redisFree, because the text lives inside the context.
      const std::string errstr = bare->errstr;
      redisFree(bare);

      const auto start = Clock::now();
      const auto cap = capture_output(
          [&] { EXPECT_FALSE(provtest::open_as(settings_for(c.port, "", 0, c.host), variant)); });
      EXPECT_EQ(cap.err, prefix + " connect error: " + errstr + "\n");
      // The bound lies under the 3 s connect wait, so an opening that sat out the time-out would
      // fail here.
      EXPECT_LT(seconds_since(start), 2.5)
          << "a refused connect must fail at once, not wait for the time-out";
    }
  }
}

// The station's bound measures a stall: over a link that moves a reply steadily but
// slower than one time-out's worth of its bytes, a board's connection runs out of time,
// and the station's reads it whole. A reply that stops half-way still ends one time-out
// after its last byte.
class StallBound : public ::testing::Test {
 protected:
  // The steps have an order: the replies are bounded first, since redis_bound_stalls refuses a
  // connection that is not bound. A failed connect is handed back as it is, and the callers check
  // it with ASSERT_TRUE.
  static prov::RedisConnection open(int port, bool stalls) {
    prov::RedisConnection c =
        prov::redis_connect_close_on_exec("127.0.0.1", port, prov::kRedisConnectTimeout);
    EXPECT_TRUE(c) << c.errstr;
    if (!c) return c;
    EXPECT_EQ(prov::redis_bound_replies(c.get(), prov::kStationReplyLimits, prov::kRedisCommandTimeout), 0);
    if (stalls) {
      EXPECT_EQ(prov::redis_bound_stalls(c.get(), prov::kStationSlowestLinkBytesPerSecond), 0);
    }
    return c;
  }
};

TEST_F(StallBound, AReplySlowerThanTheTimeOutArrivesWholeOnlyWhenTheBoundMeasuresAStall) {
  RedisServer redis;
  if (!redis.available()) GTEST_SKIP() << redis.why_unavailable();
  constexpr std::size_t kRate = 16 * 1024;
  // As many bytes as the link moves in one and a quarter time-outs. With a time-out of 4 s that
  // would be 16384 * 4 * 5 / 4 = 81920 bytes, which take 5 s. The multiplication comes before the
  // division so that integer arithmetic loses nothing.
  const std::size_t size = kRate * static_cast<std::size_t>(prov::kRedisCommandTimeout.tv_sec) * 5 / 4;
  const std::string value(size, 'v');
  // Stored over the server's own port, so only the reply under test passes the slow link.
  redis.cmd({"SET", "big", value});
  provtest::ThrottleProxy link(redis.port(), kRate);
  // A new connection for each mode; the one that timed out in the first round is not used again.
  for (const bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "station: a stall" : "board: the whole command");
    prov::RedisConnection c = open(link.port(), stalls);
    ASSERT_TRUE(c);
    const auto start = Clock::now();
    const prov::RedisReplyPtr reply = prov::redis_command(c.get(), "GET big");
    const double took = seconds_since(start);
    if (stalls) {
      ASSERT_TRUE(reply) << c->errstr;
      EXPECT_EQ(std::string(reply->str, reply->len), value);
      // Shows that the transfer really lasted longer than the time-out. If the proxy were too
      // fast, the test would otherwise pass without testing anything.
      EXPECT_GT(took, static_cast<double>(prov::kRedisCommandTimeout.tv_sec));
    } else {
      EXPECT_FALSE(reply);
      // A read that runs out of time on a blocking socket fails with EAGAIN, so its text tells a
      // time-out from a closed connection.
      EXPECT_STREQ(c->errstr, std::strerror(EAGAIN));
      EXPECT_LT(took, static_cast<double>(prov::kRedisCommandTimeout.tv_sec) + 2.0);
    }
  }
}

// Measuring stalls must not turn into waiting without end. The wait may neither fall clearly short
// of one time-out nor go far beyond it.
TEST_F(StallBound, AReplyThatStopsHalfWayEndsOneTimeOutAfterItsLastByte) {
  provtest::HostileRespServer server({"GET=line:4000"});
  ASSERT_TRUE(server.available());
  prov::RedisConnection c = open(server.port(), true);
  ASSERT_TRUE(c);
  const auto start = Clock::now();
  EXPECT_FALSE(prov::redis_command(c.get(), "GET big"));
  const double took = seconds_since(start);
  EXPECT_STREQ(c->errstr, std::strerror(EAGAIN));
  EXPECT_GE(took, static_cast<double>(prov::kRedisCommandTimeout.tv_sec) - 0.5);
  EXPECT_LT(took, static_cast<double>(prov::kRedisCommandTimeout.tv_sec) + 5.0);
}

// Connects without redis_bound_replies, so there is no bound to turn into a stall measure. The
// call gives -1 and leaves its reason in the context's errstr.
TEST(StallBoundRefusal, AnUnboundConnectionCannotMeasureAStall) {
  RedisServer redis;
  if (!redis.available()) GTEST_SKIP() << redis.why_unavailable();
  prov::RedisConnection c =
      prov::redis_connect_close_on_exec("127.0.0.1", redis.port(), prov::kRedisConnectTimeout);
  ASSERT_TRUE(c);
  EXPECT_EQ(prov::redis_bound_stalls(c.get(), prov::kStationSlowestLinkBytesPerSecond), -1);
  EXPECT_STREQ(c->errstr, "connection not bound");
}

// A server that accepts and then never answers: the AUTH has no reply once the command
// time-out has run out, instead of holding the station for ever.
TEST(RedisOpenFailure, StalledServerGivesNoReplyAfterTheCommandTimeout) {
  provtest::SilentServer silent;
  const auto start = Clock::now();
  const auto cap = capture_output([&] {
    // The password matters: it makes AUTH the first command sent. With an empty password and
    // database 0 the opening sends neither AUTH nor SELECT, so it would have no reply to wait for.
    EXPECT_FALSE(provtest::open_as(settings_for(silent.port(), "pw", 0), provtest::BoardCaller::lookup));
  });
  const double waited = seconds_since(start);
  EXPECT_EQ(cap.err, "[redis] AUTH error: no-reply\n");
  EXPECT_GE(waited, static_cast<double>(prov::kRedisCommandTimeout.tv_sec) - 0.5);
  EXPECT_LT(waited, static_cast<double>(prov::kRedisCommandTimeout.tv_sec) + 20.0);
}

// Inside a private network namespace: a listener whose accept queue is full drops every
// further SYN, so a connect to it never completes and only the connect time-out ends it.
// A command started meanwhile (as macprov's recovery thread may start one at any moment)
// inherits no socket of the connection still being made.
TEST(RedisOpenFailure, ConnectToAnAddressThatNeverAnswersGivesUpAfterTheConnectTimeoutAndLeaksNothing) {
  if (!provtest::is_root()) GTEST_SKIP() << "needs root for a private network namespace";
  std::string err;
  double waited = -1;
  // Set by the worker when the setup fails. A skip inside the thread would leave only the lambda,
  // so the reason is kept here and the skip is made after the join.
  std::string failure;
  std::atomic<bool> connecting{false};
  // Ends the main thread's wait when the worker gives up before it ever connects.
  std::atomic<bool> worker_done{false};
  // Namespaces are per thread: only this thread's sockets live in the private one.
  std::thread worker([&] {
    // Its destructor sets the flag on each way out of the lambda, the early returns included, so
    // the main thread cannot wait for ever.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{worker_done};
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    prov::UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) != 0) {
      failure = "SIOCGIFFLAGS";
      return;
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) != 0) {
      failure = "SIOCSIFFLAGS";
      return;
    }
    prov::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0, so the kernel picks one at bind and getsockname reads it back for the
    // connects below. The backlog of 0 keeps the accept queue as short as possible.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 0) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      failure = "listener";
      return;
    }
    // Fill the accept queue until a connect stays pending.
    std::vector<prov::UniqueFd> fillers;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
      prov::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      // Non-blocking: EINPROGRESS is the expected answer; the poll tells the outcome.
      (void)::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{s.get(), POLLOUT, 0};
      // poll gives 0 when nothing happened within 300 ms, so this connect is still pending and the
      // queue is full. A completed or failed connect makes the socket ready, and the loop tries
      // another, 16 at most.
      full = ::poll(&p, 1, 300) == 0;
      // Keeps the socket open to the end of the lambda; closing the fillers could let the connect
      // under test through.
      fillers.push_back(std::move(s));
    }
    if (!full) {
      failure = "the accept queue never filled";
      return;
    }
    const auto start = Clock::now();
    // Set just before the opening, so the main thread starts its command while this connect is
    // still pending.
    connecting = true;
    err = capture_output([&] {
            // The port is in network byte order in addr, while the settings hold the plain number.
            EXPECT_FALSE(provtest::open_as(settings_for(ntohs(addr.sin_port)), provtest::BoardCaller::audit));
          }).err;
    waited = seconds_since(start);
  });
  while (!connecting && !worker_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // well inside the 3 s connect wait
  std::string inherited;
  {
    prov::ShellReader shell;
    // The shell lists its own descriptors. One inherited from this process would show as a link to
    // "socket:[...]", which is what the check below looks for.
    ASSERT_TRUE(shell.open("ls -l /proc/$$/fd"));
    char line[512];
    while (shell.read_line(line, sizeof line)) inherited += line;
    shell.close();
  }
  // The worker's plain variables err, waited and failure may be read only after this.
  worker.join();
  if (!failure.empty()) GTEST_SKIP() << "cannot build an unanswering address here: " << failure;
  EXPECT_EQ(inherited.find("socket:"), std::string::npos) << "a command started meanwhile holds:\n"
                                                          << inherited;

  EXPECT_EQ(err, "[redis-audit] connect error: " + std::string(std::strerror(ETIMEDOUT)) + "\n");
  // The lower bound shows that the time-out ended the attempt and not an early error; the upper
  // one, that the system's own much longer connect retries did not.
  EXPECT_GE(waited, 2.5);
  EXPECT_LT(waited, 10.0);
}

}  // namespace
