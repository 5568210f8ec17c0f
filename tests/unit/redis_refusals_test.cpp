// Settings refused before anything goes on the wire (a mistyped on/off switch, overlong
// login settings with sentinels in use), what a connect line says about the login, a
// sentinel's host text escaped on its way to the log, and the hint of an AUTH that a
// server hung up on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_mapping.h"
#include "board_opening.h"
#include "fake_mapping_service.h"
#include "mapping/mac_lookup.h"
#include "mapping/redis_conn.h"
#include "test_support.h"
#include "text/build_profile.h"
#include "text/mac_text.h"
#include "text/text_util.h"

namespace {

using provtest::cat;
using provtest::RedisEnv;
using provtest::RedisServer;

// Runs a board lookup only for what it prints: the result and the MAC are dropped. The parameter
// is not read; the settings come from the environment that the caller has to prepare first.
std::string lookup_err(const RedisEnv&) {
  char mac[prov::kMacBufSize] = {};
  return provtest::capture_output(
             [&] { (void)provtest::board_query_mac(prov::kProfileBasicA, "202501", mac); })
      .err;
}

// Values are matched exactly: "1 " with a trailing space is refused, and "off" is refused just as
// "on" is, so words are not translated. An empty value counts as accepted.
TEST(SwitchSettings, OnlyZeroOneOrEmptyAreTaken) {
  RedisServer server;
  if (!server.available()) GTEST_SKIP() << server.why_unavailable();
  const struct {
    const char* value;
    bool refused;
  } cases[] = {{"yes", true}, {"true", true}, {"on", true},  {"1 ", true},     {"2", true},
               {"0", false},  {"", false},    {"off", true}, {"\x1b[2J", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RedisEnv env;
    env.set("REDIS_HOST", "127.0.0.1");
    env.set("REDIS_PORT", std::to_string(server.port()));
    env.set("REDIS_TLS", c.value);
    // Starts the count afresh, so that the connections counted below belong to this case alone.
    server.reset_stats();
    prov::RedisContextPtr ctx;
    const auto cap = provtest::capture_output([&] {
      ctx = provtest::open_as(provtest::env_settings(prov::kProfileFull), provtest::BoardCaller::audit);
    });
    // An accepted value must lead to an open connection, which is why the case needs a real
    // server; the refusal checks below do not apply to it.
    if (!c.refused) {
      EXPECT_TRUE(ctx) << cap.err;
      continue;
    }
    EXPECT_FALSE(ctx);
    // The expected text goes through the same escaping as the message, so the case with a raw
    // escape byte is compared in its printable form, while "yes" stays as it is.
    char shown[64];
    prov::escape_for_log(c.value, shown, sizeof shown);
    EXPECT_EQ(cap.err, cat("[redis-audit] connect error: REDIS_TLS must be 0 or 1, not '", shown, "'\n"));
    // Asking for the count takes a connection itself, so 1 means that the opening made none; 2
    // would mean that it had reached the server before refusing.
    EXPECT_EQ(server.total_connections(), 1) << "only the statistics call may have connected";
  }
}

// With sentinels, refusing late meant asking them first, without the password.
TEST(SentinelSettings, OverlongLoginSettingsAreRefusedBeforeAnySentinelIsAsked) {
  RedisServer sentinel;
  if (!sentinel.available()) GTEST_SKIP() << sentinel.why_unavailable();
  const struct {
    const char* variable;
    std::string value;
    const char* err;
  } cases[] = {
      {"REDIS_AUTH", std::string(600, 'p'), "[redis] connect error: REDIS_AUTH is longer than 511 bytes\n"},
      {"REDIS_USER", std::string(200, 'u'), "[redis] connect error: REDIS_USER is longer than 127 bytes\n"},
      {"REDIS_TLS", "yes", "[redis] connect error: REDIS_TLS must be 0 or 1, not 'yes'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    RedisEnv env;
    // An ordinary server stands in as the sentinel: it only has to count connections, as no
    // question may reach it.
    env.set("REDIS_SENTINELS", cat("127.0.0.1:", std::to_string(sentinel.port())));
    // Set before the case's own variable, which may replace it: the REDIS_AUTH case ends up with
    // 600 bytes, the other two keep "pw".
    env.set("REDIS_AUTH", "pw");
    env.set(c.variable, c.value);
    sentinel.reset_stats();
    const std::string err = lookup_err(env);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(sentinel.total_connections(), 1) << "a sentinel was asked";
  }
}

TEST(ConnectLine, SaysTlsAndUserOnlyWhenInUse) {
  RedisServer server({"--user", "board", "on", ">board-pw", "~*", "+@all"});
  if (!server.available()) GTEST_SKIP() << server.why_unavailable();
  const std::string head = cat("[redis] connect host=127.0.0.1 port=", std::to_string(server.port()),
                               " db=0 pool=batch_sn_mapping_qib batch=202501");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    // Only the first line is compared. The missing CA and the unknown user make some of these
    // lookups fail later, but the connect line has to come before that.
    std::string first_line;
  };
  const Case cases[] = {
      {"plain, default user", {}, head + "\n"},
      {"user", {{"REDIS_USER", "board"}, {"REDIS_AUTH", "board-pw"}}, head + " user=board\n"},
      {"tls and user",
       {{"REDIS_USER", "board"},
        {"REDIS_AUTH", "board-pw"},
        {"REDIS_TLS", "1"},
        {"REDIS_TLS_CA", "/nonexistent"}},
       head + " tls user=board\n"},
      {"user with a line break",
       {{"REDIS_USER", "bo\nard"}, {"REDIS_AUTH", "x"}},
       head + " user=bo\\x0aard\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisEnv env;
    env.set("REDIS_HOST", "127.0.0.1");
    env.set("REDIS_PORT", std::to_string(server.port()));
    for (const auto& [k, v] : c.env) env.set(k, v);
    const std::string err = lookup_err(env);
    // Without a line end, find gives npos, npos + 1 wraps to 0 and the substring is empty, so the
    // case fails on the comparison instead of throwing.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.first_line) << err;
  }
}

TEST(SentinelHost, ReachesTheLogWithItsControlBytesEscaped) {
  // 13 bytes, with a line feed and an escape byte inside. The reply states the length up front, so
  // the line feed is part of the host and does not end it.
  const std::string host = "evil\nhost\x1b[2J";
  provtest::HostileRespServer sentinel({cat("SENTINEL=resp:*2\\r\\n$", std::to_string(host.size()), "\\r\\n",
                                            host, "\\r\\n$4\\r\\n6379\\r\\n")});
  ASSERT_TRUE(sentinel.available());
  RedisEnv env;
  env.set("REDIS_SENTINELS", sentinel.address());
  const std::string err = lookup_err(env);
  EXPECT_NE(err.find(cat("[redis] connect host=evil\\x0ahost\\x1b[2J port=6379 via sentinel ",
                         sentinel.address(), " db=0 pool=batch_sn_mapping_qib batch=202501\n")),
            std::string::npos)
      << err;
  // Searches all the output, not just the connect line, so a later message that repeats the host
  // unescaped is caught too.
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find("evil\n"), std::string::npos);
}

TEST(AuthHint, APlainAuthThatTheServerHangsUpOnSuggestsATlsPort) {
  provtest::HostileRespServer server({"AUTH=close"});
  ASSERT_TRUE(server.available());
  for (const auto variant : {provtest::BoardCaller::lookup, provtest::BoardCaller::audit}) {
    // Filled by hand instead of from the environment. The empty initialiser leaves TLS off,
    // without which the hint would not be printed.
    prov::MappingSettings s{};
    std::snprintf(s.host, sizeof s.host, "127.0.0.1");
    s.port = server.port();
    std::snprintf(s.password, sizeof s.password, "pw");
    const auto cap = provtest::capture_output([&] { EXPECT_FALSE(provtest::open_as(s, variant)); });
    EXPECT_EQ(cap.err,
              cat(provtest::board_prefix(variant), " AUTH error: no-reply (a TLS port? set REDIS_TLS=1)\n"));
  }
}

}  // namespace
