// The yellow status LED on its sysfs GPIO line. What the operator sees: a slow blink
// (waiting for a scan), a fast blink (busy: a package copy, a recovery, secretprov waiting),
// or a steady level. Every failure is silent: a board without the LED line works on.
//
// One object per program, owned by its main and shared by reference with the flows (and
// macprov's reset-key monitor thread). Starts, stops and steady writes are serialised
// among all callers, so a blink thread is never started or joined twice, and a steady
// write after a stop always wins over the stopped thread's final "0".
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/gpio_line.h"
#include "text/build_profile.h"

namespace prov {

inline constexpr unsigned kSlowBlinkHalfPeriodUs = 200000;
inline constexpr unsigned kFastBlinkHalfPeriodUs = 100000;

class StatusLed {
 public:
  // The line and the level of "on" ('0' or '1'; any other: '0').
  StatusLed(int line, char on_level) noexcept;
  // The profile's led_gpio and led_on_level.
  explicit StatusLed(const BuildProfile& profile) noexcept;
  StatusLed(const StatusLed&) = delete;
  StatusLed& operator=(const StatusLed&) = delete;
  ~StatusLed();  // stops a running blink

  // Exports the line and makes it an output. The close result of the direction file, or
  // a negative value when it cannot be opened.
  int set_up_line() noexcept;
  // Start the slow or fast blink unless a blink (of either kind) runs already; then they
  // change nothing, not even the line set-up. When the thread cannot be started the LED
  // stays idle (silently), so the next stop has nothing to join and the next start tries
  // again.
  void blink_slow() noexcept;
  void blink_fast() noexcept;
  // Stops a running blink and waits for its thread, which leaves "0" on the line (up to one
  // full cycle: 400 ms slow, 200 ms fast). Does nothing and touches no file when idle.
  void stop_blink() noexcept;
  // Stop any blink, set up the line, write the on level (steady_on) or "0" (steady_off).
  // The close result of the value file, or a negative value when it cannot be opened.
  int steady_on() noexcept;
  int steady_off() noexcept;
  // true while a blink has been started and not yet stopped.
  bool blinking() const noexcept { return blinking_.load(std::memory_order_relaxed); }

 private:
  int set_up_line_locked() noexcept;
  void start_locked(unsigned half_period_us) noexcept;
  void stop_locked() noexcept;
  int steady_locked(char level) noexcept;
  void blink_loop(unsigned half_period_us) const noexcept;

  SysfsGpioLine line_;
  char on_level_;
  // One start, stop or steady write at a time, whichever thread calls. The blink thread
  // itself never takes it, so a stop may hold it across the join.
  std::mutex mutex_;
  std::atomic<bool> blinking_{false};
  std::jthread thread_;
};

}  // namespace prov
