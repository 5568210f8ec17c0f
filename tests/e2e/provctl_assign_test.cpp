// provctl blocks and assign against a real redis-server: a fresh block, a second list
// continuing after the first, a list repeated (every batch kept, nothing written), a batch
// imported by hand, addresses already in use in another pool, a list larger than the
// blocks, a lost mark, import's refusal of a MAC inside a block, and assigns at 20
// stations at once over two profiles.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "serve_e2e.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using provtest::Process;
using provtest::RedisServer;
using provtest::RunOptions;
using provtest::RunResult;
using provtest::TempDir;

constexpr const char kPoolQ[] = "batch_sn_mapping_qib";  // profiles full, a and c
constexpr const char kPoolX[] = "batch_sn_mapping_xw";   // profile b
constexpr const char kBlocks[] = "mac_blocks";
constexpr const char kBlock[] = "90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF";

// n batch numbers from first on ("Q20250101000001" ...), one a line.
std::string batch_list(int first, int n, char letter = 'Q') {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "%c2025010100%04d\n", letter, i);
    out += b;
  }
  return out;
}

std::string batch(int i, char letter = 'Q') {
  std::string s = batch_list(i, 1, letter);
  s.pop_back();
  return s;
}

// The labels' lines of the batches first.. with the MACs from the block's offset on.
std::string labels(int first, int n, int offset, const char* state, char letter = 'Q') {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char line[96];
    const int a = offset + i;
    std::snprintf(line, sizeof line, "%s,90:A9:F7:F0:%02X:%02X,%s\n", batch(first + i, letter).c_str(),
                  a >> 8, a & 0xFF, state);
    out += line;
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ProvctlAssign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.available()) GTEST_SKIP() << redis_.why_unavailable();
  }

  RunOptions options(const std::vector<std::string>& args) const {
    RunOptions o;
    o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis_.port())}};
    o.args = args;
    o.timeout = 60s;
    return o;
  }

  RunResult provctl(const std::vector<std::string>& args,
                    std::optional<std::string> stdin_text = std::nullopt) {
    RunOptions o = options(args);
    o.stdin_text = std::move(stdin_text);
    RunResult r = provtest::run_program(provtest::program_path("provctl"), o);
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    return r;
  }

  std::string file_of(const std::string& text) {
    const std::string path = dir_ / ("list" + std::to_string(files_++) + ".txt");
    provtest::write_text(path, text, 0600);
    return path;
  }

  RunResult assign(const std::string& list, const std::string& profile = "a",
                   std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--profile", profile, "assign"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(file_of(list));
    return provctl(args);
  }

  void add_block(const std::string& range = kBlock) {
    const RunResult r = provctl({"blocks", "add", range});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::string mark(const std::string& range = kBlock) { return redis_.cmd({"HGET", kBlocks, range}); }

  RedisServer redis_;
  TempDir dir_;
  int files_ = 0;
};

TEST_F(ProvctlAssign, AFreshBlockHandsOutItsFirstAddressesInOrder) {
  add_block("90:A9:F7:F0:00:00/36");
  const RunResult r = assign(batch_list(1, 3));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "batch,mac,state\n" + labels(1, 3, 0, "assigned"));
  EXPECT_EQ(r.err, "provctl: assign: assigned 3, kept 0, 4093 left in the blocks\n");
  EXPECT_EQ(redis_.cmd({"HGET", kPoolQ, batch(2)}), "90:A9:F7:F0:00:01");
  EXPECT_EQ(mark(), "3");

  const RunResult list = provctl({"blocks", "--format", "csv"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("blocks,90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF,4096,3,4093,0.1\n"), std::string::npos)
      << list.out;
}

TEST_F(ProvctlAssign, ASecondListContinuesAfterTheFirstAndKeepsWhatItMapped) {
  add_block();
  ASSERT_EQ(assign(batch_list(1, 3)).exit_code, 0);
  // Batch 3 again, then two new ones.
  const RunResult r = assign(batch_list(3, 3));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "batch,mac,state\n" + labels(3, 1, 2, "kept") + labels(4, 2, 3, "assigned"));
  EXPECT_EQ(mark(), "5");
  EXPECT_EQ(std::stol(redis_.cmd({"HLEN", kPoolQ})), 5);
}

TEST_F(ProvctlAssign, AListRepeatedKeepsEveryBatchAndWritesNothing) {
  add_block();
  const RunResult first = assign(batch_list(1, 4));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  redis_.reset_stats();
  const RunResult again = assign(batch_list(1, 4));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "batch,mac,state\n" + labels(1, 4, 0, "kept"));
  const auto stats = redis_.commandstats();
  EXPECT_EQ(stats.count("hset"), 0U);
  EXPECT_EQ(mark(), "4");
}

TEST_F(ProvctlAssign, ADryRunPrintsTheSameAndWritesNothing) {
  add_block();
  const RunResult dry = assign(batch_list(1, 2), "a", {"--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "batch,mac,state\n" + labels(1, 2, 0, "assigned"));
  EXPECT_EQ(redis_.cmd({"EXISTS", kPoolQ}), "0");
  EXPECT_EQ(mark(), "0");
  const RunResult real = assign(batch_list(1, 2));
  EXPECT_EQ(real.out, dry.out);
}

TEST_F(ProvctlAssign, ReadsACsvWithABatchColumnFromStandardInputAndWritesTheLabelsAsJson) {
  add_block();
  const std::string out = dir_ / "labels.json";
  const RunResult r = provctl({"--profile", "a", "assign", "--format", "json", "--output", out, "-"},
                              "line,batch,note\n1," + batch(1) + ",x\n2," + batch(2) + ",y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "assigned 2, kept 0, 4094 left in the blocks\n");
  const std::string json = provtest::read_file(out).value_or("");
  EXPECT_NE(json.find("\"batch\": \"" + batch(2) +
                      "\",\n    \"mac\": \"90:A9:F7:F0:00:01\",\n    \"state\": \"assigned\""),
            std::string::npos)
      << json;
}

TEST_F(ProvctlAssign, ABatchImportedByHandKeepsItsMac) {
  add_block();
  const std::string csv = file_of("batch,mac\n" + batch(2) + ",90:A9:F7:E0:00:07\n");
  ASSERT_EQ(provctl({"--profile", "a", "import", csv}).exit_code, 0);
  const RunResult r = assign(batch_list(1, 3));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "batch,mac,state\n" + labels(1, 1, 0, "assigned") + batch(2) +
                       ",90:A9:F7:E0:00:07,kept\n" + labels(3, 1, 1, "assigned"));
  EXPECT_EQ(mark(), "2");
}

TEST_F(ProvctlAssign, ImportRefusesAMacInsideABlockUnlessItsBatchHoldsIt) {
  add_block();
  ASSERT_EQ(assign(batch_list(1, 1)).exit_code, 0);
  // The batch's own MAC again is unchanged; a new batch inside the block is refused.
  const RunResult same = provctl({"--profile", "a", "import", file_of(batch(1) + ",90:A9:F7:F0:00:00\n")});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "pool batch_sn_mapping_qib: read 1, added 0, unchanged 1, replaced 0, refused 0\n");
  const RunResult other = provctl({"--profile", "b", "import", file_of("B7,90:A9:F7:F0:00:09\n")});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err,
            "provctl: import: line 1: batch B7: MAC 90:A9:F7:F0:00:09 is inside the block "
            "90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF, whose addresses provctl assign hands out\n");
  EXPECT_EQ(redis_.cmd({"EXISTS", kPoolX}), "0");
}

TEST_F(ProvctlAssign, AddressesInUseInAnyPoolAreNeverHandedOut) {
  // In use before the block was registered: in profile b's hash and in a string key.
  redis_.cmd({"HSET", kPoolX, "X1", "90:A9:F7:F0:00:01"});
  redis_.cmd({"SET", std::string(kPoolQ) + ":L1", "mac=90-a9-f7-f0-00-03"});
  const RunResult added = provctl({"blocks", "add", kBlock});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out,
            "added 90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF: 4096 addresses, 2 already in use (the first handed "
            "out will "
            "be 90:A9:F7:F0:00:04)\n");
  const RunResult r = assign(batch_list(1, 2));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "batch,mac,state\n" + labels(1, 2, 4, "assigned"));
  EXPECT_EQ(mark(), "6");
  EXPECT_EQ(provctl({"--profile", "a", "check", "--all-pools"}).exit_code, 0);
}

TEST_F(ProvctlAssign, AListLargerThanTheBlocksIsRefusedWhole) {
  add_block("90:A9:F7:F0:00:00-90:A9:F7:F0:00:03");
  ASSERT_EQ(assign(batch_list(1, 3)).exit_code, 0);
  redis_.reset_stats();
  const RunResult r = assign(batch_list(3, 3));  // one kept, two new, one address left
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "provctl: assign: needs 2 addresses, 1 left in the blocks\n");
  EXPECT_EQ(redis_.commandstats().count("hset"), 0U);
  EXPECT_EQ(mark("90:A9:F7:F0:00:00-90:A9:F7:F0:00:03"), "3");
  EXPECT_EQ(std::stol(redis_.cmd({"HLEN", kPoolQ})), 3);
}

TEST_F(ProvctlAssign, ALostMarkIsReportedByCheckAndStopsAssign) {
  add_block();
  ASSERT_EQ(assign(batch_list(1, 3)).exit_code, 0);
  redis_.cmd({"HSET", kBlocks, kBlock, "1"});  // an old copy of the marks
  const RunResult r = assign(batch_list(4, 1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err,
      "provctl: assign: the block 90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF has handed out 1 addresses, but "
      "90:A9:F7:F0:00:02 in it is in use: its mark was lost (an old copy of the mapping service restored?); "
      "nothing written\n");
  EXPECT_EQ(redis_.cmd({"HEXISTS", kPoolQ, batch(4)}), "0");

  const RunResult check = provctl({"--profile", "b", "check", "--format", "csv"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("lost_marks,90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF,1,90:A9:F7:F0:00:02"),
            std::string::npos)
      << check.out;
}

TEST_F(ProvctlAssign, BlocksRefusesWhatCannotBeABlockAndRemovesOnlyAnUnusedOne) {
  add_block();
  const RunResult overlap = provctl({"blocks", "add", "90:A9:F7:F0:0F:00/40"});
  EXPECT_EQ(overlap.exit_code, 1);
  EXPECT_EQ(overlap.err,
            "provctl: blocks: refused 90:A9:F7:F0:0F:00-90:A9:F7:F0:0F:FF: it overlaps the block "
            "90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF\n");
  const RunResult dflt = provctl({"blocks", "add", "90:A9:F7:30:00:00/36"});
  EXPECT_EQ(dflt.exit_code, 1);
  EXPECT_NE(dflt.err.find("it holds the factory default MAC of profile"), std::string::npos) << dflt.err;

  add_block("90:A9:F7:F1:00:00/36");
  ASSERT_EQ(assign(batch_list(1, 1)).exit_code, 0);
  const RunResult used = provctl({"blocks", "remove", kBlock});
  EXPECT_EQ(used.exit_code, 1);
  EXPECT_EQ(used.err, std::string("provctl: blocks: refused to remove ") + kBlock +
                          ": it has handed out 1 addresses\n");
  const RunResult unused = provctl({"blocks", "remove", "90:A9:F7:F1:00:00/36"});
  EXPECT_EQ(unused.exit_code, 0) << unused.err;
  EXPECT_EQ(redis_.cmd({"HLEN", kBlocks}), "1");
}

TEST_F(ProvctlAssign, RefusesTheSecretProfileAndABadListWithOneLineEach) {
  add_block();
  const RunResult secret = assign(batch_list(1, 1), "secret");
  EXPECT_EQ(secret.exit_code, 2);
  EXPECT_EQ(
      secret.err,
      "provctl: assign: the secret profile's values carry a secret the station does not make: load them with "
      "provctl import\n");
  const RunResult bad = assign(batch(1) + "\nA 7\n" + batch(1) + "\n");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(
      bad.err,
      "provctl: assign: line 2: batch A 7: not a batch number a label can carry (A-Z a-z 0-9 _ - only)\n"
      "provctl: assign: line 3: batch " +
          batch(1) +
          ": batch also on line 1\n"
          "provctl: assign: 2 lines refused; nothing written\n");
  EXPECT_EQ(redis_.cmd({"EXISTS", kPoolQ}), "0");
}

// The dashboard's summary and /metrics carry each block's addresses left, and a finding
// once the blocks together have less than 10 % left.
TEST_F(ProvctlAssign, TheDashboardShowsTheBlocksAndAFindingWhenFewAreLeft) {
  if (!serve_e2e::provctl_has_serve()) GTEST_SKIP() << "provctl serve is not in this build";
  add_block("90:A9:F7:F0:00:00-90:A9:F7:F0:00:13");  // 20 addresses
  add_block("90:A9:F7:F1:00:00-90:A9:F7:F1:00:09");  // 10 addresses
  ASSERT_EQ(assign(batch_list(1, 27)).exit_code, 0);
  serve_e2e::Served s(redis_.port(), {"--listen", "127.0.0.1:0"}, {"--profile", "a"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  const auto j = serve_e2e::http_get(s.port(), "/api/summary").json();
  const auto& blocks = j["mapping"]["blocks"];
  EXPECT_EQ(blocks["size"], 30);
  EXPECT_EQ(blocks["left"], 3);
  EXPECT_EQ(blocks["low"], false);  // 10 % left is not less than 10 %
  ASSERT_EQ(blocks["blocks"].size(), 2U);
  EXPECT_EQ(blocks["blocks"][1]["range"], "90:A9:F7:F1:00:00-90:A9:F7:F1:00:09");
  EXPECT_EQ(blocks["blocks"][1]["left"], 3);
  EXPECT_EQ(serve_e2e::http_get(s.port(), "/api/findings").body.find("mac-blocks-low"), std::string::npos);
  const std::string metrics = serve_e2e::http_get(s.port(), "/metrics").body;
  EXPECT_NE(
      metrics.find("provctl_address_block_addresses_left{block=\"90:A9:F7:F0:00:00-90:A9:F7:F0:00:13\"} 0\n"),
      std::string::npos)
      << metrics;
  EXPECT_NE(
      metrics.find("provctl_address_block_addresses_left{block=\"90:A9:F7:F1:00:00-90:A9:F7:F1:00:09\"} 3\n"),
      std::string::npos)
      << metrics;

  ASSERT_EQ(assign(batch_list(28, 1)).exit_code, 0);
  serve_e2e::Served again(redis_.port(), {"--listen", "127.0.0.1:0"}, {"--profile", "a"});
  ASSERT_TRUE(again.started()) << again.process().err_so_far();
  ASSERT_TRUE(again.loaded());
  EXPECT_EQ(serve_e2e::http_get(again.port(), "/api/summary").json()["mapping"]["blocks"]["low"], true);
  const std::string findings = serve_e2e::http_get(again.port(), "/api/findings").body;
  EXPECT_NE(findings.find("the MAC blocks have 2 of 30 addresses left (less than 10 %)"), std::string::npos)
      << findings;
}

// 20 stations at once, 50 new batches each, half of them for profile a and half for
// profile b: every batch gets a MAC, no MAC twice across both pools, and the mark equals
// the addresses handed out.
TEST_F(ProvctlAssign, TwentyStationsAtOnceNeverHandOutAnAddressTwice) {
  add_block();
  constexpr int kStations = 20;
  constexpr int kPerStation = 50;
  std::vector<std::unique_ptr<Process>> running;
  for (int s = 0; s < kStations; ++s) {
    const bool b = s % 2 == 1;
    RunOptions o = options({"--profile", b ? "b" : "a", "assign",
                            file_of(batch_list(1 + s * kPerStation, kPerStation, b ? 'X' : 'Q'))});
    running.push_back(std::make_unique<Process>(provtest::program_path("provctl"), o));
  }
  std::set<std::string> macs;
  int rows = 0;
  for (int s = 0; s < kStations; ++s) {
    const RunResult r = running[s]->wait(120s);
    ASSERT_EQ(r.exit_code, 0) << "station " << s << ": " << r.err;
    for (const std::string& line : lines_of(r.out)) {
      if (line == "batch,mac,state") continue;
      ++rows;
      EXPECT_EQ(line.substr(line.rfind(',')), ",assigned") << line;
      const std::string mac = line.substr(line.find(',') + 1, 17);
      EXPECT_TRUE(macs.insert(mac).second) << "handed out twice: " << mac;
      const std::string pool = line[0] == 'X' ? kPoolX : kPoolQ;
      EXPECT_EQ(redis_.cmd({"HGET", pool, line.substr(0, line.find(','))}), mac);
    }
  }
  EXPECT_EQ(rows, kStations * kPerStation);
  EXPECT_EQ(macs.size(), static_cast<std::size_t>(kStations * kPerStation));
  EXPECT_EQ(mark(), std::to_string(kStations * kPerStation));
  EXPECT_EQ(std::stol(redis_.cmd({"HLEN", kPoolQ})) + std::stol(redis_.cmd({"HLEN", kPoolX})),
            kStations * kPerStation);
  // The highest address handed out is the last below the mark.
  EXPECT_EQ(*macs.rbegin(), "90:A9:F7:F0:03:E7");
}

}  // namespace
