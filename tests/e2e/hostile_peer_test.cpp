// A hostile or impostor mapping service (or sentinel) against the real programs: a reply of
// 1 GiB, an array of millions, nesting a million deep, a line without end, a reply trickled
// a byte at a time. Each row checks that the program takes the failure path of the step
// (status, lines), leaves the interfaces file alone, stays within a memory bound and ends
// within a time bound where the fault held it far longer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fake_mapping_service.h"
#include "provisioner_e2e.h"
#include "test_support.h"

namespace {

using provtest::HostileRespServer;
using provtest::RunOptions;
using provtest::e2e::Station;
using namespace std::chrono_literals;

// Generous: the target is a few MB; the faults took hundreds of MB to GB.
constexpr long kBoardRssBoundKb = 32 * 1024;
constexpr long kStationRssBoundKb = 160 * 1024;

// A string in the server's escaped RESP text.
std::string resp_bulk(const std::string& s) {
  return provtest::cat("$", std::to_string(s.size()), "\\r\\n", s, "\\r\\n");
}

struct HostileCase {
  const char* name;
  const char* program;             // macprov-basic-a or provctl
  std::vector<std::string> rules;  // of the hostile server; "{dead}": a port nobody listens on, as a string
  bool as_sentinel;                // the hostile server is the only sentinel
  std::vector<std::string> err_lines;  // each in stderr, in this order ("{port}": the hostile port)
  double max_seconds;
  long max_rss_kb;
  std::map<std::string, std::string> env = {};  // more of the program's environment
};

// Whether text holds a control byte other than the line break: a peer's bytes let through.
bool has_control_byte(const std::string& text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
  }
  return false;
}

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

std::string subst(std::string text, const std::map<std::string, std::string>& vars) {
  return provtest::e2e::subst(std::move(text), vars);
}

class HostilePeer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeer, TakesTheFailurePathWithinItsMemoryAndTime) {
  const HostileCase& c = GetParam();
  const bool board = std::string(c.program) != "provctl";
  if (board) PROV_REQUIRE_PATH_SEAM();
  const std::string dead = std::to_string(provtest::free_port());
  std::vector<std::string> rules;
  for (const auto& r : c.rules) rules.push_back(subst(r, {{"dead", resp_bulk(dead)}}));
  HostileRespServer server(rules);
  ASSERT_TRUE(server.available());
  const std::map<std::string, std::string> vars = {{"port", std::to_string(server.port())}};

  Station station;
  const std::string before = station.board().interfaces();
  RunOptions o;
  if (board) {
    o.env = station.env(server.port());
    o.args = {"batch=202501"};
  } else {
    o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(server.port())}};
    o.args = {"check"};
  }
  for (const auto& [name, value] : c.env) o.env[name] = value;
  if (c.as_sentinel) {
    o.env.erase("REDIS_HOST");
    o.env.erase("REDIS_PORT");
    o.env["REDIS_SENTINELS"] = server.address();
  }
  o.timeout = 120s;
  const auto start = std::chrono::steady_clock::now();
  const auto r = provtest::run_program(provtest::program_path(c.program), o);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 2) << r.err;
  std::size_t from = 0;
  for (const auto& line : c.err_lines) {
    const std::string want = subst(line, vars);
    const std::size_t at = r.err.find(want, from);
    EXPECT_NE(at, std::string::npos) << "missing (in order): " << want << "\nstderr:\n" << r.err;
    if (at != std::string::npos) from = at + want.size();
  }
  EXPECT_LT(took, c.max_seconds) << r.err;
  EXPECT_FALSE(has_control_byte(r.err)) << r.err;
  EXPECT_FALSE(has_control_byte(r.out)) << r.out;
  if (r.peak_rss_kb > 0) {
    EXPECT_LT(r.peak_rss_kb, c.max_rss_kb);
  }
  EXPECT_EQ(station.board().interfaces(), before);
}

// The lookup's failure path when its commands get no reply.
const std::vector<std::string> kNoReply = {
    "[redis] HGET no-reply\n[redis] GET no-reply\n[redis] not found or value not parsable as MAC\n"};

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeer,
    ::testing::Values(
        HostileCase{"BoardRefusesAGibibyteString",
                    "macprov-basic-a",
                    {"HGET=bulk:1073741824"},
                    false,
                    kNoReply,
                    30,
                    kBoardRssBoundKb},
        HostileCase{"BoardRefusesAnArrayOfMillions",
                    "macprov-basic-a",
                    {"HGET=array:2000000"},
                    false,
                    kNoReply,
                    30,
                    kBoardRssBoundKb},
        HostileCase{"BoardRefusesNestingAMillionDeep",
                    "macprov-basic-a",
                    {"HGET=nest:1000000"},
                    false,
                    kNoReply,
                    30,
                    kBoardRssBoundKb},
        HostileCase{"BoardRefusesALineWithoutEnd",
                    "macprov-basic-a",
                    {"HGET=line:200000000"},
                    false,
                    kNoReply,
                    30,
                    kBoardRssBoundKb},
        // 25 bytes a second apart: each read came within the time-out, the whole did not.
        HostileCase{"BoardEndsATrickledReplyAtTheCommandTimeout",
                    "macprov-basic-a",
                    {"HGET=trickle:1000:$17\\r\\n90:A9:F7:F0:32:E8\\r\\n"},
                    false,
                    kNoReply,
                    20,
                    kBoardRssBoundKb},
        // 35 bytes 300 ms apart per answer: each sentinel has one second for it.
        HostileCase{"BoardSkipsASentinelThatTricklesItsAnswer",
                    "macprov-basic-a",
                    {"SENTINEL=trickle:300:*2\\r\\n$9\\r\\n127.0.0.1\\r\\n{dead}"},
                    true,
                    {"[redis] sentinel 127.0.0.1:{port} skipped: Resource temporarily unavailable\n",
                     "[redis] sentinel 127.0.0.1:{port} skipped: Resource temporarily unavailable\n",
                     "[redis] sentinel 127.0.0.1:{port} skipped: Resource temporarily unavailable\n",
                     "[redis] connect error: no sentinel answered for master mapping\n"},
                    15,
                    kBoardRssBoundKb},
        // A push message every second and never the reply: the command ends on its
        // failure path instead of waiting for ever.
        HostileCase{"BoardEndsAtEndlessPushes",
                    "macprov-basic-a",
                    {"HGET=pushes:1000"},
                    false,
                    kNoReply,
                    15,
                    kBoardRssBoundKb},
        HostileCase{
            "BoardSkipsASentinelThatSendsPushes",
            "macprov-basic-a",
            {"SENTINEL=pushes:1000"},
            true,
            {"[redis] sentinel 127.0.0.1:{port} skipped: Protocol error: push reply, not this protocol\n",
             "[redis] connect error: no sentinel answered for master mapping\n"},
            15,
            kBoardRssBoundKb},
        HostileCase{
            "BoardSkipsASentinelWithAGibibyteAnswer",
            "macprov-basic-a",
            {"SENTINEL=bulk:1073741824"},
            true,
            {"[redis] sentinel 127.0.0.1:{port} skipped: Protocol error: reply larger than 65536 bytes\n",
             "[redis] connect error: no sentinel answered for master mapping\n"},
            15,
            kBoardRssBoundKb},
        HostileCase{"StationRefusesAGibibyteString",
                    "provctl",
                    {"*=bulk:1073741824"},
                    false,
                    {"mapping service: Protocol error: reply larger than 67108864 bytes\n"},
                    30,
                    kStationRssBoundKb},
        HostileCase{"StationRefusesNestingAMillionDeep",
                    "provctl",
                    {"*=nest:1000000"},
                    false,
                    {"mapping service: Protocol error: reply nested deeper than 8 arrays\n"},
                    30,
                    kStationRssBoundKb},
        // Error texts with an escape sequence and a bell in them: shown escaped.
        HostileCase{"BoardShowsAnAuthErrorEscaped",
                    "macprov-basic-a",
                    {"AUTH=resp:-ERR \x1b[2Jwiped\x07\\r\\n"},
                    false,
                    {"[redis] AUTH error: ERR \\x1b[2Jwiped\\x07\n"},
                    15,
                    kBoardRssBoundKb,
                    {{"REDIS_AUTH", "pw"}}},
        HostileCase{"BoardShowsASentinelErrorEscaped",
                    "macprov-basic-a",
                    {"SENTINEL=resp:-ERR \x1b]0;owned\x07\\r\\n"},
                    true,
                    {"[redis] sentinel 127.0.0.1:{port} skipped: ERR \\x1b]0;owned\\x07\n",
                     "[redis] connect error: no sentinel answered for master mapping\n"},
                    15,
                    kBoardRssBoundKb},
        HostileCase{"StationShowsAnAuthErrorEscaped",
                    "provctl",
                    {"AUTH=resp:-ERR \x1b[31mred\x7f\\r\\n"},
                    false,
                    {"mapping service AUTH error: ERR \\x1b[31mred\\x7f\n"},
                    15,
                    kStationRssBoundKb,
                    {{"REDIS_AUTH", "pw"}}},
        HostileCase{"StationShowsACommandErrorEscaped",
                    "provctl",
                    {"*=resp:-ERR \x1b[31mred\\r\\n"},
                    false,
                    {"ERR \\x1b[31mred\n"},
                    15,
                    kStationRssBoundKb},
        HostileCase{"StationEndsAtEndlessPushes",
                    "provctl",
                    {"*=pushes:1000"},
                    false,
                    {"mapping service: Protocol error: push reply, not this protocol\n"},
                    15,
                    kStationRssBoundKb},
        // A valid empty scan, 17 bytes a second apart.
        HostileCase{"StationEndsATrickledReplyAtTheCommandTimeout",
                    "provctl",
                    {"*=trickle:1000:*2\\r\\n$1\\r\\n0\\r\\n*0\\r\\n"},
                    false,
                    {"mapping service: Resource temporarily unavailable\n"},
                    20,
                    kStationRssBoundKb}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace

namespace {

// provctl takes the core's settings: a mistyped switch ends the command with one line and
// status 2, before anything reaches the server.
TEST(StationSwitch, AMistypedRedisTlsEndsTheCommandWithStatusTwo) {
  provtest::RedisServer redis;
  if (!redis.available()) GTEST_SKIP() << redis.why_unavailable();
  for (const char* value : {"yes", "true", "on"}) {
    SCOPED_TRACE(value);
    RunOptions o;
    o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis.port())}, {"REDIS_TLS", value}};
    o.args = {"check"};
    redis.reset_stats();
    const auto r = provtest::run_program(provtest::program_path("provctl"), o);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(provtest::cat("connect error: REDIS_TLS must be 0 or 1, not '", value, "'\n")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(redis.total_connections(), 1) << "only the statistics call may have connected";
  }
}

}  // namespace

namespace {

// The user name the server says provctl is reaches the summary escaped: a peer's bytes
// never reach the operator's terminal raw, whatever the command ends with.
TEST(StationPeerText, TheUserNameTheServerGivesIsShownEscaped) {
  HostileRespServer server({"ACL=resp:+\x1b[31mevil\x07\\r\\n", "HSCAN=resp:*2\\r\\n$1\\r\\n0\\r\\n*0\\r\\n",
                            "SCAN=resp:*2\\r\\n$1\\r\\n0\\r\\n*0\\r\\n"});
  ASSERT_TRUE(server.available());
  RunOptions o;
  o.env = {
      {"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(server.port())}, {"REDIS_USER", "station"}};
  o.args = {"check"};
  o.timeout = 60s;
  const auto r = provtest::run_program(provtest::program_path("provctl"), o);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_FALSE(has_control_byte(r.err)) << r.err;
  EXPECT_FALSE(has_control_byte(r.out)) << r.out;
  EXPECT_NE((r.out + r.err).find("user: \\x1B[31mevil\\x07\n"), std::string::npos) << r.out << r.err;
}

}  // namespace
