// secretprov end to end: the real program against a simulated board, a throwaway
// redis-server and a `systemctl` stub first on PATH. Every test plants a secret of its own
// in the mapping service and checks that no byte of it reaches standard output or error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using provtest::appear_in_order;
using provtest::Process;
using provtest::RunOptions;
using provtest::RunResult;
using provtest::SimBoard;
using provtest::TempDir;

// The fixture registers this GPIO line on the simulated board, led_blinking() samples it, and
// tests that run to the end expect it to read "0".
constexpr unsigned kLedLine = 113;
constexpr const char kPool[] = "batch_sn_mapping_kq";
constexpr const char kAuditKey[] = "mac_batch_audit_kq";
constexpr const char kBatch[] = "K20250101000001";
// The same address in its two forms: this one is planted in the mapping service and expected in
// the serial file, while kMacColon is expected in the interfaces file and the audit record. Change
// both together.
constexpr const char kMacRaw[] = "90A9F7F032E8";
constexpr const char kMacColon[] = "90:A9:F7:F0:32:E8";
constexpr const char kInterfaces[] = "/etc/network/interfaces";
constexpr const char kSerialFile[] = "/root/savedDevSn";
constexpr const char kSecretFile[] = "/root/appSecret";

// The DHCP file secretprov writes, from its golden file, so that a template that drifts is
// caught.
std::string dhcp_file(const std::string& mac) {
  return provtest::golden_interfaces("dhcp", mac);
}

// Counts occurrences that do not overlap, because each search resumes just past the last hit. The
// needle must not be empty, or the position would not advance.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// A `systemctl` that records each call's arguments as one line and exits with the status
// the test set.
class SystemctlStub {
 public:
  // The script exists from construction on and reports success, so a test calls set_exit_status()
  // only when it wants the restart to fail.
  SystemctlStub() { set_exit_status(0); }
  // Rewrites the whole script. The record of calls is a separate file, so changing the status does
  // not clear it. A new status counts only for calls made afterwards, so set it before the program
  // runs.
  void set_exit_status(int status) {
    provtest::write_text(
        dir_ / "bin/systemctl",
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_path() + "'\nexit " + std::to_string(status) + "\n",
        0755);
  }
  // The stub's directory goes first so that it wins over a real systemctl, and the inherited
  // search path follows so that other commands are still found.
  std::string path_env() const {
    const char* path = std::getenv("PATH");
    return dir_ / "bin" + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    // The log file appears with the first call, so a missing file reads as an empty list: the
    // program did not run systemctl at all.
    std::stringstream ss(provtest::read_file(log_path()).value_or(""));
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string log_path() const { return dir_ / "calls"; }
  TempDir dir_;
};

// Forwards the first connection to the mapping service and refuses every later one: the
// lookup gets through, the audit that follows finds nobody listening.
class OneConnectionProxy {
 public:
  // The address is zero-initialised, so bind() asks for port 0 and the kernel picks a free one,
  // which getsockname() then reads back. The thread starts last, once the listener is ready and
  // port_ is set.
  explicit OneConnectionProxy(int target_port) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // On failure port_ stays 0 and no thread is started. A constructor cannot return an error,
      // so the test has to check port() before using the proxy.
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, target_port] { serve(target_port); });
  }
  ~OneConnectionProxy() {
    // serve() waits in steps of 50 ms and looks at stop_ between them, so the join returns soon
    // even when no client ever connected. After a failed construction there is no thread to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  OneConnectionProxy(const OneConnectionProxy&) = delete;
  OneConnectionProxy& operator=(const OneConnectionProxy&) = delete;

  int port() const { return port_; }
  // True once the upstream connection is made, whether or not bytes have passed yet. It is atomic
  // because the proxy thread sets it and the test thread reads it.
  bool forwarded() const { return forwarded_; }

 private:
  // Runs on the proxy thread, which is the sole user of the listener once the constructor has
  // returned. Both sockets are local owners, so each return closes the two ends together.
  void serve(int target_port) {
    pollfd wait_accept{listener_.get(), POLLIN, 0};
    // A timeout and a poll error both go round again, so the loop ends on a pending connection or
    // on stop_.
    while (!stop_ && ::poll(&wait_accept, 1, 50) <= 0) {
    }
    if (stop_) return;
    prov::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    listener_.reset();  // from now on a connect is refused
    prov::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port));
    if (!client.valid() || !server.valid() ||
        ::connect(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    forwarded_ = true;
    char buf[4096];
    while (!stop_) {
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-up and error count as readable too: the read that follows then returns zero or
        // less, which ends the forwarding.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // The pair is indexed 0 and 1, so 1 - i is the opposite end. End of file, a read error and
        // a short write all end the session instead of being retried.
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }

  prov::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> forwarded_{false};
  std::thread thread_;
};

// Gives each test its own redis-server, board, systemctl stub and secret. SetUp() leaves a board
// that still has the default MAC and one batch that can be looked up, so a test that changes
// nothing and scans kBatch gets a full provisioning.
class SecretprovTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    // A skip in SetUp() keeps the test body from running, so machines without a usable
    // redis-server report a skip, not a failure.
    if (!redis_.available()) GTEST_SKIP() << redis_.why_unavailable();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id make the secret distinctive, so finding it in the output can
    // only mean a leak. It holds no '@', which the templates below use as their placeholder.
    marker_ = std::string("SeCrEt-") + info->name() + "-" + std::to_string(::getpid()) + "-q7Zr";
    board_.add_gpio(kLedLine);
    // The default MAC is what makes the program ask for a scan. With another valid address it
    // would exit at the start-up check.
    board_.write_interfaces(SimBoard::kDefaultMac);
    // A stored value is twelve MAC characters, a colon and the secret, so the first colon sits at
    // index 12.
    hset(kBatch, std::string(kMacRaw) + ":" + marker_);
  }

  void hset(const std::string& batch, const std::string& value) {
    // HSET answers 1 only for a field that is new, so planting a batch that is already there fails
    // here. A test that wants another value under kBatch has to delete the pool first.
    ASSERT_EQ(redis_.cmd({"HSET", kPool, batch, value}), "1");
  }

  // Common environment for each run. Pass text for a program that reads one fixed input, or
  // nullopt when the test sets stdin_pipe and types the scans while the program runs.
  RunOptions options(std::optional<std::string> stdin_text) const {
    RunOptions o;
    o.env = {{"PROV_BOARD_ROOT", board_.root()},
             {"REDIS_HOST", "127.0.0.1"},
             {"REDIS_PORT", std::to_string(redis_.port())},
             {"SCANNER_FORCE_STDIN", "1"},
             {"PATH", systemctl_.path_env()}};
    o.stdin_text = std::move(stdin_text);
    return o;
  }

  // The planted secret shows nowhere, whatever the outcome.
  void expect_secret_hidden(const RunResult& r) const {
    EXPECT_EQ(r.out.find(marker_), std::string::npos) << "secret on standard output:\n" << r.out;
    EXPECT_EQ(r.err.find(marker_), std::string::npos) << "secret on standard error:\n" << r.err;
  }

  // For runs that end by themselves. Tests that drive a Process directly bypass this helper and
  // have to call expect_secret_hidden() on their own result.
  RunResult run(const RunOptions& o) {
    RunResult r = provtest::run_program(provtest::program_path("secretprov"), o);
    expect_secret_hidden(r);
    return r;
  }

  // The LED line changes level within a generous span: the blink still runs.
  bool led_blinking() const {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The comparison is with the first sample, not with a fixed level, so it does not matter
    // whether the LED is on or off when the check begins.
    const std::string first = board_.gpio_value(kLedLine);
    while (std::chrono::steady_clock::now() < deadline) {
      if (board_.gpio_value(kLedLine) != first) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Checks the three files of a finished provisioning: serial and secret must match byte for byte,
  // with no newline added, and the interfaces file must equal the golden DHCP file for this MAC.
  void expect_provisioned_with(const std::string& serial, const std::string& mac, const std::string& secret,
                               const std::string& iface_path) const {
    EXPECT_EQ(provtest::read_file(board_.path(kSerialFile)).value_or("<missing>"), serial);
    // The "<missing>" fallback keeps an absent file apart from an empty one, which matters for the
    // case whose secret is the empty string.
    EXPECT_EQ(provtest::read_file(board_.path(kSecretFile)).value_or("<missing>"), secret);
    EXPECT_EQ(provtest::file_mode(board_.path(kSecretFile)), 0600U);
    EXPECT_EQ(provtest::read_file(iface_path).value_or("<missing>"), dhcp_file(mac));
  }

  provtest::RedisServer redis_;
  SimBoard board_;
  SystemctlStub systemctl_;
  std::string marker_;
};

// --- Full provisioning, from the terminal and from the scanner device ------------------

enum class ScanSource { terminal, scanner_device };

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// failure messages and test listings, in place of a bare number.
void PrintTo(ScanSource s, std::ostream* os) {
  *os << (s == ScanSource::terminal ? "terminal" : "scanner device");
}

class FullProvisioning : public SecretprovTest, public ::testing::WithParamInterface<ScanSource> {};

TEST_P(FullProvisioning, WritesTheFilesLeavesTheAuditRecordAndRestartsTheServiceOnce) {
  RunOptions o = options(std::string(kBatch) + "\n");
  // Declared at test scope so that the FIFO stays open through the run. If the last descriptor
  // closed before the program opened the FIFO, the queued events would be lost.
  prov::UniqueFd scanner;
  if (GetParam() == ScanSource::scanner_device) {
    const std::string device = board_.path("/dev/input/event2");
    // A FIFO takes the place of the input device: the program opens it by the device path and
    // reads the same event bytes.
    ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
    // Read and write, so that the open never blocks and the reader never sees end of file.
    scanner.reset(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(scanner.valid());
    const std::string events = provtest::typed_events(kBatch);
    // The events are written before the program starts and wait in the pipe buffer until it reads
    // them.
    ASSERT_EQ(::write(scanner.get(), events.data(), events.size()), static_cast<ssize_t>(events.size()));
    // Without this variable and without standard input text, the batch number can reach the
    // program only through the device, so a pass proves that path.
    o.env.erase("SCANNER_FORCE_STDIN");
    o.stdin_text.reset();
  }

  const RunResult r = run(o);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);

  expect_provisioned_with(kMacRaw, kMacColon, marker_, board_.path(kInterfaces));
  EXPECT_EQ(board_.gpio_value(kLedLine), "0");
  EXPECT_EQ(systemctl_.calls(), std::vector<std::string>{"restart kq_server"});

  // Only the timestamp is matched by shape, since its value changes from run to run. regex_match
  // needs the whole record to fit, so an extra field, such as the secret, would fail the test.
  const std::regex record(
      "ts_cn=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d batch=K20250101000001 "
      "mac=90:A9:F7:F0:32:E8 note=success");
  const auto global = redis_.lrange(kAuditKey);
  ASSERT_EQ(global.size(), 1U);
  EXPECT_TRUE(std::regex_match(global[0], record)) << global[0];
  // The record is pushed twice, to the common list and to one named after the batch, here
  // mac_batch_audit_kq:K20250101000001. Comparing the lists shows that both hold the same single
  // entry.
  EXPECT_EQ(redis_.lrange(std::string(kAuditKey) + ":" + kBatch), global);

  // rfind with position 0 can match only at the start, so this is a prefix test: nothing may be
  // printed before the current MAC.
  EXPECT_EQ(r.out.rfind("当前MAC地址: 90:A9:F7:30:00:00\n", 0), 0U) << r.out;
  EXPECT_TRUE(
      appear_in_order(r.out, {
                                 "MAC地址为默认值，开始快速闪烁黄灯\n",
                                 "等待扫码...\n",
                                 "扫码原始内容: K20250101000001\n",
                                 "识别到批次号: K20250101000001\n",
                                 "查询成功 - MAC: 90:A9:F7:F0:32:E8, Secret: ******\n",
                                 "已写入 /root/savedDevSn: 90A9F7F032E8\n",
                                 "已写入 /root/appSecret: ******\n",
                                 "写入interfaces文件并更新MAC: 90:A9:F7:F0:32:E8 (DHCP)\n",
                                 "已更新 " + board_.path(kInterfaces) + " (DHCP + MAC: 90:A9:F7:F0:32:E8)\n",
                                 "所有配置更新完成！\n",
                                 "正在重启kq_server服务...\n",
                                 "kq_server服务重启成功\n",
                             }));
}

// The last argument names each instance. GoogleTest accepts only letters, digits and underscores
// there, so the text that PrintTo() writes, which has a space, could not serve.
INSTANTIATE_TEST_SUITE_P(Sources, FullProvisioning,
                         ::testing::Values(ScanSource::terminal, ScanSource::scanner_device),
                         [](const auto& tp) {
                           return tp.param == ScanSource::terminal ? std::string("Terminal")
                                                                   : std::string("ScannerDevice");
                         });

// --- Secret values the lookup accepts ---------------------------------------------------

struct AcceptedValue {
  const char* name;
  const char* mac_part;     // the twelve characters before the first ':'
  const char* secret_tmpl;  // "@" stands for the test's marker
  // Expected content of the serial file: mac_part in capitals, without separators.
  const char* serial;
  // The same address with colons, as expected in the interfaces file and on standard output. For
  // example 90a9f7f032e8 gives the serial 90A9F7F032E8 and the MAC 90:A9:F7:F0:32:E8.
  const char* mac;
};

void PrintTo(const AcceptedValue& c, std::ostream* os) {
  *os << c.name;
}

class AcceptedValues : public SecretprovTest, public ::testing::WithParamInterface<AcceptedValue> {};

TEST_P(AcceptedValues, WriteTheSerialInCapitalsAndTheSecretAsReceived) {
  const AcceptedValue& c = GetParam();
  std::string secret = c.secret_tmpl;
  // Only the first '@' is replaced. A template without one is used as it is, which is how the
  // empty secret stays empty.
  if (const auto at = secret.find('@'); at != std::string::npos) secret.replace(at, 1, marker_);
  // SetUp() has already planted kBatch, and hset() insists on a new field, so the pool is cleared
  // before the value of this case goes in.
  redis_.cmd({"DEL", kPool});
  hset(kBatch, std::string(c.mac_part) + ":" + secret);

  const RunResult r = run(options(std::string(kBatch) + "\n"));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);
  expect_provisioned_with(c.serial, c.mac, secret, board_.path(kInterfaces));
  EXPECT_NE(r.out.find(std::string("查询成功 - MAC: ") + c.mac + ", Secret: ******\n"), std::string::npos)
      << r.out;
}

// Only the first colon separates. With SecretHoldingColons the stored value is 90A9F7F032E8:a:b:,
// then the marker and a final colon, and everything after index 12 has to arrive in the secret
// file, trailing colon included.
INSTANTIATE_TEST_SUITE_P(Values, AcceptedValues,
                         ::testing::Values(AcceptedValue{"LowerCaseMacPart", "90a9f7f032e8", "@",
                                                         "90A9F7F032E8", "90:A9:F7:F0:32:E8"},
                                           AcceptedValue{"SecretHoldingColons", "90A9F7F032E8",
                                                         "a:b:@:", "90A9F7F032E8", "90:A9:F7:F0:32:E8"},
                                           AcceptedValue{"EmptySecret", "90A9F7F032E8", "", "90A9F7F032E8",
                                                         "90:A9:F7:F0:32:E8"}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// --- Refused scans: message, nothing written, LED still blinking, next scan provisions ---

struct RefusedScan {
  const char* name;
  // Typed without its line end, which the test adds, so the empty string sends a bare newline.
  const char* scan;
  const char* value;  // planted under batch K20250101000002 unless null; "@" is the marker
  // Expected on standard error. Where it spans two lines they must follow each other directly, so
  // nothing may be printed between the cause and the prompt to retry.
  const char* message;
};

void PrintTo(const RefusedScan& c, std::ostream* os) {
  *os << c.name;
}

class RefusedScans : public SecretprovTest, public ::testing::WithParamInterface<RefusedScan> {};

TEST_P(RefusedScans, PrintTheFailureAndWaitForTheNextScanWithTheLedBlinking) {
  const RefusedScan& c = GetParam();
  if (c.value != nullptr) {
    std::string value = c.value;
    // The marker goes into the refused value as well, so an error message that echoed what the
    // service returned would be caught as a leak.
    if (const auto at = value.find('@'); at != std::string::npos) value.replace(at, 1, marker_);
    hset("K20250101000002", value);
  }
  const std::string before = board_.interfaces();
  RunOptions o = options(std::nullopt);
  // The pipe stays open between scans, so one process sees first the refused scan and then the
  // good one.
  o.stdin_pipe = true;
  Process p(provtest::program_path("secretprov"), o);
  p.write_stdin(std::string(c.scan) + "\n");

  // This wait is also the synchronisation point: the checks below say something only once the
  // program has finished with the bad scan.
  ASSERT_TRUE(p.wait_for_output(c.message, 10s, /*in_stderr=*/true)) << p.err_so_far();
  EXPECT_TRUE(p.running());
  EXPECT_FALSE(provtest::exists(board_.path(kSerialFile)));
  EXPECT_FALSE(provtest::exists(board_.path(kSecretFile)));
  EXPECT_EQ(board_.interfaces(), before);
  EXPECT_TRUE(led_blinking());
  EXPECT_TRUE(systemctl_.calls().empty());

  // kBatch still holds the good value from SetUp(), so the same process must now finish, which
  // shows that the refusal left nothing behind that blocks a later scan.
  p.write_stdin(std::string(kBatch) + "\n");
  p.close_stdin();
  const RunResult r = p.wait(30s);
  expect_secret_hidden(r);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);
  // One success line for two scans: the refused one must not have reported a successful lookup.
  EXPECT_EQ(count_of(r.out, "查询成功"), 1U) << r.out;
  expect_provisioned_with(kMacRaw, kMacColon, marker_, board_.path(kInterfaces));
  EXPECT_EQ(systemctl_.calls().size(), 1U);
}

// The cases fail at different checks. In 90:A9:F7:F0:32:E8:@ the first colon is at index 2. In
// zzzzzzzzzzzz:@ it is at 12, so only the hexadecimal check can refuse it. The line-break value is
// built to pass the position check too: 4 characters, the newline and 7 more make 12.
INSTANTIATE_TEST_SUITE_P(
    Scans, RefusedScans,
    ::testing::Values(RefusedScan{"NoBatchInTheScan", "hello-label-9", nullptr,
                                  "未识别到批次号，请重新扫码...\n"},
                      RefusedScan{"EmptyLine", "", nullptr, "读取扫码内容失败，重试...\n"},
                      RefusedScan{"BatchTheServiceDoesNotHold", "K20259999999999", nullptr,
                                  "[redis] not found or value not parsable\nRedis查询失败，请重试...\n"},
                      RefusedScan{"FirstColonNotAtIndexTwelve", "K20250101000002", "90:A9:F7:F0:32:E8:@",
                                  "Redis查询失败，请重试...\n"},
                      // A typing error in the store must not become the board's MAC and serial.
                      RefusedScan{"MacPartNotHexadecimal", "K20250101000002", "zzzzzzzzzzzz:@",
                                  "[redis] not found or value not parsable\nRedis查询失败，请重试...\n"},
                      // A line break in the MAC part would put a line of its own into the interfaces file.
                      RefusedScan{"LineBreakInTheMacPart", "K20250101000002", "90A9\nup echo:@",
                                  "Redis查询失败，请重试...\n"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// --- Unwritable /root ---------------------------------------------------------------------

TEST_F(SecretprovTest, UnwritableRootEndsEveryAttemptAtTheSecretFileAndKeepsAskingAtAPace) {
  // A regular file where the directory should be: no write below it succeeds, root or not.
  const std::string root_dir = board_.path("/root");
  ASSERT_EQ(::rmdir(root_dir.c_str()), 0);
  provtest::write_text(root_dir, "not a directory");
  const std::string before = board_.interfaces();

  RunOptions o = options(std::nullopt);
  o.stdin_pipe = true;
  Process p(provtest::program_path("secretprov"), o);
  constexpr std::size_t kScans = 3;
  for (std::size_t i = 0; i < kScans; ++i) p.write_stdin(std::string(kBatch) + "\n");

  // The secret is the first file written.
  const std::string failure = "写入 /root/appSecret 失败\n";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count_of(p.err_so_far(), failure) < kScans && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count_of(p.err_so_far(), failure), kScans) << p.err_so_far();

  // Standard input at its end: every attempt now fails at the read, and must not spin.
  p.close_stdin();
  const std::string read_failure = "读取扫码内容失败，重试...\n";
  ASSERT_TRUE(p.wait_for_output(read_failure, 10s, /*in_stderr=*/true)) << p.err_so_far();
  const std::size_t start = count_of(p.err_so_far(), read_failure);
  std::this_thread::sleep_for(4s);
  const std::size_t attempts = count_of(p.err_so_far(), read_failure) - start;
  EXPECT_TRUE(p.running());
  EXPECT_GE(attempts, 1U) << "the program stopped asking";
  EXPECT_LE(attempts, 12U) << "attempts are not paced";

  const RunResult r = p.kill_and_wait();
  expect_secret_hidden(r);
  EXPECT_EQ(r.err.find("/root/savedDevSn"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("已写入"), std::string::npos) << r.out;
  EXPECT_EQ(board_.interfaces(), before);
  EXPECT_TRUE(systemctl_.calls().empty());
}

// --- A later write fails: what was written stays, the next scan provisions -----------------
// (the secret goes first, so a failed secret write leaves no device serial)

enum class LateObstacle { secret_file_is_a_directory, interfaces_directory_missing };

void PrintTo(LateObstacle o, std::ostream* os) {
  *os << (o == LateObstacle::secret_file_is_a_directory ? "secret file is a directory"
                                                        : "interfaces directory missing");
}

class LateWriteFailures : public SecretprovTest, public ::testing::WithParamInterface<LateObstacle> {};

TEST_P(LateWriteFailures, KeepTheEarlierFilesAndProvisionAtTheNextScan) {
  const bool secret_blocked = GetParam() == LateObstacle::secret_file_is_a_directory;
  TempDir elsewhere;
  const std::string iface_dir = elsewhere / "network";
  const std::string iface = iface_dir + "/interfaces";
  const std::string secret_path = board_.path(kSecretFile);
  std::string message;
  if (secret_blocked) {
    // Root writes anywhere; a directory in the file's place still cannot be replaced.
    ASSERT_EQ(::mkdir(secret_path.c_str(), 0700), 0);
    provtest::make_dirs(iface_dir);
    message = "写入 /root/appSecret 失败\n";
  } else {
    message = "写入失败 " + iface + "\n更新 " + iface + " 失败\n";
  }

  RunOptions o = options(std::nullopt);
  o.args = {iface};
  o.stdin_pipe = true;
  Process p(provtest::program_path("secretprov"), o);
  p.write_stdin(std::string(kBatch) + "\n");
  ASSERT_TRUE(p.wait_for_output(message, 10s, /*in_stderr=*/true)) << p.err_so_far();
  EXPECT_TRUE(p.running());
  if (secret_blocked) {
    // The secret is written before the serial: no device serial without its secret.
    EXPECT_FALSE(provtest::exists(board_.path(kSerialFile)));
    EXPECT_EQ(p.out_so_far().find("已写入"), std::string::npos) << p.out_so_far();
    EXPECT_EQ(p.err_so_far().find("写入失败"), std::string::npos) << p.err_so_far();
  } else {
    EXPECT_EQ(provtest::read_file(board_.path(kSerialFile)).value_or("<missing>"), kMacRaw);
    EXPECT_EQ(provtest::read_file(secret_path).value_or("<missing>"), marker_);
    EXPECT_EQ(provtest::file_mode(secret_path), 0600U);
  }
  EXPECT_FALSE(provtest::exists(iface));
  EXPECT_EQ(p.out_so_far().find("已更新"), std::string::npos) << p.out_so_far();
  EXPECT_TRUE(led_blinking());
  EXPECT_TRUE(systemctl_.calls().empty());
  EXPECT_TRUE(redis_.lrange(kAuditKey).empty());

  if (secret_blocked) {
    ASSERT_EQ(::rmdir(secret_path.c_str()), 0);
  } else {
    provtest::make_dirs(iface_dir);
  }
  p.write_stdin(std::string(kBatch) + "\n");
  p.close_stdin();
  const RunResult r = p.wait(30s);
  expect_secret_hidden(r);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(count_of(r.out, "查询成功"), 2U) << r.out;
  EXPECT_EQ(count_of(r.err, message), 1U) << r.err;
  expect_provisioned_with(kMacRaw, kMacColon, marker_, iface);
  EXPECT_EQ(systemctl_.calls(), std::vector<std::string>{"restart kq_server"});
  EXPECT_EQ(redis_.lrange(kAuditKey).size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Obstacles, LateWriteFailures,
                         ::testing::Values(LateObstacle::secret_file_is_a_directory,
                                           LateObstacle::interfaces_directory_missing),
                         [](const auto& tp) {
                           return tp.param == LateObstacle::secret_file_is_a_directory
                                      ? std::string("SecretFileIsADirectory")
                                      : std::string("InterfacesDirectoryMissing");
                         });

// --- Files that exist already ------------------------------------------------------------

TEST_F(SecretprovTest, ReplacesAnOpenSecretFileWithAnOwnerOnlyOneAndKeepsTheSerialFileMode) {
  // The old secret is readable by everyone on purpose: expect_provisioned_with() then requires
  // mode 0600, so overwriting it in place with its old mode would fail.
  provtest::write_text(board_.path(kSecretFile), "old-secret", 0644);
  provtest::write_text(board_.path(kSerialFile), "OLDSERIAL000", 0644);

  const RunResult r = run(options(std::string(kBatch) + "\n"));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);
  expect_provisioned_with(kMacRaw, kMacColon, marker_, board_.path(kInterfaces));
  // The serial file is treated differently: its content is replaced but the mode it had is kept.
  EXPECT_EQ(provtest::file_mode(board_.path(kSerialFile)), 0644U);
}

TEST_F(SecretprovTest, UsesTheInterfacesPathGivenOnTheCommandLineAsItStands) {
  // The board's own file says "provisioned": only the named file may be read or written.
  board_.write_interfaces("90:A9:F7:F0:00:01");
  const std::string board_file = board_.interfaces();
  TempDir elsewhere;
  const std::string named = elsewhere / "interfaces";
  // This file holds the default MAC while the board's own holds another. A program that read the
  // wrong one would exit at the start-up check and provision nothing.
  provtest::write_text(named, "iface eth0 inet static\nhwaddress ether 90:A9:F7:30:00:00\n");

  RunOptions o = options(std::string(kBatch) + "\n");
  // The second argument must have no effect, since only the first names the interfaces file.
  o.args = {named, "ignored-second-argument"};
  const RunResult r = run(o);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);
  expect_provisioned_with(kMacRaw, kMacColon, marker_, named);
  EXPECT_EQ(board_.interfaces(), board_file);
  EXPECT_NE(r.out.find("已更新 " + named + " (DHCP + MAC: 90:A9:F7:F0:32:E8)\n"), std::string::npos) << r.out;
}

// --- Service restart status ---------------------------------------------------------------

struct RestartCase {
  int exit_code;
  // The number is the raw wait status, which carries the exit code in its second byte: exit code 5
  // gives 5 * 256 = 1280 and exit code 1 gives 256.
  const char* line;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << "exit code " << c.exit_code;
}

class RestartFailures : public SecretprovTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartFailures, PrintTheRawWaitStatusAndStillExitZero) {
  systemctl_.set_exit_status(GetParam().exit_code);
  const RunResult r = run(options(std::string(kBatch) + "\n"));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  // The files are in place by then, so a failed restart is reported but does not turn the run into
  // a failure.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(appear_in_order(r.out, {"正在重启kq_server服务...\n", GetParam().line})) << r.out;
  EXPECT_EQ(r.out.find("kq_server服务重启成功"), std::string::npos);
  // One call only: the failed restart is not tried again.
  EXPECT_EQ(systemctl_.calls(), std::vector<std::string>{"restart kq_server"});
}

INSTANTIATE_TEST_SUITE_P(Statuses, RestartFailures,
                         ::testing::Values(RestartCase{5, "kq_server服务重启失败，返回码: 1280\n"},
                                           RestartCase{1, "kq_server服务重启失败，返回码: 256\n"}),
                         [](const auto& tp) { return "ExitCode" + std::to_string(tp.param.exit_code); });

// --- Audit failures -------------------------------------------------------------------------

enum class AuditFault { audit_key_is_a_string, server_gone_after_lookup };

void PrintTo(AuditFault f, std::ostream* os) {
  *os << (f == AuditFault::audit_key_is_a_string ? "audit key is a string" : "server gone after the lookup");
}

class AuditFailures : public SecretprovTest, public ::testing::WithParamInterface<AuditFault> {};

// The audit is an extra. Whether redis refuses the push or cannot be reached, the files, the LED,
// the restart and the exit code must come out as in a normal run.
TEST_P(AuditFailures, LeaveTheProvisioningToFinish) {
  RunOptions o = options(std::string(kBatch) + "\n");
  // Kept at test scope so that the proxy lives until the program has ended. It stays null in the
  // case that does not need it.
  std::unique_ptr<OneConnectionProxy> proxy;
  std::string expected_diagnostic;
  if (GetParam() == AuditFault::audit_key_is_a_string) {
    // LPUSH on a key that holds a string is refused by redis with a type error, so the connection
    // works and only the push fails.
    ASSERT_EQ(redis_.cmd({"SET", "audit_is_a_string", "keep"}), "OK");
    o.env["REDIS_AUDIT_KEY"] = "audit_is_a_string";
    expected_diagnostic = "[redis-audit] LPUSH audit_is_a_string failed";
  } else {
    proxy = std::make_unique<OneConnectionProxy>(redis_.port());
    // Port 0 is how the proxy reports that it could not listen.
    ASSERT_NE(proxy->port(), 0);
    o.env["REDIS_PORT"] = std::to_string(proxy->port());
    expected_diagnostic = "[redis-audit] connect error";
  }

  const RunResult r = run(o);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find(expected_diagnostic), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[redis-audit] logged"), std::string::npos) << r.err;
  expect_provisioned_with(kMacRaw, kMacColon, marker_, board_.path(kInterfaces));
  EXPECT_EQ(board_.gpio_value(kLedLine), "0");
  EXPECT_TRUE(appear_in_order(
      r.out, {"所有配置更新完成！\n", "正在重启kq_server服务...\n", "kq_server服务重启成功\n"}));
  EXPECT_EQ(systemctl_.calls().size(), 1U);
  // This asks the redis-server directly, not through the proxy. In the string-key case it also
  // shows that the program did not fall back to the default list.
  EXPECT_TRUE(redis_.lrange(kAuditKey).empty());
  if (proxy) {
    // Shows that the lookup went through the proxy, so the connect error came from the later
    // connection and not from a proxy that never worked.
    EXPECT_TRUE(proxy->forwarded());
  } else {
    // The refused push must leave the existing value as it was.
    EXPECT_EQ(redis_.cmd({"GET", "audit_is_a_string"}), "keep");
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, AuditFailures,
                         ::testing::Values(AuditFault::audit_key_is_a_string,
                                           AuditFault::server_gone_after_lookup),
                         [](const auto& tp) {
                           return tp.param == AuditFault::audit_key_is_a_string
                                      ? std::string("AuditKeyIsAString")
                                      : std::string("ServerGoneAfterLookup");
                         });

// --- Start-up check -----------------------------------------------------------------------

struct StartupCase {
  const char* name;
  const char* interfaces;    // null: no interfaces file
  const char* current_line;  // the "当前MAC地址" line, or "" when none is printed
  // True: the program must exit at once and change nothing. False: it must start blinking and wait
  // for a scan. A case set to true needs an interfaces text, because the file is compared with it
  // afterwards.
  bool leaves_board_alone;
};

void PrintTo(const StartupCase& c, std::ostream* os) {
  *os << c.name;
}

class StartupCheck : public SecretprovTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupCheck, LeavesAProvisionedBoardAloneAndScansOtherwise) {
  const StartupCase& c = GetParam();
  const std::string file = board_.path(kInterfaces);
  if (c.interfaces == nullptr) {
    // SetUp() has already written an interfaces file, so the case without one has to remove it.
    ASSERT_EQ(::unlink(file.c_str()), 0);
  } else {
    provtest::write_text(file, c.interfaces);
  }
  // Taken before the program starts, so that a provisioned board can be shown to exit without
  // contacting redis.
  const long connections_before = redis_.total_connections();

  // Standard input stays open: a program that wrongly waited for a scan would hang here.
  RunOptions o = options(std::nullopt);
  o.stdin_pipe = true;
  Process p(provtest::program_path("secretprov"), o);

  if (c.leaves_board_alone) {
    const RunResult r = p.wait(15s);
    expect_secret_hidden(r);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0);
    // The whole output is compared, not searched, so a stray prompt or a second message would fail
    // the test as well.
    EXPECT_EQ(r.out, std::string(c.current_line) + "MAC地址非默认，程序退出\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(board_.gpio_value(kLedLine), "0");
    // The one connection is the INFO query itself.
    EXPECT_EQ(redis_.total_connections(), connections_before + 1);
    EXPECT_EQ(provtest::read_file(file).value_or("<missing>"), c.interfaces);
    EXPECT_TRUE(systemctl_.calls().empty());
  } else {
    const std::string expected = std::string(c.current_line) +
                                 "MAC地址为默认值，开始快速闪烁黄灯\n等待扫码...\n尝试读取硬件扫码内容...\n";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Only the beginning is compared because the program is still running and may print more. The
    // match is anchored at the start, so unexpected earlier output fails too.
    while (p.out_so_far().rfind(expected, 0) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(p.out_so_far().rfind(expected, 0), 0U) << p.out_so_far();
    EXPECT_TRUE(led_blinking());
    EXPECT_TRUE(p.running());
    expect_secret_hidden(p.kill_and_wait());
  }
}

// A valid address that is not the default means provisioned, in either case of letters and with
// CRLF endings. Default, empty, five-group and non-hexadecimal values all lead to a scan. So does
// the last case: its address is valid, but the line has no newline at its end, so it is not taken
// and no current MAC is printed.
INSTANTIATE_TEST_SUITE_P(
    Boards, StartupCheck,
    ::testing::Values(StartupCase{"NonDefaultMac", "auto eth0\nhwaddress ether 90:A9:F7:F0:32:E8\n",
                                  "当前MAC地址: 90:A9:F7:F0:32:E8\n", true},
                      StartupCase{"NonDefaultMacInLowerCase", "hwaddress ether 90:a9:f7:f0:32:e8\n",
                                  "当前MAC地址: 90:A9:F7:F0:32:E8\n", true},
                      StartupCase{"NonDefaultMacWithCrlf", "hwaddress ether 90:A9:F7:F0:32:E8\r\n",
                                  "当前MAC地址: 90:A9:F7:F0:32:E8\n", true},
                      StartupCase{"DefaultMacAfterTwoBlanks", "hwaddress ether  90:A9:F7:30:00:00\n",
                                  "当前MAC地址: 90:A9:F7:30:00:00\n", false},
                      StartupCase{"DefaultMacAfterATab", "hwaddress ether\t90:A9:F7:30:00:00\n",
                                  "当前MAC地址: 90:A9:F7:30:00:00\n", false},
                      StartupCase{"DefaultMacWithCrlf", "hwaddress ether 90:A9:F7:30:00:00\r\n",
                                  "当前MAC地址: 90:A9:F7:30:00:00\n", false},
                      StartupCase{"LowerCaseDefaultMac", "hwaddress ether 90:a9:f7:30:00:00\n",
                                  "当前MAC地址: 90:A9:F7:30:00:00\n", false},
                      StartupCase{"EmptyValue", "hwaddress ether \n", "", false},
                      StartupCase{"GarbageValue", "hwaddress ether 90:A9:F7:30:00\n",
                                  "当前MAC地址: 90:A9:F7:30:00\n", false},
                      StartupCase{"NonHexValue", "hwaddress ether ZZ:ZZ:ZZ:ZZ:ZZ:ZZ\n",
                                  "当前MAC地址: ZZ:ZZ:ZZ:ZZ:ZZ:ZZ\n", false},
                      StartupCase{"NoInterfacesFile", nullptr, "", false},
                      StartupCase{"LastLineWithoutNewline", "auto eth0\nhwaddress ether 90:A9:F7:F0:32:E8",
                                  "", false}),
    [](const auto& tp) { return std::string(tp.param.name); });

// StartupCheck shows that a missing file leads to a scan. This test carries on to the end: the
// file must be created with the full DHCP content, not just have its MAC replaced.
TEST_F(SecretprovTest, CreatesAMissingInterfacesFileFromTheDhcpTemplate) {
  const std::string file = board_.path(kInterfaces);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  const RunResult r = run(options(std::string(kBatch) + "\n"));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);
  expect_provisioned_with(kMacRaw, kMacColon, marker_, file);
}

}  // namespace
