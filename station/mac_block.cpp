#include "mac_block.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "text/mac_text.h"

namespace provctl {

namespace {

constexpr Mac kAllOnes = 0xFFFFFFFFFFFFULL;
constexpr unsigned kMacBits = 48;

std::optional<Mac> parse_address(std::string_view text) {
  const std::optional<prov::RawMac> raw = prov::raw_mac_digits(text);
  if (!raw || text.find(' ') != std::string_view::npos) return std::nullopt;
  Mac mac = 0;
  for (const char c : raw->view()) {
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    mac = (mac << 4) | static_cast<Mac>(v);
  }
  return mac;
}

// The first octet's lowest bit (I/G): set in a group address.
bool is_group(Mac mac) {
  return ((mac >> 40) & 1U) != 0;
}

}  // namespace

BlockParse parse_block_range(std::string_view text) {
  BlockParse r;
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    const std::optional<Mac> prefix = parse_address(text.substr(0, slash));
    if (!prefix) {
      r.reason = "not a MAC address before the '/': '" + printable(text.substr(0, slash)) + "'";
      return r;
    }
    const std::string_view bits_text = text.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
    if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < kBlockMinPrefixBits ||
        bits > kBlockMaxPrefixBits) {
      r.reason =
          "the prefix length after the '/' must be a number from 1 to 48, not '" + printable(bits_text) + "'";
      return r;
    }
    const Mac host_bits = bits == kMacBits ? 0 : (Mac{1} << (kMacBits - bits)) - 1;
    if ((*prefix & host_bits) != 0) {
      r.reason = "bits set after the /" + std::to_string(bits) + " prefix (" + mac_to_colon(*prefix) + "/" +
                 std::to_string(bits) + " would begin at " + mac_to_colon(*prefix & ~host_bits & kAllOnes) +
                 ")";
      return r;
    }
    r.block = {*prefix, *prefix | host_bits};
    r.ok = true;
    return r;
  }
  // The '-' between the two addresses is the one with twelve digits on either side (an
  // address may be written with '-' between its pairs too).
  for (std::size_t dash = text.find('-'); dash != std::string_view::npos; dash = text.find('-', dash + 1)) {
    const std::optional<Mac> first = parse_address(text.substr(0, dash));
    const std::optional<Mac> last = parse_address(text.substr(dash + 1));
    if (!first || !last) continue;
    if (*first > *last) {
      r.reason = "the first address " + mac_to_colon(*first) + " is above the last " + mac_to_colon(*last);
      return r;
    }
    r.block = {*first, *last};
    r.ok = true;
    return r;
  }
  r.reason =
      "expected FIRST-LAST (90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF) or PREFIX/BITS (90:A9:F7:F0:00:00/36), not "
      "'" +
      printable(text) + "'";
  return r;
}

std::string block_name(const MacBlock& block) {
  return mac_to_colon(block.first) + "-" + mac_to_colon(block.last);
}

std::string block_refusal(const MacBlock& block, const std::vector<MacBlock>& registered,
                          const std::vector<ReservedMac>& reserved) {
  // Two first octets in the range mean an odd one among them.
  if (is_group(block.first) || (block.first >> 40) != (block.last >> 40)) {
    return "it holds multicast addresses (the I/G bit, the lowest bit of the first octet, is set)";
  }
  if (block.first == 0) return "it holds the all-zero address 00:00:00:00:00:00";
  for (const MacBlock& other : registered) {
    if (block.first <= other.last && other.first <= block.last) {
      return "it overlaps the block " + block_name(other);
    }
  }
  for (const ReservedMac& r : reserved) {
    if (block.holds(r.mac)) return "it holds " + r.whose + " " + mac_to_colon(r.mac);
  }
  return {};
}

void sort_blocks(std::vector<BlockState>& blocks) {
  std::sort(blocks.begin(), blocks.end(),
            [](const BlockState& a, const BlockState& b) { return a.block.first < b.block.first; });
}

const BlockState* block_holding(const std::vector<BlockState>& blocks, Mac mac) {
  for (const BlockState& b : blocks) {
    if (b.block.holds(mac)) return &b;
  }
  return nullptr;
}

std::uint64_t mark_after_held(const MacBlock& block, const std::vector<Mac>& held) {
  const auto end = std::upper_bound(held.begin(), held.end(), block.last);
  if (end == held.begin() || *(end - 1) < block.first) return 0;
  return *(end - 1) - block.first + 1;
}

std::vector<LostMark> find_lost_marks(const std::vector<BlockState>& blocks, const std::vector<Mac>& held) {
  std::vector<LostMark> lost;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint64_t after = mark_after_held(blocks[i].block, held);
    if (after > blocks[i].mark) lost.push_back({i, blocks[i].block.first + after - 1});
  }
  return lost;
}

Allocation allocate_addresses(const std::vector<BlockState>& blocks, const std::vector<Mac>& held,
                              std::uint64_t count) {
  Allocation a;
  for (const BlockState& b : blocks) {
    if (b.left() == 0) continue;
    const Mac from = b.block.first + b.mark;
    const auto lo = std::lower_bound(held.begin(), held.end(), from);
    const auto hi = std::upper_bound(lo, held.end(), b.block.last);
    a.left += b.left() - static_cast<std::uint64_t>(hi - lo);
  }
  for (const BlockState& b : blocks) a.marks.push_back(b.mark);
  if (a.left < count) return a;
  a.macs.reserve(count);
  for (std::size_t i = 0; i < blocks.size() && a.macs.size() < count; ++i) {
    const BlockState& b = blocks[i];
    if (b.left() == 0) continue;
    Mac next = b.block.first + b.mark;
    auto skip = std::lower_bound(held.begin(), held.end(), next);
    while (a.macs.size() < count && next <= b.block.last) {
      if (skip != held.end() && *skip == next) {
        ++skip;
      } else {
        a.macs.push_back(next);
      }
      ++next;
    }
    a.marks[i] = next - b.block.first;
  }
  a.ok = true;
  return a;
}

BlocksSummary summarize_blocks(const std::vector<BlockState>& blocks) {
  BlocksSummary s;
  for (const BlockState& b : blocks) {
    s.blocks.push_back({block_name(b.block), b.block.size(), b.mark, b.left()});
    s.size += b.block.size();
    s.left += b.left();
  }
  s.low = s.size > 0 && static_cast<double>(s.left) < kBlocksLowShare * static_cast<double>(s.size);
  return s;
}

std::string used_percent(std::uint64_t used, std::uint64_t size) {
  char out[32];
  const double share = size == 0 ? 0.0 : 100.0 * static_cast<double>(used) / static_cast<double>(size);
  std::snprintf(out, sizeof out, "%.1f", share);
  return out;
}

}  // namespace provctl
