// Compact containers for the station's large sets (a million batches and MACs): texts
// packed into chunks that never move, and an open-addressing index of 32-bit element
// numbers whose keys live in the caller's own arrays, so that an element costs a few bytes
// of index instead of a heap node. Pure: no I/O.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace provctl {

// A 64-bit mix (splitmix64's finaliser): MACs and text hashes spread over the slots.
inline std::uint64_t mix_bits(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// FNV-1a over the bytes, mixed: a text's slot hash.
inline std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3ULL;
  }
  return mix_bits(h);
}

// Texts appended one after another into 1 MiB chunks (a longer text gets a chunk of its
// own); a text is named by where it went and stays put until the store is dropped.
class TextStore {
 public:
  // Where text (followed by more, when given) went: the chunk in the upper 32 bits, the
  // offset in the lower.
  std::uint64_t add(std::string_view text, std::string_view more = {}) {
    const std::size_t size = text.size() + more.size();
    if (chunks_.empty() || used_ + size > chunk_size_) {
      chunk_size_ = size > kChunk ? size : kChunk;
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size_));
      used_ = 0;
    }
    const std::uint64_t at = (static_cast<std::uint64_t>(chunks_.size() - 1) << 32) | used_;
    char* to = chunks_.back().get() + used_;
    if (!text.empty()) std::memcpy(to, text.data(), text.size());
    if (!more.empty()) std::memcpy(to + text.size(), more.data(), more.size());
    used_ += size;
    return at;
  }
  std::string_view view(std::uint64_t at, std::size_t size) const {
    return {chunks_[at >> 32].get() + (at & 0xFFFFFFFFU), size};
  }
  void clear() {
    chunks_.clear();
    used_ = chunk_size_ = 0;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = 0;
  std::size_t chunk_size_ = 0;
};

// An index over elements numbered 0..n-1 that the caller keeps: each slot holds an element
// number plus one (0: empty), found by linear probing from the key's hash; at most half
// the slots are used. The caller says how to compare a key with an element and how to
// hash an element again when the index grows. Tagged, a slot also keeps 32 bits of the
// hash, so that a probe seldom has to look at the element itself (for keys that are costly
// to reach, such as texts).
template <bool kTagged>
class BasicElementIndex {
  using Slot = std::conditional_t<kTagged, std::uint64_t, std::uint32_t>;
  static Slot slot_of(std::uint32_t element, std::uint64_t hash) {
    if constexpr (kTagged) {
      return (hash & 0xFFFFFFFF00000000ULL) | (std::uint64_t{element} + 1);
    } else {
      (void)hash;
      return element + 1;
    }
  }
  static std::uint32_t element_of(Slot s) { return static_cast<std::uint32_t>(s) - 1; }
  static bool tag_differs(Slot s, std::uint64_t hash) {
    if constexpr (kTagged) {
      return ((s ^ hash) & 0xFFFFFFFF00000000ULL) != 0;
    } else {
      (void)s;
      (void)hash;
      return false;
    }
  }

 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFU;

  // Room for n elements without growing.
  template <class HashOf>
  void reserve(std::size_t n, const HashOf& hash_of) {
    std::size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rebuild(want, hash_of);
  }

  // The element for which same(element) holds, or kNone.
  template <class Same>
  std::uint32_t find(std::uint64_t hash, const Same& same) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s == 0) return kNone;
      if (!tag_differs(s, hash) && same(element_of(s))) return element_of(s);
    }
  }

  // The element for which same(element) holds; or, when there is none, element is added
  // and returned.
  template <class Same, class HashOf>
  std::uint32_t find_or_add(std::uint64_t hash, std::uint32_t element, const Same& same,
                            const HashOf& hash_of) {
    if (2 * (size_ + 1) > slots_.size()) rebuild(slots_.empty() ? 16 : 2 * slots_.size(), hash_of);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s == 0) {
        slots_[i] = slot_of(element, hash);
        ++size_;
        return element;
      }
      if (!tag_differs(s, hash) && same(element_of(s))) return element_of(s);
    }
  }

  std::size_t size() const { return size_; }
  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
  }

 private:
  template <class HashOf>
  void rebuild(std::size_t count, const HashOf& hash_of) {
    std::vector<Slot> old(count, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot s : old) {
      if (s == 0) continue;
      const std::uint64_t hash = hash_of(element_of(s));
      std::size_t i = hash & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot_of(element_of(s), hash);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

using ElementIndex = BasicElementIndex<false>;
using TaggedElementIndex = BasicElementIndex<true>;

}  // namespace provctl
