// provctl against a real redis-server: the import's refusals and its all-or-nothing write,
// two imports racing for one MAC, --replace and --force, a secret that shows in no output,
// check on planted values, report and watch (with a server restart), and the board
// programs provisioning from what provctl loaded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_mapping_service.h"
#include "mapping/redis_conn.h"
#include "provisioner_e2e.h"
#include "test_support.h"
#include "throttle_proxy.h"

namespace {

using namespace std::chrono_literals;
using provtest::Process;
using provtest::RedisServer;
using provtest::RunOptions;
using provtest::RunResult;
using provtest::TempDir;

// The pool is a Redis hash from batch to MAC. A string key with the same name, ':' and a batch can
// hold the mapping of one batch beside it, and import, check and report count both. The audit
// trail is built alike: one list for the pool and one per batch, named with ':' and the batch.
// Runs of provctl without --profile, --pool or --audit-key work on these two names.
constexpr const char kPoolQ[] = "batch_sn_mapping_qib";
constexpr const char kAuditQ[] = "mac_batch_audit_qib";
// Values in this pool are twelve upper-case hex digits, ':' and the secret, as in
// 90A9F7F03105:s-1, so the first ':' stands at index 12. The other pools hold the MAC with ':'
// between its octets. A test that plants a value by hand has to use the form of the pool it writes
// to, unless a malformed value is what it wants.
constexpr const char kPoolK[] = "batch_sn_mapping_kq";

// Counts matches that do not overlap: each search starts behind the last match, so "aa" is found
// once in "aaa". The needle must not be empty, because the search would then start again at the
// same place and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

class ProvctlTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps gtest from running the test body, so the bodies can use redis_ without
  // asking again whether a server is there. The tests written with TEST instead of TEST_F do not
  // come through here and have to make this check themselves.
  void SetUp() override {
    if (!redis_.available()) GTEST_SKIP() << redis_.why_unavailable();
  }

  // The address goes to provctl through its environment, not through --host and --port. The
  // sentinel cases depend on that: naming a host as an option together with sentinels is a usage
  // error, while REDIS_HOST beside them is accepted.
  std::map<std::string, std::string> env() const {
    return {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis_.port())}};
  }

  // Runs provctl to its end and hands back status and output for the caller to judge. extra_env is
  // laid over env(), so a test can add a variable such as REDIS_POOL or change one of the two set
  // there. A time-out is only recorded as a failure; the result is still returned and the test
  // goes on with it.
  RunResult provctl(const std::vector<std::string>& args,
                    std::optional<std::string> stdin_text = std::nullopt,
                    std::map<std::string, std::string> extra_env = {}) {
    RunOptions o;
    o.env = env();
    for (auto& [k, v] : extra_env) o.env[k] = v;
    o.args = args;
    o.stdin_text = std::move(stdin_text);
    o.timeout = 60s;
    RunResult r = provtest::run_program(provtest::program_path("provctl"), o);
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    return r;
  }

  // Imports text through a file of its own.
  RunResult import_text(const std::string& text, std::vector<std::string> args = {}) {
    // The counter gives each import of a test its own file name, so a second import does not
    // overwrite the first one's rows. Mode 0600 matters for the secret profile: a file readable by
    // the group brings a warning on standard error, and the tests that compare the error text
    // exactly would fail on it.
    const std::string path = dir_ / ("import" + std::to_string(files_++) + ".csv");
    provtest::write_text(path, text, 0600);
    std::vector<std::string> argv;
    // Sorts the arguments to either side of the command. {"--profile", "secret", "--dry-run"}
    // becomes --profile secret import --dry-run and then the path. Only --profile is known here as
    // a global option; a test that needs --pool or --sentinels with an import has to write its own
    // file and call provctl().
    std::vector<std::string> global;
    // Global options go before the command, the rest after it.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--profile" && i + 1 < args.size()) {
        // Plain assignment, so if --profile were given twice the last one would count. The extra
        // step of i skips the profile's name, which would otherwise be passed on as an argument of
        // import.
        global = {args[i], args[i + 1]};
        ++i;
      } else {
        argv.push_back(args[i]);
      }
    }
    std::vector<std::string> all = global;
    all.emplace_back("import");
    all.insert(all.end(), argv.begin(), argv.end());
    all.push_back(path);
    return provctl(all);
  }

  // Counts the batches in one pool's hash. Mappings kept as string keys are not in this number;
  // dbsize() sees those, but counts a whole hash as one key. A test that wants to show that
  // nothing was written therefore needs both. std::stol throws on a reply that does not start with
  // a number.
  long hlen(const std::string& pool = kPoolQ) { return std::stol(redis_.cmd({"HLEN", pool})); }
  long dbsize() { return std::stol(redis_.cmd({"DBSIZE"})); }

  // Several tests expect dbsize() to be 0 without a FLUSHALL first, so they rely on gtest making a
  // new fixture object, and with it a new redis_, for each test. Sharing one server between tests
  // would break them.
  RedisServer redis_;
  TempDir dir_;
  int files_ = 0;
};

// --- import: every refusal reason, and nothing written after one -----------------------

struct Refusal {
  // Used as the last part of the gtest name, so it may hold only letters, digits and underscores
  // and must differ from the other names in the same suite.
  const char* name;
  // The test looks only at the first element: if it is "--profile", the secret pool, its
  // three-column rows and its header are used. A case for another profile, or one with a flag put
  // before --profile, would not fit the rows built around it.
  std::vector<std::string> args;
  std::string bad_row;
  std::string message;  // after "provctl: import: line 3: "
  // Redis commands run before the baseline counts are taken, one inner vector for each command.
  // They set up the existing holder of a MAC or the audit record that the refusal is about.
  std::vector<std::vector<std::string>> planted = {};
};

// gtest calls this overload to name the parameter in its messages. Without it the struct would be
// printed as raw bytes. It has to stay in the namespace of the type, since it is found by
// argument-dependent lookup.
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class ImportRefusal : public ProvctlTest, public ::testing::WithParamInterface<Refusal> {};

// Puts one bad row between two good ones and compares the whole of both outputs, so a second
// complaint or a missing one fails as well. The good rows are what shows the all-or-nothing rule:
// they could have been stored on their own, yet the counts in Redis must stay as they were.
TEST_P(ImportRefusal, ReportsTheRowAndWritesNothing) {
  const Refusal& c = GetParam();
  const bool secret = !c.args.empty() && c.args[0] == "--profile";
  // Batch OLD is there for each case. It is the holder in MacHeldInTheHash and the mapped batch in
  // the two cases that try to give OLD another MAC; for the rest it is an entry that must survive.
  // Its value is written in the form of the pool in use.
  redis_.cmd({"HSET", secret ? kPoolK : kPoolQ, "OLD", secret ? "90A9F7000001:old" : "90:A9:F7:00:00:01"});
  for (const auto& cmd : c.planted) redis_.cmd(cmd);
  // Both numbers are taken after the planting, so they include it. A row wrongly added to the hash
  // would raise the first but not the second, as the hash exists already; a stray string key would
  // raise the second only.
  const long hlen_before = hlen(secret ? kPoolK : kPoolQ);
  const long db_before = dbsize();

  const std::string good = secret ? "G1,90:A9:F7:F0:10:01,s1\nG2,90:A9:F7:F0:10:02,s2\n"
                                  : "G1,90:A9:F7:F0:10:01\nG2,90:A9:F7:F0:10:02\n";
  const std::string header = secret ? "batch,mac,secret\n" : "batch,mac\n";
  // The bad row stands on line 3, between good rows.
  const std::string text =
      header + good.substr(0, good.find('\n') + 1) + c.bad_row + "\n" + good.substr(good.find('\n') + 1);
  const RunResult r = import_text(text, c.args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "provctl: import: line 3: " + c.message + "\n");
  EXPECT_EQ(r.out, std::string("pool ") + (secret ? kPoolK : kPoolQ) +
                       ": read 3, added 0, unchanged 0, replaced 0, refused 1 (nothing written)\n");
  EXPECT_EQ(hlen(secret ? kPoolK : kPoolQ), hlen_before);
  EXPECT_EQ(dbsize(), db_before);
}

// Each message shows what was made of the input: 90a9f7300000 is reported as 90:A9:F7:30:00:00, so
// a MAC is brought to one form before it is judged or compared. ZQ20250101000001 is refused
// because a label with it would give Q20250101000001, another batch. The value with the NUL is
// built with length 22 (17 for the MAC, 1 for the NUL, 4 for junk), as a plain literal would end
// at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ImportRefusal,
    ::testing::Values(
        Refusal{"BatchWithBlank",
                {},
                "A 7,90:A9:F7:F0:20:01",
                "batch A 7: not a batch number a label can carry (A-Z a-z 0-9 _ - only)"},
        Refusal{"BatchTooLong",
                {},
                std::string(128, 'B') + ",90:A9:F7:F0:20:01",
                "batch " + std::string(128, 'B') + ": batch number longer than 127 characters"},
        Refusal{"EmptyBatch", {}, ",90:A9:F7:F0:20:01", "empty batch number"},
        Refusal{"SerialInsideALongerBatch",
                {},
                "ZQ20250101000001,90:A9:F7:F0:20:01",
                "batch ZQ20250101000001: a label with it yields the serial Q20250101000001"},
        Refusal{"UnparsableMac", {}, "A7,90:A9:F7:F0:20", "batch A7: not a MAC address: '90:A9:F7:F0:20'"},
        Refusal{"DefaultMac",
                {},
                "A7,90a9f7300000",
                "batch A7: refused MAC 90:A9:F7:30:00:00: the factory default MAC"},
        Refusal{"ZeroMac",
                {},
                "A7,00:00:00:00:00:00",
                "batch A7: refused MAC 00:00:00:00:00:00: the all-zero MAC"},
        Refusal{"BroadcastMac",
                {},
                "A7,FF-FF-FF-FF-FF-FF",
                "batch A7: refused MAC FF:FF:FF:FF:FF:FF: the broadcast MAC"},
        Refusal{
            "MulticastMac",
            {},
            "A7,01:00:5E:00:00:01",
            "batch A7: refused MAC 01:00:5E:00:00:01: a multicast MAC (lowest bit of the first octet set)"},
        Refusal{"ControlCharacterInMac",
                {},
                "A7,\"90:A9:F7:F0:20:01\x01\"",
                "batch A7: control character in the MAC"},
        Refusal{"BatchTwiceInTheFile", {}, "G1,90:A9:F7:F0:20:01", "batch G1: batch also on line 2"},
        Refusal{"MacTwiceInTheFile",
                {},
                "A7,90-a9-f7-f0-10-01",
                "batch A7: MAC 90:A9:F7:F0:10:01 also on line 2"},
        Refusal{"MacHeldInTheHash",
                {},
                "A7,90:A9:F7:00:00:01",
                "batch A7: MAC 90:A9:F7:00:00:01 already held by batch OLD"},
        Refusal{"MacHeldByAStringKey",
                {},
                "A7,90:A9:F7:00:00:02",
                "batch A7: MAC 90:A9:F7:00:00:02 already held by batch LEGACY",
                {{"SET", "batch_sn_mapping_qib:LEGACY", "mac=90-a9-f7-00-00-02"}}},
        // The boards read the MAC of a value with a line end, a TAB or a NUL after it.
        Refusal{"MacHeldBeforeALineEnd",
                {},
                "A7,90:A9:F7:00:00:03",
                "batch A7: MAC 90:A9:F7:00:00:03 already held by batch CRLF",
                {{"HSET", "batch_sn_mapping_qib", "CRLF", "90:A9:F7:00:00:03\r\n"}}},
        Refusal{"MacHeldBeforeATab",
                {},
                "A7,90:A9:F7:00:00:04",
                "batch A7: MAC 90:A9:F7:00:00:04 already held by batch TAB",
                {{"SET", "batch_sn_mapping_qib:TAB", "90a9f7000004\t"}}},
        Refusal{"MacHeldBeforeANul",
                {},
                "A7,90:A9:F7:00:00:05",
                "batch A7: MAC 90:A9:F7:00:00:05 already held by batch NUL",
                {{"HSET", "batch_sn_mapping_qib", "NUL", std::string("90:A9:F7:00:00:05\0junk", 22)}}},
        // One MAC in two profiles' pools is two boards with one address.
        Refusal{"MacHeldInAnotherProfilesPool",
                {},
                "A7,90:A9:F7:00:00:06",
                "batch A7: MAC 90:A9:F7:00:00:06 already held by batch XW1 in pool batch_sn_mapping_xw",
                {{"HSET", "batch_sn_mapping_xw", "XW1", "90:A9:F7:00:00:06"}}},
        Refusal{"MacHeldByAStringKeyOfAnotherPool",
                {},
                "A7,90:A9:F7:00:00:07",
                "batch A7: MAC 90:A9:F7:00:00:07 already held by batch XW2 in pool batch_sn_mapping_xw",
                {{"SET", "batch_sn_mapping_xw:XW2", "mac=90-a9-f7-00-00-07\r\n"}}},
        Refusal{"MacHeldInTheSecretPool",
                {},
                "A7,90:A9:F7:00:00:08",
                "batch A7: MAC 90:A9:F7:00:00:08 already held by batch K8 in pool batch_sn_mapping_kq",
                {{"HSET", "batch_sn_mapping_kq", "K8", "90a9f7000008:secret"}}},
        Refusal{"SecretImportOfAMacHeldInAnotherPool",
                {"--profile", "secret"},
                "K7,90:A9:F7:00:00:09,s7",
                "batch K7: MAC 90:A9:F7:00:00:09 already held by batch Q9 in pool batch_sn_mapping_qib",
                {{"HSET", "batch_sn_mapping_qib", "Q9", "90:A9:F7:00:00:09"}}},
        Refusal{"BatchMappedToAnotherMac",
                {},
                "OLD,90:A9:F7:F0:20:01",
                "batch OLD: batch already mapped to MAC 90:A9:F7:00:00:01 (--replace to replace it)"},
        Refusal{"ReplaceOfAProvisionedBatch",
                {"--replace"},
                "OLD,90:A9:F7:F0:20:01",
                "batch OLD: batch already provisioned (it has audit records; --force to replace its MAC)",
                {{"LPUSH", "mac_batch_audit_qib:OLD",
                  "ts_cn=2025-01-01 08:00:00 batch=OLD mac=90:A9:F7:00:00:01 note=legacy"}}},
        Refusal{
            "WrongFieldCount", {}, "A7,90:A9:F7:F0:20:01,extra", "expected 2 fields (batch,mac), found 3"},
        Refusal{"BrokenQuoting", {}, "A7,90:A9:\"F7\"", "quote inside an unquoted field"},
        Refusal{"SecretEmpty", {"--profile", "secret"}, "K7,90:A9:F7:F0:20:01,", "batch K7: empty secret"},
        Refusal{"SecretWithControlCharacter",
                {"--profile", "secret"},
                "K7,90:A9:F7:F0:20:01,\"a\tb\"",
                "batch K7: control character in the secret"},
        Refusal{"SecretRowWithoutSecret",
                {"--profile", "secret"},
                "K7,90:A9:F7:F0:20:01",
                "expected 3 fields (batch,mac,secret), found 2"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Goes through the same text three times: as a dry run, as an import, and again from standard
// input. The counts have to agree between the first two, and the third has to find nothing left to
// do, which shows that an import can be repeated without changing what is stored.
TEST_F(ProvctlTest, ImportStoresWhatTheBoardsReadAndCountsWhatItDid) {
  redis_.cmd({"HSET", kPoolQ, "KEEP", "90:A9:F7:F0:30:09"});
  // Seven lines of which three are rows. The comment, the header in mixed case and the blank line
  // are passed over without being counted. KEEP is written without separators and in lower case,
  // yet counts as unchanged, because the comparison is made on the MAC and not on its spelling.
  const std::string text =
      "# supplier list\r\nBatch,MAC\r\nq20250101000001,90a9f7f03001\r\n\r\n\"A-01\",\"90-a9-f7-f0-30-02\"\r\n"
      "KEEP,90a9f7f03009\r\n";
  RunResult r = import_text(text, {"--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "pool batch_sn_mapping_qib: read 3, added 2, unchanged 1, replaced 0, refused 0 (dry run: "
            "nothing written)\n");
  // Only KEEP, planted above, may be there: the dry run reported two rows as added but must not
  // have stored them.
  EXPECT_EQ(hlen(), 1);

  r = import_text(text);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "pool batch_sn_mapping_qib: read 3, added 2, unchanged 1, replaced 0, refused 0\n");
  // The file has a small q in front of the digits, and the batch is stored under a capital Q. A
  // lookup with the text of the file would miss it. The MAC is stored in upper case with ':'
  // whichever way the file wrote it.
  EXPECT_EQ(redis_.cmd({"HGET", kPoolQ, "Q20250101000001"}), "90:A9:F7:F0:30:01");
  EXPECT_EQ(redis_.cmd({"HGET", kPoolQ, "A-01"}), "90:A9:F7:F0:30:02");
  EXPECT_EQ(redis_.cmd({"HGET", kPoolQ, "KEEP"}), "90:A9:F7:F0:30:09");

  // "-" in place of a path makes import read standard input. All three rows are now unchanged,
  // including the two added a moment ago.
  r = provctl({"import", "-"}, text);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "pool batch_sn_mapping_qib: read 3, added 0, unchanged 3, replaced 0, refused 0\n");
}

// A spreadsheet's "CSV UTF-8" export: a byte-order mark before the header and CRLF line
// ends, both invisible in the spreadsheet. Every row is stored; a mark anywhere else is a
// stray byte of its field and refused.
struct SpreadsheetCase {
  // One file text with the exact outcome expected from it. The name ends up in the gtest name, so
  // the same limits on its characters hold.
  const char* name;
  // Either empty or at least two elements long: the test reads the second one to see whether the
  // secret profile is meant, as soon as there is a first.
  std::vector<std::string> args;
  std::string text;
  int status;
  std::string err;
  // What must be in the pool afterwards, batch and value. An empty list has a meaning of its own:
  // the test then demands that the whole database is empty, which is how the refused files are
  // checked.
  std::vector<std::pair<std::string, std::string>> stored;  // in the profile's pool
};

void PrintTo(const SpreadsheetCase& c, std::ostream* os) {
  *os << c.name;
}

class ImportSpreadsheet : public ProvctlTest, public ::testing::WithParamInterface<SpreadsheetCase> {};

// Nothing is planted, so whatever is in Redis afterwards came from the file. The error text is
// compared even where the import succeeds; it is empty there, so a mark or a CR that was accepted
// with a warning would fail too.
TEST_P(ImportSpreadsheet, ReadsTheByteOrderMarkAndCrlfAsTheSpreadsheetMeantThem) {
  const SpreadsheetCase& c = GetParam();
  const bool secret = !c.args.empty() && c.args[1] == "secret";
  const RunResult r = import_text(c.text, c.args);
  EXPECT_EQ(r.exit_code, c.status) << r.err;
  EXPECT_EQ(r.err, c.err);
  for (const auto& [batch, value] : c.stored) {
    EXPECT_EQ(redis_.cmd({"HGET", secret ? kPoolK : kPoolQ, batch}), value) << batch;
  }
  // Two of the refused files also hold nothing but their bad row, while MarkOnALaterLineRefused
  // has a good row in front. Asking for an empty database covers both, string keys included.
  if (c.stored.empty()) {
    EXPECT_EQ(dbsize(), 0);
  }
}

// The mark is a literal of its own because a \x escape takes in all hex digits that follow: joined
// to batch, the last escape would run on into the b and the a. One mark at the start is dropped; a
// second one stays in the field and appears as \xEF\xBB\xBF in the message. Of \r\r\n one CR
// belongs to the line end and the other is left in the MAC.
INSTANTIATE_TEST_SUITE_P(
    Exports, ImportSpreadsheet,
    ::testing::Values(
        SpreadsheetCase{"HeaderAfterTheMark",
                        {},
                        "\xEF\xBB\xBF"
                        "batch,mac\r\nq20250101000001,90a9f7f03101\r\nA-01,90-A9-F7-F0-31-02\r\n",
                        0,
                        "",
                        {{"Q20250101000001", "90:A9:F7:F0:31:01"}, {"A-01", "90:A9:F7:F0:31:02"}}},
        SpreadsheetCase{"RowRightAfterTheMark",
                        {},
                        "\xEF\xBB\xBF"
                        "A-02,90:A9:F7:F0:31:03\r\n\"A-03\",\"90:A9:F7:F0:31:04\"\r\n",
                        0,
                        "",
                        {{"A-02", "90:A9:F7:F0:31:03"}, {"A-03", "90:A9:F7:F0:31:04"}}},
        SpreadsheetCase{"SecretRows",
                        {"--profile", "secret"},
                        "\xEF\xBB\xBF"
                        "batch,mac,secret\r\nK1,90a9f7f03105,s-1\r\nK2,90a9f7f03106,\"s,2\"\r\n",
                        0,
                        "",
                        {{"K1", "90A9F7F03105:s-1"}, {"K2", "90A9F7F03106:s,2"}}},
        SpreadsheetCase{
            "MarkOnALaterLineRefused",
            {},
            "\xEF\xBB\xBF"
            "batch,mac\r\nA-04,90:A9:F7:F0:31:07\r\n\xEF\xBB\xBF"
            "A-05,90:A9:F7:F0:31:08\r\n",
            1,
            "provctl: import: line 3: batch \\xEF\\xBB\\xBFA-05: not a batch number a label can carry "
            "(A-Z a-z 0-9 _ - only)\n",
            {}},
        SpreadsheetCase{
            "SecondMarkRefused",
            {},
            "\xEF\xBB\xBF\xEF\xBB\xBF"
            "A-06,90:A9:F7:F0:31:09\r\n",
            1,
            "provctl: import: line 1: batch \\xEF\\xBB\\xBFA-06: not a batch number a label can carry "
            "(A-Z a-z 0-9 _ - only)\n",
            {}},
        SpreadsheetCase{"LoneCrRefused",
                        {},
                        "\xEF\xBB\xBF"
                        "A-07,90:A9:F7:F0:31:0A\r\r\n",
                        1,
                        "provctl: import: line 1: batch A-07: control character in the MAC\n",
                        {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A first line with no MAC is named as a header that is not the one expected; a first row
// with a mistyped MAC, or such a line further down, keeps the row's own reason.
struct FirstLineCase {
  // A file whose trouble is in one line, with the complete error text expected for it. The refusal
  // is the whole point here, so the struct has no status: the test expects 1 for each case.
  const char* name;
  std::vector<std::string> args;
  std::string text;
  std::string err;
};

void PrintTo(const FirstLineCase& c, std::ostream* os) {
  *os << c.name;
}

class ImportFirstLine : public ProvctlTest, public ::testing::WithParamInterface<FirstLineCase> {};

// Compares the whole error text, so rows below the named line must not add complaints of their
// own. The database has to stay empty although the other rows are good.
TEST_P(ImportFirstLine, NamesAMistypedHeader) {
  const FirstLineCase& c = GetParam();
  const RunResult r = import_text(c.text, c.args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(dbsize(), 0);
  // Only the case with the secret profile has this text, in the third column of its first line.
  // The message for that profile must not quote the line, unlike the one for batch,mac files,
  // because a first line may be a row with a real secret in it.
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
}

// Two rows that would be accepted on their own, so that the line above them is the only reason for
// a refusal.
constexpr const char kRowsAfterHeader[] = "A-11,90:A9:F7:F0:32:01\nA-12,90:A9:F7:F0:32:02\n";

INSTANTIATE_TEST_SUITE_P(
    Headers, ImportFirstLine,
    ::testing::Values(
        FirstLineCase{
            "Typo",
            {},
            std::string("bacth,mac\n") + kRowsAfterHeader,
            "provctl: import: line 1: holds no MAC and looks like a header ('bacth,mac'); the header is "
            "batch,mac\n"},
        FirstLineCase{
            "ColumnsSwapped",
            {},
            std::string("mac,batch\r\n") + kRowsAfterHeader,
            "provctl: import: line 1: holds no MAC and looks like a header ('mac,batch'); the header is "
            "batch,mac\n"},
        FirstLineCase{
            "WrongSeparatorAfterAComment",
            {},
            std::string("# supplier list\nBatch;MAC\n") + kRowsAfterHeader,
            "provctl: import: line 2: holds no MAC and looks like a header ('Batch;MAC'); the header is "
            "batch,mac\n"},
        FirstLineCase{"SecretProfileShowsNoField",
                      {"--profile", "secret"},
                      "batch,mca,s3cr3t\nK1,90:A9:F7:F0:32:03,s1\n",
                      "provctl: import: line 1: holds no MAC and looks like a header; the header is "
                      "batch,mac,secret\n"},
        FirstLineCase{"FirstRowWithAMistypedMac",
                      {},
                      std::string("A-10,90:A9:F7:F0:32\n") + kRowsAfterHeader,
                      "provctl: import: line 1: batch A-10: not a MAC address: '90:A9:F7:F0:32'\n"},
        FirstLineCase{"FirstRowWithEmptyFields",
                      {},
                      std::string(",\n") + kRowsAfterHeader,
                      "provctl: import: line 1: empty batch number\n"},
        FirstLineCase{"HeaderOnTheSecondLine",
                      {},
                      std::string("A-13,90:A9:F7:F0:32:04\nbacth,mac\n"),
                      "provctl: import: line 2: batch bacth: not a MAC address: 'mac'\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Tens of thousands of rows against tens of thousands of mapped batches: each check still
// finds the one row or mapped batch it is about, and only those.
TEST_F(ProvctlTest, ImportOfALargeFileFindsEachConflictAmongManyRows) {
  // The prefix keeps three families of addresses apart: 1 for batches mapped beforehand, 2 for the
  // rows of the file, 3 for the planted rows. The number fills the last three octets, so mac(1,
  // 777) is 02:00:01:00:03:09. A first octet of 02 has its lowest bit clear and is not refused as
  // multicast. The buffer holds 17 characters and the NUL.
  auto mac = [](int prefix, int i) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "02:00:%02X:%02X:%02X:%02X", prefix, (i >> 16) & 0xFF, (i >> 8) & 0xFF,
                  i & 0xFF);
    return std::string(buf);
  };
  // Six digits with leading zeros, so each name has the same length and number 900 appears as
  // M000900 in the messages.
  auto name = [](const char* prefix, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%06d", prefix, i);
    return std::string(buf);
  };
  constexpr int kMapped = 20000;
  constexpr int kRows = 30000;
  // All mappings go in with one HSET of 40002 arguments, not with 20000 commands, which keeps the
  // preparation short.
  std::vector<std::string> hset = {"HSET", kPoolQ};
  for (int i = 0; i < kMapped; ++i) {
    hset.push_back(name("M", i));
    hset.push_back(mac(1, i));
  }
  redis_.cmd(hset);
  std::string rows;
  for (int i = 0; i < kRows; ++i) rows += name("L", i) + "," + mac(2, i) + "\n";
  const std::string planted = name("L", 12345) + "," + mac(3, 1) + "\n"  // line 30001
                              + "X1," + mac(2, 20000) + "\n"             // line 30002
                              + "X2," + mac(1, 777) + "\n"               // line 30003
                              + name("M", 500) + "," + mac(3, 2) + "\n"  // line 30004
                              + "X3," + mac(1, 900) + "\n"  // line 30005: M000900 is given a new MAC
                              + name("M", 900) + "," + mac(3, 3) + "\n";  // line 30006
  // Six rows are planted but five are refused. X3 asks for the MAC of M000900, which the next row
  // moves to another MAC, so X3 itself is not at fault. The row for M000900 is, because --replace
  // was not given. The refusals come in the order of the lines.
  RunResult r = import_text(rows + planted);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err,
            "provctl: import: line 30001: batch L012345: batch also on line 12346\n"
            "provctl: import: line 30002: batch X1: MAC " +
                mac(2, 20000) +
                " also on line 20001\n"
                "provctl: import: line 30003: batch X2: MAC " +
                mac(1, 777) +
                " already held by batch M000777\n"
                "provctl: import: line 30004: batch M000500: batch already mapped to MAC " +
                mac(1, 500) +
                " (--replace to replace it)\n"
                "provctl: import: line 30006: batch M000900: batch already mapped to MAC " +
                mac(1, 900) + " (--replace to replace it)\n");
  EXPECT_EQ(r.out,
            "pool batch_sn_mapping_qib: read 30006, added 0, unchanged 0, replaced 0, refused 5 (nothing "
            "written)\n");
  // The 30000 good rows were not stored either: one refused row stops the whole file.
  EXPECT_EQ(hlen(), kMapped);

  // The last row repeats a mapping that exists already, so it adds nothing: 30000 added, 1
  // unchanged, and the hash grows from 20000 to 50000 entries.
  r = import_text(rows + name("M", 42) + "," + mac(1, 42) + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "pool batch_sn_mapping_qib: read 30001, added 30000, unchanged 1, replaced 0, refused 0\n");
  EXPECT_EQ(hlen(), kMapped + kRows);
  EXPECT_EQ(redis_.cmd({"HGET", kPoolQ, name("L", 29999)}), mac(2, 29999));
  // The same rows again have to be recognised one by one among 50000 mapped batches, with no write
  // left to make.
  r = import_text(rows);
  EXPECT_EQ(r.out,
            "pool batch_sn_mapping_qib: read 30000, added 0, unchanged 30000, replaced 0, refused 0\n");
}

// Over a slow link an import takes as long as its bytes need: only a stall would end it.
// The rows straddle the command time-out's worth of bytes at the link's rate (the
// MULTI/HSET transaction alone), each row stored and the import ending with status 0.
TEST_F(ProvctlTest, ImportOverASlowLinkStoresEveryRowWhateverItsSize) {
  constexpr std::size_t kRate = 40 * 1024;  // bytes a second, each way
  // The number of bytes the link carries in one command time-out. It is computed from the constant
  // of the Redis connection, so the test follows if that changes; the assertion in the loop
  // reports when the row counts no longer lie on both sides of it.
  const std::size_t ten_seconds = kRate * static_cast<std::size_t>(prov::kRedisCommandTimeout.tv_sec);
  const std::string secret(120, 's');
  // The flag says on which side of the time-out the transaction must fall. The smaller import
  // would pass even if the time-out applied to the whole transfer; the larger one passes only if
  // it does not.
  struct Row {
    int rows;
    bool past_the_time_out;
  };
  for (const Row& row : {Row{1500, false}, Row{3500, true}}) {
    SCOPED_TRACE(row.rows);
    // Without this the first 1500 rows of the second round would be found unchanged, since both
    // rounds use the same batches, and the summary would not read as expected.
    redis_.cmd({"FLUSHALL"});
    std::string csv;
    std::size_t transaction = 0;  // the HSET pairs as they go on the wire
    for (int i = 0; i < row.rows; ++i) {
      char batch[16];
      char mac[18];
      std::snprintf(batch, sizeof batch, "K2025%010d", i);
      std::snprintf(mac, sizeof mac, "02:00:00:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
      csv += provtest::cat(batch, ",", mac, ",", secret, "\n");
      // Each row adds 15 for the batch, 12 for the MAC digits, 1 for the ':', 120 for the secret
      // and 14 more, 162 in all. That is 243000 bytes for 1500 rows, about 5.9 seconds at this
      // rate, and 567000 bytes for 3500 rows, about 13.8 seconds.
      transaction += std::strlen(batch) + 12 + 1 + secret.size() + 14;
    }
    // Checks the test's own premise before the slow part starts. If the rate, the secret or the
    // time-out is changed so that both sizes fall on one side, the test stops here instead of
    // passing without having tried the long transfer.
    ASSERT_EQ(transaction > ten_seconds, row.past_the_time_out) << transaction << " bytes";
    provtest::ThrottleProxy link(redis_.port(), kRate);
    const std::string path = dir_ / provtest::cat("slow", std::to_string(row.rows), ".csv");
    provtest::write_text(path, csv, 0600);
    // The provctl() helper cannot be used: it points at the server itself and stops after 60
    // seconds. Here the port is that of the throttled link, and the limit leaves room for the
    // larger transfer.
    RunOptions o;
    o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(link.port())}};
    o.args = {"--profile", "secret", "import", path};
    o.timeout = 120s;
    const RunResult r = provtest::run_program(provtest::program_path("provctl"), o);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, provtest::cat("pool ", kPoolK, ": read ", std::to_string(row.rows), ", added ",
                                   std::to_string(row.rows), ", unchanged 0, replaced 0, refused 0\n"));
    EXPECT_EQ(hlen(kPoolK), row.rows);
    // The first row and the last row of the smaller file, looked up in both rounds. Row 1499 is
    // 5DB in hexadecimal, which gives the MAC digits 0200000005DB. The lookups go to the server
    // directly and not through the slow link.
    EXPECT_EQ(redis_.cmd({"HGET", kPoolK, "K20250000000000"}), "020000000000:" + secret);
    EXPECT_EQ(redis_.cmd({"HGET", kPoolK, "K20250000001499"}), "0200000005DB:" + secret);
  }
}

// The summary line names the pool written, however it was chosen.
TEST_F(ProvctlTest, ImportUsesTheProfilesPoolAndTheOverrides) {
  // The pool can come from the profile, from --pool or from REDIS_POOL, and each way is tried with
  // a lookup in Redis or the pool named in the summary. The dry run is included because it has to
  // name the same pool as the import that would follow.
  RunResult r = import_text("X20250101000001,90:A9:F7:F0:31:01\n", {"--profile", "b"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "pool batch_sn_mapping_xw: read 1, added 1, unchanged 0, replaced 0, refused 0\n");
  EXPECT_EQ(redis_.cmd({"HGET", "batch_sn_mapping_xw", "X20250101000001"}), "90:A9:F7:F0:31:01");
  const std::string path = dir_ / "pool.csv";
  provtest::write_text(path, "P1,90:A9:F7:F0:31:02\n");
  r = provctl({"--pool", "my_pool", "import", "--dry-run", path});
  EXPECT_EQ(r.out,
            "pool my_pool: read 1, added 1, unchanged 0, replaced 0, refused 0 (dry run: nothing written)\n");
  r = provctl({"--pool", "my_pool", "import", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(redis_.cmd({"HGET", "my_pool", "P1"}), "90:A9:F7:F0:31:02");
  // The file imported into my_pool is used again here, and it is accepted although my_pool holds
  // the same batch with the same MAC. The variable alone chooses the pool, as no --pool is given.
  r = provctl({"import", path}, std::nullopt, {{"REDIS_POOL", "env_pool"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "pool env_pool: read 1, added 1, unchanged 0, replaced 0, refused 0\n");
  EXPECT_EQ(redis_.cmd({"HGET", "env_pool", "P1"}), "90:A9:F7:F0:31:02");
  r = import_text("K1,90:A9:F7:F0:31:03,s1\n", {"--profile", "secret"});
  EXPECT_EQ(r.out, "pool batch_sn_mapping_kq: read 1, added 1, unchanged 0, replaced 0, refused 0\n");
}

// --- --replace and --force ----------------------------------------------------------------

struct ReplaceCase {
  // One combination of flags and history for the same row: B1 is mapped to a MAC ending in 01 and
  // the file gives it one ending in 02.
  const char* name;
  // Whether the batch has a record in its own audit list. Such a record marks it as provisioned,
  // and then --replace alone is not enough.
  bool audit_record;
  std::vector<std::string> flags;
  int status;
  std::string value_after;
  std::string summary;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
  *os << c.name;
}

class ImportReplace : public ProvctlTest, public ::testing::WithParamInterface<ReplaceCase> {};

// B1 is mapped twice at the start, in the hash and as a string key with the same MAC. After a
// refusal both must be as they were; after a replacement the hash has the new MAC and the string
// key must be gone.
TEST_P(ImportReplace, ReplacesOnlyWhatItMay) {
  const ReplaceCase& c = GetParam();
  redis_.cmd({"HSET", kPoolQ, "B1", "90:A9:F7:F0:40:01"});
  redis_.cmd({"SET", "batch_sn_mapping_qib:B1", "90:A9:F7:F0:40:01"});
  if (c.audit_record) {
    redis_.cmd({"LPUSH", "mac_batch_audit_qib:B1",
                "ts_cn=2025-01-01 08:00:00 batch=B1 mac=90:A9:F7:F0:40:01 note=legacy"});
  }
  const RunResult r = import_text("B1,90:A9:F7:F0:40:02\n", c.flags);
  EXPECT_EQ(r.exit_code, c.status) << r.err;
  EXPECT_EQ(r.out, c.summary);
  EXPECT_EQ(redis_.cmd({"HGET", kPoolQ, "B1"}), c.value_after);
  // A replaced batch keeps no stale fallback key behind with its old MAC.
  EXPECT_EQ(redis_.cmd({"EXISTS", "batch_sn_mapping_qib:B1"}), c.status == 0 ? "0" : "1");
}

// The four cases are the steps of the rule. Without --replace a mapped batch is refused; with it
// the batch is replaced as long as it has no audit record; with a record --force is needed too. A
// replacement is counted as replaced and not as added.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportReplace,
    ::testing::Values(
        ReplaceCase{"WithoutReplace",
                    false,
                    {},
                    1,
                    "90:A9:F7:F0:40:01",
                    "pool batch_sn_mapping_qib: read 1, added 0, unchanged 0, replaced 0, refused 1 (nothing "
                    "written)\n"},
        ReplaceCase{"ReplaceWithoutAudit",
                    false,
                    {"--replace"},
                    0,
                    "90:A9:F7:F0:40:02",
                    "pool batch_sn_mapping_qib: read 1, added 0, unchanged 0, replaced 1, refused 0\n"},
        ReplaceCase{"ReplaceWithAudit",
                    true,
                    {"--replace"},
                    1,
                    "90:A9:F7:F0:40:01",
                    "pool batch_sn_mapping_qib: read 1, added 0, unchanged 0, replaced 0, refused 1 (nothing "
                    "written)\n"},
        ReplaceCase{"ReplaceForceWithAudit",
                    true,
                    {"--replace", "--force"},
                    0,
                    "90:A9:F7:F0:40:02",
                    "pool batch_sn_mapping_qib: read 1, added 0, unchanged 0, replaced 1, refused 0\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each of the two MACs is held by the other batch at the moment of the import. Taken row by row
// against the present mapping, both would be refused as already held. The import must judge by how
// the mapping will look once the whole file is applied, where each MAC has one batch again.
TEST_F(ProvctlTest, ReplaceMaySwapTheMacsOfTwoBatchesInOneFile) {
  redis_.cmd({"HSET", kPoolQ, "S1", "90:A9:F7:F0:41:01", "S2", "90:A9:F7:F0:41:02"});
  const RunResult r = import_text("S1,90:A9:F7:F0:41:02\nS2,90:A9:F7:F0:41:01\n", {"--replace"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(redis_.cmd({"HGET", kPoolQ, "S1"}), "90:A9:F7:F0:41:02");
  EXPECT_EQ(redis_.cmd({"HGET", kPoolQ, "S2"}), "90:A9:F7:F0:41:01");
}

// --- two imports at once --------------------------------------------------------------

TEST_F(ProvctlTest, TwoImportsRacingForOneMacLeaveItUnderOneBatch) {
  // Enough rows that both read the mapping before either writes, most of the time.
  std::string a, b;
  // The two files have MACs in separate ranges, one with A0 and the other with B0 in the fourth
  // octet, so the 300 rows of one do not collide with those of the other. The number is split over
  // two octets: row 299 ends in 01:2B.
  for (int i = 0; i < 300; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "90:A9:F7:A0:%02X:%02X", i / 256, i % 256);
    a += "RA" + std::to_string(i) + "," + mac + "\n";
    std::snprintf(mac, sizeof mac, "90:A9:F7:B0:%02X:%02X", i / 256, i % 256);
    b += "RB" + std::to_string(i) + "," + mac + "\n";
  }
  // The only conflict between the files, and it sits in the last row. Each file is good by itself;
  // which one is refused depends on the other having been written.
  a += "SHARED_A,90:A9:F7:CC:CC:CC\n";
  b += "SHARED_B,90:A9:F7:CC:CC:CC\n";
  const std::string fa = dir_ / "a.csv";
  const std::string fb = dir_ / "b.csv";
  provtest::write_text(fa, a);
  provtest::write_text(fb, b);
  RunOptions oa, ob;
  oa.env = ob.env = env();
  oa.args = {"import", fa};
  ob.args = {"import", fb};
  int a_won = 0, b_won = 0;
  for (int round = 0; round < 50; ++round) {
    // Both imports must start from an empty database. With the rows of the last round still there,
    // the winner would find its rows unchanged and the race would be decided before it began.
    redis_.cmd({"FLUSHALL"});
    // Both processes are running before either is waited for. Running one to its end first would
    // leave nothing to race.
    Process pa(provtest::program_path("provctl"), oa);
    Process pb(provtest::program_path("provctl"), ob);
    const RunResult ra = pa.wait(60s);
    const RunResult rb = pb.wait(60s);
    ASSERT_TRUE(ra.exit_code == 0 || ra.exit_code == 1) << ra.err;
    ASSERT_TRUE(rb.exit_code == 0 || rb.exit_code == 1) << rb.err;
    // Exactly one status 0 per round. Two would mean that the MAC was stored under two batches,
    // none that the two imports had blocked each other. Which of them wins is left open, so the
    // message of the loser is matched only up to SHARED_.
    ASSERT_EQ((ra.exit_code == 0) + (rb.exit_code == 0), 1) << "round " << round << "\n" << ra.err << rb.err;
    const RunResult& loser = ra.exit_code == 0 ? rb : ra;
    EXPECT_NE(loser.err.find("MAC 90:A9:F7:CC:CC:CC already held by batch SHARED_"), std::string::npos)
        << loser.err;
    a_won += ra.exit_code == 0;
    b_won += rb.exit_code == 0;
    // The winner's rows, all of them; the loser's, none.
    ASSERT_EQ(hlen(), 301);
    // An independent look at the result: check ends with 1 if a MAC is held by two batches, so
    // status 0 confirms that the shared one has a single holder.
    const RunResult check = provctl({"check"});
    ASSERT_EQ(check.exit_code, 0) << check.out;
  }
  // Follows from the assertion in each round, and holds only if all 50 rounds were run to the end.
  EXPECT_EQ(a_won + b_won, 50);
}

// --- a master that no replica follows yet -----------------------------------------------

// Just after a fail-over the new master refuses writes (min-replicas-to-write) until the
// sentinels have pointed a replica at it. The import asks again until a replica follows,
// within its bound, and writes once; with no replica at all it gives up after the bound
// with the master's refusal and nothing written.
TEST(ProvctlImportNoReplica, WaitsForAReplicaToFollowTheMasterThenWrites) {
  // With these settings Redis answers a write with a NOREPLICAS error while fewer than one replica
  // is connected with a lag of at most 10 seconds. Reads still work, so the import can look at the
  // mapping and is stopped only at its write.
  RedisServer master({"--min-replicas-to-write", "1", "--min-replicas-max-lag", "10"});
  if (!master.available()) GTEST_SKIP() << master.why_unavailable();
  TempDir dir;
  provtest::write_text(dir / "rows.csv", "batch,mac\nR1,90:A9:F7:F0:60:01\nR2,90:A9:F7:F0:60:02\n", 0600);
  RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(master.port())}};
  o.args = {"import", dir / "rows.csv"};
  // Started in the background, because the test has to act while the import is waiting.
  Process import(provtest::program_path("provctl"), o);
  // The replica is started only after this message, so the import is known to have been refused at
  // least once. Starting it earlier could let the first write through and the waiting would go
  // untested. The last argument selects standard error.
  ASSERT_TRUE(import.wait_for_output("the master has no replica yet (NOREPLICAS)", 20s, true))
      << import.err_so_far();
  EXPECT_EQ(master.cmd({"HLEN", kPoolQ}), "0") << "nothing is written while the master refuses";

  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
  ASSERT_TRUE(replica.available()) << replica.why_unavailable();
  const RunResult r = import.wait(30s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole of standard error: the notice appears once, however often the import asked in
  // between. The counts in the summary are those of a normal import, so the repeated attempts do
  // not add up.
  EXPECT_EQ(r.err,
            "provctl: import: the master has no replica yet (NOREPLICAS); asking again for up to 10s\n");
  EXPECT_EQ(r.out, "pool batch_sn_mapping_qib: read 2, added 2, unchanged 0, replaced 0, refused 0\n");
  EXPECT_EQ(master.cmd({"HGET", kPoolQ, "R2"}), "90:A9:F7:F0:60:02");
}

TEST(ProvctlImportNoReplica, GivesUpAfterItsBoundWhenNoReplicaFollows) {
  RedisServer master({"--min-replicas-to-write", "1", "--min-replicas-max-lag", "10"});
  if (!master.available()) GTEST_SKIP() << master.why_unavailable();
  TempDir dir;
  provtest::write_text(dir / "rows.csv", "R1,90:A9:F7:F0:60:01\n", 0600);
  RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(master.port())}};
  o.args = {"import", dir / "rows.csv"};
  o.timeout = 60s;
  // Measured around the whole run. The lower bound of 10 seconds shows that the import did not
  // give up early, the upper one of 30 seconds that it stopped by itself well before the 60
  // seconds allowed to the process.
  const auto began = std::chrono::steady_clock::now();
  const RunResult r = provtest::run_program(provtest::program_path("provctl"), o);
  const auto took = std::chrono::steady_clock::now() - began;
  // Status 2, and not the 1 of a refused row: the file was fine and the service would not take it.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // Searched for and not compared as a whole, because the notice about the missing replica comes
  // before it on standard error.
  EXPECT_NE(r.err.find("provctl: import: mapping service refused the write: NOREPLICAS: no replica followed "
                       "the master within 10 s; nothing written\n"),
            std::string::npos)
      << r.err;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(master.cmd({"HLEN", kPoolQ}), "0");
}

// --- the password -------------------------------------------------------------------------

TEST(ProvctlPassword, ComesFromTheFileOrTheEnvironmentAndIsNeverShown) {
  // MARKER is a piece of the password that does not occur in the texts of provctl, so searching
  // for it finds the password even if only part of it were printed.
  const std::string password = "pw-MARKER-3141";
  RedisServer server({"--requirepass", password});
  if (!server.available()) GTEST_SKIP() << server.why_unavailable();
  TempDir dir;
  const std::string csv = dir / "rows.csv";
  provtest::write_text(csv, "P1,90:A9:F7:F0:50:01\n");
  const std::string pwfile = dir / "pw";
  // The two files hold the same password and differ in their mode: 0600 is read without a remark,
  // 0644 brings the warning about group and others but is still used.
  provtest::write_text(pwfile, password + "\n", 0600);
  const std::string open_pwfile = dir / "pw-open";
  provtest::write_text(open_pwfile, password + "\n", 0644);
  const std::string wrong = dir / "wrong";
  provtest::write_text(wrong, "nope\n", 0600);
  // Each run of this test goes through here, so both outputs are searched for the marker on
  // success, on a failed login and on a usage error alike. A run added outside this helper would
  // miss that check.
  auto run = [&](std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    RunOptions o;
    o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(server.port())}};
    for (auto& [k, v] : extra) o.env[k] = v;
    o.args = std::move(args);
    RunResult r = provtest::run_program(provtest::program_path("provctl"), o);
    EXPECT_EQ(r.out.find("MARKER"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("MARKER"), std::string::npos) << r.err;
    return r;
  };
  RunResult r = run({"--password-file", pwfile, "import", csv});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = run({"--password-file", open_pwfile, "check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "provctl: warning: password file " + open_pwfile + " is readable by group or others\n");
  r = run({"check"}, {{"REDIS_AUTH", password}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A wrong password has to end in one line that starts with the given text; rfind with position 0
  // tests only the start of the string. Counting the line ends makes sure that no second message
  // follows.
  r = run({"--password-file", wrong, "check"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(count_of(r.err, "\n"), 1U) << r.err;
  EXPECT_EQ(r.err.rfind("provctl: check: mapping service AUTH error: ", 0), 0U) << r.err;
  r = run({"check"});
  EXPECT_EQ(r.exit_code, 2);
  // The option does not exist, so this is a usage error. The helper also checks that the error
  // does not repeat the arguments, which here include the password.
  r = run({"--password", password, "check"});
  EXPECT_EQ(r.exit_code, 2) << "no option takes the password itself";
}

// Status 2 stands for a command that could not do its work: missing or unknown arguments, a file
// that cannot be opened, a server that does not answer. Status 1 is kept for refused rows and for
// findings, and a script can tell the two apart.
TEST_F(ProvctlTest, UsageErrorsAndAnUnreachableServiceEndWithStatusTwo) {
  RunResult r = provctl({"import"});
  EXPECT_EQ(r.exit_code, 2);
  r = provctl({"bogus"});
  EXPECT_EQ(r.exit_code, 2);
  r = provctl({"--profile", "z", "check"});
  EXPECT_EQ(r.exit_code, 2);
  r = provctl({"import", dir_ / "missing.csv"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "provctl: import: cannot open " + (dir_ / "missing.csv") + ": No such file or directory\n");
  // --force is accepted only together with --replace. Standard input is given as empty text, so
  // the status cannot come from a missing input.
  r = provctl({"import", "--force", "-"}, "");
  EXPECT_EQ(r.exit_code, 2);
  // A port on which nothing listens, so the connection is refused at once. --port takes precedence
  // here over REDIS_PORT, which env() sets to the running server.
  r = provctl({"--port", std::to_string(provtest::free_port()), "report"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("provctl: report: mapping service connect error: ", 0), 0U) << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 1U) << r.err;
  r = provctl({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("provctl ", 0), 0U);
  // One option for each command that must appear in its own help text, which also shows that
  // --help after a command is answered with status 0.
  const std::map<std::string, std::string> help = {
      {"import", "--dry-run"}, {"check", "--all-pools"}, {"report", "--since"}, {"watch", "--interval"}};
  for (const auto& [cmd, option] : help) {
    r = provctl({cmd, "--help"});
    EXPECT_EQ(r.exit_code, 0) << cmd;
    EXPECT_NE(r.out.find(option), std::string::npos) << cmd << "\n" << r.out;
  }
}

// --- the sentinel settings --------------------------------------------------------------

// The sentinel options and variables, each case against the test's own server (the real
// fail-over runs in the namespace suite, tests/e2e/sentinel_failover.sh).
struct SentinelSettingCase {
  const char* name;
  std::vector<std::string> args;           // before "check"; "DEAD" is a port where nothing listens
  std::map<std::string, std::string> env;  // "DEAD" likewise
  int exit_code;
  std::vector<std::string> err;  // lines that must be on stderr ("DEAD" likewise); none: stderr empty
};

void PrintTo(const SentinelSettingCase& c, std::ostream* os) {
  *os << c.name;
}

class SentinelSetting : public ProvctlTest, public ::testing::WithParamInterface<SentinelSettingCase> {};

TEST_P(SentinelSetting, DecidesHowProvctlConnects) {
  const SentinelSettingCase& c = GetParam();
  // Chosen when the test runs, so the cases cannot have the number in them. They say DEAD instead,
  // in arguments, variables and expected lines, and all three are filled in with the same port.
  const std::string dead = std::to_string(provtest::free_port());
  // Each search starts from the beginning again. That ends because the port is made of digits and
  // cannot bring in a new DEAD.
  auto fill = [&](std::string text) {
    for (auto pos = text.find("DEAD"); pos != std::string::npos; pos = text.find("DEAD"))
      text.replace(pos, 4, dead);
    return text;
  };
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(fill(a));
  args.emplace_back("check");
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : c.env) env[k] = fill(v);
  // One entry without a problem, so that check ends with 0 when it reaches the server and its
  // report has an entry to count. The cases that must fail never get as far as reading it.
  redis_.cmd({"HSET", kPoolQ, "OK1", "90:A9:F7:F0:60:01"});
  const RunResult r = provctl(args, std::nullopt, env);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  // No expected lines means that standard error has to be empty, not that it is left unchecked.
  // Where lines are given, others may stand beside them.
  if (c.err.empty()) {
    EXPECT_EQ(r.err, "");
  }
  for (const auto& line : c.err)
    EXPECT_NE(r.err.find(fill(line) + "\n"), std::string::npos) << line << "\n" << r.err;
  if (c.exit_code == 0) {
    // Straight to one server: the report of old, with no topology.
    EXPECT_EQ(r.out.find("topology"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("entries: 1\n"), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out, "");
  }
}

// Each setting is decided on its own: in TheOptionWinsOverTheVariable the list comes from the
// option while the master name line3 still comes from the variable. An empty list is a setting
// too; it turns the sentinels off even if the variable names some. A list that cannot be parsed is
// reported under the name of the place it came from, --sentinels or REDIS_SENTINELS.
INSTANTIATE_TEST_SUITE_P(
    Cases, SentinelSetting,
    ::testing::Values(
        SentinelSettingCase{"AnEmptyListConnectsToRedisHostEvenWhereTheEnvironmentNamesSentinels",
                            {"--sentinels", ""},
                            {{"REDIS_SENTINELS", "127.0.0.1:DEAD"}},
                            0,
                            {}},
        SentinelSettingCase{"AnEmptyVariableLikewise", {}, {{"REDIS_SENTINELS", ""}}, 0, {}},
        SentinelSettingCase{
            "TheOptionsNameTheSentinelsAndTheMaster",
            {"--sentinels", "127.0.0.1:DEAD", "--master-name", "line2"},
            {},
            2,
            {"provctl: check: mapping service sentinel 127.0.0.1:DEAD skipped: Connection refused",
             "provctl: check: mapping service connect error: no sentinel answered for master line2"}},
        SentinelSettingCase{
            "TheOptionWinsOverTheVariable",
            {"--sentinels", "127.0.0.1:DEAD"},
            {{"REDIS_SENTINELS", "127.0.0.2:26379"}, {"REDIS_MASTER_NAME", "line3"}},
            2,
            {"provctl: check: mapping service sentinel 127.0.0.1:DEAD skipped: Connection refused",
             "provctl: check: mapping service connect error: no sentinel answered for master line3"}},
        SentinelSettingCase{"AListThatDoesNotParseIsAUsageError",
                            {"--sentinels", "127.0.0.1:26379,127.0.0.1"},
                            {},
                            2,
                            {"provctl: check: --sentinels: missing port"}},
        SentinelSettingCase{"TheVariableThatDoesNotParseTakesTheConnectErrorPath",
                            {},
                            {{"REDIS_SENTINELS", "127.0.0.1:0"}},
                            2,
                            {"provctl: check: mapping service connect error: REDIS_SENTINELS: bad port"}},
        SentinelSettingCase{"HostWithSentinelsIsRefused",
                            {"--host", "127.0.0.1"},
                            {{"REDIS_SENTINELS", "127.0.0.1:DEAD"}},
                            2,
                            {"provctl: check: --host and --port name one server, but the sentinels name the "
                             "master (REDIS_SENTINELS or --sentinels); give --sentinels '' to connect to one "
                             "server"}},
        SentinelSettingCase{"AMasterNameTooLongIsRefused",
                            {"--sentinels", "127.0.0.1:DEAD", "--master-name", std::string(128, 'm')},
                            {},
                            2,
                            {"provctl: check: --master-name is too long"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A real redis-sentinel on a free port naming the master at master_port "mapping";
// stopped by PID. available() is false when it is not installed.
class SentinelProcess {
 public:
  explicit SentinelProcess(int master_port) {
    const char* binary = "/usr/bin/redis-sentinel";
    // Returns with pid_ still -1, which is what available() reports as not installed. The
    // destructor then has nothing to stop.
    if (::access(binary, X_OK) != 0) return;
    port_ = provtest::free_port();
    const std::string conf = dir_ / "sentinel.conf";
    // A sentinel needs a configuration file it can write to, as it rewrites the file while it
    // runs, so it gets one in its own directory. The 1 at the end is the quorum: this single
    // sentinel is enough to agree on the state of the master.
    provtest::write_text(conf, "port " + std::to_string(port_) + "\nbind 127.0.0.1\ndir " + dir_.path() +
                                   "\nsentinel monitor mapping 127.0.0.1 " + std::to_string(master_port) +
                                   " 1\n");
    // Opened before the fork so that the child only has to duplicate it. The close-on-exec flag
    // applies to this descriptor and not to the copies made by dup2, so the sentinel keeps
    // standard output and error and nothing else of it.
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(binary, binary, conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    // Tries to connect up to 200 times with a pause of 25 ms, about five seconds if each attempt
    // is refused at once. The first connection that works ends the constructor, so the test can
    // pass the address on right away.
    for (int i = 0; i < 200; ++i) {
      timeval tv{1, 0};
      redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
      const bool up = c != nullptr && c->err == 0;
      if (c != nullptr) redisFree(c);
      if (up) return;
      std::this_thread::sleep_for(25ms);
    }
  }
  // SIGKILL cannot be ignored, and waitpid then collects the child so that no zombie stays behind.
  // Both happen in the body of the destructor, before dir_ is destroyed, so the process no longer
  // uses the directory when it goes.
  ~SentinelProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The object owns a process. A copy would stop the same PID a second time, when the number might
  // already belong to another process.
  SentinelProcess(const SentinelProcess&) = delete;
  SentinelProcess& operator=(const SentinelProcess&) = delete;
  bool available() const { return pid_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  // Must be tested for being greater than 0 before it is used: kill with -1 would send the signal
  // to all processes this user may signal, and a failed fork leaves -1 here as well.
  pid_t pid_ = -1;
  int port_ = 0;
};

// Goes through three states of the group with one server: no replica, nothing to write, and a
// replica that follows. A last import without the sentinels shows that the waiting belongs to the
// connection through them.
TEST_F(ProvctlTest, ImportThroughTheSentinelsWaitsForAReplicaAndSaysWhenNoneHoldsTheRows) {
  SentinelProcess sentinel(redis_.port());
  if (!sentinel.available()) GTEST_SKIP() << "redis-sentinel is not installed";
  const std::string csv = dir_ / "rows.csv";
  provtest::write_text(csv, "Q20250101000001,90:A9:F7:F0:31:01\nQ20250101000002,90:A9:F7:F0:31:02\n", 0600);
  const std::string held =
      "provctl: import: written on the master, not yet on a replica; run the same import again once the "
      "group "
      "is healthy (it changes nothing that is already there)\n";
  // The counters of the server must start at zero here, since the test then asks for exactly one
  // WAIT.
  redis_.reset_stats();

  // No replica: the rows stand on the master, the import says so and ends with status 1.
  RunResult r = provctl({"--sentinels", sentinel.address(), "import", csv});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "pool batch_sn_mapping_qib: read 2, added 2, unchanged 0, replaced 0, refused 0\n");
  // Compares only the end of standard error with the expected message, so other lines may come
  // before it. If the output is shorter than the message, the whole of it is compared and the test
  // fails with a readable difference instead of an exception from substr.
  EXPECT_EQ(r.err.substr(r.err.size() > held.size() ? r.err.size() - held.size() : 0), held) << r.err;
  EXPECT_EQ(hlen(), 2);
  // One WAIT after the write, which is how the import learns whether a replica has the rows. The
  // status is 1 because none has, even though the summary says that two rows were added.
  EXPECT_EQ(redis_.commandstats()["wait"], 1);

  // The same import again writes nothing, so there is nothing to wait for.
  r = provctl({"--sentinels", sentinel.address(), "import", csv});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "pool batch_sn_mapping_qib: read 2, added 0, unchanged 2, replaced 0, refused 0\n");
  EXPECT_EQ(r.err.find("not yet on a replica"), std::string::npos) << r.err;

  // A replica that follows: the WAIT counts it.
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(redis_.port())});
  ASSERT_TRUE(replica.available());
  bool linked = false;
  // A replica needs some time to connect and load the data. The test sends its own WAIT until one
  // replica is counted, so that the next import is not reported as missing a replica that is only
  // slow to start.
  for (int i = 0; i < 200 && !linked; ++i) {
    linked = redis_.cmd({"WAIT", "1", "100"}) == "1";
    if (!linked) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(linked);
  provtest::write_text(csv, "Q20250101000003,90:A9:F7:F0:31:03\n", 0600);
  r = provctl({"--sentinels", sentinel.address(), "import", csv});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("not yet on a replica"), std::string::npos) << r.err;
  // Read from the replica and not from the master. The row can be expected there at once, because
  // the import ended with 0 only after a replica had confirmed it.
  EXPECT_EQ(replica.cmd({"HGET", kPoolQ, "Q20250101000003"}), "90:A9:F7:F0:31:03");

  // Straight to the server: no replica to wait for, so no WAIT.
  redis_.reset_stats();
  // The WAIT commands of the loop above were counted as well, which is why the statistics are
  // reset before this import. The new row makes sure that something is written; an unchanged file
  // would give no WAIT in any case.
  provtest::write_text(csv, "Q20250101000004,90:A9:F7:F0:31:04\n", 0600);
  r = provctl({"import", csv});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(redis_.commandstats().count("wait"), 0u);
}

// --- check ------------------------------------------------------------------------------

TEST_F(ProvctlTest, CheckReportsEveryPlantedValueABoardWouldRefuseOrMisread) {
  // OK1 is the only entry of this pool without a problem. DUP1 shares its MAC with the string key
  // DUP2, which is written in another notation, so the two are found only if both values are
  // parsed. The CTRL value looks right when printed and differs only by the CR at its end.
  redis_.cmd({"HSET", kPoolQ, "OK1", "90:A9:F7:F0:60:01", "NOMAC", "none", "DEF", "90:A9:F7:30:00:00", "CTRL",
              "90:A9:F7:F0:60:02\r", "DUP1", "90:A9:F7:F0:60:09", "BAD BATCH", "90:A9:F7:F0:60:03"});
  redis_.cmd({"SET", "batch_sn_mapping_qib:DUP2", "mac:90a9f7f06009"});
  // K1 has the right form. K2 has its first ':' at index 2 instead of 12, K3 has twelve characters
  // that are not hex digits, and K4 is well formed but has the MAC of DUP1 in the other pool. Only
  // a check over all pools can see that last one.
  redis_.cmd({"HSET", kPoolK, "K1", "90A9F7F06004:s", "K2", "90:A9:F7:F0:60:05:s", "K3", "ZZZZZZZZZZZZ:s",
              "K4", "90A9F7F06009:s"});
  RunResult r = provctl({"check", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 1);
  // The lines end with hash or key, which says where the value was found; a maintainer needs that
  // to know which key to correct. The CR appears as \x0D so that it can be seen and does not break
  // the line.
  for (const char* line :
       {"problems,batch_sn_mapping_qib,NOMAC,hash,no MAC a board can read,none",
        "problems,batch_sn_mapping_qib,DEF,hash,the factory default MAC,90:A9:F7:30:00:00",
        "problems,batch_sn_mapping_qib,CTRL,hash,control character in the value,90:A9:F7:F0:60:02\\x0D",
        "duplicates,90:A9:F7:F0:60:09,batch_sn_mapping_qib,DUP1,hash",
        "duplicates,90:A9:F7:F0:60:09,batch_sn_mapping_qib,DUP2,key"}) {
    EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("problems,batch_sn_mapping_qib,BAD BATCH,hash,no label yields this batch number"),
            std::string::npos)
      << r.out;
  // An entry without a problem must not be listed at all. The same is asked of K1 after the check
  // over all pools.
  EXPECT_EQ(r.out.find("OK1"), std::string::npos);

  r = provctl({"check", "--all-pools", "--format", "json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\"problem\": \"':' at index 2, not 12\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"problem\": \"MAC digits not hexadecimal\""), std::string::npos) << r.out;
  // One MAC across the pools of two profiles is two boards with one address.
  EXPECT_NE(r.out.find("\"pool\": \"batch_sn_mapping_kq\",\n      \"batch\": \"K4\""), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("K1"), std::string::npos);

  // The counterpart: with one good entry and nothing else check ends with 0, so the status 1 above
  // came from the planted values.
  redis_.cmd({"FLUSHALL"});
  redis_.cmd({"HSET", kPoolQ, "OK1", "90:A9:F7:F0:60:01"});
  r = provctl({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

struct HeldCase {
  const char* name;
  std::string value;  // stored under batch CTRL, a board reads MAC 90:A9:F7:F0:61:01 from it
  const char* shown;  // the value as check shows it
};

void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckHeldMac : public ProvctlTest, public ::testing::WithParamInterface<HeldCase> {};

// A value with a control byte after its MAC gives the boards that MAC: check counts it
// among the holders of the MAC, and names the byte; report and import see it held too.
TEST_P(CheckHeldMac, CountsTheMacOfAValueWithAControlByteAndNamesTheByte) {
  // One value is followed through all three commands. check lists it as a problem and as one of
  // two holders of the MAC, report accepts it as the mapping of its batch, and import refuses to
  // give the MAC to another batch. They have to agree on which MAC the value holds.
  const HeldCase& c = GetParam();
  redis_.cmd({"HSET", kPoolQ, "CTRL", c.value, "PLAIN", "90:A9:F7:F0:61:01"});
  RunResult r = provctl({"check", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 1);
  for (const std::string& line :
       {std::string("problems,batch_sn_mapping_qib,CTRL,hash,control character in the value,") + c.shown,
        std::string("duplicates,90:A9:F7:F0:61:01,batch_sn_mapping_qib,CTRL,hash"),
        std::string("duplicates,90:A9:F7:F0:61:01,batch_sn_mapping_qib,PLAIN,hash")}) {
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  }

  // The report compares the records with what the boards read today: no finding.
  redis_.cmd({"HDEL", kPoolQ, "PLAIN"});
  redis_.cmd({"LPUSH", kAuditQ, "ts_cn=2025-01-01 08:00:00 batch=CTRL mac=90:A9:F7:F0:61:01 note=legacy"});
  r = provctl({"report", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("in-mapping"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("differs-from-mapping"), std::string::npos) << r.out;

  const RunResult imp = import_text("batch,mac\nNEW,90-a9-f7-f0-61-01\n");
  EXPECT_EQ(imp.exit_code, 1);
  EXPECT_EQ(imp.err,
            "provctl: import: line 2: batch NEW: MAC 90:A9:F7:F0:61:01 already held by batch CTRL\n");
  // Only CTRL is left in the hash: PLAIN was deleted and NEW was refused.
  EXPECT_EQ(hlen(), 1);
}

// The expected text shows each control byte as \x and two digits, and the rest of the value as it
// is. The NUL case is given its length, 17 for the MAC, 1 for the NUL and 4 for tail, because a
// literal without it would end at the NUL. LeadingTab has the byte in front of the MAC and a mac=
// prefix.
INSTANTIATE_TEST_SUITE_P(
    Values, CheckHeldMac,
    ::testing::Values(HeldCase{"LineEnd", "90:A9:F7:F0:61:01\r\n", "90:A9:F7:F0:61:01\\x0D\\x0A"},
                      HeldCase{"Tab", "90:A9:F7:F0:61:01\t", "90:A9:F7:F0:61:01\\x09"},
                      HeldCase{"Nul", std::string("90:A9:F7:F0:61:01\0tail", 22),
                               "90:A9:F7:F0:61:01\\x00tail"},
                      HeldCase{"LeadingTab", "\tmac=90a9f7f06101", "\\x09mac=90a9f7f06101"}),
    [](const auto& p) { return std::string(p.param.name); });

// A malformed value of the secret pool may carry the secret anywhere: check shows it only
// by its length and where its ':' is, in every format.
TEST_F(ProvctlTest, CheckShowsNoByteOfAMalformedSecretValueInAnyFormat) {
  // K1 to K3 have no ':' at index 12, so it is unknown which part is secret and only sizes are
  // shown: 6 bytes, 24 bytes (17 for the MAC, ':' and 6 more) and 18 bytes. K4 and K5 have it
  // there, so the first twelve characters are shown and the rest is replaced by stars.
  redis_.cmd({"HSET", kPoolK, "K1", "SEKRIT", "K2", "90:A9:F7:F0:62:01:SEKRIT", "K3", "SEKRITSEKRITSEKRIT",
              "K4", "ZZZZZZZZZZZZ:SEKRIT", "K5", "90A9F7F06205:SEK\tRIT"});
  for (const char* format : {"table", "csv", "json"}) {
    const RunResult r = provctl({"--profile", "secret", "check", "--format", format});
    EXPECT_EQ(r.exit_code, 1) << format;
    // Searches for SEK and not for SEKRIT, because the secret of K5 has a tab in the middle and
    // would not match the longer word.
    EXPECT_EQ(r.out.find("SEK"), std::string::npos) << format << "\n" << r.out;
    EXPECT_EQ(r.err.find("SEK"), std::string::npos) << format << "\n" << r.err;
    for (const char* shown : {"(6 bytes, no ':')", "(24 bytes, ':' at index 2)", "(18 bytes, no ':')",
                              "ZZZZZZZZZZZZ******", "90A9F7F06205******"}) {
      EXPECT_NE(r.out.find(shown), std::string::npos) << format << ": " << shown << "\n" << r.out;
    }
  }
}

// --- a secret that shows nowhere ------------------------------------------------------

TEST_F(ProvctlTest, ASecretImportShowsTheSecretInNoOutputAndSecretprovProvisionsFromIt) {
  PROV_REQUIRE_PATH_SEAM();
  const std::string marker = "MARKER-7f3a9c";
  // The secret has a ':' of its own, so the stored value holds two. Only the one at index 12
  // separates the MAC from the secret, and the board must get back everything behind it.
  const std::string secret = "s3:" + marker;
  // Collects the results so that one loop can search the output of all of them for the marker,
  // whatever each was expected to report.
  std::vector<RunResult> runs;
  // Refused rows of every kind carry the marker somewhere.
  runs.push_back(import_text("K1,90:A9:F7:F0:70:01," + secret + "\nK2,not-a-mac," + secret + "\n" + secret +
                                 ",90:A9:F7:F0:70:02," + secret + "\nK3,90:A9:F7:F0:70:03," + secret +
                                 "\x01\nK4," + secret + "\n",
                             {"--profile", "secret"}));
  EXPECT_EQ(runs.back().exit_code, 1);
  // The row for K1 was good, but the refusal of the others keeps it out as well.
  EXPECT_EQ(hlen(kPoolK), 0);
  runs.push_back(import_text("K20250101000001,90:a9:f7:f0:70:01," + secret + "\n",
                             {"--profile", "secret", "--dry-run"}));
  const std::string secret_csv = dir_ / "secrets.csv";
  // Mode 0640 is chosen to bring out the warning about a readable file. The warning names the path
  // and must not show what is in the file, which the loop below checks with the other outputs.
  provtest::write_text(secret_csv, "K20250101000001,90:a9:f7:f0:70:01," + secret + "\n", 0640);
  runs.push_back(provctl({"--profile", "secret", "import", secret_csv}));
  EXPECT_EQ(runs.back().exit_code, 0) << runs.back().err;
  EXPECT_EQ(runs.back().err, "provctl: import: warning: " + secret_csv +
                                 " holds secrets and is readable by group or others\n");
  // The file had the MAC in lower case with ':'; in this pool it is stored as twelve upper-case
  // digits in front of the secret.
  EXPECT_EQ(redis_.cmd({"HGET", kPoolK, "K20250101000001"}), "90A9F7F07001:" + secret);
  // A malformed value with the marker in it, so that the checks have something to complain about.
  // With good values only, they would have no reason to print a value and the search would prove
  // little.
  redis_.cmd({"HSET", kPoolK, "KBAD", "90:A9:F7:F0:70:09:" + secret});
  for (const char* format : {"table", "csv", "json"}) {
    runs.push_back(provctl({"--profile", "secret", "check", "--format", format}));
    runs.push_back(provctl({"check", "--all-pools", "--format", format}));
  }
  for (const auto& r : runs) {
    EXPECT_EQ(r.out.find(marker), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(marker), std::string::npos) << r.err;
  }
  redis_.cmd({"HDEL", kPoolK, "KBAD"});

  // The real secretprov on a simulated board provisions from the imported value.
  provtest::SimBoard board;
  board.add_gpio(113);
  board.write_interfaces(provtest::SimBoard::kDefaultMac);
  TempDir tools;
  // The directory with this script comes first in the PATH given to secretprov, so a systemctl
  // looked up there is this one. It ends with status 0 and does nothing, which keeps the run from
  // touching the services of the machine.
  provtest::write_text(tools / "systemctl", "#!/bin/sh\nexit 0\n", 0755);
  RunOptions o;
  const char* path = std::getenv("PATH");
  o.env = {{"PROV_BOARD_ROOT", board.root()},
           {"REDIS_HOST", "127.0.0.1"},
           {"REDIS_PORT", std::to_string(redis_.port())},
           {"SCANNER_FORCE_STDIN", "1"},
           {"PATH", tools.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  o.stdin_text = std::string("K20250101000001\n");
  const RunResult sp = provtest::run_program(provtest::program_path("secretprov"), o);
  ASSERT_FALSE(sp.timed_out);
  EXPECT_EQ(sp.exit_code, 0) << sp.err;
  // The whole secret, with its inner ':' and without a line end added. The MAC goes to its own
  // file as twelve digits and into the network configuration with ':' between the octets.
  EXPECT_EQ(provtest::read_file(board.path("/root/appSecret")).value_or(""), secret);
  EXPECT_EQ(provtest::read_file(board.path("/root/savedDevSn")).value_or(""), "90A9F7F07001");
  EXPECT_NE(board.interfaces().find("hwaddress ether 90:A9:F7:F0:70:01\n"), std::string::npos);
  const RunResult rep = provctl({"--profile", "secret", "report", "--format", "json"});
  EXPECT_EQ(rep.exit_code, 0) << rep.out;
  // The run of secretprov left one audit record with the note success, which the report finds in
  // the list of the secret profile.
  EXPECT_NE(rep.out.find("\"note\": \"success\",\n      \"count\": 1"), std::string::npos) << rep.out;
  EXPECT_EQ(rep.out.find(marker), std::string::npos);
}

// --- import, provision, report ---------------------------------------------------------

TEST_F(ProvctlTest, BoardsProvisionFromAnImportAndTheReportCountsThemAndFlagsAPlantedDuplicate) {
  PROV_REQUIRE_PATH_SEAM();
  const RunResult imp = import_text(
      "batch,mac\nQ20250101000001,90:A9:F7:F0:80:01\nQ20250101000002,90:A9:F7:F0:80:02\nA-03,90:A9:F7:F0:80:"
      "03\n",
      {"--profile", "a"});
  ASSERT_EQ(imp.exit_code, 0) << imp.err;
  // Each call sets up a new station, so each label is provisioned on a board of its own and only
  // Redis is shared. The complete network file is compared with the expected one. The assertion on
  // the time-out leaves only the lambda; the test itself would go on.
  auto provision = [&](const std::string& label, const std::string& mac) {
    provtest::e2e::Station station;
    RunOptions o;
    o.env = station.env(redis_.port());
    o.args = {label};
    const RunResult r = provtest::run_program(provtest::program_path("macprov-basic-a"), o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(station.board().interfaces(), provtest::e2e::written_file(prov::kProfileBasicA, mac));
  };
  // The labels come in different forms, SN: before a serial and batch= before another batch
  // number. Both have to lead to the batch as import stored it.
  provision("SN:Q20250101000001", "90:A9:F7:F0:80:01");
  provision("SN:Q20250101000002", "90:A9:F7:F0:80:02");
  provision("batch=A-03", "90:A9:F7:F0:80:03");

  RunResult r = provctl({"--profile", "a", "report", "--format", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"records\": 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"note\": \"legacy\",\n      \"count\": 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"findings\": []"), std::string::npos) << r.out;
  // Records and mapping agree at this point, so both commands end with 0. The duplicate planted
  // next is then the only cause of the status 1 that follows.
  EXPECT_EQ(provctl({"--profile", "a", "check"}).exit_code, 0);

  // A duplicate planted by hand: a fourth batch given the first board's MAC.
  redis_.cmd({"HSET", kPoolQ, "DUP-4", "90:A9:F7:F0:80:01"});
  // check sees the duplicate in the mapping before any board has used it. The report works from
  // the audit records, so it can flag the MAC only after the board below has been provisioned with
  // DUP-4.
  EXPECT_EQ(provctl({"--profile", "a", "check"}).exit_code, 1);
  provision("batch=DUP-4", "90:A9:F7:F0:80:01");
  r = provctl({"--profile", "a", "report", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("summary,records,4,"), std::string::npos) << r.out;
  // The times are those of the test run, so they are matched by pattern: 19 characters, as in
  // 2025-01-01 08:00:00. The empty columns at the start belong to other sections, since all
  // sections share one header.
  const std::regex dup(
      "findings,,,,,,mac-two-batches,90:A9:F7:F0:80:01,Q20250101000001,[0-9: -]{19},DUP-4,,[0-9: -]{19},");
  EXPECT_TRUE(std::regex_search(r.out, dup)) << r.out;
  r = provctl({"--profile", "a", "report"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("mac-two-batches"), std::string::npos) << r.out;

  // One batch's own history.
  r = provctl({"--profile", "a", "report", "--batch", "A-03", "--format", "csv", "--section", "history"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Matched as a whole: with one section chosen the output has the header of that section and a
  // single row, without the summary and without the columns of other sections.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("time,batch,mac,note\n[0-9: -]{19},A-03,90:A9:F7:F0:80:03,legacy\n")))
      << r.out;
}

TEST_F(ProvctlTest, ReportCountsPerDayAndNoteWithinTheWindowAndFlagsWhatDiffers) {
  // B2 is mapped to a MAC other than the one in its record, and B3 has a record but no mapping. B1
  // agrees and must give no finding.
  redis_.cmd({"HSET", kPoolQ, "B1", "90:A9:F7:F0:90:01", "B2", "90:A9:F7:F0:90:99"});
  // Two records on the first day and one on the second; auto-loop twice and legacy once. The last
  // entry cannot be read as a record, so it counts as malformed and not among the three records.
  for (const char* rec :
       {"ts_cn=2025-01-01 08:00:00 batch=B1 mac=90:A9:F7:F0:90:01 note=legacy",
        "ts_cn=2025-01-01 09:00:00 batch=B2 mac=90:A9:F7:F0:90:02 note=auto-loop",
        "ts_cn=2025-01-02 10:00:00 batch=B3 mac=90:A9:F7:F0:90:03 note=auto-loop", "not a record"}) {
    redis_.cmd({"LPUSH", kAuditQ, rec});
  }
  RunResult r = provctl({"report", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 1);
  for (const char* line :
       {"section,name,value,day,count,note,kind,mac,batch,time,other_batch,other_mac,other_time,detail\n",
        "summary,records,3,", "summary,malformed,1,", "per_day,,,2025-01-01,2,", "per_day,,,2025-01-02,1,",
        "per_note,,,,2,auto-loop,", "per_note,,,,1,legacy,", "findings,,,,,,malformed,,,,,,,not a record\n",
        "findings,,,,,,differs-from-mapping,90:A9:F7:F0:90:02,B2,2025-01-01 09:00:00,,90:A9:F7:F0:90:99,,",
        "findings,,,,,,not-in-mapping,90:A9:F7:F0:90:03,B3,2025-01-02 10:00:00,"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // A date without a time stands for the whole day at both ends: from and until the same day still
  // includes the record of 10:00.
  r = provctl({"report", "--since", "2025-01-02", "--until", "2025-01-02", "--format", "csv"});
  EXPECT_NE(r.out.find("summary,records,1,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("per_day,,,2025-01-01"), std::string::npos) << r.out;
  // With a time the limit is exact. The record of 08:00 is inside and the one of 09:00 outside,
  // which leaves one.
  r = provctl({"report", "--until", "2025-01-01 08:30:00", "--format", "json"});
  EXPECT_NE(r.out.find("\"records\": 1"), std::string::npos) << r.out;
  r = provctl({"report", "--since", "yesterday"});
  EXPECT_EQ(r.exit_code, 2);
  // The table lines up its columns.
  r = provctl({"report"});
  EXPECT_NE(r.out.find("\n  day        count\n  2025-01-01     2\n  2025-01-02     1\n"), std::string::npos)
      << r.out;
}

TEST_F(ProvctlTest, ReportGivesOneSectionOrTheRecordsThemselvesAndListsAsArrays) {
  redis_.cmd({"HSET", kPoolQ, "B1", "90:A9:F7:F0:90:01"});
  for (const char* rec :
       {"ts_cn=2025-01-01 08:00:00 batch=B1 mac=90:A9:F7:F0:90:01 note=legacy",
        "ts_cn=2025-01-02 10:00:00 batch=B3 mac=90:A9:F7:F0:90:03 note=auto-loop", "not, \"a record"}) {
    // LPUSH puts each record at the head of the list, so the list runs from the newest to the
    // oldest. The expected outputs below run the other way, oldest first.
    redis_.cmd({"LPUSH", kAuditQ, rec});
  }
  RunResult r = provctl({"report", "--format", "csv", "--section", "per_day"});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the findings still decide the status
  // A single section has its own short header. The output has no trace of the findings, and the
  // status tells of them all the same.
  EXPECT_EQ(r.out, "day,count\n2025-01-01,1\n2025-01-02,1\n");
  r = provctl({"report", "--format", "json", "--section", "per_note"});
  EXPECT_EQ(r.out,
            "{\n  \"per_note\": [\n    {\n      \"note\": \"auto-loop\",\n      \"count\": 1\n    },\n"
            "    {\n      \"note\": \"legacy\",\n      \"count\": 1\n    }\n  ]\n}\n");
  r = provctl({"report", "--section", "nope"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "provctl: report: --section nope: no such section (summary, per_day, per_note, findings)\n");

  r = provctl({"report", "--records", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The malformed entry holds a comma and a quote, so the CSV field is quoted and the inner quote
  // doubled. Its other columns are empty, while they are null in the JSON form.
  EXPECT_EQ(r.out,
            "time,batch,mac,note,malformed\n"
            "2025-01-01 08:00:00,B1,90:A9:F7:F0:90:01,legacy,\n"
            "2025-01-02 10:00:00,B3,90:A9:F7:F0:90:03,auto-loop,\n"
            ",,,,\"not, \"\"a record\"\n");
  // The record of the first day is left out by the window. The malformed one stays, as it has no
  // time that could place it outside.
  r = provctl({"report", "--records", "--since", "2025-01-02", "--format", "json"});
  EXPECT_EQ(r.out,
            "{\n  \"records\": [\n"
            "    {\"time\":\"2025-01-02 "
            "10:00:00\",\"batch\":\"B3\",\"mac\":\"90:A9:F7:F0:90:03\",\"note\":\"auto-loop\","
            "\"malformed\":null},\n"
            "    {\"time\":null,\"batch\":null,\"mac\":null,\"note\":null,\"malformed\":\"not, \\\"a "
            "record\"}\n  ]\n}\n");
  // An empty window is an empty array.
  r = provctl({"report", "--records", "--since", "2030-01-01", "--format", "json", "--batch", "B9"});
  EXPECT_EQ(r.out, "{\n  \"records\": []\n}\n");

  // A list in a summary is an array, not a string of words.
  r = provctl({"check", "--all-pools", "--format", "json"});
  EXPECT_NE(r.out.find("\"pools\": [\n      \"batch_sn_mapping_qib\",\n      \""), std::string::npos)
      << r.out;
  // --help says what the exit status means.
  r = provctl({"report", "--help"});
  EXPECT_NE(r.out.find("Exit status: 0 nothing found, 1 findings"), std::string::npos) << r.out;
}

// Names that look like numbers stay texts in every form: an audit list, a batch and a note
// named 2024, one of 25 digits (past any integer), one in Chinese (shown escaped).
struct TypedListCase {
  // The same two records are reported from a list with this name; what varies is only how the name
  // of the list looks.
  const char* name;
  std::string list;
  std::string shown;  // the list as the report names it
};

void PrintTo(const TypedListCase& c, std::ostream* os) {
  *os << c.name;
}

class ReportTypedOutput : public ProvctlTest, public ::testing::WithParamInterface<TypedListCase> {};

TEST_P(ReportTypedOutput, KeepsEveryTextATextInTableCsvAndJson) {
  const TypedListCase& c = GetParam();
  // Too long for a 64-bit integer, which has at most 20 digits. If it were taken for a number
  // anywhere on the way, digits would be lost or the form would change.
  const std::string digits25 = "1234567890123456789012345";
  redis_.cmd({"HSET", kPoolQ, "2024", "90:A9:F7:F0:92:01"});
  redis_.cmd({"LPUSH", c.list, "ts_cn=2025-01-01 08:00:00 batch=2024 mac=90:A9:F7:F0:92:01 note=2024"});
  // This record has no note, which the report counts under an empty note. Its batch has no mapping
  // either, and that is the one finding expected below.
  redis_.cmd({"LPUSH", c.list, "ts_cn=2025-01-01 09:00:00 batch=" + digits25 + " mac=90:A9:F7:F0:92:02"});

  RunResult r = provctl({"--audit-key", c.list, "report", "--format", "json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the 25-digit batch is in no mapping
  EXPECT_EQ(r.err, "");
  nlohmann::json j;
  // The output is parsed and not searched as text, so that the type of each value can be compared:
  // a JSON string "2024" is not equal to the number 2024. Counts have to be numbers, and names
  // have to be strings.
  ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
  EXPECT_EQ(j["summary"]["list"], nlohmann::json(c.shown)) << r.out;
  EXPECT_EQ(j["summary"]["records"], nlohmann::json(2U));
  EXPECT_EQ(j["summary"]["malformed"], nlohmann::json(0U));
  EXPECT_EQ(j["per_day"], nlohmann::json::parse(R"([{"day": "2025-01-01", "count": 2}])"));
  EXPECT_EQ(j["per_note"],
            nlohmann::json::parse(R"([{"note": "", "count": 1}, {"note": "2024", "count": 1}])"));
  ASSERT_EQ(j["findings"].size(), 1U) << r.out;
  EXPECT_EQ(j["findings"][0]["kind"], "not-in-mapping");
  EXPECT_EQ(j["findings"][0]["batch"], nlohmann::json(digits25));

  r = provctl({"--audit-key", c.list, "report", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("\nsummary,list," + c.shown + ",,,,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nper_note,,,,1,2024,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(",not-in-mapping,90:A9:F7:F0:92:02," + digits25 + ",2025-01-01 09:00:00,"),
            std::string::npos)
      << r.out;

  r = provctl({"--audit-key", c.list, "report"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Compared from the start of the output. In the table below it, the row of the empty note has
  // blanks where the name would be and keeps its count in line with the others.
  EXPECT_EQ(r.out.rfind("list: " + c.shown + "\nrecords: 2\n", 0), 0U) << r.out;
  EXPECT_NE(r.out.find("\n  note count\n           1\n  2024     1\n"), std::string::npos) << r.out;
}

// The bytes of the third name lie outside ASCII and are written out as \x and two digits, in JSON
// too, where the backslash then belongs to the text of the value.
INSTANTIATE_TEST_SUITE_P(Lists, ReportTypedOutput,
                         ::testing::Values(TypedListCase{"AYear", "2024", "2024"},
                                           TypedListCase{"TwentyFiveDigits", "1234567890123456789012345",
                                                         "1234567890123456789012345"},
                                           TypedListCase{"Chinese", "\xE5\xAE\xA1\xE8\xAE\xA1",
                                                         "\\xE5\\xAE\\xA1\\xE8\\xAE\\xA1"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A board pushes its record again after a fail-over: the same text twice in both lists,
// other boards' records between. It is one board event, and no finding.
TEST_F(ProvctlTest, ReportCountsARecordPushedTwiceOnce) {
  redis_.cmd({"HSET", kPoolQ, "R1", "90:A9:F7:F0:91:01", "R2", "90:A9:F7:F0:91:02"});
  const std::string twice = "ts_cn=2025-01-01 08:00:00 batch=R1 mac=90:A9:F7:F0:91:01 note=legacy";
  // Four pushes with one text repeated, so three events. The repeat does not follow the first
  // directly; comparing each record only with its neighbour would miss it. The last one differs
  // from the first by a single second and has to be counted.
  for (const std::string& rec :
       {twice, std::string("ts_cn=2025-01-01 08:00:03 batch=R2 mac=90:A9:F7:F0:91:02 note=legacy"), twice,
        // The same board provisioned once more a second later is another event.
        std::string("ts_cn=2025-01-01 08:00:01 batch=R1 mac=90:A9:F7:F0:91:01 note=legacy")}) {
    redis_.cmd({"LPUSH", kAuditQ, rec});
  }
  // The list of the one batch holds the same text twice and nothing else, so the report with
  // --batch has one record and one line of history. The later event of R1 was pushed to the common
  // list only.
  redis_.cmd({"LPUSH", std::string(kAuditQ) + ":R1", twice});
  redis_.cmd({"LPUSH", std::string(kAuditQ) + ":R1", twice});
  RunResult r = provctl({"report", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nsummary,records,3,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nsummary,findings,0,"), std::string::npos) << r.out;
  r = provctl({"report", "--batch", "R1", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nsummary,records,1,"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "\nhistory,"), 1U) << r.out;
}

// Any board account can push any record: one whose batch is 2 MiB long (or that is longer
// than a board writes) is malformed, counted and shown by its start, and the rest of the
// trail is reported as ever.
TEST_F(ProvctlTest, ReportCountsAHugeRecordAsMalformedAndReportsTheRest) {
  // 2 << 20 is 2097152 characters. The record has the right form otherwise, so its length is the
  // only thing that makes it malformed. The other long one is far shorter, with a note of 300
  // characters.
  const std::string huge =
      "ts_cn=2025-01-01 08:00:00 batch=" + std::string(2 << 20, 'H') + " mac=90:A9:F7:F0:90:01";
  const std::string long_note =
      "ts_cn=2025-01-01 08:00:00 batch=L1 mac=90:A9:F7:F0:90:02 note=" + std::string(300, 'n');
  redis_.cmd({"LPUSH", kAuditQ, "ts_cn=2025-01-01 08:00:00 batch=B1 mac=90:A9:F7:F0:90:03 note=legacy"});
  redis_.cmd({"LPUSH", kAuditQ, huge});
  redis_.cmd({"LPUSH", kAuditQ, long_note});
  redis_.cmd({"LPUSH", kAuditQ, "ts_cn=2025-01-01 09:00:00 batch=B2 mac=90:A9:F7:F0:90:04 note=legacy"});
  // The two good records are given matching mappings, which leaves the malformed ones as the only
  // findings and the only cause of status 1.
  redis_.cmd({"HSET", kPoolQ, "B1", "90:A9:F7:F0:90:03", "B2", "90:A9:F7:F0:90:04"});
  const RunResult r = provctl({"report", "--format", "csv"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  for (const char* line : {"\nsummary,records,2,", "\nsummary,malformed,2,", "\nper_note,,,,2,legacy,"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out.substr(0, 2000);
  }
  EXPECT_NE(r.out.find(",malformed,,,,,,,ts_cn=2025-01-01 08:00:00 batch=HHHH"), std::string::npos);
  // Two malformed records, one of them above 2 MiB, must fit with the rest of the report in 8000
  // bytes. The message in the loop above is cut as well, so that a failure does not print
  // megabytes.
  EXPECT_LT(r.out.size(), 8000U) << "a malformed record is shown by its start only";
}

// --batch is read as import reads a batch; a batch that no record and no mapping row holds
// is said, and is a finding.
struct ReportBatchCase {
  // One command line against the same prepared data. The error text is compared as a whole, the
  // output only for the pieces listed, so an empty list leaves the output unchecked.
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;
  std::vector<std::string> out_has;
};

void PrintTo(const ReportBatchCase& c, std::ostream* os) {
  *os << c.name;
}

class ReportBatch : public ProvctlTest, public ::testing::WithParamInterface<ReportBatchCase> {};

TEST_P(ReportBatch, ReadsTheBatchAsImportDoes) {
  const ReportBatchCase& c = GetParam();
  // Three kinds of batch: a serial with a mapping and records, MAPPED-1 known only from the hash,
  // and LEGACY-1 known only from a string key. The last two must be told apart from a batch that
  // nothing holds.
  redis_.cmd({"HSET", kPoolQ, "Q20270104000250", "90:A9:F7:F0:93:01", "MAPPED-1", "90:A9:F7:F0:93:02"});
  redis_.cmd({"SET", "batch_sn_mapping_qib:LEGACY-1", "90:A9:F7:F0:93:03"});
  // The record stands in the list of its batch and in the common one. A report with --batch reads
  // the list of the batch, so it counts one record and not two.
  redis_.cmd({"LPUSH", std::string(kAuditQ) + ":Q20270104000250",
              "ts_cn=2027-01-04 08:00:00 batch=Q20270104000250 mac=90:A9:F7:F0:93:01 note=legacy"});
  redis_.cmd({"LPUSH", kAuditQ,
              "ts_cn=2027-01-04 08:00:00 batch=Q20270104000250 mac=90:A9:F7:F0:93:01 note=legacy"});
  const RunResult r = provctl(c.args);
  EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
  EXPECT_EQ(r.err, c.err);
  for (const std::string& text : c.out_has)
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// The status follows what is known of the batch: 0 if it has records or at least a mapping, 1 if
// nothing holds it, 2 if no label could carry it. Profile b leaves the small q as it is, so it
// looks for another key than the default profile would; the hint then names the list that does
// hold the record.
INSTANTIATE_TEST_SUITE_P(
    Batches, ReportBatch,
    ::testing::Values(
        ReportBatchCase{
            "LowerCaseSerial",
            {"report", "--batch", "q20270104000250", "--format", "csv"},
            0,
            "",
            {"summary,list,mac_batch_audit_qib:Q20270104000250,", "\nsummary,records,1,", "\nhistory,"}},
        ReportBatchCase{"NothingHoldsIt",
                        {"report", "--batch", "q20270104000999", "--format", "csv"},
                        1,
                        "provctl: report: no audit record and no mapping row holds batch Q20270104000999\n",
                        {"\nsummary,records,0,"}},
        ReportBatchCase{"NothingHoldsItInTheRecordsList",
                        {"report", "--records", "--batch", "NONE-1", "--format", "json"},
                        1,
                        "provctl: report: no audit record and no mapping row holds batch NONE-1\n",
                        {"{\n  \"records\": []\n}\n"}},
        ReportBatchCase{
            "OnlyTheMappingHoldsIt",
            {"report", "--batch", "MAPPED-1"},
            0,
            "provctl: report: no audit record holds batch MAPPED-1; the mapping holds it (no board "
            "provisioned with it yet)\n",
            {"records"}},
        ReportBatchCase{
            "OnlyAStringKeyHoldsIt",
            {"report", "--batch", "LEGACY-1"},
            0,
            "provctl: report: no audit record holds batch LEGACY-1; the mapping holds it (no board "
            "provisioned with it yet)\n",
            {"records"}},
        ReportBatchCase{"NoBatchALabelCarries",
                        {"report", "--batch", "Q2027 0104"},
                        2,
                        "provctl: report: --batch Q2027 0104: not a batch number a label can carry (A-Z a-z "
                        "0-9 _ - only)\n",
                        {}},
        // Another profile reads the serial with its own letter: the list of full, a and c.
        ReportBatchCase{"AnotherProfilesListHoldsIt",
                        {"--profile", "b", "report", "--batch", "q20270104000250"},
                        1,
                        "provctl: report: no audit record and no mapping row holds batch q20270104000250\n"
                        "provctl: report: list mac_batch_audit_xw:q20270104000250 is empty, but "
                        "mac_batch_audit_qib:Q20270104000250 holds 1 record (--profile full, a or c)\n",
                        {"records"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A report or check of an empty list or pool names another profile's that holds data: the
// wrong --profile is not silent. Only a line on standard error: the output and the status
// are the report's own.
struct EmptyKeyCase {
  // One report or check, with or without data under the keys of other profiles. Status and error
  // text are exact; of the output the test asks only that there is some.
  const char* name;
  std::vector<std::string> args;
  // False leaves the database empty, for the cases where there is no other key to name and
  // standard error must stay empty.
  bool planted;
  int status;
  std::string err;
};

void PrintTo(const EmptyKeyCase& c, std::ostream* os) {
  *os << c.name;
}

class EmptyListOrPool : public ProvctlTest, public ::testing::WithParamInterface<EmptyKeyCase> {};

TEST_P(EmptyListOrPool, NamesAnotherProfilesKeyThatHoldsData) {
  const EmptyKeyCase& c = GetParam();
  if (c.planted) {
    // Two entries in the hash and one string key make the 3 entries named in the hint, so both
    // kinds are counted. The secret pool has one, which checks the singular.
    redis_.cmd({"HSET", kPoolQ, "Q1", "90:A9:F7:F0:94:01", "Q2", "90:A9:F7:F0:94:02"});
    redis_.cmd({"SET", "batch_sn_mapping_qib:Q3", "90:A9:F7:F0:94:03"});
    redis_.cmd({"HSET", kPoolK, "K1", "90A9F7F09404:secret"});
    for (const char* batch : {"Q1", "Q2"}) {
      // The second character of the batch is used as the last digit of the MAC, so Q1 is recorded
      // with the MAC ending in 01 and Q2 with 02, as they are mapped. The records therefore give
      // no findings.
      redis_.cmd({"LPUSH", kAuditQ,
                  std::string("ts_cn=2027-01-04 08:00:00 batch=") + batch + " mac=90:A9:F7:F0:94:0" +
                      batch[1] + " note=legacy"});
    }
  }
  const RunResult r = provctl(c.args);
  EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_FALSE(r.out.empty());
}

// The hint needs two things: the key asked for is empty, and another profile's key holds data.
// check --all-pools gives none although profile b's own pool is empty, because the others are part
// of its report.
INSTANTIATE_TEST_SUITE_P(
    Profiles, EmptyListOrPool,
    ::testing::Values(
        EmptyKeyCase{
            "ReportOfAnEmptyList",
            {"--profile", "b", "report"},
            true,
            0,
            "provctl: report: list mac_batch_audit_xw is empty, but mac_batch_audit_qib holds 2 records "
            "(--profile full, a or c)\n"},
        EmptyKeyCase{
            "ReportAsJson",
            {"--profile", "b", "report", "--format", "json"},
            true,
            0,
            "provctl: report: list mac_batch_audit_xw is empty, but mac_batch_audit_qib holds 2 records "
            "(--profile full, a or c)\n"},
        EmptyKeyCase{"CheckOfAnEmptyPool",
                     {"--profile", "b", "check"},
                     true,
                     0,
                     "provctl: check: pool batch_sn_mapping_xw is empty, but batch_sn_mapping_qib holds 3 "
                     "entries (--profile full, a or c) and batch_sn_mapping_kq holds 1 entry (--profile "
                     "secret)\n"},
        EmptyKeyCase{"CheckOfAPoolNamedByHand",
                     {"--profile", "secret", "--pool", "empty_pool", "check"},
                     true,
                     0,
                     "provctl: check: pool empty_pool is empty, but batch_sn_mapping_qib holds 3 entries "
                     "(--profile full, a or c) and batch_sn_mapping_kq holds 1 entry (--profile secret)\n"},
        EmptyKeyCase{"ReportOfAListThatHoldsRecords", {"report"}, true, 0, ""},
        EmptyKeyCase{"CheckOfAPoolThatHoldsEntries", {"check"}, true, 0, ""},
        EmptyKeyCase{"CheckOfEveryPool", {"--profile", "b", "check", "--all-pools"}, true, 0, ""},
        EmptyKeyCase{"NothingAnywhere", {"--profile", "b", "report"}, false, 0, ""},
        EmptyKeyCase{"NothingAnywhereToCheck", {"--profile", "b", "check"}, false, 0, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An account that may read only its own profile's keys (and not HEXISTS, as the station's
// account): the report and the check are what they were, the hint about other keys is
// left out, never an error.
TEST_F(ProvctlTest, AnAccountThatMayNotReadOtherProfilesKeysIsReportedAsEver) {
  // All commands are taken away first and then the few that are needed are given back. The pool of
  // profile b is open for those commands, its audit lists are for reading only, and the keys of
  // the other profiles match neither pattern. The last part of the ACL is therefore what the hint
  // would run into.
  redis_.cmd({"ACL",
              "SETUSER",
              "narrow",
              "on",
              ">narrow-pw",
              "-@all",
              "+hget",
              "+hscan",
              "+hlen",
              "+get",
              "+exists",
              "+scan",
              "+llen",
              "+lrange",
              "+ping",
              "+select",
              "+info",
              "+role",
              "+acl|whoami",
              "~batch_sn_mapping_xw*",
              "%R~mac_batch_audit_xw*"});
  // Data under another profile's keys, which would bring out the hint for an account that may read
  // them. With an empty database the missing hint would prove nothing.
  redis_.cmd({"HSET", kPoolQ, "Q1", "90:A9:F7:F0:95:01"});
  redis_.cmd({"LPUSH", kAuditQ, "ts_cn=2027-01-04 08:00:00 batch=Q1 mac=90:A9:F7:F0:95:01 note=legacy"});
  const std::map<std::string, std::string> narrow = {{"REDIS_USER", "narrow"}, {"REDIS_AUTH", "narrow-pw"}};
  RunResult r = provctl({"--profile", "b", "report"}, std::nullopt, narrow);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = provctl({"--profile", "b", "report", "--batch", "x20270104000001"}, std::nullopt, narrow);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Status 1 comes from the batch that nothing holds, as it would for any account. The capital X
  // shows how profile b reads a serial with its own letter.
  EXPECT_EQ(r.err, "provctl: report: no audit record and no mapping row holds batch X20270104000001\n");
  r = provctl({"--profile", "b", "check", "--format", "csv"}, std::nullopt, narrow);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("NOPERM"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("is empty"), std::string::npos) << r.err;
}

// --- watch --------------------------------------------------------------------------------

// A redis-server of the test's own on a fixed port, so that it can be stopped and started
// again where watch expects it. Started natively (fork and exec) in every build, stopped by
// its PID.
class RestartableRedis {
 public:
  // The port is fixed for the life of the object, so a start after a stop listens where the
  // running watch tries to reconnect. No server runs until start() is called.
  RestartableRedis() : port_(provtest::free_port()) {}
  ~RestartableRedis() { stop(); }
  RestartableRedis(const RestartableRedis&) = delete;
  RestartableRedis& operator=(const RestartableRedis&) = delete;

  // Starts the server and returns only when it answers, or with false after 200 tries. Nothing is
  // saved to disk (--save with an empty value, --appendonly no), so a restarted server comes up
  // empty; the watch test depends on that. A second start without a stop between would lose the
  // PID of the first server.
  bool start() {
    const std::string server = server_path();
    std::vector<std::string> args = {server,
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_.path(),
                                     "--logfile",
                                     dir_.path() + "/redis.log"};
    pid_ = ::fork();
    if (pid_ == 0) {
      // execv needs an array of writable pointers that ends with a null pointer. The strings in
      // args belong to the child's copy of the memory and live until the new program takes over.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(server.c_str(), argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      // cmd() returns its own text when it cannot connect, so this loop also covers the time
      // before the port is open. Waiting for PONG, and not just for a connection, means that the
      // server already handles commands.
      if (cmd({"PING"}) == "PONG") return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // Can be called again without effect, since pid_ goes back to -1. The destructor relies on that
  // after a test has stopped the server itself. SIGKILL gives watch a connection that breaks
  // without any goodbye.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  // Opens a connection for each call and closes it again, so no old connection has to be repaired
  // after a restart. The lengths are passed along with the pointers, which lets an argument hold
  // any byte. Failures are returned as text and do not fail the test here.
  std::string cmd(const std::vector<std::string>& argv) {
    timeval tv{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    std::string text = "(connect-failed)";
    if (c != nullptr && c->err == 0) {
      std::vector<const char*> av;
      std::vector<size_t> lens;
      for (const auto& a : argv) {
        av.push_back(a.data());
        lens.push_back(a.size());
      }
      auto* r =
          static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(av.size()), av.data(), lens.data()));
      // Only replies with a text have str set; a number, such as the new length after LPUSH, or a
      // missing reply becomes "(other)". The text is copied because the reply is freed on the next
      // line.
      text = r != nullptr && r->str != nullptr ? std::string(r->str, r->len) : "(other)";
      if (r != nullptr) freeReplyObject(r);
    }
    if (c != nullptr) redisFree(c);
    return text;
  }
  // Returns an empty string if none of the paths exists. The tests ask this before they call
  // start(), which would otherwise have no program to run.
  static std::string server_path() {
    for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server", "/usr/sbin/redis-server"}) {
      if (provtest::exists(p)) return p;
    }
    return {};
  }

 private:
  int port_;
  pid_t pid_ = -1;
  TempDir dir_;
};

TEST(ProvctlWatch, SeesNewRecordsFlagsADuplicateAtOnceAndSurvivesARestart) {
  if (RestartableRedis::server_path().empty()) GTEST_SKIP() << "redis-server is not installed";
  RestartableRedis redis;
  ASSERT_TRUE(redis.start());
  // Pushed before watch starts, so it belongs to the history: it must not be counted as new, but
  // its MAC has to be remembered for the comparison at the end.
  redis.cmd({"LPUSH", kAuditQ, "ts_cn=2025-01-01 08:00:00 batch=OLD mac=90:A9:F7:F0:A0:01 note=legacy"});
  RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis.port())}};
  o.args = {"watch", "--interval", "0.2"};
  o.timeout = 120s;
  Process watch(provtest::program_path("provctl"), o);
  // Waits until the history has been read. A record pushed earlier than this could be taken for
  // part of it, and the count of new records would then be wrong.
  ASSERT_TRUE(watch.wait_for_output("(1 records so far)", 10s, true)) << watch.err_so_far();

  redis.cmd({"LPUSH", kAuditQ, "ts_cn=2025-01-01 08:10:00 batch=N1 mac=90:A9:F7:F0:A0:02 note=auto-loop"});
  ASSERT_TRUE(watch.wait_for_output("2025-01-01 08:10:00  N1", 10s)) << watch.out_so_far();

  redis.stop();
  // The loss must have been noticed before the server comes back. If it returned between two
  // polls, the messages about losing and regaining it might not appear.
  ASSERT_TRUE(watch.wait_for_output("lost the mapping service", 10s, true)) << watch.err_so_far();
  ASSERT_TRUE(redis.start());
  ASSERT_TRUE(watch.wait_for_output("reconnected to the mapping service", 20s, true)) << watch.err_so_far();
  // The restarted server lost the list; a record for another batch with OLD's MAC is
  // flagged against what was read before the restart.
  redis.cmd({"LPUSH", kAuditQ, "ts_cn=2025-01-01 09:05:00 batch=N2 mac=90:A9:F7:F0:A0:01 note=auto-loop"});
  ASSERT_TRUE(watch.wait_for_output(
      "DUPLICATE MAC: MAC 90:A9:F7:F0:A0:01 recorded for batch OLD and for batch N2", 10s))
      << watch.out_so_far();

  ::kill(watch.pid(), SIGTERM);
  const RunResult r = watch.wait(10s);
  EXPECT_FALSE(r.timed_out);
  // Status 1 because a duplicate was flagged, even though watch was ended by a signal. The test
  // with SIGINT and no duplicate ends with 0.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // One record for the hour from 08:00: only N1 was new, while OLD from the same hour was history.
  // The final summary counts N1 and N2 and leaves OLD out in the same way.
  EXPECT_NE(r.out.find("-- hour 2025-01-01 08:00: 1 records\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("new_records: 2\nflagged: 1\nreconnects: 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  2025-01-01 08:00     1\n  2025-01-01 09:00     1\n"), std::string::npos) << r.out;
}

TEST(ProvctlWatch, PrintsJsonLinesAndEndsCleanlyOnSigint) {
  if (RestartableRedis::server_path().empty()) GTEST_SKIP() << "redis-server is not installed";
  RestartableRedis redis;
  ASSERT_TRUE(redis.start());
  RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis.port())}};
  o.args = {"watch", "--format", "json", "--interval", "0.2"};
  Process watch(provtest::program_path("provctl"), o);
  // In this format the notice is an event on standard output, so the wait looks there and not on
  // standard error. It also marks the moment from which a pushed record is new.
  ASSERT_TRUE(watch.wait_for_output("\"event\":\"notice\"", 10s)) << watch.out_so_far() << watch.err_so_far();
  redis.cmd({"LPUSH", kAuditQ, "ts_cn=2025-01-01 08:10:00 batch=N1 mac=90:A9:F7:F0:A0:02 note=auto-loop"});
  ASSERT_TRUE(watch.wait_for_output("\"batch\":\"N1\"", 10s)) << watch.out_so_far();
  ::kill(watch.pid(), SIGINT);
  const RunResult r = watch.wait(10s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each event is one complete line with its line end, which lets a reader take the output apart
  // line by line while watch is running. The empty detail is written out and not left away.
  EXPECT_NE(r.out.find("{\"event\":\"record\",\"time\":\"2025-01-01 "
                       "08:10:00\",\"batch\":\"N1\",\"mac\":\"90:A9:F7:F0:A0:02\","
                       "\"note\":\"auto-loop\",\"detail\":\"\"}\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"event\":\"summary\",\"new_records\":1,\"flagged\":0,\"reconnects\":0"),
            std::string::npos)
      << r.out;
}

TEST(ProvctlWatch, ShowsARecordPushedTwiceOnce) {
  if (RestartableRedis::server_path().empty()) GTEST_SKIP() << "redis-server is not installed";
  RestartableRedis redis;
  ASSERT_TRUE(redis.start());
  // The first record is read with the history and the second arrives later, so a repeat of each
  // tests a different memory: the one built at the start and the one built while running.
  const std::string old_rec = "ts_cn=2025-01-01 08:00:00 batch=OLD mac=90:A9:F7:F0:A0:01 note=legacy";
  const std::string new_rec = "ts_cn=2025-01-01 08:00:04 batch=N1 mac=90:A9:F7:F0:A0:02 note=auto-loop";
  redis.cmd({"LPUSH", kAuditQ, old_rec});
  RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis.port())}};
  o.args = {"watch", "--format", "json", "--interval", "0.2"};
  Process watch(provtest::program_path("provctl"), o);
  ASSERT_TRUE(watch.wait_for_output("\"event\":\"notice\"", 10s)) << watch.out_so_far() << watch.err_so_far();
  // Both pushed again after a fail-over, one of them read with the history.
  for (const auto& rec : {new_rec, old_rec, new_rec}) redis.cmd({"LPUSH", kAuditQ, rec});
  // A record for another batch, pushed last. Once it shows, the repeated ones before it in the
  // list have had their turn, and it can be judged that they were not shown; without it the test
  // could end too early.
  redis.cmd({"LPUSH", kAuditQ, "ts_cn=2025-01-01 08:00:09 batch=N2 mac=90:A9:F7:F0:A0:03 note=auto-loop"});
  ASSERT_TRUE(watch.wait_for_output("\"batch\":\"N2\"", 10s)) << watch.out_so_far();
  ::kill(watch.pid(), SIGINT);
  const RunResult r = watch.wait(10s);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  // N1 was pushed twice and shows once. OLD does not show at all, since its text was already part
  // of the history. The summary agrees with two new records, N1 and N2, and nothing flagged.
  EXPECT_EQ(count_of(r.out, "\"batch\":\"N1\""), 1U) << r.out;
  EXPECT_EQ(count_of(r.out, "\"batch\":\"OLD\""), 0U) << r.out;
  EXPECT_NE(r.out.find("{\"event\":\"summary\",\"new_records\":2,\"flagged\":0,"), std::string::npos)
      << r.out;
}

}  // namespace
