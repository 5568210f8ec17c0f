// provctl serve against a real redis-server: the summary figures, paging with a cursor,
// findings, records pushed while it runs, the mapping summary (the secret profile without
// reading a secret), the token rules and malformed requests.
#include <sys/stat.h>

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
using serve_e2e::Served;

constexpr const char kAudit[] = "mac_batch_audit_qib";
constexpr const char kPool[] = "batch_sn_mapping_qib";

std::string mac_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:00:00:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return buf;
}

class ProvctlServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.available()) GTEST_SKIP() << redis_.why_unavailable();
    if (!serve_e2e::provctl_has_serve())
      GTEST_SKIP() << "this provctl is built without serve (no cpp-httplib)";
  }
  void push(const std::string& record) { redis_.cmd({"LPUSH", kAudit, record}); }

  RedisServer redis_;
  TempDir dir_;
};

TEST_F(ProvctlServe, SummaryCountsTodayPerHourTheLastTenMinutesNotesAndTheMapping) {
  // Expected figures are worked out from the stamps themselves, whatever the hour now.
  const std::vector<std::pair<long, std::string>> planted = {{30, "auto-loop"},     {90, "auto-loop"},
                                                             {300, "legacy"},       {1200, "auto-loop"},
                                                             {2 * 3600, "success"}, {26 * 3600, "legacy"}};
  const std::string today = cst_stamp(0).substr(0, 10);
  std::map<std::string, int> hours;
  int today_total = 0;
  int recent = 0;
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const std::string ts = cst_stamp(planted[i].first);
    push(audit_record(ts, serve_e2e::numbered("B", i), mac_of(static_cast<int>(i)), planted[i].second));
    if (ts.substr(0, 10) == today) {
      ++today_total;
      ++hours[ts.substr(11, 2)];
    }
    if (planted[i].first <= 300) ++recent;
  }
  // The mapping: three rows in the hash and one string key; B0 and B1 are used by boards.
  redis_.cmd({"HSET", kPool, "B0", mac_of(0), "B1", mac_of(1), "FREE1", mac_of(100)});
  redis_.cmd({"SET", std::string(kPool) + ":FREE2", mac_of(101)});

  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().out_so_far() << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  const auto j = http_get(s.port(), "/api/summary").json();
  EXPECT_EQ(j["records"], planted.size());
  EXPECT_EQ(j["today"], today);
  EXPECT_EQ(j["today_total"], today_total);
  for (const auto& h : j["per_hour_today"]) {
    const auto it = hours.find(h["hour"].get<std::string>());
    EXPECT_EQ(h["count"], it == hours.end() ? 0 : it->second) << h["hour"];
  }
  EXPECT_EQ(j["last_10_minutes"], recent);
  std::map<std::string, int> notes;
  for (const auto& n : j["per_note"]) notes[n["note"]] = n["count"];
  EXPECT_EQ(notes, (std::map<std::string, int>{{"auto-loop", 3}, {"legacy", 2}, {"success", 1}}));
  EXPECT_EQ(j["mapping"]["rows_loaded"], 4);
  EXPECT_EQ(j["mapping"]["rows_used"], 2);
  EXPECT_EQ(j["mapping"]["rows_left"], 2);
  EXPECT_EQ(j["service"]["reachable"], true);
  EXPECT_TRUE(j["service"]["last_good_read"].is_string());
}

TEST_F(ProvctlServe, RecordsPageBackwardsWithACursorAndNewRecordsShowWithinThreeSeconds) {
  const std::string ts = cst_stamp(60);
  for (int i = 0; i < 120; ++i) push(audit_record(ts, serve_e2e::numbered("P", i), mac_of(i)));
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());

  std::vector<std::string> batches;
  std::string target = "/api/records?limit=50";
  for (int page = 0; page < 5; ++page) {
    const HttpReply r = http_get(s.port(), target);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = r.json();
    for (const auto& rec : j["records"]) batches.push_back(rec["batch"]);
    if (j["next"].is_null()) break;
    target = "/api/records?limit=50&before=" + std::to_string(j["next"].get<std::uint64_t>());
  }
  ASSERT_EQ(batches.size(), 120U);
  for (int i = 0; i < 120; ++i)
    EXPECT_EQ(batches[static_cast<std::size_t>(i)], serve_e2e::numbered("P", 119 - i));

  // A cursor taken before new records arrive still points at the same place.
  const auto first = http_get(s.port(), "/api/records?limit=10").json();
  const std::uint64_t cursor = first["next"];
  push(audit_record(cst_stamp(0), "LIVE", mac_of(500)));
  const auto pushed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        const auto j = http_get(s.port(), "/api/records?limit=1").json();
        return j["records"].size() == 1 && j["records"][0]["batch"] == "LIVE";
      },
      3s))
      << "a record pushed while serving did not show within 3 s";
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - pushed).count();
  RecordProperty("seconds_until_shown", std::to_string(took));
  const auto again = http_get(s.port(), "/api/records?limit=10&before=" + std::to_string(cursor)).json();
  EXPECT_EQ(again["records"][0]["batch"], "P109");
  EXPECT_EQ(http_get(s.port(), "/api/summary").json()["records"], 121);
}

TEST_F(ProvctlServe, FindingsNameADuplicateMacAndMalformedRecords) {
  const std::string ts = cst_stamp(120);
  push(audit_record(ts, "D1", "02:00:00:00:00:AA"));
  push(audit_record(ts, "D2", "02:00:00:00:00:BB"));
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  push(audit_record(cst_stamp(0), "D3", "02:00:00:00:00:AA"));
  push("not an audit record");
  ASSERT_TRUE(eventually(
      [&] {
        const auto j = http_get(s.port(), "/api/findings").json();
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
  EXPECT_EQ(http_get(s.port(), "/api/summary").json()["findings"], j["total"]);
}

TEST_F(ProvctlServe, SecretProfileCountsItsMappingWithoutReadingASecret) {
  const std::string marker = "MARKER-SECRET-7f3a";
  redis_.cmd({"HSET", "batch_sn_mapping_kq", "K1", "020000000001:" + marker, "K2", "020000000002:" + marker,
              "K3", "020000000003:" + marker});
  redis_.cmd(
      {"LPUSH", "mac_batch_audit_kq", audit_record(cst_stamp(10), "K1", "02:00:00:00:00:01", "success")});
  redis_.cmd(
      {"LPUSH", "mac_batch_audit_kq", audit_record(cst_stamp(5), "K2", "02:00:00:00:00:09", "success")});
  redis_.reset_stats();
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"}, {"--profile", "secret"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  const HttpReply summary = http_get(s.port(), "/api/summary");
  const auto j = summary.json();
  EXPECT_EQ(j["mapping"]["rows_loaded"], 3);
  EXPECT_EQ(j["mapping"]["rows_used"], 2);
  EXPECT_EQ(j["mapping"]["error"], "");
  // K2's board carries another MAC than the mapping's MAC part.
  const HttpReply findings = http_get(s.port(), "/api/findings");
  EXPECT_NE(findings.body.find("differs-from-mapping"), std::string::npos) << findings.body;
  std::string everything = summary.body + findings.body + http_get(s.port(), "/api/records").body +
                           s.process().out_so_far() + s.process().err_so_far();
  EXPECT_EQ(everything.find(marker), std::string::npos);
  // No command that returns whole values went to the mapping: the values were read by the
  // server-side script (whose own HGETs count among the calls), which returns the MAC part.
  auto stats = redis_.commandstats();
  EXPECT_GE(stats["eval"], 1);
  EXPECT_EQ(stats["hget"], 2) << "one HGET per audited batch, inside the script";
  for (const char* c : {"hgetall", "hscan", "hvals", "hmget", "get", "scan"}) {
    EXPECT_EQ(stats.count(c), 0U) << c << " was sent " << stats[c] << " times";
  }
}

TEST_F(ProvctlServe, AnUnreachableMappingServiceIsShownAndTheServerKeepsAnswering) {
  const int nothing = provtest::free_port();
  Served s(nothing, {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(eventually(
      [&] {
        return !http_get(s.port(), "/api/summary").json()["service"]["error"].get<std::string>().empty();
      },
      10s));
  const auto j = http_get(s.port(), "/api/summary").json();
  EXPECT_EQ(j["service"]["reachable"], false);
  EXPECT_TRUE(j["service"]["last_good_read"].is_null());
}

// --- token rules ------------------------------------------------------------------------

TEST_F(ProvctlServe, LoopbackNeedsNoTokenAndEveryAnswerCarriesTheSafeHeaders) {
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  for (const char* target :
       {"/", "/app.js", "/app.css", "/api/summary", "/api/findings", "/api/records", "/nope"}) {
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
  EXPECT_NE(page.body.find("src=\"/app.js\""), std::string::npos);
}

struct RefusedStart {
  const char* name;
  const char* token_text;  // nullptr: no --token-file
  mode_t mode;
  const char* message;
};

class ProvctlServeStart : public ProvctlServe, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(ProvctlServeStart, RefusesToStartOffLoopbackWithoutAUsableTokenFile) {
  const RefusedStart& c = GetParam();
  provtest::RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis_.port())}};
  o.args = {"serve", "--listen", "0.0.0.0:0"};
  if (c.token_text != nullptr) {
    provtest::write_text(dir_ / "token", c.token_text, 0600);
    ::chmod((dir_ / "token").c_str(), c.mode);
    o.args.insert(o.args.end(), {"--token-file", dir_ / "token"});
  }
  o.timeout = 30s;
  const auto r = provtest::run_program(provtest::program_path("provctl"), o);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("listening"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProvctlServeStart,
    ::testing::Values(RefusedStart{"NoTokenFile", nullptr, 0, "needs --token-file"},
                      RefusedStart{"ReadableByOthers", "tok\n", 0644, "open to group or others"},
                      RefusedStart{"ReadableByGroup", "tok\n", 0640, "open to group or others"},
                      RefusedStart{"EmptyToken", "  \n", 0600, "holds no token"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ProvctlServe, OffLoopbackEveryRequestNeedsTheTokenOrTheLoginCookie) {
  const std::string token = "line-7-token";
  provtest::write_text(dir_ / "token", "  " + token + "  \n", 0600);
  Served s(redis_.port(), {"--listen", "0.0.0.0:0", "--token-file", dir_ / "token"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  // Not a terminal: the start-up line names the file rather than printing the token.
  EXPECT_EQ(s.process().out_so_far().find(token), std::string::npos);
  EXPECT_NE(s.process().out_so_far().find("?token=TOKEN"), std::string::npos);

  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Authorization: Bearer wrong"},
      {"Authorization: Bearer " + token + "x"},
      {"Authorization: Basic " + token},
      {"Cookie: provctl_session=0123456789abcdef0123456789abcdef"},
      {"Cookie: provctl_session=" + token}};
  for (const auto& headers : refused) {
    for (const char* target : {"/", "/api/summary", "/api/records", "/app.js"}) {
      const HttpReply r = http_get(s.port(), target, headers);
      EXPECT_EQ(r.status, 401) << target << " " << (headers.empty() ? "" : headers[0]);
      EXPECT_EQ(r.body.find("\"records\""), std::string::npos);
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
  }
  EXPECT_NE(http_get(s.port(), "/").body.find("?token="), std::string::npos);  // says how to get in
  EXPECT_EQ(http_get(s.port(), "/?token=wrong").status, 401);
  EXPECT_EQ(http_get(s.port(), "/?token=wrong").header("set-cookie"), "");

  const HttpReply bearer = http_get(s.port(), "/api/summary", {"Authorization: Bearer " + token});
  EXPECT_EQ(bearer.status, 200);

  const HttpReply login = http_get(s.port(), "/?token=" + token);
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("location"), "/");
  const std::string cookie = login.header("set-cookie");
  for (const char* attr : {"HttpOnly", "SameSite=Strict", "Path=/"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << cookie;
  }
  const std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(pair.find(token), std::string::npos) << "the cookie carries the token itself";
  EXPECT_EQ(http_get(s.port(), "/", {"Cookie: " + pair}).status, 200);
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
  const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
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
  for (const auto& [name, request] : cases) {
    const HttpReply r = http_raw(s.port(), request);
    EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 500)) << name << ": " << r.status;
    ASSERT_TRUE(s.process().running()) << name;
    EXPECT_EQ(http_get(s.port(), "/api/summary").status, 200) << "after " << name;
  }
  // Each case is answered at all, apart from what is not HTTP at all.
  EXPECT_EQ(http_raw(s.port(), cases[0].second).status, 414);
  EXPECT_EQ(http_raw(s.port(), cases[2].second).status, 400);
  EXPECT_EQ(http_raw(s.port(), cases[7].second).status, 400);
}

TEST_F(ProvctlServe, EndsOnSigtermWithStatusZero) {
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ::kill(s.process().pid(), SIGTERM);
  const auto r = s.process().wait(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("stopped"), std::string::npos);
}

}  // namespace
