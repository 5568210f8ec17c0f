// The status LED against a simulated sysfs GPIO tree (macprov's profile: line 113, on
// level "1"). Timing only ever bounds from below or waits generously for something that
// must happen; nothing asserts that an operation was fast.
#include "platform/status_led.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "text/build_profile.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned kLine = 113;

enum class Kind { slow, fast };

void start(prov::StatusLed& led, Kind k) {
  if (k == Kind::slow) {
    led.blink_slow();
  } else {
    led.blink_fast();
  }
}

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class StatusLed : public ::testing::Test {
 protected:
  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    board_.add_gpio(kLine);
    ::setenv("PROV_BOARD_ROOT", board_.root().c_str(), 1);
  }
  void TearDown() override {
    led_.stop_blink();
    ::unsetenv("PROV_BOARD_ROOT");
  }

  std::string value() const { return board_.gpio_value(kLine); }
  std::string line_file(const std::string& leaf) const {
    return board_.path("/sys/class/gpio/gpio" + std::to_string(kLine) + "/" + leaf);
  }
  // Overwrites the set-up files so that a later write (or its absence) shows.
  void mark_setup_files(const std::string& text) {
    provtest::write_text(board_.path("/sys/class/gpio/export"), text);
    provtest::write_text(line_file("direction"), text);
  }
  // Polls until the value file holds want; false after a generous timeout.
  bool wait_for_value(const std::string& want) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (value() == want) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  provtest::SimBoard board_;
  prov::StatusLed led_{prov::kProfileFull};
};

TEST_F(StatusLed, SteadyWritesSetUpTheLineAndLeaveTheirLevel) {
  EXPECT_EQ(led_.steady_on(), 0);
  EXPECT_EQ(board_.gpio_export(), "113");
  EXPECT_EQ(board_.gpio_direction(kLine), "out");
  EXPECT_EQ(value(), "1");

  EXPECT_EQ(led_.steady_off(), 0);
  EXPECT_EQ(value(), "0");
  EXPECT_FALSE(led_.blinking());
}

TEST_F(StatusLed, LineSetUpWritesExportAndDirectionOnEveryCall) {
  for (int round = 0; round < 3; ++round) {
    mark_setup_files("");
    EXPECT_EQ(led_.set_up_line(), 0) << "round " << round;
    EXPECT_EQ(board_.gpio_export(), "113") << "round " << round;
    EXPECT_EQ(board_.gpio_direction(kLine), "out") << "round " << round;
  }
  EXPECT_EQ(value(), "") << "set-up alone writes no level";
}

TEST_F(StatusLed, BlinkTogglesTheLineAndItsStopLeavesZero) {
  for (const Kind kind : {Kind::slow, Kind::fast}) {
    SCOPED_TRACE(kind == Kind::slow ? "slow" : "fast");
    provtest::write_text(line_file("value"), "");
    start(led_, kind);
    EXPECT_TRUE(led_.blinking());
    EXPECT_EQ(board_.gpio_export(), "113");
    EXPECT_EQ(board_.gpio_direction(kLine), "out");
    EXPECT_TRUE(wait_for_value("1"));
    EXPECT_TRUE(wait_for_value("0"));
    EXPECT_TRUE(wait_for_value("1")) << "the blink goes on after its first cycle";
    led_.stop_blink();
    EXPECT_FALSE(led_.blinking());
    EXPECT_EQ(value(), "0");
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(value(), "0") << "nothing writes after the stop returned";
  }
}

TEST_F(StatusLed, StartWhileABlinkRunsChangesNothing) {
  const std::pair<Kind, Kind> cases[] = {
      {Kind::slow, Kind::fast}, {Kind::fast, Kind::slow}, {Kind::slow, Kind::slow}, {Kind::fast, Kind::fast}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(first == Kind::slow ? "slow" : "fast") + " then " +
                 (second == Kind::slow ? "slow" : "fast"));
    start(led_, first);
    ASSERT_TRUE(led_.blinking());
    const std::size_t threads = thread_count();
    mark_setup_files("x");
    start(led_, second);
    EXPECT_TRUE(led_.blinking());
    EXPECT_EQ(thread_count(), threads) << "a second blink thread was started";
    EXPECT_EQ(board_.gpio_export(), "x") << "the line was set up again";
    EXPECT_EQ(board_.gpio_direction(kLine), "x") << "the line was set up again";
    led_.stop_blink();
    EXPECT_FALSE(led_.blinking());
  }
}

TEST_F(StatusLed, StopWhenIdleTouchesNoFile) {
  mark_setup_files("S");
  provtest::write_text(line_file("value"), "S");
  led_.stop_blink();
  EXPECT_EQ(board_.gpio_export(), "S");
  EXPECT_EQ(board_.gpio_direction(kLine), "S");
  EXPECT_EQ(value(), "S");

  // Likewise a second stop after a blink has been stopped.
  led_.blink_fast();
  led_.stop_blink();
  mark_setup_files("S");
  provtest::write_text(line_file("value"), "S");
  led_.stop_blink();
  EXPECT_EQ(board_.gpio_export(), "S");
  EXPECT_EQ(board_.gpio_direction(kLine), "S");
  EXPECT_EQ(value(), "S");
}

// The stopped thread's final "0" must come before the steady level, whatever phase of the
// cycle the write lands in.
TEST_F(StatusLed, SteadyWriteDuringABlinkLeavesTheSteadyLevel) {
  for (const Kind kind : {Kind::slow, Kind::fast}) {
    for (const int delay_ms : {0, 1, 30, 110, 190, 270, 350}) {
      SCOPED_TRACE(std::string(kind == Kind::slow ? "slow" : "fast") + ", write after " +
                   std::to_string(delay_ms) + " ms");
      start(led_, kind);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      EXPECT_EQ(led_.steady_on(), 0);
      EXPECT_FALSE(led_.blinking());
      EXPECT_EQ(value(), "1");
      std::this_thread::sleep_for(120ms);
      EXPECT_EQ(value(), "1") << "the blink thread wrote after the steady level";
    }
  }
}

// A board without (some of) the LED files: every call returns, none creates a file, and a
// blink started there is stopped normally.
struct MissingFilesCase {
  const char* name;
  bool export_file;
  bool direction_file;
  bool value_file;
};

void PrintTo(const MissingFilesCase& c, std::ostream* os) {
  *os << c.name;
}

class StatusLedMissingFiles : public StatusLed, public ::testing::WithParamInterface<MissingFilesCase> {};

TEST_P(StatusLedMissingFiles, EveryOperationReturnsAndCreatesNothing) {
  const MissingFilesCase& c = GetParam();
  const std::string export_path = board_.path("/sys/class/gpio/export");
  if (!c.export_file) fs::remove(export_path);
  if (!c.direction_file) fs::remove(line_file("direction"));
  if (!c.value_file) fs::remove(line_file("value"));
  if (!c.direction_file && !c.value_file) fs::remove(board_.path("/sys/class/gpio/gpio113"));

  const int init_rc = led_.set_up_line();
  EXPECT_EQ(init_rc == 0, c.direction_file) << "set-up result " << init_rc;
  const int on_rc = led_.steady_on();
  EXPECT_EQ(on_rc == 0, c.value_file && c.direction_file) << "set_yellow_on result " << on_rc;
  EXPECT_EQ(led_.steady_off() < 0, !c.value_file);

  led_.blink_slow();
  EXPECT_TRUE(led_.blinking()) << "the flag stays set until the stop";
  led_.stop_blink();
  EXPECT_FALSE(led_.blinking());
  led_.blink_fast();
  led_.stop_blink();
  EXPECT_FALSE(led_.blinking());

  EXPECT_EQ(provtest::exists(export_path), c.export_file);
  EXPECT_EQ(provtest::exists(line_file("direction")), c.direction_file);
  EXPECT_EQ(provtest::exists(line_file("value")), c.value_file);
  if (c.export_file) {
    EXPECT_EQ(board_.gpio_export(), "113");
  }
  if (c.direction_file) {
    EXPECT_EQ(board_.gpio_direction(kLine), "out");
  }
  if (c.value_file) {
    EXPECT_EQ(value(), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, StatusLedMissingFiles,
                         ::testing::Values(MissingFilesCase{"NoExportFile", false, true, true},
                                           MissingFilesCase{"NoValueFile", true, true, false},
                                           MissingFilesCase{"NoLineFiles", true, false, false},
                                           MissingFilesCase{"NothingAtAll", false, false, false}),
                         [](const ::testing::TestParamInfo<MissingFilesCase>& i) {
                           return std::string(i.param.name);
                         });

// Several threads (the main flow and macprov's reset-key monitor, many times over) drive
// the LED at once. Every thread ends with set_yellow_on, so the last operation of all is a
// steady write: the line must end at "1" with no blink left. Run under TSan in CI.
TEST_F(StatusLed, ConcurrentCallersLeaveTheLastSteadyLevel) {
  // Thread t draws from kSeed + t; printed so that a failure names the sequence it ran.
  constexpr unsigned kSeed = 1234;
  std::printf("seed %u (thread t uses seed + t)\n", kSeed);
  constexpr int kThreads = 6;
  constexpr int kOpsPerThread = 20;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &go] {
      std::mt19937 rng(static_cast<unsigned>(kSeed + t));
      std::uniform_int_distribution<int> pick(0, 5);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kOpsPerThread; ++i) {
        switch (pick(rng)) {
          case 0:
            led_.blink_slow();
            break;
          case 1:
          case 2:
            led_.blink_fast();
            break;
          case 3:
            led_.stop_blink();
            break;
          case 4:
            (void)led_.steady_on();
            break;
          default:
            (void)led_.steady_off();
            break;
        }
        if (pick(rng) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng) * 7));
      }
      (void)led_.steady_on();
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();

  EXPECT_FALSE(led_.blinking());
  EXPECT_EQ(value(), "1");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(value(), "1") << "a blink thread outlived the last steady write";
  EXPECT_EQ(board_.gpio_export(), "113");
  EXPECT_EQ(board_.gpio_direction(kLine), "out");
}

// When no thread can be created, the start must not leave led_running at 1: the next stop
// would join a handle that names no thread. Run in a child, whose thread defaults are
// made impossible to satisfy.
TEST_F(StatusLed, FailedThreadCreationLeavesTheLedIdle) {
  enum : int { kPassed = 0, kFlagLeftSet = 1, kCannotInduce = 2, kNoRestart = 3 };
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // a join of a stale handle may hang: end the child instead
    pthread_attr_t normal;
    pthread_attr_t huge;
    if (pthread_getattr_default_np(&normal) != 0 || pthread_attr_init(&huge) != 0) ::_exit(kCannotInduce);
    if (pthread_attr_setstacksize(&huge, static_cast<std::size_t>(1) << 46) != 0 ||
        pthread_setattr_default_np(&huge) != 0) {
      ::_exit(kCannotInduce);
    }
    pthread_t probe;
    if (pthread_create(
            &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      pthread_join(probe, nullptr);
      ::_exit(kCannotInduce);
    }
    led_.blink_slow();
    if (led_.blinking()) ::_exit(kFlagLeftSet);
    led_.stop_blink();
    if (pthread_setattr_default_np(&normal) != 0) ::_exit(kCannotInduce);
    led_.blink_fast();
    if (!led_.blinking()) ::_exit(kNoRestart);
    led_.stop_blink();
    ::_exit(!led_.blinking() ? kPassed : kNoRestart);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kCannotInduce) GTEST_SKIP() << "thread creation could not be made to fail here";
  EXPECT_NE(WEXITSTATUS(status), kFlagLeftSet) << "led_running stayed 1 without a thread";
  EXPECT_EQ(WEXITSTATUS(status), kPassed);
}

}  // namespace
