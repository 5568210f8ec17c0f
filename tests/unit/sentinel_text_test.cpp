// The sentinel list setting and the replication report, as text in and records out.
#include "text/sentinel_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// One row of the table below. A non-null error selects the refusal checks, and entries and
// master_expected then go unread. The name becomes part of the test's name, so it must be unique
// in the table and hold no blanks or punctuation.
struct ListCase {
  const char* name;
  const char* list;
  const char* master;
  // Compared for accepted and refused lists alike: a list that is refused still counts as in use,
  // while an unset, empty or blank one does not, even when a master name is given.
  bool in_use;
  const char* error;                                 // nullptr: accepted
  std::vector<std::pair<std::string, int>> entries;  // when accepted
  const char* master_expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of ListCase. Without it a failure would show the struct's raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseSentinelSettings : public ::testing::TestWithParam<ListCase> {};

// Runs the parser once per row, then follows one of two paths. A refusal must return -1 with the
// exact reason; an acceptance must return 0 with a null error and the entries in the order of the
// text.
TEST_P(ParseSentinelSettings, GivesTheEntriesOrTheReason) {
  const ListCase& c = GetParam();
  prov::SentinelSettings s{};
  const int rc = prov::parse_sentinel_settings(c.list, c.master, &s);
  EXPECT_EQ(s.in_use, c.in_use);
  if (c.error != nullptr) {
    EXPECT_EQ(rc, -1);
    ASSERT_NE(s.error, nullptr);
    EXPECT_STREQ(s.error, c.error);
    // Entries read before the bad one must not show through: "s1:1," has a good first entry and
    // still has to end with a count of 0.
    EXPECT_EQ(s.count, 0u);
    return;
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(s.error, nullptr);
  // An ASSERT, because the loop below runs to s.count and indexes c.entries with it; going on
  // after a mismatch could read past the end of the vector.
  ASSERT_EQ(s.count, c.entries.size());
  for (std::size_t i = 0; i < s.count; ++i) {
    EXPECT_EQ(s.sentinels[i].host, c.entries[i].first) << i;
    EXPECT_EQ(s.sentinels[i].port, c.entries[i].second) << i;
  }
  // With no sentinels in use the master name is left unchecked, so the "" in those rows promises
  // nothing about it.
  if (c.in_use) {
    EXPECT_STREQ(s.master_name, c.master_expected);
  }
}

// Each pair of lengths straddles a limit: a host of 255 characters fits and 256 does not, a master
// name of 127 fits and 128 does not. ListCase keeps bare c_str() pointers into these strings, so
// they need static storage to outlive the cases.
const std::string kLongHost(255, 'h');
const std::string kTooLongHost(256, 'h');
const std::string kLongName(127, 'm');
const std::string kTooLongName(128, 'm');
// One "a:1" and fifteen more after commas make 16 entries. They are all equal, and the row that
// uses them expects 16 back, so duplicates are neither merged nor refused.
const std::string k16 = [] {
  std::string s = "a:1";
  for (int i = 0; i < 15; ++i) s += ",a:1";
  return s;
}();
// 255 characters of host and 6 of ":26379" make an entry of 261, which is accepted: the limit
// applies to the host and not to the whole entry.
const std::string kLongHostEntry = kLongHost + ":26379";
const std::string kTooLongHostEntry = kTooLongHost + ":26379";
const std::string k17 = k16 + ",a:1";

// Blanks around an entry are dropped but refused inside a host, and ports run from 1 to 65535 in
// plain digits. IPv6 addresses lose their brackets when stored. Without brackets "::1:26379" is
// refused, as its last group could be part of the address or a port.
INSTANTIATE_TEST_SUITE_P(
    Settings, ParseSentinelSettings,
    ::testing::Values(
        ListCase{"UnsetMeansNoSentinels", nullptr, nullptr, false, nullptr, {}, ""},
        ListCase{"EmptyMeansNoSentinels", "", "x", false, nullptr, {}, ""},
        ListCase{"BlanksOnlyMeanNoSentinels", "  \t ", nullptr, false, nullptr, {}, ""},
        ListCase{"OneSentinelAndTheDefaultName",
                 "10.0.0.1:26379",
                 nullptr,
                 true,
                 nullptr,
                 {{"10.0.0.1", 26379}},
                 "mapping"},
        ListCase{"EmptyNameIsTheDefault", "s1:1", "", true, nullptr, {{"s1", 1}}, "mapping"},
        ListCase{"ThreeInTheirOrderWithBlanksAroundEntries",
                 " s1:26379 ,s2:26380,\ts3.factory.lan:65535 ",
                 "line-7",
                 true,
                 nullptr,
                 {{"s1", 26379}, {"s2", 26380}, {"s3.factory.lan", 65535}},
                 "line-7"},
        ListCase{"IPv6InBrackets",
                 "[::1]:26379,[fd00::5]:1",
                 nullptr,
                 true,
                 nullptr,
                 {{"::1", 26379}, {"fd00::5", 1}},
                 "mapping"},
        ListCase{"LongestHostFits",
                 kLongHostEntry.c_str(),
                 nullptr,
                 true,
                 nullptr,
                 {{kLongHost, 26379}},
                 "mapping"},
        ListCase{"SixteenSentinelsFit", k16.c_str(), nullptr, true, nullptr,
                 std::vector<std::pair<std::string, int>>(16, {"a", 1}), "mapping"},
        ListCase{"LongestNameFits", "a:1", kLongName.c_str(), true, nullptr, {{"a", 1}}, kLongName.c_str()},
        ListCase{"TrailingCommaIsAnEmptyEntry", "s1:1,", nullptr, true, "empty entry", {}, ""},
        ListCase{"DoubleCommaIsAnEmptyEntry", "s1:1,,s2:2", nullptr, true, "empty entry", {}, ""},
        ListCase{"MissingPort", "s1", nullptr, true, "missing port", {}, ""},
        ListCase{"EmptyPort", "s1:", nullptr, true, "bad port", {}, ""},
        ListCase{"EmptyHost", ":26379", nullptr, true, "empty entry", {}, ""},
        ListCase{"PortZero", "s1:0", nullptr, true, "bad port", {}, ""},
        ListCase{"PortTooHigh", "s1:65536", nullptr, true, "bad port", {}, ""},
        ListCase{"PortWithSign", "s1:+26379", nullptr, true, "bad port", {}, ""},
        ListCase{"PortWithTrailingText", "s1:26379x", nullptr, true, "bad port", {}, ""},
        ListCase{"BlankInsideAHost", "s 1:26379", nullptr, true, "bad host", {}, ""},
        ListCase{"ControlByteInsideAHost", "s\n1:26379", nullptr, true, "bad host", {}, ""},
        ListCase{"StrayBracketInsideAHost", "[[::1]:26379", nullptr, true, "bad host", {}, ""},
        ListCase{"BareIPv6IsRefused", "::1:26379", nullptr, true, "bad host", {}, ""},
        ListCase{"BracketWithoutPort", "[::1]", nullptr, true, "missing port", {}, ""},
        ListCase{"HostTooLong", kTooLongHostEntry.c_str(), nullptr, true, "host too long", {}, ""},
        ListCase{"SeventeenSentinelsAreTooMany", k17.c_str(), nullptr, true, "too many sentinels", {}, ""},
        ListCase{"NameTooLong", "a:1", kTooLongName.c_str(), true, "master name too long", {}, ""}),
    [](const ::testing::TestParamInfo<ListCase>& p) { return std::string(p.param.name); });

// A colon inside the host calls for brackets, since "fd00::1:6379" would not show where the
// address ends. The same buffer serves both calls, so the second must overwrite and terminate it.
TEST(FormatNodeAddr, BracketsAnIPv6AddressOnly) {
  char out[64];
  prov::RedisNodeAddr a{};
  std::snprintf(a.host, sizeof a.host, "%s", "10.0.0.1");
  a.port = 6379;
  prov::format_node_addr(a, out, sizeof out);
  EXPECT_STREQ(out, "10.0.0.1:6379");
  std::snprintf(a.host, sizeof a.host, "%s", "fd00::1");
  prov::format_node_addr(a, out, sizeof out);
  EXPECT_STREQ(out, "[fd00::1]:6379");
}

// The lag in bytes is master_repl_offset minus the replica's own offset, 1100 - 1000 = 100 for the
// first. The master's offset comes last in the text, so the lags can be settled only once it has
// been read.
TEST(ParseReplicationInfo, GivesEachReplicaWithItsLag) {
  // As a Redis 7 master prints it, CRLF line ends, the replica lines before the offset.
  const char* info =
      "# Replication\r\n"
      "role:master\r\n"
      "connected_slaves:3\r\n"
      "slave0:ip=10.0.0.2,port=6379,state=online,offset=1000,lag=0\r\n"
      "slave1:ip=10.0.0.3,port=6380,state=wait_bgsave,offset=0,lag=7\r\n"
      "slave2:ip=10.0.0.4,port=6381,state=online,offset=1200,lag=1\r\n"
      "slave3:ip=10.0.0.9,state=online\r\n"
      "master_failover_state:no-failover\r\n"
      "master_repl_offset:1100\r\n";
  // Four slots for four slave lines, so a result of 3 shows that slave3, which lacks a port and an
  // offset, was skipped and not cut off by the capacity.
  prov::RedisReplicaState r[4]{};
  ASSERT_EQ(prov::parse_replication_info(info, r, 4), 3u);
  EXPECT_STREQ(r[0].addr.host, "10.0.0.2");
  EXPECT_EQ(r[0].addr.port, 6379);
  EXPECT_TRUE(r[0].online);
  EXPECT_EQ(r[0].lag_bytes, 100);
  EXPECT_EQ(r[0].lag_seconds, 0);
  EXPECT_FALSE(r[1].online);
  EXPECT_EQ(r[1].lag_bytes, 1100);
  EXPECT_EQ(r[1].lag_seconds, 7);
  // 1100 - 1200 would give -100. It is raised to 0, which also keeps it apart from the -1 that
  // stands for an unknown lag.
  EXPECT_EQ(r[2].lag_bytes, 0) << "a replica ahead of the offset read is not behind";
}

// The return value counts the replicas stored and not those found: two lines and room for one give
// 1. Bare line feeds are accepted as well as CRLF.
TEST(ParseReplicationInfo, KeepsToItsCapacityAndToleratesNoOffset) {
  const char* info =
      "slave0:ip=a,port=1,state=online,offset=5,lag=0\n"
      "slave1:ip=b,port=2,state=online,offset=5,lag=0\n";
  prov::RedisReplicaState r[1]{};
  ASSERT_EQ(prov::parse_replication_info(info, r, 1), 1u);
  EXPECT_STREQ(r[0].addr.host, "a");
  EXPECT_EQ(r[0].lag_bytes, -1) << "without master_repl_offset the lag in bytes is unknown";
  // A text without replica lines and a null text both give 0, so a caller can loop over the result
  // without a check of its own.
  EXPECT_EQ(prov::parse_replication_info("role:slave\n", r, 1), 0u);
  EXPECT_EQ(prov::parse_replication_info(nullptr, r, 1), 0u);
}

// Taking -1 from the largest 64-bit value would overflow a signed integer, which is undefined in
// C++. The negative offset therefore has to be caught before the subtraction, while offset 0 gives
// that largest value exactly.
TEST(ParseReplicationInfo, ExtremeOffsetsGiveALagWithoutOverflow) {
  const char* info =
      "slave0:ip=a,port=1,state=online,offset=-1,lag=0\n"
      "slave1:ip=b,port=2,state=online,offset=0,lag=0\n"
      "master_repl_offset:9223372036854775807\n";
  prov::RedisReplicaState r[2]{};
  ASSERT_EQ(prov::parse_replication_info(info, r, 2), 2u);
  EXPECT_EQ(r[0].lag_bytes, -1) << "a negative offset is no offset";
  EXPECT_EQ(r[1].lag_bytes, 9223372036854775807LL);
}

}  // namespace
