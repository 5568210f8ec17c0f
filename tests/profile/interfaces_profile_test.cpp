// What depends on the build profile in the text rules and the interfaces file: the file
// each build writes, byte for byte, and the serial letter each build's find_batch takes.
// One row per build; the expected text is the build's golden file, not taken from the
// profile, so a wrong profile value fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/interfaces_file.h"
#include "test_support.h"
#include "text/batch_extract.h"
#include "text/build_profile.h"

namespace {

// Each row pairs a profile with values written down independently of it: the calls take template
// and serial prefix from the profile, and the results are held against the row's golden file and
// letter. The tests cover rewriting a file, reading the MAC back, rendering into a fixed buffer
// and finding a batch. The two that need a file make their own directory, so nothing carries over
// between them.
struct Expected {
  const char* name;
  const prov::BuildProfile* profile;
  const char* golden;  // tests/golden/interfaces-<golden>
  char letter;
};

void PrintTo(const Expected& c, std::ostream* os) {
  *os << c.name;
}

const Expected kExpected[] = {
    {"macprov", &prov::kProfileFull, "static-qib", 'Q'},
    {"basic_a", &prov::kProfileBasicA, "static-qib", 'Q'},
    {"basic_b", &prov::kProfileBasicB, "static-xw", 'X'},
    {"basic_c", &prov::kProfileBasicC, "static-qib", 'Q'},
    {"secretprov", &prov::kProfileSecret, "dhcp", 'K'},
};

constexpr const char* kMac = "90:A9:F7:F0:32:E8";

class InterfacesOfEachBuild : public ::testing::TestWithParam<Expected> {
 protected:
  static const prov::BuildProfile& profile() { return *GetParam().profile; }
  static const char* tmpl() { return profile().interfaces_template; }
};

TEST_P(InterfacesOfEachBuild, TheRewriterWritesTheBuildsFileByteForByte) {
  provtest::TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::write_text(path, "hwaddress ether 90:A9:F7:30:00:00\n");
  const auto cap = provtest::capture_output([&] {
    ASSERT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kMac), tmpl()), 0);
  });
  const std::string want = provtest::golden_interfaces(GetParam().golden, kMac);
  EXPECT_EQ(provtest::read_file(path).value_or("<missing>"), want);
  const std::size_t lines = static_cast<std::size_t>(std::count(want.begin(), want.end(), '\n'));
  EXPECT_EQ(lines, provtest::interfaces_dhcp(tmpl()) ? 8u : 11u);
}

// The longest MAC value there is renders into the buffer with every build's template, so
// no MAC the flows hand on is refused for its length.
TEST_P(InterfacesOfEachBuild, TheLongestMacValueFitsTheRenderBuffer) {
  const prov::MacText longest = provtest::mac_text(std::string(prov::kMacBufSize * 2, 'A').c_str());
  ASSERT_EQ(longest.size, prov::MacText::kCapacity);
  char out[prov::kRenderSize];
  EXPECT_GT(prov::render_interfaces_text(tmpl(), longest.c_str(), out, sizeof out), 0);
}

TEST_P(InterfacesOfEachBuild, BothReadersFindTheMacTheRewriterWrote) {
  provtest::TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::capture_output([&] {
    ASSERT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kMac), tmpl()), 0);
  });
  const std::optional<prov::CurrentMacText> whole = prov::get_hw_mac_from_interfaces(path.c_str());
  ASSERT_TRUE(whole);
  EXPECT_STREQ(whole->c_str(), kMac);
  const std::optional<prov::LineMacText> by_line = prov::get_hw_mac_by_line(path.c_str());
  ASSERT_TRUE(by_line);
  EXPECT_STREQ(by_line->c_str(), kMac);
}

TEST_P(InterfacesOfEachBuild, RenderingTheLongestMacTheCallersPassFitsTheBuffer) {
  // 31 characters plus the NUL make 32 bytes; n counts the text without the NUL, as the string
  // built from it below shows.
  const std::string mac(31, 'F');
  char out[prov::kRenderSize];
  const int n = prov::render_interfaces_text(tmpl(), mac.c_str(), out, sizeof out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)),
            provtest::golden_interfaces(GetParam().golden, mac));
}

TEST_P(InterfacesOfEachBuild, ExtractBatchTakesTheBuildsOwnLetterOnly) {
  const char own = GetParam().letter;
  ASSERT_EQ(profile().serial_prefix, own);
  for (char letter : {'Q', 'X', 'K'}) {
    // Tries both cases of the letter, 'Q' - 'A' + 'a' being 'q'. In a Q build "sn:q20250101000001"
    // must give "Q20250101000001", while X and K in either case give nothing.
    for (char c : {letter, static_cast<char>(letter - 'A' + 'a')}) {
      const std::string text = std::string("sn:") + c + "20250101000001";
      const std::optional<prov::BatchText> got = prov::find_batch(text, profile().serial_prefix);
      if (letter == own) {
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(got->view(), std::string(1, own) + "20250101000001");
      } else {
        EXPECT_FALSE(got) << text << " gave " << got->c_str();
      }
    }
  }
}

// The row's name becomes part of the test name, where googletest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Builds, InterfacesOfEachBuild, ::testing::ValuesIn(kExpected),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
