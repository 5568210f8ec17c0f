// The dashboard's pure parts: the listen address, the token file text, the token and
// cookie checks, the Host of a token-less dashboard, the limits on a request's head,
// request parameters and UTF-8, and the JSON views built from the aggregate.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audit_aggregate.h"
#include "fake_mapping_service.h"
#include "serve/dashboard.h"
#include "serve/serve_auth.h"
#include "serve/serve_head.h"
#include "serve/serve_request.h"
#include "station.h"
#include "test_support.h"
#include "text/audit_text.h"

namespace {

namespace serve = provctl::serve;

// Builds one audit line in the key=value form that the aggregate is fed. An empty note leaves the
// whole field out instead of writing "note=", which lets a test cover records without a note.
std::string rec(const std::string& ts, const std::string& batch, const std::string& mac,
                const std::string& note = "auto-loop") {
  return "ts_cn=" + ts + " batch=" + batch + " mac=" + mac + (note.empty() ? "" : " note=" + note);
}

std::uint32_t at(const std::string& ts) {
  std::uint32_t s = 0;
  EXPECT_TRUE(prov::timestamp_seconds(ts, s)) << ts;
  return s;
}

// One address text with its expected parts. When ok is false, host, port and loopback are fillers
// that the test does not read.
struct ListenCase {
  const char* text;
  bool ok;
  const char* host;
  int port;
  bool loopback;
};

void PrintTo(const ListenCase& c, std::ostream* os) {
  *os << provtest::case_text(c.text);
}

class ListenAddressCases : public ::testing::TestWithParam<ListenCase> {};

// A refused address must come with a non-empty error, though its wording is left open. An accepted
// one is checked part by part, with the brackets gone from an IPv6 host.
TEST_P(ListenAddressCases, ParsesAddressAndPortAndTellsLoopback) {
  const ListenCase& c = GetParam();
  std::string error;
  const auto a = serve::parse_listen(c.text, error);
  // An ASSERT, since the lines below dereference the optional and that is undefined when it is
  // empty.
  ASSERT_EQ(a.has_value(), c.ok) << c.text << ": " << error;
  if (!c.ok) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(a->host, c.host);
  EXPECT_EQ(a->port, c.port);
  EXPECT_EQ(a->loopback, c.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenAddressCases,
    ::testing::Values(
        ListenCase{"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        ListenCase{"127.1.2.3:0", true, "127.1.2.3", 0, true},
        ListenCase{"localhost:80", true, "localhost", 80, true},
        ListenCase{"[::1]:8080", true, "::1", 8080, true},
        ListenCase{"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        ListenCase{"[::]:8080", true, "::", 8080, false},
        ListenCase{"192.168.1.10:65535", true, "192.168.1.10", 65535, false},
        ListenCase{"128.0.0.1:8080", true, "128.0.0.1", 8080, false},
        ListenCase{"127.0.0.1", false, "", 0, false}, ListenCase{"127.0.0.1:", false, "", 0, false},
        ListenCase{":8080", false, "", 0, false}, ListenCase{"127.0.0.1:65536", false, "", 0, false},
        ListenCase{"127.0.0.1:80a", false, "", 0, false}, ListenCase{"127.0.0.1:-1", false, "", 0, false},
        ListenCase{"::1:8080", false, "", 0, false}, ListenCase{"[::1]8080", false, "", 0, false},
        ListenCase{"example.org:80", false, "", 0, false}));

// A null token marks a text that must be refused, so a single field holds both the outcome and the
// value.
struct TokenCase {
  const char* text;
  const char* token;  // nullptr: refused
};

void PrintTo(const TokenCase& c, std::ostream* os) {
  *os << provtest::case_text(c.text);
}

class TokenFileText : public ::testing::TestWithParam<TokenCase> {};

// A refusal must explain itself through error, and an accepted text must yield exactly the token,
// with nothing of the surrounding blanks or line end left on it.
TEST_P(TokenFileText, TakesOneLineWithoutItsBlanksAndLineEnd) {
  const TokenCase& c = GetParam();
  std::string error;
  const auto t = serve::token_from_text(c.text, error);
  if (c.token == nullptr) {
    EXPECT_FALSE(t.has_value()) << c.text;
    EXPECT_FALSE(error.empty());
  } else {
    ASSERT_TRUE(t.has_value()) << error;
    EXPECT_EQ(*t, c.token);
  }
}

// Blanks go from the ends and stay inside, so "\ts3 cret\t" gives "s3 cret". A second line of
// text, a control byte or nothing but blanks means refusal. The escape in "to\x01ken" ends before
// the k because that is no hex digit; a letter from a to f there would be read as part of the
// number.
INSTANTIATE_TEST_SUITE_P(Texts, TokenFileText,
                         ::testing::Values(TokenCase{"s3cret\n", "s3cret"},
                                           TokenCase{"  s3cret \r\n", "s3cret"},
                                           TokenCase{"\ts3 cret\t", "s3 cret"}, TokenCase{"s3cret", "s3cret"},
                                           TokenCase{"", nullptr}, TokenCase{" \n", nullptr},
                                           TokenCase{"one\ntwo\n", nullptr},
                                           TokenCase{"to\x01ken", nullptr}));

// Needs a real directory, because the permission bits are part of what is checked. 0640 lets the
// group read and 0604 lets others read, and either bit alone is enough for a refusal although the
// content is the same as in the accepted file.
TEST(TokenFile, IsRefusedWhenGroupOrOthersMayReadItOrItHoldsNoToken) {
  provtest::TempDir dir;
  provtest::write_text(dir / "ok", "abc\n", 0600);
  EXPECT_EQ(serve::read_token_file(dir / "ok"), "abc");
  provtest::write_text(dir / "shared", "abc\n", 0640);
  EXPECT_THROW(serve::read_token_file(dir / "shared"), provctl::Failure);
  provtest::write_text(dir / "world", "abc\n", 0604);
  EXPECT_THROW(serve::read_token_file(dir / "world"), provctl::Failure);
  provtest::write_text(dir / "empty", "\n", 0600);
  EXPECT_THROW(serve::read_token_file(dir / "empty"), provctl::Failure);
  EXPECT_THROW(serve::read_token_file(dir / "missing"), provctl::Failure);
  // The directory itself stands for a path that exists but is no token file; like the missing
  // file, it must end in a Failure and not in an empty token.
  EXPECT_THROW(serve::read_token_file(dir.path()), provctl::Failure);
}

// The wrong tokens differ in the last byte, the first byte, the length either way and the case, so
// a comparison that stops at the shorter length or ignores case would fail. Two empty strings are
// equal, so a caller has to rule out an empty token before this check.
TEST(TokenCheck, MatchesOnlyTheWholeToken) {
  EXPECT_TRUE(serve::equal_constant_time("abc", "abc"));
  EXPECT_TRUE(serve::equal_constant_time("", ""));
  for (const char* other : {"abd", "ab", "abcd", "", "xbc", "ABC"}) {
    EXPECT_FALSE(serve::equal_constant_time("abc", other)) << other;
  }
}

// The scheme is matched without regard to case and needs a blank after it, which is why
// "Bearerabc" yields nothing. Extra blanks around the token are dropped, and a header with nothing
// left has no token. value_or("-") turns a missing result into a plain mismatch instead of an
// undefined dereference.
TEST(AuthorizationHeader, YieldsTheBearerToken) {
  EXPECT_EQ(serve::bearer_token("Bearer abc").value_or("-"), "abc");
  EXPECT_EQ(serve::bearer_token("bearer   abc ").value_or("-"), "abc");
  EXPECT_FALSE(serve::bearer_token("Basic YWJj").has_value());
  EXPECT_FALSE(serve::bearer_token("Bearer ").has_value());
  EXPECT_FALSE(serve::bearer_token("Bearerabc").has_value());
  EXPECT_FALSE(serve::bearer_token("").has_value());
}

// The name must match as a whole. "xprovctl_session" ends in the wanted name, so a plain substring
// search would take another cookie's value for the session.
TEST(CookieHeader, FindsTheSessionAmongOthers) {
  EXPECT_EQ(serve::cookie_value("provctl_session=ab12", "provctl_session").value_or("-"), "ab12");
  EXPECT_EQ(serve::cookie_value("a=1; provctl_session=ab12; b=2", "provctl_session").value_or("-"), "ab12");
  EXPECT_FALSE(serve::cookie_value("a=1; xprovctl_session=ab12", "provctl_session").has_value());
  EXPECT_FALSE(serve::cookie_value("", "provctl_session").has_value());
}

// Making an id does not register it: it becomes valid through add, and part of it is not enough.
// Two ids made one after the other must differ.
TEST(Sessions, AreRandomValidOnceAddedAndTheOldestDropsOut) {
  serve::Sessions s;
  const std::string first = serve::new_session_id();
  EXPECT_EQ(first.size(), 32U);
  EXPECT_NE(first, serve::new_session_id());
  EXPECT_FALSE(s.valid(first));
  s.add(first);
  EXPECT_TRUE(s.valid(first));
  EXPECT_FALSE(s.valid(first.substr(0, 31)));
  // With the first session already in, kMaxSessions more make one too many, and the oldest has to
  // give way. This bounds the memory that sessions can take, at the price of ending the earliest
  // one.
  for (std::size_t i = 0; i < serve::kMaxSessions; ++i) s.add(serve::new_session_id());
  EXPECT_FALSE(s.valid(first));
}

// A Host header, the address listened on and whether the request is to be answered. The listening
// address matters because it is accepted as a Host besides the fixed loopback names.
struct HostCase {
  std::string host;
  std::string listen_host;
  bool answered;
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << provtest::case_text(c.host) << " on " << c.listen_host;
}

class LoopbackHost : public ::testing::TestWithParam<HostCase> {};

// A page whose own name was rebound to 127.0.0.1 sends that name as the Host.
TEST_P(LoopbackHost, IsALoopbackNameWithOrWithoutThePort) {
  const HostCase& c = GetParam();
  EXPECT_EQ(serve::loopback_host_header(c.host, c.listen_host), c.answered) << c.host;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LoopbackHost,
    ::testing::Values(HostCase{"127.0.0.1", "127.0.0.1", true}, HostCase{"127.0.0.1:8080", "127.0.0.1", true},
                      HostCase{"localhost:8080", "127.0.0.1", true}, HostCase{"LocalHost", "::1", true},
                      HostCase{"[::1]:8080", "::1", true}, HostCase{"[::1]", "127.0.0.1", true},
                      HostCase{"127.0.0.5:8080", "127.0.0.5", true},
                      HostCase{"127.0.0.5:8080", "127.0.0.1", false}, HostCase{"", "127.0.0.1", false},
                      HostCase{"evil.example", "127.0.0.1", false},
                      HostCase{"evil.example:8080", "127.0.0.1", false},
                      HostCase{"localhost.evil.example", "127.0.0.1", false},
                      HostCase{"127.0.0.1.evil.example:8080", "127.0.0.1", false},
                      HostCase{"127.0.0.1:", "127.0.0.1", false},
                      HostCase{"127.0.0.1:80a", "127.0.0.1", false},
                      HostCase{"127.0.0.1:123456", "127.0.0.1", false}, HostCase{"::1", "::1", false},
                      HostCase{"[::1]x:80", "::1", false}, HostCase{":8080", "127.0.0.1", false}));

// A request and the verdict it must get. Status and size default to 0 so that rows still waiting
// for bytes can omit them; the status is compared with the expected one for refusals and the size
// for complete requests.
struct HeadCase {
  const char* name;
  std::string request;
  serve::HeadVerdict::Kind kind;
  int status = 0;        // refused
  std::size_t size = 0;  // complete: the request's bytes
};

void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestHead : public ::testing::TestWithParam<HeadCase> {};

// Gives n headers with distinct names and no closing blank line, so a caller can leave the head
// open or end it with "\r\n". For 80 headers of 1000 bytes that makes 80710 bytes, past the size
// limit while still under a hundred headers, so the row tests the size and not the count.
std::string headers_of(std::size_t n, std::size_t value_size) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += "X-H" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

// A request line and one header, 33 bytes, with the head left open. Its Host counts towards the
// header limit: 99 more make the hundred that pass, and 100 more are one too many.
const std::string kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Fed a byte at a time and all at once, the verdict is the same, and it comes as soon as
// the bytes pass a limit: nothing after that point is needed to refuse.
TEST_P(RequestHead, IsCompleteWithinTheLimitsAndRefusedAsSoonAsItPassesOne) {
  const HeadCase& c = GetParam();
  serve::RequestHeadScanner whole;
  const serve::HeadVerdict v = whole.scan(c.request);
  EXPECT_EQ(v.kind, c.kind);
  if (c.kind == serve::HeadVerdict::Kind::refused) {
    EXPECT_EQ(v.status, c.status);
  }
  if (c.kind == serve::HeadVerdict::Kind::complete) {
    EXPECT_EQ(v.request_size, c.size);
  }
  // A second scanner, because the first has already seen the whole request. Each call passes
  // everything received so far and not just the new byte, as a server would with a growing buffer.
  serve::RequestHeadScanner bytewise;
  serve::HeadVerdict last;
  std::size_t fed = 0;
  while (fed < c.request.size()) {
    last = bytewise.scan(std::string_view(c.request).substr(0, ++fed));
    // Stops at the first final verdict. For pipelined requests that is the end of the first one,
    // so the bytes of the next are not scanned.
    if (last.kind != serve::HeadVerdict::Kind::more) break;
  }
  // All three fields must agree, even those that do not apply to the verdict, so a server behaves
  // the same however the network splits the bytes.
  EXPECT_EQ(last.kind, v.kind);
  EXPECT_EQ(last.status, v.status);
  EXPECT_EQ(last.request_size, v.request_size);
  if (c.kind == serve::HeadVerdict::Kind::refused) {
    // Shows that a refusal does not wait for the input to end: a header of 100000 bytes has to be
    // turned down by the first byte past kMaxRequest at the latest, which bounds what a server
    // must buffer.
    EXPECT_LE(fed, serve::kMaxRequest + 1) << "refused only after reading past the limits";
  }
}

// A long request line gives 414, too many or too large headers 431, a large body 413, and an
// unusable length or a chunked body 400. A declared body past the limit is refused before any of
// it arrives, and a length too big for 64 bits must not wrap to a small one. The sizes are counted
// by hand: 15 + 8 + 1 = 24 for the bare line feeds, and for the arrived body 19 bytes of header, 2
// of blank line and 5 of content.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestHead,
    ::testing::Values(
        HeadCase{"PlainGet", kGet + "\r\n", serve::HeadVerdict::Kind::complete, 0, kGet.size() + 2},
        HeadCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n", serve::HeadVerdict::Kind::complete, 0, 24},
        HeadCase{"PipelinedBytesAreNotPartOfIt", kGet + "\r\nGET /x", serve::HeadVerdict::Kind::complete, 0,
                 kGet.size() + 2},
        HeadCase{"HeadStillArriving", kGet + "X-A: 1\r\n", serve::HeadVerdict::Kind::more},
        HeadCase{"BodyStillArriving", kGet + "Content-Length: 5\r\n\r\nabc", serve::HeadVerdict::Kind::more},
        HeadCase{"BodyArrived", kGet + "content-length: 5\r\n\r\nabcde", serve::HeadVerdict::Kind::complete,
                 0, kGet.size() + 21 + 5},
        HeadCase{"AHundredHeaders", kGet + headers_of(99, 10) + "\r\n", serve::HeadVerdict::Kind::complete, 0,
                 kGet.size() + headers_of(99, 10).size() + 2},
        HeadCase{"AHundredAndOneHeaders", kGet + headers_of(100, 10) + "\r\n",
                 serve::HeadVerdict::Kind::refused, 431},
        HeadCase{"AHeaderFlood", kGet + headers_of(5000, 40), serve::HeadVerdict::Kind::refused, 431},
        HeadCase{"OneHugeHeader", kGet + "X-Big: " + std::string(100000, 'b'),
                 serve::HeadVerdict::Kind::refused, 431},
        HeadCase{"AHeadPastSixtyKilobytes", kGet + headers_of(80, 1000) + "\r\n",
                 serve::HeadVerdict::Kind::refused, 431},
        HeadCase{"AnEndlessRequestLine", "GET /" + std::string(100000, 'a'),
                 serve::HeadVerdict::Kind::refused, 414},
        HeadCase{"ALongRequestLine", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
                 serve::HeadVerdict::Kind::refused, 414},
        HeadCase{"ABodyPastTheLimit", kGet + "Content-Length: 4097\r\n\r\n",
                 serve::HeadVerdict::Kind::refused, 413},
        HeadCase{"AHugeContentLength", kGet + "Content-Length: 99999999999999999999\r\n\r\n",
                 serve::HeadVerdict::Kind::refused, 413},
        HeadCase{"ContentLengthNotANumber", kGet + "Content-Length: 5x\r\n\r\n",
                 serve::HeadVerdict::Kind::refused, 400},
        HeadCase{"TwoContentLengths", kGet + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                 serve::HeadVerdict::Kind::refused, 400},
        HeadCase{"AChunkedBody", kGet + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 serve::HeadVerdict::Kind::refused, 400}),
    [](const auto& p) { return std::string(p.param.name); });

// The text may hold bytes that are not printable, so PrintTo passes it through case_text instead
// of writing it to the terminal as it is.
struct Utf8Case {
  std::string text;
  bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
  *os << provtest::case_text(c.text);
}

class Utf8Cases : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Cases, AcceptsOnlyWellFormedUtf8) {
  EXPECT_EQ(serve::valid_utf8(GetParam().text), GetParam().valid);
}

// Well-formed text of one to four bytes per character passes. Refused are a lone continuation
// byte, a sequence cut short and a lead byte followed by an ordinary character. The overlong forms
// would decode to a character that has a shorter form: C0 AF gives 0x2F, a slash that a check on
// the raw bytes would miss. ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8Cases,
                         ::testing::Values(Utf8Case{"", true}, Utf8Case{"/api/records", true},
                                           Utf8Case{"\xE6\x89\xB9\xE6\xAC\xA1", true},  // two CJK
                                           Utf8Case{"\xF0\x9F\x98\x80", true}, Utf8Case{"\xC3\xA9", true},
                                           Utf8Case{"\xFF", false}, Utf8Case{"\x80", false},
                                           Utf8Case{"\xC3", false}, Utf8Case{"\xE6\x89", false},
                                           Utf8Case{"\xC0\xAF", false},          // overlong '/'
                                           Utf8Case{"\xE0\x80\xAF", false},      // overlong '/'
                                           Utf8Case{"\xED\xA0\x80", false},      // surrogate
                                           Utf8Case{"\xF4\x90\x80\x80", false},  // past U+10FFFF
                                           Utf8Case{"a\xC3(", false}));

// An unset optional means the parameter was absent and its default applies. That differs from an
// empty string, which is a parameter without a value and is refused.
struct QueryCase {
  std::optional<std::string> limit;
  std::optional<std::string> before;
  bool ok;
  std::size_t want_limit;
  std::uint64_t want_before;
};

void PrintTo(const QueryCase& c, std::ostream* os) {
  *os << "limit " << (c.limit ? provtest::case_text(*c.limit) : "unset") << ", before "
      << (c.before ? provtest::case_text(*c.before) : "unset");
}

class RecordsQueryCases : public ::testing::TestWithParam<QueryCase> {};

// Limit and cursor are checked together, and one bad value refuses the whole query; nothing is
// clamped to the nearest allowed value.
TEST_P(RecordsQueryCases, TakesALimitFromOneToTheMostKeptAndADecimalCursor) {
  const QueryCase& c = GetParam();
  std::string error;
  const auto q = serve::parse_records_query(c.limit, c.before, error);
  ASSERT_EQ(q.has_value(), c.ok) << error;
  if (!c.ok) return;
  EXPECT_EQ(q->limit, c.want_limit);
  EXPECT_EQ(q->before, c.want_before);
}

// The limit runs from 1 to 1000, so 0 and 1001 lie just outside. Without a cursor, before becomes
// UINT64_MAX, which is above any real position and so starts at the newest record. Signs, blanks,
// trailing letters and numbers beyond 64 bits are refused. A cursor of 0 is valid, though no
// position lies below it.
INSTANTIATE_TEST_SUITE_P(
    Queries, RecordsQueryCases,
    ::testing::Values(QueryCase{std::nullopt, std::nullopt, true, serve::kRecordsDefault, UINT64_MAX},
                      QueryCase{"1", "0", true, 1, 0}, QueryCase{"1000", "123", true, 1000, 123},
                      QueryCase{"0", std::nullopt, false, 0, 0}, QueryCase{"1001", std::nullopt, false, 0, 0},
                      QueryCase{"-1", std::nullopt, false, 0, 0}, QueryCase{"", std::nullopt, false, 0, 0},
                      QueryCase{"5x", std::nullopt, false, 0, 0}, QueryCase{" 5", std::nullopt, false, 0, 0},
                      QueryCase{"99999999999999999999", std::nullopt, false, 0, 0},
                      QueryCase{std::nullopt, "abc", false, 0, 0}, QueryCase{std::nullopt, "", false, 0, 0},
                      QueryCase{std::nullopt, "-3", false, 0, 0}));

// The time of the view is passed in and not read from a clock, so the counts for the day, the hour
// and the last ten minutes are fixed. One record lies a second before midnight and must count in
// the totals but not for today.
TEST(SummaryView, CountsTodayPerHourAndTheLastTenMinutes) {
  provctl::AggregateOptions o;
  // Has to be at least kRateWindow: the aggregate drops older times, and a shorter window would
  // make the count of the last ten minutes too low without any error.
  o.recent_window = serve::kRateWindow + 60;
  provctl::AuditAggregate agg(o);
  agg.feed(rec("2025-01-01 23:59:59", "Y", "02:00:00:00:00:09", "legacy"));  // yesterday
  agg.feed(rec("2025-01-02 00:10:00", "A", "02:00:00:00:00:01"));
  agg.feed(rec("2025-01-02 09:30:00", "B", "02:00:00:00:00:02"));
  agg.feed(rec("2025-01-02 09:51:00", "C", "02:00:00:00:00:03", "success"));
  agg.feed(rec("2025-01-02 09:59:00", "D", "02:00:00:00:00:04", ""));
  serve::MappingSummary m;
  m.known = true;
  m.loaded = 10;
  m.used = 4;
  serve::ServiceState s;
  s.reachable = true;
  s.last_good_read = "2025-01-02 10:00:00";
  const auto j = serve::summary_view(agg, at("2025-01-02 10:00:00"), "list", m, s, 3, false, 4);
  EXPECT_EQ(j["today"], "2025-01-02");
  EXPECT_EQ(j["records"], 5);
  EXPECT_EQ(j["today_total"], 4);
  // An ASSERT, as the indexes below go up to 23. Every hour has an entry, even without records, so
  // the position in the array is the hour itself.
  ASSERT_EQ(j["per_hour_today"].size(), 24U);
  EXPECT_EQ(j["per_hour_today"][0]["count"], 1);
  EXPECT_EQ(j["per_hour_today"][9]["hour"], "09");
  // Records at 09:30, 09:51 and 09:59 make three in this hour, while the rate further down takes
  // just the last two of them.
  EXPECT_EQ(j["per_hour_today"][9]["count"], 3);
  EXPECT_EQ(j["per_hour_today"][23]["count"], 0);
  EXPECT_EQ(j["last_10_minutes"], 2);  // 09:51 and 09:59; 09:30 is older
  // Two records over ten minutes give 0.2. This has no exact binary form, so the check allows for
  // rounding.
  EXPECT_DOUBLE_EQ(j["per_minute_last_10_minutes"].get<double>(), 0.2);
  // The three notes of the boards are always listed; a record without one counts as "".
  std::map<std::string, int> notes;
  // Collected in a map because the order of the list is not part of the test. The counts add up to
  // 5, yesterday's "legacy" included, so the notes cover all records and not just today's.
  for (const auto& n : j["per_note"]) notes[n["note"]] = n["count"];
  EXPECT_EQ(notes, (std::map<std::string, int>{{"", 1}, {"auto-loop", 2}, {"legacy", 1}, {"success", 1}}));
  // Derived from the summary set above: 10 rows loaded minus 4 used leaves 6.
  EXPECT_EQ(j["mapping"]["rows_left"], 6);
  EXPECT_EQ(j["findings"], 3);
  EXPECT_EQ(j["service"]["reachable"], true);
}

TEST(FindingsView, PutsTheRecordsOwnFindingsFirstAndCountsAll) {
  std::vector<provctl::Finding> f(5);
  f[0].kind = provctl::kFindingNotInMapping;
  f[1].kind = provctl::kFindingMalformed;
  f[2].kind = provctl::kFindingMacTwoBatches;
  f[2].batch = "A";
  f[3].kind = provctl::kFindingNotInMapping;
  f[4].kind = provctl::kFindingBatchTwoMacs;
  const auto j = serve::findings_view(f, 3);
  EXPECT_EQ(j["total"], 5);
  ASSERT_EQ(j["findings"].size(), 3U);
  EXPECT_EQ(j["findings"][0]["kind"], provctl::kFindingMacTwoBatches);
  EXPECT_EQ(j["findings"][0]["batch"], "A");
  EXPECT_EQ(j["findings"][1]["kind"], provctl::kFindingBatchTwoMacs);
  EXPECT_EQ(j["findings"][2]["kind"], provctl::kFindingNotInMapping);
  EXPECT_EQ(j["by_kind"][provctl::kFindingNotInMapping], 2);
  EXPECT_EQ(j["by_kind"][provctl::kFindingMalformed], 1);
}

TEST(FindingsView, ListsEachKindNewestFirstUpToItsShareAndCountsEveryKind) {
  std::vector<provctl::Finding> f;
  for (int i = 0; i < 200; ++i) {
    provctl::Finding x;
    x.kind = provctl::kFindingMacTwoBatches;
    x.batch = provtest::cat("B", std::to_string(i));
    char time[32];
    std::snprintf(time, sizeof time, "2025-01-02 08:%02d:%02d", i / 60 % 60, i % 60);
    x.time = time;
    f.push_back(x);
  }
  provctl::Finding other;
  other.kind = provctl::kFindingDiffersFromMapping;
  other.time = "2025-01-02 09:00:00";
  f.push_back(other);
  const auto j = serve::findings_view(f, 400, 50);
  EXPECT_EQ(j["total"], 201);
  EXPECT_EQ(j["by_kind"][provctl::kFindingMacTwoBatches], 200);
  EXPECT_EQ(j["by_kind"][provctl::kFindingDiffersFromMapping], 1);
  ASSERT_EQ(j["findings"].size(), 51U) << "a kind of many leaves room for the others";
  EXPECT_EQ(j["findings"][0]["batch"], "B199") << "newest first";
  EXPECT_EQ(j["findings"][49]["batch"], "B150");
  EXPECT_EQ(j["findings"][50]["kind"], provctl::kFindingDiffersFromMapping);
}

// The cursor is the position of the last record on the page. As last_before excludes its cursor,
// passing 8 back continues with position 7, without a repeat or a gap.
TEST(RecordsView, ShowsRecordsNewestFirstWithTheCursorOfTheNextPage) {
  const std::vector<provctl::KeptRecord> page = {{9, rec("2025-01-01 08:00:00", "B1", "02:00:00:00:00:01")},
                                                 {8, "not \xff a record"}};
  // The second argument says whether older records remain. It decides between a cursor and null
  // for next, as the page alone cannot tell.
  const auto j = serve::records_view(page, true);
  EXPECT_EQ(j["next"], 8);
  EXPECT_EQ(j["records"][0]["batch"], "B1");
  EXPECT_EQ(j["records"][0]["position"], 9);
  // The byte FF cannot occur in UTF-8, and the JSON library throws by default when it has to write
  // such a string. It is therefore shown as the four characters \xFF, which keeps the rest of the
  // record readable.
  EXPECT_EQ(j["records"][1]["text"], "not \\xFF a record");
  EXPECT_TRUE(serve::records_view(page, false)["next"].is_null());
  // The text is valid JSON whatever the record held.
  EXPECT_TRUE(nlohmann::json::accept(serve::json_text(j)));
}

}  // namespace
