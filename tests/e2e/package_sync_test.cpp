// macprov's package sync with the real sshpass, ssh and scp against a real sshd (a
// throwaway package server in a private namespace, package_server_ns.sh). Root only, and
// only in a build whose site settings carry a package password: scripts/ci.d/30-package-sync.sh
// makes one with a random password and names its site file in PROV_PKGSYNC_SITE_FILE.
//
// Each run is a one-shot macprov whose service MAC (REDIS_MOCK_MAC) is the default MAC
// already in the file: the check after the write then leaves the LED alone, so the LED
// line shows only what the package check did.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "package_server_ns.h"
#include "provisioner_e2e.h"
#include "test_support.h"
#include "text/build_profile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using provtest::read_file;
using provtest::write_text;

// Runs macprov between two sets of files, one on the package server and one on a simulated board,
// and judges the run by its text, the files that arrived and the value of gpio 113. The server is
// shared by the suite, so SetUp empties its package directories before a test adds files, while
// the board is new with each fixture object. SetUp has to skip before it touches the server
// pointer, which stays null without root or a password. Tests then run macprov to its end, or
// until an awaited line appears.
constexpr const char kSiteFileEnv[] = "PROV_PKGSYNC_SITE_FILE";
constexpr const char kV1Md5[] = "6654c734ccab8f440ff0825eb443dc7f";  // md5 of "v1"
constexpr const char kV2Md5[] = "1b267619c4812cc46ee281747884ca50";  // md5 of "v2"

// The tail is compared whole, so extra text after the expected lines fails too. A missing marker
// yields a text that starts with "<no '", which cannot equal an expected section and shows the
// full output in the failure.
std::string section_from(const std::string& text, const std::string& start) {
  const auto pos = text.find(start);
  return pos == std::string::npos ? "<no '" + start + "' in>\n" + text : text.substr(pos);
}

// Watches every process's command line while a run goes on.
class CmdlineWatch {
 public:
  explicit CmdlineWatch(std::string secret) : secret_(std::move(secret)), thread_([this] { run(); }) {}
  ~CmdlineWatch() { stop(); }
  // The join makes leaks_ readable without a lock, so call this before leaks(). The destructor
  // calls it again; joinable() is false by then and the second call does nothing.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool saw_sshpass() const { return saw_sshpass_; }
  const std::vector<std::string>& leaks() const { return leaks_; }

 private:
  // Takes snapshots of /proc about a millisecond apart, so a process that starts and ends between
  // two of them goes unseen. nsenter is given no PID option, which keeps macprov and its children
  // visible in this /proc.
  void run() {
    while (!done_) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path().string() + "/cmdline").value_or("");
        // Arguments in cmdline are separated by NUL bytes; blanks make a reported leak readable.
        for (char& ch : cmdline) {
          if (ch == '\0') ch = ' ';
        }
        // Proves that the watch overlapped the sync. Without it, an empty leak list could just
        // mean that the scan came too late.
        if (cmdline.find("sshpass") != std::string::npos) saw_sshpass_ = true;
        if (cmdline.find(secret_) != std::string::npos) leaks_.push_back(name + ": " + cmdline);
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::string secret_;
  std::atomic<bool> done_{false};
  std::atomic<bool> saw_sshpass_{false};
  // Filled by the watching thread with no lock; unlike the two flags it may be read only after
  // stop().
  std::vector<std::string> leaks_;
  // Must stay the last member: members are initialised in this order, and the thread uses all the
  // others as soon as it starts.
  std::thread thread_;
};

class PackageSync : public ::testing::Test {
 protected:
  // One server for the whole suite; each test lays out the server's files afresh.
  static void SetUpTestSuite() {
    password_ = std::make_unique<std::string>(provtest::e2e::package_password_from_site_file());
    // Leaves server_ null; SetUp tests the same two conditions and skips, so no test body
    // dereferences it.
    if (password_->empty() || !provtest::is_root()) return;
    server_ = std::make_unique<provtest::e2e::PackageServerNs>(*password_);
  }
  static void TearDownTestSuite() {
    server_.reset();
    password_.reset();
  }

  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    if (!provtest::is_root())
      GTEST_SKIP() << "needs root: sshd runs in a private network and mount namespace";
    if (password_->empty()) {
      GTEST_SKIP() << "no package password: run through scripts/ci.d/30-package-sync.sh (" << kSiteFileEnv
                   << " names the site file of a build made with one)";
    }
    // The server was started with the password of the site file, while macprov uses the one built
    // in. If they differed, logins would fail and look like faults of the sync.
    ASSERT_EQ(*password_, prov::kProfileFull.package_password)
        << "the site file is not the one this build used";
    ASSERT_STREQ(prov::kProfileFull.package_server, "127.0.0.1")
        << "the build's package server must be 127.0.0.1";
    ASSERT_TRUE(server_->ready()) << server_->why_not_ready();
    // Files left by an earlier test would be copied along with the next one's. The directories
    // themselves stay, and the error code keeps a missing one from throwing.
    for (const char* dir : {"/opt/qib_update", "/opt/qib_update_full"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(server_->server_path(dir), ec))
        fs::remove_all(e.path(), ec);
    }
    board_.add_gpio(113);
    board_.add_gpio(63);
    // Only gpio 63 gets a value here. The tests read gpio 113: empty after a run that copied
    // nothing, "1" after a copy that succeeded.
    write_text(board_.path("/sys/class/gpio/gpio63/value"), "1");
    board_.write_interfaces(provtest::SimBoard::kDefaultMac);
    provtest::make_dirs(board_.path("/opt"));
    // Puts the real sshpass at the board's own path for the tool. The /opt directory must exist
    // first, or creating the link throws.
    fs::create_symlink("/usr/bin/sshpass", board_.path("/opt/sshpass_arm64"));
    use_known_hosts(server_->known_hosts());
    provtest::make_dirs(app_dir());
  }

  // Replaces the board's host key list with the content of file; an unreadable file gives an empty
  // list. SetUp installs the matching keys, and a test may call this again to install others.
  void use_known_hosts(const std::string& file) {
    write_text(board_.path(prov::kProfileFull.package_known_hosts), read_file(file).value_or(""));
  }
  void server_file(const std::string& rel, const std::string& text) {
    write_text(server_->server_path("/opt/qib_update/" + rel), text);
  }
  std::string app_dir() const { return board_.path("/root/tessarin"); }
  std::string local_package() const { return app_dir() + "/Nimbet3.QIB.dll"; }

  // With until_killed false this waits for macprov to exit by itself. With true it waits for
  // wait_for to appear and then kills the program, which suits a run without arguments that goes
  // on after its check.
  provtest::RunResult run_macprov(const std::vector<std::string>& args, bool until_killed = false,
                                  const std::string& wait_for = "") {
    provtest::RunOptions opts;
    opts.args = server_->runner_args(provtest::program_path("macprov"), args);
    opts.env = {{"PROV_BOARD_ROOT", board_.root()},
                {"REDIS_MOCK_MAC", provtest::SimBoard::kDefaultMac},
                {"REDIS_HOST", "127.0.0.1"},
                {"REDIS_PORT", "1"}};
    opts.stdin_pipe = true;
    opts.timeout = 60s;
    provtest::Process p(server_->runner(), opts);
    if (!until_killed) return p.wait(60s);
    // EXPECT and not ASSERT, because ASSERT cannot return from a function with a result. After a
    // timeout the program is therefore still killed and its output returned.
    EXPECT_TRUE(p.wait_for_output(wait_for, 60s)) << p.out_so_far() << p.err_so_far();
    return p.kill_and_wait();
  }

  provtest::RunResult run_one_shot() { return run_macprov({"batch=P1"}); }

  static inline std::unique_ptr<std::string> password_;
  static inline std::unique_ptr<provtest::e2e::PackageServerNs> server_;
  provtest::SimBoard board_;
};

TEST_F(PackageSync, EqualDigestsCopyNothing) {
  server_file("Nimbet3.QIB.dll", "v1");
  // Exists only on the server, so its absence from the board afterwards shows that equal digests
  // stopped the copy of the whole directory, not just of the package.
  server_file("new.cfg", "n");
  write_text(local_package(), "v1");
  const auto r = run_one_shot();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(section_from(r.out, "开始检查Nimbet3.QIB.dll文件"),
            std::string("开始检查Nimbet3.QIB.dll文件...\n远程文件MD5: ") + kV1Md5 +
                "\n本地文件MD5: " + kV1Md5 + "\n文件MD5相同，无需更新\n");
  EXPECT_EQ(r.err.find("Nimbet3.QIB.dll检查/更新失败"), std::string::npos) << r.err;
  EXPECT_FALSE(provtest::exists(app_dir() + "/new.cfg"));
  EXPECT_EQ(board_.gpio_value(113), "");
}

TEST_F(PackageSync, AMissingLocalPackageForcesACopyOfVisibleFilesAndNoCommandLineShowsThePassword) {
  server_file("Nimbet3.QIB.dll", "v2");
  server_file("lib/deep/part.bin", "part");
  server_file(".hidden", "h");
  // Has no counterpart on the server: it must survive, since the copy adds and overwrites but does
  // not mirror deletions.
  write_text(app_dir() + "/local-only.cfg", "keep");

  CmdlineWatch watch(*password_);
  const auto r = run_one_shot();
  watch.stop();
  EXPECT_TRUE(watch.saw_sshpass()) << "the watch never saw the sync run";
  // The streamed front() is evaluated only when the check fails, that is, when the list has an
  // element.
  EXPECT_TRUE(watch.leaks().empty()) << watch.leaks().front();

  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(section_from(r.out, "开始检查Nimbet3.QIB.dll文件"),
            std::string("开始检查Nimbet3.QIB.dll文件...\n远程文件MD5: ") + kV2Md5 +
                "\n文件MD5不同，开始强制覆盖更新...\n正在复制远程目录: 127.0.0.1:/opt/qib_update -> " +
                app_dir() +
                "\n远程目录复制完成\n正在同步文件系统...\n文件系统同步完成\n文件更新成功，MD5验证通过\n");
  // The missing local digest is reported on standard error, which is why the section above holds a
  // remote digest line but no local one.
  EXPECT_NE(
      r.err.find("无法读取文件MD5值: " + local_package() + "\n本地文件不存在或无法读取，将进行强制更新\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(local_package()), "v2");
  EXPECT_EQ(read_file(app_dir() + "/lib/deep/part.bin"), "part");
  EXPECT_FALSE(provtest::exists(app_dir() + "/.hidden"));
  EXPECT_EQ(read_file(app_dir() + "/local-only.cfg"), "keep");
  EXPECT_EQ(board_.gpio_value(113), "1");
}

TEST_F(PackageSync, AMissingRemotePackageCopiesNothingAndLeavesTheLed) {
  // Gives the server something to copy, so that its absence on the board means the failed remote
  // digest ended the check before any copy. The exit code stays 0 because the MAC was written.
  server_file("other.bin", "o");
  write_text(local_package(), "v1");
  const auto r = run_one_shot();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(section_from(r.out, "开始检查Nimbet3.QIB.dll文件"), "开始检查Nimbet3.QIB.dll文件...\n");
  EXPECT_NE(
      r.err.find(
          "无法读取远程文件MD5值\n获取远程文件MD5失败\nNimbet3.QIB.dll检查/更新失败，但MAC已成功写入\n"),
      std::string::npos)
      << r.err;
  EXPECT_FALSE(provtest::exists(app_dir() + "/other.bin"));
  EXPECT_EQ(board_.gpio_value(113), "");
}

TEST_F(PackageSync, ABoardWithoutItsApplicationDirectoryFailsTheCopy) {
  server_file("Nimbet3.QIB.dll", "v2");
  fs::remove_all(app_dir());  // nowhere to stage the copy
  const auto r = run_one_shot();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("复制远程目录失败，无法创建暂存目录 " + app_dir() +
                       "/.incoming: No such file or directory\n更新失败\n"
                       "Nimbet3.QIB.dll检查/更新失败，但MAC已成功写入\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("远程目录复制完成"), std::string::npos) << r.out;
  EXPECT_FALSE(provtest::exists(app_dir()));
}

TEST_F(PackageSync, AnUnknownHostKeyStopsEverything) {
  server_file("Nimbet3.QIB.dll", "v2");
  // Replaces the matching keys from SetUp. ssh then refuses the server before the digest is read,
  // so the run ends with the same messages as a missing remote package.
  use_known_hosts(server_->other_known_hosts());
  const auto r = run_one_shot();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Host key verification failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("无法读取远程文件MD5值\n获取远程文件MD5失败\n"), std::string::npos) << r.err;
  EXPECT_FALSE(provtest::exists(local_package()));
  EXPECT_EQ(board_.gpio_value(113), "");
}

TEST_F(PackageSync, TheStartUpCheckOfAProvisionedBoardUpgradesIt) {
  server_file("Nimbet3.QIB.dll", "v2");
  write_text(local_package(), "v1");
  // Overrides the default MAC from SetUp; with a MAC of its own the board takes the start-up check
  // instead of the check after a write.
  board_.write_interfaces("AA:BB:CC:DD:EE:FF");
  // The awaited text is the last line of the upgrade, so the whole output can be compared from its
  // first byte.
  const auto r = run_macprov({}, true, "程序升级完成\n");
  EXPECT_EQ(
      r.out,
      std::string("当前MAC非默认(AA:BB:CC:DD:EE:FF)，无需更新。\n检查程序是否需要升级...\n远程程序MD5: ") +
          kV2Md5 + "\n本地程序MD5: " + kV1Md5 +
          "\n发现程序更新，开始复制远程目录...\n正在复制远程目录: 127.0.0.1:/opt/qib_update -> " + app_dir() +
          "\n远程目录复制完成\n正在同步文件系统..."
          "\n文件系统同步完成\n程序升级成功，MD5验证通过\n程序升级完成\n");
  EXPECT_EQ(read_file(local_package()), "v2");
}

}  // namespace
