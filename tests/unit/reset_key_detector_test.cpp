// The reset-key pattern rules, through the detector state machine and the same monitor
// loop the thread runs (reset_key_turn), on a simulated key line and a simulated clock:
// every pause advances the clock, every read looks the level up in a script of presses.
#include "reset_key_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using prov::ResetKeyAction;
using prov::ResetKeyDetector;
using prov::ResetKeyLevels;
using prov::ResetKeyState;
using prov::ResetKeyStep;

// A press of the key, in milliseconds from the start of the run. The line is wired
// active low, as on the board: it reads 1 while the key is up and 0 while it is down.
struct Press {
  std::int64_t at;
  std::int64_t length;
};

// A stretch in which the value file cannot be read (or holds another byte).
struct Unreadable {
  std::int64_t from;
  std::int64_t to;
};

struct KeyScript {
  std::vector<Press> presses;
  std::vector<Unreadable> unreadable;

  int level_at(std::int64_t t) const {
    for (const auto& u : unreadable) {
      if (t >= u.from && t < u.to) return -1;
    }
    for (const auto& p : presses) {
      if (t >= p.at && t < p.at + p.length) return 0;
    }
    return 1;
  }
};

// Quick presses of 100 ms, one every gap ms from first on; the last one held for hold ms.
std::vector<Press> pattern(std::int64_t first, int count, std::int64_t gap, std::int64_t hold) {
  std::vector<Press> out;
  for (int i = 0; i < count; ++i) out.push_back({first + i * gap, i + 1 == count ? hold : 100});
  return out;
}

std::vector<Press> operator+(std::vector<Press> a, const std::vector<Press>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The key line and the clock as the monitor loop sees them: a scripted key on a simulated
// clock.
class KeyAndClockScript {
 public:
  KeyAndClockScript(KeyScript script, std::int64_t phase_ms)
      : script_(std::move(script)), origin_(kBoot + phase_ms) {}

  // The Io interface of reset_key_turn.
  void pause_ms(unsigned ms) { now_ += ms; }
  int read_key() {
    reads.push_back(elapsed());
    return script_.level_at(elapsed());
  }
  std::int64_t now_ms() const { return now_; }
  ResetKeyLevels calibrate() {
    ++calibrations;
    prov::calibrate_reset_key_levels(levels, script_.level_at(elapsed()));
    return levels;
  }
  void reinit() {
    ++reinits;
    now_ += 100;  // the pause inside the line set-up
  }
  void recover() {
    recoveries.push_back(elapsed());
    now_ += recovery_ms;
  }

  // Turns the detector until the clock passes until_ms (from the start); a later call
  // goes on where the last one stopped.
  template <class Self>
  void run_as(Self& self, ResetKeyDetector& detector, std::int64_t until_ms) {
    if (!started_) action_ = detector.start();
    started_ = true;
    int turns_without_time = 0;
    while (elapsed() < until_ms) {
      const std::int64_t before = now_;
      action_ = prov::reset_key_turn(detector, action_, self);
      max_count = std::max(max_count, detector.press_count());
      turns_without_time = now_ == before ? turns_without_time + 1 : 0;
      // A loop that never pauses would spin a core on the board.
      ASSERT_LT(turns_without_time, 8)
          << "the detector keeps asking for work without a pause at " << elapsed() << " ms";
    }
  }

  void run(ResetKeyDetector& detector, std::int64_t until_ms) { run_as(*this, detector, until_ms); }

  std::int64_t elapsed() const { return now_ - origin_; }

  ResetKeyLevels levels;  // the process-wide calibration
  std::int64_t recovery_ms = 4000;
  std::vector<std::int64_t> reads;
  std::vector<std::int64_t> recoveries;
  int reinits = 0;
  int calibrations = 0;
  int max_count = 0;

 private:
  // Monotonic clocks count from boot: start far from 0 so that "no press yet" (time 0)
  // never looks like a recent press.
  static constexpr std::int64_t kBoot = 3'600'000;
  KeyScript script_;
  std::int64_t origin_;
  std::int64_t now_ = origin_;
  ResetKeyAction action_{ResetKeyStep::read, 0};
  bool started_ = false;
};

struct PatternCase {
  const char* name;
  std::vector<Press> presses;
  // Expected recoveries, each as a window [lo, hi] of its start, in ms from the start.
  std::vector<std::pair<std::int64_t, std::int64_t>> triggers;
  int max_count;          // the highest press count the run may reach (0: not checked)
  int final_count;        // the count at the end of the run
  ResetKeyLevels levels;  // as calibrated
};

void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr ResetKeyLevels kNormal{1, 0, true};
constexpr ResetKeyLevels kSwapped{0, 1, true};

const PatternCase kPatterns[] = {
    // Fourth press at 700 ms, recognised within 10 + 30 ms, then held 1200 ms.
    {"FourPresses200msApartFourthHeldTriggersAbout1200msAfterTheFourth",
     pattern(100, 4, 200, 1500),
     {{1900, 1960}},
     4,
     0,
     kNormal},
    {"PressesNearTheWindowStillCount", pattern(100, 4, 320, 1500), {{2260, 2320}}, 4, 0, kNormal},
    {"FourthReleasedAfterOneSecondClearsTheCount", pattern(100, 4, 200, 1000), {}, 4, 0, kNormal},
    {"ThreePressesAndALongHoldClearTheCountAtTheRelease", pattern(100, 3, 200, 2000), {}, 3, 0, kNormal},
    {"Presses400msApartNeverCountPastOne", pattern(100, 8, 400, 100), {}, 1, 1, kNormal},
    {"ALongPressThenAGoodPatternTriggers",
     std::vector<Press>{{100, 500}} + pattern(700, 4, 200, 1500),
     {{2500, 2560}},
     4,
     0,
     kNormal},
    {"FiveQuickPressesWithTheFifthHeldDoNotTrigger", pattern(100, 5, 200, 1500), {}, 4, 0, kNormal},
    {"NoPressNoEvent", {}, {}, 0, 0, kNormal},
    // Key down while the levels are calibrated: up reads as pressed from then on. The
    // pattern's long press then counts as a press only when it ends, too late; four quick
    // taps look like four presses ending in a hold that lasts while the key stays up, and
    // after that recovery the monitor waits for a "release" that is a real press.
    {"KeyDownAtCalibrationSwapsTheLevelsAndTheHeldPatternIsLost",
     std::vector<Press>{{0, 500}} + pattern(1000, 4, 200, 1500),
     {},
     3,
     1,
     kSwapped},
    {"KeyDownAtCalibrationMakesFourQuickTapsTrigger",
     std::vector<Press>{{0, 500}} + pattern(1000, 4, 200, 100),
     {{2900, 2960}},
     4,
     4,
     kSwapped},
};

class PatternTable : public ::testing::TestWithParam<std::tuple<PatternCase, int>> {};

TEST_P(PatternTable, RecognisesThePatternAtAnyPhaseOfThePoll) {
  const auto& [c, phase] = GetParam();
  KeyAndClockScript script_io(KeyScript{c.presses, {}}, phase);
  script_io.recovery_ms = 500;
  ResetKeyDetector detector(script_io.levels);
  script_io.run(detector, 6000);

  ASSERT_EQ(script_io.recoveries.size(), c.triggers.size())
      << "recoveries at: " << ::testing::PrintToString(script_io.recoveries);
  for (std::size_t i = 0; i < c.triggers.size(); ++i) {
    EXPECT_GE(script_io.recoveries[i], c.triggers[i].first);
    EXPECT_LE(script_io.recoveries[i], c.triggers[i].second);
  }
  if (c.max_count != 0) {
    EXPECT_EQ(script_io.max_count, c.max_count);
  }
  EXPECT_EQ(detector.press_count(), c.final_count);
  EXPECT_EQ(detector.levels().released, c.levels.released);
  EXPECT_EQ(detector.levels().pressed, c.levels.pressed);
  EXPECT_TRUE(detector.levels().inited);
  EXPECT_EQ(script_io.calibrations, 1) << "a successful calibration is never repeated";
  EXPECT_EQ(script_io.reinits, 0);
}

INSTANTIATE_TEST_SUITE_P(Patterns, PatternTable,
                         ::testing::Combine(::testing::ValuesIn(kPatterns), ::testing::Values(0, 3, 7)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param).name) + "_phase" +
                                  std::to_string(std::get<1>(test.param));
                         });

TEST(ResetKeyDetector, PollsAnIdleKeyEvery10ms) {
  KeyAndClockScript script_io(KeyScript{}, 0);
  ResetKeyDetector detector;
  script_io.run(detector, 1000);
  // Entry, calibration and the first sample come at once; then one read per poll pause.
  EXPECT_GE(script_io.reads.size(), 99u);
  EXPECT_LE(script_io.reads.size(), 103u);
  for (std::size_t i = 2; i < script_io.reads.size(); ++i) {
    EXPECT_EQ(script_io.reads[i] - script_io.reads[i - 1], 10) << "read " << i;
  }
}

TEST(ResetKeyDetector, ConfirmsALevelChange30msAfterSeeingIt) {
  KeyAndClockScript script_io(KeyScript{{{105, 100}}, {}}, 0);
  ResetKeyDetector detector;
  script_io.run(detector, 300);
  const auto seen =
      std::find_if(script_io.reads.begin(), script_io.reads.end(), [](std::int64_t t) { return t >= 105; });
  ASSERT_NE(seen, script_io.reads.end());
  ASSERT_NE(seen + 1, script_io.reads.end());
  EXPECT_EQ(*seen, 110);
  EXPECT_EQ(*(seen + 1), 140);
  EXPECT_EQ(script_io.max_count, 1);
}

TEST(ResetKeyDetector, AKeyStillHeldAfterTheRecoveryStartsNothingUntilLetGo) {
  // Pattern at 100..700 ms; the fourth press stays down until 9000 ms. The recovery
  // starts near 1930 ms and takes 4 s; the key is let go 3 s after it ended.
  KeyAndClockScript script_io(KeyScript{pattern(100, 4, 200, 8300), {}}, 0);
  ResetKeyDetector detector;
  script_io.run(detector, 8000);
  ASSERT_EQ(script_io.recoveries.size(), 1u);
  const std::int64_t ended = script_io.recoveries[0] + script_io.recovery_ms;
  EXPECT_EQ(detector.state(), ResetKeyState::release_wait);

  // While held: one read every 50 ms.
  std::vector<std::int64_t> waiting;
  std::copy_if(script_io.reads.begin(), script_io.reads.end(), std::back_inserter(waiting),
               [&](std::int64_t t) { return t >= ended; });
  ASSERT_GE(waiting.size(), 10u);
  EXPECT_EQ(waiting.front(), ended);
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_EQ(waiting[i] - waiting[i - 1], 50);

  // Let go at 9000: the first release read, then a read 200 ms later, then watching anew.
  script_io.run(detector, 12000);
  EXPECT_EQ(script_io.recoveries.size(), 1u);
  EXPECT_EQ(detector.state(), ResetKeyState::watch);
  EXPECT_EQ(detector.press_count(), 0);
}

TEST(ResetKeyDetector, ASecondPatternAfterTheRecoveryTriggersAgain) {
  const std::vector<Press> presses = pattern(100, 4, 200, 1500) + pattern(4500, 4, 200, 1500);
  KeyAndClockScript script_io(KeyScript{presses, {}}, 0);
  script_io.recovery_ms = 1000;  // ends near 2930, long after the key was let go at 2200
  ResetKeyDetector detector;
  script_io.run(detector, 8000);
  ASSERT_EQ(script_io.recoveries.size(), 2u);
  EXPECT_GE(script_io.recoveries[1], 4500 + 600 + 1200);
  EXPECT_LE(script_io.recoveries[1], 4500 + 600 + 1260);
}

TEST(ResetKeyDetector, WaitsForTheKeyAfterARecoveryThenSettles200ms) {
  KeyAndClockScript script_io(KeyScript{pattern(100, 4, 200, 1500), {}}, 0);
  script_io.recovery_ms = 100;  // the key is still down when the recovery ends
  ResetKeyDetector detector;
  script_io.run(detector, 3000);
  ASSERT_EQ(script_io.recoveries.size(), 1u);
  // The fourth press ends at 2200: the first read seeing it up is followed 200 ms later
  // by the read that decides between a new set-up and a fresh watch.
  const auto up =
      std::find_if(script_io.reads.begin(), script_io.reads.end(), [](std::int64_t t) { return t >= 2200; });
  ASSERT_NE(up, script_io.reads.end());
  ASSERT_NE(up + 1, script_io.reads.end());
  EXPECT_LT(*up, 2250);
  EXPECT_EQ(*(up + 1) - *up, 200);
}

TEST(ResetKeyDetector, AnUnreadableLineAtEntryIsSetUpAgainEvery300ms) {
  // Unreadable for the first second: each attempt is one set-up (100 ms) and a 200 ms
  // pause; then the first good read calibrates and the pattern works.
  KeyAndClockScript script_io(KeyScript{pattern(1500, 4, 200, 1500), {{0, 1000}}}, 0);
  ResetKeyDetector detector;
  script_io.run(detector, 4000);
  EXPECT_EQ(script_io.reinits, 4);  // at 0, 300, 600 and 900 ms
  EXPECT_EQ(detector.levels().released, 1);
  EXPECT_TRUE(detector.levels().inited);
  EXPECT_EQ(script_io.recoveries.size(), 1u);
}

TEST(ResetKeyDetector, FailedReadsWhileWatchingOrHoldingAreSkippedWithoutASetUp) {
  // Short unreadable glitches throughout the presses and the hold.
  KeyScript script{pattern(100, 4, 200, 1500), {}};
  for (std::int64_t t = 95; t < 2200; t += 37) script.unreadable.push_back({t, t + 3});
  KeyAndClockScript script_io(script, 0);
  ResetKeyDetector detector;
  script_io.run(detector, 3000);
  EXPECT_EQ(script_io.reinits, 0);
  ASSERT_EQ(script_io.recoveries.size(), 1u);
  EXPECT_GE(script_io.recoveries[0], 1900);
  EXPECT_LE(script_io.recoveries[0], 2000);
}

TEST(ResetKeyDetector, AFailedCalibrationReadKeepsTheInitialLevelsAndIsRetried) {
  // Entry reads the line, then the calibration's own read fails: watching starts with
  // released 1 / pressed 0, and the next good sample calibrates.
  class FlakyCalibration : public KeyAndClockScript {
   public:
    using KeyAndClockScript::KeyAndClockScript;
    ResetKeyLevels calibrate() {
      if (++calibrations == 1) return levels;
      prov::calibrate_reset_key_levels(levels, 1);
      return levels;
    }
  };
  FlakyCalibration script_io(KeyScript{}, 0);
  ResetKeyDetector detector;
  ResetKeyAction action = detector.start();
  EXPECT_EQ(action, (ResetKeyAction{ResetKeyStep::read, 0}));
  action = prov::reset_key_turn(detector, action, script_io);  // Entry read
  EXPECT_EQ(action, (ResetKeyAction{ResetKeyStep::calibrate, 0}));
  action = prov::reset_key_turn(detector, action, script_io);  // calibration fails
  EXPECT_FALSE(detector.levels().inited);
  EXPECT_EQ(detector.state(), ResetKeyState::watch);
  EXPECT_EQ(action, (ResetKeyAction{ResetKeyStep::read, 0}));
  action = prov::reset_key_turn(detector, action, script_io);  // the sample: calibrate first
  EXPECT_EQ(action, (ResetKeyAction{ResetKeyStep::calibrate, 0}));
  action = prov::reset_key_turn(detector, action, script_io);
  EXPECT_TRUE(detector.levels().inited);
  EXPECT_EQ(action, (ResetKeyAction{ResetKeyStep::read, prov::kResetKeyPollMs}));
  EXPECT_EQ(script_io.calibrations, 2);
}

TEST(ResetKeyDetector, AFailedReadEndsTheReleaseWaitAndLeadsToANewSetUp) {
  // The line disappears during the recovery while the key is down.
  KeyAndClockScript script_io(KeyScript{pattern(100, 4, 200, 8000), {{2500, 2800}}}, 0);
  script_io.recovery_ms = 500;  // ends near 2430; reads at 2430, 2480, then 2530 fails
  ResetKeyDetector detector;
  script_io.run(detector, 2800);
  ASSERT_EQ(script_io.recoveries.size(), 1u);
  EXPECT_EQ(script_io.reinits, 1);  // the read after the 200 ms settle fails too
}

struct CalibrationCase {
  const char* name;
  ResetKeyLevels before;
  int level;
  bool calibrates;
  ResetKeyLevels after;
};

const CalibrationCase kCalibrations[] = {
    {"UpReadsOne", {}, 1, true, {1, 0, true}},
    {"DownAtCalibrationReadsZero", {}, 0, true, {0, 1, true}},
    {"FailedRead", {}, -1, false, {1, 0, false}},
    {"AnotherByte", {}, '2', false, {1, 0, false}},
    {"AlreadyCalibratedIsNeverRedone", {0, 1, true}, 1, false, {0, 1, true}},
};

void PrintTo(const CalibrationCase& c, std::ostream* os) {
  *os << c.name;
}

class CalibrationTable : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationTable, TakesTheFirstGoodLevelAsReleased) {
  const CalibrationCase& c = GetParam();
  ResetKeyLevels levels = c.before;
  EXPECT_EQ(prov::calibrate_reset_key_levels(levels, c.level), c.calibrates);
  EXPECT_EQ(levels.released, c.after.released);
  EXPECT_EQ(levels.pressed, c.after.pressed);
  EXPECT_EQ(levels.inited, c.after.inited);
}

INSTANTIATE_TEST_SUITE_P(Levels, CalibrationTable, ::testing::ValuesIn(kCalibrations),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
