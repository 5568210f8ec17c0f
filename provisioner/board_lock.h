// In macprov two threads change the board's files: the main flow (the interfaces file,
// the package copy after a write) and the reset-key recovery (its DHCP file, the backup
// and restore, the full package copy). This lock serialises those writes and copies, so
// they never interleave: the main flow waits while a recovery runs, and a one-shot run
// takes it before the process ends, so that the end of the process never cuts a
// recovery short. Held only around file writes and copies, never while waiting for a scan.
#pragma once

#include <mutex>

namespace prov {

std::mutex& board_files_lock() noexcept;

}  // namespace prov
