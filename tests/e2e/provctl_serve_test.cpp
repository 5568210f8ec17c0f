// provctl serve against a real redis-server: the summary figures, paging with a cursor,
// findings, records pushed while it runs, the mapping summary (the secret profile without
// reading a secret), the token rules, the Host of a token-less dashboard, malformed
// requests and hostile clients (a header flood, slow clients, one address holding many
// connections).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "serve_e2e.h"

namespace {

using namespace std::chrono_literals;
using provtest::RedisServer;
using provtest::TempDir;
using serve_e2e::audit_record;
using serve_e2e::cst_stamp;
using serve_e2e::eventually;
using serve_e2e::http_get;
using serve_e2e::http_raw;
using serve_e2e::HttpReply;
using serve_e2e::RawClient;
using serve_e2e::Served;

// The audit list is filled with LPUSH, so its head holds the record pushed last. Tests that check
// order push the oldest record first.
constexpr const char kAudit[] = "mac_batch_audit_qib";
// The mapping has two forms in these tests: fields of the hash with this name, and string keys
// that start with the name and a colon, such as batch_sn_mapping_qib:FREE2. Both count as rows.
constexpr const char kPool[] = "batch_sn_mapping_qib";

// Puts the index in the last three bytes, so indexes from 0 to 0xFFFFFF give distinct MACs.
// mac_of(300) is 02:00:00:00:01:2C, since 300 is 0x12C.
std::string mac_of(int i) {
  char buf[32];
  // The masks keep each part to two hex digits, so the text is 17 characters and its terminator,
  // well inside the buffer.
  std::snprintf(buf, sizeof buf, "02:00:00:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return buf;
}

// GoogleTest builds a new fixture object for each test, so no record, mapping row or file of one
// test is seen by another. A Served made in a test body is destroyed before these members, so the
// dashboard goes before its Redis does.
class ProvctlServe : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so the bodies use redis_.port() without asking
  // again whether there is a server.
  void SetUp() override {
    if (!redis_.available()) GTEST_SKIP() << redis_.why_unavailable();
    if (!serve_e2e::provctl_has_serve())
      GTEST_SKIP() << "this provctl is built without serve (no libmicrohttpd)";
  }
  // Tests call this both before provctl starts, to plant history, and while it runs, to plant live
  // records.
  void push(const std::string& record) { redis_.cmd({"LPUSH", kAudit, record}); }

  RedisServer redis_;
  TempDir dir_;
};

// Plants six records of known age and counts what the dashboard should show from the same stamps.
// No record lies near the ten-minute edge: the ages go from 300 s straight to 1200 s, so a slow
// start does not move one across it.
TEST_F(ProvctlServe, SummaryCountsTodayPerHourTheLastTenMinutesNotesAndTheMapping) {
  // Expected figures are worked out from the stamps themselves, whatever the hour now.
  const std::vector<std::pair<long, std::string>> planted = {{30, "auto-loop"},     {90, "auto-loop"},
                                                             {300, "legacy"},       {1200, "auto-loop"},
                                                             {2 * 3600, "success"}, {26 * 3600, "legacy"}};
  // The first ten characters of a stamp are its date, and the two from position 11 its hour.
  const std::string today = cst_stamp(0).substr(0, 10);
  std::map<std::string, int> hours;
  int today_total = 0;
  int recent = 0;
  // At 01:00, for example, the records of 30, 90, 300 and 1200 s ago all fall in hour 00 of today,
  // while those of 2 h and 26 h ago belong to earlier days. That gives a total of 4 for today and
  // 4 in hour 00.
  for (std::size_t i = 0; i < planted.size(); ++i) {
    // Taken once for each record, so the pushed record and the expected counts rest on the same
    // text even if the clock ticks in between.
    const std::string ts = cst_stamp(planted[i].first);
    push(audit_record(ts, serve_e2e::numbered("B", i), mac_of(static_cast<int>(i)), planted[i].second));
    if (ts.substr(0, 10) == today) {
      ++today_total;
      ++hours[ts.substr(11, 2)];
    }
    // The ages 30, 90 and 300 qualify, so the expected figure is 3.
    if (planted[i].first <= 300) ++recent;
  }
  // The mapping: three rows in the hash and one string key; B0 and B1 are used by boards.
  redis_.cmd({"HSET", kPool, "B0", mac_of(0), "B1", mac_of(1), "FREE1", mac_of(100)});
  // With this the mapping holds 4 rows. B0 and B1 appear in the audit records and FREE1 and FREE2
  // do not, which gives 2 used and 2 left. B2 to B5 are audited without a row and so add nothing
  // to either figure.
  redis_.cmd({"SET", std::string(kPool) + ":FREE2", mac_of(101)});

  // Port 0 lets the system choose a free port, so tests can run side by side. The port chosen is
  // read back through s.port().
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().out_so_far() << s.process().err_so_far();
  // The figures are compared only after the history has been loaded; before that the counts could
  // still be partial.
  ASSERT_TRUE(s.loaded());
  const auto j = http_get(s.port(), "/api/summary").json();
  EXPECT_EQ(j["records"], planted.size());
  EXPECT_EQ(j["today"], today);
  EXPECT_EQ(j["today_total"], today_total);
  // An hour in the reply for which nothing was planted must show 0, not a stray count.
  for (const auto& h : j["per_hour_today"]) {
    const auto it = hours.find(h["hour"].get<std::string>());
    EXPECT_EQ(h["count"], it == hours.end() ? 0 : it->second) << h["hour"];
  }
  EXPECT_EQ(j["last_10_minutes"], recent);
  std::map<std::string, int> notes;
  // Collected in a map so that the order of the notes in the reply does not matter.
  for (const auto& n : j["per_note"]) notes[n["note"]] = n["count"];
  EXPECT_EQ(notes, (std::map<std::string, int>{{"auto-loop", 3}, {"legacy", 2}, {"success", 1}}));
  EXPECT_EQ(j["mapping"]["rows_loaded"], 4);
  EXPECT_EQ(j["mapping"]["rows_used"], 2);
  EXPECT_EQ(j["mapping"]["rows_left"], 2);
  EXPECT_EQ(j["service"]["reachable"], true);
  // A string after a successful read; the test with an unreachable service expects null in the
  // same field.
  EXPECT_TRUE(j["service"]["last_good_read"].is_string());
}

// Follows the cursor through 120 records at 50 a page, so the pages hold 50, 50 and 20 and the
// last one has a null next. Then it pushes a record and uses an older cursor again.
TEST_F(ProvctlServe, RecordsPageBackwardsWithACursorAndNewRecordsShowWithinThreeSeconds) {
  // All 120 records share one stamp, so the order checked below can come only from their place in
  // the list, not from their time.
  const std::string ts = cst_stamp(60);
  for (int i = 0; i < 120; ++i) push(audit_record(ts, serve_e2e::numbered("P", i), mac_of(i)));
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());

  std::vector<std::string> batches;
  std::string target = "/api/records?limit=50";
  // Three pages are enough. The bound of five ends the loop if a cursor never becomes null, and
  // the size check afterwards then fails.
  for (int page = 0; page < 5; ++page) {
    const HttpReply r = http_get(s.port(), target);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = r.json();
    for (const auto& rec : j["records"]) batches.push_back(rec["batch"]);
    if (j["next"].is_null()) break;
    target = "/api/records?limit=50&before=" + std::to_string(j["next"].get<std::uint64_t>());
  }
  // An ASSERT, because the loop after it indexes up to 119 and would read past the end of a
  // shorter vector.
  ASSERT_EQ(batches.size(), 120U);
  for (int i = 0; i < 120; ++i)
    EXPECT_EQ(batches[static_cast<std::size_t>(i)], serve_e2e::numbered("P", 119 - i));

  // A cursor taken before new records arrive still points at the same place.
  const auto first = http_get(s.port(), "/api/records?limit=10").json();
  // The first page of ten holds P119 down to P110, so this cursor stands just before P109.
  const std::uint64_t cursor = first["next"];
  push(audit_record(cst_stamp(0), "LIVE", mac_of(500)));
  // Read after the push has returned, so the recorded time leaves out the push itself.
  const auto pushed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        // The size is tested first, because indexing an empty const JSON array is undefined.
        const auto j = http_get(s.port(), "/api/records?limit=1").json();
        return j["records"].size() == 1 && j["records"][0]["batch"] == "LIVE";
      },
      3s))
      << "a record pushed while serving did not show within 3 s";
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - pushed).count();
  // Goes into the test report as a property, so the delay is on record even when the test passes.
  RecordProperty("seconds_until_shown", std::to_string(took));
  const auto again = http_get(s.port(), "/api/records?limit=10&before=" + std::to_string(cursor)).json();
  // The new record moved every older one down by one place. A cursor that counted places from the
  // head would now give P110 a second time; P109 shows that it is tied to the record.
  EXPECT_EQ(again["records"][0]["batch"], "P109");
  EXPECT_EQ(http_get(s.port(), "/api/summary").json()["records"], 121);
}

// D1 is in the list before the start and D3 arrives while serving, so the duplicate is found only
// if live records are compared with the loaded history. D2 has a MAC of its own and is there as a
// record without a duplicate.
TEST_F(ProvctlServe, FindingsNameADuplicateMacAndMalformedRecords) {
  const std::string ts = cst_stamp(120);
  push(audit_record(ts, "D1", "02:00:00:00:00:AA"));
  push(audit_record(ts, "D2", "02:00:00:00:00:BB"));
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  // Repeats D1's MAC under another batch. The finding must name D1, the earlier one, as batch and
  // D3 as other_batch.
  push(audit_record(cst_stamp(0), "D3", "02:00:00:00:00:AA"));
  push("not an audit record");
  ASSERT_TRUE(eventually(
      [&] {
        const auto j = http_get(s.port(), "/api/findings").json();
        // Both flags start afresh on each poll, so the two findings have to be present in the same
        // reply.
        bool dup = false, bad = false;
        for (const auto& f : j["findings"]) {
          dup = dup || (f["kind"] == "mac-two-batches" && f["batch"] == "D1" && f["other_batch"] == "D3" &&
                        f["mac"] == "02:00:00:00:00:AA");
          bad = bad || f["kind"] == "malformed";
        }
        return dup && bad;
      },
      5s))
      << http_get(s.port(), "/api/findings").body;
  const auto j = http_get(s.port(), "/api/findings").json();
  EXPECT_EQ(j["findings"][0]["kind"], "mac-two-batches");  // ahead of the mapping findings
  // The summary's figure and the total of the findings list must agree on the same data.
  EXPECT_EQ(http_get(s.port(), "/api/summary").json()["findings"], j["total"]);
}

// The downloads hold what provctl report gives: the findings (the dashboard's own kinds
// beside them) and the records, in the same CSV.
TEST_F(ProvctlServe, TheCsvDownloadsHoldTheRowsOfProvctlReport) {
  // The MAC index wraps at 30, so C30 to C39 repeat the MACs of C0 to C9: ten duplicates. The ages
  // run from 3000 s for C0 down to 660 s for C39, which keeps the list in time order.
  for (int i = 0; i < 40; ++i) {
    push(audit_record(cst_stamp(3000 - i * 60), serve_e2e::numbered("C", static_cast<std::size_t>(i)),
                      mac_of(i % 30), i == 7 ? "legacy" : "auto-loop"));
    // Each batch is mapped to the MAC in its record, except C3, which is mapped to mac_of(99).
    // That one row yields the differs-from-mapping finding the test waits for.
    redis_.cmd(
        {"HSET", kPool, serve_e2e::numbered("C", static_cast<std::size_t>(i)), mac_of(i == 3 ? 99 : i % 30)});
  }
  // The comma and the quotes force CSV quoting, so the comparison covers the escaping as well.
  push("not, an \"audit\" record");
  Served s(redis_.port(), {"--listen", "127.0.0.1:0", "--mapping-interval", "1"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  // Runs provctl once against the same Redis and returns its standard output, which is the
  // reference for the downloads.
  const auto report = [&](const std::vector<std::string>& args) {
    provtest::RunOptions o;
    o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis_.port())}};
    o.args = args;
    o.timeout = 30s;
    return provtest::run_program(provtest::program_path("provctl"), o).out;
  };
  // Splits at line ends, so "a\nb\n" and "a\nb" both give the two rows a and b. Without a final
  // line end, substr cuts the overlong count at the end of the text.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  };
  // Nothing is pushed from here on, so the one-off report and the running dashboard read the same
  // data.
  const std::string want_findings = report({"report", "--format", "csv", "--section", "findings"});
  HttpReply got;
  // Findings against the mapping can come later than the records, so the download is fetched until
  // C3's finding is in it. The last reply stays in got for the checks below.
  ASSERT_TRUE(eventually(
      [&] {
        got = http_get(s.port(), "/api/findings.csv");
        return got.body.find("differs-from-mapping") != std::string::npos;
      },
      10s))
      << got.body;
  EXPECT_EQ(got.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_NE(got.header("content-disposition").find("findings.csv"), std::string::npos);
  const std::vector<std::string> want = lines(want_findings);
  const std::vector<std::string> have = lines(got.body);
  // The ten duplicates alone, with the header, make eleven lines. The check keeps the loop below
  // from passing on an empty or short report.
  ASSERT_GT(want.size(), 10U) << want_findings;
  EXPECT_EQ(have.at(0), want.at(0)) << "the same header";
  // Checked in one direction and without regard to order, since the dashboard may add rows of its
  // own kinds.
  for (const std::string& row : want) {
    EXPECT_NE(std::find(have.begin(), have.end(), row), have.end()) << "report's row missing: " << row;
  }
  // The records: report's rows but the malformed one (the dashboard keeps the records it
  // counts; a malformed record is in the findings' download).
  std::string want_records = report({"report", "--records", "--format", "csv"});
  const std::string malformed = ",,,,\"not, an \"\"audit\"\" record\"\n";
  // Must hold before the erase: with npos as its position, erase would throw instead of giving a
  // readable failure.
  ASSERT_NE(want_records.find(malformed), std::string::npos) << want_records;
  want_records.erase(want_records.find(malformed), malformed.size());
  const HttpReply records = http_get(s.port(), "/api/records.csv");
  // Compared as whole text, so the header, the order of the rows and the quoting must all match.
  EXPECT_EQ(records.body, want_records);
  EXPECT_NE(got.body.find("malformed,,,,,,,\"not, an \"\"audit\"\" record\""), std::string::npos) << got.body;
}

// A search shows one board's history as provctl report --batch reads it, with what the
// mapping says; a MAC finds the batches of the kept records that carry it.
TEST_F(ProvctlServe, ABoardSearchShowsItsHistoryAsReportBatchDoes) {
  // Oldest first, so pushing them in this order leaves the newest at the head. The board goes from
  // MAC 01 to 02 and back to 01, and the first record is 25 hours old, so the history spans more
  // than one day.
  const std::vector<std::string> h = {audit_record(cst_stamp(90000), "H1", "02:00:00:00:00:01"),
                                      audit_record(cst_stamp(600), "H1", "02:00:00:00:00:02", "legacy"),
                                      audit_record(cst_stamp(60), "H1", "02:00:00:00:00:01", "success")};
  for (const auto& r : h) {
    push(r);
    // Each record goes to the shared list and also to the board's own list,
    // mac_batch_audit_qib:H1, in the same order.
    redis_.cmd({"LPUSH", std::string(kAudit) + ":H1", r});
  }
  // Gives H2 the MAC that H1 carried 600 s ago, so a search for that MAC has two batches to
  // return.
  push(audit_record(cst_stamp(30), "H2", "02:00:00:00:00:02"));
  redis_.cmd({"HSET", kPool, "H1", "02:00:00:00:00:01"});
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  provtest::RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis_.port())}};
  o.args = {"report", "--batch", "H1", "--format", "json", "--section", "history"};
  o.timeout = 30s;
  // With exceptions turned off, output that is not JSON becomes a discarded value. It contains no
  // "history", so the next check fails with a message instead of the test ending on a throw.
  const nlohmann::json report =
      nlohmann::json::parse(provtest::run_program(provtest::program_path("provctl"), o).out, nullptr, false);
  ASSERT_TRUE(report.contains("history")) << report.dump();
  // Makes sure the reference is complete; otherwise two empty histories would compare as equal
  // further down.
  ASSERT_EQ(report["history"].size(), 3U);

  const nlohmann::json board = http_get(s.port(), "/api/board?q=H1").json();
  ASSERT_EQ(board["boards"].size(), 1U) << board.dump();
  EXPECT_EQ(board["by"], "batch");
  EXPECT_EQ(board["boards"][0]["history"], report["history"]);
  // Taken from the mapping, not from the records; H2, which has no mapping row, gives null below.
  EXPECT_EQ(board["boards"][0]["mapped_mac"], "02:00:00:00:00:01");
  EXPECT_EQ(board["boards"][0]["records"], 3);

  const nlohmann::json by_mac = http_get(s.port(), "/api/board?q=02:00:00:00:00:02").json();
  EXPECT_EQ(by_mac["by"], "mac");
  ASSERT_EQ(by_mac["boards"].size(), 2U) << by_mac.dump();
  // H2's record is 30 s old, while H1's record with this MAC is 600 s old.
  EXPECT_EQ(by_mac["boards"][0]["batch"], "H2") << "the newest record's batch first";
  EXPECT_TRUE(by_mac["boards"][0]["mapped_mac"].is_null());
  EXPECT_EQ(by_mac["boards"][1]["batch"], "H1");
  // No q at all, an empty q, one with a space, and one with a quote and a semicolon: each is
  // refused as a bad request.
  for (const char* bad : {"/api/board", "/api/board?q=", "/api/board?q=a%20b", "/api/board?q=%27%3B"}) {
    EXPECT_EQ(http_get(s.port(), bad).status, 400) << bad;
  }
  // A well-formed name that nothing is known about is no error: the reply still has one board,
  // with an empty history.
  EXPECT_TRUE(http_get(s.port(), "/api/board?q=NOSUCH").json()["boards"][0]["history"].empty());
}

// A board's record pushed again after a fail-over, once within the history and once while
// the dashboard runs: each is one board event, and no finding.
TEST_F(ProvctlServe, ARecordPushedTwiceCountsOnceAndIsNoFinding) {
  const std::string first = audit_record(cst_stamp(60), "T1", "02:00:00:00:01:01");
  const std::string second = audit_record(cst_stamp(30), "T2", "02:00:00:00:01:02");
  // Gives each board a mapping row with the same MAC as its record, so the mapping does not
  // contradict any of them.
  redis_.cmd(
      {"HSET", kPool, "T1", "02:00:00:00:01:01", "T2", "02:00:00:00:01:02", "T3", "02:00:00:00:01:03"});
  push(first);
  push(audit_record(cst_stamp(50), "T3", "02:00:00:00:01:03"));
  // The repeat within the history, with T3's record between the two copies, so the copies are not
  // neighbours in the list.
  push(first);
  push(second);
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  // The repeat while serving. LIVE is pushed after it, so once LIVE shows, the repeat has been
  // read too and the counts below can be trusted to include its effect.
  push(second);
  push(audit_record(cst_stamp(0), "LIVE", "02:00:00:00:01:04"));
  redis_.cmd({"HSET", kPool, "LIVE", "02:00:00:00:01:04"});
  ASSERT_TRUE(eventually(
      [&] {
        const auto j = http_get(s.port(), "/api/records?limit=10").json();
        return !j["records"].empty() && j["records"][0]["batch"] == "LIVE";
      },
      5s))
      << http_get(s.port(), "/api/records?limit=10").body;
  const auto summary = http_get(s.port(), "/api/summary").json();
  // Six pushes, two of them repeats, leave four records: T1, T3, T2 and LIVE.
  EXPECT_EQ(summary["records"], 4) << summary.dump();
  const auto page = http_get(s.port(), "/api/records?limit=10").json();
  std::vector<std::string> batches;
  for (const auto& rec : page["records"]) batches.push_back(rec["batch"]);
  // T1 keeps the place of its first copy, behind T3. Had the repeat moved it, the order would be
  // LIVE, T2, T1, T3.
  EXPECT_EQ(batches, (std::vector<std::string>{"LIVE", "T2", "T3", "T1"}));
  const auto findings = http_get(s.port(), "/api/findings").json();
  // A repeat has the same batch and the same MAC, so neither of the two duplicate kinds may
  // appear.
  for (const auto& f : findings["findings"]) {
    EXPECT_NE(f["kind"], "mac-two-batches") << findings.dump();
    EXPECT_NE(f["kind"], "batch-two-macs") << findings.dump();
  }
}

// This profile uses its own keys, ending in kq, and its mapping values are a MAC without colons, a
// colon and a secret. The test checks both that the mapping is counted and that no secret part
// comes out.
TEST_F(ProvctlServe, SecretProfileCountsItsMappingWithoutReadingASecret) {
  // A text that occurs nowhere else, so finding it in any output can only mean that a secret part
  // got there.
  const std::string marker = "MARKER-SECRET-7f3a";
  redis_.cmd({"HSET", "batch_sn_mapping_kq", "K1", "020000000001:" + marker, "K2", "020000000002:" + marker,
              "K3", "020000000003:" + marker});
  redis_.cmd(
      {"LPUSH", "mac_batch_audit_kq", audit_record(cst_stamp(10), "K1", "02:00:00:00:00:01", "success")});
  // The mapping has 020000000002 for K2, so this MAC ending in 09 produces the
  // differs-from-mapping finding.
  redis_.cmd(
      {"LPUSH", "mac_batch_audit_kq", audit_record(cst_stamp(5), "K2", "02:00:00:00:00:09", "success")});
  // Done after the planting and before provctl starts, so the counters read below do not include
  // the planting commands.
  redis_.reset_stats();
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"}, {"--profile", "secret"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  const HttpReply summary = http_get(s.port(), "/api/summary");
  const auto j = summary.json();
  EXPECT_EQ(j["mapping"]["rows_loaded"], 3);
  // K1 and K2 have audit records; K3 has none and is the row left.
  EXPECT_EQ(j["mapping"]["rows_used"], 2);
  EXPECT_EQ(j["mapping"]["error"], "");
  // K2's board carries another MAC than the mapping's MAC part.
  const HttpReply findings = http_get(s.port(), "/api/findings");
  EXPECT_NE(findings.body.find("differs-from-mapping"), std::string::npos) << findings.body;
  // Gathers the three replies and both output streams of the process, so one search covers all of
  // them.
  std::string everything = summary.body + findings.body + http_get(s.port(), "/api/records").body +
                           s.process().out_so_far() + s.process().err_so_far();
  EXPECT_EQ(everything.find(marker), std::string::npos);
  // No command that returns whole values went to the mapping: the values were read by the
  // server-side script (whose own HGETs count among the calls), which returns the MAC part.
  auto stats = redis_.commandstats();
  EXPECT_GE(stats["eval"], 1);
  // K1 and K2 account for the two calls. K3's value is not needed, and a third call would mean it
  // was read.
  EXPECT_EQ(stats["hget"], 2) << "one HGET per audited batch, inside the script";
  // Absence is tested with count, because stats[...] adds a missing name to the map. The names
  // indexed that way above are not in this list.
  for (const char* c : {"hgetall", "hscan", "hvals", "hmget", "get", "scan"}) {
    EXPECT_EQ(stats.count(c), 0U) << c << " was sent " << stats[c] << " times";
  }
}

// A refusal of the mapping service holding an escape sequence reaches the journal escaped.
TEST(ProvctlServePeerText, ARefusalWithControlBytesIsShownEscaped) {
  // This test needs no Redis and so does not use the fixture; it has to make the check for serve
  // itself.
  if (!serve_e2e::provctl_has_serve())
    GTEST_SKIP() << "this provctl is built without serve (no libmicrohttpd)";
  // The escape and bell are real control bytes, while the line end is passed as backslash
  // sequences. The hex escapes end where they should because neither the bracket nor the backslash
  // after them is a hex digit.
  provtest::HostileRespServer server({"*=resp:-ERR \x1b]0;owned\x07\\r\\n"});
  ASSERT_TRUE(server.available());
  Served s(server.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  // The awaited text includes the line end, so the whole message has been written before the copy
  // below is taken.
  ASSERT_TRUE(s.process().wait_for_output("; retrying every second\n", 20s, true))
      << s.process().err_so_far();
  const std::string err = s.process().err_so_far();
  EXPECT_NE(err.find("provctl: serve: "), std::string::npos) << err;
  // The control bytes must appear as the visible characters of \x1b and \x07. The two checks after
  // this one make sure that the raw bytes are gone, not merely joined by the escaped form.
  EXPECT_NE(err.find("ERR \\x1b]0;owned\\x07"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
}

TEST_F(ProvctlServe, AnUnreachableMappingServiceIsShownAndTheServerKeepsAnswering) {
  // A port on which nothing listens, so each connection attempt is refused by the system straight
  // away.
  const int nothing = provtest::free_port();
  Served s(nothing, {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  // The error text is empty until the first failed attempt has been recorded, hence the polling.
  ASSERT_TRUE(eventually(
      [&] {
        return !http_get(s.port(), "/api/summary").json()["service"]["error"].get<std::string>().empty();
      },
      10s));
  const auto j = http_get(s.port(), "/api/summary").json();
  EXPECT_EQ(j["service"]["reachable"], false);
  // Nothing was ever read, so there is no time to give.
  EXPECT_TRUE(j["service"]["last_good_read"].is_null());
  // The cause is the connection's own error, as the opening's line gives it.
  const std::string cause = "mapping service connect error: " + std::string(std::strerror(ECONNREFUSED));
  // The expected text is built with strerror, so the test does not depend on the wording of one C
  // library.
  EXPECT_EQ(j["service"]["error"], cause);
  // The cause is expected on two adjacent lines: first alone, then with the note about retrying.
  // Matching both in one string also fixes their order and that nothing stands between them.
  EXPECT_NE(s.process().err_so_far().find("provctl: serve: " + cause + "\nprovctl: serve: " + cause +
                                          "; retrying every second\n"),
            std::string::npos)
      << s.process().err_so_far();
}

// --- token rules ------------------------------------------------------------------------

TEST_F(ProvctlServe, LoopbackNeedsNoTokenAndEveryAnswerCarriesTheSafeHeaders) {
  // There is no wait for loading here, since only status codes, headers and the fixed page are
  // checked, not figures.
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  for (const char* target :
       {"/", "/app.js", "/app.css", "/api/summary", "/api/findings", "/api/records", "/nope"}) {
    // The unknown path is in the list so that error answers are held to the same headers as good
    // ones.
    const HttpReply r = http_get(s.port(), target);
    EXPECT_EQ(r.status, std::string(target) == "/nope" ? 404 : 200) << target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << target;
    const std::string csp = r.header("content-security-policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << target;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << target;
  }
  const HttpReply page = http_get(s.port(), "/");
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
  // No inline script or style: the CSP would block it.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(page.body.find("<style"), std::string::npos);
  EXPECT_EQ(page.body.find("style=\""), std::string::npos);
  // The script comes from the dashboard's own path, which is what script-src 'self' permits.
  EXPECT_NE(page.body.find("src=\"/app.js\""), std::string::npos);
}

struct RefusedStart {
  const char* name;
  const char* token_text;  // nullptr: no --token-file
  // Set with chmod after the file is written; it has no effect when there is no token file.
  mode_t mode;
  // A part of the text expected on standard error.
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const RefusedStart& c, std::ostream* os) {
  *os << c.name;
}

// Takes the Redis, the directory and the skip rules from the base, and adds the case as a
// parameter.
class ProvctlServeStart : public ProvctlServe, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(ProvctlServeStart, RefusesToStartOffLoopbackWithoutAUsableTokenFile) {
  const RefusedStart& c = GetParam();
  provtest::RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis_.port())}};
  o.args = {"serve", "--listen", "0.0.0.0:0"};
  if (c.token_text != nullptr) {
    // The wanted mode is set by a separate chmod, because the umask can strip bits when a file is
    // created: under umask 077 a file asked for as 0644 would become 0600, and the case would test
    // nothing.
    provtest::write_text(dir_ / "token", c.token_text, 0600);
    ::chmod((dir_ / "token").c_str(), c.mode);
    o.args.insert(o.args.end(), {"--token-file", dir_ / "token"});
  }
  o.timeout = 30s;
  const auto r = provtest::run_program(provtest::program_path("provctl"), o);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // The refusal must come before the server announces that it listens.
  EXPECT_EQ(r.out.find("listening"), std::string::npos);
}

// The lambda turns each case's name into the test's suffix, so names must be unique and made of
// letters and digits. EmptyToken has the correct mode 0600, so only its blank content can cause
// the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProvctlServeStart,
    ::testing::Values(RefusedStart{"NoTokenFile", nullptr, 0, "needs --token-file"},
                      RefusedStart{"ReadableByOthers", "tok\n", 0644, "open to group or others"},
                      RefusedStart{"ReadableByGroup", "tok\n", 0640, "open to group or others"},
                      RefusedStart{"EmptyToken", "  \n", 0600, "holds no token"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ProvctlServe, OffLoopbackEveryRequestNeedsTheTokenOrTheLoginCookie) {
  const std::string token = "line-7-token";
  // The blanks and the line end around the token must be trimmed, because the requests below send
  // the bare token.
  provtest::write_text(dir_ / "token", "  " + token + "  \n", 0600);
  Served s(redis_.port(), {"--listen", "0.0.0.0:0", "--token-file", dir_ / "token"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  // Not a terminal: the start-up line names the file rather than printing the token.
  EXPECT_EQ(s.process().out_so_far().find(token), std::string::npos);
  EXPECT_NE(s.process().out_so_far().find("?token=TOKEN"), std::string::npos);

  // In order: no credentials, a wrong token, the right one with a character added, the right one
  // under another scheme, an invented session, and the token used as a session value. The last
  // shows that the cookie does not accept the token itself.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Authorization: Bearer wrong"},
      {"Authorization: Bearer " + token + "x"},
      {"Authorization: Basic " + token},
      {"Cookie: provctl_session=0123456789abcdef0123456789abcdef"},
      {"Cookie: provctl_session=" + token}};
  for (const auto& headers : refused) {
    // The page and its script are refused as well, not just the data.
    for (const char* target : {"/", "/api/summary", "/api/records", "/app.js"}) {
      const HttpReply r = http_get(s.port(), target, headers);
      EXPECT_EQ(r.status, 401) << target << " " << (headers.empty() ? "" : headers[0]);
      EXPECT_EQ(r.body.find("\"records\""), std::string::npos);
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
  }
  EXPECT_NE(http_get(s.port(), "/").body.find("?token="), std::string::npos);  // says how to get in
  EXPECT_EQ(http_get(s.port(), "/?token=wrong").status, 401);
  // A failed login must not hand out a session.
  EXPECT_EQ(http_get(s.port(), "/?token=wrong").header("set-cookie"), "");

  const HttpReply bearer = http_get(s.port(), "/api/summary", {"Authorization: Bearer " + token});
  EXPECT_EQ(bearer.status, 200);

  const HttpReply login = http_get(s.port(), "/?token=" + token);
  // The redirect to / takes the browser to an address without the token.
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("location"), "/");
  const std::string cookie = login.header("set-cookie");
  for (const char* attr : {"HttpOnly", "SameSite=Strict", "Path=/"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << cookie;
  }
  // Everything up to the first semicolon is the name and value, the part a client sends back; the
  // attributes after it are not returned.
  const std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(pair.find(token), std::string::npos) << "the cookie carries the token itself";
  EXPECT_EQ(http_get(s.port(), "/", {"Cookie: " + pair}).status, 200);
  // The session must also be found when another cookie comes before it.
  EXPECT_EQ(http_get(s.port(), "/api/summary", {"Cookie: other=1; " + pair}).status, 200);
  // Every login gets a session of its own.
  const std::string second = http_get(s.port(), "/?token=" + token).header("set-cookie");
  EXPECT_NE(second.substr(0, second.find(';')), pair);
}

// --- malformed requests -------------------------------------------------------------------

TEST_F(ProvctlServe, MalformedRequestsGetA4xxAndTheServerStaysUp) {
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  const std::string get = "GET ";
  // A loopback Host keeps the Host rule from being the reason for a refusal.
  const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // In the overlong case, %C0%B1 is a two-byte spelling of the character 1 (0x31). A lenient
  // decoder would read limit=1 and answer 200, so the case shows that the strict reading is
  // applied.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"over-long path", get + "/" + std::string(10000, 'a') + tail},
      {"long path", get + "/api/" + std::string(3000, 'a') + tail},
      {"limit zero", get + "/api/records?limit=0" + tail},
      {"limit too large", get + "/api/records?limit=1001" + tail},
      {"limit not a number", get + "/api/records?limit=ten" + tail},
      {"limit negative", get + "/api/records?limit=-5" + tail},
      {"cursor not a number", get + "/api/records?before=abc" + tail},
      {"bad UTF-8 in the path, escaped", get + "/api/%FF%FE" + tail},
      {"bad UTF-8 in the path, raw", get + "/api/\xFF\xFE" + tail},
      {"overlong UTF-8 in a parameter", get + "/api/records?limit=%C0%B1" + tail},
      {"bad UTF-8 in a parameter name", get + "/api/summary?%FF=1" + tail},
      {"not HTTP", "HELLO\r\n\r\n"},
      {"unknown method", "BREW /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"body on a GET", "POST /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\n\r\n"},
  };
  // Status 0 also passes, for a request that gets no HTTP answer. After each case the process must
  // still run and answer a normal request, so a failure names the case that caused it.
  for (const auto& [name, request] : cases) {
    const HttpReply r = http_raw(s.port(), request);
    EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 500)) << name << ": " << r.status;
    ASSERT_TRUE(s.process().running()) << name;
    EXPECT_EQ(http_get(s.port(), "/api/summary").status, 200) << "after " << name;
  }
  // Each case is answered at all, apart from what is not HTTP at all.
  EXPECT_EQ(http_raw(s.port(), cases[0].second).status, 414);
  // The indexes are places in the table above: 2 is the limit of zero and 7 the escaped bad UTF-8.
  // A case inserted before them changes what is checked here.
  EXPECT_EQ(http_raw(s.port(), cases[2].second).status, 400);
  EXPECT_EQ(http_raw(s.port(), cases[7].second).status, 400);
}

// --- the Host of a token-less dashboard ---------------------------------------------------

struct HostCase {
  const char* name;
  std::string host_line;  // with "%p" for the port; empty: no Host header
  // Expected for every target in the test: 200 for a loopback name, 421 for any other or none.
  int status;
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case starts a server of its own, since the Host line may need that server's port.
class ProvctlServeHost : public ProvctlServe, public ::testing::WithParamInterface<HostCase> {};

// A page in the station's browser whose name was rebound to 127.0.0.1 sends its own name.
TEST_P(ProvctlServeHost, WithoutATokenAnswersOnlyALoopbackName) {
  const HostCase& c = GetParam();
  // Gives the replies something to leak: a refused one must not contain this batch.
  push(audit_record(cst_stamp(10), "H1", "02:00:00:00:00:01"));
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  std::string host = c.host_line;
  // The port is known only once the server runs, so it is filled in here. Lines without the
  // placeholder are sent as they stand.
  if (const auto p = host.find("%p"); p != std::string::npos) host.replace(p, 2, std::to_string(s.port()));
  for (const char* target : {"/", "/api/summary", "/api/records", "/api/findings", "/app.js"}) {
    // Written out by hand so that the Host line is exactly the case's, or missing altogether when
    // the case is empty.
    const HttpReply r =
        http_raw(s.port(), std::string("GET ") + target + " HTTP/1.1\r\n" +
                               (host.empty() ? "" : host + "\r\n") + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << target;
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("H1"), std::string::npos) << target << ": " << r.body;
      EXPECT_NE(r.body.find("127.0.0.1"), std::string::npos) << r.body;  // says where it answers
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
  }
}

// The prefix case begins with localhost but is another name, so comparing only the start would let
// it through. The IPv6 case has colons inside its brackets, so the port cannot be split off at the
// first colon.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ProvctlServeHost,
    ::testing::Values(HostCase{"LoopbackAddressWithPort", "Host: 127.0.0.1:%p", 200},
                      HostCase{"LoopbackAddress", "Host: 127.0.0.1", 200},
                      HostCase{"Localhost", "Host: localhost:%p", 200},
                      HostCase{"LoopbackV6", "Host: [::1]:%p", 200},
                      HostCase{"ReboundName", "Host: rebound.example:%p", 421},
                      HostCase{"ReboundNameWithoutPort", "Host: rebound.example", 421},
                      HostCase{"LocalhostPrefix", "Host: localhost.rebound.example:%p", 421},
                      HostCase{"OtherAddress", "Host: 10.0.0.1:%p", 421}, HostCase{"NoHost", "", 421}),
    [](const auto& p) { return std::string(p.param.name); });

// --- hostile clients ------------------------------------------------------------------------

struct HostileCase {
  const char* name;
  std::string head;   // sent once
  std::string flood;  // then sent again and again, up to flood_bytes
  // The total to send by repeating flood, or 0 when head is the whole request.
  std::size_t flood_bytes;
  int status;
  const char* message;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

// One test body serves every limit; the cases differ only in what is sent and in the refusal
// expected.
class ProvctlServeHostile : public ProvctlServe, public ::testing::WithParamInterface<HostileCase> {};

// Each is refused with its status as soon as it passes a limit (the client is still
// sending), nothing reaches the routes, the server's memory does not grow with what was
// sent, and it answers the next client.
TEST_P(ProvctlServeHostile, IsRefusedAtTheLimitAndTheServerStaysUpAndSmall) {
  const HostileCase& c = GetParam();
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  // The peak never falls, so even a short burst of memory during the flood shows in the second
  // reading.
  const long before_kb = serve_e2e::peak_rss_kb(s.process().pid());
  RawClient client(s.port());
  ASSERT_TRUE(client.connected());
  // Counts what the client managed to send, which is compared with the planned amount below.
  std::size_t sent = client.send(c.head);
  if (!c.flood.empty()) sent += client.send(c.flood, c.flood_bytes);
  const HttpReply r = client.reply(20s);
  EXPECT_EQ(r.status, c.status) << r.body;
  EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  // The threshold is 32 MiB, so this applies to the 64 MiB floods and not to the small requests,
  // which may be sent whole. A flood must stop before half of it is out.
  if (c.flood_bytes > (64U << 20) / 2) {
    EXPECT_LT(sent, c.flood_bytes / 2) << "the server read on past the limit";
  }
  ASSERT_TRUE(s.process().running());
  EXPECT_EQ(http_get(s.port(), "/api/summary").status, 200);
  const long after_kb = serve_e2e::peak_rss_kb(s.process().pid());
  // The allowance of 48 MiB is below the 64 MiB of a flood, so a server that kept what it received
  // would exceed it.
  EXPECT_LT(after_kb - before_kb, 48 * 1024)
      << "peak RSS " << before_kb << " kB before, " << after_kb << " after";
}

// Makes n header lines with distinct names, X-H0 onwards. It adds no blank line, so the caller
// decides where the head ends.
std::string header_lines(std::size_t n, std::size_t value_size) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += "X-H" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

// Already holds one header field, Host, and no closing blank line, so the cases can go on adding
// fields.
const std::string kHead = "GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Each case is meant to pass one limit. Host and 100 more make 101 fields. Seventy lines with
// 1000-byte values come to 70620 bytes but only 71 fields, so size and not count refuses them.
// Chunk size 1000 is hexadecimal and matches the 4096 bytes that follow.
INSTANTIATE_TEST_SUITE_P(
    Clients, ProvctlServeHostile,
    ::testing::Values(
        HostileCase{"AHeaderFloodOf64Megabytes", kHead, "X-Flood: " + std::string(90, 'f') + "\r\n",
                    64U << 20, 431, "too many header fields"},
        HostileCase{"AHundredAndOneHeaders", kHead + header_lines(100, 8) + "\r\n", "", 0, 431,
                    "too many header fields"},
        HostileCase{"OneHeaderLineOf64Megabytes", kHead + "X-Long: ", std::string(4096, 'l'), 64U << 20, 431,
                    "header field too large"},
        HostileCase{"AHeadOfSeventyKilobytes", kHead + header_lines(70, 1000) + "\r\n", "", 0, 431,
                    "request header fields too large"},
        HostileCase{"ARequestLineOf64Megabytes", "GET /", std::string(4096, 'a'), 64U << 20, 414,
                    "request line too long"},
        HostileCase{"ABodyPastTheLimit",
                    "POST /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8192\r\n\r\n",
                    std::string(4096, 'b'), 8192, 413, "request body too large"},
        HostileCase{"AChunkedBody",
                    "POST /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "1000\r\n" + std::string(4096, 'c') + "\r\n", 64U << 20, 400, "chunked"}),
    [](const auto& p) { return std::string(p.param.name); });

// Thirty-two clients that send one header line a second hold no worker: a request among
// them is answered at once, and each of them is cut at the request deadline.
TEST_F(ProvctlServe, SlowClientsHoldNoWorkerAndAreCutAtTheDeadline) {
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  std::vector<std::thread> slow;
  // Sized before the first thread starts, and each thread writes only its own element, so no lock
  // is needed.
  std::vector<serve_e2e::SlowClientResult> seen(32);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Four addresses of eight clients: the connections of each stay within its share.
    const std::string source = "127.0.0." + std::to_string(2 + i % 4);
    // The index and the address are copied because they change or go away with each turn of the
    // loop. The server and the results are used by reference and outlive the threads, which are
    // joined below.
    slow.emplace_back([&, i, source] { seen[i] = serve_e2e::slow_client(s.port(), source, 1s, 15s); });
  }
  // Longer than the one second between lines, so the slow clients are connected and in the middle
  // of their heads when the request comes.
  std::this_thread::sleep_for(1500ms);
  const auto t0 = std::chrono::steady_clock::now();
  const HttpReply r = http_get(s.port(), "/api/summary");
  const auto waited = std::chrono::steady_clock::now() - t0;
  // Only EXPECT is used until the threads are joined: an ASSERT would leave the test early, and
  // destroying a thread that can still be joined ends the whole program.
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(waited, 5s) << "a request among slow clients waited "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  // The results are complete only after this, so they are read below and not before.
  for (auto& t : slow) t.join();
  for (const auto& c : seen) {
    EXPECT_EQ(c.status, 408);
    // The bound lies under the 15 s handed to slow_client and above the deadline's expected cut,
    // with room for a busy machine.
    EXPECT_LT(c.held, 12s) << "a slow client was held " << c.held.count() << " ms";
  }
  ASSERT_TRUE(s.process().running());
}

// One address holds at most its share of the connections; the next are refused at once,
// and other addresses are still answered.
TEST_F(ProvctlServe, OneAddressHoldsAtMostItsShareOfConnections) {
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.3"));
    // A successful connect shows only that the system completed the handshake; the server may take
    // the connection up later. That is why the test waits before it opens the next one.
    ASSERT_TRUE(idle.back()->connected());
  }
  // Taken one after the other: the last of the share is held before the next arrives.
  ASSERT_TRUE(eventually([&] { return !idle.back()->answered_within(0ms); }, 1s));
  // Gives the server time to count the last of the 32, so that the next connection is clearly the
  // one past the share.
  std::this_thread::sleep_for(200ms);
  RawClient over(s.port(), "127.0.0.3");
  // The client has sent nothing, so this answer is given to the connection itself and not to a
  // request.
  ASSERT_TRUE(over.answered_within(5s)) << "the connection past the share was held";
  const HttpReply refused = over.reply();
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("too many connections"), std::string::npos) << refused.body;
  // No answer means they are still held: the refusal hit the newcomer and not one of the earlier
  // connections.
  for (const auto& c : idle) EXPECT_FALSE(c->answered_within(0ms));
  EXPECT_EQ(http_get(s.port(), "/api/summary").status, 200);
  // Destroying the clients closes their connections and frees the share.
  idle.clear();
  // The server notices the closings a little later, so a new connection from the same address may
  // be refused a few times before it gets its 200.
  EXPECT_TRUE(eventually(
      [&] {
        RawClient again(s.port(), "127.0.0.3");
        again.send("GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return again.reply().status == 200;
      },
      5s));
}

// A record whose batch is 2 MiB long is malformed, not copied: the dashboard counts it,
// keeps answering, and a restart over the same list reads it the same way.
TEST_F(ProvctlServe, AHugeRecordIsCountedAsMalformedAndTheDashboardStaysUp) {
  // The one good record, which has to stay counted beside the malformed ones in both runs.
  push(audit_record(cst_stamp(30), "R1", "02:00:00:00:00:01"));
  // 2 << 20 is 2097152 characters.
  push(audit_record(cst_stamp(20), std::string(2 << 20, 'H'), "02:00:00:00:00:02"));
  // The first run reads the huge record from the list and expects 1 malformed. The second reads
  // the same list again and gets another bad record while serving, which makes 2. The server is
  // local to the loop, so the first is gone before the second starts.
  for (int run = 0; run < 2; ++run) {
    Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(s.started()) << s.process().err_so_far();
    ASSERT_TRUE(s.loaded()) << s.process().err_so_far();
    // A much smaller batch of 200 characters, still malformed, which covers the live path as well
    // as the history.
    if (run == 1) push(audit_record(cst_stamp(0), std::string(200, 'h'), "02:00:00:00:00:03"));
    ASSERT_TRUE(eventually(
        [&] {
          const auto j = http_get(s.port(), "/api/summary").json();
          // A reply that is not a JSON object counts as not ready yet; looking up a key in it
          // would throw.
          return j.is_object() && j["malformed"] == (run == 0 ? 1 : 2);
        },
        5s))
        << http_get(s.port(), "/api/summary").body;
    const auto j = http_get(s.port(), "/api/summary").json();
    EXPECT_EQ(j["records"], 1);
    const HttpReply findings = http_get(s.port(), "/api/findings");
    EXPECT_EQ(findings.status, 200);
    // Two findings fit easily, while the text of the huge record does not, so the reply cannot be
    // carrying it in full.
    EXPECT_LT(findings.body.size(), 4000U);
    ASSERT_TRUE(s.process().running()) << s.process().err_so_far();
  }
}

// A mapping value with a line end after its MAC gives the boards that MAC: the dashboard
// finds the record's batch in the mapping (no differs-from-mapping finding), and shows the
// control byte as one of the mapping's own problems.
TEST_F(ProvctlServe, AMappingValueWithALineEndStillHoldsItsMac) {
  push(audit_record(cst_stamp(30), "CRLF", "02:00:00:00:00:0C"));
  push(audit_record(cst_stamp(20), "TAB", "02:00:00:00:00:0D"));
  // One value is in the hash and the next in a string key, so both forms of the mapping are
  // covered.
  redis_.cmd({"HSET", kPool, "CRLF", "02:00:00:00:00:0C\r\n"});
  redis_.cmd({"SET", std::string(kPool) + ":TAB", "02:00:00:00:00:0D\t"});
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  // Findings about the mapping exist only after it has been read, so the check waits until it is
  // known.
  ASSERT_TRUE(
      eventually([&] { return http_get(s.port(), "/api/summary").json()["mapping"]["known"] == true; }, 10s));
  const auto findings = http_get(s.port(), "/api/findings").json();
  // Exactly one for each of the two values. A MAC read wrongly would add a differs-from-mapping
  // finding and raise the total.
  ASSERT_EQ(findings["total"], 2) << findings.dump();
  for (const auto& f : findings["findings"]) {
    EXPECT_EQ(f["kind"], "mapping-value") << f.dump();
    EXPECT_NE(f["detail"].get<std::string>().find("control character in the value"), std::string::npos)
        << f.dump();
  }
}

TEST_F(ProvctlServe, EndsOnSigtermWithStatusZero) {
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ::kill(s.process().pid(), SIGTERM);
  // Collects the exit status, with a limit of 20 s for the shutdown.
  const auto r = s.process().wait(20s);
  // A process ended by the signal's default action would not exit with 0, so this shows that
  // provctl handled the signal and finished by itself.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("stopped"), std::string::npos);
}

}  // namespace
