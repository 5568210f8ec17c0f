/*
 * Sleeps with nanosleep, which writes the unslept rest back into its own argument.
 */
#include "platform/sleep.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace prov {

void sleep_us(unsigned long long us) noexcept {
  // 1500000 us becomes 1 s and 500000000 ns, within tv_nsec's limit.
  timespec left{static_cast<time_t>(us / 1000000ULL), static_cast<long>(us % 1000000ULL) * 1000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void pause_seconds(unsigned seconds) noexcept {
  (void)std::fflush(stdout);
  sleep_us(static_cast<unsigned long long>(seconds) * 1000000ULL);
}

}  // namespace prov
