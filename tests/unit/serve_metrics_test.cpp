// The dashboard's metrics writer and health answers: the format an Accept header gets,
// the two expositions' family and sample names, label values kept to a fixed set, and the
// readiness rule.
#include "serve_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using provctl::serve::metrics_content_type;
using provctl::serve::metrics_format;
using provctl::serve::metrics_text;
using provctl::serve::MetricsFormat;
using provctl::serve::MetricsSnapshot;
using provctl::serve::ready_answer;

// accept is the raw header value, with "" for a request that names no preference; content_type is
// the full reply header expected for it.
struct AcceptCase {
  const char* accept;
  const char* content_type;
};

constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kOpenMetrics = "application/openmetrics-text; version=1.0.0; charset=utf-8";

TEST(MetricsFormat, EachAcceptHeaderGetsItsContentType) {
  // The acceptable entry with the highest q wins, a missing q counts as 1, and the first listed
  // wins a tie. In the long header OpenMetrics 1.0.0 has q 1 against 0.75, 0.5 and 0.1. An
  // OpenMetrics entry with q=0, an unreadable q or another version is passed over. When nothing
  // fits, as with application/json, the answer is still plain text and not a refusal.
  const AcceptCase cases[] = {
      {"", kText},
      {"*/*", kText},
      {"text/plain", kText},
      {"text/plain;version=0.0.4", kText},
      {"application/openmetrics-text", kOpenMetrics},
      {"application/openmetrics-text; version=1.0.0", kOpenMetrics},
      {"Application/OpenMetrics-Text;Version=\"1.0.0\"", kOpenMetrics},
      // What Prometheus 2.42 sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       kOpenMetrics},
      {"text/plain;version=0.0.4;q=0.9, application/openmetrics-text;q=0.5", kText},
      {"text/plain;q=0.5, application/openmetrics-text;version=1.0.0;q=0.9", kOpenMetrics},
      {"application/openmetrics-text;q=0", kText},
      {"application/openmetrics-text;version=0.0.1", kText},  // a version this writer does not write
      {"application/openmetrics-text;q=bogus", kText},
      {"text/plain, application/openmetrics-text", kText},  // equal: the first listed
      {"application/openmetrics-text, text/plain", kOpenMetrics},
      {"application/json", kText},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(metrics_content_type(metrics_format(c.accept)), c.content_type) << c.accept;
  }
}

MetricsSnapshot sample_snapshot() {
  MetricsSnapshot s;
  s.version = "1.2.3";
  s.boards_provisioned = 5;
  // Covers each way a note is turned into a label: "auto-loop" and "legacy" keep their names, the
  // empty note is counted as "none", and the two unknown notes add up to "other", 4 + 1 = 5.
  // "success" is absent here and must still be written with 0.
  s.per_note = {{"auto-loop", 3}, {"legacy", 1}, {"", 2}, {"odd\"note", 4}, {"another", 1}};
  s.malformed = 7;
  s.findings = {{"mac-two-batches", 2}, {"something-new", 1}};
  s.service_up = true;
  s.since_good_read = 0.5;
  s.newest_record_age = 12;
  s.mapping_known = true;
  s.mapping_rows_loaded = 10;
  s.mapping_rows_left = 6;
  return s;
}

TEST(MetricsText, TheTextFormatNamesCountersAndInfoAsTheirSamples) {
  const std::string t = metrics_text(sample_snapshot(), MetricsFormat::prometheus_text);
  // Each line is searched for with its newline, so a value of 5 cannot be matched by 50. The zero
  // samples check that known labels are written even when nothing was counted for them.
  for (const char* line : {
           "# TYPE provctl_build_info gauge\n",
           "provctl_build_info{version=\"1.2.3\"} 1\n",
           "# TYPE provctl_boards_provisioned_total counter\n",
           "provctl_boards_provisioned_total 5\n",
           "provctl_audit_records_total{note=\"auto-loop\"} 3\n",
           "provctl_audit_records_total{note=\"legacy\"} 1\n",
           "provctl_audit_records_total{note=\"success\"} 0\n",
           "provctl_audit_records_total{note=\"none\"} 2\n",
           "provctl_audit_records_total{note=\"other\"} 5\n",
           "provctl_audit_records_malformed_total 7\n",
           "provctl_findings{kind=\"mac-two-batches\"} 2\n",
           "provctl_findings{kind=\"not-in-mapping\"} 0\n",
           "provctl_findings{kind=\"other\"} 1\n",
           "provctl_mapping_service_up 1\n",
           "provctl_mapping_service_last_good_read_age_seconds 0.5\n",
           "provctl_newest_record_age_seconds 12\n",
           "provctl_mapping_rows 10\n",
           "provctl_mapping_rows_left 6\n",
       }) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "in\n" << t;
  }
  // Notes come from the records, so passing them through would let the number of label values grow
  // without limit, and a quote as in odd"note would break the line unless escaped.
  EXPECT_EQ(t.find("odd"), std::string::npos) << "a note from a record became a label value";
  EXPECT_EQ(t.find("# EOF"), std::string::npos);
  // The snapshot has no address blocks, and the family must then be left out altogether.
  EXPECT_EQ(t.find("address_block"), std::string::npos);
  EXPECT_EQ(t.back(), '\n');
}

// In OpenMetrics the TYPE line names the family without _total or _info while the sample lines
// keep the suffix; in the text format above both carry the full name.
TEST(MetricsText, OpenMetricsNamesFamiliesWithoutTheSuffixAndEndsInEof) {
  MetricsSnapshot s = sample_snapshot();
  s.block_addresses_left = {{"site-a", 100}};
  const std::string t = metrics_text(s, MetricsFormat::openmetrics);
  for (const char* line : {
           "# TYPE provctl_build info\n",
           "provctl_build_info{version=\"1.2.3\"} 1\n",
           "# TYPE provctl_boards_provisioned counter\n",
           "provctl_boards_provisioned_total 5\n",
           "# TYPE provctl_audit_records counter\n",
           "# TYPE provctl_audit_records_malformed counter\n",
           "# TYPE provctl_findings gauge\n",
           "provctl_address_block_addresses_left{block=\"site-a\"} 100\n",
       }) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "in\n" << t;
  }
  // Without this check a shorter text would make the unsigned subtraction below wrap around, and
  // substr would throw instead of reporting a failure.
  ASSERT_GE(t.size(), 6U);
  EXPECT_EQ(t.substr(t.size() - 6), "# EOF\n");
}

// Starts from a snapshot with only the version set. An unknown age or row count must be absent,
// since a 0 would read as a real measurement; the service state is always known and is written as
// 0.
TEST(MetricsText, AgesAndTheMappingAreLeftOutUntilKnown) {
  MetricsSnapshot s;
  s.version = "1";
  const std::string t = metrics_text(s, MetricsFormat::prometheus_text);
  EXPECT_NE(t.find("provctl_mapping_service_up 0\n"), std::string::npos) << t;
  for (const char* name :
       {"provctl_mapping_service_last_good_read_age_seconds ", "provctl_newest_record_age_seconds ",
        "provctl_mapping_rows ", "provctl_mapping_rows_left "}) {
    // The newline in front and the blank after the name limit the match to sample lines, so
    // "provctl_mapping_rows " is not found inside provctl_mapping_rows_left.
    EXPECT_EQ(t.find(std::string("\n") + name), std::string::npos) << name;
  }
}

TEST(ReadyAnswer, ReadyOnlyWhileTheLastReadSucceededWithinTheInterval) {
  struct Case {
    bool up;
    double since;
    int status;
    const char* check;
  };
  // The interval is 15 s and its end still counts: 15.0 is ready, 15.5 is not. A negative since
  // means there has been no good read, which gives 503 even when up is true. A failed last read
  // gives 503 however recent the last good one was, as with 2.0.
  const Case cases[] = {
      {true, 0.4, 200, "mapping-service: ok, last good read 0.4 s ago\n"},
      {true, 15.0, 200, "mapping-service: ok"},
      {true, 15.5, 503, "mapping-service: no good read within 15.0 s\n"},
      {true, -1, 503, "mapping-service: no good read within"},
      {false, 2.0, 503, "mapping-service: failed, last good read 2.0 s ago\n"},
      {false, -1, 503, "mapping-service: failed, no good read yet\n"},
  };
  for (const auto& c : cases) {
    const auto plain = ready_answer(c.up, c.since, 15.0, false);
    const auto verbose = ready_answer(c.up, c.since, 15.0, true);
    EXPECT_EQ(plain.status, c.status) << c.check;
    EXPECT_EQ(verbose.status, c.status) << c.check;
    EXPECT_EQ(plain.body, c.status == 200 ? "ready\n" : "not ready\n");
    // rfind with position 0 can only match at the very start, so this tests for a prefix; some
    // cases give just the beginning of the line.
    EXPECT_EQ(verbose.body.rfind(c.check, 0), 0U) << verbose.body;
    // The verbose body is the check line followed by exactly the plain body, so removing
    // everything up to the first newline must leave the two equal.
    EXPECT_EQ(verbose.body.substr(verbose.body.find('\n') + 1), plain.body);
  }
}

}  // namespace
