// Provisioning audit record: the China Standard Time stamp, the record text, its parser, and the
// pushes against a real redis-server (lists, failure lines, commands counted by the
// server); the TIME reply's rows that no real server gives come from a scripted peer.
#include "mapping/audit_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_mapping.h"
#include "fake_mapping_service.h"
#include "platform/unique_fd.h"
#include "test_support.h"

namespace {

using provtest::capture_output;
using provtest::RedisEnv;
using provtest::RedisServer;
using provtest::ScopedEnv;
using Clock = std::chrono::steady_clock;

const std::string kBatch = "Q20250101000001";
const std::string kMac = "90:A9:F7:F0:32:E8";
const std::string kAuditKey = "mac_batch_audit_qib";  // macprov's default audit list

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure the
// text is empty, as RefusesATimeBeyondTheCalendar checks, so the buffer is still fit to return.
std::string stamp(std::time_t t) {
  char ts[prov::kAuditTimestampSize];
  EXPECT_EQ(prov::format_cst_timestamp(t, ts), 0);
  return ts;
}

// The record's time stamp must be one of the seconds in [from, to].
bool stamped_between(const std::string& record, std::time_t from, std::time_t to) {
  // Both ends are included, since the clock may tick between the two readings around a push. The
  // match is anchored at the start of the record, and the space after the stamp makes sure the
  // whole field was compared.
  for (std::time_t t = from; t <= to; ++t) {
    if (record.rfind("ts_cn=" + stamp(t) + " ", 0) == 0) return true;
  }
  return false;
}

// --- Time stamp and record text ------------------------------------------------------

TEST(FormatCstTimestamp, IsUtcPlusEightWhateverTheZone) {
  struct Case {
    std::time_t t;
    const char* text;
  };
  // The offset is 28800 seconds: 1735689600 less 28800 is 1735660800, which is midnight in China,
  // and one second earlier still belongs to 2024.
  const Case cases[] = {
      {1735689600, "2025-01-01 08:00:00"},  // first second of 2025, UTC
      {0, "1970-01-01 08:00:00"},
      {1735660799, "2024-12-31 23:59:59"},  // one second before midnight in Beijing
      {1735660800, "2025-01-01 00:00:00"},
      {1709164800, "2024-02-29 08:00:00"},  // leap day
  };
  // POSIX zone texts need no zone database: UTC, New York with its rules, India, Kiribati.
  const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30", "<+14>-14"};
  for (const char* zone : zones) {
    {
      // POSIX zone texts count westward, so "<+0530>-5:30" lies east of UTC. The inner block ends
      // before the tzset() below it, so the old TZ is back in the environment when the C library
      // reads it again.
      const ScopedEnv tz("TZ", std::string(zone));
      tzset();
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(zone) + " " + c.text);
        EXPECT_EQ(stamp(c.t), c.text);
      }
    }
    tzset();
  }
}

TEST(FormatCstTimestamp, RefusesATimeBeyondTheCalendar) {
  // The buffer starts with text in it, so the test can tell a cleared stamp from one that was
  // merely left alone.
  char ts[prov::kAuditTimestampSize] = "previous";
  EXPECT_EQ(prov::format_cst_timestamp(std::numeric_limits<std::time_t>::max(), ts), -1);
  EXPECT_STREQ(ts, "");
}

TEST(BuildAuditRecord, AddsTheNoteOnlyWhenThereIsOne) {
  struct Case {
    const char* note;
    std::string record;
  };
  const std::string base = "ts_cn=2025-01-01 08:00:00 batch=" + kBatch + " mac=" + kMac;
  // A null note and an empty one give the same record, with the whole " note=" label left out. The
  // parser depends on this, as it refuses a label with nothing after it.
  const Case cases[] = {
      {"auto-loop", base + " note=auto-loop"},
      {"legacy", base + " note=legacy"},
      {"", base},
      {nullptr, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note == nullptr ? "(null)" : c.note);
    char out[prov::kAuditRecordSize];
    prov::build_audit_record("2025-01-01 08:00:00", kBatch.c_str(), kMac.c_str(), c.note, out);
    EXPECT_EQ(std::string(out), c.record);
  }
}

TEST(BuildAuditRecord, CutsALongRecordTo319Bytes) {
  // The text before the address takes 52 bytes: 25 for the stamp field, 22 for the batch field and
  // 5 for " mac=". So 267 of the 400 letters fit, and the note is lost entirely. The 319 bytes
  // leave room for the terminating zero.
  const std::string mac(400, 'm');
  char out[prov::kAuditRecordSize];
  prov::build_audit_record("2025-01-01 08:00:00", kBatch.c_str(), mac.c_str(), "auto-loop", out);
  const std::string expected = ("ts_cn=2025-01-01 08:00:00 batch=" + kBatch + " mac=" + mac).substr(0, 319);
  EXPECT_EQ(std::string(out), expected);
}

TEST(AuditRecord, ParsesWhatTheBoardsWrite) {
  const std::string text =
      "ts_cn=2025-01-01 08:00:00 batch=Q20250101000001 mac=90:A9:F7:F0:32:E8 note=auto-loop";
  const auto r = prov::parse_audit_record(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ts, "2025-01-01 08:00:00");
  EXPECT_EQ(r->batch, "Q20250101000001");
  // The six pairs are read as one big-endian number, so the first pair, 90, ends up in the highest
  // byte.
  EXPECT_EQ(r->mac, 0x90A9F7F032E8ULL);
  EXPECT_EQ(r->note, "auto-loop");
  // Turning the seconds back into text shows that the number and the stamp agree; the leap day
  // below takes the same way round.
  EXPECT_EQ(prov::timestamp_text(r->seconds).view(), "2025-01-01 08:00:00");

  const auto bare = prov::parse_audit_record("ts_cn=2024-02-29 23:59:59 batch=A mac=90:A9:F7:F0:32:E8");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->note, "");
  EXPECT_EQ(prov::timestamp_text(bare->seconds).view(), "2024-02-29 23:59:59");

  // Each row after the first two spoils one thing in an otherwise valid record: no address, no
  // seconds, month 13, an empty batch, an address without colons, and a note label without a note.
  for (const char* bad : {"", "garbage", "ts_cn=2025-01-01 08:00:00 batch=A",
                          "ts_cn=2025-01-01 08:00 batch=A mac=90:A9:F7:F0:32:E8",
                          "ts_cn=2025-13-01 08:00:00 batch=A mac=90:A9:F7:F0:32:E8",
                          "ts_cn=2025-01-01 08:00:00 batch= mac=90:A9:F7:F0:32:E8",
                          "ts_cn=2025-01-01 08:00:00 batch=A mac=90A9F7F032E8",
                          "ts_cn=2025-01-01 08:00:00 batch=A mac=90:A9:F7:F0:32:E8 note="}) {
    EXPECT_FALSE(prov::parse_audit_record(bad)) << bad;
  }
}

// The records' clock is the stamp's: a Unix time reads as the China Standard Time stamp a
// board writes for it, and a time before 2000 in China is its start.
TEST(RecordClock, CountsChinaStandardTimeFrom2000) {
  const std::time_t unix_2025 = 1735689600;  // 2025-01-01 00:00:00 UTC
  char ts[prov::kAuditTimestampSize];
  ASSERT_EQ(prov::format_cst_timestamp(unix_2025, ts), 0);
  // The stamp's text and the Unix time reach the same number by separate ways, so records and
  // clock readings can be compared directly. For this second it is 1735689600 - 946656000 =
  // 789033600.
  std::uint32_t seconds = 0;
  ASSERT_TRUE(prov::timestamp_seconds(ts, seconds)) << ts;
  EXPECT_EQ(prov::record_clock(unix_2025), seconds);
  EXPECT_EQ(prov::timestamp_text(prov::record_clock(unix_2025)).view(), "2025-01-01 08:00:00");
  EXPECT_EQ(prov::record_clock(946684800 - 28800), 0U);  // 2000-01-01 00:00:00 in China
  // The count is unsigned, so 1970 has to be held at 0; a plain subtraction would wrap round to a
  // date far in the future.
  EXPECT_EQ(prov::record_clock(0), 0U);
}

// --- Against a real server -----------------------------------------------------------

class AuditLog : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running. The fixture is built anew for each test, so
  // every test begins with its own server and empty lists.
  void SetUp() override {
    if (!server_.available()) GTEST_SKIP() << server_.why_unavailable();
    env_.set("REDIS_HOST", "127.0.0.1");
    env_.set("REDIS_PORT", std::to_string(server_.port()));
  }
  // strtoll stops at the first character that is not a digit, so only the seconds are read and the
  // microseconds after them are ignored.
  std::time_t server_time() { return std::strtoll(server_.cmd({"TIME"}).c_str(), nullptr, 10); }
  int audit(const char* batch, const char* mac, const char* note, provtest::CapturedOutput* printed) {
    // 99 is neither of the results the tests expect, so a call that never stored its result cannot
    // pass for success or failure.
    int rc = 99;
    *printed = capture_output([&] { rc = provtest::board_audit_log(prov::kProfileFull, batch, mac, note); });
    return rc;
  }
  RedisEnv env_;
  RedisServer server_;
};

TEST_F(AuditLog, PushesOneRecordStampedWithTheServerTimeOntoBothLists) {
  // The bounds come from the server's clock, not this process's, because the record is stamped
  // with the server's time.
  const std::time_t before = server_time();
  provtest::CapturedOutput printed;
  EXPECT_EQ(audit(kBatch.c_str(), kMac.c_str(), "auto-loop", &printed), 0);
  const std::time_t after = server_time();

  EXPECT_EQ(printed.err, "[redis-audit] logged: " + kBatch + " | " + kMac + "\n");
  EXPECT_EQ(printed.out, "");
  const auto global = server_.lrange(kAuditKey);
  const auto per_batch = server_.lrange(kAuditKey + ":" + kBatch);
  ASSERT_EQ(global.size(), 1u);
  ASSERT_EQ(per_batch, global);
  const std::string& record = global[0];
  EXPECT_TRUE(stamped_between(record, before, after)) << record;
  // The comparison starts at " batch=", since the stamp may be any second between the two readings
  // and has been checked above.
  EXPECT_EQ(record.substr(record.find(" batch=")), " batch=" + kBatch + " mac=" + kMac + " note=auto-loop");
}

TEST_F(AuditLog, NewestRecordComesFirst) {
  provtest::CapturedOutput printed;
  ASSERT_EQ(audit(kBatch.c_str(), "11:22:33:44:55:66", "legacy", &printed), 0);
  ASSERT_EQ(audit(kBatch.c_str(), kMac.c_str(), nullptr, &printed), 0);
  // LPUSH adds at the head, so index 0 is the second call's record. Both may carry the same
  // second, so the order is told by the address and the note, not by the stamp.
  const auto list = server_.lrange(kAuditKey + ":" + kBatch);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].substr(list[0].find(" batch=")), " batch=" + kBatch + " mac=" + kMac);
  EXPECT_EQ(list[1].substr(list[1].find(" batch=")),
            " batch=" + kBatch + " mac=11:22:33:44:55:66 note=legacy");
}

TEST_F(AuditLog, KeyFromTheEnvironmentIncludingTheEmptyOne) {
  struct Case {
    const char* name;
    std::string key;
    std::string batch_key;
  };
  const std::string long_key(120, 'k');
  // An empty key in the environment is used as it is and does not bring back the default. In the
  // last row 120 letters and the colon make 121 bytes, so just "Q20250" of the batch still fits
  // into 127.
  const Case cases[] = {
      {"named key", "audit list", "audit list:" + kBatch},
      {"empty key", "", ":" + kBatch},
      {"per-batch key cut to 127 bytes", long_key, (long_key + ":" + kBatch).substr(0, 127)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the DBSIZE check at the end of the loop: with the former case's keys left in
    // place, the count would not be 2.
    ASSERT_EQ(server_.cmd({"FLUSHALL"}), "OK");
    const ScopedEnv key("REDIS_AUDIT_KEY", c.key);
    provtest::CapturedOutput printed;
    EXPECT_EQ(audit(kBatch.c_str(), kMac.c_str(), "success", &printed), 0);
    EXPECT_EQ(printed.err, "[redis-audit] logged: " + kBatch + " | " + kMac + "\n");
    EXPECT_EQ(server_.lrange(c.key).size(), 1u);
    EXPECT_EQ(server_.lrange(c.batch_key), server_.lrange(c.key));
    // Two keys and no more: nothing was written under the default name or under an uncut per-batch
    // key.
    EXPECT_EQ(server_.cmd({"DBSIZE"}), "2");
  }
}

TEST_F(AuditLog, GlobalListOfAnotherTypeStopsBeforeThePerBatchPush) {
  ASSERT_EQ(server_.cmd({"SET", kAuditKey, "a string"}), "OK");
  // The expected wording is asked of the server itself, so the test is not tied to one release's
  // text. This push must come before reset_stats(), or it would be counted along with the one
  // under test.
  const std::string wrongtype = server_.cmd({"LPUSH", kAuditKey, "x"}).substr(4);
  server_.reset_stats();
  provtest::CapturedOutput printed;
  EXPECT_EQ(audit(kBatch.c_str(), kMac.c_str(), "auto-loop", &printed), -1);
  EXPECT_EQ(printed.err, "[redis-audit] LPUSH " + kAuditKey + " failed: " + wrongtype + "\n");
  EXPECT_EQ(server_.commandstats()["lpush"], 1);
  EXPECT_EQ(server_.cmd({"EXISTS", kAuditKey + ":" + kBatch}), "0");
}

TEST_F(AuditLog, PerBatchListOfAnotherTypeFailsButTheGlobalRecordStays) {
  const std::string batch_key = kAuditKey + ":" + kBatch;
  // A hash under the per-batch name makes just the second push fail. The probe below it adds
  // nothing, as a push onto the wrong type changes no data.
  ASSERT_EQ(server_.cmd({"HSET", batch_key, "f", "v"}), "1");
  const std::string wrongtype = server_.cmd({"LPUSH", batch_key, "x"}).substr(4);
  provtest::CapturedOutput printed;
  EXPECT_EQ(audit(kBatch.c_str(), kMac.c_str(), "auto-loop", &printed), -1);
  EXPECT_EQ(printed.err, "[redis-audit] LPUSH " + batch_key + " failed: " + wrongtype + "\n");
  // The two pushes are not one transaction: the call returns -1, yet the first record remains. A
  // caller that repeats the call after this failure adds a second global record.
  EXPECT_EQ(server_.lrange(kAuditKey).size(), 1u);
}

// A server's refusal holding an escape sequence and a bell is shown escaped.
TEST(AuditPeerText, ARefusalWithControlBytesIsShownEscaped) {
  // The doubled backslashes leave the line ends as text for the scripted peer to turn into bytes,
  // while the escape and the bell are real bytes in the reply already.
  provtest::HostileRespServer server({"TIME=resp:*2\\r\\n$10\\r\\n1735689600\\r\\n$1\\r\\n0\\r\\n",
                                      "LPUSH=resp:-ERR \x1b[2Jwiped\x07\\r\\n"});
  ASSERT_TRUE(server.available());
  RedisEnv env;
  env.set("REDIS_HOST", "127.0.0.1");
  env.set("REDIS_PORT", std::to_string(server.port()));
  int rc = 0;
  const provtest::CapturedOutput printed = capture_output(
      [&] { rc = provtest::board_audit_log(prov::kProfileFull, kBatch.c_str(), kMac.c_str(), "auto-loop"); });
  EXPECT_EQ(rc, -1);
  // The doubled backslashes here stand for visible characters in the output. The two searches that
  // follow make sure the raw bytes were not printed as well.
  EXPECT_NE(printed.err.find(" failed: ERR \\x1b[2Jwiped\\x07\n"), std::string::npos) << printed.err;
  EXPECT_EQ(printed.err.find('\x1b'), std::string::npos) << printed.err;
  EXPECT_EQ(printed.err.find('\x07'), std::string::npos) << printed.err;
}

TEST_F(AuditLog, MissingOrEmptyBatchOrMacMakesNoConnection) {
  struct Case {
    const char* batch;
    const char* mac;
  };
  const Case cases[] = {
      {nullptr, "11:22:33:44:55:66"}, {"", "11:22:33:44:55:66"}, {"Q1", nullptr}, {"Q1", ""}};
  for (const Case& c : cases) {
    // Clears the connection count for each row, so the one connection found afterwards is that of
    // the query reading it.
    server_.reset_stats();
    provtest::CapturedOutput printed;
    EXPECT_EQ(audit(c.batch, c.mac, "auto-loop", &printed), -1);
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(server_.total_connections(), 1) << "only the statistics call may have connected";
  }
}

TEST_F(AuditLog, UnreachableServerFailsAfterTheConnectError) {
  // Replaces the port set in SetUp() with one nobody listens on, so the connection is refused at
  // once and no time-out has to pass.
  env_.set("REDIS_PORT", std::to_string(provtest::free_port()));
  provtest::CapturedOutput printed;
  EXPECT_EQ(audit(kBatch.c_str(), kMac.c_str(), "auto-loop", &printed), -1);
  EXPECT_EQ(printed.err, "[redis-audit] connect error: Connection refused\n");
}

TEST(AuditRoundTrips, OneTimeAndTwoPushesOverOneConnectionAfterAuthAndSelect) {
  RedisServer plain;
  RedisServer locked({"--requirepass", "pw"});
  if (!plain.available() || !locked.available()) GTEST_SKIP() << "redis-server unavailable";
  struct Case {
    const char* name;
    RedisServer* server;
    std::string password;
    std::string db;
    std::map<std::string, long> calls;
  };
  // The first row shows that AUTH and SELECT are left out when there is no password and the
  // database is 0, which is where a new connection starts anyway.
  const Case cases[] = {
      {"no password, database 0", &plain, "", "0", {{"time", 1}, {"lpush", 2}}},
      {"password and database 2",
       &locked,
       "pw",
       "2",
       {{"auth", 1}, {"select", 1}, {"time", 1}, {"lpush", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisEnv env;
    env.set("REDIS_HOST", "127.0.0.1");
    env.set("REDIS_PORT", std::to_string(c.server->port()));
    env.set("REDIS_AUTH", c.password);
    env.set("REDIS_DB", c.db);
    // The servers live through the whole loop, so their counters have to be cleared before the
    // call being measured.
    c.server->reset_stats(c.password);
    const auto printed = capture_output([] {
      EXPECT_EQ(provtest::board_audit_log(prov::kProfileFull, kBatch.c_str(), kMac.c_str(), "x"), 0);
    });
    EXPECT_EQ(printed.err, "[redis-audit] logged: " + kBatch + " | " + kMac + "\n");
    auto calls = c.server->commandstats(c.password);
    // The command statistics and this count each open a connection of their own. If both calls and
    // the delivery connect once, the total is 3 and 1 remains.
    const long connections = c.server->total_connections(c.password) - 2;  // less the two statistics calls
    if (!c.password.empty()) --calls["auth"];                              // the statistics call's own AUTH
    // Resetting the counters is itself a CONFIG command and would show up in the table. Rows at
    // zero are dropped too, since the map comparison would otherwise fail on a key the expected
    // table does not have.
    std::erase_if(calls, [](const auto& kv) { return kv.second == 0 || kv.first.rfind("config", 0) == 0; });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(connections, 1);
  }
  // The records went to database 2 of the locked server.
  EXPECT_EQ(locked.cmd({"EXISTS", kAuditKey}, "pw"), "0");
}

TEST(AuditStalledServer, NoReplyToTimeFallsBackAndThePushHasNoReply) {
  // Accepts the connection but never answers. A missing TIME costs only a fallback to the local
  // clock, while a missing answer to the push is a failure, since nobody can tell whether the
  // record was stored.
  provtest::SilentServer silent;
  RedisEnv env;
  env.set("REDIS_HOST", "127.0.0.1");
  env.set("REDIS_PORT", std::to_string(silent.port()));
  const auto start = Clock::now();
  const auto printed = capture_output([] {
    EXPECT_EQ(provtest::board_audit_log(prov::kProfileFull, kBatch.c_str(), kMac.c_str(), "x"), -1);
  });
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(printed.err, "[redis-audit] TIME failed, fallback to local time\n[redis-audit] LPUSH " +
                             kAuditKey + " failed: no-reply\n");
  // The lower limit shows that the silence was really waited out and the upper one that the call
  // does not hang. The steady clock keeps a change of the system time out of the measurement.
  EXPECT_GE(waited, 9.5);
  EXPECT_LT(waited, 30.0);
}

// --- TIME replies no real server gives -----------------------------------------------

// The service in process (fake_mapping_service.h), with the scripted TIME reply.
TEST(AuditTimeReply, DecidesBetweenTheServerClockAndTheBoardClock) {
  struct Case {
    const char* name;
    std::string time_reply;
    const char* stamp;  // nullptr: the board's clock
    bool failed_line;
  };
  // Two kinds of bad reply are kept apart. A well-formed one with unusable seconds (0, -5 or a
  // number too large) falls back to the board's clock without a word; an error or a reply of the
  // wrong shape falls back and prints the failure line.
  const Case cases[] = {
      {"first second of 2025", "*2\r\n$10\r\n1735689600\r\n$6\r\n123456\r\n", "2025-01-01 08:00:00", false},
      {"seconds of zero", "*2\r\n$1\r\n0\r\n$1\r\n0\r\n", nullptr, false},
      {"negative seconds", "*2\r\n$2\r\n-5\r\n$1\r\n0\r\n", nullptr, false},
      {"seconds past the calendar", "*2\r\n$20\r\n99999999999999999999\r\n$1\r\n0\r\n", nullptr, false},
      {"error reply", "-ERR no clock\r\n", nullptr, true},
      {"one element", "*1\r\n$10\r\n1735689600\r\n", nullptr, true},
      {"elements without text", "*2\r\n:1735689600\r\n:0\r\n", nullptr, true},
      {"not an array", "$10\r\n1735689600\r\n", nullptr, true},
  };
  // A zone far from UTC+8: the stamp must not depend on it.
  auto tz = std::make_unique<ScopedEnv>("TZ", std::string("<-11>11"));
  tzset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provtest::FakeMappingService peer;
    peer.time_resp = c.time_reply;
    // The fallback rows are stamped by this process's own clock, so here the bounds are read from
    // it and not from a server.
    const std::time_t before = std::time(nullptr);
    const auto printed = capture_output([&] {
      // This entry point does one TIME and two pushes with no WAIT, so the log has exactly three
      // lines. It returns 0 in every row: a bad TIME reply never costs the record.
      EXPECT_EQ(prov::push_audit_record(peer, kAuditKey.c_str(), provtest::batch_text(kBatch.c_str()),
                                        provtest::mac_text(kMac.c_str()), "auto-loop"),
                0);
    });
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(printed.err,
              std::string(c.failed_line ? "[redis-audit] TIME failed, fallback to local time\n" : ""));
    // ASSERT and not EXPECT, because the lines below index into the log and the list and would
    // read past the end of a shorter one.
    ASSERT_EQ(peer.log.size(), 3u);
    EXPECT_EQ(peer.log[0], "TIME");
    ASSERT_EQ(peer.lists[kAuditKey].size(), 1u);
    const std::string& record = peer.lists[kAuditKey][0];
    EXPECT_EQ(peer.log[1], "LPUSH " + kAuditKey + " " + record);
    EXPECT_EQ(peer.log[2], "LPUSH " + kAuditKey + ":" + kBatch + " " + record);
    if (c.stamp != nullptr) {
      EXPECT_EQ(record,
                "ts_cn=" + std::string(c.stamp) + " batch=" + kBatch + " mac=" + kMac + " note=auto-loop");
    } else {
      EXPECT_TRUE(stamped_between(record, before, after)) << record;
    }
  }
  // The old TZ must be back in the environment before tzset() reads it, or the tests that follow
  // in this process would keep the zone set here.
  tz.reset();
  tzset();
}

}  // namespace
