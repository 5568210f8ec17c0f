// The text rules as bytes in, values out: results carry their size, the rules see every
// byte they are given (no NUL-terminated input needed; find_mac's table is in
// mac_text_test.cpp), and secretprov's value parts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "text/batch_extract.h"
#include "text/interfaces_text.h"
#include "text/mac_text.h"
#include "text/secret_value.h"

namespace {

using namespace std::string_view_literals;

TEST(FindBatch, ReadsOnlyTheBytesItIsGiven) {
  // A view that ends inside a longer text: the value stops at the end of the view.
  const std::string_view text = std::string_view("batch=ABCDEF").substr(0, 9);
  const std::optional<prov::BatchText> got = prov::find_batch(text, 'Q');
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "ABC");
  EXPECT_FALSE(prov::find_batch("q2025010100000", 'Q'));  // 13 digits
  EXPECT_EQ(prov::find_batch("q20250101000001", 'Q')->view(), "Q20250101000001");
}

struct SecretCase {
  const char* name;
  std::string_view value;
  std::optional<std::string_view> mac;
  std::string_view secret;
};

void PrintTo(const SecretCase& c, std::ostream* os) {
  *os << c.name;
}

const SecretCase kSecretCases[] = {
    {"DigitsColonSecret", "90a9f7f032e8:s3cr:et", "90:A9:F7:F0:32:E8", "s3cr:et"},
    {"EmptySecret", "90A9F7F032E8:", "90:A9:F7:F0:32:E8", ""},
    {"ColonTooEarly", "90A9F7F032E:8x", std::nullopt, ""},
    {"NoColon", "90A9F7F032E8", std::nullopt, ""},
    {"NotHex", "90A9F7F032EG:x", std::nullopt, ""},
};

class ParseSecretValue : public ::testing::TestWithParam<SecretCase> {};

TEST_P(ParseSecretValue, SplitsMacAndSecret) {
  const SecretCase& c = GetParam();
  const std::optional<prov::SecretValue> got = prov::parse_secret_value(c.value);
  ASSERT_EQ(got.has_value(), c.mac.has_value());
  if (!got) return;
  EXPECT_EQ(got->mac.view(), *c.mac);
  EXPECT_EQ(std::string_view(got->secret.data(), got->secret_size), c.secret);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseSecretValue, ::testing::ValuesIn(kSecretCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(ParseSecretValueLength, TheSecretIsCutTo127Bytes) {
  const std::string value = "90A9F7F032E8:" + std::string(200, 's');
  const std::optional<prov::SecretValue> got = prov::parse_secret_value(value);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->secret_size, 127u);
  EXPECT_EQ(got->secret[127], '\0');
}

// The serial secretprov writes to the board: the MAC's bytes without the colons, the
// first twelve of them, as they stand.
TEST(DeviceSerial, DropsTheColonsAndKeepsTwelveBytes) {
  struct Case {
    std::string_view mac;
    std::string_view serial;
  };
  const Case cases[] = {
      {"90:A9:F7:F0:32:E8", "90A9F7F032E8"},
      {"90:A9:F7:F0:32:E8:FF", "90A9F7F032E8"},  // a seventh pair is past the twelfth byte
      {"0123456789ABCDEF", "0123456789AB"},
      {"aa:bb", "aabb"},  // case kept, no check that it is a MAC
      {":::", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const prov::DeviceSerial serial = prov::build_device_serial(c.mac);
    EXPECT_EQ(serial.view(), c.serial) << c.mac;
    EXPECT_EQ(serial.c_str()[serial.size], '\0') << c.mac;
  }
}

TEST(HwaddressRules, TheTwoReadersDifferWhereTheirRulesSay) {
  // A tab before the value: the whole-file rule sees an empty value, the line rule the MAC.
  EXPECT_FALSE(prov::hw_mac_after_first_keyword("hwaddress ether\t90:a9:f7:f0:32:e8\n"));
  EXPECT_EQ(prov::hw_mac_on_first_whole_line("hwaddress ether\t90:a9:f7:f0:32:e8\n")->view(),
            "90:A9:F7:F0:32:E8");
  // No line end: only the whole-file rule takes it, as found.
  EXPECT_EQ(prov::hw_mac_after_first_keyword("hwaddress ether 90:a9:f7:f0:32:e8")->view(),
            "90:a9:f7:f0:32:e8");
  EXPECT_FALSE(prov::hw_mac_on_first_whole_line("hwaddress ether 90:a9:f7:f0:32:e8"));
  // After a NUL: the whole-file rule stops there, the line rule reads the next line.
  const std::string_view after_nul = "x\0\nhwaddress ether 90:A9:F7:F0:32:E8\n"sv;
  EXPECT_FALSE(prov::hw_mac_after_first_keyword(after_nul));
  EXPECT_EQ(prov::hw_mac_on_first_whole_line(after_nul)->view(), "90:A9:F7:F0:32:E8");
}

}  // namespace
