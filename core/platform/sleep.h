// Sleeping the whole time asked for: a signal that interrupts the sleep does not shorten it.
#pragma once

namespace prov {

void sleep_us(unsigned long long us) noexcept;
inline void sleep_ms(unsigned ms) noexcept {
  sleep_us(static_cast<unsigned long long>(ms) * 1000ULL);
}
// Flushes standard output first, so the messages before the pause are not held back by it.
void pause_seconds(unsigned seconds) noexcept;

}  // namespace prov
