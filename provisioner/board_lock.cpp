/*
 * Hands each caller the same process-wide mutex, built on first use.
 */
#include "board_lock.h"

namespace prov {

std::mutex& board_files_lock() noexcept {
  static std::mutex lock;
  return lock;
}

}  // namespace prov
