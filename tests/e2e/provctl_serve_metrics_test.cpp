// provctl serve's figures for a monitoring system against a real redis-server: /metrics
// read by Python's prometheus_client parsers (both formats) with the naming rules checked
// and the figures compared with what was pushed, the token in front of it, and the
// health checks with the mapping service up and then stopped.
#include <memory>

#include "serve_e2e.h"

namespace {

using namespace std::chrono_literals;
using provtest::RedisServer;
using provtest::TempDir;
using serve_e2e::audit_record;
using serve_e2e::cst_stamp;
using serve_e2e::eventually;
using serve_e2e::http_get;
using serve_e2e::HttpReply;
using serve_e2e::Served;

// The audit records are pushed onto this Redis list; kPool below is a Redis hash from batch to
// MAC. Both must be the keys the served provctl reads, or the figures stay at zero.
constexpr const char kAudit[] = "mac_batch_audit_qib";
constexpr const char kPool[] = "batch_sn_mapping_qib";
constexpr const char kPython[] = "/usr/bin/python3";

// Parses the exposition in the file named by argv[2] with prometheus_client's parser of
// the format argv[1] ("text" or "openmetrics"), checks the naming rules, and prints each
// sample as "name{label=value,...} value", sorted.
constexpr const char kParse[] = R"PY(
import sys
fmt, path = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
if fmt == "openmetrics":
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
else:
    from prometheus_client.parser import text_string_to_metric_families
allowed_labels = {"note", "kind", "version", "block"}
lines = []
for fam in text_string_to_metric_families(text):
    assert fam.name.startswith("provctl_"), fam.name
    assert fam.documentation, fam.name
    assert fam.type in ("counter", "gauge", "info"), (fam.name, fam.type)
    for s in fam.samples:
        assert set(s.labels) <= allowed_labels, (s.name, s.labels)
        if fam.type == "counter":
            assert s.name.endswith("_total"), s.name
        elif fam.name.endswith("_info") or fam.type == "info":
            assert s.name.endswith("_info") and s.value == 1, s.name
        else:
            assert not s.name.endswith("_total"), s.name
        if "seconds" in s.name:
            assert s.name.endswith("_seconds"), s.name
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        lines.append("%s{%s} %g" % (s.name, labels, s.value))
print("\n".join(sorted(lines)))
)PY";

// Runs a one-line import and takes exit code 0 as yes. A missing module makes Python exit
// non-zero, so the caller can skip instead of failing in parsed().
bool have_prometheus_client() {
  provtest::RunOptions o;
  o.args = {"-c", "import prometheus_client"};
  return provtest::run_program(kPython, o).exit_code == 0;
}

// Gives each test its own redis-server and temporary directory. SetUp skips the test before its
// body runs when either the server or the serve subcommand is unavailable.
class ProvctlServeMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_->available()) GTEST_SKIP() << redis_->why_unavailable();
    if (!serve_e2e::provctl_has_serve()) GTEST_SKIP() << "this provctl is built without serve";
  }
  void push(const std::string& record) { redis_->cmd({"LPUSH", kAudit, record}); }
  // The samples of an exposition as the parser of fmt reads them; empty when it refused it.
  std::string parsed(const std::string& fmt, const std::string& text) {
    // The exposition and the script go through files because kParse opens the path in argv[2].
    // Each call writes the same two names, so calls must not overlap.
    provtest::write_text(dir_ / "metrics.txt", text, 0600);
    provtest::write_text(dir_ / "parse.py", kParse, 0600);
    provtest::RunOptions o;
    o.args = {dir_ / "parse.py", fmt, dir_ / "metrics.txt"};
    const provtest::RunResult r = provtest::run_program(kPython, o);
    // EXPECT rather than ASSERT, since a fatal assertion returns void and this method returns a
    // string. A failed naming rule in kParse raises an AssertionError, which also arrives here as
    // a non-zero exit with the traceback in r.err.
    EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << text;
    return r.exit_code == 0 ? r.out : std::string();
  }

  // Held by pointer so that a test can stop the server midway with reset(). After that redis_ is
  // null, and neither push() nor redis_->port() may be called.
  std::unique_ptr<RedisServer> redis_ = std::make_unique<RedisServer>();
  TempDir dir_;
};

TEST_F(ProvctlServeMetrics, BothFormatsParseFollowTheNamingRulesAndCountWhatWasPushed) {
  if (!have_prometheus_client()) GTEST_SKIP() << "no python3-prometheus-client";
  // Records are pushed oldest first, and LPUSH puts each at the head, so the newest ends up first
  // in the list.
  push(audit_record(cst_stamp(300), "M1", "02:00:00:00:00:01"));
  push(audit_record(cst_stamp(200), "M2", "02:00:00:00:00:02", "legacy"));
  push(audit_record(cst_stamp(100), "M3", "02:00:00:00:00:01"));  // the MAC of M1 again
  // Counts as malformed and raises a finding, but must not add to the boards provisioned: five
  // pushes give a total of 4.
  push("not a record");
  push(audit_record(cst_stamp(30), "M4", "02:00:00:00:00:04"));
  // Six rows, M1 to M6, of which M1 to M4 have an audit record, so two rows are left.
  for (int i = 1; i <= 6; ++i)
    redis_->cmd({"HSET", kPool, std::string("M") + std::to_string(i),
                 std::string("02:00:00:00:00:0") + std::to_string(i)});
  Served s(redis_->port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  // The mapping figures are awaited separately from the audit load; scraping before the mapping is
  // known could miss the row counts expected below.
  ASSERT_TRUE(
      eventually([&] { return http_get(s.port(), "/api/summary").json()["mapping"]["known"] == true; }, 10s));

  const HttpReply text = http_get(s.port(), "/metrics");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Same path as above; only the Accept header switches the answer to OpenMetrics.
  const HttpReply om =
      http_get(s.port(), "/metrics", {"Accept: application/openmetrics-text; version=1.0.0"});
  ASSERT_EQ(om.status, 200);
  EXPECT_EQ(om.header("content-type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(om.header("x-content-type-options"), "nosniff");

  for (const auto& [fmt, body] : {std::pair{"text", text.body}, std::pair{"openmetrics", om.body}}) {
    const std::string samples = parsed(fmt, body);
    // Each expected line ends in a newline so that the value is matched whole: "} 4\n" does not
    // match 40. Python's print ends the last sample with one too. The success line shows that a
    // note without records is still exported, as 0.
    for (const char* line : {
             "provctl_boards_provisioned_total{} 4\n",
             "provctl_audit_records_total{note=auto-loop} 3\n",
             "provctl_audit_records_total{note=legacy} 1\n",
             "provctl_audit_records_total{note=success} 0\n",
             "provctl_audit_records_malformed_total{} 1\n",
             "provctl_findings{kind=mac-two-batches} 1\n",
             "provctl_findings{kind=malformed} 1\n",
             "provctl_mapping_service_up{} 1\n",
             "provctl_mapping_rows{} 6\n",
             "provctl_mapping_rows_left{} 2\n",
             "provctl_build_info{version=1.0.0} 1\n",
         }) {
      EXPECT_NE(samples.find(line), std::string::npos) << fmt << ": " << line << "in\n" << samples;
    }
    // The newest record is 30 s old; the last good read at most a few seconds.
    const auto age = samples.find("provctl_newest_record_age_seconds{} ");
    // Fatal, because with npos the offset below would be meaningless.
    ASSERT_NE(age, std::string::npos) << samples;
    // 36 is the length of the searched text including its trailing space, so stod starts at the
    // value.
    const double age_s = std::stod(samples.substr(age + 36));
    // One second of slack below 30 for rounding; the upper bound leaves a minute for a slow run.
    EXPECT_GE(age_s, 29) << samples;
    EXPECT_LT(age_s, 90) << samples;
    EXPECT_NE(samples.find("provctl_mapping_service_last_good_read_age_seconds{} "), std::string::npos);
    EXPECT_EQ(samples.find("M1"), std::string::npos) << "a batch became a label";
  }
}

TEST_F(ProvctlServeMetrics, MetricsNeedTheTokenAsABearerAndTheHealthChecksDoNot) {
  // The file ends in a newline while the bearer value sent below has none, so the match also shows
  // that the line ending is not part of the token.
  provtest::write_text(dir_ / "token", "metrics-token\n", 0600);
  Served s(redis_->port(), {"--listen", "0.0.0.0:0", "--token-file", dir_ / "token"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  EXPECT_EQ(http_get(s.port(), "/metrics").status, 401);
  EXPECT_EQ(http_get(s.port(), "/metrics", {"Authorization: Bearer wrong"}).status, 401);
  const HttpReply m = http_get(s.port(), "/metrics", {"Authorization: Bearer metrics-token"});
  EXPECT_EQ(m.status, 200);
  // This is the raw exposition, so the label value is quoted, unlike in the output of kParse.
  EXPECT_NE(m.body.find("provctl_build_info{version=\"1.0.0\"} 1\n"), std::string::npos) << m.body;
  const HttpReply live = http_get(s.port(), "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "live\n");
  EXPECT_EQ(live.header("x-content-type-options"), "nosniff");
  // Polled, since readiness depends on the mapping service having answered; no token is sent here
  // either.
  EXPECT_TRUE(eventually([&] { return http_get(s.port(), "/readyz").status == 200; }, 10s));
}

TEST_F(ProvctlServeMetrics, ReadyWhileTheMappingServiceAnswersAndNotOnceItStops) {
  Served s(redis_->port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(eventually([&] { return http_get(s.port(), "/readyz").status == 200; }, 10s));
  EXPECT_EQ(http_get(s.port(), "/readyz").body, "ready\n");
  const HttpReply verbose = http_get(s.port(), "/readyz?verbose");
  EXPECT_EQ(verbose.status, 200);
  // rfind with position 0 is a prefix test; the age that follows varies from run to run.
  EXPECT_EQ(verbose.body.rfind("mapping-service: ok, last good read ", 0), 0U) << verbose.body;
  EXPECT_EQ(http_get(s.port(), "/livez?verbose").body, "serving: ok\nlive\n");

  // Copied before the reset below, as the port can't be asked of redis_ afterwards.
  const std::string redis_port = std::to_string(redis_->port());
  redis_.reset();  // stopped
  // Polled because the server needs a moment to notice that the mapping service has gone.
  ASSERT_TRUE(eventually([&] { return http_get(s.port(), "/readyz").status == 503; }, 5s));
  EXPECT_EQ(http_get(s.port(), "/readyz").body, "not ready\n");
  const HttpReply down = http_get(s.port(), "/readyz?verbose");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body.rfind("mapping-service: failed, last good read ", 0), 0U) << down.body;
  EXPECT_EQ(down.body.find(redis_port), std::string::npos) << "a health answer names the service's address";
  // Liveness covers only the serving process, so it stays 200 while readiness is 503; /metrics
  // keeps answering as well and reports the outage as a 0 sample.
  EXPECT_EQ(http_get(s.port(), "/livez").status, 200);
  EXPECT_NE(http_get(s.port(), "/metrics").body.find("provctl_mapping_service_up 0\n"), std::string::npos);
}

}  // namespace
