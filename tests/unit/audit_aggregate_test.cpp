// The in-memory audit aggregate that report, watch and the dashboard feed: counts, the
// findings of the records and of today's mapping, the boards' limits, repeated pushes, the
// kept records with their paging, and the recent window.
#include "audit_aggregate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "text/audit_text.h"

namespace {

std::string time_text(std::uint32_t seconds) {
  return std::string(prov::timestamp_text(seconds).view());
}

std::uint32_t at(const std::string& ts) {
  std::uint32_t s = 0;
  EXPECT_TRUE(prov::timestamp_seconds(ts, s)) << ts;
  return s;
}

std::string rec(const std::string& ts, const std::string& batch, const std::string& mac,
                const std::string& note = "legacy") {
  return "ts_cn=" + ts + " batch=" + batch + " mac=" + mac + (note.empty() ? "" : " note=" + note);
}

struct RecordLimitCase {
  const char* name;
  std::string record;
  bool parsed;
};

void PrintTo(const RecordLimitCase& c, std::ostream* os) {
  *os << c.name;
}

class AuditRecordLimits : public ::testing::TestWithParam<RecordLimitCase> {};

// What no board writes (a batch past 127 bytes, a record past its 319) is malformed, counted
// and shown as such, and never copied into the aggregate: a batch of 2 MiB would otherwise
// take its memory.
TEST_P(AuditRecordLimits, AreTheBoardsAndAnythingPastThemIsMalformed) {
  const RecordLimitCase& c = GetParam();
  EXPECT_EQ(prov::parse_audit_record(c.record).has_value(), c.parsed) << c.record.size();
  provctl::AuditAggregate agg;
  agg.feed(rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:01"));
  const provctl::FeedResult fed = agg.feed(c.record);
  agg.feed(rec("2025-01-01 08:00:01", "B", "90:A9:F7:F0:00:02"));
  EXPECT_EQ(fed.malformed, !c.parsed);
  EXPECT_EQ(agg.malformed(), c.parsed ? 0U : 1U);
  EXPECT_EQ(agg.records(), c.parsed ? 3U : 2U);
  if (!c.parsed) {
    const auto findings = agg.findings();
    ASSERT_EQ(findings.size(), 1U);
    EXPECT_EQ(findings[0].kind, provctl::kFindingMalformed);
    EXPECT_LE(findings[0].detail.size(), 200U * 4);  // a bounded excerpt, escaped
  }
  for (const auto& last : agg.last()) EXPECT_LE(last.text.size(), prov::kMaxAuditRecordLength);
}

INSTANTIATE_TEST_SUITE_P(
    Records, AuditRecordLimits,
    ::testing::Values(
        RecordLimitCase{"BatchOf127Bytes",
                        rec("2025-01-01 08:00:00", std::string(127, 'B'), "90:A9:F7:F0:00:03"), true},
        RecordLimitCase{"BatchOf128Bytes",
                        rec("2025-01-01 08:00:00", std::string(128, 'B'), "90:A9:F7:F0:00:03"), false},
        RecordLimitCase{"BatchOfTwoMebibytes",
                        rec("2025-01-01 08:00:00", std::string(2 << 20, 'B'), "90:A9:F7:F0:00:03"), false},
        RecordLimitCase{"NoteToTheBoardsLength",
                        rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:03", std::string(319 - 61, 'n')),
                        true},
        RecordLimitCase{"RecordPastTheBoardsLength",
                        rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:03", std::string(320 - 61, 'n')),
                        false},
        RecordLimitCase{"NoteOfTwoMebibytes",
                        rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:03", std::string(2 << 20, 'n')),
                        false},
        RecordLimitCase{"TwoMebibytesOfControlBytes", std::string(2 << 20, '\x01'), false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AuditAggregate, CountsPerDayHourAndNote) {
  provctl::AuditAggregate agg;
  agg.feed(rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:01"));
  agg.feed(rec("2025-01-01 08:30:00", "B", "90:A9:F7:F0:00:02", "auto-loop"));
  agg.feed(rec("2025-01-02 09:00:00", "C", "90:A9:F7:F0:00:03", ""));
  agg.feed("junk");
  EXPECT_EQ(agg.records(), 3U);
  EXPECT_EQ(agg.malformed(), 1U);
  EXPECT_EQ(agg.per_day(), (std::map<std::string, std::uint64_t>{{"2025-01-01", 2}, {"2025-01-02", 1}}));
  EXPECT_EQ(agg.per_hour(),
            (std::map<std::string, std::uint64_t>{{"2025-01-01 08", 2}, {"2025-01-02 09", 1}}));
  EXPECT_EQ(agg.per_note(), (std::map<std::string, std::uint64_t>{{"", 1}, {"auto-loop", 1}, {"legacy", 1}}));
}

TEST(AuditAggregate, FindsAMacForTwoBatchesAndABatchWithTwoMacsOnceEach) {
  provctl::AuditAggregate agg;
  EXPECT_TRUE(agg.feed(rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:01")).findings.empty());
  // A board provisioned again with the same MAC is no finding.
  EXPECT_TRUE(agg.feed(rec("2025-01-01 08:01:00", "A", "90:A9:F7:F0:00:01")).findings.empty());
  const auto dup = agg.feed(rec("2025-01-01 09:00:00", "B", "90:A9:F7:F0:00:01"));
  ASSERT_EQ(dup.findings.size(), 1U);
  EXPECT_EQ(dup.findings[0].kind, provctl::kFindingMacTwoBatches);
  EXPECT_EQ(dup.findings[0].batch, "A");
  EXPECT_EQ(dup.findings[0].time, "2025-01-01 08:00:00");
  EXPECT_EQ(dup.findings[0].other_batch, "B");
  EXPECT_EQ(dup.findings[0].other_time, "2025-01-01 09:00:00");
  EXPECT_TRUE(agg.feed(rec("2025-01-01 09:05:00", "B", "90:A9:F7:F0:00:01")).findings.empty());
  const auto two = agg.feed(rec("2025-01-01 10:00:00", "A", "90:A9:F7:F0:00:09"));
  ASSERT_EQ(two.findings.size(), 1U);
  EXPECT_EQ(two.findings[0].kind, provctl::kFindingBatchTwoMacs);
  EXPECT_EQ(two.findings[0].mac, "90:A9:F7:F0:00:01");
  EXPECT_EQ(two.findings[0].other_mac, "90:A9:F7:F0:00:09");
  EXPECT_EQ(agg.findings().size(), 2U);
}

TEST(AuditAggregate, ComparesWithTodaysMapping) {
  provctl::AuditAggregate agg;
  agg.feed(rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:01"));
  agg.feed(rec("2025-01-01 08:00:00", "B", "90:A9:F7:F0:00:02"));
  agg.feed(rec("2025-01-01 08:00:00", "C", "90:A9:F7:F0:00:03"));
  agg.set_mapped("A", 0x90A9F7F00001ULL);
  agg.set_mapped("B", 0x90A9F7F00099ULL);
  agg.set_mapped("Z", 0x90A9F7F00003ULL);  // no record names it: ignored
  const auto f = agg.mapping_findings();
  ASSERT_EQ(f.size(), 2U);
  EXPECT_EQ(f[0].kind, provctl::kFindingDiffersFromMapping);
  EXPECT_EQ(f[0].batch, "B");
  EXPECT_EQ(f[0].other_mac, "90:A9:F7:F0:00:99");
  EXPECT_EQ(f[1].kind, provctl::kFindingNotInMapping);
  EXPECT_EQ(f[1].batch, "C");
}

TEST(AuditAggregate, KeepsTheWindowAndTheLastRecords) {
  provctl::AggregateOptions o;
  o.since = "2025-01-02";
  o.until = "2025-01-03";
  o.keep_last = 2;
  provctl::AuditAggregate agg(o);
  for (const char* ts : {"2025-01-01 23:59:59", "2025-01-02 00:00:00", "2025-01-03 23:59:59",
                         "2025-01-04 00:00:00", "2025-01-02 12:00:00"}) {
    agg.feed(rec(ts, "A", "90:A9:F7:F0:00:01"));
  }
  EXPECT_EQ(agg.records(), 3U);
  ASSERT_EQ(agg.last().size(), 2U);
  EXPECT_NE(agg.last().back().text.find("2025-01-02 12:00:00"), std::string::npos);
}

TEST(AuditAggregate, ListsTheFirstMalformedRecordsAndCountsTheRest) {
  provctl::AuditAggregate agg;
  for (int i = 0; i < 150; ++i) agg.feed("junk " + std::to_string(i));
  const auto f = agg.findings();
  ASSERT_EQ(f.size(), provctl::AuditAggregate::kMalformedKept + 1);
  EXPECT_NE(f.back().detail.find("50 more"), std::string::npos);
}

// A board pushes its record again, byte for byte, when it cannot tell whether the first
// push reached a replica; other boards' records may stand between the two copies.
TEST(AuditAggregateRepeats, ARecordPushedAgainIsOneEventAndNoFinding) {
  provctl::AggregateOptions o;
  o.keep_last = 10;
  provctl::AuditAggregate agg(o);
  const std::string first = rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:01");
  EXPECT_FALSE(agg.feed(first).repeated);
  for (int i = 0; i < 200; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "90:A9:F7:F1:%02X:%02X", i / 256, i % 256);
    char ts[20];
    std::snprintf(ts, sizeof ts, "2025-01-01 08:00:%02d", i % 10);
    char batch[8];
    std::snprintf(batch, sizeof batch, "N%d", i);
    agg.feed(rec(ts, batch, mac));
  }
  const provctl::FeedResult again = agg.feed(first);
  EXPECT_TRUE(again.repeated);
  EXPECT_FALSE(again.counted);
  EXPECT_TRUE(again.findings.empty());
  EXPECT_EQ(agg.records(), 201U);
  EXPECT_EQ(agg.per_day().at("2025-01-01"), 201U);
  EXPECT_EQ(agg.per_note().at("legacy"), 201U);
  EXPECT_TRUE(agg.findings().empty());
  EXPECT_NE(agg.last().back().text.find("batch=N199"), std::string::npos) << "the repeat is not kept again";
  // The position still moves on, so a reader's cursor stays right.
  EXPECT_EQ(agg.fed(), 202U);
}

TEST(AuditAggregateRepeats, OnlyTheSameTextByteForByteIsARepeat) {
  const std::string base = rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:01", "auto-loop");
  // Texts that differ from it: the same board provisioned again a second later, by another
  // path, with a MAC in lower case, with a trailing blank, another batch.
  const std::vector<std::string> others = {
      rec("2025-01-01 08:00:01", "A", "90:A9:F7:F0:00:01", "auto-loop"),
      rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:01", "legacy"),
      rec("2025-01-01 08:00:00", "A", "90:A9:F7:F0:00:01", ""),
      rec("2025-01-01 08:00:00", "A", "90:a9:f7:f0:00:01", "auto-loop"),
      base + " ",
      rec("2025-01-01 08:00:00", "A2", "90:A9:F7:F0:00:02", "auto-loop"),
  };
  provctl::AuditAggregate agg;
  agg.feed(base);
  std::uint64_t counted = 1;
  for (const auto& text : others) {
    const provctl::FeedResult r = agg.feed(text);
    if (!r.malformed) {
      EXPECT_FALSE(r.repeated) << text;
      ++counted;
    }
  }
  EXPECT_EQ(agg.records(), counted);
  // Each of them, pushed again, is a repeat in its turn.
  for (const auto& text : others) {
    const provctl::FeedResult r = agg.feed(text);
    if (!r.malformed) {
      EXPECT_TRUE(r.repeated) << text;
    }
  }
  EXPECT_EQ(agg.records(), counted);
}

TEST(AuditAggregateRepeats, ComparesWithTheRecentRecordsOnly) {
  std::uint32_t start = 0;
  ASSERT_TRUE(prov::timestamp_seconds("2025-01-01 08:00:00", start));
  auto at = [&](std::uint32_t s, const std::string& batch) {
    return "ts_cn=" + time_text(s) + " batch=" + batch + " mac=90:A9:F7:F0:10:01";
  };
  provctl::AuditAggregate agg;
  // A board whose clock is off: its record's time is far from the others'.
  const std::string off_clock = rec("2001-01-01 00:00:00", "OFF", "90:A9:F7:F0:00:02");
  const std::string early = at(start, "A");
  agg.feed(off_clock);
  agg.feed(early);
  for (std::uint32_t i = 0; i < 100; ++i) agg.feed(at(start + i / 4, "N"));
  EXPECT_TRUE(agg.feed(off_clock).repeated) << "among the last records fed, whatever its time";
  EXPECT_TRUE(agg.feed(early).repeated);
  // Thousands of records and hours of record time later, the same text is a new push (a
  // board gives up long before), and what is kept stays bounded.
  for (std::uint32_t i = 0; i < 2 * provctl::AuditAggregate::kRepeatRecords; ++i) {
    agg.feed(at(start + 3600 + i, "N"));
  }
  const std::uint64_t before = agg.records();
  EXPECT_FALSE(agg.feed(early).repeated);
  EXPECT_FALSE(agg.feed(off_clock).repeated);
  EXPECT_EQ(agg.records(), before + 2);
}

// The indexes grow from a few entries to many: every batch and MAC stays findable.
TEST(AuditAggregate, FindsDuplicatesAmongManyBatches) {
  provctl::AuditAggregate agg;
  constexpr int kBatches = 70000;
  auto mac_of = [](int i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    return std::string(mac);
  };
  for (int i = 0; i < kBatches; ++i) {
    std::string batch = "B";
    batch += std::to_string(i);
    ASSERT_TRUE(agg.feed(rec(time_text(800000000U + static_cast<std::uint32_t>(i)), batch, mac_of(i)))
                    .findings.empty())
        << i;
  }
  EXPECT_EQ(agg.batch_count(), static_cast<std::size_t>(kBatches));
  EXPECT_EQ(agg.batch_at(12345), "B12345");
  const auto dup = agg.feed(rec("2025-06-01 08:00:00", "NEW", mac_of(123)));
  ASSERT_EQ(dup.findings.size(), 1U);
  EXPECT_EQ(dup.findings[0].kind, provctl::kFindingMacTwoBatches);
  EXPECT_EQ(dup.findings[0].batch, "B123");
  EXPECT_EQ(dup.findings[0].time, time_text(800000123U));
  const auto two = agg.feed(rec("2025-06-01 08:00:01", "B40000", mac_of(kBatches + 5)));
  ASSERT_EQ(two.findings.size(), 1U);
  EXPECT_EQ(two.findings[0].kind, provctl::kFindingBatchTwoMacs);
  EXPECT_EQ(two.findings[0].mac, mac_of(40000));
  // That second MAC is now known as B40000's: a third batch with it names B40000.
  const auto third = agg.feed(rec("2025-06-01 08:00:02", "B7", mac_of(kBatches + 5)));
  ASSERT_EQ(third.findings.size(), 2U);
  EXPECT_EQ(third.findings[1].kind, provctl::kFindingMacTwoBatches);
  EXPECT_EQ(third.findings[1].batch, "B40000");
  EXPECT_EQ(third.findings[1].time, "2025-06-01 08:00:01");
  agg.set_mapped("B69999", 0x020000011170ULL);
  agg.set_mapped_at(0, 0x020000000000ULL);
  const auto m = agg.mapping_findings(2);
  ASSERT_EQ(m.size(), 1U);  // B0 as mapped; B1 not in the mapping
  EXPECT_EQ(m[0].batch, "B1");
}

TEST(AuditAggregatePaging, GoesBackFromACursorOverTheKeptRecords) {
  provctl::AggregateOptions o;
  o.keep_last = 5;
  provctl::AuditAggregate agg(o);
  for (int i = 0; i < 8; ++i) {
    // The record at position 3 is malformed: it takes a position but is not kept.
    agg.feed(i == 3 ? std::string("junk")
                    : rec("2025-01-01 08:00:0" + std::to_string(i), "B" + std::to_string(i),
                          "02:00:00:00:00:0" + std::to_string(i), "auto-loop"));
  }
  EXPECT_EQ(agg.fed(), 8U);
  auto positions = [](const std::vector<provctl::KeptRecord>& page) {
    std::vector<std::uint64_t> out;
    for (const auto& r : page) out.push_back(r.position);
    return out;
  };
  EXPECT_EQ(positions(agg.last_before(UINT64_MAX, 3)), (std::vector<std::uint64_t>{7, 6, 5}));
  EXPECT_EQ(positions(agg.last_before(5, 3)), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(positions(agg.last_before(2, 3)), (std::vector<std::uint64_t>{}));
  const auto newest = agg.last_before(UINT64_MAX, 1);
  ASSERT_EQ(newest.size(), 1U);
  EXPECT_NE(newest[0].text.find("batch=B7"), std::string::npos);
}

TEST(AuditAggregateRecent, CountsRecordsSinceATimeWithinItsWindow) {
  provctl::AggregateOptions o;
  o.recent_window = 600;
  provctl::AuditAggregate agg(o);
  for (const char* ts : {"2025-01-01 07:00:00", "2025-01-01 07:55:00", "2025-01-01 07:59:59",
                         "2025-01-01 08:00:00", "2025-01-01 07:58:00"}) {
    agg.feed(rec(ts, "B", "02:00:00:00:00:01", "auto-loop"));
  }
  EXPECT_EQ(agg.records_since(at("2025-01-01 07:58:00")), 3U);
  EXPECT_EQ(agg.records_since(at("2025-01-01 07:50:00")), 4U);
  // Beyond the window from the newest record nothing is kept.
  EXPECT_EQ(agg.records_since(at("2025-01-01 06:00:00")), 4U);
}

}  // namespace
