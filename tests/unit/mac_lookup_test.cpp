// Batch lookup against a real redis-server: the hash field, the fallback string key, the
// mock mode, the secret lookup and its value format, every diagnostic line byte for byte,
// the commands sent (INFO commandstats), and that the secret is never printed.
#include "mapping/mac_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "board_mapping.h"
#include "test_support.h"
#include "text/mac_text.h"

namespace {

using provtest::capture_output;
using provtest::RedisEnv;
using provtest::RedisServer;
using provtest::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Most tests ask for this batch, which is the hash field in the first lookup and the last part of
// the fallback string key.
const std::string kBatch = "Q20250101000001";
const std::string kPool = "batch_sn_mapping_qib";  // macprov's default pool

// Builds the first stderr line expected of a lookup that goes to the server. The lookup prints it
// before the outcome of connecting is known, so a refused connection still shows it. Every byte
// counts, because callers compare with the whole captured text or a prefix of it.
std::string connect_line(int port, const std::string& pool, const std::string& batch = kBatch, int db = 0) {
  return "[redis] connect host=127.0.0.1 port=" + std::to_string(port) + " db=" + std::to_string(db) +
         " pool=" + pool + " batch=" + batch + "\n";
}

// The result code starts at 99, which is neither the 0 nor the -1 the tests expect, so a call that
// never stored its result can't pass for one.
struct Lookup {
  int rc = 99;
  std::string mac;
  provtest::CapturedOutput printed;
};

// Runs one plain lookup with the output buffer filled beforehand. On failure the lookup must leave
// that buffer alone, so a failing case expects to read back "untouched"; an empty string there
// would mean the lookup had written to it.
Lookup query(const std::string& batch, const char* prefill = "untouched") {
  Lookup r;
  char mac[prov::kMacBufSize];
  std::snprintf(mac, sizeof mac, "%s", prefill);
  // The lambda works on r and mac by reference, so the result code and the address are in place
  // once capture_output returns, next to the text it collected.
  r.printed =
      capture_output([&] { r.rc = provtest::board_query_mac(prov::kProfileFull, batch.c_str(), mac); });
  r.mac = mac;
  return r;
}

struct SecretLookup {
  int rc = 99;
  std::string mac;
  std::string secret;
  provtest::CapturedOutput printed;
};

// Runs one secret lookup. Unlike the plain one, it must clear its outputs on failure, so both
// buffers start full of 'x' with no NUL anywhere. An empty result therefore proves that the lookup
// wrote a terminator itself.
SecretLookup query_secret(const std::string& batch) {
  SecretLookup r;
  char mac[prov::kMacBufSize];
  char secret[prov::kSecretSize];
  std::memset(mac, 'x', sizeof mac);
  std::memset(secret, 'x', sizeof secret);
  r.printed = capture_output(
      [&] { r.rc = provtest::board_query_mac_secret(prov::kProfileFull, batch.c_str(), mac, secret); });
  // Both outputs must come back terminated whatever the result.
  r.mac.assign(mac, strnlen(mac, sizeof mac));
  // The bounded length keeps the read inside the buffer even when no NUL was written. In that case
  // the length equals the buffer size and the size checks below fail, instead of the test reading
  // past the array.
  r.secret.assign(secret, strnlen(secret, sizeof secret));
  EXPECT_LT(r.mac.size(), sizeof mac);
  EXPECT_LT(r.secret.size(), sizeof secret);
  return r;
}

// GoogleTest builds a new fixture object for each test, so each test has its own server_ member.
// Tests that loop over cases share that one server and rely on load() to separate the cases.
class MacLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so without a usable server the tests
    // are reported as skipped and not as failed.
    if (!server_.available()) GTEST_SKIP() << server_.why_unavailable();
    env_.set("REDIS_HOST", "127.0.0.1");
    env_.set("REDIS_PORT", std::to_string(server_.port()));
  }
  // Replaces everything on the server with the given commands, run in order. The flush comes first
  // so that a key from an earlier case can't answer for a later one. The ASSERT macros return from
  // this helper only: after a failed load the calling test is marked as failed but carries on.
  void load(const std::vector<std::vector<std::string>>& commands) {
    ASSERT_EQ(server_.cmd({"FLUSHALL"}), "OK");
    for (const auto& c : commands) {
      const std::string reply = server_.cmd(c);
      // rfind with position 0 tests for a prefix: it gives 0 only when the reply starts with
      // "ERR:". A rejected setup command is thus reported here and not as a puzzling lookup result
      // later.
      ASSERT_NE(reply.rfind("ERR:", 0), 0u) << reply;
    }
  }
  RedisEnv env_;
  RedisServer server_;
};

// --- MappingClient::query_mac ---------------------------------------------------------

struct LookupCase {
  const char* name;
  // One inner vector is one command with its arguments; an empty list leaves the server with no
  // keys.
  std::vector<std::vector<std::string>> data;
  // An empty string is not the same as nullopt: it sets the variable to nothing, and the lookup
  // then uses an empty pool name instead of the default.
  std::optional<std::string> pool_env;  // REDIS_POOL; nullopt: unset
  int rc;
  std::string mac;    // "untouched" when the output must stay as it was
  std::string lines;  // stderr after the connect line
};

// In the expected lines type=1 goes with a string value, type=4 with a missing key or field and
// type=6 with an error reply. Any hash answer that yields no address leads on to the GET, whether
// it is missing, empty, an error or text without a MAC. An empty value gets no "value:" line. In
// the NUL case len=17 counts all the stored bytes, yet only "none" is printed and the twelve
// digits behind the NUL are not found.
std::vector<LookupCase> lookup_cases() {
  // The blank is only how the log line separates pool and field, which are two arguments of HGET.
  // The colon in skey is part of the real key name.
  const std::string hkey = kPool + " " + kBatch;
  const std::string skey = kPool + ":" + kBatch;
  // 180 filler bytes, 23 bytes around the address and 97 more make the 300 in len=300. The address
  // starts at index 185, beyond the 128 bytes printed, so finding it proves that the search
  // doesn't stop where the printing does.
  const std::string long_value = std::string(180, 'z') + " mac=90:A9:F7:F0:32:E8 " + std::string(97, 'z');
  return {
      {"HashFieldHoldingTheColonForm",
       {{"HSET", kPool, kBatch, "90:a9:f7:f0:32:e8"}},
       std::nullopt,
       0,
       "90:A9:F7:F0:32:E8",
       "[redis] HGET " + hkey + " -> type=1 len=17\n[redis] HGET value: 90:a9:f7:f0:32:e8\n"},
      {"MissingFieldFallsBackToTheStringKey",
       {{"HSET", kPool, "other", "x"}, {"SET", skey, "90A9F7F032E8"}},
       std::nullopt,
       0,
       "90:A9:F7:F0:32:E8",
       "[redis] HGET " + hkey + " -> type=4 len=0\n[redis] GET " + skey +
           " -> type=1 len=12\n[redis] GET value: 90A9F7F032E8\n"},
      {"FieldWithoutAMacFallsBackToTheStringKey",
       {{"HSET", kPool, kBatch, "no address here"}, {"SET", skey, "{\"mac\":\"0a1b2c3d4e5f\"}"}},
       std::nullopt,
       0,
       "0A:1B:2C:3D:4E:5F",
       "[redis] HGET " + hkey + " -> type=1 len=15\n[redis] HGET value: no address here\n[redis] GET " +
           skey + " -> type=1 len=22\n[redis] GET value: {\"mac\":\"0a1b2c3d4e5f\"}\n"},
      {"PoolHoldingAStringGivesAnErrorReplyAndTheFallbackIsStillTried",
       {{"SET", kPool, "not a hash"}, {"SET", skey, "aa-bb-cc-dd-ee-ff"}},
       std::nullopt,
       0,
       "AA:BB:CC:DD:EE:FF",
       "[redis] HGET " + hkey + " -> type=6 len=0\n[redis] GET " + skey +
           " -> type=1 len=17\n[redis] GET value: aa-bb-cc-dd-ee-ff\n"},
      {"EmptyFieldValueIsSkipped",
       {{"HSET", kPool, kBatch, ""}, {"SET", skey, "90A9F7F032E8"}},
       std::nullopt,
       0,
       "90:A9:F7:F0:32:E8",
       "[redis] HGET " + hkey + " -> type=1 len=0\n[redis] GET " + skey +
           " -> type=1 len=12\n[redis] GET value: 90A9F7F032E8\n"},
      {"NulByteEndsTheValueText",
       {{"HSET", kPool, kBatch,
         std::string("none\0"
                     "90A9F7F032E8",
                     17)}},
       std::nullopt,
       -1,
       "untouched",
       "[redis] HGET " + hkey + " -> type=1 len=17\n[redis] HGET value: none\n[redis] GET " + skey +
           " -> type=4 len=0\n[redis] not found or value not parsable as MAC\n"},
      {"LongValueShowsItsFirst128BytesAndIsSearchedWhole",
       {{"HSET", kPool, kBatch, long_value}},
       std::nullopt,
       0,
       "90:A9:F7:F0:32:E8",
       "[redis] HGET " + hkey + " -> type=1 len=300\n[redis] HGET value: " + long_value.substr(0, 128) +
           "\n"},
      {"NothingAnywhere",
       {},
       std::nullopt,
       -1,
       "untouched",
       "[redis] HGET " + hkey + " -> type=4 len=0\n[redis] GET " + skey +
           " -> type=4 len=0\n[redis] not found or value not parsable as MAC\n"},
      {"NoMacInEitherValue",
       {{"HSET", kPool, kBatch, "abc"}, {"SET", skey, "def"}},
       std::nullopt,
       -1,
       "untouched",
       "[redis] HGET " + hkey + " -> type=1 len=3\n[redis] HGET value: abc\n[redis] GET " + skey +
           " -> type=1 len=3\n[redis] GET value: def\n[redis] not found or value not parsable as MAC\n"},
      {"PoolFromTheEnvironmentWithBlanks",
       {{"HSET", "my pool", kBatch, "112233445566"}},
       "my pool",
       0,
       "11:22:33:44:55:66",
       "[redis] HGET my pool " + kBatch + " -> type=1 len=12\n[redis] HGET value: 112233445566\n"},
      {"EmptyPoolNamesTheEmptyHashAndTheColonKey",
       {{"SET", ":" + kBatch, "112233445566"}},
       "",
       0,
       "11:22:33:44:55:66",
       "[redis] HGET  " + kBatch + " -> type=4 len=0\n[redis] GET :" + kBatch +
           " -> type=1 len=12\n[redis] GET value: 112233445566\n"},
  };
}

TEST_F(MacLookup, EachStoredShapeGivesItsResultAndLines) {
  for (const LookupCase& c : lookup_cases()) {
    SCOPED_TRACE(c.name);
    load(c.data);
    // Lives for one pass of the loop, so the pool name of one case doesn't reach the next.
    const ScopedEnv pool_env("REDIS_POOL", c.pool_env);
    const Lookup r = query(kBatch);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.mac, c.mac);
    // value_or replaces only nullopt. For the case with an empty pool the expected line keeps
    // "pool=" with nothing after it.
    EXPECT_EQ(r.printed.err, connect_line(server_.port(), c.pool_env.value_or(kPool)) + c.lines);
    EXPECT_EQ(r.printed.out, "");
  }
}

// A missing batch cannot reach a connection: the lookups take the batch as a value, and
// no pointer (a null one least of all) converts to it.
static_assert(
    !std::is_invocable_v<decltype(&prov::MappingClient::query_mac), prov::MappingClient&, const char*>);
static_assert(!std::is_invocable_v<decltype(&prov::MappingClient::query_mac_secret), prov::MappingClient&,
                                   const char*>);
static_assert(!std::is_constructible_v<prov::BatchText, const char*>);

TEST_F(MacLookup, EmptyBatchIsAskedFor) {
  // With an empty batch the fallback key is the pool name followed by a bare colon. Nothing is
  // stored in the hash, so the answer has to come from this key.
  load({{"SET", kPool + ":", "112233445566"}});
  const Lookup r = query("");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.mac, "11:22:33:44:55:66");
  // Only the opening of stderr is compared, cut to the length of the connect line; the HGET and
  // GET lines after it are left unchecked here.
  EXPECT_EQ(r.printed.err.substr(0, connect_line(server_.port(), kPool, "").size()),
            connect_line(server_.port(), kPool, ""));
}

// Mock text is searched for an address first. If it holds one, the colon form comes back; if not,
// the text itself does, still with result 0. The log line shows the whole text even where the
// output is cut to 31 bytes.
TEST_F(MacLookup, MockModeAnswersWithoutAConnection) {
  struct Case {
    const char* name;
    std::string mock;
    std::string mac;
  };
  const std::string long_text = "this mock text holds no address at all and runs on";
  const Case cases[] = {
      {"raw digits", "90a9f7f032e8", "90:A9:F7:F0:32:E8"},
      {"a word", "none", "none"},
      {"a long text is cut to 31 bytes", long_text, long_text.substr(0, 31)},
  };
  // A port nobody listens on: any connect attempt would print its error.
  env_.set("REDIS_PORT", std::to_string(provtest::free_port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv mock("REDIS_MOCK_MAC", c.mock);
    const Lookup r = query(kBatch);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.mac, c.mac);
    // Comparing the whole of stderr also rules out a connect line, which a lookup that went on to
    // the server would have added.
    EXPECT_EQ(r.printed.err, "[redis] use REDIS_MOCK_MAC=" + c.mock + "\n");
  }
}

// A variable set to the empty string counts as no mock at all, so the stored value must be
// returned and the mock line must be absent.
TEST_F(MacLookup, EmptyMockLeavesTheServerToAnswer) {
  load({{"HSET", kPool, kBatch, "112233445566"}});
  env_.set("REDIS_MOCK_MAC", "");
  const Lookup r = query(kBatch);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.mac, "11:22:33:44:55:66");
  EXPECT_EQ(r.printed.err.find("REDIS_MOCK_MAC"), std::string::npos);
}

TEST_F(MacLookup, FailedOpeningEndsTheLookup) {
  // Text without digits ends up as port 0, as the expected connect line shows. The connection is
  // refused, no HGET or GET follows and the output buffer stays as it was.
  env_.set("REDIS_PORT", "no digits");
  const Lookup r = query(kBatch);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.mac, "untouched");
  EXPECT_EQ(r.printed.err, connect_line(0, kPool) + "[redis] connect error: Connection refused\n");
}

// --- Round trips, counted by the server -------------------------------------------------

class LookupRoundTrips : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plain_.available()) GTEST_SKIP() << plain_.why_unavailable();
    if (!locked_.available()) GTEST_SKIP() << locked_.why_unavailable();
    env_.set("REDIS_HOST", "127.0.0.1");
  }
  // Commands the operation sent, after one reset; the statistics calls' own connections and
  // (on the locked server) their AUTH are taken off.
  struct Counted {
    // Command name to number of calls, with zero entries removed, so that a test can compare the
    // whole map and thereby also rule out commands it doesn't list.
    std::map<std::string, long> calls;
    long connections;
  };
  // Measures one operation: reset the counters, run it, then read them. Data must be stored before
  // the call, so that the reset wipes the setup commands from the statistics.
  template <typename Fn>
  Counted count(RedisServer& server, const std::string& password, Fn fn) {
    server.reset_stats(password);
    capture_output(fn);
    // Braced initialisers run from left to right, so the command counts are read before the
    // connection count. Each read opens a connection, hence the 2 taken off: a reading of 3 means
    // the operation made one.
    Counted c{server.commandstats(password), server.total_connections(password) - 2};
    // Only the AUTH sent for reading the command counts is in them; the one for the connection
    // count comes later. If the operation authenticated once, the server reports 2 and 1 remains.
    if (!password.empty()) --c.calls["auth"];
    for (auto it = c.calls.begin(); it != c.calls.end();) {
      // The reset itself is counted as a config command after it has cleared the table, so such
      // entries are dropped. The prefix test also covers names that carry a subcommand. erase
      // returns the next valid iterator, which keeps the loop from stepping on a removed one.
      it = it->second == 0 || it->first.rfind("config", 0) == 0 ? c.calls.erase(it) : std::next(it);
    }
    return c;
  }
  RedisEnv env_;
  RedisServer plain_;
  RedisServer locked_{{"--requirepass", "pw"}};
};

TEST_F(LookupRoundTrips, HashHitSendsOneHgetOverOneConnection) {
  env_.set("REDIS_PORT", std::to_string(plain_.port()));
  plain_.cmd({"HSET", kPool, kBatch, "112233445566"});
  const Counted c = count(plain_, "", [] {
    char mac[prov::kMacBufSize] = "";
    EXPECT_EQ(provtest::board_query_mac(prov::kProfileFull, kBatch.c_str(), mac), 0);
  });
  // The exact map shows that a hit sends no GET, and that without a configured password or
  // database neither AUTH nor SELECT is sent.
  EXPECT_EQ(c.calls, (std::map<std::string, long>{{"hget", 1}}));
  EXPECT_EQ(c.connections, 1);
}

TEST_F(LookupRoundTrips, ConfiguredAuthAndSelectComeFirstAndTheFallbackOnlyOnAMiss) {
  env_.set("REDIS_PORT", std::to_string(locked_.port()));
  env_.set("REDIS_AUTH", "pw");
  env_.set("REDIS_DB", "3");
  locked_.cmd({"HSET", kPool, kBatch, "112233445566"}, "pw");
  // The hash is written to database 0 and then moved to 3, so the lookup below can succeed only if
  // its SELECT took effect before the HGET.
  locked_.cmd({"MOVE", kPool, "3"}, "pw");
  Counted c = count(locked_, "pw", [] {
    char mac[prov::kMacBufSize] = "";
    EXPECT_EQ(provtest::board_query_mac(prov::kProfileFull, kBatch.c_str(), mac), 0);
  });
  EXPECT_EQ(c.calls, (std::map<std::string, long>{{"auth", 1}, {"select", 1}, {"hget", 1}}));
  EXPECT_EQ(c.connections, 1);

  // The same setup with a batch that isn't stored: the only difference in the counts is one added
  // GET, still over the same single connection.
  c = count(locked_, "pw", [] {
    char mac[prov::kMacBufSize] = "";
    EXPECT_EQ(provtest::board_query_mac(prov::kProfileFull, "unknown batch", mac), -1);
  });
  EXPECT_EQ(c.calls, (std::map<std::string, long>{{"auth", 1}, {"select", 1}, {"hget", 1}, {"get", 1}}));
  EXPECT_EQ(c.connections, 1);

  // The counters say how often a command ran but not in which order. The printed lines supply the
  // order: AUTH, then SELECT, then HGET.
  const auto printed = capture_output([] {
    char mac[prov::kMacBufSize] = "";
    provtest::board_query_mac(prov::kProfileFull, kBatch.c_str(), mac);
  });
  EXPECT_EQ(printed.err, connect_line(locked_.port(), kPool, kBatch, 3) +
                             "[redis] AUTH ok\n[redis] SELECT 3 ok\n[redis] HGET " + kPool + " " + kBatch +
                             " -> type=1 len=12\n[redis] HGET value: 112233445566\n");
}

// Nothing is stored, so the HGET finds no field. A plain lookup would now send a GET; this one
// must give up after the single command.
TEST_F(LookupRoundTrips, SecretLookupSendsOnlyOneHgetEvenOnAMiss) {
  env_.set("REDIS_PORT", std::to_string(plain_.port()));
  const Counted c = count(plain_, "", [] {
    char mac[prov::kMacBufSize];
    char secret[prov::kSecretSize];
    EXPECT_EQ(provtest::board_query_mac_secret(prov::kProfileFull, kBatch.c_str(), mac, secret), -1);
  });
  EXPECT_EQ(c.calls, (std::map<std::string, long>{{"hget", 1}}));
  EXPECT_EQ(c.connections, 1);
}

// --- A server that accepts and never answers ---------------------------------------------

TEST(LookupStalledServer, HgetAndGetHaveNoReplyAfterTheCommandTimeout) {
  provtest::SilentServer silent;
  RedisEnv env;
  env.set("REDIS_HOST", "127.0.0.1");
  env.set("REDIS_PORT", std::to_string(silent.port()));
  // A steady clock isn't moved by changes to the system time, so the measured wait can be trusted
  // for the bounds below.
  const auto start = Clock::now();
  const Lookup r = query(kBatch);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.mac, "untouched");
  EXPECT_EQ(r.printed.err, connect_line(silent.port(), kPool) +
                               "[redis] HGET no-reply\n[redis] GET no-reply\n"
                               "[redis] not found or value not parsable as MAC\n");
  // One time-out for HGET; the GET fails at once on the broken context.
  EXPECT_GE(waited, 9.5);
  EXPECT_LT(waited, 30.0);
}

// The secret lookup has no GET to try, so a single no-reply line is followed by its own closing
// message, which lacks the words "as MAC".
TEST(LookupStalledServer, SecretLookupHasNoReplyAfterTheCommandTimeout) {
  provtest::SilentServer silent;
  RedisEnv env;
  env.set("REDIS_HOST", "127.0.0.1");
  env.set("REDIS_PORT", std::to_string(silent.port()));
  const auto start = Clock::now();
  const SecretLookup r = query_secret(kBatch);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.rc, -1);
  // query_secret filled the buffers with 'x', so empty strings here mean that both outputs were
  // cleared although no reply arrived.
  EXPECT_EQ(r.mac, "");
  EXPECT_EQ(r.secret, "");
  EXPECT_EQ(r.printed.err, connect_line(silent.port(), kPool) +
                               "[redis] HGET no-reply\n[redis] not found or value not parsable\n");
  EXPECT_GE(waited, 9.5);
  EXPECT_LT(waited, 30.0);
}

// --- MappingClient::query_mac_secret --------------------------------------------------

struct SecretCase {
  const char* name;
  std::optional<std::string> value;  // nullopt: no field
  int rc;
  std::string mac;
  std::string secret;
  std::string lines;  // after the connect line
};

std::vector<SecretCase> secret_cases() {
  const std::string h = "[redis] HGET " + kPool + " " + kBatch + " -> type=";
  const std::string fail = "[redis] not found or value not parsable\n";
  const std::string long_secret(200, 's');
  return {
      {"LowerCaseDigitsAndASecretWithColons", "90a9f7f032e8:se:cr:et", 0, "90:A9:F7:F0:32:E8", "se:cr:et",
       h + "1 len=21\n[redis] HGET value: 90a9f7f032e8******\n"
           "[redis] Parsed MAC: 90:A9:F7:F0:32:E8, Secret: ******\n"},
      {"TwelveNonHexCharactersAreRefused", "ZZZZZZZZZZZZ:k", -1, "", "",
       h + "1 len=14\n[redis] HGET value: ****** (not <12 hex digits>:<secret>)\n" + fail},
      {"OneNonHexCharacterAmongTwelveIsRefused", "90A9F7F032EG:k", -1, "", "",
       h + "1 len=14\n[redis] HGET value: ****** (not <12 hex digits>:<secret>)\n" + fail},
      {"ABlankAmongTheTwelveIsRefused", "90A9F7 032E8:k", -1, "", "",
       h + "1 len=14\n[redis] HGET value: ****** (not <12 hex digits>:<secret>)\n" + fail},
      {"MixedCaseHexDigitsAreAccepted", "90a9F7f032E8:k", 0, "90:A9:F7:F0:32:E8", "k",
       h + "1 len=14\n[redis] HGET value: 90a9F7f032E8******\n"
           "[redis] Parsed MAC: 90:A9:F7:F0:32:E8, Secret: ******\n"},
      {"NothingAfterTheColonIsAnEmptySecret", "90A9F7F032E8:", 0, "90:A9:F7:F0:32:E8", "",
       h + "1 len=13\n[redis] HGET value: 90A9F7F032E8******\n"
           "[redis] Parsed MAC: 90:A9:F7:F0:32:E8, Secret: ******\n"},
      {"SecretIsCutTo127Bytes", "90A9F7F032E8:" + long_secret, 0, "90:A9:F7:F0:32:E8",
       long_secret.substr(0, 127),
       h + "1 len=213\n[redis] HGET value: 90A9F7F032E8******\n"
           "[redis] Parsed MAC: 90:A9:F7:F0:32:E8, Secret: ******\n"},
      {"ColonFormPutsTheFirstColonAtIndexTwo", "90:A9:F7:F0:32:E8:secret", -1, "", "",
       h + "1 len=24\n[redis] HGET value: ****** (not <12 hex digits>:<secret>)\n" + fail},
      {"NoColonAtAll", "90A9F7F032E8secret", -1, "", "",
       h + "1 len=18\n[redis] HGET value: ****** (not <12 hex digits>:<secret>)\n" + fail},
      {"TwelveBytesAndNoMore", "90A9F7F032E8", -1, "", "",
       h + "1 len=12\n[redis] HGET value: ****** (not <12 hex digits>:<secret>)\n" + fail},
      {"ColonAtIndexThirteen", "90A9F7F032E8F:s", -1, "", "",
       h + "1 len=15\n[redis] HGET value: ****** (not <12 hex digits>:<secret>)\n" + fail},
      {"EmptyValue", "", -1, "", "", h + "1 len=0\n" + fail},
      {"MissingField", std::nullopt, -1, "", "", h + "4 len=0\n" + fail},
  };
}

TEST_F(MacLookup, SecretValueFormatDecidesTheResult) {
  for (const SecretCase& c : secret_cases()) {
    SCOPED_TRACE(c.name);
    // This tests whether a value is present, not whether it has text: an empty string is stored as
    // an empty field and gives type=1, while nullopt stores nothing and gives type=4.
    if (c.value) {
      load({{"HSET", kPool, kBatch, *c.value}});
    } else {
      load({});
    }
    const SecretLookup r = query_secret(kBatch);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.mac, c.mac);
    EXPECT_EQ(r.secret, c.secret);
    EXPECT_EQ(r.printed.err, connect_line(server_.port(), kPool) + c.lines);
    EXPECT_EQ(r.printed.out, "");
  }
}

// Both ways a plain lookup could still find an address are set up here, the fallback key and the
// mock variable. The secret lookup must ignore them and report the missing field.
TEST_F(MacLookup, SecretLookupHasNoFallbackKeyAndNoMockMode) {
  load({{"SET", kPool + ":" + kBatch, "90A9F7F032E8:secret"}});
  env_.set("REDIS_MOCK_MAC", "90A9F7F032E8");
  const SecretLookup r = query_secret(kBatch);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.printed.err, connect_line(server_.port(), kPool) + "[redis] HGET " + kPool + " " + kBatch +
                               " -> type=4 len=0\n[redis] not found or value not parsable\n");
}

// HGET on a string key gets an error reply. The plain lookup goes on to its fallback key after
// that; here the error ends the lookup.
TEST_F(MacLookup, PoolHoldingAStringFailsTheSecretLookup) {
  load({{"SET", kPool, "90A9F7F032E8:secret"}});
  const SecretLookup r = query_secret(kBatch);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.printed.err, connect_line(server_.port(), kPool) + "[redis] HGET " + kPool + " " + kBatch +
                               " -> type=6 len=0\n[redis] not found or value not parsable\n");
}

// The marker is unique text that only the stored secret carries: whatever path the lookup
// takes, no byte sequence of what it printed may hold it.
TEST_F(MacLookup, SecretNeverReachesStdoutOrStderr) {
  // The last check below searches for the first six bytes alone, "SECRET" in capitals. The search
  // is case-sensitive, so the "Secret:" label in the normal output doesn't match it.
  const std::string marker = "SECRET-MARKER-5c1e9a0f";
  struct Case {
    const char* name;
    std::string value;
    int rc;
  };
  // In the long case the marker stands at both ends of a 194-byte secret. The cut to 127 bytes
  // loses the second copy but keeps the first, so the returned secret can still be checked. The
  // rejected case is refused because its first colon is at index 2.
  const Case cases[] = {
      {"short secret", "90A9F7F032E8:" + marker, 0},
      {"secret longer than 127 bytes", "90A9F7F032E8:" + marker + std::string(150, 'q') + marker, 0},
      {"secret holding colons", "90a9f7f032e8:a:b:" + marker + ":c", 0},
      {"rejected value carrying the marker", "90:A9:F7:F0:32:E8:" + marker, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load({{"HSET", kPool, kBatch, c.value}});
    const SecretLookup r = query_secret(kBatch);
    EXPECT_EQ(r.rc, c.rc);
    // Absence from the output would prove little if the marker had never been read, so a
    // successful lookup must first show that it returned it. A rejected value gives back no
    // secret, and only the output is checked.
    if (c.rc == 0) {
      EXPECT_NE(r.secret.find(marker), std::string::npos) << "the secret itself was lost";
    }
    EXPECT_EQ(r.printed.out.find(marker), std::string::npos) << r.printed.out;
    EXPECT_EQ(r.printed.err.find(marker), std::string::npos) << r.printed.err;
    // Not even its first bytes after the MAC part.
    EXPECT_EQ(r.printed.err.find(marker.substr(0, 6)), std::string::npos) << r.printed.err;
  }
}

// A value not of the stored shape may hold the secret anywhere: none of its runs of
// three bytes (the MAC-looking part aside) reaches any output, whatever the shape.
TEST_F(MacLookup, ABadlyShapedValueShowsNoRunOfItsSecret) {
  struct Case {
    const char* name;
    std::string value;
    std::string secret;  // the bytes that must never be shown
  };
  const std::string key = "Tr0ub4dor&3-factory-key";
  const Case cases[] = {
      {"secret first", key + ":90A9F7F032E8", key},   {"eleven digits", "90A9F7F032E:" + key, key},
      {"eight digits", "90A9F7F0:" + key, key},       {"colon-form MAC", "90:A9:F7:F0:32:E8:" + key, key},
      {"no colon at all", key + "90A9F7F032E8", key}, {"secret alone", key, key},
      {"short secret alone", "k3y!", "k3y!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load({{"HSET", kPool, kBatch, c.value}});
    const SecretLookup r = query_secret(kBatch);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.printed.err, connect_line(server_.port(), kPool) + "[redis] HGET " + kPool + " " + kBatch +
                                 " -> type=1 len=" + std::to_string(c.value.size()) +
                                 "\n[redis] HGET value: ****** (not <12 hex digits>:<secret>)\n"
                                 "[redis] not found or value not parsable\n");
    for (std::size_t at = 0; at + 3 <= c.secret.size(); ++at) {
      const std::string run = c.secret.substr(at, 3);
      EXPECT_EQ(r.printed.err.find(run), std::string::npos) << "'" << run << "' in:\n" << r.printed.err;
      EXPECT_EQ(r.printed.out.find(run), std::string::npos) << "'" << run << "' in:\n" << r.printed.out;
    }
  }
}

}  // namespace
