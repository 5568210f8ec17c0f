// The MAC text rules: explicit patterns, the raw form, the colon form and extraction from
// free text (scan labels, mapping-service values).
#include "text/mac_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"

namespace {

constexpr const char* kNone = nullptr;  // "gives -1" in the tables below

// ---- extract_mac ----------------------------------------------------------------------

struct ExtractCase {
  const char* name;
  const char* text;
  const char* mac;  // kNone: -1 expected
};

void PrintTo(const ExtractCase& c, std::ostream* os) {
  *os << c.name;
}

const ExtractCase kExtractCases[] = {
    {"LowerColonFormIsUpperCased", "aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"},
    {"DashFormInsideText", "SN AA-BB-CC-DD-EE-FF ok", "AA:BB:CC:DD:EE:FF"},
    {"LowerDashFormIsUpperCased", "aa-bb-cc-dd-ee-0f", "AA:BB:CC:DD:EE:0F"},
    {"SeventhPairIsIgnored", "11:22:33:44:55:66:77", "11:22:33:44:55:66"},
    {"LeftmostColonWindowWins", "x 11:22:33:44:55:66 y AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66"},
    {"ColonWindowWinsOverEarlierDashWindow", "AA-BB-CC-DD-EE-FF 11:22:33:44:55:66", "11:22:33:44:55:66"},
    {"ColonWindowWinsOverKeyword", "MAC: 001122334455 then 66:77:88:99:AA:BB", "66:77:88:99:AA:BB"},
    {"MixedSeparatorsAreNoPatternAndNothingElse", "AA:BB-CC:DD:EE:FF", kNone},
    {"WrongSeparatorRestartsTheWindow", "AA:BB:CC:DD:EE-FF:00:11:22:33:44", "FF:00:11:22:33:44"},
    {"WindowStartingOnASecondDigit", "1:22:33:44:55:66:77", "22:33:44:55:66:77"},
    {"WindowAfterNearMisses", "0A:1B:2C:3D:4E:5x0A-1B-2C-3D-4E-5x0a:1b:2c:3d:4e:5f", "0A:1B:2C:3D:4E:5F"},
    {"KeywordUpperCase", "MAC: 90a9f7f032e8", "90:A9:F7:F0:32:E8"},
    {"QuotedJsonMember", "{\"mac\":\"90A9F7F032E8\"}", "90:A9:F7:F0:32:E8"},
    {"KeywordLowerCase", "mac:90a9f7f032e8", "90:A9:F7:F0:32:E8"},
    {"KeywordCapitalised", "Mac : 90a9f7f032e8", "90:A9:F7:F0:32:E8"},
    {"KeywordColonFarAway", "MAC address is: 90a9-f7f0-32e8", "90:A9:F7:F0:32:E8"},
    {"KeywordValueWithDashesAndColonsMixed", "mac: 90-A9:F7-F0:32-E8", "90:A9:F7:F0:32:E8"},
    {"KeywordValueAfterSpacesAndQuotes", "Mac:  \" \"90A9F7F032E8\"", "90:A9:F7:F0:32:E8"},
    {"KeywordWithoutColonFallsToDigitRun", "batch=202501;MAC=90A9F7F032E8", "90:A9:F7:F0:32:E8"},
    {"KeywordValueTooLongFallsToDigitRun", "mac:90A9F7F032E8FF", "90:A9:F7:F0:32:E8"},
    {"KeywordValueStopsAtSpace", "mac: 90 A9 F7 F0 32 E8", kNone},
    // "MAC" has a value that fails; "mac" (third keyword) still gets its turn.
    {"LaterKeywordAfterFailedOne", "MAC: none; mac: 0011-2233-44AB", "00:11:22:33:44:AB"},
    // Only the first occurrence of a keyword is tried.
    {"OnlyFirstOccurrenceOfKeyword", "MAC: x MAC: 0011-2233-44AB", kNone},
    {"ThirteenDigitRunGivesFirstTwelve", "ABCDEF0123456", "AB:CD:EF:01:23:45"},
    {"LeftmostRunOfTwelveWins", "id 0123456789 then ABCDEF012345 and 111111111111", "AB:CD:EF:01:23:45"},
    {"TenDigitsGiveNothing", "90A9F7F032", kNone},
    {"EmptyText", "", kNone},
    {"NoHexAtAll", "hello world, no address here", kNone},
    // UTF-8 bytes are never hex digits, even where they split a run.
    {"Utf8SplitsTheRun",
     "90A9F7\xE6\x89\xB9"
     "F032E8",
     kNone},
    {"ChineseLabelAroundMac", "\xE6\x89\xB9\xE6\xAC\xA1 MAC\xEF\xBC\x9A 1:2 mac:90A9F7F032E8",
     "90:A9:F7:F0:32:E8"},
};

class ExtractMac : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractMac, GivesTheExpectedColonFormOrLeavesTheBufferAlone) {
  const ExtractCase& c = GetParam();
  char out[prov::kMacBufSize];
  std::memset(out, '#', sizeof out);
  const int rc = prov::extract_mac(c.text, out);
  if (c.mac == kNone) {
    EXPECT_EQ(rc, -1);
    for (char b : out) ASSERT_EQ(b, '#') << "mac_out touched on failure";
  } else {
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(out, c.mac);
    for (std::size_t i = 18; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << "wrote past the colon form";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ExtractMac, ::testing::ValuesIn(kExtractCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// The window may start at any offset (the scan keeps one count per offset modulo 3).
TEST(ExtractMacOffsets, FindsTheWindowAtEveryOffset) {
  for (std::size_t offset = 0; offset < 24; ++offset) {
    for (const char* mac : {"aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff"}) {
      const std::string text = std::string(offset, 'x') + mac + std::string(offset % 5, 'y');
      char out[prov::kMacBufSize] = {};
      ASSERT_EQ(prov::extract_mac(text.c_str(), out), 0) << text;
      EXPECT_STREQ(out, "AA:BB:CC:DD:EE:FF") << text;
      EXPECT_EQ(prov::has_explicit_mac_pattern(text.c_str()), 1) << text;
      // One byte short of the window: nothing explicit any more.
      const std::string cut = std::string(offset, 'x') + std::string(mac, 16);
      EXPECT_EQ(prov::has_explicit_mac_pattern(cut.c_str()), 0) << cut;
    }
  }
}

TEST(ExtractMacArgs, NullArgumentsFail) {
  char out[prov::kMacBufSize] = "untouched";
  EXPECT_EQ(prov::extract_mac(nullptr, out), -1);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(prov::extract_mac("AA:BB:CC:DD:EE:FF", nullptr), -1);
}

// ---- has_explicit_mac_pattern ---------------------------------------------------------

struct PatternCase {
  const char* text;
  int expected;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << provtest::case_text(c.text);
}

const PatternCase kPatternCases[] = {
    {"aa:bb:cc:dd:ee:ff", 1},
    {"SN AA-BB-CC-DD-EE-FF ok", 1},
    {"AA:BB:CC:DD:EE:FFF", 1},  // the byte after the sixth pair is not examined
    {"xAA:BB:CC:DD:EE:FF", 1},  // nor the byte before the window
    {"AA:BB:CC:DD:EE:FF:00", 1},
    {"AA:BB-CC:DD:EE:FF", 0},  // one separator throughout
    {"AA:BB:CC:DD:EE:F", 0},   // 16 characters
    {"AA:BB:CC:DD:EE:FG", 0},
    {"AA BB CC DD EE FF", 0},
    {"AABBCCDDEEFF", 0},  // a raw form is not an explicit MAC
    {"MAC: 90a9f7f032e8", 0},
    {"A:BB:CC:DD:EE:FF0", 0},
    {"", 0},
    {"\xEF\xBC\x9A"
     "AA:BB:CC:DD:EE:FF",
     1},
};

class HasExplicitMacPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(HasExplicitMacPattern, AnswersForTheText) {
  EXPECT_EQ(prov::has_explicit_mac_pattern(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, HasExplicitMacPattern, ::testing::ValuesIn(kPatternCases));

TEST(HasExplicitMacPatternArgs, NullTextIsNoPattern) {
  EXPECT_EQ(prov::has_explicit_mac_pattern(nullptr), 0);
}

// A window that straddles the end of the text must not match: the text stops at its NUL
// even when the bytes after it would complete a MAC.
TEST(HasExplicitMacPatternBounds, DoesNotLookPastTheTerminatingNul) {
  char buf[] = "AA:BB:CC:DD:EE:F\0F";
  EXPECT_EQ(prov::has_explicit_mac_pattern(buf), 0);
  char out[prov::kMacBufSize] = "untouched";
  EXPECT_EQ(prov::extract_mac(buf, out), -1);
  EXPECT_STREQ(out, "untouched");
}

// ---- normalize_raw_mac ----------------------------------------------------------------

struct RawCase {
  const char* text;
  const char* raw;  // kNone: -1 expected
};

void PrintTo(const RawCase& c, std::ostream* os) {
  *os << provtest::case_text(c.text);
}

const RawCase kRawCases[] = {
    {"90a9 F7-F0:32E8", "90a9F7F032E8"},  // case kept, separators anywhere
    {"90 A9 F7 F0 32 E8", "90A9F7F032E8"},
    {"90A9F7F032E8", "90A9F7F032E8"},
    {"::90A9F7F032E8--  ", "90A9F7F032E8"},
    {"90A9F7F032E8A", kNone},  // thirteen digits
    {"90A9F7F032", kNone},     // ten digits
    {"90:A9:F7:F0:32:GG", kNone},
    {"90:A9:F7:F0:32:E8\n", kNone},  // a line break is not a separator
    {"90.A9.F7.F0.32.E8", kNone},
    {"", kNone},
    {":: --", kNone},
};

class NormalizeRawMac : public ::testing::TestWithParam<RawCase> {};

TEST_P(NormalizeRawMac, GivesTwelveDigitsInTheirCase) {
  const RawCase& c = GetParam();
  char raw[prov::kRawMacSize + 8];
  std::memset(raw, '#', sizeof raw);
  const int rc = prov::normalize_raw_mac(c.text, raw);
  if (c.raw == kNone) {
    EXPECT_EQ(rc, -1) << c.text;
  } else {
    ASSERT_EQ(rc, 0) << c.text;
    EXPECT_STREQ(raw, c.raw);
  }
  // Never more than 12 digits and a NUL, even for a long invalid text.
  for (std::size_t i = prov::kRawMacSize; i < sizeof raw; ++i) ASSERT_EQ(raw[i], '#');
}

INSTANTIATE_TEST_SUITE_P(Table, NormalizeRawMac, ::testing::ValuesIn(kRawCases));

TEST(NormalizeRawMacArgs, NullArgumentsFail) {
  char raw[prov::kRawMacSize];
  EXPECT_EQ(prov::normalize_raw_mac(nullptr, raw), -1);
  EXPECT_EQ(prov::normalize_raw_mac("90A9F7F032E8", nullptr), -1);
}

// ---- format_mac_12_to_colon -----------------------------------------------------------

TEST(FormatMac12ToColon, JoinsSixUpperCasePairsWithColons) {
  char out[prov::kMacBufSize];
  std::memset(out, '#', sizeof out);
  ASSERT_EQ(prov::format_mac_12_to_colon("90a9f7F032e8", out), 0);
  EXPECT_STREQ(out, "90:A9:F7:F0:32:E8");
  for (std::size_t i = 18; i < sizeof out; ++i) EXPECT_EQ(out[i], '#');
}

TEST(FormatMac12ToColon, TakesOnlyTheFirstTwelveCharacters) {
  char out[prov::kMacBufSize];
  ASSERT_EQ(prov::format_mac_12_to_colon("0123456789abcdef", out), 0);
  EXPECT_STREQ(out, "01:23:45:67:89:AB");
}

TEST(FormatMac12ToColon, NullArgumentsFail) {
  char out[prov::kMacBufSize] = "untouched";
  EXPECT_EQ(prov::format_mac_12_to_colon(nullptr, out), -1);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(prov::format_mac_12_to_colon("0123456789AB", nullptr), -1);
}

}  // namespace
