// The TLS settings as the environment gives them, and what the client side refuses before
// anything goes on the wire: no CA, a key open to others, a certificate without its key, a
// TLS module that cannot be loaded. The process's one TLS context, and the sessions that
// a second connection resumes, against a real redis-server serving TLS.
#include "mapping/redis_tls.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_mapping.h"
#include "mapping/redis_conn.h"
#include "test_support.h"
#include "text/build_profile.h"

namespace {

// Drives the client's TLS code with three kinds of input: environment variables, files made by the
// openssl tool, and a live server. EnvGuard scopes the variables to one table row. RedisTlsContext
// passes hand-filled settings to redis_tls_prepare and checks its return code and the start of its
// error text. RedisTlsSession opens real connections and judges each by how the counters of
// redis_tls_statistics moved across it. A test is skipped, not failed, when openssl or the server
// is unavailable.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    // Clearing all four first means a row that leaves a variable out finds it unset, whatever the
    // shell that started the tests had exported.
    for (const char* name : {"REDIS_TLS", "REDIS_TLS_CA", "REDIS_TLS_CERT", "REDIS_TLS_KEY"})
      ::unsetenv(name);
    for (const auto& [k, v] : vars) {
      // A nullopt leaves the variable unset, while an empty string sets it to empty, which is a
      // different input for the code under test.
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
    }
  }
  ~EnvGuard() {
    for (const char* name : {"REDIS_TLS", "REDIS_TLS_CA", "REDIS_TLS_CERT", "REDIS_TLS_KEY"})
      ::unsetenv(name);
  }
  // A copy would clear the variables when it died, while the original guard was still in use.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
};

struct SettingsCase {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool on;
  // Compared as it stands with s.ca: rows expecting the build's path hold def itself, and the row
  // with an overlong CA expects an empty string.
  std::string ca;  // "{default}": the build's default
  // The name of the variable whose value did not fit, or nullptr when every value did.
  const char* too_long;
};

TEST(RedisTlsSettings, FollowTheEnvironmentAndFallBackToTheBuild) {
  // 301 characters, more than a path setting takes. The rows expect the variable to be reported by
  // name, and an overlong CA to leave s.ca empty, not cut short to some other path.
  const std::string long_path = "/" + std::string(300, 'a');
  const std::string def = prov::kSiteDefaults.mapping.tls_ca;
  // Builds may differ in their default, so the expectation is computed from the same constant,
  // with the same exact match on "1" that the rows demand of the variable.
  const bool site_tls = std::strcmp(prov::kSiteDefaults.mapping.tls, "1") == 0;
  const std::vector<SettingsCase> cases = {
      {"unset: the build's default", {}, site_tls, def, nullptr},
      {"1 turns it on", {{"REDIS_TLS", "1"}}, true, def, nullptr},
      {"0 turns it off", {{"REDIS_TLS", "0"}}, false, def, nullptr},
      {"only the exact 1", {{"REDIS_TLS", "true"}}, false, def, nullptr},
      {"1 with a blank is not 1", {{"REDIS_TLS", "1 "}}, false, def, nullptr},
      {"empty: the build's default", {{"REDIS_TLS", ""}}, site_tls, def, nullptr},
      {"CA named", {{"REDIS_TLS", "1"}, {"REDIS_TLS_CA", "/site/ca.crt"}}, true, "/site/ca.crt", nullptr},
      {"empty CA: the default", {{"REDIS_TLS_CA", ""}}, site_tls, def, nullptr},
      {"CA too long", {{"REDIS_TLS_CA", long_path}}, site_tls, "", "REDIS_TLS_CA"},
      {"key too long", {{"REDIS_TLS_KEY", long_path}}, site_tls, def, "REDIS_TLS_KEY"},
  };
  for (const auto& c : cases) {
    // Built before the settings are read and destroyed at the end of each turn, so no row sees the
    // variables of the one before.
    const EnvGuard env(c.env);
    const prov::RedisTlsSettings s = provtest::env_settings(prov::kProfileFull).tls;
    EXPECT_EQ(s.on, c.on) << c.name;
    EXPECT_EQ(std::string(s.ca), c.ca) << c.name;
    if (c.too_long == nullptr) {
      EXPECT_EQ(s.too_long_variable, nullptr) << c.name;
    } else {
      EXPECT_STREQ(s.too_long_variable, c.too_long) << c.name;
    }
  }
}

// Each test gets its own directory with a fresh key and a self-signed certificate. Being
// self-signed, the one file serves both as the CA and as the client certificate.
class RedisTlsContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // With -nodes the key is written unencrypted, so nothing asks for a passphrase, neither
    // openssl here nor the code that loads the key later.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                            (dir_ / "key.pem") + "' -out '" + (dir_ / "crt.pem") +
                            "' -days 2 -subj /CN=t >/dev/null 2>&1";
    // A skip raised in SetUp keeps the test body from running, so no test goes on without its
    // files.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
  }
  // Fills the structure directly, bypassing the environment. An empty argument means the file is
  // not given, and tests may overwrite single fields of the result afterwards.
  prov::RedisTlsSettings settings(const std::string& ca, const std::string& cert,
                                  const std::string& key) const {
    prov::RedisTlsSettings s{};
    s.on = true;
    std::snprintf(s.ca, sizeof s.ca, "%s", ca.c_str());
    std::snprintf(s.cert, sizeof s.cert, "%s", cert.c_str());
    std::snprintf(s.key, sizeof s.key, "%s", key.c_str());
    std::snprintf(s.module, sizeof s.module, "%s", PROV_TEST_TLS_MODULE);
    return s;
  }
  provtest::TempDir dir_;
};

TEST_F(RedisTlsContext, RefusesWhatWouldMakeTheConnectionUnsafeOrUnusable) {
  const std::string crt = dir_ / "crt.pem";
  const std::string key = dir_ / "key.pem";
  // This file exists and can be read but holds no certificate, which separates a CA without
  // content from one that is missing.
  const std::string empty = dir_ / "empty.pem";
  provtest::write_text(empty, "");
  const struct {
    const char* name;
    mode_t key_mode;
    prov::RedisTlsSettings tls;
    const char* why;  // the beginning of the reason; nullptr: accepted
  } cases[] = {
      {"no CA", 0600, settings("", "", ""), "no CA: REDIS_TLS=1 needs REDIS_TLS_CA"},
      {"CA missing", 0600, settings(dir_ / "none.pem", "", ""), "cannot read CA "},
      {"CA without a certificate", 0600, settings(empty, "", ""), "CA "},
      {"CA only", 0600, settings(crt, "", ""), nullptr},
      {"certificate without key", 0600, settings(crt, crt, ""),
       "REDIS_TLS_CERT and REDIS_TLS_KEY go together"},
      {"key without certificate", 0600, settings(crt, "", key),
       "REDIS_TLS_CERT and REDIS_TLS_KEY go together"},
      {"key readable by others", 0644, settings(crt, crt, key), "client key "},
      {"key readable by the group", 0640, settings(crt, crt, key), "client key "},
      {"key open to the owner only", 0600, settings(crt, crt, key), nullptr},
      {"key that is no key", 0600, settings(crt, crt, crt), "client key "},
  };
  for (const auto& c : cases) {
    // The mode stays on the file from row to row, so it is set anew each time; otherwise the row
    // after 0640 would still find the key open to the group.
    ASSERT_EQ(::chmod(key.c_str(), c.key_mode), 0);
    // The last row passes the certificate as the key. It needs owner-only permissions so that the
    // refusal comes from its content and not from its mode.
    ASSERT_EQ(::chmod(crt.c_str(), 0600), 0);
    prov::RedisError why{};
    const int rc = prov::redis_tls_prepare(c.tls, &why);
    if (c.why == nullptr) {
      EXPECT_EQ(rc, 0) << c.name << ": " << why.errstr;
    } else {
      EXPECT_EQ(rc, -1) << c.name;
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test. The rest of the message may vary, and it is printed on failure.
      EXPECT_EQ(std::string(why.errstr).rfind(c.why, 0), 0U) << c.name << ": " << why.errstr;
    }
  }
}

TEST_F(RedisTlsContext, AModuleThatCannotBeLoadedIsAReasonNotACrash) {
  const std::string crt = dir_ / "crt.pem";
  const std::string not_elf = dir_ / "libprov-tls.so";
  provtest::write_text(not_elf, "not a shared object\n");
  // A real shared library that is not the TLS module: the C library itself.
  Dl_info libc{};
  // Asked about its own address, dladdr gives the path of the library that holds it, so the test
  // needs no fixed path. It returns 0 when nothing matches.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dladdr), &libc), 0);
  const struct {
    const char* name;
    std::string module;
    const char* why;
  } cases[] = {
      {"missing", dir_ / "none/libprov-tls.so", "cannot load the TLS module: "},
      {"not a shared object", not_elf, "cannot load the TLS module: "},
      {"another library", libc.dli_fname, "the TLS module "},
      {"a bare name", "libprov-tls.so", "the TLS module's path 'libprov-tls.so' is not absolute"},
  };
  for (const auto& c : cases) {
    prov::RedisTlsSettings tls = settings(crt, "", "");
    // Replaces the working module path that settings() put in. The CA stays valid, so the module
    // is the only thing left to refuse.
    std::snprintf(tls.module, sizeof tls.module, "%s", c.module.c_str());
    prov::RedisError why{};
    EXPECT_EQ(prov::redis_tls_prepare(tls, &why), -1) << c.name;
    EXPECT_EQ(std::string(why.errstr).rfind(c.why, 0), 0U) << c.name << ": " << why.errstr;
  }
  // The module of this build loads after all of that.
  prov::RedisError why{};
  // Success here shows that a failed load is not remembered as the final answer for the process.
  EXPECT_EQ(prov::redis_tls_prepare(settings(crt, "", ""), &why), 0) << why.errstr;
}

TEST_F(RedisTlsContext, IsBuiltOnceAndAgainOnlyWhenAFileChanges) {
  const std::string crt = dir_ / "crt.pem";
  const std::string key = dir_ / "key.pem";
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  const prov::RedisTlsSettings ca_only = settings(crt, "", "");
  const prov::RedisTlsSettings with_key = settings(crt, crt, key);
  prov::RedisError why{};
  // The counter is read through ca_only even after preparing with_key: the count covers contexts
  // of both settings, as the expected first + 1 below shows.
  const auto built = [&] { return prov::redis_tls_statistics(ca_only).contexts_built; };
  ASSERT_EQ(prov::redis_tls_prepare(ca_only, &why), 0) << why.errstr;
  // Earlier tests in the same process may have built contexts already, so the checks below use
  // only the difference from this value.
  const unsigned long first = built();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(prov::redis_tls_prepare(ca_only, &why), 0) << why.errstr;
  EXPECT_EQ(built(), first) << "the same files read again";

  ASSERT_EQ(prov::redis_tls_prepare(with_key, &why), 0) << why.errstr;
  EXPECT_EQ(built(), first + 1) << "other files: a context of their own";
  ASSERT_EQ(prov::redis_tls_prepare(with_key, &why), 0) << why.errstr;
  EXPECT_EQ(built(), first + 1);

  // A CA rewritten in place (a site's new CA) is read again.
  provtest::write_text(crt, provtest::read_file(crt).value_or("") + "\n");
  // The added newline changes the file but not the certificate in it. The file is both CA and
  // client certificate here, and still only one rebuild is expected, from first + 1 to first + 2.
  ASSERT_EQ(prov::redis_tls_prepare(with_key, &why), 0) << why.errstr;
  EXPECT_EQ(built(), first + 2);

  // A key opened to others after the context was built is refused all the same.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(prov::redis_tls_prepare(with_key, &why), -1);
  EXPECT_EQ(std::string(why.errstr).rfind("client key ", 0), 0U) << why.errstr;
}

// A redis-server serving TLS on 127.0.0.1 with a certificate of a CA made here.
class RedisTlsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    const std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out "
        "ca.crt "
        "-days 2 -subj /CN=ca && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
        "server.key -out server.csr -subj /CN=mapping && printf 'subjectAltName=IP:127.0.0.1\\n' > "
        "server.ext && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.crt";
    // The parentheses make the redirection cover every command of the chain, not just the last.
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "openssl could not make certificates";
    // Chosen once and kept, so that a server restarted by start() is found at the same address and
    // port as the old one.
    tls_port_ = provtest::free_port();
    start({});
    if (!server_->available()) GTEST_SKIP() << server_->why_unavailable();
    tls_.on = true;
    std::snprintf(tls_.ca, sizeof tls_.ca, "%s", (dir_ / "ca.crt").c_str());
    std::snprintf(tls_.module, sizeof tls_.module, "%s", PROV_TEST_TLS_MODULE);
  }
  void start(const std::vector<std::string>& more) {
    // The old server goes before the new one is created, because both listen on tls_port_.
    server_.reset();
    std::vector<std::string> args = {"--tls-port",         std::to_string(tls_port_),
                                     "--tls-cert-file",    dir_ / "server.crt",
                                     "--tls-key-file",     dir_ / "server.key",
                                     "--tls-ca-cert-file", dir_ / "ca.crt",
                                     "--tls-auth-clients", "no"};
    args.insert(args.end(), more.begin(), more.end());
    server_.emplace(args);
  }
  // One connection that reads one reply (a server's ticket comes with it), and whether its
  // handshake resumed a session.
  bool connect_and_ping() {
    // The counters run on across connections, so a copy taken before and one taken after isolate
    // what this connection did.
    const prov::RedisTlsStatistics before = prov::redis_tls_statistics(tls_);
    const prov::RedisConnection c =
        prov::redis_connect_secured("127.0.0.1", tls_port_, tls_, prov::kRedisConnectTimeout);
    EXPECT_TRUE(c) << c.errstr;
    // EXPECT_TRUE records the failure but does not leave the function, so this return keeps PING
    // off a null connection. The false it gives then does not mean a full handshake took place.
    if (!c) return false;
    // In TLS 1.3 tickets arrive after the handshake, and the client handles them while reading.
    // Without this reply the next connection might have no session to offer.
    const prov::RedisReplyPtr pong = prov::redis_command(c.get(), "PING");
    EXPECT_TRUE(pong && pong->type == REDIS_REPLY_STATUS && std::strcmp(pong->str, "PONG") == 0);
    const prov::RedisTlsStatistics after = prov::redis_tls_statistics(tls_);
    // Exactly one handshake: a client that quietly connected a second time after a refused session
    // would count two and fail here.
    EXPECT_EQ(after.handshakes, before.handshakes + 1);
    return after.resumed == before.resumed + 1;
  }
  provtest::TempDir dir_;
  int tls_port_ = 0;
  std::optional<provtest::RedisServer> server_;
  prov::RedisTlsSettings tls_{};
};

TEST_F(RedisTlsSession, TheSecondConnectionResumesTheFirstOnesSession) {
  EXPECT_FALSE(connect_and_ping()) << "the first connection has no session to resume";
  EXPECT_TRUE(connect_and_ping());
  // A connection that was itself resumed must also leave a usable session behind, not only one
  // that made a full handshake.
  EXPECT_TRUE(connect_and_ping());
  EXPECT_EQ(prov::redis_tls_statistics(tls_).contexts_built, 1U) << "one context, the CA read once";
}

TEST_F(RedisTlsSession, AServerThatRefusesTheSessionGetsAFullHandshakeOnTheSameConnection) {
  // Leaves the client with a session of the first server, which it can offer after the restart.
  EXPECT_FALSE(connect_and_ping());
  // A restarted server holds none of the old one's sessions nor its ticket key.
  start({});
  ASSERT_TRUE(server_->available()) << server_->why_unavailable();
  // False alone is not enough: the helper also requires a working connection, a PONG and a single
  // handshake, so the fallback must happen within that one connection.
  EXPECT_FALSE(connect_and_ping()) << "a session the server cannot know was resumed";
  EXPECT_TRUE(connect_and_ping()) << "the new server's own session";
}

}  // namespace
