// macprov's reset-key monitor: watches the reset key on its GPIO line and runs the
// recovery when the operator presses the recovery pattern (reset_key_detector.h): the
// network goes to DHCP, the full package is copied from the package server into the
// board application directory, and the network configuration is put back.
//
// The monitor's state (ResetKeyMonitor) belongs to the monitor thread alone. Every fixed
// path is resolved through BoardPath.
#pragma once

#include "platform/status_led.h"
#include "platform/unique_fd.h"
#include "reset_key_detector.h"
#include "text/build_profile.h"

namespace prov {

inline constexpr const char kResetKeyLogPath[] = "/tmp/update_mac_qib_resetkey.log";
inline constexpr const char kRecoveryInterfacesPath[] = "/etc/network/interfaces";
inline constexpr const char kRecoveryBackupPath[] = "/etc/network/interfaces.bak";

// The interfaces file that the recovery writes: eth0 on DHCP, with no hwaddress line, so
// that the interface uses its own hardware address while the board application is copied.
extern const char kRecoveryInterfacesText[];

// The monitor's own state: the program's profile and LED, handed over by main, the key
// levels and the log. The monitor thread makes it and keeps it for as long as it runs,
// which in macprov is the life of the process (so the log it holds is never closed under
// an entry); no other thread touches it. Tests make their own.
struct ResetKeyMonitor {
  ResetKeyMonitor(const BuildProfile& of_profile, StatusLed& with_led) noexcept
      : profile(of_profile), led(with_led) {}
  ResetKeyMonitor(const ResetKeyMonitor&) = delete;
  ResetKeyMonitor& operator=(const ResetKeyMonitor&) = delete;

  const BuildProfile& profile;  // the key line, the package server
  StatusLed& led;
  // Released 1 and pressed 0 until calibrated, then the level read at calibration and the
  // other one; once calibrated, never again.
  ResetKeyLevels levels;
  // The reset-key log once opened; open while the monitor lives.
  UniqueFile log;
};

// Exports profile's key line ("63" to the export file; a missing export file is passed
// over), pauses 100 ms, writes "in" to its direction file. The close result of the
// direction file, or a negative value when it cannot be opened (or the profile has no
// key line).
int gpio_init_reset_key(const BuildProfile& profile) noexcept;

// profile's key line's level: 0 or 1; -1 when the value file cannot be opened or read, or
// holds a first byte other than '0' or '1'.
int read_reset_key_value(const BuildProfile& profile) noexcept;

// Unless calibrated: reads the key and takes that level as the released one, then prints
// "resetkey init ok: released=%d pressed=%d\n" on standard error and logs it. A failed read
// leaves the levels as they are; the next call tries again.
void reset_key_init_level_if_needed(ResetKeyMonitor& monitor) noexcept;

// Appends one entry (the formatted text alone) to the monitor's reset-key log and flushes
// it. The log is opened for appending at the first entry; while it cannot be opened,
// entries are dropped silently and the open is retried at the next one. A symbolic link in
// place of the log is refused: the log lives in a world-writable directory and root
// writes it.
void reset_key_log(ResetKeyMonitor& monitor, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// The recovery sequence, under board_files_lock() for its whole length so that the main
// flow's interfaces writes and package copies wait for it, and a one-shot run does not end
// the process in its middle. Restores the interfaces file only from a backup made by this
// same recovery. Called by the monitor thread; exposed for tests.
void run_reset_key_recovery(ResetKeyMonitor& monitor) noexcept;

// Starts the monitor thread, detached: it makes its ResetKeyMonitor of profile and led
// (both must outlive the process's threads) and watches the key for ever. 0 once the
// thread holds its monitor; or, when the thread cannot be created, the error number after
// "resetkey monitor not started: <reason>\n" on standard error.
int start_reset_key_monitor(const BuildProfile& profile, StatusLed& led) noexcept;

}  // namespace prov
