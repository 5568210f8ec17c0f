// The rules of the site's MAC blocks, pure: the range texts and their refusals, the
// refusals beside registered blocks and the factory defaults, the next free addresses
// from the marks past addresses in use, and a lost mark.
#include "mac_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks.h"

namespace {

using provctl::Allocation;
using provctl::BlockParse;
using provctl::BlockState;
using provctl::Mac;
using provctl::MacBlock;

// One range text and what parse_block_range must make of it. A non-null block means the text is
// taken and reason goes unread; a null block means it is refused and reason is compared word for
// word.
struct RangeCase {
  // Becomes the last part of the test's name through the lambda at the end of the instantiation,
  // so it must be unique in the suite and hold only letters, digits and underscores, as GoogleTest
  // requires.
  const char* name;
  const char* text;
  const char* block;  // the block's name when taken, else nullptr
  const char* reason = "";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// RangeCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << c.name;
}

class BlockRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(BlockRange, IsTakenOrRefusedWithItsReason) {
  const RangeCase& c = GetParam();
  const BlockParse p = provctl::parse_block_range(c.text);
  if (c.block != nullptr) {
    // Fatal, so that a refused text reports its reason and stops here instead of going on to
    // compare a block that was never parsed.
    ASSERT_TRUE(p.ok) << p.reason;
    // Comparing the name instead of the two addresses also pins the one normal form, upper case
    // with colons, whatever spelling the text used.
    EXPECT_EQ(provctl::block_name(p.block), c.block);
  } else {
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.reason, c.reason);
  }
}

// A prefix of n bits leaves 48 - n free ones: /36 leaves 12, so the block runs over 4096 addresses
// from ...F0:00:00 to ...F0:0F:FF, and /48 leaves a single address. Both ends belong to the block,
// hence FIRST equal to LAST is taken. In the dashed spelling the same character parts the octets
// and the two addresses, so the parser can't simply split at the first dash.
INSTANTIATE_TEST_SUITE_P(
    Texts, BlockRange,
    ::testing::Values(
        RangeCase{"FirstLast", "90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF", "90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF"},
        RangeCase{"FirstLastInLowerCaseWithDashes", "90-a9-f7-f0-00-00-90-a9-f7-f0-0f-ff",
                  "90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF"},
        RangeCase{"FirstLastRawDigits", "90A9F7F00000-90A9F7F00FFF", "90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF"},
        RangeCase{"OneAddress", "90:A9:F7:F0:00:07-90:A9:F7:F0:00:07", "90:A9:F7:F0:00:07-90:A9:F7:F0:00:07"},
        RangeCase{"MaSPrefix", "90:A9:F7:F0:00:00/36", "90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF"},
        RangeCase{"MaMPrefix", "90:A9:F7:F0:00:00/28", "90:A9:F7:F0:00:00-90:A9:F7:FF:FF:FF"},
        RangeCase{"MaLPrefix", "90:A9:F7:00:00:00/24", "90:A9:F7:00:00:00-90:A9:F7:FF:FF:FF"},
        RangeCase{"WholeAddressAsPrefix", "90:A9:F7:F0:00:07/48", "90:A9:F7:F0:00:07-90:A9:F7:F0:00:07"},
        RangeCase{"FirstAboveLast", "90:A9:F7:F0:0F:FF-90:A9:F7:F0:00:00", nullptr,
                  "the first address 90:A9:F7:F0:0F:FF is above the last 90:A9:F7:F0:00:00"},
        RangeCase{"BitsAfterThePrefix", "90:A9:F7:F0:08:00/36", nullptr,
                  "bits set after the /36 prefix (90:A9:F7:F0:08:00/36 would begin at 90:A9:F7:F0:00:00)"},
        RangeCase{"LowestBitAfterThePrefix", "90:A9:F7:00:00:01/24", nullptr,
                  "bits set after the /24 prefix (90:A9:F7:00:00:01/24 would begin at 90:A9:F7:00:00:00)"},
        RangeCase{"PrefixLengthZero", "90:A9:F7:F0:00:00/0", nullptr,
                  "the prefix length after the '/' must be a number from 1 to 48, not '0'"},
        RangeCase{"PrefixLengthTooLong", "90:A9:F7:F0:00:00/49", nullptr,
                  "the prefix length after the '/' must be a number from 1 to 48, not '49'"},
        RangeCase{"PrefixLengthNoNumber", "90:A9:F7:F0:00:00/3x", nullptr,
                  "the prefix length after the '/' must be a number from 1 to 48, not '3x'"},
        RangeCase{"PrefixNoMac", "90:A9:F7:F0:00/36", nullptr,
                  "not a MAC address before the '/': '90:A9:F7:F0:00'"},
        RangeCase{"OneAddressAlone", "90:A9:F7:F0:00:00", nullptr,
                  "expected FIRST-LAST (90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF) or PREFIX/BITS "
                  "(90:A9:F7:F0:00:00/36), not '90:A9:F7:F0:00:00'"},
        RangeCase{"LastTooShort", "90:A9:F7:F0:00:00-90:A9:F7:F0:0F", nullptr,
                  "expected FIRST-LAST (90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF) or PREFIX/BITS "
                  "(90:A9:F7:F0:00:00/36), not '90:A9:F7:F0:00:00-90:A9:F7:F0:0F'"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Shorthand for tests that need a block and not the parsing itself. The check is EXPECT because
// the ASSERT macros return without a value and can't be used in a function that returns one; a bad
// text therefore marks the test failed but still hands back p.block.
MacBlock block_of(const char* text) {
  const BlockParse p = provctl::parse_block_range(text);
  EXPECT_TRUE(p.ok) << text << ": " << p.reason;
  return p.block;
}

// One candidate block, set beside the fixed registered block and reserved MAC of the test below,
// with the exact refusal expected.
struct RefusalCase {
  const char* name;
  const char* text;
  const char* reason;  // empty: registered
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class BlockBesideOthers : public ::testing::TestWithParam<RefusalCase> {};

// Registered: 90:A9:F7:F0:00:00/36; reserved: the default MAC 90:A9:F7:30:00:00.
TEST_P(BlockBesideOthers, IsRegisteredOrRefusedWithItsReason) {
  const RefusalCase& c = GetParam();
  const std::vector<MacBlock> registered{block_of("90:A9:F7:F0:00:00/36")};
  // The description is worked into the refusal in front of the address, so the expected reasons
  // below repeat this text exactly.
  const std::vector<provctl::ReservedMac> reserved{
      {0x90A9F7300000ULL, "the factory default MAC of profile a"}};
  EXPECT_EQ(provctl::block_refusal(block_of(c.text), registered, reserved), c.reason);
}

// The neighbours touch the registered block without sharing an address: one ends at ...EF:FF:FF,
// the other begins at ...F0:10:00. Sharing just ...F0:0F:FF is already an overlap. The range from
// 90:FF:... to 91:00:... begins in an even first octet and ends in an odd one, so looking at the
// first address alone would miss its multicast part. A reserved MAC counts at either end of a
// block.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockBesideOthers,
    ::testing::Values(
        RefusalCase{"RightAfterTheOther", "90:A9:F7:F0:10:00/36", ""},
        RefusalCase{"RightBeforeTheOther", "90:A9:F7:EF:F0:00-90:A9:F7:EF:FF:FF", ""},
        RefusalCase{"SameBlock", "90:A9:F7:F0:00:00/36",
                    "it overlaps the block 90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF"},
        RefusalCase{"HoldsTheOther", "90:A9:F7:F0:00:00/28",
                    "it overlaps the block 90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF"},
        RefusalCase{"SharesTheLastAddress", "90:A9:F7:F0:0F:FF-90:A9:F7:F0:10:0F",
                    "it overlaps the block 90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF"},
        RefusalCase{"MulticastFirstOctet", "01:00:5E:00:00:00/24",
                    "it holds multicast addresses (the I/G bit, the lowest bit of the first octet, is set)"},
        RefusalCase{"CrossesIntoAMulticastOctet", "90:FF:FF:FF:FF:00-91:00:00:00:00:FF",
                    "it holds multicast addresses (the I/G bit, the lowest bit of the first octet, is set)"},
        RefusalCase{"Broadcast", "FF:FF:FF:FF:FF:00/40",
                    "it holds multicast addresses (the I/G bit, the lowest bit of the first octet, is set)"},
        RefusalCase{"AllZero", "00:00:00:00:00:00/40", "it holds the all-zero address 00:00:00:00:00:00"},
        RefusalCase{"HoldsAFactoryDefault", "90:A9:F7:30:00:00/36",
                    "it holds the factory default MAC of profile a 90:A9:F7:30:00:00"},
        RefusalCase{"EndsOnAFactoryDefault", "90:A9:F7:2F:FF:00-90:A9:F7:30:00:00",
                    "it holds the factory default MAC of profile a 90:A9:F7:30:00:00"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The two blocks lie 0x10000 apart, so kA+8 and kB-1 belong to neither.
constexpr Mac kA = 0x90A9F7F00000ULL;  // a block of 8: kA .. kA+7
constexpr Mac kB = 0x90A9F7F10000ULL;  // a block of 4: kB .. kB+3

// A mark is an offset from the block's first address: those below it are spent and the search for
// free ones starts at it. For the first block 0 means untouched and 8, its size, means used up.
std::vector<BlockState> two_blocks(std::uint64_t mark_a, std::uint64_t mark_b) {
  return {{{kA, kA + 7}, mark_a}, {{kB, kB + 3}, mark_b}};
}

TEST(BlockAllocation, TakesTheNextAddressesInBlockOrderFromTheMarks) {
  const Allocation a = provctl::allocate_addresses(two_blocks(5, 0), {}, 4);
  ASSERT_TRUE(a.ok);
  // With mark 5 the first block has only kA+5 to kA+7 to give, so the fourth address comes from
  // the start of the second.
  EXPECT_EQ(a.macs, (std::vector<Mac>{kA + 5, kA + 6, kA + 7, kB}));
  EXPECT_EQ(a.marks, (std::vector<std::uint64_t>{8, 1}));
  // Counted before this request is served: 3 past the first mark and 4 in the second block.
  EXPECT_EQ(a.left, 7U);
}

TEST(BlockAllocation, SkipsAddressesInUseAndMarksOnlyUpToTheLastTaken) {
  // kA+2 and kA+3 are held; kA+6 held after what is taken stays above the mark.
  const Allocation a = provctl::allocate_addresses(two_blocks(1, 0), {kA + 2, kA + 3, kA + 6}, 3);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.macs, (std::vector<Mac>{kA + 1, kA + 4, kA + 5}));
  // The last address taken is kA+5, so the mark becomes 6. The held addresses it passed on the way
  // are now below it.
  EXPECT_EQ(a.marks, (std::vector<std::uint64_t>{6, 0}));
  // Here the 3 taken off are the held addresses, not the 3 handed out.
  EXPECT_EQ(a.left, 7U + 4U - 3U);
}

// Allocation is all or nothing: on refusal no address is returned and the marks come back as they
// went in, so a caller never gets part of a request.
TEST(BlockAllocation, RefusesTheWholeCountWhenTheBlocksHoldFewer) {
  const Allocation a = provctl::allocate_addresses(two_blocks(6, 3), {kA + 7}, 3);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.macs.empty());
  EXPECT_EQ(a.left, 2U);  // kA+6 and kB+3
  EXPECT_EQ(a.marks, (std::vector<std::uint64_t>{6, 3}));
  // The same state serves a request for exactly the 2 that are left, which pins the limit from the
  // other side.
  EXPECT_TRUE(provctl::allocate_addresses(two_blocks(6, 3), {kA + 7}, 2).ok);
}

TEST(BlockAllocation, AFullBlockHandsOutNothing) {
  const Allocation a = provctl::allocate_addresses(two_blocks(8, 4), {}, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.left, 0U);
}

TEST(BlockMarks, AMarkBelowAnAddressInUseIsLost) {
  // Mark 3 covers kA to kA+2, so both held addresses lie below it, and kB-1 is outside both blocks
  // and says nothing about either mark.
  EXPECT_TRUE(provctl::find_lost_marks(two_blocks(3, 0), {kA, kA + 2, kB - 1}).empty());
  // Each block is reported once, by its index in the list and with its highest address in use:
  // kA+3 and kA+5 are both past mark 3, but only kA+5 is named.
  const auto lost = provctl::find_lost_marks(two_blocks(3, 1), {kA + 1, kA + 3, kA + 5, kB + 2});
  ASSERT_EQ(lost.size(), 2U);
  EXPECT_EQ(lost[0].block, 0U);
  EXPECT_EQ(lost[0].highest, kA + 5);
  EXPECT_EQ(lost[1].block, 1U);
  EXPECT_EQ(lost[1].highest, kB + 2);
}

TEST(BlockMarks, ABlockRegisteredOverAddressesInUseBeginsAfterTheHighest) {
  // Held addresses outside the block don't move its mark, even kA-1 right in front of it.
  EXPECT_EQ(provctl::mark_after_held({kA, kA + 7}, {kA - 1, kB}), 0U);
  // The highest held address inside is at offset 4, so the mark is 5; the free ones below it, such
  // as kA+3, are passed over for good.
  EXPECT_EQ(provctl::mark_after_held({kA, kA + 7}, {kA - 1, kA + 2, kA + 4, kB}), 5U);
  // Holding the last address alone gives mark 8, the block's size, which leaves nothing to hand
  // out.
  EXPECT_EQ(provctl::mark_after_held({kA, kA + 7}, {kA + 7}), 8U);
}

TEST(BlockMarks, TheShareUsedHasOneDecimal) {
  EXPECT_EQ(provctl::used_percent(0, 4096), "0.0");
  // 3 of 4096 is about 0.07 percent, shown as 0.1 and not cut down to 0.0.
  EXPECT_EQ(provctl::used_percent(3, 4096), "0.1");
  EXPECT_EQ(provctl::used_percent(4096, 4096), "100.0");
  // 11 of the 12 addresses are below the marks, so 1 is left and the site counts as low, while
  // untouched blocks don't.
  const auto s = provctl::summarize_blocks(two_blocks(8, 3));
  EXPECT_EQ(s.left, 1U);
  EXPECT_TRUE(s.low);
  EXPECT_FALSE(provctl::summarize_blocks(two_blocks(0, 0)).low);
}

}  // namespace
