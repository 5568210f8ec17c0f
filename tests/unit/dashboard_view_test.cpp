// The dashboard's own figures, pure: boards as distinct batches of the day, the outage in
// the summary, and the mapping check's findings as the page lists them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "audit_aggregate.h"
#include "dashboard.h"
#include "mapping_check.h"
#include "text/audit_text.h"
#include "text/build_profile.h"

namespace {

// A time on the records' clock as its text.
std::string stamp(std::uint32_t seconds) {
  // The text is copied into a string inside the same expression, so nothing refers to the
  // temporary that timestamp_text returned once the line is done.
  return std::string(prov::timestamp_text(seconds).view());
}

namespace serve = provctl::serve;

// The inverse of stamp, for literals such as "2025-01-02 10:00:00". The result of the parse is not
// checked, so pass only well-formed times.
std::uint32_t at(const std::string& ts) {
  std::uint32_t s = 0;
  prov::timestamp_seconds(ts, s);
  return s;
}

// The feeds are in a deliberate order: an older day, a newer day with one batch repeated, a late
// record of the older day, then a newer day still. After the fourth feed the newest day is
// 2025-01-02 with the set {A, B}, hence 2.
TEST(DayBatches, CountsEachBatchOnceAndOnlyForTheNewestDay) {
  serve::DayBatches d;
  d.feed("2025-01-01", "Y");
  d.feed("2025-01-02", "A");
  d.feed("2025-01-02", "B");
  d.feed("2025-01-02", "A");  // provisioned again: one board
  EXPECT_EQ(d.count("2025-01-02"), 2U);
  EXPECT_EQ(d.count("2025-01-03"), 0U) << "a day without records has no boards";
  d.feed("2025-01-01", "Z");  // a late record of an earlier day changes nothing
  EXPECT_EQ(d.count("2025-01-02"), 2U);
  // A was already counted on 2025-01-02. A newer day starts from an empty set, so A counts again
  // and the figure is 1, not 3.
  d.feed("2025-01-03", "A");
  EXPECT_EQ(d.count("2025-01-03"), 1U);
}

// Batch A appears in two of the three records, so records is 3 and boards is 2. All three fall on
// the date of the given time, so today_total is 3 as well.
TEST(SummaryView, GivesBoardsBesideRecordsAndTheOutageWithItsStart) {
  provctl::AuditAggregate agg;
  for (const char* r : {"ts_cn=2025-01-02 09:00:00 batch=A mac=02:00:00:00:00:01",
                        "ts_cn=2025-01-02 09:10:00 batch=A mac=02:00:00:00:00:01 note=legacy",
                        "ts_cn=2025-01-02 09:20:00 batch=B mac=02:00:00:00:00:02"}) {
    agg.feed(r);
  }
  serve::MappingSummary m;
  m.known = true;
  m.checked = true;
  m.problems = 2;
  m.shared_macs = 1;
  serve::ServiceState s;
  s.reachable = false;
  s.error = "mapping service connect error: Connection timed out";
  s.last_good_read = "2025-01-02 09:59:00";
  s.down_since = "2025-01-02 09:59:01";
  const auto j = serve::summary_view(agg, at("2025-01-02 10:00:00"), "list", m, s, 0, false, 2);
  EXPECT_EQ(j["records"], 3);
  EXPECT_EQ(j["boards"], 2);
  EXPECT_EQ(j["boards_today"], 2);
  EXPECT_EQ(j["today_total"], 3);
  EXPECT_EQ(j["service"]["error"], "mapping service connect error: Connection timed out");
  EXPECT_EQ(j["service"]["down_since"], "2025-01-02 09:59:01");
  EXPECT_EQ(j["mapping"]["problems"], 2);
  EXPECT_EQ(j["mapping"]["shared_macs"], 1);

  // A fresh state drops the outage's error and times. With no start set, the view must give a JSON
  // null, not an empty text that the page would have to tell apart.
  s = serve::ServiceState{};
  s.reachable = true;
  const auto up = serve::summary_view(agg, at("2025-01-02 10:00:00"), "list", m, s, 0, false, 2);
  EXPECT_TRUE(up["service"]["down_since"].is_null());
}

// The first argument of visit picks the pool by its place in the list given to the constructor, so
// 0 is "pool". The flag at the end of a row tells where it was found: true is printed as hash,
// false as key.
TEST(MappingCheckFindings, NameTheRowABoardWouldRefuseAndEveryHolderOfASharedMac) {
  provctl::MappingCheck check({"pool"});
  const prov::BuildProfile& p = prov::kProfileBasicA;
  check.visit(0, p, {"Q2025DEF", "90:A9:F7:30:00:00", true});
  check.visit(0, p, {"D1", "02:00:00:00:03:09", true});
  check.visit(0, p, {"D2", "02:00:00:00:03:09", false});
  // This visit adds to entries but not to the holders of the MAC. Holders are told apart by batch,
  // so D1 in the hash and D1 as a key are one, and only D2 makes the MAC shared.
  check.visit(0, p, {"D1", "02:00:00:00:03:09", false});  // its own string key: one holder
  check.visit(0, p, {"OK", "02:00:00:00:03:0A", true});
  EXPECT_EQ(check.entries(), 5U);
  EXPECT_EQ(check.shared_macs(), 1U);
  // Problems with a single row come before shared MACs. For a shared MAC the first two holders
  // fill batch and other_batch, while the detail text names the holders with their places.
  const auto f = serve::mapping_check_findings(check.problems(), check.shared());
  ASSERT_EQ(f.size(), 2U);
  EXPECT_EQ(f[0].kind, serve::kFindingMappingValue);
  EXPECT_EQ(f[0].detail,
            "mapping pool: batch Q2025DEF (hash): the factory default MAC (value 90:A9:F7:30:00:00)");
  EXPECT_EQ(f[1].kind, serve::kFindingMappingSharedMac);
  EXPECT_EQ(f[1].detail,
            "mapping: MAC 02:00:00:00:03:09 under two or more batches: D1 (pool hash), D2 (pool key)");
  EXPECT_EQ(f[1].batch, "D1");
  EXPECT_EQ(f[1].other_batch, "D2");
}

// A night shift's trail: one record a minute from 20:00 to 01:00 across midnight, with a
// 30-minute stop from 23:00 and the last minutes as each case gives them.
provctl::AuditAggregate night_shift(std::uint32_t last_record, int last_minutes_every) {
  provctl::AggregateOptions o;
  // The aggregate has to remember at least what the chart shows: all the bins of the shift, and
  // one stop length more before them.
  o.recent_window = static_cast<std::uint32_t>(serve::kShiftBins) * serve::kShiftBin + serve::kStopAfter;
  provctl::AuditAggregate agg(o);
  int n = 0;
  // last_record must not lie inside the stop. The loop ends only by feeding that record, and a
  // time inside the stop is skipped.
  const std::uint32_t start = at("2025-01-01 20:00:00");
  const std::uint32_t stop_from = at("2025-01-01 23:00:00");
  const std::uint32_t stop_to = at("2025-01-01 23:30:00");
  const std::uint32_t quiet_from = last_record - 600;  // the last 10 minutes: as given
  for (std::uint32_t t = start;; t += 60) {
    // The steps are whole minutes from 20:00:00, but the last record may lie between two of them.
    // For 00:59:40 the step after 00:59:00 would be 01:00:00 and is pulled back to 00:59:40.
    if (t >= last_record) t = last_record;
    // Both ends are left out of the skip, so 23:00:00 and 23:30:00 each have a record and the gap
    // between them is exactly 1800 s.
    if (t > stop_from && t < stop_to) continue;
    // Thins out the last ten minutes. With last_record 00:59:40 and one record every 5 minutes,
    // quiet_from is 00:49:40: 00:50:00 gives 0 and stays, 00:51:00 gives 1 and goes, 00:55:00
    // gives 5 and stays. The last record itself is exempt, so three remain.
    if (t > quiet_from && t < last_record && last_minutes_every > 1 &&
        (t - quiet_from) / 60 % static_cast<std::uint32_t>(last_minutes_every) != 0)
      continue;
    const bool last = t == last_record;
    // 17 characters and the NUL. The trail can have more than 256 records, so the number is spread
    // over two bytes to give each batch a MAC of its own.
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", n / 256 % 256, n % 256);
    agg.feed("ts_cn=" + stamp(t) + " batch=N" + std::to_string(n) + " mac=" + mac);
    ++n;
    if (last) break;
  }
  return agg;
}

// The cases sit on both sides of each limit. A silence of 120 s is still running and 180 s is
// slow; 300 s is slow and 360 s is stopped. The second case is slow through its rate alone, as its
// last record is only 20 s old.
TEST(ShiftView, TellsARunningASlowAStoppedAndAnIdleLine) {
  const std::uint32_t now = at("2025-01-02 01:00:00");
  struct Case {
    const char* name;
    std::uint32_t last_record;
    int last_minutes_every;  // one record every so many minutes in the last 10
    const char* state;
  };
  const Case cases[] = {
      {"running", now - 20, 1, "running"},
      {"a record every 5 minutes", now - 20, 5, "slow"},
      {"3 minutes without a record", now - 180, 1, "slow"},
      {"2 minutes without a record", now - 120, 1, "running"},
      {"5 minutes without a record", now - 300, 1, "slow"},
      {"6 minutes without a record", now - 360, 1, "stopped"},
      {"the last record 13 hours ago", now - 13 * 3600, 1, "idle"},
  };
  for (const Case& c : cases) {
    // The 13-hour case has its record at 12:00:00, before the night shift begins at 20:00:00, so
    // it gets an aggregate with that one record instead of a trail.
    const provctl::AuditAggregate agg =
        c.last_record > at("2025-01-01 20:10:00") ? night_shift(c.last_record, c.last_minutes_every) : [&] {
          provctl::AuditAggregate a;
          a.feed("ts_cn=" + stamp(c.last_record) + " batch=OLD mac=02:00:00:00:00:01");
          return a;
        }();
    const auto j = serve::shift_view(agg, now, serve::kStopAfter);
    EXPECT_EQ(j["line"]["state"], c.state) << c.name << ": " << j["line"].dump();
    // An idle line has no last record to show: the one in the aggregate is older than the twelve
    // hours of the shift, and the view gives null for it.
    if (std::string(c.state) != "idle") {
      EXPECT_EQ(j["line"]["last_record"], stamp(c.last_record)) << c.name;
      EXPECT_EQ(j["line"]["last_record_age_s"], now - c.last_record) << c.name;
    } else {
      EXPECT_TRUE(j["line"]["last_record"].is_null()) << c.name;
    }
  }
}

TEST(ShiftView, ChartsTwelveHoursAcrossMidnightInTenMinuteBinsWithTheStops) {
  // A time inside a bin, not on its edge. 01:04:30 belongs to the bin of 01:00:00, and 71 bins of
  // ten minutes before that is 13:10:00, the chart's first.
  const std::uint32_t now = at("2025-01-02 01:04:30");
  const provctl::AuditAggregate agg = night_shift(now - 400, 1);
  const auto j = serve::shift_view(agg, now, serve::kStopAfter);
  const auto& bins = j["shift"]["bins"];
  ASSERT_EQ(bins.size(), serve::kShiftBins);
  EXPECT_EQ(bins[0]["start"], "2025-01-01 13:10:00");
  EXPECT_EQ(bins[serve::kShiftBins - 1]["start"], "2025-01-02 01:00:00") << "now's bin is the last";
  EXPECT_EQ(j["shift"]["from"], "2025-01-01 13:10:00");
  // The chart ends at the given time itself, not at the end of the last bin, which would be
  // 01:10:00.
  EXPECT_EQ(j["shift"]["to"], "2025-01-02 01:04:30");
  // Keyed by the start text, so that the checks below name clock times and do not depend on a
  // bin's index.
  std::map<std::string, std::uint64_t> by_start;
  std::uint64_t total = 0;
  for (const auto& b : bins) {
    by_start[b["start"]] = b["count"];
    total += b["count"].get<std::uint64_t>();
  }
  EXPECT_EQ(by_start["2025-01-01 19:50:00"], 0U);
  EXPECT_EQ(by_start["2025-01-01 20:00:00"], 10U);
  EXPECT_EQ(by_start["2025-01-01 23:50:00"], 10U) << "before midnight";
  EXPECT_EQ(by_start["2025-01-02 00:00:00"], 10U) << "after midnight";
  EXPECT_EQ(by_start["2025-01-01 23:00:00"], 1U) << "the stop's bin: 23:00:00 only";
  // The whole trail lies inside the chart, so the sum shows that no record is lost or counted
  // twice at a bin's edge.
  EXPECT_EQ(total, agg.records());
  // The 30-minute stop, and the one going on now (the last record 400 s ago).
  const auto& stops = j["shift"]["stops"];
  ASSERT_EQ(stops.size(), 2U) << stops.dump();
  EXPECT_EQ(stops[0]["from"], "2025-01-01 23:00:00");
  EXPECT_EQ(stops[0]["to"], "2025-01-01 23:30:00");
  // A stop runs from the last record before the silence to the first one after it. The one still
  // going on has no such end, hence the null below.
  EXPECT_EQ(stops[0]["seconds"], 1800);
  EXPECT_EQ(stops[1]["from"], stamp(now - 400));
  EXPECT_TRUE(stops[1]["to"].is_null());
  EXPECT_EQ(j["line"]["state"], "stopped");
  // A longer stop setting: neither counts as a stop.
  const auto lenient = serve::shift_view(agg, now, 3600);
  // With a limit of 3600 s the gaps of 1800 s and 400 s both pass. The line is still slow, since
  // 400 s without a record is too long for a running one.
  EXPECT_TRUE(lenient["shift"]["stops"].empty()) << lenient["shift"]["stops"].dump();
  EXPECT_EQ(lenient["line"]["state"], "slow");
}

TEST(RecordFindings, NameTheFactoryDefaultMacAndARecordDatedAheadOfTheStation) {
  const std::uint32_t now = at("2025-01-02 10:00:00");
  // EXPECT_TRUE does not leave the lambda, so a record that fails to parse gives an empty list
  // here instead of being dereferenced.
  const auto find = [&](const std::string& text) {
    const auto rec = prov::parse_audit_record(text);
    EXPECT_TRUE(rec) << text;
    return rec ? serve::record_findings(*rec, now, "90:A9:F7:30:00:00") : std::vector<provctl::Finding>{};
  };
  // The record has the MAC in lower case and the profile's is in upper case: the comparison
  // ignores case, and the finding carries the upper-case form.
  auto f = find("ts_cn=2025-01-02 09:59:00 batch=A mac=90:a9:f7:30:00:00");
  ASSERT_EQ(f.size(), 1U);
  EXPECT_EQ(f[0].kind, serve::kFindingDefaultMac);
  EXPECT_EQ(f[0].batch, "A");
  EXPECT_EQ(f[0].mac, "90:A9:F7:30:00:00");
  EXPECT_EQ(f[0].time, "2025-01-02 09:59:00");
  EXPECT_TRUE(find("ts_cn=2025-01-02 10:01:00 batch=B mac=02:00:00:00:00:01").empty())
      << "a minute ahead: fine";
  // 61 s ahead, one more than the 60 s that passed just before. The finding sets the record's time
  // against the station's in other_time.
  f = find("ts_cn=2025-01-02 10:01:01 batch=C mac=02:00:00:00:00:02");
  ASSERT_EQ(f.size(), 1U);
  EXPECT_EQ(f[0].kind, serve::kFindingDatedAhead);
  EXPECT_EQ(f[0].time, "2025-01-02 10:01:01");
  EXPECT_EQ(f[0].other_time, "2025-01-02 10:00:00");
  // The two checks are independent: this record has the default MAC and is a year ahead, so it
  // gives one finding for each.
  EXPECT_EQ(find("ts_cn=2026-01-02 10:00:00 batch=D mac=90:A9:F7:30:00:00").size(), 2U);
  const auto rec = prov::parse_audit_record("ts_cn=2025-01-02 09:59:00 batch=A mac=90:A9:F7:30:00:00");
  EXPECT_TRUE(serve::record_findings(*rec, now, "").empty()) << "a profile without a default MAC";
}

TEST(ShiftView, ARecordDatedFarAheadLeavesTheShiftsChartAlone) {
  const std::uint32_t now = at("2025-01-02 01:00:00");
  provctl::AggregateOptions o;
  o.recent_window = static_cast<std::uint32_t>(serve::kShiftBins) * serve::kShiftBin + serve::kStopAfter;
  provctl::AuditAggregate agg(o);
  // Set before the first feed, so that each record is judged against it as it arrives.
  agg.set_latest_credible(now + serve::kAheadAllowed);
  agg.feed("ts_cn=2025-01-02 00:59:00 batch=A mac=02:00:00:00:00:01");
  agg.feed("ts_cn=2031-06-01 00:00:00 batch=B mac=02:00:00:00:00:02");  // a board's clock far ahead
  agg.feed("ts_cn=2025-01-02 00:59:30 batch=C mac=02:00:00:00:00:03");
  const auto j = serve::shift_view(agg, now, serve::kStopAfter);
  EXPECT_EQ(j["line"]["state"], "running");
  // Only the records of 00:59:00 and 00:59:30 count towards the line. The one from 2031 still
  // counts in records(), so it is kept out of the chart but not lost.
  EXPECT_EQ(j["line"]["last_10_minutes"], 2);
  EXPECT_EQ(agg.records(), 3U);
}

TEST(OutageLog, KeepsEachOutageFromItsFirstFailureToTheFirstGoodReadWithItsCauseAndServer) {
  serve::OutageLog log;
  log.up("2025-01-02 08:00:00");  // no outage to end
  log.down("2025-01-02 09:00:00", "connect error: Connection refused", "10.0.0.5:6379");
  // A repeated failure opens no second outage: the start stays at 09:00:00 and the cause becomes
  // the latest one.
  log.down("2025-01-02 09:00:01", "connect error: Connection timed out", "10.0.0.5:6379");  // the same one
  ASSERT_EQ(log.outages().size(), 1U);
  EXPECT_EQ(log.outages()[0].cause, "connect error: Connection timed out");
  EXPECT_TRUE(log.outages()[0].end.empty());
  log.up("2025-01-02 09:05:00");
  // The first good read ended the outage; a later one must not move its end from 09:05:00 to
  // 09:06:00.
  log.up("2025-01-02 09:06:00");
  EXPECT_EQ(log.outages()[0].end, "2025-01-02 09:05:00");
  log.down("2025-01-02 11:00:00", "read error", "10.0.0.6:6379");
  const auto j = serve::outages_view(log);
  ASSERT_EQ(j.size(), 2U);
  EXPECT_EQ(j[0]["start"], "2025-01-02 11:00:00") << "newest first";
  EXPECT_TRUE(j[0]["end"].is_null());
  EXPECT_EQ(j[0]["server"], "10.0.0.6:6379");
  EXPECT_EQ(j[1]["end"], "2025-01-02 09:05:00");
  // Only the end of an outage decides. 09:05:00 is before 10:00:00, so the first goes. The second
  // began before 23:00:00 too, but has no end and outlives the next call.
  log.forget_before("2025-01-02 10:00:00");
  ASSERT_EQ(log.outages().size(), 1U) << "the one that ended before the span is dropped";
  log.forget_before("2025-01-02 23:00:00");
  EXPECT_EQ(log.outages().size(), 1U) << "one going on stays";
}

TEST(Downloads, WriteTheFindingsAndTheSpansRecordsAsReportsCsv) {
  // other_mac stays unset and must still take its place as an empty field, or the columns after it
  // would shift.
  provctl::Finding f;
  f.kind = provctl::kFindingMacTwoBatches;
  f.mac = "02:00:00:00:00:01";
  f.batch = "A";
  f.time = "2025-01-02 09:00:00";
  f.other_batch = "B";
  f.other_time = "2025-01-02 09:01:00";
  f.detail = "MAC 02:00:00:00:00:01 recorded for batch A and for batch B";
  EXPECT_EQ(serve::findings_csv({f}),
            "kind,mac,batch,time,other_batch,other_mac,other_time,detail\n"
            "mac-two-batches,02:00:00:00:00:01,A,2025-01-02 09:00:00,B,,2025-01-02 09:01:00,"
            "MAC 02:00:00:00:00:01 recorded for batch A and for batch B\n");
  // Newest first by sequence number, the reverse of the order in the CSV. The unreadable record
  // has no time of its own, so only its place between its neighbours tells where it belongs.
  const std::vector<provctl::KeptRecord> kept = {
      {3, "ts_cn=2025-01-02 09:30:00 batch=C mac=02:00:00:00:00:03 note=a,b"},
      {2, "junk"},
      {1, "ts_cn=2025-01-02 09:00:00 batch=B mac=02:00:00:00:00:02"},
      {0, "ts_cn=2025-01-01 20:00:00 batch=A mac=02:00:00:00:00:01 note=legacy"}};
  // The record of the evening before falls outside the span. The unreadable one cannot be compared
  // with it and is kept, its text in the malformed column. The note with a comma is quoted so that
  // it stays one field.
  EXPECT_EQ(serve::records_csv(kept, "2025-01-02 08:00:00"),
            "time,batch,mac,note,malformed\n"
            "2025-01-02 09:00:00,B,02:00:00:00:00:02,,\n"
            ",,,,junk\n"
            "2025-01-02 09:30:00,C,02:00:00:00:00:03,\"a,b\",\n");
}

}  // namespace
