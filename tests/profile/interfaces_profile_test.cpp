// What depends on the build profile in the text rules and the interfaces file: the file
// each build writes, byte for byte, and the serial letter each build's extract_batch takes.
// One row per build; the expected text is written out here, not taken from the profile, so
// a wrong profile value fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "batch_extract.h"
#include "build_profile.h"
#include "interfaces_file.h"
#include "test_support.h"

namespace {

const std::string kHead =
    "# interfaces(5) file used by ifup(8) and ifdown(8)\n"
    "# Include files from /etc/network/interfaces.d:\n"
    "source-directory /etc/network/interfaces.d\n"
    "auto lo\n"
    "iface lo inet loopback\n"
    "auto eth0\n";

struct Expected {
  const char* name;
  const prov::BuildProfile* profile;
  std::string body;  // the file after kHead, up to the MAC
  char letter;
};

const Expected kExpected[] = {
    {"macprov", &prov::kProfileFull,
     "iface eth0 inet static\naddress 10.10.12.12\nnetmask 255.255.255.0\ngateway 10.10.12.1\nhwaddress "
     "ether ",
     'Q'},
    {"basic_a", &prov::kProfileBasicA,
     "iface eth0 inet static\naddress 10.10.12.12\nnetmask 255.255.255.0\ngateway 10.10.12.1\nhwaddress "
     "ether ",
     'Q'},
    {"basic_b", &prov::kProfileBasicB,
     "iface eth0 inet static\naddress 192.168.172.173\nnetmask 255.255.255.0\ngateway 192.168.172.1\n"
     "hwaddress ether ",
     'X'},
    {"basic_c", &prov::kProfileBasicC,
     "iface eth0 inet static\naddress 10.10.12.12\nnetmask 255.255.255.0\ngateway 10.10.12.1\nhwaddress "
     "ether ",
     'Q'},
    {"secretprov", &prov::kProfileSecret, "iface eth0 inet dhcp\nhwaddress ether ", 'K'},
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
  const auto cap = provtest::capture_output(
      [&] { ASSERT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), kMac, tmpl()), 0); });
  const std::string want = kHead + GetParam().body + kMac + "\n";
  EXPECT_EQ(provtest::read_file(path).value_or("<missing>"), want);
  const std::size_t lines = static_cast<std::size_t>(std::count(want.begin(), want.end(), '\n'));
  EXPECT_EQ(lines, profile().iface_mode == prov::IfaceMode::dhcp ? 8u : 11u);
}

TEST_P(InterfacesOfEachBuild, BothReadersFindTheMacTheRewriterWrote) {
  provtest::TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::capture_output(
      [&] { ASSERT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), kMac, tmpl()), 0); });
  char whole[prov::kCurrentMacSize] = {};
  ASSERT_EQ(prov::get_hw_mac_from_interfaces(path.c_str(), whole), 0);
  EXPECT_STREQ(whole, kMac);
  char by_line[prov::kLineMacSize];
  ASSERT_TRUE(prov::get_hw_mac_by_line(path.c_str(), by_line));
  EXPECT_STREQ(by_line, kMac);
}

TEST_P(InterfacesOfEachBuild, RenderingTheLongestMacTheCallersPassFitsTheBuffer) {
  const std::string mac(31, 'F');
  char out[prov::kRenderSize];
  const int n = prov::render_interfaces_text(tmpl(), mac.c_str(), out, sizeof out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), kHead + GetParam().body + mac + "\n");
}

TEST_P(InterfacesOfEachBuild, ExtractBatchTakesTheBuildsOwnLetterOnly) {
  const char own = GetParam().letter;
  ASSERT_EQ(profile().serial_prefix, own);
  for (char letter : {'Q', 'X', 'K'}) {
    for (char c : {letter, static_cast<char>(letter - 'A' + 'a')}) {
      const std::string text = std::string("sn:") + c + "20250101000001";
      char out[prov::kBatchSize] = {};
      const int rc = prov::extract_batch(text.c_str(), out, profile().serial_prefix);
      if (letter == own) {
        ASSERT_EQ(rc, 0) << text;
        EXPECT_EQ(std::string(out), std::string(1, own) + "20250101000001");
      } else {
        EXPECT_EQ(rc, -1) << text << " gave " << out;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, InterfacesOfEachBuild, ::testing::ValuesIn(kExpected),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
