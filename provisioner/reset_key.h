// macprov's reset-key monitor: watches the reset key on its GPIO line and runs the
// recovery when the operator presses the recovery pattern (reset_key_detector.h): the
// network goes to DHCP, the full package is copied from the package server into the
// board application directory, and the network configuration is put back.
//
// The globals and the log below belong to the monitor thread alone; nothing else may
// touch them while it runs. Every fixed path is resolved through BoardPath.
#pragma once

#include <cstdio>

#include "platform/status_led.h"

namespace prov {

inline constexpr const char kResetKeyLogPath[] = "/tmp/update_mac_qib_resetkey.log";
inline constexpr const char kRecoveryInterfacesPath[] = "/etc/network/interfaces";
inline constexpr const char kRecoveryBackupPath[] = "/etc/network/interfaces.bak";

// The interfaces file that the recovery writes: eth0 on DHCP, with no hwaddress line, so
// that the interface uses its own hardware address while the board application is copied.
extern const char kRecoveryInterfacesText[];

// Level shown by the key line while the key is up; 1 until calibrated.
extern int reset_key_released_level;
// Level shown while the key is down; 0 until calibrated, then 1 - released.
extern int reset_key_pressed_level;
// 1 once the levels are calibrated; never cleared.
extern int reset_key_level_inited;
// The reset-key log once opened; left open for the life of the process (the detached
// monitor may write to it up to the very end, so nothing closes it at exit).
extern std::FILE* reset_key_log_fp;

// Exports the key line ("63" to the export file; a missing export file is passed over),
// pauses 100 ms, writes "in" to its direction file. The close result of the direction
// file, or a negative value when it cannot be opened.
int gpio_init_reset_key() noexcept;

// The key line's level: 0 or 1; -1 when the value file cannot be opened or read, or holds
// a first byte other than '0' or '1'.
int read_reset_key_value() noexcept;

// Unless calibrated: reads the key and takes that level as the released one, then prints
// "resetkey init ok: released=%d pressed=%d\n" on standard error and logs it. A failed read
// leaves the levels as they are; the next call tries again.
void reset_key_init_level_if_needed() noexcept;

// Appends one entry (the formatted text alone) to the reset-key log and flushes it. The
// log is opened for appending at the first entry; while it cannot be opened, entries are
// dropped silently and the open is retried at the next one. A symbolic link in place of
// the log is refused: the log lives in a world-writable directory and root writes it.
void reset_key_log(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The recovery sequence, under board_files_lock() for its whole length so that the main
// flow's interfaces writes and package copies wait for it, and a one-shot run does not end
// the process in its middle. Restores the interfaces file only from a backup made by this
// same recovery. Called by the monitor thread; exposed for tests.
void run_reset_key_recovery(StatusLed& led) noexcept;

// Thread entry (arg: the program's StatusLed), started detached by macprov's main in
// every mode; never returns.
void* reset_key_monitor_thread(void* arg) noexcept;

// Starts reset_key_monitor_thread on led (which outlives the process's threads), detached. 0; or, when the
// thread cannot be created, the error number after "resetkey monitor not started: <reason>\n" on standard
// error.
int start_reset_key_monitor(StatusLed& led) noexcept;

}  // namespace prov
