// The reset-key monitor's file side, in process, on a simulated board below a temporary
// directory: the key line set-up and read, the calibration with its message, and the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "reset_key.h"
#include "test_support.h"

namespace {

using provtest::SimBoard;

// Works by rewriting or removing files, calling one monitor function and then checking its return
// code, the monitor's fields, stderr and the log. The fixture points PROV_BOARD_ROOT at a
// SimBoard, and board_.path turns the absolute paths below into files under that root. The state
// under test lives in the monitor object: a good calibration fixes levels and the first entry
// opens log, so the order of calls inside a test matters. The last test stands apart from the
// fixture and starts the monitor in a forked child.
constexpr const char kValue[] = "/sys/class/gpio/gpio63/value";
constexpr const char kDirection[] = "/sys/class/gpio/gpio63/direction";
constexpr const char kLog[] = "/tmp/update_mac_qib_resetkey.log";

class ResetKeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    board_.add_gpio(63);
  }

  // A missing file reads as "<missing>", so a comparison can tell it from a log that exists but is
  // empty.
  std::string log() const { return provtest::read_file(board_.path(kLog)).value_or("<missing>"); }

  // The declaration order is the construction order: root_ needs the board's root, and monitor_
  // takes led_. Destruction runs backwards, so the monitor goes before the LED it was given.
  SimBoard board_;
  provtest::ScopedEnv root_{"PROV_BOARD_ROOT", board_.root()};
  prov::StatusLed led_{prov::kProfileFull};
  // Every test has a monitor of its own, fresh: uncalibrated, its log not yet opened.
  prov::ResetKeyMonitor monitor_{prov::kProfileFull, led_};
};

struct ValueCase {
  const char* name;
  const char* content;  // nullptr: no value file
  int level;
};

// The first byte alone decides: "1\n" gives 1, while " 1" starts with a blank and gives -1. A
// wrong character, an empty file and a missing file share the result -1.
const ValueCase kValues[] = {
    {"Zero", "0", 0},
    {"One", "1", 1},
    {"OneAndNewlineAsSysfsShowsIt", "1\n", 1},
    {"ZeroAndNewline", "0\n", 0},
    {"AnotherDigit", "2", -1},
    {"ALetter", "x", -1},
    {"ABlankFirst", " 1", -1},
    {"Empty", "", -1},
    {"NoFile", nullptr, -1},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValueCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.name;
}

class KeyValue : public ResetKeyFiles, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(KeyValue, ReadsTheFirstByteOnly) {
  const ValueCase& c = GetParam();
  if (c.content == nullptr) {
    std::filesystem::remove(board_.path(kValue));
  } else {
    provtest::write_text(board_.path(kValue), c.content);
  }
  EXPECT_EQ(prov::read_reset_key_value(prov::kProfileFull), c.level);
}

INSTANTIATE_TEST_SUITE_P(Bytes, KeyValue, ::testing::ValuesIn(kValues),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ResetKeyFiles, SetUpExportsTheLineAndMakesItAnInput) {
  EXPECT_EQ(prov::gpio_init_reset_key(prov::kProfileFull), 0);
  EXPECT_EQ(board_.gpio_export(), "63");
  EXPECT_EQ(board_.gpio_direction(63), "in");
}

// The export step may fail without failing the set-up, as long as the directory of the line itself
// is there.
TEST_F(ResetKeyFiles, SetUpWithoutAnExportFileStillSetsTheDirectionAndCreatesNothing) {
  std::filesystem::remove(board_.path("/sys/class/gpio/export"));
  EXPECT_EQ(prov::gpio_init_reset_key(prov::kProfileFull), 0);
  EXPECT_EQ(board_.gpio_direction(63), "in");
  // An open that creates its file would leave a regular file here.
  EXPECT_FALSE(provtest::exists(board_.path("/sys/class/gpio/export")));
}

// With the directory of the line gone the direction cannot be written, and this error does reach
// the caller as a negative result.
TEST_F(ResetKeyFiles, SetUpWithoutTheLineFailsAndCreatesNothing) {
  std::filesystem::remove_all(board_.path("/sys/class/gpio/gpio63"));
  EXPECT_LT(prov::gpio_init_reset_key(prov::kProfileFull), 0);
  EXPECT_FALSE(provtest::exists(board_.path(kDirection)));
  EXPECT_FALSE(provtest::exists(board_.path(kValue)));
}

TEST_F(ResetKeyFiles, CalibrationTakesTheLevelReadAsReleasedAndSaysSo) {
  provtest::write_text(board_.path(kValue), "0");  // the key is down at this moment
  const auto out = provtest::capture_output([&] { prov::reset_key_init_level_if_needed(monitor_); });
  // The level read becomes released and its opposite pressed: a "0" in the file gives released 0
  // and pressed 1.
  EXPECT_EQ(monitor_.levels.released, 0);
  EXPECT_EQ(monitor_.levels.pressed, 1);
  EXPECT_TRUE(monitor_.levels.inited);
  EXPECT_EQ(out.err, "resetkey init ok: released=0 pressed=1\n");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(log(), "resetkey init ok: released=0 pressed=1\n");

  // Never again, whatever the line shows later.
  provtest::write_text(board_.path(kValue), "1");
  // The file now holds the opposite level, so a second calibration would show up as released 1 and
  // a new message.
  const auto again = provtest::capture_output([&] { prov::reset_key_init_level_if_needed(monitor_); });
  EXPECT_EQ(monitor_.levels.released, 0);
  EXPECT_EQ(again.err, "");
}

TEST_F(ResetKeyFiles, AFailedCalibrationReadChangesNothingAndSaysNothing) {
  provtest::write_text(board_.path(kValue), "?");
  const auto out = provtest::capture_output([&] { prov::reset_key_init_level_if_needed(monitor_); });
  // 1 and 0 are the values a fresh monitor starts with. Only inited tells them from measured
  // levels.
  EXPECT_EQ(monitor_.levels.released, 1);
  EXPECT_EQ(monitor_.levels.pressed, 0);
  EXPECT_FALSE(monitor_.levels.inited);
  EXPECT_EQ(out.err, "");
  // The log is created by its first entry, so a silent failure must not leave even an empty file.
  EXPECT_FALSE(provtest::exists(board_.path(kLog)));

  provtest::write_text(board_.path(kValue), "1");
  prov::reset_key_init_level_if_needed(monitor_);
  EXPECT_TRUE(monitor_.levels.inited);
  // released was 1 before this read as well, so it is inited above that proves the retry worked.
  EXPECT_EQ(monitor_.levels.released, 1);
}

TEST_F(ResetKeyFiles, AnotherMonitorStartsUncalibratedWithItsLogUnopened) {
  provtest::write_text(board_.path(kValue), "0");
  prov::reset_key_init_level_if_needed(monitor_);
  ASSERT_TRUE(monitor_.levels.inited);
  ASSERT_NE(monitor_.log, nullptr);
  // Built while the first monitor is calibrated and has its log open: levels or a stream kept in
  // static variables would show through here.
  prov::ResetKeyMonitor other(prov::kProfileFull, led_);
  EXPECT_FALSE(other.levels.inited);
  EXPECT_EQ(other.levels.released, 1);
  EXPECT_EQ(other.log, nullptr);
  provtest::write_text(board_.path(kValue), "1");
  const auto out = provtest::capture_output([&] { prov::reset_key_init_level_if_needed(other); });
  EXPECT_EQ(out.err, "resetkey init ok: released=1 pressed=0\n");
  EXPECT_EQ(monitor_.levels.released, 0) << "the first monitor keeps its own levels";
}

// The earlier text must survive the open, which rules out a mode that truncates. The arguments are
// formatted as by printf.
TEST_F(ResetKeyFiles, TheLogAppendsToEarlierRunsAndIsFlushedAtEachEntry) {
  provtest::write_text(board_.path(kLog), "from an earlier run\n");
  prov::reset_key_log(monitor_, "entry %d of %s\n", 1, "two");
  // Read while the stream is still open: the entry must already be in the file.
  EXPECT_EQ(log(), "from an earlier run\nentry 1 of two\n");
  prov::reset_key_log(monitor_, "plain\n");
  EXPECT_EQ(log(), "from an earlier run\nentry 1 of two\nplain\n");
}

TEST_F(ResetKeyFiles, TheLogIsOpenedOnceAndKeptOpen) {
  prov::reset_key_log(monitor_, "first\n");
  ASSERT_NE(monitor_.log, nullptr);
  // Moved away (say by a log rotation): the entries follow the open stream.
  ASSERT_EQ(std::rename(board_.path(kLog).c_str(), board_.path("/tmp/moved.log").c_str()), 0);
  // Opening by name for every entry would create a new file at the old path, and "second" would
  // land there.
  prov::reset_key_log(monitor_, "second\n");
  EXPECT_FALSE(provtest::exists(board_.path(kLog)));
  EXPECT_EQ(provtest::read_file(board_.path("/tmp/moved.log")).value_or(""), "first\nsecond\n");
}

TEST_F(ResetKeyFiles, EntriesAreDroppedWhileTheLogCannotBeOpenedAndTheOpenIsRetried) {
  std::filesystem::remove_all(board_.path("/tmp"));
  // The parent directory is gone, so the open fails. The entry is not queued: after the directory
  // is back, the log holds "kept" alone.
  const auto out = provtest::capture_output([&] { prov::reset_key_log(monitor_, "lost\n"); });
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(monitor_.log, nullptr);
  provtest::make_dirs(board_.path("/tmp"));
  prov::reset_key_log(monitor_, "kept\n");
  EXPECT_EQ(log(), "kept\n");
}

TEST_F(ResetKeyFiles, TheLogRefusesASymbolicLinkInItsPlace) {
  // /tmp is writable by everyone: a link planted there must not make root append to the
  // file it names.
  const std::string target = board_.path("/root/victim");
  provtest::write_text(target, "precious\n");
  std::filesystem::create_symlink(target, board_.path(kLog));
  prov::reset_key_log(monitor_, "entry\n");
  EXPECT_EQ(provtest::read_file(target).value_or(""), "precious\n");
  // The refused open leaves no stream behind, just as any other failed open does.
  EXPECT_EQ(monitor_.log, nullptr);
}

// macprov in --monitor mode exists for the monitor alone: a thread that cannot be started
// must be reported, not left to idle in silence. Run in a child whose thread defaults ask
// for a stack no machine can map.
TEST(ResetKeyMonitorStart, AThreadThatCannotBeCreatedIsReportedWithItsReason) {
  // The child reports through its exit status, where a failed start puts its error number. 200 and
  // 201 lie above the Linux error numbers, so the three outcomes cannot be confused.
  enum : int { kStartedAnyway = 200, kCannotInduce = 201 };
  provtest::TempDir dir;
  const std::string err_path = dir / "stderr";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  // Text still in the stdio buffers would be copied by fork and could be written a second time by
  // the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err_fd, 2);
    // The huge default is set in the child, so threads of the test process keep their normal
    // stack. It applies to threads created with null attributes, and 1 << 46 bytes is 64 TiB.
    pthread_attr_t huge;
    if (pthread_attr_init(&huge) != 0 ||
        pthread_attr_setstacksize(&huge, static_cast<std::size_t>(1) << 46) != 0 ||
        pthread_setattr_default_np(&huge) != 0) {
      ::_exit(kCannotInduce);
    }
    // Proves that creation really fails under these defaults before the monitor is tried. If the
    // probe starts, the test is skipped rather than failed.
    pthread_t probe;
    if (pthread_create(
            &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      ::_exit(kCannotInduce);
    }
    // Static storage keeps the LED alive until the process ends, even if a monitor thread did
    // start and still refers to it.
    static prov::StatusLed led(prov::kProfileFull);
    const int rc = prov::start_reset_key_monitor(prov::kProfileFull, led);
    ::_exit(rc == 0 ? kStartedAnyway : rc);
  }
  ::close(err_fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so this check comes first.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  if (code == kCannotInduce) GTEST_SKIP() << "thread creation could not be made to fail here";
  ASSERT_NE(code, kStartedAnyway);
  // The code returned and the reason printed must agree: an exit status of 11, EAGAIN on Linux,
  // requires the strerror text for 11 on stderr.
  EXPECT_EQ(provtest::read_file(err_path).value_or(""),
            std::string("resetkey monitor not started: ") + std::strerror(code) + "\n");
}

}  // namespace
