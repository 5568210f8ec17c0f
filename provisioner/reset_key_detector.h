// The reset-key pattern detector of macprov: four quick presses, the fourth one held.
//
// A pure state machine. It is fed the levels read from the key line together with the
// monotonic time in milliseconds, and answers with what to do next: read the key again
// after a pause, calibrate, set the line up again after a failed read, or run the
// recovery. It never sleeps, reads or prints, so its rules are tested with a simulated
// clock; the monitor thread (reset_key.cpp) supplies the real clock and the sysfs files.
#pragma once

#include <cstdint>

namespace prov {

inline constexpr unsigned kResetKeyPollMs = 10;            // idle poll; also after a failed read
inline constexpr unsigned kResetKeyDebounceMs = 30;        // before the confirming read
inline constexpr std::int64_t kResetKeyWindowMs = 350;     // press to press, press to release
inline constexpr int kResetKeyPatternPresses = 4;          // the last one held
inline constexpr std::int64_t kResetKeyHoldMs = 1200;      // hold time of the last press
inline constexpr unsigned kResetKeyHoldPollMs = 20;        // poll while holding
inline constexpr unsigned kResetKeyHoldRetryMs = 10;       // after a failed read while holding
inline constexpr unsigned kResetKeyReleasePollMs = 50;     // waiting for the release after a recovery
inline constexpr unsigned kResetKeyReleaseSettleMs = 200;  // after that release
inline constexpr unsigned kResetKeyReinitPauseMs = 200;    // after a failed read and a new set-up

// The two levels of the key line. The level read at calibration is taken as the released
// one: the key is assumed up at that moment.
struct ResetKeyLevels {
  int released = 1;
  int pressed = 0;
  bool inited = false;
};

// Calibrates levels from one read unless they are calibrated already. level: 0 or 1, or
// anything else for a failed read, which leaves levels untouched (a later call retries).
// true when this call calibrated them.
bool calibrate_reset_key_levels(ResetKeyLevels& levels, int level) noexcept;

enum class ResetKeyStep {
  read,       // read the key and pass the result to on_read
  calibrate,  // calibrate the levels (a read of its own), then on_calibrated
  reinit,     // the line could not be read: log it, set the line up, then on_reinit_done
  recover,    // run the recovery sequence, then on_recovery_done
};

// What to do next: wait delay_ms, then do step.
struct ResetKeyAction {
  ResetKeyStep step;
  unsigned delay_ms;
  friend bool operator==(const ResetKeyAction&, const ResetKeyAction&) = default;
};

// Where the detector is, for callers that show or test it.
enum class ResetKeyState {
  entry,         // a read decides between a new set-up and a fresh watch
  watch,         // sampling the level every 10 ms
  confirm,       // a change was seen; the read 30 ms later confirms it
  hold,          // the last press of the pattern is down
  recovery,      // the recovery runs
  release_wait,  // after a recovery, until the key is let go
};

class ResetKeyDetector {
 public:
  // levels: the calibration state at the start (the process-wide one).
  explicit ResetKeyDetector(const ResetKeyLevels& levels = {}) noexcept : levels_(levels) {}

  // The first action: read the key at once (Entry).
  ResetKeyAction start() noexcept;
  // level: 0 or 1 as read, or any other value for a failed read; now_ms: the monotonic
  // time taken after the read.
  ResetKeyAction on_read(int level, std::int64_t now_ms) noexcept;
  // levels: the calibration state after the calibration attempt (failed or not).
  ResetKeyAction on_calibrated(const ResetKeyLevels& levels) noexcept;
  ResetKeyAction on_reinit_done() noexcept;
  ResetKeyAction on_recovery_done() noexcept;

  ResetKeyState state() const noexcept;
  int press_count() const noexcept { return press_count_; }
  const ResetKeyLevels& levels() const noexcept { return levels_; }

 private:
  enum class Phase {
    entry,
    enter_calibrate,
    sample,
    sample_calibrate,
    confirm,
    hold,
    recovery,
    release_wait
  };

  ResetKeyAction enter() noexcept;
  ResetKeyAction compare_sample(int level) noexcept;
  ResetKeyAction confirmed(int level, std::int64_t now_ms) noexcept;

  ResetKeyLevels levels_;
  Phase phase_ = Phase::entry;
  int last_level_ = 1;
  int sampled_level_ = 1;  // the sample that led to a calibration inside the watch
  int press_count_ = 0;
  std::int64_t latest_press_ms_ = 0;
  std::int64_t last_press_ms_ = 0;  // the press that entered the hold
  std::int64_t hold_start_ms_ = 0;
};

// One turn of the monitor loop: waits as action says, does its step through io and
// returns the detector's next action. Io provides pause_ms(unsigned), read_key() -> int,
// now_ms() -> int64, calibrate() -> ResetKeyLevels, reinit() and recover(). The monitor
// thread and the tests' simulated board both turn the detector through this one loop.
template <class Io>
ResetKeyAction reset_key_turn(ResetKeyDetector& detector, const ResetKeyAction& action, Io& io) {
  if (action.delay_ms != 0) io.pause_ms(action.delay_ms);
  switch (action.step) {
    case ResetKeyStep::read: {
      const int level = io.read_key();
      return detector.on_read(level, io.now_ms());
    }
    case ResetKeyStep::calibrate:
      return detector.on_calibrated(io.calibrate());
    case ResetKeyStep::reinit:
      io.reinit();
      return detector.on_reinit_done();
    case ResetKeyStep::recover:
      io.recover();
      return detector.on_recovery_done();
  }
  return detector.start();
}

}  // namespace prov
