// The MAC text rules: explicit patterns, the raw form, the colon form and extraction from
// free text (scan labels, mapping-service values).
#include "text/mac_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "test_support.h"

namespace {

using namespace std::string_view_literals;

constexpr const char* kNone = nullptr;  // "gives none" in the tables below

// ---- find_mac -------------------------------------------------------------------------

struct ExtractCase {
  const char* name;
  std::string_view text;  // every byte of it, a NUL among them
  const char* mac;        // kNone: none expected
};

void PrintTo(const ExtractCase& c, std::ostream* os) {
  *os << c.name;
}

// A text far longer than any MAC value or the interfaces file's render buffer.
const std::string kOverLongDigits(1024, 'A');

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
    {"ColonFormIsUpperCased", "mac 90:a9:f7:f0:32:e8 end", "90:A9:F7:F0:32:E8"},
    {"DashFormBecomesColonForm", "90-A9-F7-F0-32-E8", "90:A9:F7:F0:32:E8"},
    {"KeywordValue", "MAC: 90a9-f7f0-32e8", "90:A9:F7:F0:32:E8"},
    {"KeywordValueStopsAtABlank", "MAC: 90a9 f7f0 32e8", kNone},
    // The rule reads every byte it is given: a NUL ends nothing.
    {"TwelveDigitRunAfterANul",
     "x\0"
     "90A9F7F032E8"sv,
     "90:A9:F7:F0:32:E8"},
    {"ColonWindowAtTheVeryEnd", "abc90:A9:F7:F0:32:E8", "90:A9:F7:F0:32:E8"},
    {"ElevenDigitsAreNothing", "90A9F7F032E", kNone},
    // Hostile texts a label or the service may carry, on their way to the interfaces file:
    // a MAC among them is taken alone, and nothing else of them becomes a MAC value (a
    // service answer taken as it stands: the scan flow's table follows it to the file).
    {"HostileLineAfterAMacIsLeftOut", "90:A9:F7:F0:32:E8\nup touch /tmp/owned", "90:A9:F7:F0:32:E8"},
    {"CarriageReturnAfterAMacIsLeftOut", "90:A9:F7:F0:32:E8\r", "90:A9:F7:F0:32:E8"},
    {"TabBeforeAMacIsLeftOut", "\t90:A9:F7:F0:32:E8", "90:A9:F7:F0:32:E8"},
    {"DelAfterAMacIsLeftOut", "90:A9:F7:F0:32:E8\x7f", "90:A9:F7:F0:32:E8"},
    {"ControlByteInsideIsNoMac", "90:A9\x01:F7", kNone},
    {"TerminalEscapeIsNoMac", "\x1b[2J", kNone},
    {"FormatDirectivesAreNoMac", "%s%n%x", kNone},
    {"Utf8WordIsNoMac", "\xE5\x9C\xB0\xE5\x9D\x80", kNone},  // 地址
    {"OverLongTextGivesItsFirstTwelveDigits", kOverLongDigits, "AA:AA:AA:AA:AA:AA"},
};

class ExtractMac : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractMac, GivesTheExpectedColonFormOrNothing) {
  const ExtractCase& c = GetParam();
  const std::optional<prov::MacText> got = prov::find_mac(c.text);
  if (c.mac == kNone) {
    EXPECT_FALSE(got) << "got '" << got->c_str() << "'";
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->view(), c.mac);
    EXPECT_EQ(got->size, 17u);
    EXPECT_STREQ(got->c_str(), c.mac);
    for (std::size_t i = 17; i < got->bytes.size(); ++i) {
      ASSERT_EQ(got->bytes[i], '\0') << "bytes past the colon form";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ExtractMac, ::testing::ValuesIn(kExtractCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// The window may start at any offset (the scan keeps one count per offset modulo 3).
TEST(ExtractMacOffsets, FindsTheWindowAtEveryOffset) {
  for (std::size_t offset = 0; offset < 24; ++offset) {
    for (const char* mac : {"aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff"}) {
      const std::string text = std::string(offset, 'x') + mac + std::string(offset % 5, 'y');
      const std::optional<prov::MacText> got = prov::find_mac(text);
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got->view(), "AA:BB:CC:DD:EE:FF") << text;
      EXPECT_TRUE(prov::has_explicit_mac(text)) << text;
      // One byte short of the window: nothing explicit any more.
      const std::string cut = std::string(offset, 'x') + std::string(mac, 16);
      EXPECT_FALSE(prov::has_explicit_mac(cut)) << cut;
    }
  }
}

TEST(ExtractMacArgs, NullTextGivesNothing) {
  EXPECT_FALSE(prov::find_mac(std::string_view()));
}

// ---- has_explicit_mac -----------------------------------------------------------------

struct PatternCase {
  const char* text;
  bool expected;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << provtest::case_text(c.text);
}

const PatternCase kPatternCases[] = {
    {"aa:bb:cc:dd:ee:ff", true},
    {"SN AA-BB-CC-DD-EE-FF ok", true},
    {"AA:BB:CC:DD:EE:FFF", true},  // the byte after the sixth pair is not examined
    {"xAA:BB:CC:DD:EE:FF", true},  // nor the byte before the window
    {"AA:BB:CC:DD:EE:FF:00", true},
    {"AA:BB-CC:DD:EE:FF", false},  // one separator throughout
    {"AA:BB:CC:DD:EE:F", false},   // 16 characters
    {"AA:BB:CC:DD:EE:FG", false},
    {"AA BB CC DD EE FF", false},
    {"AABBCCDDEEFF", false},  // a raw form is not an explicit MAC
    {"MAC: 90a9f7f032e8", false},
    {"A:BB:CC:DD:EE:FF0", false},
    {"", false},
    {"\xEF\xBC\x9A"
     "AA:BB:CC:DD:EE:FF",
     true},
};

class HasExplicitMacPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(HasExplicitMacPattern, AnswersForTheText) {
  EXPECT_EQ(prov::has_explicit_mac(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, HasExplicitMacPattern, ::testing::ValuesIn(kPatternCases));

TEST(HasExplicitMacPatternArgs, NullTextIsNoPattern) {
  EXPECT_FALSE(prov::has_explicit_mac(std::string_view()));
}

// A window that straddles the end of the text must not match: a NUL-terminated text
// passed as it stands stops at its NUL, even when the bytes after it would complete a MAC.
TEST(HasExplicitMacPatternBounds, DoesNotLookPastTheTerminatingNul) {
  const char buf[] = "AA:BB:CC:DD:EE:F\0F";
  EXPECT_FALSE(prov::has_explicit_mac(buf));
  EXPECT_FALSE(prov::find_mac(buf));
}

// ---- raw_mac_digits -------------------------------------------------------------------

struct RawCase {
  const char* text;
  const char* raw;  // kNone: none expected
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
  const std::optional<prov::RawMac> raw = prov::raw_mac_digits(c.text);
  if (c.raw == kNone) {
    EXPECT_FALSE(raw) << c.text;
  } else {
    ASSERT_TRUE(raw) << c.text;
    EXPECT_EQ(raw->view(), c.raw);
    // 12 digits and a NUL.
    EXPECT_EQ(raw->c_str()[12], '\0');
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NormalizeRawMac, ::testing::ValuesIn(kRawCases));

TEST(NormalizeRawMacArgs, NullTextGivesNothing) {
  EXPECT_FALSE(prov::raw_mac_digits(std::string_view()));
}

// ---- colon_form_of --------------------------------------------------------------------

TEST(FormatMac12ToColon, JoinsSixUpperCasePairsWithColons) {
  const prov::MacText mac = prov::colon_form_of("90a9f7F032e8");
  EXPECT_EQ(mac.view(), "90:A9:F7:F0:32:E8");
  EXPECT_STREQ(mac.c_str(), "90:A9:F7:F0:32:E8");
  for (std::size_t i = 17; i < mac.bytes.size(); ++i) EXPECT_EQ(mac.bytes[i], '\0');
}

TEST(FormatMac12ToColon, TakesOnlyTheFirstTwelveCharacters) {
  EXPECT_EQ(prov::colon_form_of("0123456789abcdef").view(), "01:23:45:67:89:AB");
}

// The raw form is unchecked, but a short one is never read past its end (ASan watches the
// array): the missing digits are NULs.
TEST(FormatMac12ToColon, ReadsNothingPastAShortRaw) {
  const char raw[4] = {'0', '1', '2', 'a'};
  const prov::MacText mac = prov::colon_form_of(std::string_view(raw, sizeof raw));
  EXPECT_STREQ(mac.c_str(), "01:2A:");
  EXPECT_EQ(mac.size, 17u);
}

}  // namespace
