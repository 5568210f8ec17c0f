// macprov's reset-key recovery end to end: the real program on a simulated board, the
// test pressing the key by rewriting the gpio63 value file in time, and stubs first on
// PATH for ifdown, ifup, ip, ssh and scp that record their calls. The stub scp stands in
// for the package server: it copies from a directory of the test's own, or fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "package_server_ns.h"
#include "test_support.h"
#include "text/build_profile.h"

namespace {

using namespace std::chrono_literals;
using provtest::appear_in_order;
using provtest::Process;
using provtest::RunOptions;
using provtest::SimBoard;
using provtest::TempDir;

constexpr unsigned kKeyLine = 63;
constexpr unsigned kLedLine = 113;
constexpr const char kInterfaces[] = "/etc/network/interfaces";
constexpr const char kBackup[] = "/etc/network/interfaces.bak";
constexpr const char kLog[] = "/tmp/update_mac_qib_resetkey.log";
constexpr const char kProvisionedMac[] = "90:A9:F7:F0:32:E8";

// The recovery's DHCP file, written out in tests/golden on its own so that a text that
// drifts is caught.
const std::string& dhcp_file() {
  static const std::string text = provtest::golden_text("interfaces-recovery");
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

std::string copy_line() {
  return std::string("resetkey trigger: copy ") + prov::kProfileFull.package_server +
         ":/opt/qib_update_full -> /root/tessarin\n";
}

// The outside programs of the recovery and of the package sync, as shell scripts that
// append "<name> <arguments>" to one calls file. ifdown also keeps a copy of the
// interfaces file as it was at each call, which shows what the restart brought up.
class Stubs {
 public:
  Stubs() {
    const std::string record = "printf '%s\\n' \"$(basename \"$0\") $*\" >> '" + calls_path() + "'\n";
    write("ifdown", record + "n=$(ls '" + dir_.path() +
                        "' | grep -c '^ifdown-' || true)\n"
                        "cat \"$PROV_BOARD_ROOT/etc/network/interfaces\" > '" +
                        dir_.path() + "/ifdown-'\"$n\" 2>/dev/null || true\n");
    write("ifup", record);
    write("ip", record);
    write("ssh", record + "exit 255\n");  // no digest: the main flow's package check fails
    set_copy_fails();
  }

  // scp exits 1 after sleep_s seconds, as when the server's folder is empty.
  void set_copy_fails(int sleep_s = 0) { write("scp", record_scp() + sleep(sleep_s) + "exit 1\n"); }

  // scp copies every non-hidden entry of the requested folder below server_root, and
  // samples the LED line meanwhile to show the blink of the copy.
  void set_copy_from(const std::string& server_root) {
    write("scp", record_scp() +
                     "led=\"$PROV_BOARD_ROOT/sys/class/gpio/gpio113/value\"\n"
                     "for i in 1 2 3 4 5 6 7 8; do cat \"$led\" >> '" +
                     dir_.path() +
                     "/led-during-copy'; "
                     "sleep 0.05; done\n"
                     "eval \"last=\\${$#}\"\n"
                     "for a in \"$@\"; do case \"$a\" in *:/*) src=\"${a#*:}\";; esac; done\n"
                     "set -- '" +
                     server_root +
                     "'\"${src%/\\*}\"/*\n"
                     "[ -e \"$1\" ] || exit 1\n"
                     "exec cp -r \"$@\" \"$last\"\n");
  }

  // Replaces one tool with a script that records its call, then runs body.
  void set_tool(const std::string& name, const std::string& body) {
    write(name, "printf '%s\\n' \"$(basename \"$0\") $*\" >> '" + calls_path() + "'\n" + body);
  }

  // The real ssh and scp from then on: only the network tools stay stubs.
  void use_real_ssh() {
    std::remove((dir_ / "bin/ssh").c_str());
    std::remove((dir_ / "bin/scp").c_str());
  }

  // Writes the sshpass of the board: with a password build the copy runs through it.
  void install_sshpass(const SimBoard& board) const {
    provtest::write_text(board.path("/opt/sshpass_arm64"),
                         "#!/bin/sh\n[ \"$1\" = -e ] && shift\nexec \"$@\"\n", 0755);
  }

  std::string path_env() const {
    const char* path = std::getenv("PATH");
    return dir_ / "bin" + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }
  std::vector<std::string> calls() const { return lines_of(provtest::read_file(calls_path()).value_or("")); }
  std::vector<std::string> calls_of(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.rfind(name + " ", 0) == 0) out.push_back(c);
    }
    return out;
  }
  std::string interfaces_at_ifdown(int n) const {
    return provtest::read_file(dir_ / ("ifdown-" + std::to_string(n))).value_or("<no such call>");
  }
  std::string led_during_copy() const { return provtest::read_file(dir_ / "led-during-copy").value_or(""); }

 private:
  std::string calls_path() const { return dir_ / "calls"; }
  std::string record_scp() const { return "printf '%s\\n' \"scp $*\" >> '" + calls_path() + "'\n"; }
  static std::string sleep(int s) { return s > 0 ? "sleep " + std::to_string(s) + "\n" : ""; }
  void write(const std::string& name, const std::string& body) {
    provtest::write_text(dir_ / ("bin/" + name), "#!/bin/sh\n" + body, 0755);
  }
  TempDir dir_;
};

class ResetKeyRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    board_.add_gpio(kKeyLine);
    board_.add_gpio(kLedLine);
    set_key('1');
    board_.write_interfaces(kProvisionedMac);
    original_ = board_.interfaces();
    // The board application's directory, where every copy lands.
    provtest::make_dirs(board_.path("/root/tessarin"));
    stubs_.install_sshpass(board_);
    // An earlier run's entries stay.
    provtest::write_text(board_.path(kLog), "earlier run\n");
  }

  RunOptions options(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env["PROV_BOARD_ROOT"] = board_.root();
    o.env["PATH"] = stubs_.path_env();
    o.timeout = 60s;
    return o;
  }

  // The value file is replaced whole, so the monitor never reads a half-written one.
  void set_key(char level) {
    const std::string value = board_.path("/sys/class/gpio/gpio63/value");
    provtest::write_text(value + ".new", std::string(1, level));
    ASSERT_EQ(std::rename((value + ".new").c_str(), value.c_str()), 0);
  }

  // Four presses of 120 ms, 100 ms apart, the last one held: well inside the 350 ms
  // windows even on a loaded machine.
  void press_pattern(std::chrono::milliseconds hold = 2000ms) {
    for (int i = 0; i < 4; ++i) {
      set_key('0');
      std::this_thread::sleep_for(i == 3 ? hold : 120ms);
      set_key('1');
      std::this_thread::sleep_for(100ms);
    }
  }

  // The pattern, and the recovery it starts. The suite's tests run alone (RUN_SERIAL), so
  // no parallel run stretches a gap past the 350 ms window: a pattern that starts no
  // recovery is the monitor's fault.
  void trigger_recovery() {
    press_pattern();
    if (!wait_for_log("resetkey trigger: backup network config\n", 5000ms)) {
      FAIL() << "the recovery pattern (4 presses of 120 ms, 100 ms apart, the last one held 2 s) started "
                "no recovery within 5 s:\n"
             << log();
    }
  }

  std::string log() const { return provtest::read_file(board_.path(kLog)).value_or("<missing>"); }

  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The monitor has calibrated with the key up.
  void wait_until_watching(const Process& p) const {
    ASSERT_TRUE(p.wait_for_output("resetkey init ok: released=1 pressed=0\n", 10s, true)) << p.err_so_far();
  }

  SimBoard board_;
  Stubs stubs_;
  std::string original_;
};

TEST_F(ResetKeyRecovery, APatternInMonitorModeSwitchesToDhcpCopiesTheFullPackageAndRestores) {
  TempDir server;
  provtest::write_text(server / "opt/qib_update_full/Nimbet3.QIB.dll", "full package\n");
  provtest::write_text(server / "opt/qib_update_full/lib/plugin.so", "plugin\n");
  provtest::write_text(server / "opt/qib_update_full/.hidden", "not copied\n");
  provtest::write_text(server / "opt/qib_update/Nimbet3.QIB.dll", "update package\n");
  stubs_.set_copy_from(server.path());
  provtest::write_text(board_.path("/root/tessarin/local-only"), "stays\n");

  Process p(provtest::program_path("macprov"), options({"--monitor"}));
  wait_until_watching(p);
  ASSERT_NO_FATAL_FAILURE(trigger_recovery());
  ASSERT_TRUE(wait_for_log("network interface restarted\n", 30s)) << log() << p.err_so_far();
  const auto r = p.kill_and_wait();

  EXPECT_EQ(log(),
            "earlier run\n"
            "resetkey monitor start\n"
            "resetkey init ok: released=1 pressed=0\n"
            "resetkey trigger: backup network config\n"
            "network config backed up\n"
            "network config changed to DHCP\n"
            "restarting network interface...\n" +
                copy_line() +
                "resetkey copy ok\n"
                "restoring network config...\n"
                "network config restored\n"
                "network interface restarted\n");
  EXPECT_TRUE(appear_in_order(
      r.err, {"resetkey monitor start\n", "resetkey init ok: released=1 pressed=0\n",
              "resetkey trigger: backup network config\n", "restarting network interface...\n", copy_line(),
              "restoring network config...\n"}));
  for (const char* log_only :
       {"network config backed up", "network config changed to DHCP", "resetkey copy ok",
        "network config restored", "network interface restarted"}) {
    EXPECT_EQ(r.err.find(log_only), std::string::npos) << log_only;
  }
  // The main thread of monitor mode says nothing.
  EXPECT_EQ(r.out.find("检测到"), std::string::npos);
  // The copy's progress reaches a pipe while the monitor waits for the key to be let go,
  // not only at the idle main thread's next flush a minute later (or never, at a kill).
  EXPECT_EQ(r.out, std::string("正在复制远程目录: ") + prov::kProfileFull.package_server +
                       ":/opt/qib_update_full -> " + board_.path("/root/tessarin") +
                       "\n远程目录复制完成\n正在同步文件系统...\n文件系统同步完成\n");

  // Network: DHCP during the copy, the backup put back afterwards, restarts around it.
  EXPECT_EQ(stubs_.interfaces_at_ifdown(0), dhcp_file());
  EXPECT_EQ(stubs_.interfaces_at_ifdown(1), original_);
  EXPECT_EQ(provtest::read_file(board_.path(kBackup)).value_or("<missing>"), original_);
  EXPECT_EQ(board_.interfaces(), original_);
  const auto calls = stubs_.calls();
  std::vector<std::string> network;
  for (const auto& c : calls) {
    if (c.rfind("scp ", 0) != 0) network.push_back(c);
  }
  EXPECT_EQ(network, (std::vector<std::string>{"ifdown eth0 --force", "ifup eth0", "ip addr flush dev eth0",
                                               "ifdown eth0 --force", "ifup eth0"}));

  // The full package, not the update directory; hidden files stay behind, local ones stay.
  ASSERT_EQ(stubs_.calls_of("scp").size(), 1u);
  EXPECT_NE(stubs_.calls_of("scp")[0].find("/opt/qib_update_full/"), std::string::npos);
  EXPECT_EQ(provtest::read_file(board_.path("/root/tessarin/Nimbet3.QIB.dll")).value_or(""),
            "full package\n");
  EXPECT_EQ(provtest::read_file(board_.path("/root/tessarin/lib/plugin.so")).value_or(""), "plugin\n");
  EXPECT_FALSE(provtest::exists(board_.path("/root/tessarin/.hidden")));
  EXPECT_TRUE(provtest::exists(board_.path("/root/tessarin/local-only")));

  // LED: the fast blink during the copy, "0" at the end; the key line is an input.
  const std::string during = stubs_.led_during_copy();
  EXPECT_NE(during.find('1'), std::string::npos) << during;
  EXPECT_NE(during.find('0'), std::string::npos) << during;
  EXPECT_EQ(board_.gpio_value(kLedLine), "0");
  EXPECT_EQ(board_.gpio_direction(kLedLine), "out");
  EXPECT_EQ(board_.gpio_direction(kKeyLine), "in");
}

TEST_F(ResetKeyRecovery, TheLedStaysOnForTwoSecondsAfterAGoodCopy) {
  TempDir server;
  provtest::write_text(server / "opt/qib_update_full/Nimbet3.QIB.dll", "full package\n");
  stubs_.set_copy_from(server.path());
  provtest::make_dirs(board_.path("/root/tessarin"));
  Process p(provtest::program_path("macprov"), options({"--monitor"}));
  wait_until_watching(p);
  ASSERT_NO_FATAL_FAILURE(trigger_recovery());
  // The fast blink never shows "1" for longer than 100 ms; the steady on after the copy
  // shows it for 2 s, before "resetkey copy ok" is logged.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + 30s;
  Clock::time_point on_since{};
  Clock::duration longest_on{};
  bool logged = false;
  while (!logged && Clock::now() < deadline) {
    logged = log().find("resetkey copy ok\n") != std::string::npos;
    const auto now = Clock::now();
    if (board_.gpio_value(kLedLine) == "1") {
      if (on_since == Clock::time_point{}) on_since = now;
      longest_on = std::max(longest_on, now - on_since);
    } else {
      on_since = {};
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(logged) << log() << p.err_so_far();
  EXPECT_GE(longest_on, 1500ms);
  EXPECT_EQ(board_.gpio_value(kLedLine), "0");
}

TEST_F(ResetKeyRecovery, AFailedCopyTurnsTheLedOffAndRestoresTheNetwork) {
  stubs_.set_copy_fails();
  Process p(provtest::program_path("macprov"), options({"--monitor"}));
  wait_until_watching(p);
  ASSERT_NO_FATAL_FAILURE(trigger_recovery());
  ASSERT_TRUE(wait_for_log("network config restored after failure\n", 30s)) << log() << p.err_so_far();
  const auto r = p.kill_and_wait();

  EXPECT_EQ(log(),
            "earlier run\n"
            "resetkey monitor start\n"
            "resetkey init ok: released=1 pressed=0\n"
            "resetkey trigger: backup network config\n"
            "network config backed up\n"
            "network config changed to DHCP\n"
            "restarting network interface...\n" +
                copy_line() +
                "resetkey copy failed\n"
                "copy failed, restoring network config...\n"
                "network config restored after failure\n");
  EXPECT_TRUE(appear_in_order(
      r.err, {copy_line(), "复制远程目录失败，返回码: 256\n", "copy failed, restoring network config...\n"}));
  EXPECT_EQ(board_.interfaces(), original_);
  EXPECT_EQ(stubs_.interfaces_at_ifdown(1), original_);
  EXPECT_EQ(stubs_.calls_of("ip"), std::vector<std::string>{"ip addr flush dev eth0"});
  EXPECT_EQ(stubs_.calls_of("ifdown").size(), 2u);
  EXPECT_EQ(board_.gpio_value(kLedLine), "0");
}

TEST_F(ResetKeyRecovery, AFailedBackupLeavesTheNetworkAloneAndNeverRestoresAnOlderBackup) {
  // No interfaces file to back up; a backup of an earlier recovery carries an old MAC.
  ASSERT_EQ(std::remove(board_.path(kInterfaces).c_str()), 0);
  const std::string stale = "hwaddress ether 90:A9:F7:30:00:00\n";
  provtest::write_text(board_.path(kBackup), stale);
  stubs_.set_copy_fails();

  Process p(provtest::program_path("macprov"), options({"--monitor"}));
  wait_until_watching(p);
  ASSERT_NO_FATAL_FAILURE(trigger_recovery());
  ASSERT_TRUE(wait_for_log("network config not restored", 20s)) << log() << p.err_so_far();
  const auto r = p.kill_and_wait();

  EXPECT_EQ(log(),
            "earlier run\n"
            "resetkey monitor start\n"
            "resetkey init ok: released=1 pressed=0\n"
            "resetkey trigger: backup network config\n" +
                copy_line() +
                "resetkey copy failed\n"
                "copy failed, restoring network config...\n"
                "network config not restored: no backup made by this recovery\n");
  EXPECT_EQ(r.err.find("restarting network interface"), std::string::npos);
  EXPECT_FALSE(provtest::exists(board_.path(kInterfaces))) << "no DHCP file and no restore";
  EXPECT_EQ(provtest::read_file(board_.path(kBackup)).value_or(""), stale);
  EXPECT_EQ(stubs_.calls_of("scp").size(), 1u) << "the copy still runs";
  EXPECT_TRUE(stubs_.calls_of("ifdown").empty());
  EXPECT_TRUE(stubs_.calls_of("ip").empty());
}

TEST_F(ResetKeyRecovery, AKeyHeldThroughTheRecoveryStartsNoSecondOne) {
  stubs_.set_copy_fails();
  Process p(provtest::program_path("macprov"), options({"--monitor"}));
  wait_until_watching(p);
  // The fourth press is kept down until well after the recovery has ended.
  std::thread presser([&] { press_pattern(9000ms); });
  const bool done = wait_for_log("network config restored after failure\n", 30s);
  presser.join();
  ASSERT_TRUE(done) << log();
  // Let go, then wait as long as another recovery would take to start.
  std::this_thread::sleep_for(2000ms);
  p.kill_and_wait();
  std::size_t triggers = 0;
  for (const auto& line : lines_of(log()))
    triggers += line == "resetkey trigger: backup network config" ? 1 : 0;
  EXPECT_EQ(triggers, 1u) << log();
}

TEST_F(ResetKeyRecovery, AnUnreadableKeyLineIsSetUpAgainAndLoggedEachTime) {
  ASSERT_EQ(std::remove(board_.path("/sys/class/gpio/gpio63/value").c_str()), 0);
  Process p(provtest::program_path("macprov"), options({"--monitor"}));
  // One attempt about every 300 ms.
  std::this_thread::sleep_for(2000ms);
  set_key('1');
  ASSERT_TRUE(p.wait_for_output("resetkey init ok: released=1 pressed=0\n", 10s, true)) << p.err_so_far();
  const auto r = p.kill_and_wait();
  std::size_t failures = 0;
  for (const auto& line : lines_of(log()))
    failures += line == "resetkey value read failed, re-init gpio" ? 1 : 0;
  EXPECT_GE(failures, 3u) << log();
  EXPECT_LE(failures, 12u) << log();
  EXPECT_EQ(r.err.find("read failed"), std::string::npos) << "log only";
}

TEST_F(ResetKeyRecovery, AOneShotRunThatEndsDuringARecoveryWaitsForIt) {
  // The lookup of the batch number goes to a server that never answers: the main flow
  // is busy, holding nothing, until its command time-out; then it has no MAC and ends.
  // The recovery started meanwhile takes longer (the copy alone takes 8 s).
  provtest::SilentServer silent;
  stubs_.set_copy_fails(8);
  RunOptions o = options({"Q20250101000001"});
  o.env["REDIS_HOST"] = "127.0.0.1";
  o.env["REDIS_PORT"] = std::to_string(silent.port());
  Process p(provtest::program_path("macprov"), o);
  wait_until_watching(p);
  ASSERT_NO_FATAL_FAILURE(trigger_recovery());
  ASSERT_TRUE(wait_for_log("resetkey trigger: backup network config\n", 10s)) << log();

  // The main flow gives up on the mapping service while the recovery copies.
  ASSERT_TRUE(p.wait_for_output("Redis未查询到该批次对应MAC或连接失败", 30s, true))
      << p.out_so_far() << p.err_so_far();
  EXPECT_TRUE(p.running()) << "ended in the middle of the recovery:\n" << log();
  const auto r = p.wait(40s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2);
  const std::string final_log = log();
  EXPECT_NE(final_log.find("network config restored after failure\n"), std::string::npos)
      << "the process ended before the recovery did:\n"
      << final_log;
  EXPECT_EQ(board_.interfaces(), original_) << "left on the recovery's DHCP file";
}

TEST_F(ResetKeyRecovery, AScanDuringARecoveryIsWrittenAfterTheRestore) {
  // Interactive mode on an unprovisioned board: the main thread's slow blink runs while
  // the monitor stops it for its own fast blink; the scan that arrives meanwhile is
  // written only once the recovery has put the old file back, so it is not lost. Under
  // TSan this is also the check that the two threads share the LED soundly.
  board_.write_interfaces(SimBoard::kDefaultMac);
  original_ = board_.interfaces();
  stubs_.set_copy_fails(2);
  RunOptions o = options({});
  o.env["SCANNER_FORCE_STDIN"] = "1";
  o.stdin_pipe = true;
  Process p(provtest::program_path("macprov"), o);
  ASSERT_TRUE(p.wait_for_output("开始等待扫码", 10s)) << p.out_so_far() << p.err_so_far();
  wait_until_watching(p);
  ASSERT_NO_FATAL_FAILURE(trigger_recovery());
  ASSERT_TRUE(wait_for_log("network config changed to DHCP\n", 10s)) << log();
  p.write_stdin(std::string(kProvisionedMac) + "\n");
  ASSERT_TRUE(wait_for_log("network config restored after failure\n", 30s)) << log();
  ASSERT_TRUE(p.wait_for_output("已更新MAC为", 10s)) << p.out_so_far() << p.err_so_far();
  std::this_thread::sleep_for(500ms);
  const auto r = p.kill_and_wait();

  EXPECT_NE(board_.interfaces().find(std::string("hwaddress ether ") + kProvisionedMac + "\n"),
            std::string::npos)
      << board_.interfaces();
  EXPECT_NE(board_.interfaces(), dhcp_file());
  EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
}

// Without its monitor thread macprov says why; in --monitor mode, where the process exists
// for the monitor alone, it ends with status 1 (the unit's Restart= tries again) instead
// of idling for ever; the other modes go on without it. Thread creation is made to fail
// by a stack limit that is also the default thread stack size, and one no machine can map.
TEST_F(ResetKeyRecovery, AMonitorThatCannotStartIsReportedAndEndsMonitorMode) {
  RunOptions o = options({"--monitor"});
  o.stack_limit = 1ULL << 42;
  o.timeout = 30s;
  const auto monitor = provtest::run_program(provtest::program_path("macprov"), o);
  if (monitor.err.find("resetkey monitor start") != std::string::npos) {
    GTEST_SKIP() << "thread creation could not be made to fail here";
  }
  // The ThreadSanitizer runtime cannot start a program under such a limit at all.
  if (monitor.signal != 0 && monitor.err.empty()) {
    GTEST_SKIP() << "the program cannot start under this stack limit here (signal " << monitor.signal << ")";
  }
  EXPECT_FALSE(monitor.timed_out) << "idled without its monitor";
  EXPECT_EQ(monitor.exit_code, 1);
  EXPECT_EQ(monitor.err, std::string("resetkey monitor not started: ") + std::strerror(EAGAIN) + "\n");
  EXPECT_EQ(monitor.out, "");

  // One-shot mode provisions without it: a scan with no batch and no MAC ends with 2.
  o.args = {"no label here", board_.path(kInterfaces)};
  const auto one_shot = provtest::run_program(provtest::program_path("macprov"), o);
  EXPECT_EQ(one_shot.exit_code, 2);
  EXPECT_EQ(
      one_shot.err.rfind(std::string("resetkey monitor not started: ") + std::strerror(EAGAIN) + "\n", 0), 0U)
      << one_shot.err;
}

// A package server that takes the connection and never speaks: the start-up upgrade
// check holds the board files lock while its ssh waits. It fails in bounded time, on its
// written failure path, and the recovery pressed meanwhile runs once the lock is free;
// its own copy fails the same way and the network is put back. Real ssh and scp against
// a listener in a private network namespace; root only.
TEST_F(ResetKeyRecovery, AServerThatNeverAnswersFailsTheUpgradeCheckInBoundedTimeAndTheQueuedRecoveryRuns) {
  if (!provtest::is_root())
    GTEST_SKIP() << "needs root: a private network namespace with a listener on port 22";
  if (provtest::programs_run_emulated())
    GTEST_SKIP() << "macprov runs through nsenter, which the emulator cannot wrap";
  provtest::e2e::SilentPackageServerNs silent;
  ASSERT_TRUE(silent.ready()) << silent.why_not_ready();
  stubs_.use_real_ssh();
  provtest::write_text(board_.path(prov::kProfileFull.package_known_hosts), "");
  RunOptions o = options(silent.runner_args(provtest::program_path("macprov"), {}));
  o.timeout = 120s;
  Process p(silent.runner(), o);
  wait_until_watching(p);
  ASSERT_TRUE(p.wait_for_output("检查程序是否需要升级...\n", 10s)) << p.out_so_far() << p.err_so_far();
  const auto asked = std::chrono::steady_clock::now();

  // Pressed while the digest command waits: the recovery queues behind the lock.
  press_pattern();
  EXPECT_EQ(log().find("resetkey trigger"), std::string::npos) << "ran beside the upgrade check:\n" << log();
  ASSERT_TRUE(p.wait_for_output("获取远程程序文件MD5失败，跳过升级检查\n", 40s, true))
      << p.out_so_far() << p.err_so_far();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_TRUE(appear_in_order(p.err_so_far(),
                              {"无法读取远程文件MD5值\n", "获取远程程序文件MD5失败，跳过升级检查\n"}));

  ASSERT_TRUE(wait_for_log("resetkey trigger: backup network config\n", 10s))
      << "the recovery did not run once the lock was free (or the pattern was spoilt):\n"
      << log();
  const auto copying = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_log("network config restored after failure\n", 40s)) << log() << p.err_so_far();
  EXPECT_LT(std::chrono::steady_clock::now() - copying, 30s);
  const auto r = p.kill_and_wait();
  EXPECT_NE(r.err.find("复制远程目录失败，返回码: "), std::string::npos) << r.err;
  EXPECT_EQ(board_.interfaces(), original_);
}

// --- The interfaces file survives a failure at any step of the recovery -----------------

// Each row injects one failure at one step: a full file system, a read-only one, the
// process killed in the middle of a write (a file-size limit ends it with SIGXFSZ at a
// chosen byte, as a SIGKILL or a power cut would at that moment) or killed with SIGKILL
// between steps. Afterwards the interfaces file holds the old text or the DHCP text, whole.
// The board's /etc/network is a small tmpfs of a private mount namespace; root only.
enum class Inject {
  fill_before,             // no room for anything before the pattern
  fill_leaving_backup,     // room for the backup only
  size_limit_before,       // writes past the limit kill the process, from the start
  sigkill_at_restart,      // ifdown (right after the DHCP write) kills the process
  fill_during_copy,        // the copy fills the file system, then succeeds
  size_limit_during_copy,  // the copy sets the limit, then succeeds
  read_only_during_copy,   // the copy remounts the file system read-only, then fails
  size_limit_copy_fails,   // the copy sets the limit, then fails
};

struct DurabilityCase {
  const char* name;
  Inject inject;
  bool small_original;  // else about 9 KB (three pages)
  bool expect_dhcp;     // else the old text
};

void PrintTo(const DurabilityCase& c, std::ostream* os) {
  *os << c.name;
}

class RecoveryDurability : public ResetKeyRecovery, public ::testing::WithParamInterface<DurabilityCase> {
 protected:
  static constexpr std::size_t kPage = 4096;

  // The ancestor of the calling tool that is macprov.
  static std::string find_macprov() {
    return "p=$PPID; while [ \"$p\" -gt 1 ] && [ \"$(cat /proc/$p/comm)\" != macprov ]; do "
           "p=$(awk '{print $4}' /proc/$p/stat); done\n";
  }

  std::string netdir() const { return board_.path("/etc/network"); }
  // A path of the board as the namespace sees it.
  std::string inside(pid_t holder, const std::string& path) const {
    return "/proc/" + std::to_string(holder) + "/root" + path;
  }

  static void fill(const std::string& dir, std::size_t leave_pages) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
    const std::size_t free_pages = vfs.f_bavail * vfs.f_frsize / kPage;
    ASSERT_GE(free_pages, leave_pages);
    const std::string chunk(kPage, 'f');
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < free_pages - leave_pages; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::close(fd);
  }

  static void limit_file_size(pid_t pid, rlim_t bytes) {
    const rlimit fsize{bytes, bytes};
    const rlimit core{0, 0};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &fsize, nullptr), 0);
    ASSERT_EQ(::prlimit(pid, RLIMIT_CORE, &core, nullptr), 0);
  }

  static pid_t child_of(pid_t pid) {
    const std::string kids =
        provtest::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children")
            .value_or("");
    return kids.empty() ? 0 : static_cast<pid_t>(std::stol(kids));
  }
};

TEST_P(RecoveryDurability, TheInterfacesFileIsTheOldOrTheNewTextNeverACutOne) {
  if (!provtest::is_root()) GTEST_SKIP() << "needs root: a private mount namespace with a small tmpfs";
  if (provtest::programs_run_emulated())
    GTEST_SKIP() << "macprov runs through unshare, which the emulator cannot wrap";
  const DurabilityCase& c = GetParam();
  std::string old_text;
  if (c.small_original) {
    old_text =
        "auto eth0\niface eth0 inet static\n  address 10.10.12.12\n  hwaddress ether 90:A9:F7:F0:32:E8\n";
  } else {
    old_text = "# board network\n";
    while (old_text.size() < 9000) old_text += "# kept comment line of the board's own interfaces file\n";
    old_text += "auto eth0\niface eth0 inet static\n  hwaddress ether 90:A9:F7:F0:32:E8\n";
  }
  TempDir stage;
  provtest::write_text(stage / "interfaces", old_text);

  const std::string dir = netdir();
  // Below the old text (or, for the small one, below the DHCP text but above the old text
  // and the log), so that the write of the step under test is the one that is cut short.
  const rlim_t limit = c.small_original ? 250 : 4096;
  const std::string prlimit_self =
      find_macprov() + "prlimit --pid \"$p\" --fsize=" + std::to_string(limit) + " --core=0\n";
  switch (c.inject) {
    case Inject::sigkill_at_restart:
      stubs_.set_tool("ifdown", find_macprov() + "kill -9 \"$p\"\n");
      break;
    case Inject::fill_during_copy:
      stubs_.set_tool("scp", "cat /dev/zero > '" + dir + "/filler' 2>/dev/null\nexit 0\n");
      break;
    case Inject::size_limit_during_copy:
      stubs_.set_tool("scp", prlimit_self + "exit 0\n");
      break;
    case Inject::read_only_during_copy:
      stubs_.set_tool("scp", "mount -o remount,ro '" + dir + "'\nexit 1\n");
      break;
    case Inject::size_limit_copy_fails:
      stubs_.set_tool("scp", prlimit_self + "exit 1\n");
      break;
    default:
      stubs_.set_copy_fails();
  }

  // The shell holds the namespace open after macprov has ended, until its input closes.
  RunOptions o =
      options({"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
               "set -e; mount -t tmpfs -o size=64k,mode=0755 tmpfs \"$1\"; cp \"$2\" \"$1/interfaces\"; "
               "shift 2; set +e; \"$@\"; echo \"exit=$?\"; cat >/dev/null",
               "sh", dir, stage / "interfaces", provtest::program_path("macprov"), "--monitor"});
  o.stdin_pipe = true;
  Process p("/usr/bin/unshare", o);
  wait_until_watching(p);
  const pid_t holder = p.pid();
  const std::string iface = inside(holder, board_.path(kInterfaces));
  ASSERT_EQ(provtest::read_file(iface).value_or("<missing>"), old_text);

  switch (c.inject) {
    case Inject::fill_before:
      ASSERT_NO_FATAL_FAILURE(fill(inside(holder, dir), 0));
      break;
    case Inject::fill_leaving_backup:
      ASSERT_NO_FATAL_FAILURE(fill(inside(holder, dir), (old_text.size() + kPage - 1) / kPage));
      break;
    case Inject::size_limit_before: {
      const pid_t macprov = child_of(holder);
      ASSERT_GT(macprov, 0);
      ASSERT_NO_FATAL_FAILURE(limit_file_size(macprov, limit));
      break;
    }
    default:
      break;
  }

  press_pattern();
  // The run ends with the process killed, or with the restore done or refused.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    const std::string l = log();
    ended = p.out_so_far().find("exit=") != std::string::npos ||
            l.find("network interface restarted\n") != std::string::npos ||
            l.find("network config restored after failure\n") != std::string::npos ||
            l.find("network config not restored") != std::string::npos ||
            l.find("restoring network config...\n") != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ended) << "no recovery ran (or it hung):\n" << log() << p.err_so_far();
  // A refused restore says nothing more: give it the moment it takes.
  std::this_thread::sleep_for(1500ms);
  const std::string now = provtest::read_file(iface).value_or("<missing>");
  const auto r = p.kill_and_wait();

  EXPECT_TRUE(now == old_text || now == dhcp_file()) << "cut interfaces file (" << now.size() << " bytes):\n"
                                                     << now.substr(0, 400) << "\nlog:\n"
                                                     << log();
  EXPECT_EQ(now, c.expect_dhcp ? dhcp_file() : old_text) << log() << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RecoveryDurability,
    ::testing::Values(
        DurabilityCase{"BackupOnAFullFileSystem", Inject::fill_before, false, false},
        DurabilityCase{"BackupKilledMidWrite", Inject::size_limit_before, false, false},
        DurabilityCase{"DhcpWriteOnAFullFileSystem", Inject::fill_leaving_backup, false, false},
        DurabilityCase{"DhcpWriteKilledMidWrite", Inject::size_limit_before, true, false},
        DurabilityCase{"SigkillRightAfterTheDhcpWrite", Inject::sigkill_at_restart, false, true},
        DurabilityCase{"RestoreOnAFullFileSystem", Inject::fill_during_copy, false, true},
        DurabilityCase{"RestoreKilledMidWrite", Inject::size_limit_during_copy, false, true},
        DurabilityCase{"RestoreAfterFailureOnAReadOnlyMount", Inject::read_only_during_copy, false, true},
        DurabilityCase{"RestoreAfterFailureKilledMidWrite", Inject::size_limit_copy_fails, false, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The same recovery with the real sshpass, ssh and scp against a real sshd in a private
// namespace (package_server_ns.sh). Root only, and only in a build whose site settings
// carry a package password: scripts/ci.d/30-package-sync.sh makes one and names its site
// file in PROV_PKGSYNC_SITE_FILE.
class ResetKeyWithPackageServer : public ResetKeyRecovery {
 protected:
  static void SetUpTestSuite() {
    password_ = std::make_unique<std::string>(provtest::e2e::package_password_from_site_file());
    if (password_->empty() || !provtest::is_root()) return;
    server_ = std::make_unique<provtest::e2e::PackageServerNs>(*password_);
  }
  static void TearDownTestSuite() {
    server_.reset();
    password_.reset();
  }

  void SetUp() override {
    ResetKeyRecovery::SetUp();
    if (IsSkipped()) return;
    if (!provtest::is_root())
      GTEST_SKIP() << "needs root: sshd runs in a private network and mount namespace";
    if (password_->empty()) {
      GTEST_SKIP()
          << "no package password: run through scripts/ci.d/30-package-sync.sh (PROV_PKGSYNC_SITE_FILE "
             "names the site file of a build made with one)";
    }
    ASSERT_EQ(*password_, prov::kProfileFull.package_password)
        << "the site file is not the one this build used";
    ASSERT_TRUE(server_->ready()) << server_->why_not_ready();
    stubs_.use_real_ssh();
    std::filesystem::remove(board_.path("/opt/sshpass_arm64"));
    std::filesystem::create_symlink("/usr/bin/sshpass", board_.path("/opt/sshpass_arm64"));
    provtest::write_text(board_.path(prov::kProfileFull.package_known_hosts),
                         provtest::read_file(server_->known_hosts()).value_or(""));
    provtest::make_dirs(board_.path("/root/tessarin"));
  }

  void server_file(const std::string& path, const std::string& text) {
    provtest::write_text(server_->server_path(path), text);
  }

  static inline std::unique_ptr<std::string> password_;
  static inline std::unique_ptr<provtest::e2e::PackageServerNs> server_;
};

TEST_F(ResetKeyWithPackageServer, CopiesTheFullPackageDirectoryFromTheServer) {
  server_file("/opt/qib_update_full/Nimbet3.QIB.dll", "full\n");
  server_file("/opt/qib_update_full/lib/deep/part.bin", "part\n");
  server_file("/opt/qib_update_full/.hidden", "h\n");
  server_file("/opt/qib_update/Nimbet3.QIB.dll", "update\n");

  RunOptions o = options(server_->runner_args(provtest::program_path("macprov"), {"--monitor"}));
  Process p(server_->runner(), o);
  wait_until_watching(p);
  ASSERT_NO_FATAL_FAILURE(trigger_recovery());
  ASSERT_TRUE(wait_for_log("network interface restarted\n", 60s)) << log() << p.err_so_far();
  const auto r = p.kill_and_wait();

  EXPECT_NE(log().find(copy_line() + "resetkey copy ok\n"), std::string::npos) << log();
  EXPECT_EQ(provtest::read_file(board_.path("/root/tessarin/Nimbet3.QIB.dll")).value_or(""), "full\n");
  EXPECT_EQ(provtest::read_file(board_.path("/root/tessarin/lib/deep/part.bin")).value_or(""), "part\n");
  EXPECT_FALSE(provtest::exists(board_.path("/root/tessarin/.hidden")));
  EXPECT_EQ(stubs_.interfaces_at_ifdown(0), dhcp_file());
  EXPECT_EQ(board_.interfaces(), original_);
  EXPECT_EQ(board_.gpio_value(kLedLine), "0");
  EXPECT_EQ(r.err.find(*password_), std::string::npos);
}

// The server stops answering in the middle of the start-up upgrade copy (its sshd
// processes stopped with SIGSTOP): the copy fails within 30 s on its written failure
// path, the lock is let go, and the recovery pressed meanwhile runs and, with the server
// answering again, copies the full package.
TEST_F(ResetKeyWithPackageServer,
       AServerStoppedInTheMiddleOfACopyFailsItInBoundedTimeAndTheQueuedRecoveryRuns) {
  // Enough files that the copy is still running when the first of them has arrived.
  const std::string chunk(64 * 1024, 'u');
  for (int i = 0; i < 300; ++i)
    server_file("/opt/qib_update/part" + std::to_string(1000 + i) + ".bin", chunk);
  server_file("/opt/qib_update/Nimbet3.QIB.dll", "update\n");
  server_file("/opt/qib_update_full/Nimbet3.QIB.dll", "full\n");

  RunOptions o = options(server_->runner_args(provtest::program_path("macprov"), {}));
  o.timeout = 180s;
  Process p(server_->runner(), o);
  wait_until_watching(p);

  // SIGCONT on every way out, so that the suite's server keeps serving.
  struct Resume {
    const provtest::e2e::PackageServerNs& server;
    ~Resume() { server.signal_sshd(SIGCONT); }
  } resume{*server_};
  // The copy lands in the staging folder; nothing reaches the application before it ends.
  const std::string first = board_.path("/root/tessarin/.incoming/part1000.bin");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!provtest::exists(first) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(provtest::exists(first)) << p.out_so_far() << p.err_so_far();
  ASSERT_GT(server_->signal_sshd(SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_FALSE(provtest::exists(board_.path("/root/tessarin/.incoming/part1299.bin")))
      << "the copy ended before the stop";
  EXPECT_FALSE(provtest::exists(board_.path("/root/tessarin/part1000.bin")));

  press_pattern();
  EXPECT_EQ(log().find("resetkey trigger"), std::string::npos) << "ran beside the copy:\n" << log();
  ASSERT_TRUE(p.wait_for_output("程序升级检查失败\n", 40s, true)) << p.out_so_far() << p.err_so_far();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 30s);
  EXPECT_TRUE(appear_in_order(p.err_so_far(),
                              {"复制远程目录失败，返回码: ", "程序升级失败\n", "程序升级检查失败\n"}));

  server_->signal_sshd(SIGCONT);
  ASSERT_TRUE(wait_for_log("resetkey trigger: backup network config\n", 10s))
      << "the recovery did not run once the lock was free (or the pattern was spoilt):\n"
      << log();
  ASSERT_TRUE(wait_for_log("network interface restarted\n", 60s)) << log() << p.err_so_far();
  p.kill_and_wait();
  EXPECT_NE(log().find(copy_line() + "resetkey copy ok\n"), std::string::npos) << log();
  EXPECT_EQ(provtest::read_file(board_.path("/root/tessarin/Nimbet3.QIB.dll")).value_or(""), "full\n");
  EXPECT_FALSE(provtest::exists(board_.path("/root/tessarin/part1000.bin")))
      << "the failed copy was installed";
  EXPECT_FALSE(provtest::exists(board_.path("/root/tessarin/.incoming")));
  EXPECT_EQ(board_.interfaces(), original_);
}

}  // namespace
