#include "reset_key.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "board_lock.h"
#include "platform/board_paths.h"
#include "text/build_profile.h"
#include "platform/gpio_line.h"
#include "platform/interfaces_file.h"
#include "package_sync.h"
#include "reset_key_detector.h"
#include "platform/shell.h"
#include "platform/sleep.h"
#include "platform/status_led.h"
#include "platform/unique_fd.h"

namespace prov {

const char kRecoveryInterfacesText[] =
    "# This file describes the network interfaces available on your system\n"
    "# and how to activate them. For more information, see interfaces(5).\n"
    "\n"
    "source /etc/network/interfaces.d/*\n"
    "\n"
    "# The loopback network interface\n"
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "# The primary network interface\n"
    "auto eth0\n"
    "iface eth0 inet dhcp\n";

int reset_key_released_level = 1;
int reset_key_pressed_level = 0;
int reset_key_level_inited = 0;
std::FILE* reset_key_log_fp = nullptr;

namespace {

constexpr unsigned kSetupPauseMs = 100;
constexpr unsigned kAfterDhcpPauseMs = 3000;
constexpr unsigned kAfterFlushPauseMs = 1000;
constexpr unsigned kLedOnAfterCopyMs = 2000;

constexpr const char kRestartCommand[] = "ifdown eth0 --force && ifup eth0";
// Needs no shell: started with its argument vector.
constexpr const char* const kFlushCommand[] = {"ip", "addr", "flush", "dev", "eth0", nullptr};

std::int64_t monotonic_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Standard error first, then the log, as the operator watching the console expects the
// console to be no later than the file.
void say(const char* text) noexcept {
  (void)std::fputs(text, stderr);
  reset_key_log("%s", text);
}

// The profile's reset-key line; a build without one has line -1, on which every
// operation fails.
SysfsGpioLine reset_key_line() noexcept {
  return SysfsGpioLine(kProfileFull.reset_key_gpio);
}

ResetKeyLevels current_levels() noexcept {
  ResetKeyLevels levels;
  levels.released = reset_key_released_level;
  levels.pressed = reset_key_pressed_level;
  levels.inited = reset_key_level_inited != 0;
  return levels;
}

// Copies one board file over another the way every interfaces write is made: to is
// replaced atomically and durably (temporary file, fsync, rename, fsync of the directory),
// so a power cut or a full or read-only file system at any moment leaves the old to or
// the new one, never a cut file. 0 or -1.
int copy_board_file(const char* from_fixed, const char* to_fixed) noexcept {
  const BoardPath from(from_fixed);
  const BoardPath to(to_fixed);
  if (from.c_str()[0] == '\0' || to.c_str()[0] == '\0') return -1;
  return copy_file(from.c_str(), to.c_str());
}

// Replaces the interfaces file with the recovery's DHCP text, atomically and durably as
// above. false when it was not written (the old file is then untouched).
bool write_dhcp_interfaces() noexcept {
  const BoardPath path(kRecoveryInterfacesPath);
  if (path.c_str()[0] == '\0') return false;
  return write_file(path.c_str(), kRecoveryInterfacesText, std::strlen(kRecoveryInterfacesText), false) == 0;
}

void restart_network() noexcept {
  shell_run(kRestartCommand);
}

struct MonitorIo {
  StatusLed& led;
  void pause_ms(unsigned ms) noexcept { sleep_ms(ms); }
  int read_key() noexcept { return read_reset_key_value(); }
  std::int64_t now_ms() noexcept { return monotonic_ms(); }
  ResetKeyLevels calibrate() noexcept {
    reset_key_init_level_if_needed();
    return current_levels();
  }
  void reinit() noexcept {
    reset_key_log("resetkey value read failed, re-init gpio\n");
    gpio_init_reset_key();
  }
  void recover() noexcept { run_reset_key_recovery(led); }
};

}  // namespace

int gpio_init_reset_key() noexcept {
  const SysfsGpioLine line = reset_key_line();
  if (line.number() < 0) return -1;
  line.export_line();
  // The kernel creates the line's files a moment after the export.
  sleep_ms(kSetupPauseMs);
  return line.set_direction("in");
}

int read_reset_key_value() noexcept {
  return reset_key_line().read_value();
}

void reset_key_init_level_if_needed() noexcept {
  if (reset_key_level_inited != 0) return;
  ResetKeyLevels levels = current_levels();
  if (!calibrate_reset_key_levels(levels, read_reset_key_value())) return;
  reset_key_released_level = levels.released;
  reset_key_pressed_level = levels.pressed;
  reset_key_level_inited = 1;
  (void)std::fprintf(stderr, "resetkey init ok: released=%d pressed=%d\n", reset_key_released_level,
                     reset_key_pressed_level);
  reset_key_log("resetkey init ok: released=%d pressed=%d\n", reset_key_released_level,
                reset_key_pressed_level);
}

void reset_key_log(const char* format, ...) noexcept {
  if (reset_key_log_fp == nullptr) {
    const BoardPath path(kResetKeyLogPath);
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    reset_key_log_fp = ::fdopen(fd, "a+");
    if (reset_key_log_fp == nullptr) {
      ::close(fd);
      return;
    }
  }
  va_list args;
  va_start(args, format);
  (void)std::vfprintf(reset_key_log_fp, format, args);
  va_end(args);
  (void)std::fflush(reset_key_log_fp);
}

void run_reset_key_recovery(StatusLed& led) noexcept {
  // The main flow's interfaces writes and package copies wait until the network is put
  // back, and a one-shot run waits here before it ends the process.
  const std::lock_guard<std::mutex> files(board_files_lock());

  led.stop_blink();
  led.blink_fast();

  say("resetkey trigger: backup network config\n");
  const bool backed_up = copy_board_file(kRecoveryInterfacesPath, kRecoveryBackupPath) == 0;
  if (backed_up) {
    reset_key_log("network config backed up\n");
    if (write_dhcp_interfaces()) {
      reset_key_log("network config changed to DHCP\n");
      say("restarting network interface...\n");
      restart_network();
      sleep_ms(kAfterDhcpPauseMs);
    } else {
      reset_key_log("network config not changed: writing the DHCP file failed\n");
    }
  }

  (void)std::fprintf(stderr, "resetkey trigger: copy %s:%s -> %s\n", kProfileFull.package_server,
                     kFullPackageDir, kBoardAppDir);
  reset_key_log("resetkey trigger: copy %s:%s -> %s\n", kProfileFull.package_server, kFullPackageDir,
                kBoardAppDir);
  const bool copied = copy_remote_directory(kFullPackageDir) == 0;

  if (copied) {
    led.stop_blink();
    led.steady_on();
    ::sync();
    sleep_ms(kLedOnAfterCopyMs);
    led.steady_off();
    reset_key_log("resetkey copy ok\n");
    say("restoring network config...\n");
  } else {
    led.stop_blink();
    led.steady_off();
    reset_key_log("resetkey copy failed\n");
    say("copy failed, restoring network config...\n");
  }

  // Without a backup of this recovery's own, the file on disk is whatever the board had
  // (the backup failed, so nothing was changed); a .bak left by an earlier recovery may
  // hold an older MAC and must not be put back.
  if (!backed_up) {
    reset_key_log("network config not restored: no backup made by this recovery\n");
    return;
  }
  if (copy_board_file(kRecoveryBackupPath, kRecoveryInterfacesPath) != 0) return;
  if (copied) reset_key_log("network config restored\n");
  command_run(kFlushCommand);
  sleep_ms(kAfterFlushPauseMs);
  restart_network();
  reset_key_log(copied ? "network interface restarted\n" : "network config restored after failure\n");
}

void* reset_key_monitor_thread(void* arg) noexcept {
  say("resetkey monitor start\n");
  gpio_init_reset_key();
  MonitorIo io{*static_cast<StatusLed*>(arg)};
  ResetKeyDetector detector(current_levels());
  ResetKeyAction action = detector.start();
  for (;;) action = reset_key_turn(detector, action, io);
}

int start_reset_key_monitor(StatusLed& led) noexcept {
  pthread_t thread;
  const int rc = ::pthread_create(&thread, nullptr, reset_key_monitor_thread, &led);
  if (rc != 0) {
    (void)std::fprintf(stderr, "resetkey monitor not started: %s\n", std::strerror(rc));
    return rc;
  }
  ::pthread_detach(thread);
  return 0;
}

}  // namespace prov
