/*
 * Drives one GPIO line either from a blink thread or by direct writes. The public methods take
 * mutex_ and pass on to the _locked helpers, which expect it held and must not take it again,
 * since std::mutex is not recursive. blinking_ is both the state that start and stop test and the
 * flag that ends blink_loop.
 */
#include "platform/status_led.h"

#include <cerrno>
#include <ctime>
#include <system_error>

#include "platform/sleep.h"
#include "platform/unique_fd.h"

namespace prov {

StatusLed::StatusLed(int line, char on_level) noexcept
    : line_(line), on_level_(on_level == '1' ? '1' : '0') {}

StatusLed::StatusLed(const BuildProfile& profile) noexcept
    : StatusLed(static_cast<int>(profile.led_gpio), profile.led_on_level) {}

StatusLed::~StatusLed() {
  stop_blink();
}

int StatusLed::set_up_line_locked() noexcept {
  line_.export_line();
  return line_.set_direction("out");
}

// Keeps one descriptor open for the whole blink. If the open fails the thread ends at once, but
// blinking_ stays true until a stop joins it.
void StatusLed::blink_loop(unsigned half_period_us) const noexcept {
  const UniqueFd fd = line_.open_value();
  if (!fd.valid()) return;
  while (blinking_.load(std::memory_order_relaxed)) {
    SysfsGpioLine::write_level(fd.get(), '1');
    sleep_us(half_period_us);
    SysfsGpioLine::write_level(fd.get(), '0');
    sleep_us(half_period_us);
  }
  SysfsGpioLine::write_level(fd.get(), '0');
}

void StatusLed::start_locked(unsigned half_period_us) noexcept {
  if (blinking_.load(std::memory_order_relaxed)) return;
  (void)set_up_line_locked();
  // Set before the thread exists, so that its first test already sees it.
  blinking_.store(true, std::memory_order_relaxed);
  try {
    thread_ = std::jthread([this, half_period_us] { blink_loop(half_period_us); });
  } catch (const std::system_error&) {
    // No thread to join: back to idle, so the next start tries again.
    blinking_.store(false, std::memory_order_relaxed);
  }
}

void StatusLed::stop_locked() noexcept {
  if (!blinking_.load(std::memory_order_relaxed)) return;
  // Relaxed order is enough: the flag guards no other data, and the join makes the thread's work
  // visible.
  blinking_.store(false, std::memory_order_relaxed);
  // Waits for the thread's final "0", so whatever the caller writes next comes after it.
  if (thread_.joinable()) thread_.join();
}

int StatusLed::steady_locked(char level) noexcept {
  // Comes first, as a running blink would overwrite the steady level.
  stop_locked();
  (void)set_up_line_locked();
  return line_.write_value(level);
}

int StatusLed::set_up_line() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  return set_up_line_locked();
}

void StatusLed::blink_slow() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  start_locked(kSlowBlinkHalfPeriodUs);
}

void StatusLed::blink_fast() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  start_locked(kFastBlinkHalfPeriodUs);
}

void StatusLed::stop_blink() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  stop_locked();
}

int StatusLed::steady_on() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  return steady_locked(on_level_);
}

int StatusLed::steady_off() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  return steady_locked('0');
}

}  // namespace prov
