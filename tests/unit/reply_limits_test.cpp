// The reply limits: the scanner on its own (where a reply ends, what it refuses, fed in
// every split hiredis's reader may be fed), and the bound of a real connection against
// the scripted hostile server (the lookup's lines, the deadline of a whole command).
#include "text/reply_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "board_mapping.h"
#include "board_opening.h"
#include "fake_mapping_service.h"
#include "mapping/mac_lookup.h"
#include "mapping/redis_conn.h"
#include "test_support.h"
#include "text/build_profile.h"
#include "text/mac_text.h"

namespace {

using prov::ReplyLimits;
using prov::ReplyRefusal;
using prov::ReplyScanner;

// Runs byte strings through ReplyScanner under limits of 64 bytes, 8 elements and 3 levels, small
// enough for short table rows to cross each one, then makes lookups against a server scripted to
// send oversized, deeply nested or slow replies. The scanner keeps its state between calls to
// feed, so each split of a row starts with a new one. A lookup row starts its own server, points
// the environment at its port and checks the return code, the MAC buffer, the error output and the
// time taken. The control tests show that ordinary replies still get through.
constexpr ReplyLimits kSmall = {64, 8, 3};

// The name also becomes part of the test's name, where googletest accepts only letters, digits and
// underscores.
struct ScanCase {
  const char* name;
  std::string bytes;
  ReplyRefusal refusal;
  std::size_t replies;  // whole replies seen (when not refused)
};

// Googletest finds this overload through the argument's type and prints the name instead of
// dumping the structure's bytes.
void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << c.name;
}

class ScanReplies : public ::testing::TestWithParam<ScanCase> {};

// Fed whole, byte by byte and in every two-piece split: the verdict is the same.
TEST_P(ScanReplies, GivesTheSameVerdictHoweverTheBytesArrive) {
  const ScanCase& c = GetParam();
  // The braces make one piece of the full size, the parentheses make size() pieces of one byte.
  std::vector<std::vector<std::size_t>> splits = {{c.bytes.size()},
                                                  std::vector<std::size_t>(c.bytes.size(), 1)};
  // Adds each cut that leaves both pieces non-empty. For "+OK\r\n", 5 bytes, that is 4 cuts, so 6
  // splits in all with the two above.
  for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) splits.push_back({cut, c.bytes.size() - cut});
  for (const auto& pieces : splits) {
    ReplyScanner scanner(kSmall);
    ReplyRefusal got = ReplyRefusal::none;
    std::size_t replies = 0;
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
      std::size_t done = 0;
      // The count in done covers this call alone, so the replies are summed over the pieces, while
      // the verdict of the last piece fed is the one kept.
      got = scanner.feed(c.bytes.data() + at, n, &done);
      replies += done;
      at += n;
      // A refusal may come before the last piece, for instance at a length line whose string has
      // not arrived yet. The remaining pieces are then not fed.
      if (got != ReplyRefusal::none) break;
    }
    EXPECT_EQ(got, c.refusal) << "pieces: " << pieces.size();
    if (c.refusal == ReplyRefusal::none) {
      EXPECT_EQ(replies, c.replies) << "pieces: " << pieces.size();
      // Besides the count, the scanner must stand at a boundary, with no half-read reply left
      // over.
      EXPECT_TRUE(scanner.between_replies());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanReplies,
    ::testing::Values(
        ScanCase{"status", "+OK\r\n", ReplyRefusal::none, 1},
        ScanCase{"error_with_a_lone_cr", "-ERR a\rb\r\n", ReplyRefusal::none, 1},
        ScanCase{"nil_string_and_integer", "$-1\r\n:42\r\n", ReplyRefusal::none, 2},
        ScanCase{"string_holding_crlf", "$4\r\n\r\n\r\n\r\n", ReplyRefusal::none, 1},
        ScanCase{"empty_string", "$0\r\n\r\n", ReplyRefusal::none, 1},
        ScanCase{"array_of_time", "*2\r\n$10\r\n1735689600\r\n$1\r\n0\r\n", ReplyRefusal::none, 1},
        ScanCase{"nested_role", "*3\r\n$6\r\nmaster\r\n:0\r\n*1\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n",
                 ReplyRefusal::none, 1},
        ScanCase{"empty_and_nil_arrays", "*0\r\n*-1\r\n*1\r\n*0\r\n", ReplyRefusal::none, 3},
        ScanCase{"map_counts_pairs", "%2\r\n+a\r\n:1\r\n+b\r\n:2\r\n", ReplyRefusal::none, 1},
        ScanCase{"three_levels", "*1\r\n*1\r\n*1\r\n:1\r\n", ReplyRefusal::none, 1},
        ScanCase{"string_past_the_bytes", "$100\r\n", ReplyRefusal::too_large, 0},
        ScanCase{"gibibyte_string", "$1073741824\r\n", ReplyRefusal::too_large, 0},
        ScanCase{"line_without_end", provtest::cat("+", std::string(80, 'x')), ReplyRefusal::too_large, 0},
        ScanCase{"strings_adding_up", provtest::cat("*2\r\n$30\r\n", std::string(30, 'a'), "\r\n$30\r\n"),
                 ReplyRefusal::too_large, 0},
        ScanCase{"array_past_the_elements", "*9\r\n", ReplyRefusal::too_many, 0},
        ScanCase{"map_of_five_pairs", "%5\r\n", ReplyRefusal::too_many, 0},
        ScanCase{"elements_adding_up", "*2\r\n*4\r\n:1\r\n:1\r\n:1\r\n:1\r\n*4\r\n", ReplyRefusal::too_many,
                 0},
        ScanCase{"four_levels", "*1\r\n*1\r\n*1\r\n*1\r\n", ReplyRefusal::too_deep, 0},
        ScanCase{"unknown_type_byte", "!3\r\nerr\r\n", ReplyRefusal::not_protocol, 0},
        ScanCase{"length_with_a_leading_zero", "$01\r\nx\r\n", ReplyRefusal::not_protocol, 0},
        ScanCase{"length_below_nil", "*-2\r\n", ReplyRefusal::not_protocol, 0},
        // A push is refused at its first byte, alone, after a whole reply or inside an array.
        ScanCase{"push_message", ">2\r\n$7\r\nmessage\r\n$1\r\nx\r\n", ReplyRefusal::push, 0},
        ScanCase{"push_after_a_reply", "+OK\r\n>1\r\n+x\r\n", ReplyRefusal::push, 0},
        ScanCase{"push_inside_an_array", "*1\r\n>1\r\n+x\r\n", ReplyRefusal::push, 0}),
    [](const auto& row) { return std::string(row.param.name); });

// Each reply has the whole budget: many small replies in a row are not one large one.
TEST(ScanReplies, CountsEachReplyOnItsOwn) {
  ReplyScanner scanner(kSmall);
  std::string many;
  // One such reply is 28 bytes and 2 elements. A hundred of them make 2800 bytes and 200 elements,
  // far past both limits if the budget were not renewed after each reply.
  for (int i = 0; i < 100; ++i) many += "*2\r\n$10\r\n1735689600\r\n$1\r\n0\r\n";
  std::size_t done = 0;
  EXPECT_EQ(scanner.feed(many.data(), many.size(), &done), ReplyRefusal::none);
  EXPECT_EQ(done, 100u);
}

TEST(ScanReplies, StaysRefusedOnceRefused) {
  ReplyScanner scanner(kSmall);
  EXPECT_EQ(scanner.feed("*9\r\n", 4, nullptr), ReplyRefusal::too_many);
  // This reply is valid on its own, yet the first verdict stands: after a refusal the scanner does
  // not look for a new starting point in the stream.
  EXPECT_EQ(scanner.feed("+OK\r\n", 5, nullptr), ReplyRefusal::too_many);
}

// --- A connection against the hostile server --------------------------------------------

using Clock = std::chrono::steady_clock;

struct LookupCase {
  const char* name;
  // A command, an equals sign and what the server does when it receives that command.
  std::string rule;
  std::string err;  // everything the lookup prints after its connect line
  // An upper bound for the whole lookup, connecting included, so a client that waits for the full
  // reply fails even if its output is right.
  double max_seconds;
};

void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(HostileLookup, FailsLikeAServerThatDoesNotAnswer) {
  const LookupCase& c = GetParam();
  provtest::HostileRespServer server({c.rule});
  ASSERT_TRUE(server.available());
  provtest::RedisEnv env;
  env.set("REDIS_HOST", "127.0.0.1");
  env.set("REDIS_PORT", std::to_string(server.port()));
  // A marker that shows whether a failed lookup leaves the caller's buffer alone.
  char mac[prov::kMacBufSize] = "unchanged";
  // Starts at the opposite of the expected -1, so the check below passes only if the lookup really
  // set it.
  int rc = 0;
  // A steady clock, so that a change of the system time during the test cannot distort the
  // measurement.
  const auto start = Clock::now();
  const auto cap =
      provtest::capture_output([&] { rc = provtest::board_query_mac(prov::kProfileBasicA, "202501", mac); });
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(mac, "unchanged");
  const std::string connect =
      provtest::cat("[redis] connect host=127.0.0.1 port=", std::to_string(server.port()),
                    " db=0 pool=batch_sn_mapping_qib batch=202501\n");
  // The whole error output is compared, so one additional line, or a missing one, fails the case.
  EXPECT_EQ(cap.err, provtest::cat(connect, c.err));
  EXPECT_LT(took, c.max_seconds);
}

// The rules script only HGET, yet GET is expected to end without a reply too: once a reply has
// been refused, the lookup's second query gets nothing either.
const std::string kNoReply =
    "[redis] HGET no-reply\n[redis] GET no-reply\n[redis] not found or value not parsable as MAC\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HostileLookup,
    ::testing::Values(LookupCase{"gibibyte_string", "HGET=bulk:1073741824", kNoReply, 20},
                      LookupCase{"value_just_past_the_cap", "HGET=bulk:65530", kNoReply, 20},
                      LookupCase{"array_of_millions", "HGET=array:2000000", kNoReply, 20},
                      LookupCase{"nesting_a_million_deep", "HGET=nest:1000000", kNoReply, 20},
                      LookupCase{"line_without_end", "HGET=line:100000000", kNoReply, 8},
                      // A push every second and never the reply: a fault of the protocol, at once.
                      LookupCase{"endless_pushes", "HGET=pushes:1000", kNoReply,
                                 static_cast<double>(prov::kRedisCommandTimeout.tv_sec) + 5},
                      // Every byte within a second of the last; the whole past the command's time.
                      LookupCase{"trickled_value", "HGET=trickle:700:$17\\r\\n90:A9:F7:F0:32:E8\\r\\n",
                                 kNoReply, static_cast<double>(prov::kRedisCommandTimeout.tv_sec) + 5}),
    [](const auto& row) { return std::string(row.param.name); });

// A value of a few hundred bytes, well inside the limit, is read whole and gives its MAC.
TEST(HostileLookupControl, AnOrdinaryValueStillGivesItsMac) {
  // The 17 characters of the MAC and 283 blanks make up the announced 300. The lookup must return
  // the MAC without the blanks.
  provtest::HostileRespServer server(
      {provtest::cat("HGET=resp:$300\\r\\n90:A9:F7:F0:32:E8", std::string(283, ' '), "\\r\\n")});
  ASSERT_TRUE(server.available());
  provtest::RedisEnv env;
  env.set("REDIS_HOST", "127.0.0.1");
  env.set("REDIS_PORT", std::to_string(server.port()));
  char mac[prov::kMacBufSize] = {};
  int rc = -1;
  provtest::capture_output([&] { rc = provtest::board_query_mac(prov::kProfileBasicA, "202501", mac); });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(mac, "90:A9:F7:F0:32:E8");
}

// The deadline runs per command: three replies each a little under the time-out, one after
// the other on one connection, are all read.
TEST(HostileLookupControl, EachCommandHasItsOwnDeadline) {
  provtest::HostileRespServer server({"PING=trickle:1200:+PONG\\r\\n"});
  ASSERT_TRUE(server.available());
  prov::MappingSettings s{};
  std::snprintf(s.host, sizeof s.host, "127.0.0.1");
  s.port = server.port();
  prov::RedisContextPtr c;
  provtest::capture_output([&] { c = provtest::open_as(s, provtest::BoardCaller::audit); });
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    prov::RedisReplyPtr r = prov::redis_command(c.get(), "PING");
    ASSERT_TRUE(r) << c->errstr;
    EXPECT_STREQ(r->str, "PONG");
  }
}

}  // namespace
