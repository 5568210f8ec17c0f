// Opening the mapping service through sentinels: a real master and replica, and fake
// sentinels that give whatever answer a case needs (the real fail-over runs in the
// namespace suite, scripts/ci.d/75-sentinel.sh). The lines are checked byte for byte.
#include "mapping/redis_sentinel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "board_mapping.h"
#include "mapping/audit_log.h"
#include "mapping/mac_lookup.h"
#include "test_support.h"
#include "text/mac_text.h"

namespace {

using provtest::capture_output;
using provtest::RedisEnv;
using provtest::RedisServer;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A sentinel stand-in on a free loopback port: every command on every connection gets
// the same reply (RESP text), or none at all when silent.
class FakeSentinel {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port. The socket is already listening
  // when the constructor returns, so a client may connect at once and waits in the backlog until
  // serve() accepts it.
  explicit FakeSentinel(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // getsockname() must come after bind(): it overwrites addr with the port the kernel chose,
    // which port_ is then read from. A failure aborts the whole test program, since no case can
    // run without its sentinel.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("fake sentinel");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() reads fd_ without a lock and so needs it set before the thread
    // exists.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ ends the loops in serve(), join() waits for that (each idle poll
  // lasts at most 50 ms), and only then may the descriptor be closed that the thread was polling.
  ~FakeSentinel() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The thread holds this object's address, so the object must stay where it was built.
  FakeSentinel(const FakeSentinel&) = delete;
  FakeSentinel& operator=(const FakeSentinel&) = delete;

  static std::string address(const std::string& host, int port) {
    const std::string p = std::to_string(port);
    return "*2\r\n$" + std::to_string(host.size()) + "\r\n" + host + "\r\n$" + std::to_string(p.size()) +
           "\r\n" + p + "\r\n";
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int asked() const { return asked_; }
  // From now on every answer is this one (a fail-over as the sentinels tell it).
  void set_reply(std::string reply) {
    // The serving thread copies reply_ under the same mutex. The new text applies from the next
    // command read, even on a connection that is already open.
    const std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short time-out is what lets the loop look at stop_ again while no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One client at a time: the client under test asks once per connection.
      char buf[512];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (stop_) break;
        if (::poll(&q, 1, 50) <= 0) continue;
        // Nothing is parsed: each read that returns data counts as one command and earns one
        // reply. Zero or an error means that the client is gone, and the next one can be accepted.
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        ++asked_;
        // Works on a copy, so the mutex is not held during the write and set_reply() never waits
        // for a socket.
        const std::string reply = this->reply();
        // A silent sentinel still counts the command and keeps the connection open, so the client
        // has to run into its own time-out instead of seeing a close. The odd cast discards a
        // result the compiler may insist on.
        if (!silent_) (void)!::write(c, reply.data(), reply.size());
      }
      ::close(c);
    }
  }
  std::string reply() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return reply_;
  }
  // Guards reply_ only. stop_ and asked_ are atomic because the test thread and the serving thread
  // both touch them; the descriptor and the port do not change once the thread runs.
  std::mutex mutex_;
  std::string reply_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

// A real redis-sentinel on a free loopback port, watching "mapping" at master_port,
// behind a password; stopped by PID. available() is false when it is not installed.
class RealSentinel {
 public:
  // Returns early with pid_ still -1 when the binary cannot be executed, which makes available()
  // false and lets the test skip.
  RealSentinel(int master_port, const std::string& password) {
    const char* binary = "/usr/bin/redis-sentinel";
    if (::access(binary, X_OK) != 0) return;
    port_ = provtest::free_port();
    const std::string conf = dir_ / "sentinel.conf";
    // The final 1 on the monitor line is the quorum: this single sentinel is enough to agree with
    // itself. The same password guards the sentinel (requirepass) and opens the master
    // (auth-pass), as the client too has only one REDIS_AUTH for both.
    provtest::write_text(conf, "port " + std::to_string(port_) + "\nbind 127.0.0.1\ndir " + dir_.path() +
                                   "\nrequirepass " + password + "\nsentinel monitor mapping 127.0.0.1 " +
                                   std::to_string(master_port) + " 1\nsentinel auth-pass mapping " +
                                   password + "\n");
    // The configuration is written before the fork, so the child only redirects its output and
    // executes. Should that fail, _exit() leaves without running the exit handlers or flushing the
    // buffers copied from the test program.
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(binary, binary, conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Tries until the port accepts a connection, 200 times with 25 ms between, so about 5 s when
    // each try is refused at once. No command is sent, hence no password is needed. If the port
    // never opens, the constructor still returns and the lookup in the test fails.
    for (int i = 0; i < 200; ++i) {
      timeval tv{1, 0};
      prov::RedisContextPtr c(redisConnectWithTimeout("127.0.0.1", port_, tv));
      if (c && c->err == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~RealSentinel() {
    // The check is essential: kill() with -1 would signal every process the user may signal.
    // waitpid() then reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same PID a second time.
  RealSentinel(const RealSentinel&) = delete;
  RealSentinel& operator=(const RealSentinel&) = delete;
  bool available() const { return pid_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Members are destroyed after the destructor's body, so the sentinel is dead before the
  // directory with its configuration goes.
  provtest::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port on which nothing listens now.
int dead_port() {
  // Callers expect "Connection refused" from this port, an answer that comes at once, not a
  // time-out.
  return provtest::free_port();
}

const std::string kBatch = "Q20250101000001";
// Six pairs of digits and five colons make 17 characters, the len=17 that lookup_tail() expects.
const std::string kMac = "90:A9:F7:F0:32:E8";
const std::string kPool = "batch_sn_mapping_qib";
const std::string kAudit = "mac_batch_audit_qib";

class ThroughSentinels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!master_.available()) GTEST_SKIP() << master_.why_unavailable();
    master_.cmd({"HSET", kPool, kBatch, kMac});
  }
  // The expected line for one connection attempt. It is printed before the outcome is known, so it
  // also precedes a refused connection or a server that turns out to be a replica. Cases with
  // another database spell the line out themselves.
  std::string master_line(int port, const std::string& via) const {
    return "[redis] connect host=127.0.0.1 port=" + std::to_string(port) + " via sentinel " + via +
           " db=0 pool=" + kPool + " batch=" + kBatch + "\n";
  }
  // Runs one lookup by kBatch, returns its code and replaces *err with everything printed to
  // standard error. The MAC is compared only on success; a mismatch is recorded without ending the
  // calling test.
  int lookup(std::string* err) {
    char mac[prov::kMacBufSize] = {};
    int rc = -1;
    *err =
        capture_output([&] { rc = provtest::board_query_mac(prov::kProfileFull, kBatch.c_str(), mac); }).err;
    if (rc == 0) {
      EXPECT_EQ(std::string(mac), kMac);
    }
    return rc;
  }
  // What follows the connect line of a successful lookup; type 1 is hiredis's REDIS_REPLY_STRING.
  std::string lookup_tail() const {
    return "[redis] HGET " + kPool + " " + kBatch + " -> type=1 len=17\n[redis] HGET value: " + kMac + "\n";
  }
  RedisEnv env_;
  // A replica joining waits for no other: its first sync starts at once.
  RedisServer master_{{"--repl-diskless-sync-delay", "0"}};
};

TEST_F(ThroughSentinels, TheFirstSentinelThatAnswersNamesTheServerAndRedisHostIsNotUsed) {
  FakeSentinel down_first(FakeSentinel::address("127.0.0.1", master_.port()));
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port());
  FakeSentinel good(FakeSentinel::address("127.0.0.1", master_.port()));
  FakeSentinel never_asked(FakeSentinel::address("127.0.0.1", dead_port()));
  // The order is the point: the first entry refuses and is skipped, the second answers and is
  // used, and the third must stay at zero commands, since the search ends with a confirmed master.
  env_.set("REDIS_SENTINELS", dead + "," + good.address() + "," + never_asked.address());
  env_.set("REDIS_HOST", "192.0.2.1");  // would time out if it were used
  env_.set("REDIS_PORT", "1");

  std::string err;
  ASSERT_EQ(lookup(&err), 0);
  EXPECT_EQ(err, "[redis] sentinel " + dead + " skipped: Connection refused\n" +
                     master_line(master_.port(), good.address()) + lookup_tail());
  EXPECT_EQ(never_asked.asked(), 0);
}

// The first sentinel answers properly but names a port without a listener. The failed connection
// costs only that entry: the next one is tried within the same round.
TEST_F(ThroughSentinels, ASentinelThatNamesADeadAddressIsPassedForTheNextOne) {
  const int dead = dead_port();
  FakeSentinel stale(FakeSentinel::address("127.0.0.1", dead));
  FakeSentinel good(FakeSentinel::address("127.0.0.1", master_.port()));
  env_.set("REDIS_SENTINELS", stale.address() + "," + good.address());
  std::string err;
  ASSERT_EQ(lookup(&err), 0);
  EXPECT_EQ(err, master_line(dead, stale.address()) + "[redis] connect error: Connection refused\n" +
                     master_line(master_.port(), good.address()) + lookup_tail());
}

TEST_F(ThroughSentinels, AReplicaIsNeverUsedAndTheRoundsEndInTheConnectError) {
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master_.port())});
  ASSERT_TRUE(replica.available());
  FakeSentinel wrong(FakeSentinel::address("127.0.0.1", replica.port()));
  env_.set("REDIS_SENTINELS", wrong.address());
  // Clears the counters, so the check for hget below sees only what came after this point.
  replica.reset_stats();

  const auto start = Clock::now();
  std::string err;
  EXPECT_EQ(lookup(&err), -1);
  const double waited = seconds_since(start);
  std::string round = master_line(replica.port(), wrong.address()) +
                      "[redis] 127.0.0.1:" + std::to_string(replica.port()) +
                      " is no master (role slave): asking the sentinels again\n";
  // With one sentinel in the list, each of the three rounds asks it once, meets the same replica
  // and prints the same two lines, which is also why asked() must be 3.
  EXPECT_EQ(
      err, round + round + round + "[redis] connect error: no master confirmed for mapping after 3 rounds\n");
  EXPECT_EQ(wrong.asked(), 3);
  EXPECT_EQ(replica.commandstats().count("hget"), 0u) << "nothing but ROLE reaches a replica";
  EXPECT_LT(waited, 10.0);
}

// Unlike the case above, a second sentinel knows the master, so the refused replica leads to the
// next entry and the lookup succeeds in the first round.
TEST_F(ThroughSentinels, ADemotedMasterIsLeftForTheOneTheNextSentinelNames) {
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master_.port())});
  ASSERT_TRUE(replica.available());
  FakeSentinel behind(FakeSentinel::address("127.0.0.1", replica.port()));
  FakeSentinel current(FakeSentinel::address("127.0.0.1", master_.port()));
  env_.set("REDIS_SENTINELS", behind.address() + "," + current.address());
  std::string err;
  ASSERT_EQ(lookup(&err), 0);
  EXPECT_EQ(err, master_line(replica.port(), behind.address()) +
                     "[redis] 127.0.0.1:" + std::to_string(replica.port()) +
                     " is no master (role slave): asking the sentinels again\n" +
                     master_line(master_.port(), current.address()) + lookup_tail());
}

TEST_F(ThroughSentinels, SentinelFaultsEndInTheConnectErrorInBoundedTime) {
  // A nil array, which is how Redis says that it does not know the master's name.
  FakeSentinel unknown("*-1\r\n");
  FakeSentinel refusing("-ERR No such master with that name\r\n");
  // Well-formed RESP, but 99999 is above 65535, the highest port, so the content is rejected and
  // not the protocol.
  FakeSentinel garbled("*2\r\n$9\r\n127.0.0.1\r\n$5\r\n99999\r\n");
  // Its expected text, "Resource temporarily unavailable", is the system's wording for EAGAIN,
  // which a receive time-out yields.
  FakeSentinel silent("", true);
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port());
  env_.set("REDIS_SENTINELS", dead + "," + unknown.address() + "," + refusing.address() + "," +
                                  garbled.address() + "," + silent.address());
  env_.set("REDIS_MASTER_NAME", "line7");
  const std::string round = "[redis] sentinel " + dead + " skipped: Connection refused\n" +
                            "[redis] sentinel " + unknown.address() + " skipped: master line7 unknown\n" +
                            "[redis] sentinel " + refusing.address() +
                            " skipped: ERR No such master with that name\n" + "[redis] sentinel " +
                            garbled.address() + " skipped: answer is not an address\n" + "[redis] sentinel " +
                            silent.address() + " skipped: Resource temporarily unavailable\n";
  const auto start = Clock::now();
  std::string err;
  EXPECT_EQ(lookup(&err), -1);
  const double waited = seconds_since(start);
  EXPECT_EQ(err, round + round + round + "[redis] connect error: no sentinel answered for master line7\n");
  // Three rounds with one second of silence each give the lower bound; the other four faults
  // answer at once and add almost nothing.
  EXPECT_GE(waited, 3.0) << "the silent sentinel is given its second each round";
  EXPECT_LT(waited, 15.0);
}

TEST_F(ThroughSentinels, AnUnusableSettingMakesNoConnection) {
  struct Case {
    const char* list;
    const char* why;
  };
  // One bad entry spoils the whole list: "a:1,,b:2" fails on the gap between its commas although
  // a:1 is well formed, and 70000 is past the port range. The lookup and the audit give the same
  // reason under their own prefixes, and neither prints a connect line.
  for (const Case& c :
       {Case{"127.0.0.1", "missing port"}, Case{"a:1,,b:2", "empty entry"}, Case{"a:70000", "bad port"}}) {
    env_.set("REDIS_SENTINELS", c.list);
    master_.reset_stats();
    std::string err;
    EXPECT_EQ(lookup(&err), -1) << c.list;
    EXPECT_EQ(err, std::string("[redis] connect error: REDIS_SENTINELS: ") + c.why + "\n") << c.list;
    const auto printed = capture_output([] {
      EXPECT_EQ(provtest::board_audit_log(prov::kProfileFull, kBatch.c_str(), kMac.c_str(), "x"), -1);
    });
    EXPECT_EQ(printed.err, std::string("[redis-audit] connect error: REDIS_SENTINELS: ") + c.why + "\n");
  }
}

TEST_F(ThroughSentinels, AnEmptySettingConnectsDirectlyAsWithout) {
  env_.set("REDIS_SENTINELS", "");
  env_.set("REDIS_HOST", "127.0.0.1");
  env_.set("REDIS_PORT", std::to_string(master_.port()));
  std::string err;
  ASSERT_EQ(lookup(&err), 0);
  // The same line as through sentinels, only without the "via sentinel" part.
  EXPECT_EQ(err, "[redis] connect host=127.0.0.1 port=" + std::to_string(master_.port()) +
                     " db=0 pool=" + kPool + " batch=" + kBatch + "\n" + lookup_tail());
}

TEST_F(ThroughSentinels, TheSecretLookupGoesThroughThemToo) {
  // Replaces the fixture's plain MAC by the form that carries a secret: the MAC without
  // separators, a colon, then the secret.
  master_.cmd({"HSET", kPool, kBatch, "90a9f7f032e8:s3cr3t"});
  FakeSentinel good(FakeSentinel::address("127.0.0.1", master_.port()));
  env_.set("REDIS_SENTINELS", good.address());
  char mac[prov::kMacBufSize];
  char secret[prov::kSecretSize];
  int rc = -1;
  const auto printed = capture_output(
      [&] { rc = provtest::board_query_mac_secret(prov::kProfileFull, kBatch.c_str(), mac, secret); });
  ASSERT_EQ(rc, 0) << printed.err;
  EXPECT_STREQ(secret, "s3cr3t");
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // output begins with the connect line.
  EXPECT_EQ(printed.err.rfind(master_line(master_.port(), good.address()), 0), 0u) << printed.err;
  EXPECT_EQ(printed.err.find("s3cr3t"), std::string::npos);
}

TEST_F(ThroughSentinels, AuthAndSelectComeBeforeRoleOnAMasterWithAPassword) {
  RedisServer locked({"--requirepass", "pw"});
  ASSERT_TRUE(locked.available());
  locked.cmd({"SELECT", "2"}, "pw");
  // The script selects database 2 itself, so the record lands there whichever connection runs it.
  // The "1" declares one key: kPool becomes KEYS[1], and the batch and the MAC become ARGV[1] and
  // ARGV[2].
  locked.cmd({"EVAL", "redis.call('SELECT', 2); return redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])", "1",
              kPool, kBatch, kMac},
             "pw");
  FakeSentinel good(FakeSentinel::address("127.0.0.1", locked.port()));
  env_.set("REDIS_SENTINELS", good.address());
  env_.set("REDIS_AUTH", "pw");
  env_.set("REDIS_DB", "2");
  std::string err;
  ASSERT_EQ(lookup(&err), 0) << err;
  EXPECT_EQ(err, "[redis] connect host=127.0.0.1 port=" + std::to_string(locked.port()) + " via sentinel " +
                     good.address() + " db=2 pool=" + kPool + " batch=" + kBatch +
                     "\n[redis] AUTH ok\n[redis] SELECT 2 ok\n" + lookup_tail());
}

TEST_F(ThroughSentinels, ARealSentinelIsAskedWithTheGroupsPasswordAndRefusesAnother) {
  RedisServer locked({"--requirepass", "pw"});
  ASSERT_TRUE(locked.available());
  locked.cmd({"HSET", kPool, kBatch, kMac}, "pw");
  RealSentinel sentinel(locked.port(), "pw");
  if (!sentinel.available()) GTEST_SKIP() << "redis-sentinel is not installed";
  env_.set("REDIS_SENTINELS", sentinel.address());
  env_.set("REDIS_AUTH", "pw");
  std::string err;
  ASSERT_EQ(lookup(&err), 0) << err;
  EXPECT_EQ(err, "[redis] connect host=127.0.0.1 port=" + std::to_string(locked.port()) + " via sentinel " +
                     sentinel.address() + " db=0 pool=" + kPool + " batch=" + kBatch + "\n[redis] AUTH ok\n" +
                     lookup_tail());

  // The sentinel itself now refuses the password, so no address is ever learnt: every round has
  // only the skipped line and none that connects to the server.
  env_.set("REDIS_AUTH", "wrong");
  EXPECT_EQ(lookup(&err), -1);
  const std::string round =
      "[redis] sentinel " + sentinel.address() +
      " skipped: AUTH error: WRONGPASS invalid username-password pair or user is disabled.\n";
  EXPECT_EQ(err, round + round + round + "[redis] connect error: no sentinel answered for master mapping\n");
}

// Whether a replica of the server on port acknowledges a write, within about 5 s (WAIT
// on the connection that wrote: what the audit's WAIT counts).
bool replica_acknowledges(int port) {
  for (int i = 0; i < 100; ++i) {
    timeval tv{1, 0};
    prov::RedisContextPtr probe(redisConnectWithTimeout("127.0.0.1", port, tv));
    if (!probe || probe->err != 0) return false;
    // The write has to come first and on this connection: WAIT counts the replicas that have
    // acknowledged the caller's own writes, so without one its answer would prove nothing.
    prov::RedisReplyPtr set = prov::redis_command(probe.get(), "SET probe x");
    prov::RedisReplyPtr acked = prov::redis_command(probe.get(), "WAIT 1 100");
    if (acked && acked->type == REDIS_REPLY_INTEGER && acked->integer == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(ThroughSentinels, TheAuditWaitsForAReplicaAndSaysWhenNoneHoldsTheRecord) {
  FakeSentinel good(FakeSentinel::address("127.0.0.1", master_.port()));
  env_.set("REDIS_SENTINELS", good.address());
  const std::string head = "[redis-audit] connect host=127.0.0.1 port=" + std::to_string(master_.port()) +
                           " via sentinel " + good.address() + "\n";
  const std::string logged = "[redis-audit] logged: " + kBatch + " | " + kMac + "\n";

  // No replica: WAIT gives 0 each time, the sentinels keep naming the same master, so the
  // board waits again on the same connection until the bound; the record counts as logged.
  master_.reset_stats();
  const long connections = master_.total_connections();
  const auto start = Clock::now();
  auto printed = capture_output([] {
    EXPECT_EQ(provtest::board_audit_log(prov::kProfileFull, kBatch.c_str(), kMac.c_str(), "legacy"), 0);
  });
  const double waited = seconds_since(start);
  EXPECT_EQ(
      printed.err,
      head + "[redis-audit] record not yet on a replica\n[redis-audit] record not confirmed on a replica\n" +
          logged);
  // Without a replica the board uses up its entire confirmation time, which is the lower bound;
  // the 5 s above it are slack for a slow machine.
  EXPECT_GE(waited, prov::kAuditConfirmMs / 1000.0);
  EXPECT_LT(waited, prov::kAuditConfirmMs / 1000.0 + 5);
  EXPECT_EQ(master_.total_connections() - connections, 2) << "one connection for the record, one for asking";
  EXPECT_GE(master_.commandstats()["wait"], 5);
  // One record takes two pushes, one to the common list and one to the list of its batch.
  EXPECT_EQ(master_.commandstats()["lpush"], 2) << "waiting again pushes nothing again";
  EXPECT_EQ(master_.lrange(kAudit).size(), 1u);

  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master_.port())});
  ASSERT_TRUE(replica.available());
  // Without this the replica might still be syncing, and the audit below could print its "not yet
  // on a replica" line.
  ASSERT_TRUE(replica_acknowledges(master_.port()));
  printed = capture_output([] {
    EXPECT_EQ(provtest::board_audit_log(prov::kProfileFull, kBatch.c_str(), kMac.c_str(), "legacy"), 0);
  });
  EXPECT_EQ(printed.err, head + logged);
  // Two entries, one from each audit call: the replica's first sync also brought over the record
  // that had gone unconfirmed.
  EXPECT_EQ(replica.lrange(kAudit + ":" + kBatch).size(), 2u)
      << "the replica holds the record once WAIT returned";
}

TEST_F(ThroughSentinels, TheAuditFollowsAFailOverWithTheSameRecordText) {
  // The master the board pushes to has no replica; meanwhile the sentinels come to name
  // another one, which has.
  RedisServer promoted({"--repl-diskless-sync-delay", "0"});
  ASSERT_TRUE(promoted.available());
  RedisServer its_replica({"--replicaof", "127.0.0.1", std::to_string(promoted.port())});
  ASSERT_TRUE(its_replica.available());
  ASSERT_TRUE(replica_acknowledges(promoted.port()));
  // Comes after replica_acknowledges(), whose probes would otherwise be in the command counts
  // checked at the end.
  promoted.reset_stats();
  FakeSentinel sentinel(FakeSentinel::address("127.0.0.1", master_.port()));
  env_.set("REDIS_SENTINELS", sentinel.address());
  // The delay leaves the board time to push to the first master and find no replica there. That
  // master keeps running, so the board can learn of the move only by asking the sentinel again.
  std::thread fail_over([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sentinel.set_reply(FakeSentinel::address("127.0.0.1", promoted.port()));
  });
  const auto start = Clock::now();
  const auto printed = capture_output([] {
    EXPECT_EQ(provtest::board_audit_log(prov::kProfileFull, kBatch.c_str(), kMac.c_str(), "legacy"), 0);
  });
  const double took = seconds_since(start);
  // Joined before any ASSERT that could return from the test: destroying a thread that is still
  // joinable ends the program.
  fail_over.join();
  EXPECT_EQ(printed.err, "[redis-audit] connect host=127.0.0.1 port=" + std::to_string(master_.port()) +
                             " via sentinel " + sentinel.address() +
                             "\n[redis-audit] record not yet on a replica\n"
                             "[redis-audit] connect host=127.0.0.1 port=" +
                             std::to_string(promoted.port()) + " via sentinel " + sentinel.address() +
                             "\n[redis-audit] logged: " + kBatch + " | " + kMac + "\n");
  EXPECT_LT(took, 6.0) << "confirmed in the first rounds after the move";
  const std::vector<std::string> first = master_.lrange(kAudit);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(promoted.lrange(kAudit), first) << "the same text, its first time stamp included";
  EXPECT_EQ(promoted.lrange(kAudit + ":" + kBatch), first);
  EXPECT_EQ(its_replica.lrange(kAudit), first);
  // No TIME on the new master shows that the record was not stamped again but sent with the text
  // made for the first one.
  EXPECT_EQ(promoted.commandstats().count("time"), 0u);
  EXPECT_EQ(promoted.commandstats()["role"], 1) << "the new master is confirmed before the push";
}

TEST_F(ThroughSentinels, WithoutSentinelsTheAuditSendsNoWait) {
  env_.set("REDIS_HOST", "127.0.0.1");
  env_.set("REDIS_PORT", std::to_string(master_.port()));
  master_.reset_stats();
  const auto printed = capture_output([] {
    EXPECT_EQ(provtest::board_audit_log(prov::kProfileFull, kBatch.c_str(), kMac.c_str(), "legacy"), 0);
  });
  // A direct audit prints no connect line either, only the record.
  EXPECT_EQ(printed.err, "[redis-audit] logged: " + kBatch + " | " + kMac + "\n");
  EXPECT_EQ(master_.commandstats().count("wait"), 0u);
  EXPECT_EQ(master_.commandstats().count("role"), 0u);
}

// Each env_settings() call reads the environment afresh, so the steps build on the variables set
// before them. With sentinels in use the host stays blank and the port 0, as the address is known
// only once a sentinel has named it.
TEST(SentinelSettingsFromTheEnvironment, AreReadAtEachCallAndTheBuildDefaultsStandIn) {
  RedisEnv env;
  prov::MappingSettings s = provtest::env_settings(prov::kProfileFull);
  EXPECT_FALSE(s.sentinel.in_use) << "this build names no sentinels";
  env.set("REDIS_SENTINELS", "s1:26379,s2:26379");
  env.set("REDIS_HOST", "elsewhere");
  env.set("REDIS_PORT", "7000");
  s = provtest::env_settings(prov::kProfileFull);
  ASSERT_TRUE(s.sentinel.in_use);
  EXPECT_EQ(s.sentinel.count, 2u);
  EXPECT_STREQ(s.sentinel.master_name, "mapping");
  EXPECT_STREQ(s.host, "") << "REDIS_HOST is not used through sentinels";
  EXPECT_EQ(s.port, 0);
  env.set("REDIS_MASTER_NAME", "line7");
  EXPECT_STREQ(provtest::env_settings(prov::kProfileFull).sentinel.master_name, "line7");
  // An empty name counts as none and brings back the default.
  env.set("REDIS_MASTER_NAME", "");
  EXPECT_STREQ(provtest::env_settings(prov::kProfileFull).sentinel.master_name, "mapping");
}

TEST(RedisReplicas, ReportsTheReplicaOfARealMaster) {
  RedisServer master({"--repl-diskless-sync-delay", "0"});
  if (!master.available()) GTEST_SKIP() << master.why_unavailable();
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
  ASSERT_TRUE(replica.available());
  timeval tv{2, 0};
  prov::RedisContextPtr c(redisConnectWithTimeout("127.0.0.1", master.port(), tv));
  ASSERT_TRUE(c && c->err == 0);
  prov::RedisReplicaState r[4]{};
  int n = 0;
  // A replica registers with its master some time after it starts, so the state is polled for up
  // to about 5 s of pauses until one entry is there and online.
  for (int i = 0; i < 100; ++i) {
    n = prov::redis_replicas(c.get(), r, 4);
    if (n == 1 && r[0].online) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stops the test here if the count is wrong, before the checks that read r[0].
  ASSERT_EQ(n, 1);
  EXPECT_TRUE(r[0].online);
  EXPECT_EQ(r[0].addr.port, replica.port());
  EXPECT_GE(r[0].lag_bytes, 0);
  const char* role = nullptr;
  // The role's name is handed out on success as well, not only when the server is refused.
  EXPECT_TRUE(prov::redis_is_master(c.get(), &role));
  EXPECT_STREQ(role, "master");
}

}  // namespace
