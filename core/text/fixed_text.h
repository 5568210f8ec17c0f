// A short text in a fixed array, carrying its size: what the pure text rules return, so
// that a result needs no allocation and no caller-supplied buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace prov {

// At most N - 1 bytes, always NUL-terminated (for the C interfaces the flows print with).
template <std::size_t N>
struct FixedText {
  static_assert(N > 1);
  static constexpr std::size_t kCapacity = N - 1;

  std::array<char, N> bytes{};
  std::size_t size = 0;

  // The first kCapacity bytes of text; the rest is cut.
  static FixedText cut_from(std::string_view text) noexcept {
    FixedText t;
    t.size = text.size() < kCapacity ? text.size() : kCapacity;
    if (t.size > 0) std::memcpy(t.bytes.data(), text.data(), t.size);
    return t;
  }
  std::string_view view() const noexcept { return {bytes.data(), size}; }
  const char* c_str() const noexcept { return bytes.data(); }
  // Copies the text with its NUL into out, which holds at least N bytes.
  void copy_to(char* out) const noexcept { std::memcpy(out, bytes.data(), size + 1); }
};

}  // namespace prov
