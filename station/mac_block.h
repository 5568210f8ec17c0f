// The site's MAC address blocks as pure rules: a block's range text (FIRST-LAST or
// PREFIX/BITS), the refusals of a block beside the registered ones, the addresses left,
// a mark left below an address in use, and the next free addresses of the blocks in
// order. Numbers in, results out: no connection, no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value_rules.h"

namespace provctl {

inline constexpr unsigned kBlockMinPrefixBits = 1;
inline constexpr unsigned kBlockMaxPrefixBits = 48;

struct MacBlock {
  Mac first = 0;
  Mac last = 0;
  std::uint64_t size() const { return last - first + 1; }
  bool holds(Mac mac) const { return mac >= first && mac <= last; }
  bool operator==(const MacBlock&) const = default;
};

struct BlockParse {
  bool ok = false;
  MacBlock block;
  std::string reason;  // when refused
};
// "90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF" (each address as the import takes it: twelve
// digits, with ':' or '-' between the pairs or none) or "90:A9:F7:F0:00:00/36". Refuses a
// first address above the last, and bits set after the prefix.
BlockParse parse_block_range(std::string_view text);

// The block's name, as it is stored and shown: "FIRST-LAST" in colon form.
std::string block_name(const MacBlock& block);

// A MAC that must never be handed out, and whose it is ("the factory default MAC of
// profile a").
struct ReservedMac {
  Mac mac = 0;
  std::string whose;
};

// Why the block cannot be registered beside the registered ones; empty when it can: a
// multicast address in it (the I/G bit), the all-zero address, an overlap, a reserved MAC
// in it.
std::string block_refusal(const MacBlock& block, const std::vector<MacBlock>& registered,
                          const std::vector<ReservedMac>& reserved);

// A registered block and its mark: how many of its addresses, from its first on, are
// handed out (or were in use when it was registered). The next free one is first + mark.
struct BlockState {
  MacBlock block;
  std::uint64_t mark = 0;
  std::uint64_t left() const { return mark >= block.size() ? 0 : block.size() - mark; }
};

// The blocks in their order: by first address.
void sort_blocks(std::vector<BlockState>& blocks);

// The registered block holding mac, or nullptr.
const BlockState* block_holding(const std::vector<BlockState>& blocks, Mac mac);

// A block whose mark is below an address in it that a batch holds: the mark was lost (an
// old copy of the mapping service restored, for example). held is sorted.
struct LostMark {
  std::size_t block = 0;  // index in the blocks
  Mac highest = 0;        // the highest address of the block in use
};
std::vector<LostMark> find_lost_marks(const std::vector<BlockState>& blocks, const std::vector<Mac>& held);

// The offset after the highest address of the block in held (sorted), or 0: the mark of a
// block registered over addresses already in use.
std::uint64_t mark_after_held(const MacBlock& block, const std::vector<Mac>& held);

// count new addresses: the next free ones of the blocks in order, from each block's mark on,
// skipping every address in held (sorted). ok is false, and nothing taken, when the blocks
// hold fewer; left is what they hold either way. marks are the blocks' marks after it.
struct Allocation {
  bool ok = false;
  std::vector<Mac> macs;
  std::vector<std::uint64_t> marks;
  std::uint64_t left = 0;
};
Allocation allocate_addresses(const std::vector<BlockState>& blocks, const std::vector<Mac>& held,
                              std::uint64_t count);

// The blocks with their use, for provctl blocks and the dashboard.
struct BlockUse {
  std::string range;
  std::uint64_t size = 0;
  std::uint64_t handed_out = 0;
  std::uint64_t left = 0;
};
struct BlocksSummary {
  std::vector<BlockUse> blocks;
  std::uint64_t size = 0;
  std::uint64_t left = 0;
  // Less than kBlocksLowShare of all the blocks' addresses left (false without blocks).
  bool low = false;
};
inline constexpr double kBlocksLowShare = 0.10;
BlocksSummary summarize_blocks(const std::vector<BlockState>& blocks);
// The share of a block used, in percent with one decimal ("12.5").
std::string used_percent(std::uint64_t used, std::uint64_t size);

}  // namespace provctl
