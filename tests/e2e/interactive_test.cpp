// Interactive mode end to end: the start-up check, the scan loop's refusals and retries
// and both completions of each edition, with labels typed on standard input
// (SCANNER_FORCE_STDIN=1) into the real programs on a simulated board.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "provisioner_e2e.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using provtest::Process;
using provtest::RedisServer;
using provtest::RunOptions;
using provtest::e2e::Station;
using provtest::e2e::subst;

// What the reader prints for each attempt when terminal input is forced.
constexpr const char kPrompt[] = "尝试读取硬件扫码内容...\n请在终端输入扫码内容并回车...\n";
// The last line of kPrompt on its own. It occurs once in a prompt, so counting it in stdout tells
// how many scans the program has asked for so far.
constexpr const char kTypeHere[] = "请在终端输入扫码内容并回车...\n";

// The search restarts one byte past each hit, so overlapping matches would count too; the needles
// used in these tests cannot overlap themselves. An empty text gives 0.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Types each label once the program has asked for it.
void type_labels(Process& p, const std::vector<std::string>& labels) {
  // Prompts are counted over the whole output so far, not from this call on. Label i goes in once
  // at least i + 1 prompts are visible, so the third label waits for three, and a second call on
  // the same process finds its first prompts already there.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Each label gets its own 20 seconds, because the program may have to finish the lookup for
    // the previous label before it asks again.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count_of(p.out_so_far(), kTypeHere) < i + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // A fatal assertion returns from this helper alone. The remaining labels are then not typed,
    // but the calling test goes on and its own waits and comparisons still run.
    ASSERT_GE(count_of(p.out_so_far(), kTypeHere), i + 1) << "no prompt for label " << i << ":\n"
                                                          << p.out_so_far();
    p.write_stdin(labels[i] + "\n");
  }
}

// Whether the line shows both levels within two seconds (a 400 ms cycle blinks five times).
bool led_blinks(const provtest::SimBoard& board, unsigned line) {
  // The set keeps the distinct levels, so it does not matter which one is seen first. Reading
  // every 20 ms gives up to about 20 samples in a 400 ms cycle.
  std::set<std::string> levels;
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    levels.insert(board.gpio_value(line));
    std::this_thread::sleep_for(20ms);
  }
  // Both levels are required: a steady "1" leaves one element and fails, and so does a line that
  // still reads empty.
  return levels.count("0") == 1 && levels.count("1") == 1;
}

// The port is the one the program is told to use for Redis; tests that start no server pass a free
// one. stdin_pipe is what lets write_stdin and close_stdin reach the program.
RunOptions interactive_options(const Station& station, int port) {
  RunOptions opts;
  opts.env = station.env(port);
  opts.env["SCANNER_FORCE_STDIN"] = "1";
  opts.stdin_pipe = true;
  return opts;
}

// ---------------------------------------------------------------------------------------

TEST(ScanLoop, RefusesTheDefaultMacAndBadLabelsWhileBlinkingThenProvisionsFromTheService) {
  PROV_REQUIRE_PATH_SEAM();
  RedisServer redis;
  if (!redis.available()) GTEST_SKIP() << redis.why_unavailable();
  const std::string pool = "batch_sn_mapping_xw";
  // Stored in lower case, yet the program echoes it as 90:A9:F7:30:00:00 and has to recognise it
  // as the default.
  redis.cmd({"HSET", pool, "D1", "90:a9:f7:30:00:00"});
  redis.cmd({"HSET", pool, "G1", "11:22:33:44:55:66"});
  Station station;
  Process p(provtest::program_path("macprov-basic-b"), interactive_options(station, redis.port()));

  // While the first scan is awaited the LED blinks.
  ASSERT_TRUE(p.wait_for_output(kTypeHere, 10s)) << p.out_so_far();
  // Sampled before any label is typed, while the program is sure to be waiting; an accepted label
  // would end the loop and leave a steady level.
  EXPECT_TRUE(led_blinks(station.board(), 113)) << "the LED did not blink";

  // Four labels are refused for different reasons before the fifth is accepted: D1 maps to the
  // default MAC, the second carries that MAC itself, NOPE is not in the pool and its MAC has no
  // separators, so it does not count as explicit, and junk holds neither batch nor MAC.
  type_labels(p, {"batch=D1", "MAC=90:A9:F7:30:00:00", "batch=NOPE;MAC=AABBCCDDEEFF", "junk", "batch=G1"});
  const auto r = p.wait(20s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);

  const std::map<std::string, std::string> vars = {{"port", std::to_string(redis.port())}, {"pool", pool}};
  const std::string connect = "[redis] connect host=127.0.0.1 port={port} db=0 pool={pool} batch=";
  // The whole stream is compared, so a sixth prompt after G1 would fail here. A MAC from the
  // service is echoed even when it is refused afterwards, as with D1.
  EXPECT_EQ(
      r.out,
      subst(
          std::string("检测到默认MAC 90:A9:F7:30:00:00，开始等待扫码...\n") + kPrompt +
              "扫码原始内容: batch=D1\n识别到批次号: D1，正在查询Redis...\nRedis返回MAC: "
              "90:A9:F7:30:00:00\n" +
              kPrompt + "扫码原始内容: MAC=90:A9:F7:30:00:00\n" + kPrompt +
              "扫码原始内容: batch=NOPE;MAC=AABBCCDDEEFF\n识别到批次号: NOPE，正在查询Redis...\n" + kPrompt +
              "扫码原始内容: junk\n" + kPrompt +
              "扫码原始内容: batch=G1\n识别到批次号: G1，正在查询Redis...\nRedis返回MAC: 11:22:33:44:55:66\n"
              "写入完整 interfaces 文件并更新MAC: 11:22:33:44:55:66\n已更新MAC为: 11:22:33:44:55:66\n"
              "黄灯已常亮（MAC非默认）。\n",
          vars));
  // The number after type= goes with the outcome: 1 where a value was found, here 17 characters
  // long, and 4 with length 0 where there was none. A miss in the hash is followed by a GET on
  // "{pool}:NOPE", so NOPE logs two misses, while D1 and G1 stop at the hash.
  EXPECT_EQ(
      r.err,
      subst(connect +
                "D1\n[redis] HGET {pool} D1 -> type=1 len=17\n"
                "[redis] HGET value: 90:a9:f7:30:00:00\nRedis返回为默认MAC，请确认并重新扫码...\n"
                "未识别到批次号，回退使用扫码中的MAC...\n扫描到默认MAC，请重新扫码...\n" +
                connect +
                "NOPE\n[redis] HGET {pool} NOPE -> type=4 len=0\n[redis] GET {pool}:NOPE -> type=4 len=0\n"
                "[redis] not found or value not parsable as MAC\n"
                "Redis未查询到该批次对应MAC或连接失败，且扫码内容不含显式MAC（如 12:34:56:78:9A:BC），"
                "请重新扫码或确保Redis可用。\n"
                "未识别到批次号，回退使用扫码中的MAC...\n未识别到有效MAC，重试...\n" +
                connect +
                "G1\n[redis] HGET {pool} G1 -> type=1 len=17\n[redis] HGET value: 11:22:33:44:55:66\n"
                "[redis-audit] logged: G1 | 11:22:33:44:55:66\n",
            vars));
  EXPECT_EQ(station.board().interfaces(),
            provtest::e2e::static_file("192.168.172.173", "192.168.172.1", "11:22:33:44:55:66"));
  EXPECT_EQ(station.board().gpio_value(113), "1");
  // One record is expected although two lookups returned a MAC: the refused default from D1 must
  // not be audited.
  const auto audit = redis.lrange("mac_batch_audit_xw");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(provtest::e2e::is_audit_record(audit[0], "G1", "11:22:33:44:55:66", "auto-loop")) << audit[0];
  // The record is also kept in a list of its own for the batch, and the two copies must be
  // identical.
  EXPECT_EQ(redis.lrange("mac_batch_audit_xw:G1"), audit);
}

// ---------------------------------------------------------------------------------------
// The completion of each edition after one good label.

struct CompletionCase {
  // Becomes part of the test name, so it has to be unique in the suite and made of letters, digits
  // or underscores.
  const char* name;
  const char* program;
  std::string label;
  std::string out_tail;  // stdout from the label's own line on
  // Compared with the end of stderr only; what comes earlier, such as the lookup log, is not
  // checked here.
  std::string err_tail;  // stderr, reset-key lines left out
  bool keeps_running;    // macprov idles for ever; macprov-basic ends with 0
  std::string led;       // the build's LED line afterwards
  // True where the MAC comes from the service; a MAC taken from the label itself leaves the audit
  // list empty.
  bool audited;
};

// googletest finds this overload through the parameter's namespace and uses it to describe a row;
// without it the struct would be shown as raw bytes.
void PrintTo(const CompletionCase& c, std::ostream* os) {
  *os << c.program << ": " << c.name;
}

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, LeavesItsLedAndMessagesAndEndsOrIdles) {
  PROV_REQUIRE_PATH_SEAM();
  const CompletionCase& c = GetParam();
  RedisServer redis;
  if (!redis.available()) GTEST_SKIP() << redis.why_unavailable();
  const prov::BuildProfile& profile = *provtest::e2e::program_info(c.program).profile;
  // Seeded for the scan rows too, where the label names no batch and no lookup is expected.
  redis.cmd({"HSET", profile.mapping_pool_default, "Q20250101000001", "11:22:33:44:55:66"});
  Station station;
  Process p(provtest::program_path(c.program), interactive_options(station, redis.port()));
  type_labels(p, {c.label});

  provtest::RunResult r;
  if (c.keeps_running) {
    // An idling program gives no exit to wait for, so the complete tail on stdout marks the end of
    // its work. The pause that follows gives a program that wrongly ends the time to do so before
    // running() is asked.
    ASSERT_TRUE(p.wait_for_output(c.out_tail, 30s)) << p.out_so_far();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(p.running()) << "macprov ended after its work";
    p.close_stdin();  // no further scan is read: end of input changes nothing
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(p.running()) << "macprov read on after its completion";
    // The exit status of a killed program says nothing about its work and is not checked, but its
    // output still goes through the comparisons below.
    r = p.kill_and_wait();
  } else {
    r = p.wait(30s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
  }
  const std::string head = std::string("检测到默认MAC 90:A9:F7:30:00:00，开始等待扫码...\n") + kPrompt;
  EXPECT_EQ(r.out, head + c.out_tail);
  const std::string err = provtest::e2e::without_reset_key_lines(r.err);
  // Takes as many bytes from the end as err_tail has: with 100 bytes of stderr and a tail of 30
  // the comparison starts at 70. The min keeps the start at 0 when stderr is shorter, where a
  // plain subtraction would wrap and make substr throw.
  EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.err_tail.size())), c.err_tail) << err;
  EXPECT_EQ(station.board().gpio_value(profile.led_gpio), c.led);
  EXPECT_EQ(redis.lrange(profile.audit_key_default).size(), c.audited ? 1u : 0u);
  EXPECT_EQ(station.board().interfaces(), provtest::e2e::written_file(profile, "11:22:33:44:55:66"));
}

const std::string kServiceLines =
    "扫码原始内容: Q20250101000001\n识别到批次号: Q20250101000001，正在查询Redis...\n"
    "Redis返回MAC: 11:22:33:44:55:66\n写入完整 interfaces 文件并更新MAC: 11:22:33:44:55:66\n"
    "已更新MAC为: 11:22:33:44:55:66\n";
// Without a batch there is no lookup, so the batch and Redis lines of kServiceLines are absent and
// the write follows the echo directly.
const std::string kScanLines =
    "扫码原始内容: MAC=11:22:33:44:55:66\n写入完整 interfaces 文件并更新MAC: 11:22:33:44:55:66\n"
    "已更新MAC为: 11:22:33:44:55:66\n";
const std::string kPackageOut = "MAC写入成功，开始检查Nimbet3.QIB.dll...\n开始检查Nimbet3.QIB.dll文件...\n";
// The check comes after the write, and its failure is only reported: macprov still goes on to its
// LED line.
const std::string kPackageErr =
    "无法读取远程文件MD5值\n获取远程文件MD5失败\nNimbet3.QIB.dll检查/更新失败，但MAC已成功写入\n";

// The rows pair the source of the MAC with the edition. The LED level is stated in each row
// because it cannot be read off the messages: after a scanned MAC, profiles A and C print the same
// text but leave 0 and 1. macprov's closing line depends on the source instead, with "（MAC非默认）"
// added for a service MAC.
INSTANTIATE_TEST_SUITE_P(
    Editions, Completion,
    ::testing::Values(
        CompletionCase{"ServiceMacTurnsTheLedOffAndIdles", "macprov", "Q20250101000001",
                       kServiceLines + kPackageOut + "文件更新完成，黄灯已常亮（MAC非默认）。\n",
                       "[redis-audit] logged: Q20250101000001 | 11:22:33:44:55:66\n" + kPackageErr, true, "0",
                       true},
        CompletionCase{"ScanMacTurnsTheLedOffAndIdles", "macprov", "MAC=11:22:33:44:55:66",
                       kScanLines + kPackageOut + "文件更新完成，黄灯已常亮。\n",
                       "未识别到批次号，回退使用扫码中的MAC...\n" + kPackageErr, true, "0", false},
        CompletionCase{"ScanMacLeavesLevelZeroInProfileA", "macprov-basic-a", "MAC=11:22:33:44:55:66",
                       kScanLines, "未识别到批次号，回退使用扫码中的MAC...\n", false, "0", false},
        CompletionCase{"ScanMacLeavesLevelOneOnLine114InProfileC", "macprov-basic-c", "MAC=11:22:33:44:55:66",
                       kScanLines, "未识别到批次号，回退使用扫码中的MAC...\n", false, "1", false},
        CompletionCase{"ServiceMacLeavesLevelOneOnLine114InProfileC", "macprov-basic-c", "Q20250101000001",
                       kServiceLines + "黄灯已常亮（MAC非默认）。\n",
                       "[redis-audit] logged: Q20250101000001 | 11:22:33:44:55:66\n", false, "1", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------

TEST(ScanLoop, SurvivesAFailedWriteAndProvisionsOnTheNextScan) {
  PROV_REQUIRE_PATH_SEAM();
  // Root passes ordinary permission bits, so changing the directory's mode would not stop the
  // write; a read-only mount does.
  if (!provtest::is_root()) GTEST_SKIP() << "needs root: a read-only bind mount makes the write fail";
  // A mount table of this test binary's own, so the read-only mount is seen by nobody else.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // A new mount namespace keeps the propagation settings of the old one. Where / is shared, the
  // mounts below would still spread outside, so the whole tree is made private first.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  Station station;
  const std::string dir = station.board().path("/etc/network");
  // Binding the directory onto itself turns it into a mount point, which can be made read-only
  // without touching the file system around it.
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  // MS_RDONLY is ignored when passed along with a plain MS_BIND, so it takes this second call to
  // make the bind mount read-only.
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  // Started after the mounts, the program inherits this namespace and sees the read-only
  // directory. The labels name no batch, so a free port without a server is enough.
  Process p(provtest::program_path("macprov-basic-a"), interactive_options(station, provtest::free_port()));
  type_labels(p, {"MAC=11:22:33:44:55:66"});
  // The last argument makes the wait look at stderr, where this message appears. Once it is there
  // the write has failed, so the remount below cannot come too early.
  ASSERT_TRUE(p.wait_for_output("写入失败，重试...\n", 20s, true)) << p.err_so_far();
  EXPECT_TRUE(p.running());
  EXPECT_EQ(station.board().interfaces().find("11:22:33:44:55:66"), std::string::npos);

  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  // This call counts from one prompt again, and two have been due since the failed write. The
  // second label therefore goes in without waiting for a third prompt, which does not come after a
  // good write.
  type_labels(p, {"MAC=11:22:33:44:55:66", "MAC=11:22:33:44:55:77"});
  const auto r = p.wait(20s);
  ::umount(dir.c_str());
  // The unmount stands before this assertion, so a timeout cannot leave the test with the bind
  // mount still over the board's directory.
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "未识别到批次号，回退使用扫码中的MAC...\n写入失败 " + station.interfaces_path() +
                       "\n写入失败，重试...\n未识别到批次号，回退使用扫码中的MAC...\n");
  EXPECT_EQ(station.board().interfaces(),
            provtest::e2e::static_file("10.10.12.12", "10.10.12.1", "11:22:33:44:55:66"));
  // The second label was never read: the first good write ended the loop.
  EXPECT_EQ(count_of(r.out, "扫码原始内容"), 2u);
}

// ---------------------------------------------------------------------------------------
// The start-up check.

struct StartupCase {
  const char* name;
  const char* program;
  std::string file_mac;  // "" = no interfaces file
  int status;            // -1: keeps running
  std::string out;       // "{path}" is the resolved default interfaces path
  std::string err;
  std::string led;  // "blink": blinking while the scan is awaited
};

void PrintTo(const StartupCase& c, std::ostream* os) {
  *os << c.program << ": " << c.name;
}

class Startup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(Startup, DecidesFromTheInterfacesFile) {
  PROV_REQUIRE_PATH_SEAM();
  const StartupCase& c = GetParam();
  const prov::BuildProfile& profile = *provtest::e2e::program_info(c.program).profile;
  Station station(c.file_mac);
  const std::string before = station.board().interfaces();
  // No Redis server is started: the decision has to come from the interfaces file alone.
  RunOptions opts = interactive_options(station, provtest::free_port());
  Process p(provtest::program_path(c.program), opts);
  provtest::RunResult r;
  const std::map<std::string, std::string> vars = {{"path", station.interfaces_path()}};
  if (c.status < 0) {
    ASSERT_TRUE(p.wait_for_output(subst(c.out, vars), 20s)) << p.out_so_far();
    if (c.led == "blink") {
      EXPECT_TRUE(led_blinks(station.board(), profile.led_gpio));
    } else {
      // With no blinking to sample, this second gives a program that should idle the time to end
      // or to print more, which the checks below would show.
      std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(p.running());
    r = p.kill_and_wait();
  } else {
    r = p.wait(20s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.status);
  }
  EXPECT_EQ(r.out, subst(c.out, vars));
  EXPECT_EQ(provtest::e2e::without_reset_key_lines(r.err), subst(c.err, vars));
  // A blinking line can be caught at either level when the program is killed, so led_blinks above
  // is its check.
  if (c.led != "blink") {
    EXPECT_EQ(station.board().gpio_value(profile.led_gpio), c.led);
  }
  EXPECT_EQ(station.board().interfaces(), before);
}

// Letter case plays no part: aa:bb:cc:dd:ee:ff is reported in upper case, and 90:a9:f7:30:00:00
// counts as the default. On a provisioned board macprov-basic sets its level and ends with 0,
// while macprov tries an upgrade check, skips it when the remote MD5 cannot be read, and idles.
// Without a file both end with 1 and the LED line stays unwritten.
INSTANTIATE_TEST_SUITE_P(
    Boards, Startup,
    ::testing::Values(
        StartupCase{"AProvisionedBoardEndsAtOnceWithLevelZeroInProfileA", "macprov-basic-a",
                    "aa:bb:cc:dd:ee:ff", 0, "当前MAC非默认(AA:BB:CC:DD:EE:FF)，无需更新。\n", "", "0"},
        StartupCase{"AProvisionedBoardEndsAtOnceWithLevelOneInProfileC", "macprov-basic-c",
                    "AA:BB:CC:DD:EE:FF", 0, "当前MAC非默认(AA:BB:CC:DD:EE:FF)，无需更新。\n", "", "1"},
        StartupCase{"AProvisionedBoardRunsTheUpgradeCheckAndIdles", "macprov", "AA:BB:CC:DD:EE:FF", -1,
                    "当前MAC非默认(AA:BB:CC:DD:EE:FF)，无需更新。\n检查程序是否需要升级...\n",
                    "无法读取远程文件MD5值\n获取远程程序文件MD5失败，跳过升级检查\n", "0"},
        StartupCase{"AMissingFileEndsWithOne", "macprov-basic-b", "", 1, "", "无法读取 {path} 中的MAC\n", ""},
        StartupCase{"AMissingFileEndsMacprovWithOne", "macprov", "", 1, "", "无法读取 {path} 中的MAC\n", ""},
        StartupCase{"TheDefaultMacInLowerCaseStartsTheScanLoop", "macprov-basic-a", "90:a9:f7:30:00:00", -1,
                    std::string("检测到默认MAC 90:A9:F7:30:00:00，开始等待扫码...\n") + kPrompt, "",
                    "blink"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Monitor, MacprovMonitorModeLeavesTheBoardToTheResetKeyMonitor) {
  PROV_REQUIRE_PATH_SEAM();
  Station station;
  const std::string before = station.board().interfaces();
  RunOptions opts = interactive_options(station, provtest::free_port());
  opts.args = {"--monitor", "ignored"};
  Process p(provtest::program_path("macprov"), opts);
  // This mode prints nothing to wait for, so two seconds of running without output stand in for a
  // start-up message.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(p.running());
  const auto r = p.kill_and_wait();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(provtest::e2e::without_reset_key_lines(r.err), "");
  // Empty means the line was not written at all, not even with the level of a provisioned board.
  EXPECT_EQ(station.board().gpio_value(113), "");
  EXPECT_EQ(station.board().interfaces(), before);
}

}  // namespace
