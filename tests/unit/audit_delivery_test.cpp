// The audit record's delivery through the sentinels, against in-process masters and a
// scripted sentinel answer on a clock of the test's own: what the rounds push where,
// when they wait again, when they move the record to another master and when they give
// up. The real sentinels and servers are in redis_sentinel_test and the fail-over suite.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_mapping_service.h"
#include "mapping/audit_log.h"
#include "test_support.h"

namespace {

using provtest::FakeMappingService;
using Log = std::vector<std::string>;

constexpr const char kKey[] = "mac_batch_audit_qib";
constexpr const char kBatch[] = "Q20250101000001";
constexpr const char kMac[] = "90:A9:F7:F0:32:E8";
// The stamp in this text is the fake's TIME answer read as China Standard Time, so comparing whole
// records also checks which clock was used and that "legacy" was passed on as the note.
const std::string kRecord =
    "ts_cn=2025-01-01 08:00:00 batch=Q20250101000001 mac=90:A9:F7:F0:32:E8 note=legacy";
// Printed once per delivery, however many further rounds find no replica; the tests below compare
// the whole error text to hold that.
const std::string kNotYet = "[redis-audit] record not yet on a replica\n";
const std::string kNotConfirmed = "[redis-audit] record not confirmed on a replica\n";

// One master of the fake group: its data, whether it is up, and which connections still
// reach it (a dropped connection stays dropped, as a hiredis context in error does).
struct FakeServer {
  FakeMappingService data;
  bool up = true;
  int generation = 0;                 // connections of an older generation get no reply
  std::set<std::string> refuse_once;  // keys whose next push gets an error reply
};

class FakeRoute;

// Remembers the server's generation at construction, so raising the server's number cuts this
// connection and leaves later ones working. It holds references to the server and the clock and
// must not outlive the route that owns both. A null reply stands for a lost connection, as in
// hiredis.
class FakeConnection final : public prov::MappingService {
 public:
  FakeConnection(FakeServer& server, long long& clock)
      : server_(server), clock_(clock), generation_(server.generation) {}
  prov::RedisReplyPtr hget(const char* key, const prov::BatchText& batch) noexcept override {
    return reachable() ? server_.data.hget(key, batch) : nullptr;
  }
  prov::RedisReplyPtr get(const char* pool, const prov::BatchText& batch) noexcept override {
    return reachable() ? server_.data.get(pool, batch) : nullptr;
  }
  prov::RedisReplyPtr lpush(const char* key, const char* value) noexcept override {
    if (!reachable()) return nullptr;
    // erase() returns 1 only when the key was in the set, so the refusal uses itself up and the
    // next push of that key goes through. The refused value never reaches the lists; only the log
    // shows the attempt.
    if (server_.refuse_once.erase(key) != 0) {
      server_.data.log.push_back(std::string("LPUSH ") + key + " (refused)");
      return provtest::reply_from_resp("-NOREPLICAS Not enough good replicas to write.\r\n");
    }
    return server_.data.lpush(key, value);
  }
  prov::RedisReplyPtr time() noexcept override { return reachable() ? server_.data.time() : nullptr; }
  prov::RedisReplyPtr wait(int replicas, int timeout_ms) noexcept override {
    if (!reachable()) return nullptr;
    prov::RedisReplyPtr r = server_.data.wait(replicas, timeout_ms);
    // WAIT blocks for its time-out when too few replicas hold the writes.
    if (r && (r->type != REDIS_REPLY_INTEGER || r->integer < replicas)) clock_ += timeout_ms;
    return r;
  }

 private:
  // Both conditions are needed: up cuts everybody off, the generation only the connections opened
  // before it was raised. Setting up back to true alone would revive the old ones.
  bool reachable() const { return server_.up && generation_ == server_.generation; }
  FakeServer& server_;
  long long& clock_;
  int generation_;
};

// The port is fixed, so the fake masters differ by host name alone, which is also their key in the
// route's map.
prov::RedisNodeAddr addr_of(const std::string& host) {
  prov::RedisNodeAddr a{};
  std::snprintf(a.host, sizeof a.host, "%s", host.c_str());
  a.port = 6379;
  return a;
}

// The sentinels name `named` ("" : none answers); each pause may change the world through
// at_pause (given the number of pauses so far).
class FakeRoute final : public prov::AuditRoute {
 public:
  // Connections keep references into this map; a std::map does not move its elements, so a later
  // insertion leaves them valid.
  std::map<std::string, FakeServer> servers;
  std::string named;
  std::function<void(FakeRoute&, int)> at_pause = [](FakeRoute&, int) {};
  long long clock = 0;
  int pauses = 0;
  int asks = 0;
  Log opened;  // every opening, first included: the host it was for

  // Counts as a question to the sentinels and goes through open(), so it shows in both asks and
  // opened. The address is filled in even when the server behind it is down.
  std::unique_ptr<prov::MappingService> open_first(prov::RedisNodeAddr* at) noexcept override {
    ++asks;
    if (named.empty()) return nullptr;
    *at = addr_of(named);
    return open(*at);
  }
  // Gives the name without looking whether that server is up, as sentinels do until they have
  // agreed on a fail-over.
  bool named_master(prov::RedisNodeAddr* out) noexcept override {
    ++asks;
    if (named.empty()) return false;
    *out = addr_of(named);
    return true;
  }
  std::unique_ptr<prov::MappingService> open(const prov::RedisNodeAddr& addr) noexcept override {
    // Logged before the server is looked up, so a failed attempt at a dead or unknown host is
    // visible to the tests as well.
    opened.emplace_back(addr.host);
    const auto s = servers.find(addr.host);
    if (s == servers.end() || !s->second.up) return nullptr;
    return std::make_unique<FakeConnection>(s->second, clock);
  }
  void pause_ms(int ms) noexcept override {
    // The clock moves before the hook runs, and the count is raised first: the hook sees 1 at the
    // first pause.
    clock += ms;
    at_pause(*this, ++pauses);
  }
  long long now_ms() noexcept override { return clock; }
};

struct Delivered {
  int rc;
  std::string err;
};

Delivered deliver(FakeRoute& route) {
  Delivered d{};
  // The lambda fills rc while the output is being captured, so both fields are set once this
  // statement ends.
  d.err = provtest::capture_output([&] {
            d.rc = prov::deliver_audit_record(route, kKey, provtest::batch_text(kBatch),
                                              provtest::mac_text(kMac), "legacy");
          }).err;
  return d;
}

const std::string kBatchKey = std::string(kKey) + ":" + kBatch;
// The order matters: TIME comes first because its answer is part of the record, and WAIT comes
// last because it covers the writes sent before it on the same connection.
const Log kFirstPush = {"TIME", "LPUSH " + std::string(kKey) + " " + kRecord,
                        "LPUSH " + kBatchKey + " " + kRecord, "WAIT 1 500"};

// The rounds never run past the bound: the first round, then at most kAuditConfirmMs and
// the one round that started before it ran out (its pause and a WAIT).
void expect_bounded(const FakeRoute& route) {
  // The fake clock moves only through pauses and short WAITs, so this limit does not depend on the
  // speed of the machine.
  EXPECT_LE(route.clock, prov::kAuditReplicaWaitMs + prov::kAuditConfirmMs + prov::kAuditRetryPauseMs +
                             prov::kAuditReplicaWaitMs);
}

TEST(AuditDelivery, AReplicaThatHoldsTheRecordAtOnceEndsItWithNoFurtherQuestion) {
  FakeRoute route;
  route.servers["a"];
  route.named = "a";
  const Delivered d = deliver(route);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(route.servers["a"].data.log, kFirstPush);
  EXPECT_EQ(route.asks, 1);
  EXPECT_EQ(route.pauses, 0);
}

TEST(AuditDelivery, TheSameMasterIsWaitedOnAgainWithoutASecondPush) {
  FakeRoute route;
  FakeServer& a = route.servers["a"];
  // Two rounds find no replica and the third WAIT gets the fake's usual answer. That makes three
  // WAITs with two pauses between them, and three questions: the first opening and one before each
  // further WAIT.
  a.data.wait_resps = {":0\r\n", ":0\r\n"};
  route.named = "a";
  const Delivered d = deliver(route);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.err, kNotYet);
  Log want = kFirstPush;
  want.insert(want.end(), {"WAIT 1 500", "WAIT 1 500"});
  EXPECT_EQ(a.data.log, want);
  EXPECT_EQ(route.opened, (Log{"a"})) << "the connection that pushed is the one that waits";
  EXPECT_EQ(route.asks, 3) << "the sentinels are asked again before each wait";
  EXPECT_EQ(route.pauses, 2);
}

TEST(AuditDelivery, AFailOverMovesTheSameRecordTextToTheNewMaster) {
  FakeRoute route;
  FakeServer& a = route.servers["a"];
  FakeServer& b = route.servers["b"];
  a.data.replicas = 0;
  // 1735693200 is 3600 seconds after the first master's time. Were the new master asked for TIME,
  // its record would read 09:00:00 and differ from kRecord.
  b.data.time_resp = "*2\r\n$10\r\n1735693200\r\n$1\r\n0\r\n";  // an hour later: must not show
  route.named = "a";
  // The master dies; the sentinels name it for two more rounds, then the promoted one.
  route.at_pause = [](FakeRoute& r, int n) {
    if (n == 1) r.servers["a"].up = false;
    if (n == 3) r.named = "b";
  };
  const Delivered d = deliver(route);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.err, kNotYet);
  // The second "a" is an attempt at the dead master while the sentinels still name it; it yields
  // no connection, and the record moves only once "b" is named.
  EXPECT_EQ(route.opened, (Log{"a", "a", "b"}));
  EXPECT_EQ(b.data.log, (Log{"LPUSH " + std::string(kKey) + " " + kRecord,
                             "LPUSH " + kBatchKey + " " + kRecord, "WAIT 1 500"}))
      << "no second TIME: the record keeps its first time stamp";
  EXPECT_EQ(b.data.lists[kKey], (Log{kRecord}));
  EXPECT_EQ(b.data.lists[kBatchKey], (Log{kRecord}));
}

TEST(AuditDelivery, AConnectionLostToTheSameMasterPushesTheRecordAgain) {
  FakeRoute route;
  FakeServer& a = route.servers["a"];
  a.data.replicas = 0;
  route.named = "a";
  // The new connection has to push again because WAIT counts only the writes of the connection it
  // is sent on. Without a fresh push it could report success for a record no replica holds.
  route.at_pause = [](FakeRoute& r, int n) {
    if (n == 1) ++r.servers["a"].generation;  // the connection drops, the server stays
    if (n == 2) r.servers["a"].data.replicas = 1;
  };
  const Delivered d = deliver(route);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.err, kNotYet);
  EXPECT_EQ(route.opened, (Log{"a", "a"}));
  EXPECT_EQ(a.data.lists[kKey], (Log{kRecord, kRecord})) << "at least once: twice, the same text";
  EXPECT_EQ(a.data.lists[kBatchKey], (Log{kRecord, kRecord}));
}

TEST(AuditDelivery, AListThatTookTheRecordIsNotPushedAgainOnTheSameMaster) {
  FakeRoute route;
  FakeServer& a = route.servers["a"];
  // The global push is taken and the per-batch push refused once. The next round must repeat only
  // the refused one, or the global list would hold the record twice.
  a.refuse_once = {kBatchKey};
  route.named = "a";
  const Delivered d = deliver(route);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.err,
            "[redis-audit] LPUSH " + kBatchKey + " failed: NOREPLICAS Not enough good replicas to write.\n");
  EXPECT_EQ(a.data.lists[kKey], (Log{kRecord}));
  EXPECT_EQ(a.data.lists[kBatchKey], (Log{kRecord}));
  EXPECT_EQ(a.data.log.back(), "WAIT 1 500");
}

TEST(AuditDelivery, NoReplicaWithinTheBoundEndsNotConfirmedAndStillCounts) {
  FakeRoute route;
  FakeServer& a = route.servers["a"];
  a.data.replicas = 0;
  route.named = "a";
  const Delivered d = deliver(route);
  EXPECT_EQ(d.rc, 0) << "the record stands on the master";
  EXPECT_EQ(d.err, kNotYet + kNotConfirmed);
  EXPECT_EQ(a.data.lists[kKey].size(), 1u);
  expect_bounded(route);
  // The lower limit matters as much as the upper one: a delivery that gave up after its first WAIT
  // would also print both lines.
  EXPECT_GE(route.clock, prov::kAuditConfirmMs) << "given up before the bound";
  EXPECT_EQ(route.opened.size(), 1u);
}

TEST(AuditDelivery, AMasterThatRefusesEveryPushIsAskedForWithinTheBoundAndNothingCounts) {
  FakeRoute route;
  FakeServer& a = route.servers["a"];
  a.data.lpush_error = "NOREPLICAS Not enough good replicas to write.";
  route.named = "a";
  const Delivered d = deliver(route);
  EXPECT_EQ(d.rc, -1);
  const std::string refused =
      "[redis-audit] LPUSH " + std::string(kKey) + " failed: NOREPLICAS Not enough good replicas to write.\n";
  std::string want;
  // One refusal for each round, and there is one more round than there are pauses: 5 pauses give 6
  // lines. Only the global key appears, since its refusal ends the round before the per-batch
  // push.
  for (int i = 0; i <= route.pauses; ++i) want += refused;
  EXPECT_EQ(d.err, want + kNotConfirmed);
  EXPECT_GE(route.pauses, 5);
  // A WAIT with nothing written could be answered at once and pass for a confirmation, so none may
  // be sent.
  for (const auto& line : a.data.log) EXPECT_EQ(line.rfind("WAIT", 0), std::string::npos) << line;
  expect_bounded(route);
}

TEST(AuditDelivery, NoMasterAtFirstThenTheOneTheSentinelsNameTakesTheRecord) {
  FakeRoute route;
  route.servers["a"];
  // Three questions go unanswered and the fourth, after the third pause, names "a". The missing
  // master itself prints nothing.
  route.at_pause = [](FakeRoute& r, int n) {
    if (n == 3) r.named = "a";
  };
  const Delivered d = deliver(route);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(route.asks, 4);
  EXPECT_EQ(route.servers["a"].data.log, kFirstPush) << "the time stamp comes from the first master reached";
}

TEST(AuditDelivery, NoMasterWithinTheBoundGivesUpWithoutARecord) {
  FakeRoute route;
  const Delivered d = deliver(route);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, kNotConfirmed);
  // With no server there is no WAIT to use up time, so pauses alone carry the clock to the bound;
  // this count shows that the questions go on until then.
  EXPECT_GE(route.asks, 10);
  expect_bounded(route);
}

TEST(AuditDelivery, StaysOnlyOnALiveConnectionToTheMasterNamed) {
  struct Case {
    bool alive;
    const char* current_host;
    int current_port;
    const char* named_host;
    int named_port;
    prov::AuditStep step;
  };
  // The host and the port both count as identity, so a changed port alone is a move. The last row
  // moves to the same address: a dead connection has to be replaced even when the master has not
  // changed.
  const Case cases[] = {
      {true, "10.0.0.5", 6379, "10.0.0.5", 6379, prov::AuditStep::stay},
      {true, "10.0.0.5", 6379, "10.0.0.6", 6379, prov::AuditStep::move},
      {true, "10.0.0.5", 6379, "10.0.0.5", 6380, prov::AuditStep::move},
      {false, "10.0.0.5", 6379, "10.0.0.5", 6379, prov::AuditStep::move},
  };
  for (const Case& c : cases) {
    prov::RedisNodeAddr current{};
    prov::RedisNodeAddr named{};
    std::snprintf(current.host, sizeof current.host, "%s", c.current_host);
    current.port = c.current_port;
    std::snprintf(named.host, sizeof named.host, "%s", c.named_host);
    named.port = c.named_port;
    EXPECT_EQ(prov::audit_next_step(c.alive, current, named), c.step)
        << c.alive << " " << c.current_host << ":" << c.current_port << " -> " << c.named_host << ":"
        << c.named_port;
  }
}

}  // namespace
