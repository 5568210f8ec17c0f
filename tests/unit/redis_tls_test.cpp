// The TLS settings as the environment gives them, and what the client side refuses before
// anything goes on the wire: no CA, a key open to others, a certificate without its key.
#include "redis_tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "build_profile.h"
#include "test_support.h"

namespace {

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const char* name : {"REDIS_TLS", "REDIS_TLS_CA", "REDIS_TLS_CERT", "REDIS_TLS_KEY"})
      ::unsetenv(name);
    for (const auto& [k, v] : vars) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
    }
  }
  ~EnvGuard() {
    for (const char* name : {"REDIS_TLS", "REDIS_TLS_CA", "REDIS_TLS_CERT", "REDIS_TLS_KEY"})
      ::unsetenv(name);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
};

struct SettingsCase {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool on;
  std::string ca;  // "{default}": the build's default
  const char* too_long;
};

TEST(RedisTlsSettings, FollowTheEnvironmentAndFallBackToTheBuild) {
  const std::string long_path = "/" + std::string(300, 'a');
  const std::string def = prov::kProfileFull.redis_tls_ca_default;
  const std::vector<SettingsCase> cases = {
      {"unset: the build's default", {}, prov::kProfileFull.redis_tls_default, def, nullptr},
      {"1 turns it on", {{"REDIS_TLS", "1"}}, true, def, nullptr},
      {"0 turns it off", {{"REDIS_TLS", "0"}}, false, def, nullptr},
      {"only the exact 1", {{"REDIS_TLS", "true"}}, false, def, nullptr},
      {"1 with a blank is not 1", {{"REDIS_TLS", "1 "}}, false, def, nullptr},
      {"empty: the build's default", {{"REDIS_TLS", ""}}, prov::kProfileFull.redis_tls_default, def, nullptr},
      {"CA named", {{"REDIS_TLS", "1"}, {"REDIS_TLS_CA", "/site/ca.crt"}}, true, "/site/ca.crt", nullptr},
      {"empty CA: the default", {{"REDIS_TLS_CA", ""}}, prov::kProfileFull.redis_tls_default, def, nullptr},
      {"CA too long",
       {{"REDIS_TLS_CA", long_path}},
       prov::kProfileFull.redis_tls_default,
       "",
       "REDIS_TLS_CA"},
      {"key too long",
       {{"REDIS_TLS_KEY", long_path}},
       prov::kProfileFull.redis_tls_default,
       def,
       "REDIS_TLS_KEY"},
  };
  for (const auto& c : cases) {
    const EnvGuard env(c.env);
    const prov::RedisTlsSettings s = prov::redis_read_tls_settings(prov::kProfileFull);
    EXPECT_EQ(s.on, c.on) << c.name;
    EXPECT_EQ(std::string(s.ca), c.ca) << c.name;
    if (c.too_long == nullptr) {
      EXPECT_EQ(s.too_long_variable, nullptr) << c.name;
    } else {
      EXPECT_STREQ(s.too_long_variable, c.too_long) << c.name;
    }
  }
}

class RedisTlsContext : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                            (dir_ / "key.pem") + "' -out '" + (dir_ / "crt.pem") +
                            "' -days 2 -subj /CN=t >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
  }
  prov::RedisTlsSettings settings(const std::string& ca, const std::string& cert,
                                  const std::string& key) const {
    prov::RedisTlsSettings s{};
    s.on = true;
    std::snprintf(s.ca, sizeof s.ca, "%s", ca.c_str());
    std::snprintf(s.cert, sizeof s.cert, "%s", cert.c_str());
    std::snprintf(s.key, sizeof s.key, "%s", key.c_str());
    return s;
  }
  provtest::TempDir dir_;
};

TEST_F(RedisTlsContext, RefusesWhatWouldMakeTheConnectionUnsafeOrUnusable) {
  const std::string crt = dir_ / "crt.pem";
  const std::string key = dir_ / "key.pem";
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
    ASSERT_EQ(::chmod(key.c_str(), c.key_mode), 0);
    ASSERT_EQ(::chmod(crt.c_str(), 0600), 0);
    char why[400] = "";
    const prov::SslCtxPtr ctx = prov::redis_tls_context(c.tls, why, sizeof why);
    if (c.why == nullptr) {
      EXPECT_TRUE(ctx) << c.name << ": " << why;
    } else {
      EXPECT_FALSE(ctx) << c.name;
      EXPECT_EQ(std::string(why).rfind(c.why, 0), 0U) << c.name << ": " << why;
    }
  }
}

}  // namespace
