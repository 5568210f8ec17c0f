// A block's range text as an operator types it, on arbitrary bytes: a range taken has its
// first address at or below its last, reads back the same from its own name and, in the
// prefix form, holds a power of two of addresses beginning on a multiple of it; a refused
// one says why. The next free addresses from any mark stay inside the block, in order.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mac_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const provctl::BlockParse p = provctl::parse_block_range(text);
  if (!p.ok) {
    FUZZ_CHECK(!p.reason.empty());
    return 0;
  }
  FUZZ_CHECK(p.block.first <= p.block.last && p.block.last <= 0xFFFFFFFFFFFFULL);
  const provctl::BlockParse again = provctl::parse_block_range(provctl::block_name(p.block));
  FUZZ_CHECK(again.ok && again.block == p.block);
  if (text.find('/') != std::string::npos) {
    const std::uint64_t n = p.block.size();
    FUZZ_CHECK((n & (n - 1)) == 0 && p.block.first % n == 0);
  }
  // A mark from the input's own length, a few addresses in use after it.
  const std::uint64_t mark = size % (p.block.size() < 64 ? p.block.size() + 1 : 64);
  const std::vector<provctl::BlockState> blocks{{p.block, mark}};
  const std::vector<provctl::Mac> held{p.block.first + mark, p.block.first + mark + 2};
  const provctl::Allocation a = provctl::allocate_addresses(blocks, held, 3);
  if (a.ok) {
    provctl::Mac prev = 0;
    for (const provctl::Mac m : a.macs) {
      FUZZ_CHECK(p.block.holds(m) && m >= p.block.first + mark && m > prev);
      FUZZ_CHECK(m != held[0] && m != held[1]);
      prev = m;
    }
    FUZZ_CHECK(a.marks[0] == a.macs.back() - p.block.first + 1);
  }
  return 0;
}
