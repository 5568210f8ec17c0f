// The programs that run for long hold passwords and secrets in memory: each marks itself
// not dumpable first thing in main, so no crash writes a core file and no other user may
// ptrace it or read /proc/PID/mem. Seen from outside: run as another user, its /proc/PID
// files belong to root, not to that user. The units also carry LimitCORE=0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char kSetpriv[] = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;

struct LongRunning {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* running;  // what it prints once it runs (its main long begun)
  bool in_stderr;
  bool needs_redis;
};

void PrintTo(const LongRunning& c, std::ostream* os) {
  *os << c.name;
}

class NotDumpable : public ::testing::TestWithParam<LongRunning> {};

TEST_P(NotDumpable, ItsProcFilesBelongToRootWhenItRunsAsAnotherUser) {
  PROV_REQUIRE_PATH_SEAM();
  const LongRunning& c = GetParam();
  if (!provtest::is_root()) GTEST_SKIP() << "runs the program as another user: needs root";
  if (provtest::programs_run_emulated()) GTEST_SKIP() << "setpriv cannot start an emulated program";
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  std::optional<provtest::RedisServer> redis;
  if (c.needs_redis) {
    redis.emplace();
    if (!redis->available()) GTEST_SKIP() << redis->why_unavailable();
  }

  // A board the other user can read and write: a default MAC, so the board programs wait
  // for a scan on the terminal (a pipe kept open).
  provtest::TempDir dir;
  const std::string board = dir / "board";
  provtest::make_dirs(board + "/etc/network");
  provtest::make_dirs(board + "/dev/input");
  provtest::write_text(board + "/etc/network/interfaces",
                       provtest::golden_interfaces("static-qib", "90:a9:f7:30:00:00"));
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
  }
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);

  provtest::RunOptions o;
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", provtest::program_path(c.program)};
  o.args.insert(o.args.end(), c.args.begin(), c.args.end());
  o.env = {{"PROV_BOARD_ROOT", board},
           {"SCANNER_FORCE_STDIN", "1"},
           {"HOME", dir.path()},
           {"REDIS_HOST", "127.0.0.1"},
           {"REDIS_PORT", std::to_string(redis ? redis->port() : provtest::free_port())}};
  o.stdin_pipe = true;
  o.timeout = 0ms;
  provtest::Process p(kSetpriv, o);
  ASSERT_TRUE(p.wait_for_output(c.running, 20s, c.in_stderr)) << p.out_so_far() << p.err_so_far();
  ASSERT_TRUE(p.running()) << p.err_so_far();

  const std::string proc = "/proc/" + std::to_string(p.pid());
  // The program itself, past setpriv's exec, as the other user.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(proc + "/exe", ec), fs::path(provtest::program_path(c.program))) << ec.message();
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U) << "dumpable: its /proc files belong to uid " << st.st_uid;
  const std::string status = provtest::read_file(proc + "/status").value_or("");
  EXPECT_NE(status.find("\nUid:\t" + std::to_string(kNobody) + "\t"), std::string::npos) << status;
  p.kill_and_wait();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, NotDumpable,
    ::testing::Values(
        LongRunning{"Macprov", "macprov", {}, "请在终端输入扫码内容并回车...\n", false, false},
        LongRunning{"MacprovMonitor", "macprov", {"--monitor"}, "resetkey monitor start\n", true, false},
        LongRunning{"MacprovBasic", "macprov-basic-a", {}, "请在终端输入扫码内容并回车...\n", false, false},
        LongRunning{"Secretprov", "secretprov", {}, "请在终端输入扫码内容并回车...\n", false, false},
        LongRunning{"ProvctlServe",
                    "provctl",
                    {"serve", "--listen", "127.0.0.1:0"},
                    "provctl serve: open ",
                    false,
                    false},
        LongRunning{"ProvctlWatch", "provctl", {"watch"}, "provctl: watch: following ", true, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Every unit of the packages keeps the programs' memory out of core files.
TEST(Units, EveryUnitSetsLimitCoreToZero) {
  int units = 0;
  for (const auto& entry : fs::directory_iterator(std::string(PROV_TEST_SOURCE_DIR) + "/packaging/systemd")) {
    if (entry.path().extension() != ".service") continue;
    ++units;
    const std::string text = provtest::read_file(entry.path()).value_or("");
    const std::size_t service = text.find("\n[Service]\n");
    ASSERT_NE(service, std::string::npos) << entry.path();
    const std::size_t next = text.find("\n[", service + 1);
    const std::string section =
        text.substr(service, next == std::string::npos ? std::string::npos : next - service);
    EXPECT_NE(section.find("\nLimitCORE=0\n"), std::string::npos) << entry.path();
  }
  EXPECT_GE(units, 4);
}

}  // namespace
