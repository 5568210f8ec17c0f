// Batch number extraction: the serial rule with each build's prefix letter, then the
// keyword rule with its separator run and value characters.
#include "text/batch_extract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "text/build_profile.h"

namespace {

// A null pointer, so the test below tells "none expected" by comparing `batch` with it by address
// and not by text.
constexpr const char* kNone = nullptr;  // none expected

struct BatchCase {
  const char* name;
  char prefix;
  std::string text;
  const char* batch;  // kNone: none expected
};

// googletest finds this overload and prints the case by its name in failure messages instead of as
// raw bytes.
void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name;
}

// One character of three bytes, which the separator run takes as a colon. The table also has the
// sequence cut short after one or two bytes, and those stray bytes are skipped too.
const std::string kFullWidthColon = "\xEF\xBC\x9A";
const std::string kPiCi = "\xE6\x89\xB9\xE6\xAC\xA1";  // 批次

// A serial is the prefix and 14 digits: in "ZQ2025010100000123" sixteen digits follow the Q, the
// first 14 are taken and "23" is dropped. The keywords come after that in a fixed order, each at
// its first occurrence. "batch: ;Batch=77" has no value after "batch", so "Batch" gives 77,
// whereas "batch; batch=5" gives nothing because the second "batch" is not looked at. Separators
// may be missing altogether, so "batchno:7" gives "no".
const BatchCase kCases[] = {
    // Serial rule, with the three letters the builds use.
    {"SerialQ", 'Q', "Q20250101000001", "Q20250101000001"},
    {"SerialLowerQStoredUpper", 'Q', "sn:q20250101000001", "Q20250101000001"},
    {"SerialAfterLetterFifteenthDigitNotTaken", 'Q', "ZQ2025010100000123", "Q20250101000001"},
    {"SerialRuleBeforeKeywordRule", 'Q', "batch=ZQ20250101000001", "Q20250101000001"},
    {"SerialThirteenDigitsIsNothing", 'Q', "Q2025010100000", kNone},
    {"SerialLeftmostWins", 'Q', "Q11111111111111 Q22222222222222", "Q11111111111111"},
    {"SerialAfterNearMisses", 'Q', "Q1234567890123x Q123 q98765432109876", "Q98765432109876"},
    {"SerialAtTheVeryEnd", 'Q', "label: Q20250101000001", "Q20250101000001"},
    {"SerialKInQBuildIsNothing", 'Q', "K20250101000001", kNone},
    {"SerialXInQBuildIsNothing", 'Q', "X20250101000001", kNone},
    {"SerialX", 'X', "X20250101000001", "X20250101000001"},
    {"SerialLowerX", 'X', "x20250101000001", "X20250101000001"},
    {"SerialQInXBuildIsNothing", 'X', "Q20250101000001", kNone},
    {"SerialK", 'K', "K20250101000001", "K20250101000001"},
    {"SerialLowerKAmidText", 'K', "dev k20250101000001 end", "K20250101000001"},
    {"SerialQInKBuildIsNothing", 'K', "Q20250101000001", kNone},
    // A prefix given in lower case still yields the capital.
    {"LowerCasePrefixArgument", 'q', "Q20250101000001", "Q20250101000001"},
    // Keyword rule.
    {"ValueStopsAtSemicolon", 'Q', "batch=202501;MAC=90A9F7F032E8", "202501"},
    {"SpacesAndEqualsSkipped", 'Q', "batch = 7", "7"},
    {"EmptyFirstKeywordTriesNext", 'Q', "batch: ;Batch=77", "77"},
    {"ListOrderNotTextOrder", 'Q', "Batch=1;batch=2", "2"},
    {"UpperKeyword", 'Q', "BATCH:  A_1", "A_1"},
    {"KeywordPrefixOfLongerWord", 'Q', "batchno:7", "no"},
    {"ChineseKeywordFullWidthColon", 'Q', kPiCi + kFullWidthColon + "A-01_x", "A-01_x"},
    {"FullWidthColonMixedWithAscii", 'Q', "batch " + kFullWidthColon + " =:" + kFullWidthColon + "B7", "B7"},
    {"BrokenFullWidthColonTwoBytes", 'Q', "batch\xEF\xBCZ9", "Z9"},
    {"LoneEFSkipped", 'Q', "batch\xEFZ9", "Z9"},
    {"EFAtEndOfText", 'Q', "batch\xEF", kNone},
    {"EFBCAtEndOfText", 'Q', "batch\xEF\xBC", kNone},
    {"ValueKeepsItsCase", 'Q', "batch:aBc-9", "aBc-9"},
    {"Utf8EndsValue", 'Q',
     "batch:AB\xE6\x89\xB9"
     "CD",
     "AB"},
    {"KeywordAlone", 'Q', "batch", kNone},
    {"KeywordAndColon", 'Q', "batch:", kNone},
    {"MixedCaseKeywordIsNothing", 'Q', "BaTcH=5", kNone},
    {"OnlyFirstOccurrenceTried", 'Q', "batch; batch=5", kNone},
    {"ValueStartsWithNonValueByte", 'Q', "batch=#5", kNone},
    {"EmptyText", 'Q', "", kNone},
};

class ExtractBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ExtractBatch, FindsTheBatchNumber) {
  const BatchCase& c = GetParam();
  const std::optional<prov::BatchText> got = prov::find_batch(c.text, c.prefix);
  if (c.batch == kNone) {
    EXPECT_FALSE(got) << "got '" << got->c_str() << "'";
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->view(), c.batch);
    EXPECT_STREQ(got->c_str(), c.batch);
  }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ExtractBatch, ::testing::ValuesIn(kCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(ExtractBatchValue, KeywordValueIsCutAt127Characters) {
  std::string value;
  // Cycling letters instead of one repeated letter make a cut from the wrong place visible. The
  // value is 200 long, so the limit ends it and not the semicolon.
  for (int i = 0; i < 200; ++i) value += static_cast<char>('a' + i % 26);
  const std::string text = "batch=" + value + ";tail";
  const std::optional<prov::BatchText> got = prov::find_batch(text, 'Q');
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), value.substr(0, 127));
  // 127 characters and the NUL fill the 128 bytes.
  EXPECT_EQ(std::string(got->c_str()), value.substr(0, 127));
}

TEST(ExtractBatchValue, ValueOfExactly127CharactersIsWhole) {
  const std::string value(127, '7');
  // The text is a temporary that is gone when view() is read, so the result must hold its own copy
  // of the characters.
  const std::optional<prov::BatchText> got = prov::find_batch("Batch:" + value, 'Q');
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), value);
}

TEST(ExtractBatchArgs, NullTextGivesNothing) {
  // A default string_view has a null data pointer and length 0, so the search must not read from
  // it.
  EXPECT_FALSE(prov::find_batch(std::string_view(), 'Q'));
}

// macprov's letter, as its program passes it: a lower-case serial is stored capitalised.
TEST(ExtractBatchProfile, UsesTheGivenProfilesLetter) {
  ASSERT_EQ(prov::kProfileFull.serial_prefix, 'Q');
  const std::optional<prov::BatchText> got =
      prov::find_batch("q20250101000001", prov::kProfileFull.serial_prefix);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "Q20250101000001");
  EXPECT_FALSE(prov::find_batch("X20250101000001", prov::kProfileFull.serial_prefix));
}

// Each build's letter from its profile data: its own serial matches, the others do not.
struct ProfileLetter {
  const char* name;
  const prov::BuildProfile* profile;
  char letter;
};

void PrintTo(const ProfileLetter& c, std::ostream* os) {
  *os << c.name;
}

// The letters are written out here so that a changed profile fails the ASSERT below. Three builds
// share Q, so a serial alone does not tell which build it belongs to.
const ProfileLetter kLetters[] = {
    {"macprov", &prov::kProfileFull, 'Q'},      {"basic_a", &prov::kProfileBasicA, 'Q'},
    {"basic_b", &prov::kProfileBasicB, 'X'},    {"basic_c", &prov::kProfileBasicC, 'Q'},
    {"secretprov", &prov::kProfileSecret, 'K'},
};

class EveryProfileLetter : public ::testing::TestWithParam<ProfileLetter> {};

TEST_P(EveryProfileLetter, MatchesItsOwnSerialsOnly) {
  const ProfileLetter& c = GetParam();
  const char prefix = c.profile->serial_prefix;
  ASSERT_EQ(prefix, c.letter);
  // Tries the three letters against one profile: for basic_b, "X20250101000001" is found and the Q
  // and K serials give nothing.
  for (char other : {'Q', 'X', 'K'}) {
    const std::string serial = std::string(1, other) + "20250101000001";
    const std::optional<prov::BatchText> got = prov::find_batch(serial, prefix);
    if (other == prefix) {
      ASSERT_TRUE(got) << serial;
      EXPECT_EQ(got->view(), serial);
    } else {
      EXPECT_FALSE(got) << serial;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, EveryProfileLetter, ::testing::ValuesIn(kLetters),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
