#include "reset_key.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "board_lock.h"
#include "package_sync.h"
#include "platform/board_paths.h"
#include "platform/file_io.h"
#include "platform/gpio_line.h"
#include "platform/interfaces_file.h"
#include "platform/shell.h"
#include "platform/sleep.h"
#include "platform/status_led.h"
#include "platform/unique_fd.h"
#include "reset_key_detector.h"
#include "text/build_profile.h"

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
void say(ResetKeyMonitor& monitor, const char* text) noexcept {
  (void)std::fputs(text, stderr);
  reset_key_log(monitor, "%s", text);
}

// The profile's reset-key line; a build without one has line -1, on which every
// operation fails.
SysfsGpioLine reset_key_line(const BuildProfile& profile) noexcept {
  return SysfsGpioLine(profile.reset_key_gpio);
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
  ResetKeyMonitor& monitor;
  void pause_ms(unsigned ms) noexcept { sleep_ms(ms); }
  int read_key() noexcept { return read_reset_key_value(monitor.profile); }
  std::int64_t now_ms() noexcept { return monotonic_ms(); }
  ResetKeyLevels calibrate() noexcept {
    reset_key_init_level_if_needed(monitor);
    return monitor.levels;
  }
  void reinit() noexcept {
    reset_key_log(monitor, "resetkey value read failed, re-init gpio\n");
    gpio_init_reset_key(monitor.profile);
  }
  void recover() noexcept { run_reset_key_recovery(monitor); }
};

// What start_reset_key_monitor hands its thread, on the starter's stack: the thread makes
// its monitor from it and posts taken, after which the starter returns.
struct MonitorStart {
  const BuildProfile& profile;
  StatusLed& led;
  sem_t taken;
};

void* reset_key_monitor_thread(void* arg) noexcept {
  MonitorStart* start = static_cast<MonitorStart*>(arg);
  ResetKeyMonitor monitor(start->profile, start->led);
  ::sem_post(&start->taken);  // start is gone from here on
  say(monitor, "resetkey monitor start\n");
  gpio_init_reset_key(monitor.profile);
  MonitorIo io{monitor};
  ResetKeyDetector detector(monitor.levels);
  ResetKeyAction action = detector.start();
  for (;;) action = reset_key_turn(detector, action, io);
}

}  // namespace

int gpio_init_reset_key(const BuildProfile& profile) noexcept {
  const SysfsGpioLine line = reset_key_line(profile);
  if (line.number() < 0) return -1;
  line.export_line();
  // The kernel creates the line's files a moment after the export.
  sleep_ms(kSetupPauseMs);
  return line.set_direction("in");
}

int read_reset_key_value(const BuildProfile& profile) noexcept {
  return reset_key_line(profile).read_value();
}

void reset_key_init_level_if_needed(ResetKeyMonitor& monitor) noexcept {
  if (monitor.levels.inited) return;
  if (!calibrate_reset_key_levels(monitor.levels, read_reset_key_value(monitor.profile))) return;
  (void)std::fprintf(stderr, "resetkey init ok: released=%d pressed=%d\n", monitor.levels.released,
                     monitor.levels.pressed);
  reset_key_log(monitor, "resetkey init ok: released=%d pressed=%d\n", monitor.levels.released,
                monitor.levels.pressed);
}

void reset_key_log(ResetKeyMonitor& monitor, const char* format, ...) noexcept {
  if (!monitor.log) {
    const BoardPath path(kResetKeyLogPath);
    UniqueFd fd(fileio::open_retry(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0666));
    if (!fd.valid()) return;
    monitor.log.reset(::fdopen(fd.get(), "a+"));
    if (!monitor.log) return;
    (void)fd.release();  // the stream owns it now
  }
  va_list args;
  va_start(args, format);
  (void)std::vfprintf(monitor.log.get(), format, args);
  va_end(args);
  (void)std::fflush(monitor.log.get());
}

void run_reset_key_recovery(ResetKeyMonitor& monitor) noexcept {
  StatusLed& led = monitor.led;
  // The main flow's interfaces writes and package copies wait until the network is put
  // back, and a one-shot run waits here before it ends the process.
  const std::lock_guard<std::mutex> files(board_files_lock());

  led.stop_blink();
  led.blink_fast();

  say(monitor, "resetkey trigger: backup network config\n");
  const bool backed_up = copy_board_file(kRecoveryInterfacesPath, kRecoveryBackupPath) == 0;
  if (backed_up) {
    reset_key_log(monitor, "network config backed up\n");
    if (write_dhcp_interfaces()) {
      reset_key_log(monitor, "network config changed to DHCP\n");
      say(monitor, "restarting network interface...\n");
      restart_network();
      sleep_ms(kAfterDhcpPauseMs);
    } else {
      reset_key_log(monitor, "network config not changed: writing the DHCP file failed\n");
    }
  }

  (void)std::fprintf(stderr, "resetkey trigger: copy %s:%s -> %s\n", monitor.profile.package_server,
                     kFullPackageDir, kBoardAppDir);
  reset_key_log(monitor, "resetkey trigger: copy %s:%s -> %s\n", monitor.profile.package_server,
                kFullPackageDir, kBoardAppDir);
  const bool copied = copy_remote_directory(monitor.profile, kFullPackageDir) == 0;

  if (copied) {
    led.stop_blink();
    led.steady_on();
    ::sync();
    sleep_ms(kLedOnAfterCopyMs);
    led.steady_off();
    reset_key_log(monitor, "resetkey copy ok\n");
    say(monitor, "restoring network config...\n");
  } else {
    led.stop_blink();
    led.steady_off();
    reset_key_log(monitor, "resetkey copy failed\n");
    say(monitor, "copy failed, restoring network config...\n");
  }

  // Without a backup of this recovery's own, the file on disk is whatever the board had
  // (the backup failed, so nothing was changed); a .bak left by an earlier recovery may
  // hold an older MAC and must not be put back.
  if (!backed_up) {
    reset_key_log(monitor, "network config not restored: no backup made by this recovery\n");
    return;
  }
  if (copy_board_file(kRecoveryBackupPath, kRecoveryInterfacesPath) != 0) return;
  if (copied) reset_key_log(monitor, "network config restored\n");
  command_run(kFlushCommand);
  sleep_ms(kAfterFlushPauseMs);
  restart_network();
  reset_key_log(monitor,
                copied ? "network interface restarted\n" : "network config restored after failure\n");
}

int start_reset_key_monitor(const BuildProfile& profile, StatusLed& led) noexcept {
  MonitorStart start{profile, led, {}};
  ::sem_init(&start.taken, 0, 0);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, nullptr, reset_key_monitor_thread, &start);
  if (rc != 0) {
    ::sem_destroy(&start.taken);
    (void)std::fprintf(stderr, "resetkey monitor not started: %s\n", std::strerror(rc));
    return rc;
  }
  ::pthread_detach(thread);
  while (::sem_wait(&start.taken) != 0 && errno == EINTR) {
  }
  ::sem_destroy(&start.taken);
  return 0;
}

}  // namespace prov
