#include "reset_key_detector.h"

namespace prov {

bool calibrate_reset_key_levels(ResetKeyLevels& levels, int level) noexcept {
  if (levels.inited || (level != 0 && level != 1)) return false;
  levels.released = level;
  levels.pressed = 1 - level;
  levels.inited = true;
  return true;
}

ResetKeyAction ResetKeyDetector::start() noexcept {
  phase_ = Phase::entry;
  return {ResetKeyStep::read, 0};
}

ResetKeyState ResetKeyDetector::state() const noexcept {
  switch (phase_) {
    case Phase::entry:
    case Phase::enter_calibrate:
      return ResetKeyState::entry;
    case Phase::sample:
    case Phase::sample_calibrate:
      return ResetKeyState::watch;
    case Phase::confirm:
      return ResetKeyState::confirm;
    case Phase::hold:
      return ResetKeyState::hold;
    case Phase::recovery:
      return ResetKeyState::recovery;
    case Phase::release_wait:
      return ResetKeyState::release_wait;
  }
  return ResetKeyState::entry;
}

// Every pass through here clears the count, so each recovery needs a fresh pattern. The
// last level starts at 1 whatever the calibration said: on a line whose released level is
// 0, the first sample then reads as a release, which changes nothing.
ResetKeyAction ResetKeyDetector::enter() noexcept {
  last_level_ = 1;
  press_count_ = 0;
  latest_press_ms_ = 0;
  phase_ = Phase::sample;
  return {ResetKeyStep::read, 0};
}

ResetKeyAction ResetKeyDetector::compare_sample(int level) noexcept {
  phase_ = Phase::sample;
  if (level == last_level_) return {ResetKeyStep::read, kResetKeyPollMs};
  phase_ = Phase::confirm;
  return {ResetKeyStep::read, kResetKeyDebounceMs};
}

ResetKeyAction ResetKeyDetector::confirmed(int level, std::int64_t now_ms) noexcept {
  const int pressed = levels_.pressed;
  const int released = levels_.released;
  if (level == pressed && last_level_ == released) {
    if (press_count_ == 0 || now_ms - latest_press_ms_ > kResetKeyWindowMs) {
      press_count_ = 1;
      latest_press_ms_ = now_ms;
    } else {
      ++press_count_;
      if (press_count_ < kResetKeyPatternPresses) {
        latest_press_ms_ = now_ms;
      } else {
        // The last level stays at released: the hold decides what comes next.
        phase_ = Phase::hold;
        last_press_ms_ = now_ms;
        hold_start_ms_ = now_ms;
        return {ResetKeyStep::read, 0};
      }
    }
  } else if (level == released && last_level_ == pressed) {
    // A press held past the window spoils the pattern when it ends.
    if (press_count_ != 0 && now_ms - latest_press_ms_ > kResetKeyWindowMs) press_count_ = 0;
  }
  last_level_ = level;
  phase_ = Phase::sample;
  return {ResetKeyStep::read, kResetKeyPollMs};
}

ResetKeyAction ResetKeyDetector::on_read(int level, std::int64_t now_ms) noexcept {
  const bool ok = level == 0 || level == 1;
  switch (phase_) {
    case Phase::entry:
      if (!ok) return {ResetKeyStep::reinit, 0};
      if (!levels_.inited) {
        phase_ = Phase::enter_calibrate;
        return {ResetKeyStep::calibrate, 0};
      }
      return enter();

    case Phase::sample:
      if (!ok) return {ResetKeyStep::read, kResetKeyPollMs};
      if (!levels_.inited) {
        sampled_level_ = level;
        phase_ = Phase::sample_calibrate;
        return {ResetKeyStep::calibrate, 0};
      }
      return compare_sample(level);

    case Phase::confirm:
      if (!ok) {
        phase_ = Phase::sample;
        return {ResetKeyStep::read, kResetKeyPollMs};
      }
      return confirmed(level, now_ms);

    case Phase::hold:
      if (!ok) return {ResetKeyStep::read, kResetKeyHoldRetryMs};
      if (level == levels_.released) {
        // Let go too early: a fifth quick press starts a new pattern.
        press_count_ = 0;
        latest_press_ms_ = last_press_ms_;
        last_level_ = levels_.pressed;
        phase_ = Phase::sample;
        return {ResetKeyStep::read, kResetKeyPollMs};
      }
      if (now_ms - hold_start_ms_ >= kResetKeyHoldMs) {
        phase_ = Phase::recovery;
        return {ResetKeyStep::recover, 0};
      }
      return {ResetKeyStep::read, kResetKeyHoldPollMs};

    case Phase::release_wait:
      if (ok && level == levels_.pressed) return {ResetKeyStep::read, kResetKeyReleasePollMs};
      phase_ = Phase::entry;
      return {ResetKeyStep::read, kResetKeyReleaseSettleMs};

    case Phase::enter_calibrate:
    case Phase::sample_calibrate:
    case Phase::recovery:
      // A read the detector did not ask for: start over at Entry.
      break;
  }
  return start();
}

ResetKeyAction ResetKeyDetector::on_calibrated(const ResetKeyLevels& levels) noexcept {
  levels_ = levels;
  if (phase_ == Phase::enter_calibrate) return enter();
  if (phase_ == Phase::sample_calibrate) return compare_sample(sampled_level_);
  return start();
}

ResetKeyAction ResetKeyDetector::on_reinit_done() noexcept {
  phase_ = Phase::entry;
  return {ResetKeyStep::read, kResetKeyReinitPauseMs};
}

ResetKeyAction ResetKeyDetector::on_recovery_done() noexcept {
  phase_ = Phase::release_wait;
  return {ResetKeyStep::read, 0};
}

}  // namespace prov
