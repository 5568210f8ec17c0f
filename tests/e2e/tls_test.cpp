// The mapping service over TLS with the factory guide's ACL users: the real programs and
// provctl against a real redis-server that serves TLS with a certificate made here by
// openssl, and loads packaging/tls/users.acl and packaging/tls/mapping-tls.conf. The
// server keeps a plain port on loopback for the test's own look at the data (as an admin
// user added to the test's copy of the ACL file); the programs use the TLS port only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_mapping.h"
#include "board_opening.h"
#include "mapping/redis_conn.h"
#include "platform/unique_fd.h"
#include "serve_e2e.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using provtest::RedisServer;
using provtest::RunOptions;
using provtest::RunResult;
using provtest::SimBoard;
using provtest::TempDir;

// The MAC-only runs of macprov-basic-a use kPool and kAudit, the secretprov runs kSecretPool and
// kSecretAudit. Batches starting with Q belong to the first pair and those starting with K to the
// second, so a record in the wrong list shows up as a wrong count.
constexpr const char kPool[] = "batch_sn_mapping_qib";
constexpr const char kAudit[] = "mac_batch_audit_qib";
constexpr const char kSecretPool[] = "batch_sn_mapping_kq";
constexpr const char kSecretAudit[] = "mac_batch_audit_kq";
constexpr const char kBatch[] = "Q20250101000001";
constexpr const char kSecretBatch[] = "K20250101000001";
// One address in two forms: the tests store the form without colons in the mapping, and the
// interfaces file must show the form with colons. A search for a leaked MAC therefore has to look
// for both.
constexpr const char kMacRaw[] = "90A9F7F032E8";
constexpr const char kMac[] = "90:A9:F7:F0:32:E8";
// The server learns the first two only as SHA-256 digests in its ACL file, while the programs get
// them in clear through REDIS_AUTH. The admin password serves the tests' own commands alone.
constexpr const char kBoardPassword[] = "board-Pw-7h3x";
constexpr const char kStationPassword[] = "station-Pw-k2m9";
constexpr const char kAdminPassword[] = "admin-Pw-test-only";

// Returns what std::system returns, so 0 means the command ran and succeeded. Its output is thrown
// away, and callers wrap paths in single quotes, so a path must not contain one.
int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// The ACL file's form of a password: "#" and its SHA-256 in hexadecimal.
std::string sha256_hex(const std::string& text) {
  // The buffer fits the longest digest OpenSSL has; len then gives the real size, 32 bytes for
  // SHA-256, which makes 64 hexadecimal digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0x4f gives '4' and then 'f'.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// The search goes on behind the text just put in, so a replacement that itself contains from is
// not replaced again. from must not be empty: an empty string is found at every position and the
// loop would not end. A from that does not occur leaves the text as it was.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A site CA, a second CA nobody trusts, and the server and client certificates the cases
// need, made with the guide's openssl commands.
class Pki {
 public:
  Pki() {
    // Both CAs come first because signing a leaf needs the CA's key, and the && chain stops at the
    // first command that fails. Each odd leaf is wrong in one respect: "elsewhere" has the right
    // issuer but another name, "stranger" the right address but the other issuer, and "expired"
    // the right issuer and address but no validity left.
    ok_ = make_ca("ca") && make_ca("other-ca") &&
          make_leaf("server", "ca", "IP:127.0.0.1,DNS:localhost", 30) &&
          make_leaf("elsewhere", "ca", "DNS:mapping.elsewhere.example", 30) &&
          make_leaf("stranger", "other-ca", "IP:127.0.0.1", 30) &&
          make_leaf("expired", "ca", "IP:127.0.0.1", 0) && make_leaf("client", "ca", "DNS:board", 30);
    // "-days 0" ends the certificate's validity now: a second later it has expired.
    std::this_thread::sleep_for(1200ms);
  }
  bool ok() const { return ok_; }
  // crt and key only build the path from the name; they do not look whether the file was made, so
  // ok() has to be checked first.
  std::string crt(const std::string& name) const { return dir_ / (name + ".crt"); }
  std::string key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  // The -x509 option makes the certificate self-signed in one step, and -nodes leaves the key
  // without a passphrase, so that neither openssl nor redis-server stops to ask for one.
  bool make_ca(const std::string& name) {
    return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + key(name) +
              "' -out '" + crt(name) + "' -days 30 -subj '/CN=" + name + "'") == 0;
  }
  bool make_leaf(const std::string& name, const std::string& ca, const std::string& san, int days) {
    // The name goes into an extension file because "openssl x509 -req" does not take extensions
    // over from the request by default. Clients check an IP address against this subjectAltName,
    // not against the CN.
    const std::string ext = dir_ / (name + ".ext");
    provtest::write_text(ext, "subjectAltName=" + san + "\n");
    const std::string csr = dir_ / (name + ".csr");
    // Two steps: a key with its signing request, then the certificate signed by the named CA. The
    // second runs only when the first succeeded.
    return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + key(name) +
              "' -out '" + csr + "' -subj '/CN=" + name + "'") == 0 &&
           sh("openssl x509 -req -in '" + csr + "' -CA '" + crt(ca) + "' -CAkey '" + key(ca) +
              "' -set_serial 0x" + std::to_string(1000 + static_cast<int>(name.size()) * 7 + days) +
              " -days " + std::to_string(days) + " -extfile '" + ext + "' -out '" + crt(name) + "'") == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};

// The guide's redis settings as command-line options: every line of mapping-tls.conf with
// the guide's /etc/redis paths pointed at the test's files; the ports are the test's.
std::vector<std::string> guide_server_args(const std::string& cert, const std::string& key,
                                           const std::string& ca, const std::string& acl, int tls_port) {
  std::ifstream in(std::string(PROV_TEST_SOURCE_DIR) + "/packaging/tls/mapping-tls.conf");
  std::vector<std::string> args;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and comments carry no setting; every other line becomes one option with one
    // value.
    if (line.empty() || line[0] == '#') continue;
    const std::size_t sp = line.find(' ');
    const std::string name = line.substr(0, sp);
    // The line is split at its first space only, so "save 900 1" gives the name "save" and the
    // value "900 1". A line without a space is all name and gets an empty value.
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    // The quotes belong to the syntax of the file, and an argument of its own needs none. A value
    // written as two quotes has size 2 and becomes an empty argument, which is still passed on.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (name == "port") continue;  // the test keeps a plain port for its own look at the data
    // A value is replaced only where the file has that line. A setting taken out of the guide's
    // file is not supplied here, so the tests keep running with what the guide really says.
    if (name == "tls-port") value = std::to_string(tls_port);
    if (name == "tls-cert-file") value = cert;
    if (name == "tls-key-file") value = key;
    if (name == "tls-ca-cert-file") value = ca;
    if (name == "aclfile") value = acl;
    args.push_back("--" + name);
    args.push_back(value);
  }
  return args;
}

// A redis-server as the guide sets it up, with the server certificate named.
class TlsRedis {
 public:
  TlsRedis(const Pki& pki, const std::string& cert_name, bool require_client_cert = false) {
    // The ACL file has to be complete before redis-server starts, since the server loads it at
    // start-up. The placeholders are therefore filled in, the admin user is added and the file is
    // written before server_ is made.
    std::string acl =
        provtest::read_file(std::string(PROV_TEST_SOURCE_DIR) + "/packaging/tls/users.acl").value_or("");
    acl = replace_all(acl, "@BOARD_PASSWORD_SHA256@", sha256_hex(kBoardPassword));
    acl = replace_all(acl, "@STATION_PASSWORD_SHA256@", sha256_hex(kStationPassword));
    // No test logs in as these two users, but their placeholders are filled as well: redis accepts
    // only a full hexadecimal SHA-256 as a password digest and does not start with an ACL file it
    // cannot parse.
    acl = replace_all(acl, "@SENTINEL_PASSWORD_SHA256@", sha256_hex("sentinel-unused"));
    acl = replace_all(acl, "@REPLICA_PASSWORD_SHA256@", sha256_hex("replica-unused"));
    // The ">" form gives the password in clear and leaves the hashing to redis. The user may run
    // all commands on all keys and channels, because the tests read back lists that the boards'
    // account may not read.
    acl += std::string("user admin on >") + kAdminPassword + " ~* &* +@all\n";
    provtest::write_text(dir_ / "users.acl", acl, 0600);
    tls_port_ = provtest::free_port();
    // The server's own CA is the site CA whatever certificate it presents, so a client certificate
    // is judged by "ca" even when the server certificate comes from "other-ca".
    auto args = guide_server_args(pki.crt(cert_name), pki.key(cert_name), pki.crt("ca"), dir_ / "users.acl",
                                  tls_port_);
    // Appended behind the guide's settings, where it wins over an earlier value, because redis
    // keeps the last one given for such a setting.
    if (require_client_cert) args.insert(args.end(), {"--tls-auth-clients", "yes"});
    // server_ is an optional so that it can be started here, after the ACL file and the port
    // exist, and not in the initialiser list.
    server_.emplace(args);
    // The default user is off in this ACL, so the test's own commands are refused until they are
    // sent under the admin login.
    server_->login_as("admin", kAdminPassword);
  }
  bool available() const { return server_->available(); }
  std::string why() const { return server_->why_unavailable(); }
  int tls_port() const { return tls_port_; }
  RedisServer& admin() { return *server_; }

 private:
  // Members are destroyed in reverse order: server_ ends before dir_, the directory that holds its
  // ACL file.
  TempDir dir_;
  int tls_port_ = 0;
  std::optional<RedisServer> server_;
};

// A relay between client and server that keeps every byte it passes, both ways.
class RecordingRelay {
 public:
  // The address is bound with port 0, so the kernel picks a free port and getsockname reads it
  // back. If any of the three calls fails, port_ stays 0 and no thread is started.
  explicit RecordingRelay(int target_port) : target_(target_port) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, when port_ is set. The thread uses stop_, mu_ and bytes_, which are declared
    // before thread_ and so are already constructed.
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingRelay() {
    // The thread must have ended before the members it uses are destroyed. It looks at stop_ at
    // least after each poll, which waits 20 ms at most, so the join is short.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;
  int port() const { return port_; }
  std::string bytes() {
    // serve() may be appending from its own thread at this moment, so the copy is made under the
    // lock.
    const std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  struct Pair {
    prov::UniqueFd client, server;
  };
  void serve() {
    std::vector<Pair> pairs;
    char buf[8192];
    while (!stop_) {
      // Rebuilt on each round to match pairs: entry 0 is the listener, and pair k has its client
      // at 1 + 2k and its server at 2 + 2k.
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      for (const auto& p : pairs) {
        fds.push_back({p.client.get(), POLLIN, 0});
        fds.push_back({p.server.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      // A new client gets a connection of its own to the target. When that connect fails, the pair
      // is not kept. Data waiting on other sockets is not lost by the continue, as the next poll
      // reports it again.
      if ((fds[0].revents & POLLIN) != 0) {
        Pair p;
        p.client.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        p.server.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(p.server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
          pairs.push_back(std::move(p));
        continue;
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        // A hang-up or an error counts as readable too: the read then returns 0 or less, and the
        // pair is closed below.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        // Undoes the layout of fds: i = 4 gives (4 - 1) / 2 = pair 1 and a remainder of 1, which
        // is the server's side, so the bytes go to the client.
        Pair& p = pairs[(i - 1) / 2];
        const bool from_client = (i - 1) % 2 == 0;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // The end of either side ends both. A half-close is not passed on.
        if (n <= 0) {
          p.client.reset();
          p.server.reset();
          continue;
        }
        {
          // Bytes are recorded before they are passed on, so whatever a client has received is
          // already in the recording when the client ends. The lock covers only the append, not
          // the write that could block.
          const std::lock_guard<std::mutex> lock(mu_);
          bytes_.append(buf, static_cast<std::size_t>(n));
        }
        (void)!::write(from_client ? p.server.get() : p.client.get(), buf, static_cast<std::size_t>(n));
      }
      // Closed pairs are removed after the loop, not inside it: an erase in between would shift
      // the later pairs, and the index worked out from fds would hit the wrong one.
      std::erase_if(pairs, [](const Pair& p) { return !p.client.valid(); });
    }
  }
  int target_;
  int port_ = 0;
  prov::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string bytes_;
  std::thread thread_;
};

// The certificates are made once per suite, since they take several openssl runs and a wait of
// over a second. Each test gets its own server, board and tools directory, so no mapping row or
// audit record passes from one test to the next.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  // TlsRefusal inherits these functions but is a suite of its own, so pki_ is made and deleted
  // again for it. Suites run one after the other and never share the object.
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A skip or a failed ASSERT here ends SetUp, and googletest then does not run the test body, so
  // the bodies may rely on a running server and a mapping row for kBatch.
  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    if (!pki_->ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    server_.emplace(*pki_, "server");
    if (!server_->available()) GTEST_SKIP() << server_->why();
    ASSERT_EQ(admin().cmd({"HSET", kPool, kBatch, kMacRaw}), "1");
    board_.add_gpio(113);
    board_.write_interfaces(SimBoard::kDefaultMac);
    provtest::write_text(tools_ / "systemctl", "#!/bin/sh\nexit 0\n", 0755);
  }

  RedisServer& admin() { return server_->admin(); }

  // The environment of a board that reaches the mapping service over TLS as "board".
  std::map<std::string, std::string> board_env(int port) const {
    // The map is returned by value, and the tests change their copy: another user, no REDIS_TLS, a
    // client certificate. The real PATH stays behind tools_ for the other commands; the fallback
    // covers a machine where PATH is not set.
    const char* path = std::getenv("PATH");
    return {{"PROV_BOARD_ROOT", board_.root()},
            {"REDIS_HOST", "127.0.0.1"},
            {"REDIS_PORT", std::to_string(port)},
            {"REDIS_TLS", "1"},
            {"REDIS_TLS_CA", pki_->crt("ca")},
            {"REDIS_USER", "board"},
            {"REDIS_AUTH", kBoardPassword},
            {"PATH", tools_.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  }

  // Only the batch is given, so the MAC has to come from the mapping or from REDIS_MOCK_MAC. The
  // exit status is left to the caller, as many cases expect a refusal.
  RunResult one_shot(const std::map<std::string, std::string>& env) {
    RunOptions o;
    o.env = env;
    o.args = {kBatch};
    o.timeout = 20s;
    return provtest::run_program(provtest::program_path("macprov-basic-a"), o);
  }

  static Pki* pki_;
  // An optional because it needs pki_ and is made in SetUp, after the check that the certificates
  // exist.
  std::optional<TlsRedis> server_;
  SimBoard board_;
  TempDir tools_;
};

Pki* TlsTest::pki_ = nullptr;

// --- Provisioning over TLS --------------------------------------------------------------

TEST_F(TlsTest, OneShotAsBoardWritesTheMacAndBothAuditRecords) {
  const RunResult r = one_shot(board_env(server_->tls_port()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[redis] AUTH ok\n"), std::string::npos) << r.err;
  // The search is for capitals: the connect line says "tls" in small letters even on success,
  // while the refusal lines begin with "TLS".
  EXPECT_EQ(r.err.find("TLS"), std::string::npos) << r.err;
  EXPECT_NE(board_.interfaces().find(std::string("hwaddress ether ") + kMac + "\n"), std::string::npos);
  // A run leaves its record twice: in the list of all records and in the list of this batch, whose
  // key is kAudit, a colon and the batch.
  EXPECT_EQ(admin().lrange(kAudit).size(), 1U);
  EXPECT_EQ(admin().lrange(std::string(kAudit) + ":" + kBatch).size(), 1U);
}

// The connect line says how the board logged in; a board that forgot REDIS_TLS=1 is told
// what the hung-up AUTH probably means.
TEST_F(TlsTest, TheConnectLineNamesTlsAndUserAndAPlainAuthOnTheTlsPortHintsAtIt) {
  // Both runs go to the same port with the same batch, so they share this beginning and differ
  // only in what follows it: " tls user=board" or " user=board".
  std::string head = "[redis] connect host=127.0.0.1 port=";
  head += std::to_string(server_->tls_port());
  head += " db=0 pool=";
  head += kPool;
  head += " batch=";
  head += kBatch;
  const RunResult tls = one_shot(board_env(server_->tls_port()));
  EXPECT_NE(tls.err.find(head + " tls user=board\n"), std::string::npos) << tls.err;

  auto env = board_env(server_->tls_port());
  // The program now sends its AUTH as plain text to a port that expects a handshake. The server
  // gives no redis answer to that, hence "no-reply".
  env.erase("REDIS_TLS");
  const std::string before = board_.interfaces();
  const RunResult plain = one_shot(env);
  EXPECT_EQ(plain.exit_code, 2) << plain.err;
  EXPECT_NE(
      plain.err.find(head + " user=board\n[redis] AUTH error: no-reply (a TLS port? set REDIS_TLS=1)\n"),
      std::string::npos)
      << plain.err;
  EXPECT_EQ(board_.interfaces(), before);
}

TEST_F(TlsTest, SecretprovAsBoardWritesTheSecretAndTheAuditRecord) {
  const std::string secret = "tls-secret-Zq81";
  // In the secret mapping the value is the MAC, a colon and the secret; only the part behind the
  // colon may end up in the appSecret file.
  ASSERT_EQ(admin().cmd({"HSET", kSecretPool, kSecretBatch, std::string(kMacRaw) + ":" + secret}), "1");
  RunOptions o;
  o.env = board_env(server_->tls_port());
  o.env["SCANNER_FORCE_STDIN"] = "1";
  o.stdin_text = std::string(kSecretBatch) + "\n";
  o.timeout = 20s;
  const RunResult r = provtest::run_program(provtest::program_path("secretprov"), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared as a whole, so an added newline would fail. "<missing>" makes an absent file readable
  // in the failure message.
  EXPECT_EQ(provtest::read_file(board_.path("/root/appSecret")).value_or("<missing>"), secret);
  EXPECT_EQ(admin().lrange(kSecretAudit).size(), 1U) << r.err;
}

TEST_F(TlsTest, ProvctlImportsAsStation) {
  const std::string csv = tools_ / "import.csv";
  provtest::write_text(csv, "Q20250101000077,90:A9:F7:F0:33:01\n", 0600);
  RunOptions o;
  o.env = board_env(server_->tls_port());
  o.env["REDIS_USER"] = "station";
  o.env["REDIS_AUTH"] = kStationPassword;
  o.args = {"import", csv};
  o.timeout = 20s;
  const RunResult r = provtest::run_program(provtest::program_path("provctl"), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The import stores the address as the CSV gives it, with its colons.
  EXPECT_EQ(admin().cmd({"HGET", kPool, "Q20250101000077"}), "90:A9:F7:F0:33:01");

  // The boards' account cannot do the station's work: the server refuses the import.
  o.env["REDIS_USER"] = "board";
  o.env["REDIS_AUTH"] = kBoardPassword;
  // A batch not used before: if it were already in the mapping, the HEXISTS below could not tell a
  // refused import from one that went through.
  provtest::write_text(csv, "Q20250101000078,90:A9:F7:F0:33:02\n", 0600);
  const RunResult refused = provtest::run_program(provtest::program_path("provctl"), o);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("NOPERM"), std::string::npos) << refused.err;
  EXPECT_EQ(admin().cmd({"HEXISTS", kPool, "Q20250101000078"}), "0");
}

TEST_F(TlsTest, ProvctlCheckSaysWhoMayWriteTheMappingAsTheServerSeesIt) {
  RunOptions o;
  o.env = board_env(server_->tls_port());
  o.env["REDIS_USER"] = "station";
  o.env["REDIS_AUTH"] = kStationPassword;
  o.args = {"check"};
  o.timeout = 20s;
  RunResult r = provtest::run_program(provtest::program_path("provctl"), o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Searching for both lines in one string also proves that they stand next to each other and in
  // this order.
  EXPECT_NE(r.out.find("user: station\nuser_writes_mapping: yes\n"), std::string::npos) << r.out;
  // This build names no boards' user: boards log in as the default user, which is off.
  EXPECT_NE(r.out.find("boards_user: default\nboards_user_writes_mapping: no\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  // A boards' account that has been given write rights is a finding.
  ASSERT_EQ(admin().cmd({"ACL", "SETUSER", "default", "+hset", "~*"}), "OK");
  r = provtest::run_program(provtest::program_path("provctl"), o);
  // ACL SETUSER added the right to write but did not switch the user on, so the right alone is
  // enough for the finding. It changes the exit status from 0 to 1.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("boards_user_writes_mapping: yes\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            std::string("provctl: warning: the boards' user default can write the mapping ") + kPool + "\n");

  // The boards' account cannot even list the mapping: the check stops at its scan.
  o.env["REDIS_USER"] = "board";
  o.env["REDIS_AUTH"] = kBoardPassword;
  r = provtest::run_program(provtest::program_path("provctl"), o);
  EXPECT_NE(r.exit_code, 0);
}

TEST_F(TlsTest, AClientCertificateIsPresentedWhenTheServerAsksForOne) {
  // A second server beside the fixture's, with data of its own, so the mapping row has to be put
  // in again and the audit list is checked through strict.admin().
  TlsRedis strict(*pki_, "server", true);
  ASSERT_TRUE(strict.available()) << strict.why();
  ASSERT_EQ(strict.admin().cmd({"HSET", kPool, kBatch, kMacRaw}), "1");
  auto env = board_env(strict.tls_port());
  // Under TLS 1.3 the server refuses a missing certificate after the client's side of the
  // handshake is done, so the refusal arrives as the answer to AUTH.
  RunResult r = one_shot(env);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("[redis] AUTH error: "), std::string::npos) << r.err;
  EXPECT_EQ(strict.admin().cmd({"EXISTS", kAudit}), "0");

  const std::string key = tools_ / "client.key";
  // Copied with mode 0600 because the program refuses a client key that others can read, as the
  // case client_key_open_to_others shows.
  provtest::write_text(key, provtest::read_file(pki_->key("client")).value_or(""), 0600);
  env["REDIS_TLS_CERT"] = pki_->crt("client");
  env["REDIS_TLS_KEY"] = key;
  r = one_shot(env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The dashboard as station: every command serve sends (the audit list, the mapping's
// size, the rows used, for the secret form through its server-side script) is one the
// station's account may run, so the page shows the service reachable and its figures.
TEST_F(TlsTest, ProvctlServeAsStationReachesTheMappingServiceForEveryProfile) {
  if (!serve_e2e::provctl_has_serve()) GTEST_SKIP() << "provctl is built without serve";
  // Each profile gets exactly one audit record and one mapping row of its own, so the figure 1
  // below proves that serve read the right pair of keys. The mapping row for "full" comes from
  // SetUp.
  ASSERT_EQ(admin().cmd({"LPUSH", kAudit, serve_e2e::audit_record(serve_e2e::cst_stamp(5), kBatch, kMac)}),
            "1");
  ASSERT_EQ(admin().cmd({"HSET", kSecretPool, kSecretBatch, std::string(kMacRaw) + ":serve-secret"}), "1");
  ASSERT_EQ(admin().cmd({"LPUSH", kSecretAudit,
                         serve_e2e::audit_record(serve_e2e::cst_stamp(5), kSecretBatch, kMac, "success")}),
            "1");
  auto env = board_env(server_->tls_port());
  env["REDIS_USER"] = "station";
  env["REDIS_AUTH"] = kStationPassword;
  for (const char* profile : {"full", "secret"}) {
    SCOPED_TRACE(profile);
    // Port 0 lets the system choose a free port; started() reads the real one from the start-up
    // line and has to come before any request.
    serve_e2e::Served s(server_->tls_port(), {"--listen", "127.0.0.1:0"}, {"--profile", profile}, env);
    ASSERT_TRUE(s.started()) << s.process().err_so_far();
    ASSERT_TRUE(s.loaded()) << s.process().err_so_far();
    // Declared outside the lambda so that the last summary seen is printed when the wait fails and
    // is used by the checks after it.
    nlohmann::json j;
    // The mapping's figures come with the first refresh after the history is read.
    EXPECT_TRUE(serve_e2e::eventually(
        [&] {
          j = serve_e2e::http_get(s.port(), "/api/summary").json();
          // An answer that is missing or not JSON gives a value that is no object, and the first
          // test stops there. A key that is absent just makes the comparison false, and the next
          // round tries again.
          return j.is_object() && j["mapping"]["rows_used"] == 1;
        },
        15s))
        << j.dump() << s.process().err_so_far();
    EXPECT_EQ(j["service"]["reachable"], true) << j.dump();
    EXPECT_EQ(j["service"]["error"], "") << j.dump();
    EXPECT_EQ(j["records"], 1) << j.dump();
    EXPECT_EQ(j["mapping"]["rows_loaded"], 1) << j.dump();
    EXPECT_EQ(j["mapping"]["error"], "") << j.dump();
    EXPECT_EQ(s.process().err_so_far().find("NOPERM"), std::string::npos) << s.process().err_so_far();
  }
}

// --- The ACL is tight: the server itself refuses the boards' account ---------------------

TEST_F(TlsTest, TheBoardsAccountCannotChangeTheMappingNorEraseTheAudit) {
  // Put in beforehand so that DEL and LTRIM have something to lose; the list must still hold
  // exactly this record at the end.
  ASSERT_EQ(admin().cmd({"LPUSH", kAudit, "earlier record"}), "1");
  auto env = board_env(server_->tls_port());
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  const prov::MappingSettings settings = provtest::env_settings(prov::kProfileFull);
  for (const auto& [k, v] : env) ::unsetenv(k.c_str());
  const prov::RedisContextPtr c = provtest::open_as(settings, provtest::BoardCaller::audit);
  ASSERT_TRUE(c);

  const struct {
    // The rows cover refusals by command, such as SCAN or FLUSHALL, as well as by key, such as
    // HGET on a hash outside the mapping, a command that the boards need for their lookup.
    const char* what;
    std::vector<std::string> argv;
  } refused[] = {
      {"rewrite a MAC", {"HSET", kPool, kBatch, "90A9F7000000"}},
      {"delete the mapping", {"DEL", kPool}},
      {"write a string key", {"SET", std::string(kPool) + ":" + kBatch, "90A9F7000000"}},
      {"erase the audit list", {"DEL", kAudit}},
      {"trim the audit list", {"LTRIM", kAudit, "1", "0"}},
      {"read the audit list", {"LRANGE", kAudit, "0", "-1"}},
      {"read keys outside the mapping", {"HGET", "other_hash", kBatch}},
      {"list the keys", {"SCAN", "0"}},
      {"reconfigure the server", {"CONFIG", "SET", "appendonly", "no"}},
      {"flush", {"FLUSHALL"}},
  };
  for (const auto& row : refused) {
    // The arguments go out with their lengths and no format string, so hiredis does not interpret
    // their contents. The pointers refer to the strings in row.argv, which outlive the call.
    std::vector<const char*> av;
    std::vector<std::size_t> lens;
    for (const auto& a : row.argv) {
      av.push_back(a.c_str());
      lens.push_back(a.size());
    }
    prov::RedisReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(av.size()), av.data(), lens.data())));
    // No reply at all means a broken connection, which would prove nothing about the account's
    // rights.
    ASSERT_TRUE(reply) << row.what;
    EXPECT_EQ(reply->type, REDIS_REPLY_ERROR) << row.what;
    // The error has to begin with NOPERM, the ACL's own refusal. Any other error, say for a wrong
    // number of arguments, would mean the command was turned down for another reason.
    EXPECT_EQ(std::string(reply->str, reply->len).rfind("NOPERM", 0), 0U) << row.what << ": " << reply->str;
  }
  EXPECT_EQ(admin().cmd({"HGET", kPool, kBatch}), kMacRaw);
  EXPECT_EQ(admin().lrange(kAudit), std::vector<std::string>{"earlier record"});
}

TEST_F(TlsTest, TheDefaultUserIsOff) {
  auto env = board_env(server_->tls_port());
  env["REDIS_USER"] = "default";
  const RunResult r = one_shot(env);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("[redis] AUTH error: "), std::string::npos) << r.err;
}

TEST_F(TlsTest, TheAuditRefusesAServerItCannotVerifyAndTheProvisioningStands) {
  TlsRedis stranger(*pki_, "stranger");
  ASSERT_TRUE(stranger.available()) << stranger.why();
  auto env = board_env(stranger.tls_port());
  env["REDIS_MOCK_MAC"] = kMacRaw;  // no lookup: the audit's connection is the only one
  const RunResult r = one_shot(env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The prefix names the connection: lookups report under "[redis]", the audit under
  // "[redis-audit]". The MAC is already known here, so a failed audit does not change the exit
  // status.
  EXPECT_NE(r.err.find("[redis-audit] TLS: unknown issuer: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[redis-audit] logged"), std::string::npos) << r.err;
  EXPECT_EQ(stranger.admin().cmd({"EXISTS", kAudit}), "0");
}

// --- Nothing in clear on the wire -------------------------------------------------------

TEST_F(TlsTest, TheWireCarriesNeitherPasswordNorSecretNorMac) {
  const std::string secret = "wire-secret-Hk3v";
  ASSERT_EQ(admin().cmd({"HSET", kSecretPool, kSecretBatch, std::string(kMacRaw) + ":" + secret}), "1");
  // Runs secretprov once through a fresh relay and returns all that passed. The "logged" line is
  // required, so that the recording holds the audit as well as the login and the lookup.
  const auto run_through = [&](int target, bool tls) {
    RecordingRelay relay(target);
    RunOptions o;
    o.env = board_env(relay.port());
    if (!tls) o.env.erase("REDIS_TLS");
    o.env["SCANNER_FORCE_STDIN"] = "1";
    o.stdin_text = std::string(kSecretBatch) + "\n";
    o.timeout = 20s;
    const RunResult r = provtest::run_program(provtest::program_path("secretprov"), o);
    EXPECT_NE(r.err.find("[redis-audit] logged: "), std::string::npos) << r.err;
    return relay.bytes();
  };
  const std::string wire = run_through(server_->tls_port(), true);
  // An empty or broken-off recording would pass every search below, so a minimum size comes first.
  ASSERT_GT(wire.size(), 1000U);
  // A TLS record starts with its type, 0x16 for a handshake, and then the major version 0x03. The
  // client speaks first, so these are the first two bytes recorded.
  EXPECT_EQ(wire.rfind("\x16\x03", 0), 0U) << "the first bytes are no TLS handshake record";
  for (const std::string& clear : {std::string(kBoardPassword), secret, std::string(kMacRaw),
                                   std::string(kMac), std::string(kSecretBatch), std::string("board")}) {
    EXPECT_EQ(wire.find(clear), std::string::npos) << clear << " went over the wire in clear";
  }

  // The same relay on the plain port sees all of it: the recording is no blind spot.
  board_.write_interfaces(SimBoard::kDefaultMac);
  const std::string plain = run_through(admin().port(), false);
  EXPECT_NE(plain.find(kBoardPassword), std::string::npos);
  EXPECT_NE(plain.find(secret), std::string::npos);
}

// --- Refusals: one line, nothing written, in bounded time -------------------------------

struct Refusal {
  // Also the last part of the test's name, so it may hold only letters, digits and underscores,
  // and no two rows may share one.
  const char* name;
  const char* server_cert;                 // the certificate the server presents; "" = plain server
  std::map<std::string, std::string> env;  // over board_env; "{ca:NAME}", "{key:NAME}", "{crt:NAME}"
  std::string line;                        // the beginning of the refusal line
  bool open_key = false;                   // the client key copied with mode 0644
};

// googletest finds this by the argument's type and prints the row's name in its messages instead
// of the bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class TlsRefusal : public TlsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TlsRefusal, PrintsItsLineWritesNothingAndEndsInTime) {
  const Refusal& c = GetParam();
  // Only one of the two is started, depending on the row. Both are declared out here so that the
  // server lives until the last check. The fixture's own server runs as well but gets no
  // connection.
  std::optional<TlsRedis> tls_server;
  std::optional<RedisServer> plain_server;
  int port = 0;
  if (c.server_cert[0] == '\0') {
    plain_server.emplace();
    ASSERT_TRUE(plain_server->available());
    port = plain_server->port();
  } else {
    tls_server.emplace(*pki_, c.server_cert);
    ASSERT_TRUE(tls_server->available()) << tls_server->why();
    // With this row in place, a program that wrongly accepted the server would find a MAC and
    // write it, so an unchanged interfaces file really shows a refusal.
    ASSERT_EQ(tls_server->admin().cmd({"HSET", kPool, kBatch, kMacRaw}), "1");
    port = tls_server->tls_port();
  }
  auto env = board_env(port);
  for (const auto& [k, v] : c.env) {
    std::string value = v;
    // Cuts the name out between the prefix and the closing brace: "{ca:other-ca}" has 13
    // characters, so substr(4, 8) gives "other-ca". Other values, such as a host name, pass
    // through unchanged.
    if (value.rfind("{ca:", 0) == 0) value = pki_->crt(value.substr(4, value.size() - 5));
    if (value.rfind("{crt:", 0) == 0) value = pki_->crt(value.substr(5, value.size() - 6));
    if (value.rfind("{key:", 0) == 0) {
      // The key is copied so that its mode can differ from row to row without touching the one all
      // tests share. The chmod sets the mode exactly, whatever the umask is.
      const std::string copy = tools_ / "client.key";
      provtest::write_text(copy,
                           provtest::read_file(pki_->key(value.substr(5, value.size() - 6))).value_or(""),
                           c.open_key ? 0644 : 0600);
      ::chmod(copy.c_str(), c.open_key ? 0644 : 0600);
      value = copy;
    }
    env[k] = value;
  }
  const std::string before = board_.interfaces();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = one_shot(env);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  // The refusal has to be reported as a TLS matter, not as a failure to reach the server.
  EXPECT_EQ(r.err.find("connect error"), std::string::npos) << r.err;
  EXPECT_EQ(board_.interfaces(), before);
  // The plain server is left out here: it gets no mapping row, and its row is judged by the exit
  // status, the message and the interfaces file.
  if (tls_server) {
    EXPECT_EQ(tls_server->admin().cmd({"EXISTS", kAudit}), "0");
  }
  // The one slow case waits out the 3 s connect time-out; nothing waits for a reply.
  EXPECT_LT(took, 15s);
}

// Empty braces leave board_env as it is, so the fault lies in the server's certificate alone. The
// two unknown-issuer rows reach the same refusal from both sides: a client with the wrong CA, and
// a server signed by the wrong one. The two name rows show that the message gives the host as it
// was configured.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusal,
    ::testing::Values(
        Refusal{"wrong_ca", "server", {{"REDIS_TLS_CA", "{ca:other-ca}"}}, "[redis] TLS: unknown issuer: "},
        Refusal{"signed_by_another_ca", "stranger", {}, "[redis] TLS: unknown issuer: "},
        Refusal{"name_mismatch",
                "elsewhere",
                {},
                "[redis] TLS: name mismatch: the certificate does not name 127.0.0.1"},
        Refusal{"host_name_mismatch",
                "elsewhere",
                {{"REDIS_HOST", "localhost"}},
                "[redis] TLS: name mismatch: the certificate does not name localhost"},
        Refusal{"expired", "expired", {}, "[redis] TLS: expired: "},
        Refusal{
            "plain_text_server", "", {}, "[redis] TLS: no handshake: 127.0.0.1 did not answer it within 3 s"},
        Refusal{"missing_ca_file",
                "server",
                {{"REDIS_TLS_CA", "/nonexistent/ca.crt"}},
                "[redis] TLS: cannot read CA "},
        Refusal{"client_key_open_to_others",
                "server",
                {{"REDIS_TLS_CERT", "{crt:client}"}, {"REDIS_TLS_KEY", "{key:client}"}},
                "[redis] TLS: client key ",
                true},
        Refusal{"tls_module_missing",
                "server",
                {{"PROV_TLS_MODULE", "/nonexistent/libprov-tls.so"}},
                "[redis] TLS: cannot load the TLS module: /nonexistent/libprov-tls.so: "},
        Refusal{"client_cert_without_key",
                "server",
                {{"REDIS_TLS_CERT", "{crt:client}"}},
                "[redis] TLS: REDIS_TLS_CERT and REDIS_TLS_KEY go together"}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

}  // namespace
