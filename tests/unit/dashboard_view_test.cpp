// The dashboard's own figures, pure: boards as distinct batches of the day, the outage in
// the summary, and the mapping check's findings as the page lists them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit_aggregate.h"
#include "dashboard.h"
#include "mapping_check.h"
#include "text/audit_text.h"
#include "text/build_profile.h"

namespace {

namespace serve = provctl::serve;

std::uint32_t at(const std::string& ts) {
  std::uint32_t s = 0;
  prov::timestamp_seconds(ts, s);
  return s;
}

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
  d.feed("2025-01-03", "A");
  EXPECT_EQ(d.count("2025-01-03"), 1U);
}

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

  s = serve::ServiceState{};
  s.reachable = true;
  const auto up = serve::summary_view(agg, at("2025-01-02 10:00:00"), "list", m, s, 0, false, 2);
  EXPECT_TRUE(up["service"]["down_since"].is_null());
}

TEST(MappingCheckFindings, NameTheRowABoardWouldRefuseAndEveryHolderOfASharedMac) {
  provctl::MappingCheck check({"pool"});
  const prov::BuildProfile& p = prov::kProfileBasicA;
  check.visit(0, p, {"Q2025DEF", "90:A9:F7:30:00:00", true});
  check.visit(0, p, {"D1", "02:00:00:00:03:09", true});
  check.visit(0, p, {"D2", "02:00:00:00:03:09", false});
  check.visit(0, p, {"D1", "02:00:00:00:03:09", false});  // its own string key: one holder
  check.visit(0, p, {"OK", "02:00:00:00:03:0A", true});
  EXPECT_EQ(check.entries(), 5U);
  EXPECT_EQ(check.shared_macs(), 1U);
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

}  // namespace
