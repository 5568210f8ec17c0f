// The station tool's pure parts: the CSV reader, the import rules built on the boards'
// text rules, the report forms with their typed values, and the topology report of a
// mapping service behind sentinels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "csv_reader.h"
#include "render.h"
#include "test_support.h"
#include "text/build_profile.h"
#include "topology.h"
#include "value_rules.h"

namespace {

using provctl::CsvReader;
using provctl::CsvRecord;

// Reads text in chunks of chunk bytes (so records cross buffer ends); each record as its
// line, fields joined by '|' and errors as "!<error>".
std::vector<std::string> read_all(const std::string& text, std::size_t chunk = 3) {
  std::size_t pos = 0;
  // The callback stands in for a file read: it copies the next bytes of the text and returns how
  // many, and 0 once the text is used up, which is how the reader learns of the end. It captures
  // pos by reference, so each call goes on where the last one stopped.
  CsvReader reader([&](char* buf, std::size_t n) {
    // The smallest of the room in the buffer, the chunk size and the rest of the text. With
    // "a,b\nc,d\n" (8 bytes) and chunk 3 the calls can give 3, 3, 2 and then 0 bytes.
    const std::size_t k = std::min({n, chunk, text.size() - pos});
    std::memcpy(buf, text.data() + pos, k);
    pos += k;
    return k;
  });
  std::vector<std::string> out;
  // One record is reused for all calls, so next() must replace the fields and the error of the
  // record before. An error left standing would turn the "2:ok|1" that follows a bad line into
  // another error.
  CsvRecord rec;
  // A malformed record also makes next() return true. Only the end of the input ends the loop,
  // which is how the cases see that reading goes on after an error.
  while (reader.next(rec)) {
    std::string s = std::to_string(rec.line) + ":";
    // An error takes the place of the fields: whatever was read of a malformed record is not
    // compared.
    if (!rec.error.empty()) {
      s += "!" + rec.error;
    } else {
      // The separator goes before each field but the first, so "a,," shows as "a||": three fields,
      // the last two empty. A case's text must not hold a '|' of its own, or two different splits
      // would look the same.
      for (std::size_t i = 0; i < rec.fields.size(); ++i) s += (i != 0 ? "|" : "") + rec.fields[i];
    }
    out.push_back(s);
  }
  return out;
}

// The name becomes the last part of the test's name, so it must be unique in the suite and made of
// letters, digits and underscores only.
struct CsvCase {
  const char* name;
  std::string text;
  std::vector<std::string> want;
};

// GoogleTest finds this overload through the type's namespace and uses it to print the parameter.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const CsvCase& c, std::ostream* os) {
  *os << c.name;
}

class CsvReaderCases : public ::testing::TestWithParam<CsvCase> {};

// The records must not depend on how the bytes arrive. Chunk 3 hands over a byte-order mark in one
// piece, chunk 1 puts a break between any two bytes, such as the CR and LF of a line end or the
// two quotes of an escaped one, and 64 KiB is more than any of the texts holds.
TEST_P(CsvReaderCases, ReadsRecordsWithTheirLines) {
  const CsvCase& c = GetParam();
  EXPECT_EQ(read_all(c.text), c.want);
  EXPECT_EQ(read_all(c.text, 1), c.want);
  EXPECT_EQ(read_all(c.text, 64 * 1024), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4180, CsvReaderCases,
    ::testing::Values(
        CsvCase{"Plain", "a,b\nc,d\n", {"1:a|b", "2:c|d"}},
        CsvCase{"CrLfAndNoFinalNewline", "a,b\r\nc,d", {"1:a|b", "2:c|d"}},
        CsvCase{"BlankAndCommentLinesSkipped", "\n# batch,mac\r\n\r\na,b\n\n#x\nc,d\n", {"4:a|b", "7:c|d"}},
        CsvCase{"QuotedWithCommaQuoteAndNewline",
                "\"a,1\",\"say \"\"hi\"\"\"\n\"multi\nline\",x\nnext,y\n",
                {"1:a,1|say \"hi\"", "2:multi\nline|x", "4:next|y"}},
        CsvCase{"EmptyFields", "a,,\n,b\n", {"1:a||", "2:|b"}},
        CsvCase{
            "QuoteInsideUnquotedField", "ab\"c,d\nok,1\n", {"1:!quote inside an unquoted field", "2:ok|1"}},
        CsvCase{"TextAfterClosingQuote",
                "\"ab\"c,d\nok,1\n",
                {"1:!text after the closing quote of a field", "2:ok|1"}},
        CsvCase{"UnclosedQuote",
                "ok,1\n\"ab,c\nd\n",
                {"1:ok|1", "2:!quoted field not closed before the end of the file"}},
        CsvCase{"LoneCrStaysInTheField", "a\rb,c\n", {"1:a\rb|c"}},
        CsvCase{"FieldTooLong",
                std::string(5000, 'x') + ",y\nok,1\n",
                {"1:!field longer than 4096 bytes", "2:ok|1"}},
        CsvCase{"QuotedFieldTooLong",
                "\"" + std::string(5000, 'x') + "\n\",y\nok,1\n",
                {"1:!field longer than 4096 bytes", "3:ok|1"}},
        // A spreadsheet's "CSV UTF-8": a byte-order mark first, CRLF line ends.
        CsvCase{"ByteOrderMarkAtTheStartSkipped",
                "\xEF\xBB\xBF"
                "batch,mac\r\nQ1,90a9f7f03001\r\n",
                {"1:batch|mac", "2:Q1|90a9f7f03001"}},
        CsvCase{"ByteOrderMarkBeforeAQuotedField", "\xEF\xBB\xBF\"a\",b\r\n", {"1:a|b"}},
        CsvCase{"ByteOrderMarkBeforeAComment", "\xEF\xBB\xBF#c\r\n\r\na,b\r\n", {"3:a|b"}},
        CsvCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF", {}},
        // Only the one mark at the very start is skipped: any other is a byte of its field.
        CsvCase{"ByteOrderMarkOnALaterLineKept",
                "a,b\r\n\xEF\xBB\xBF"
                "c,d\r\n",
                {"1:a|b",
                 "2:\xEF\xBB\xBF"
                 "c|d"}},
        CsvCase{"SecondByteOrderMarkKept",
                "\xEF\xBB\xBF\xEF\xBB\xBF"
                "a\n",
                {"1:\xEF\xBB\xBF"
                 "a"}},
        CsvCase{"CutByteOrderMarkKept",
                "\xEF\xBB"
                "a\n",
                {"1:\xEF\xBB"
                 "a"}},
        CsvCase{"CutByteOrderMarkAtTheEndKept", "\xEF\xBB", {"1:\xEF\xBB"}},
        CsvCase{"Utf16ByteOrderMarkKept",
                "\xFF\xFE"
                "a\n",
                {"1:\xFF\xFE"
                 "a"}},
        CsvCase{"ByteOrderMarkAfterABlankKept",
                " \xEF\xBB\xBF"
                "a\n",
                {"1: \xEF\xBB\xBF"
                 "a"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The three texts are a plain one, one with a mark and CRLF line ends, and a mark with nothing
// after it, which yields no record but still counts 3 bytes.
TEST(CsvReader, CountsTheBytesItRead) {
  // A skipped byte-order mark is read too: the import's progress reaches the file's size.
  for (const std::string text : {"a,b\nc,d\n",
                                 "\xEF\xBB\xBF"
                                 "a,b\r\nc,d\r\n",
                                 "\xEF\xBB\xBF"}) {
    std::size_t pos = 0;
    CsvReader reader([&](char* buf, std::size_t n) {
      // No chunk limit here: how the input is cut up is the concern of the cases above, this test
      // looks only at the total.
      const std::size_t k = std::min(n, text.size() - pos);
      std::memcpy(buf, text.data() + pos, k);
      pos += k;
      return k;
    });
    CsvRecord rec;
    // The records themselves are dropped. The loop has to run to the end, as the count is compared
    // with the whole size of the text.
    while (reader.next(rec)) {
    }
    // For the second text the count is 13: 3 bytes of the mark and 5 for each of the two lines
    // with their CRLF.
    EXPECT_EQ(reader.bytes_read(), text.size()) << provtest::case_text(text);
  }
}

// The prefix is the letter that starts a serial in the profile under test. The same raw text can
// give a different batch under another letter.
struct BatchCase {
  std::string raw;
  char prefix;
  bool ok;
  std::string batch;  // when ok
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << provtest::case_text(c.raw) << " in profile " << c.prefix;
}

class BatchRule : public ::testing::TestWithParam<BatchCase> {};

// An accepted batch is compared in the form check_batch returns, which can differ from the raw
// text. For a refusal only the presence of a reason is asked for, so its wording can change
// without touching this test.
TEST_P(BatchRule, AcceptsOnlyWhatALabelYields) {
  const BatchCase& c = GetParam();
  const provctl::BatchCheck r = provctl::check_batch(c.raw, c.prefix);
  EXPECT_EQ(r.ok, c.ok) << r.reason;
  if (c.ok) {
    EXPECT_EQ(r.batch, c.batch);
  }
  if (!c.ok) {
    EXPECT_FALSE(r.reason.empty());
  }
}

// A serial here is the profile's letter and 14 digits. In lower case it comes back with the letter
// raised: "x20250101000001" becomes "X20250101000001" under 'X' but stays as it is under 'Q'. A
// letter before the serial or a 15th digit after it gets the text refused, although each of its
// characters is allowed in a plain batch. The longest batch is 127 bytes; 128 are refused.
INSTANTIATE_TEST_SUITE_P(Labels, BatchRule,
                         ::testing::Values(BatchCase{"A-01_x", 'Q', true, "A-01_x"},
                                           BatchCase{"Q20250101000001", 'Q', true, "Q20250101000001"},
                                           BatchCase{"q20250101000001", 'Q', true, "Q20250101000001"},
                                           BatchCase{"x20250101000001", 'X', true, "X20250101000001"},
                                           // another profile's serial is a plain batch for this one
                                           BatchCase{"x20250101000001", 'Q', true, "x20250101000001"},
                                           BatchCase{std::string(127, 'a'), 'Q', true, std::string(127, 'a')},
                                           BatchCase{std::string(128, 'a'), 'Q', false, ""},
                                           BatchCase{"", 'Q', false, ""}, BatchCase{"A 01", 'Q', false, ""},
                                           BatchCase{"A;01", 'Q', false, ""},
                                           BatchCase{"批次", 'Q', false, ""},
                                           BatchCase{"A\t1", 'Q', false, ""},
                                           // a label with it yields the serial inside
                                           BatchCase{"ZQ20250101000001", 'Q', false, ""},
                                           BatchCase{"Q202501010000012", 'Q', false, ""}));

struct MacCase {
  std::string field;
  bool ok;
  std::string colon;  // when ok
  // Part of the reason a refusal must give. A refused case has to set it, because an empty text is
  // found in any string and would check nothing.
  std::string reason_part;
};

void PrintTo(const MacCase& c, std::ostream* os) {
  *os << provtest::case_text(c.field);
}

class ImportMacRule : public ::testing::TestWithParam<MacCase> {};

// The check must accept several spellings but store one form. The reason is matched by a part of
// it, so that each refusal is shown to come from the rule the case is about and not from some
// other one.
TEST_P(ImportMacRule, StoresTheColonFormAndRefusesWhatNoBoardMayCarry) {
  const MacCase& c = GetParam();
  const provctl::MacCheck r = provctl::check_import_mac(c.field, prov::kProfileBasicA);
  EXPECT_EQ(r.ok, c.ok) << r.reason;
  if (c.ok) {
    // The result is turned back into text for the comparison, so colons, dashes, spaces and bare
    // digits must all end in the same upper-case colon form.
    EXPECT_EQ(provctl::mac_to_colon(r.mac), c.colon);
  }
  if (!c.ok) {
    EXPECT_NE(r.reason.find(c.reason_part), std::string::npos) << r.reason;
  }
}

// The broadcast address also has the multicast bit set in its first byte, so its case fixes which
// of the two reasons wins. A trailing CR is refused, not trimmed. The text with a NUL needs its
// length, 13 (8 digits, the NUL, 4 digits), or it would be cut at the NUL; its literal is split
// because "\032" would be read as one octal escape.
INSTANTIATE_TEST_SUITE_P(Macs, ImportMacRule,
                         ::testing::Values(MacCase{"90:a9:f7:f0:32:e8", true, "90:A9:F7:F0:32:E8", ""},
                                           MacCase{"90-A9-F7-F0-32-E8", true, "90:A9:F7:F0:32:E8", ""},
                                           MacCase{"90a9f7f032e8", true, "90:A9:F7:F0:32:E8", ""},
                                           MacCase{"90 A9 F7 F0 32 E8", true, "90:A9:F7:F0:32:E8", ""},
                                           MacCase{"90:A9:F7:30:00:00", false, "", "factory default"},
                                           MacCase{"90a9f7300000", false, "", "factory default"},
                                           MacCase{"00:00:00:00:00:00", false, "", "all-zero"},
                                           MacCase{"ff:ff:ff:ff:ff:ff", false, "", "broadcast"},
                                           MacCase{"01:00:5E:00:00:01", false, "", "multicast"},
                                           MacCase{"33:33:00:00:00:01", false, "", "multicast"},
                                           MacCase{"90:A9:F7:F0:32:E8\r", false, "", "control character"},
                                           MacCase{std::string("90A9F7F0\0"
                                                               "32E8",
                                                               13),
                                                   false, "", "control character"},
                                           MacCase{"mac=90:A9:F7:F0:32:E8", false, "", "not a MAC"},
                                           MacCase{"90A9F7F032E8FF", false, "", "not a MAC"},
                                           MacCase{"", false, "", "not a MAC"},
                                           MacCase{"90:A9:F7:F0:32:GG", false, "", "not a MAC"}));

// check_secret returns the reason for a refusal, so an empty string means that the secret is
// accepted.
TEST(SecretRule, RefusesEmptyControlAndOverlongSecrets) {
  // Colons are allowed in a secret: the stored value starts with exactly 12 digits and a ':', so
  // any later colon belongs to the secret.
  EXPECT_EQ(provctl::check_secret("s3cr3t:with:colons"), "");
  EXPECT_NE(provctl::check_secret(""), "");
  // The literal is split after the escape because 'b' is a hex digit and would otherwise become
  // part of it.
  EXPECT_NE(provctl::check_secret("a\x1b"
                                  "b"),
            "");
  EXPECT_NE(provctl::check_secret(std::string("a\0b", 3)), "");
  // The bound from both sides: 127 bytes pass, 128 do not.
  EXPECT_EQ(provctl::check_secret(std::string(127, 's')), "");
  EXPECT_NE(provctl::check_secret(std::string(128, 's')), "");
  // The flag picks the stored form: with a secret it is 12 bare digits, ':' and the secret with
  // its own colons untouched; without one it is the colon form of the MAC alone.
  EXPECT_EQ(provctl::stored_value(0x90A9F7F032E8ULL, "s:x", true), "90A9F7F032E8:s:x");
  EXPECT_EQ(provctl::stored_value(0x90A9F7F032E8ULL, "", false), "90:A9:F7:F0:32:E8");
}

// ok and held are separate answers: a value can be refused and still hold a MAC that a board would
// read from it, as with a trailing newline.
struct BoardCase {
  std::string value;
  bool secret;
  bool ok;
  std::string problem_part;
  std::uint64_t held = 0;  // the MAC a board reads from the value; 0: none
};

void PrintTo(const BoardCase& c, std::ostream* os) {
  *os << provtest::case_text(c.value) << (c.secret ? " in a secret pool" : "");
}

class BoardValueRule : public ::testing::TestWithParam<BoardCase> {};

// A refused value must still report the MAC it holds, so holds_mac is checked for accepted and
// refused values alike, and an accepted value must leave the problem text empty.
TEST_P(BoardValueRule, SaysWhatABoardWouldReadRefuseOrMisread) {
  const BoardCase& c = GetParam();
  const provctl::BoardValue v = provctl::read_board_value(c.value, c.secret, prov::kProfileFull);
  EXPECT_EQ(v.ok, c.ok) << v.problem;
  EXPECT_EQ(v.holds_mac, c.held != 0) << v.problem;
  if (c.held != 0) {
    EXPECT_EQ(v.mac, c.held);
  }
  if (c.ok) {
    EXPECT_EQ(v.problem, "");
  } else {
    EXPECT_NE(v.problem.find(c.problem_part), std::string::npos) << v.problem;
  }
}

using namespace std::string_literals;
// The MAC that many of the cases below share, as the number a board would read.
constexpr std::uint64_t kE8 = 0x90A9F7F032E8ULL;

// In a plain pool the MAC may have other text before it, such as "mac=". In a secret pool the
// first ':' must stand at index 12, after 12 hex digits: with the colon form it is found at index
// 2 and no MAC is taken. When two problems meet, the default MAC is named before the control
// character. The texts with a NUL carry the s suffix, which keeps the bytes after it; a plain
// literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Values, BoardValueRule,
    ::testing::Values(BoardCase{"90:A9:F7:F0:32:E8", false, true, "", kE8},
                      BoardCase{"mac=90-a9-f7-f0-32-eb", false, true, "", 0x90A9F7F032EBULL},
                      BoardCase{"none", false, false, "no MAC"},
                      BoardCase{"90:A9:F7:30:00:00", false, false, "default", 0x90A9F7300000ULL},
                      // A board reads the MAC before a control byte (or after one): the value
                      // holds it, and the byte is named.
                      BoardCase{"90:A9:F7:F0:32:E8\n", false, false, "control character", kE8},
                      BoardCase{"90:A9:F7:F0:32:E8\r\n", false, false, "control character", kE8},
                      BoardCase{"90:A9:F7:F0:32:E8\t", false, false, "control character", kE8},
                      BoardCase{"\t90A9F7F032E8", false, false, "control character", kE8},
                      // A board's text ends at the NUL: what follows is not read.
                      BoardCase{"90:A9:F7:F0:32:E8\0 mac=02:00:00:00:00:01"s, false, false, "control", kE8},
                      BoardCase{"\0"
                                "90:A9:F7:F0:32:E8"s,
                                false, false, "no MAC"},
                      BoardCase{"90:A9\n:F7:F0:32:E8", false, false, "no MAC"},
                      BoardCase{"90:A9:F7:30:00:00\r\n", false, false, "default", 0x90A9F7300000ULL},
                      BoardCase{"90A9F7F032E8:secret", true, true, "", kE8},
                      BoardCase{"90A9F7F032E8:secret\r\n", true, false, "control character", kE8},
                      BoardCase{"90A9F7F032E8:se\0cret"s, true, false, "control character", kE8},
                      BoardCase{"90:A9:F7:F0:32:E8:secret", true, false, "index 2"},
                      BoardCase{"ZZZZZZZZZZZZ:secret", true, false, "not hexadecimal"},
                      BoardCase{"90Q9V3D257B8xbbchf", true, false, "no ':'"},
                      BoardCase{"90A9F7F032E8\0:secret"s, true, false, "no ':'"},
                      BoardCase{"90A9F7300000:secret", true, false, "default", 0x90A9F7300000ULL}));

struct ShownCase {
  std::string value;
  bool secret;
  std::string shown;
};

void PrintTo(const ShownCase& c, std::ostream* os) {
  *os << provtest::case_text(c.value) << (c.secret ? " in a secret pool" : "");
}

class ShownValue : public ::testing::TestWithParam<ShownCase> {};

// A malformed value of a secret pool may be a secret in the wrong place: none of its bytes
// are shown, only its length and where its ':' stands.
TEST_P(ShownValue, ShowsOfASecretValueAtMostItsTwelveMacBytes) {
  // The whole text is compared, not a part of it, so a single extra byte of the secret in the
  // output fails the case.
  const ShownCase& c = GetParam();
  EXPECT_EQ(provctl::shown_value(c.value, c.secret), c.shown);
}

// What counts is where the first ':' stands, not whether the digits are valid: at index 12 the
// bytes before it are shown, even twelve 'Z'. "90A9F7F032\r\n" is 10 digits and 2 control bytes,
// so it fits too and is shown with escapes. "MARKERMARKERM:1" has its ':' at index 13, so only its
// length of 15 and that index appear. Outside a secret pool the text is shown, with control bytes
// escaped.
INSTANTIATE_TEST_SUITE_P(Values, ShownValue,
                         ::testing::Values(ShownCase{"90A9F7F032E8:MARKER", true, "90A9F7F032E8******"},
                                           ShownCase{"ZZZZZZZZZZZZ:MARKER", true, "ZZZZZZZZZZZZ******"},
                                           ShownCase{"90A9F7F032\r\n:MARKER", true,
                                                     "90A9F7F032\\x0D\\x0A******"},
                                           ShownCase{"90:A9:MARKER", true, "(12 bytes, ':' at index 2)"},
                                           ShownCase{"MARKERMARKERMARKER", true, "(18 bytes, no ':')"},
                                           ShownCase{"MARK", true, "(4 bytes, no ':')"},
                                           ShownCase{"MARKERMARKERM:1", true, "(15 bytes, ':' at index 13)"},
                                           ShownCase{"", true, "(0 bytes, no ':')"},
                                           ShownCase{"a\x01"
                                                     "b",
                                                     false, "a\\x01b"}));

// --- the topology behind sentinels -------------------------------------------------------

// A master's INFO replication text, what the sentinels said, and the report's CSV blocks.
struct TopologyCase {
  const char* name;
  std::optional<std::string> info;  // nullopt: INFO gave no text
  // Each entry is a sentinel's own address and the master it named, or nullopt if it gave no
  // answer.
  std::vector<provctl::SentinelView> sentinels;
  std::string csv;
};

void PrintTo(const TopologyCase& c, std::ostream* os) {
  *os << c.name;
}

// render writes to a FILE*, so a stream in memory collects its output and the tests can compare it
// as one string.
std::string rendered(const provctl::Report& report, provctl::Format format) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  // The message is returned as the text, so the caller's comparison fails and shows it.
  if (out == nullptr) return "open_memstream failed";
  provctl::render(report, format, out);
  // The stream has to be closed before buf and size are read: open_memstream brings them up to
  // date only on a flush or close. The buffer then belongs to this function, which copies it and
  // frees it.
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

// --- typed output: every value keeps the type it was made with ------------------------------

// A text that looks like a number, one past any integer, an empty one and one in UTF-8, each
// as a summary value and as a cell beside a count; the forms render them as what they are.
struct TypedCase {
  const char* name;
  std::string text;
  std::string table;  // the section as the table lines it up, by the text's columns on a terminal
};

void PrintTo(const TypedCase& c, std::ostream* os) {
  *os << c.name;
}

class TypedOutput : public ::testing::TestWithParam<TypedCase> {};

// Builds the report that all three forms are rendered from: the text as a single value, inside a
// list and as a cell, next to counts that are numbers.
provctl::Report typed_report(const std::string& text) {
  provctl::Report report;
  // The count is the largest 64-bit unsigned value. A form that passed it through a signed integer
  // or a double would print another number.
  report.summary = {{"name", text},
                    {"count", std::uint64_t{18446744073709551615ULL}},
                    {"words", std::vector<std::string>{text, "b"}}};
  provctl::Section s{"rows", {{"name"}, {"count", provctl::ColumnType::count}}, {}};
  s.rows.push_back({text, std::uint64_t{7}});
  // An unknown count is a value of its own, not a 0: the table and the CSV leave the cell empty
  // and the JSON gives null.
  s.rows.push_back({"(unknown)", provctl::Unknown{}});
  report.sections.push_back(std::move(s));
  return report;
}

// One report goes through all three forms. Table and CSV are compared byte for byte; the JSON is
// parsed first, so its layout is free here and only types and values count.
TEST_P(TypedOutput, ATextStaysATextACountANumberInTableCsvAndJson) {
  const TypedCase& c = GetParam();
  const provctl::Report report = typed_report(c.text);

  const std::string table = rendered(report, provctl::Format::table);
  EXPECT_EQ(table,
            "name: " + c.text + "\ncount: 18446744073709551615\nwords: " + c.text + " b\n\nrows\n" + c.table)
      << table;

  const std::string csv = rendered(report, provctl::Format::csv);
  // The list is joined with a space first and then quoted as one CSV field. Each row of a section
  // begins with the section's name, and the unknown count leaves nothing after its last comma.
  EXPECT_EQ(csv, "name,value\nname," + provctl::csv_field(c.text) + "\ncount,18446744073709551615\nwords," +
                     provctl::csv_field(c.text + " b") + "\n\nsection,name,count\nrows," +
                     provctl::csv_field(c.text) + ",7\nrows,(unknown),\n");

  const std::string json = rendered(report, provctl::Format::json);
  nlohmann::json j;
  // Stops the test on malformed JSON, since the checks below would have nothing to look at.
  ASSERT_NO_THROW(j = nlohmann::json::parse(json)) << json;
  EXPECT_TRUE(j["summary"]["name"].is_string()) << json;
  EXPECT_EQ(j["summary"]["name"], c.text);
  // The parser keeps a number of this size as an unsigned 64-bit integer, so the comparison is
  // exact.
  EXPECT_EQ(j["summary"]["count"], nlohmann::json(18446744073709551615ULL));
  EXPECT_EQ(j["summary"]["words"], nlohmann::json::array({c.text, "b"}));
  // The size must be settled before the rows are indexed: on a non-const array operator[] adds
  // null elements for an index past the end, and the null check on the second row could then pass
  // without such a row.
  ASSERT_EQ(j["rows"].size(), 2U);
  EXPECT_TRUE(j["rows"][0]["name"].is_string()) << json;
  EXPECT_EQ(j["rows"][0]["name"], c.text);
  EXPECT_EQ(j["rows"][0]["count"], nlohmann::json(7U));
  EXPECT_TRUE(j["rows"][1]["count"].is_null()) << json;
}

// Texts are aligned left and counts right, after an indent of two. In the first case "(unknown)"
// makes the name column 9 wide, then come one space and the 5 columns of "count", so "2024" is
// followed by 10 spaces and the 7. The 25 digits widen the first column to 25 and must come out
// unchanged, not rounded as a number would be.
INSTANTIATE_TEST_SUITE_P(Texts, TypedOutput,
                         ::testing::Values(TypedCase{"AYear", "2024",
                                                     "  name      count\n"
                                                     "  2024          7\n"
                                                     "  (unknown)      \n"},
                                           TypedCase{"TwentyFiveDigits", "1234567890123456789012345",
                                                     "  name                      count\n"
                                                     "  1234567890123456789012345     7\n"
                                                     "  (unknown)                      \n"},
                                           TypedCase{"Empty", "",
                                                     "  name      count\n"
                                                     "                7\n"
                                                     "  (unknown)      \n"},
                                           TypedCase{"Chinese", "\xE5\xB7\xA5\xE4\xBD\x8D",
                                                     "  name      count\n"
                                                     "  \xE5\xB7\xA5\xE4\xBD\x8D            7\n"
                                                     "  (unknown)      \n"}),
                         [](const auto& p) { return std::string(p.param.name); });

class TopologyReport : public ::testing::TestWithParam<TopologyCase> {};

// Runs the path from INFO text to printed report: the text is parsed into replica states, these
// and the sentinels' answers fill a Topology, and its sections are rendered as CSV and compared
// whole.
TEST_P(TopologyReport, ShowsTheMasterEachReplicaWithItsLagAndEachSentinel) {
  const TopologyCase& c = GetParam();
  provctl::Topology t;
  t.master = "10.20.0.5:6379";
  // replicas stays unset when INFO gave no text. That differs from an empty list: unset prints a
  // row saying the replicas are unknown, empty prints no replica row.
  if (c.info) {
    prov::RedisReplicaState r[prov::kMaxReplicas];
    const std::size_t n = prov::parse_replication_info(c.info->c_str(), r, prov::kMaxReplicas);
    // The parser returns how many entries it filled, so only the first n of the array are taken
    // over.
    t.replicas.emplace(r, r + n);
  }
  t.sentinels = c.sentinels;
  provctl::Report report;
  report.sections = provctl::topology_sections(t);

  const std::string text = rendered(report, provctl::Format::csv);
  EXPECT_EQ(text, c.csv);
}

const char kTopologyHeader[] = "section,role,address,state,lag_bytes,lag_seconds\n";
// The leading newline is the blank line between the two sections. This header is printed even when
// there are no sentinels, as the last case shows.
const char kSentinelsHeader[] = "\nsection,sentinel,names_master,agrees\n";

// The byte lag is the master's offset less the replica's: 1200 - 1000 = 200 in the first case,
// while 1300 against 1200 gives 0 and not a negative number. A sentinel agrees when it names the
// address in t.master; one without an answer gets an empty address and "no answer". The INFO texts
// end their lines with CRLF or with LF alone, and both must parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopologyReport,
    ::testing::Values(
        TopologyCase{"OneReplicaBehindAndThreeSentinelsThatAgree",
                     "# Replication\r\nrole:master\r\nconnected_slaves:1\r\n"
                     "slave0:ip=10.20.0.6,port=6379,state=online,offset=1000,lag=1\r\n"
                     "master_repl_offset:1200\r\n",
                     {{"10.20.0.5:26379", "10.20.0.5:6379"},
                      {"10.20.0.6:26379", "10.20.0.5:6379"},
                      {"10.20.0.7:26379", "10.20.0.5:6379"}},
                     std::string(kTopologyHeader) + "topology,master,10.20.0.5:6379,reached,,\n" +
                         "topology,replica,10.20.0.6:6379,online,200,1\n" + kSentinelsHeader +
                         "sentinels,10.20.0.5:26379,10.20.0.5:6379,yes\n"
                         "sentinels,10.20.0.6:26379,10.20.0.5:6379,yes\n"
                         "sentinels,10.20.0.7:26379,10.20.0.5:6379,yes\n"},
        // A replica ahead of the offset the master printed is not behind; one still
        // syncing has no offset yet, so no byte lag.
        TopologyCase{"AReplicaAheadAndOneStillSyncing",
                     "role:master\nslave0:ip=10.20.0.6,port=6379,state=online,offset=1300,lag=0\n"
                     "slave1:ip=10.20.0.8,port=6380,state=wait_bgsave,lag=4\nmaster_repl_offset:1200\n",
                     {{"10.20.0.5:26379", "10.20.0.5:6379"}},
                     std::string(kTopologyHeader) + "topology,master,10.20.0.5:6379,reached,,\n" +
                         "topology,replica,10.20.0.6:6379,online,0,0\n" +
                         "topology,replica,10.20.0.8:6380,not online,,4\n" + kSentinelsHeader +
                         "sentinels,10.20.0.5:26379,10.20.0.5:6379,yes\n"},
        // After a fail-over with the old master gone: no replica, one sentinel down, one
        // that still names the old master.
        TopologyCase{"NoReplicaASentinelDownAndOneThatNamesAnotherServer",
                     "role:master\r\nconnected_slaves:0\r\nmaster_repl_offset:5000\r\n",
                     {{"10.20.0.5:26379", std::nullopt}, {"[fd00::7]:26379", "10.20.0.6:6379"}},
                     std::string(kTopologyHeader) + "topology,master,10.20.0.5:6379,reached,,\n" +
                         kSentinelsHeader + "sentinels,10.20.0.5:26379,,no answer\n" +
                         "sentinels,[fd00::7]:26379,10.20.0.6:6379,no\n"},
        TopologyCase{"NoReplicationReportFromTheMaster",
                     std::nullopt,
                     {},
                     std::string(kTopologyHeader) + "topology,master,10.20.0.5:6379,reached,,\n" +
                         "topology,replica,,unknown: no INFO replication from the master,,\n" +
                         kSentinelsHeader}),
    [](const auto& p) { return std::string(p.param.name); });

// The first replica is behind by 100 - 90 = 10 bytes. The second is level with the master, a known
// lag of 0, but its line has no lag field, so its seconds must be null and not 0.
TEST(TopologyReport, JsonGivesTheLagsAsNumbersAndAnUnknownLagAsNull) {
  provctl::Topology t;
  t.master = "10.20.0.5:6379";
  prov::RedisReplicaState r[2];
  const std::size_t n = prov::parse_replication_info(
      "slave0:ip=10.20.0.6,port=6379,state=online,offset=90,lag=2\n"
      "slave1:ip=10.20.0.8,port=6379,state=online,offset=100\nmaster_repl_offset:100\n",
      r, 2);
  t.replicas.emplace(r, r + n);
  provctl::Report report;
  report.sections = provctl::topology_sections(t);
  const std::string text = rendered(report, provctl::Format::json);
  // The search text includes the line breaks and the indent, so it also fixes the order of the
  // keys and ties both lags to this replica's address. The numbers stand without quotes.
  EXPECT_NE(text.find("\"address\": \"10.20.0.6:6379\",\n      \"state\": \"online\",\n      "
                      "\"lag_bytes\": 10,\n      \"lag_seconds\": 2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"lag_bytes\": 0,\n      \"lag_seconds\": null"), std::string::npos) << text;
}

}  // namespace
