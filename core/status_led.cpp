#include "status_led.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "board_paths.h"
#include "build_profile.h"
#include "unique_fd.h"

namespace prov {

std::atomic<int> led_running{0};
pthread_t led_thread{};

namespace {

constexpr const char kExportPath[] = "/sys/class/gpio/export";
constexpr std::size_t kLinePathSize = 64;

// One start, stop or steady write at a time, whichever thread calls: the main thread and
// macprov's reset-key monitor both drive the LED. The blink thread itself never takes it,
// so a stop may hold it across the join.
std::mutex g_led_mutex;

// "/sys/class/gpio/gpio<N>/<leaf>" of the profile's LED line.
void line_file(char (&out)[kLinePathSize], unsigned gpio, const char* leaf) noexcept {
  const int n = std::snprintf(out, sizeof out, "/sys/class/gpio/gpio%u/%s", gpio, leaf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) out[0] = '\0';
}

// Never creates the file: on a board without the line the sysfs files simply are not
// there, and a regular file left behind would hide that. Close-on-exec because the
// programs run shell commands while a blink thread holds the value file.
int open_for_write(const char* fixed) noexcept {
  const BoardPath path(fixed);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Each level goes to offset 0: sysfs ignores the file position, and a simulated board
// (a plain file) then always holds just the current level, not the history of toggles.
void write_at_start(int fd, const char* bytes, std::size_t len) noexcept {
  while (::pwrite(fd, bytes, len, 0) < 0 && errno == EINTR) {
  }
}

void sleep_us(unsigned us) noexcept {
  timespec left{static_cast<time_t>(us / 1000000U), static_cast<long>(us % 1000000U) * 1000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int init_line_locked(unsigned gpio) noexcept {
  {
    // Refused once the line is exported (the normal case from the second call on).
    const UniqueFd exp(open_for_write(kExportPath));
    if (exp.valid()) {
      char text[16];
      const int n = std::snprintf(text, sizeof text, "%u", gpio);
      if (n > 0) write_at_start(exp.get(), text, static_cast<std::size_t>(n));
    }
  }
  char direction[kLinePathSize];
  line_file(direction, gpio, "direction");
  UniqueFd dir(open_for_write(direction));
  if (!dir.valid()) return -1;
  write_at_start(dir.get(), "out", 3);
  return dir.close();
}

void* blink_loop(const void* arg, unsigned half_period_us) noexcept {
  char value[kLinePathSize];
  line_file(value, static_cast<const BuildProfile*>(arg)->led_gpio, "value");
  UniqueFd fd(open_for_write(value));
  if (!fd.valid()) return nullptr;
  while (led_running.load(std::memory_order_relaxed) != 0) {
    write_at_start(fd.get(), "1", 1);
    sleep_us(half_period_us);
    write_at_start(fd.get(), "0", 1);
    sleep_us(half_period_us);
  }
  write_at_start(fd.get(), "0", 1);
  return nullptr;
}

void start_locked(const BuildProfile& profile, void* (*entry)(void*) noexcept) noexcept {
  if (led_running.load(std::memory_order_relaxed) != 0) return;
  (void)init_line_locked(profile.led_gpio);
  // Set before the thread exists, so that its first test already sees 1.
  led_running.store(1, std::memory_order_relaxed);
  // The profile is a program-lifetime constant, so the thread may keep the pointer.
  if (::pthread_create(&led_thread, nullptr, entry, const_cast<BuildProfile*>(&profile)) != 0) {
    // No thread to join: back to idle, so the next stop does not join a stale handle
    // and the next start tries again.
    led_running.store(0, std::memory_order_relaxed);
  }
}

void stop_locked() noexcept {
  if (led_running.load(std::memory_order_relaxed) == 0) return;
  led_running.store(0, std::memory_order_relaxed);
  // Waits for the thread's final "0", so whatever the caller writes next comes after it.
  (void)::pthread_join(led_thread, nullptr);
}

int steady_locked(unsigned gpio, char level) noexcept {
  stop_locked();
  (void)init_line_locked(gpio);
  char value[kLinePathSize];
  line_file(value, gpio, "value");
  UniqueFd fd(open_for_write(value));
  if (!fd.valid()) return -1;
  write_at_start(fd.get(), &level, 1);
  return fd.close();
}

}  // namespace

int gpio_init_yellow(const BuildProfile& profile) noexcept {
  const std::lock_guard<std::mutex> lock(g_led_mutex);
  return init_line_locked(profile.led_gpio);
}

void* led_blink_thread(void* arg) noexcept {
  return blink_loop(arg, kSlowBlinkHalfPeriodUs);
}

void* led_fast_blink_thread(void* arg) noexcept {
  return blink_loop(arg, kFastBlinkHalfPeriodUs);
}

void start_yellow_blink(const BuildProfile& profile) noexcept {
  const std::lock_guard<std::mutex> lock(g_led_mutex);
  start_locked(profile, led_blink_thread);
}

void start_yellow_fast_blink(const BuildProfile& profile) noexcept {
  const std::lock_guard<std::mutex> lock(g_led_mutex);
  start_locked(profile, led_fast_blink_thread);
}

void stop_yellow_blink() noexcept {
  const std::lock_guard<std::mutex> lock(g_led_mutex);
  stop_locked();
}

int set_yellow_on(const BuildProfile& profile) noexcept {
  // secretprov's profile has no on level; it never calls this, and "0" is the safe level.
  const char level = profile.led_on_level == '1' ? '1' : '0';
  const std::lock_guard<std::mutex> lock(g_led_mutex);
  return steady_locked(profile.led_gpio, level);
}

int set_yellow_off(const BuildProfile& profile) noexcept {
  const std::lock_guard<std::mutex> lock(g_led_mutex);
  return steady_locked(profile.led_gpio, '0');
}

}  // namespace prov
