// The mapping-service settings read once from a source: each variable's empty rule, its
// default, its capacity, the first refusal, and provctl's options read as the variables
// they stand for, without the process environment changing.
#include "mapping/mapping_settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "board_mapping.h"
#include "mapping/redis_conn.h"
#include "station.h"
#include "test_support.h"
#include "text/build_profile.h"

namespace {

using provtest::TableSource;
using Values = std::map<std::string, std::string>;

// Defaults of a site that names sentinels and turns TLS on, so that every fall-back shows.
const prov::MappingDefaults kDefaults = {
    .sentinels = "s1:26379,s2:26379",
    .master_name = "site-master",
    .host = "10.20.0.5",
    .port = "6380",
    .db = "2",
    .auth = "site-pw",
    .user = "board",
    .tls = "1",
    .tls_ca = "/etc/site/ca.crt",
    .tls_cert = "",
    .tls_key = "",
    .tls_module = "/usr/lib/site/libprov-tls.so",
    .pool = "pool_default",
    .audit_key = "audit_default",
    .mock_mac = "",
};

// Status and settings travel together because a refused read still leaves things to check: the
// error, and which fields were kept.
struct Read {
  int rc;
  prov::MappingSettings s;
};

Read read(const Values& values) {
  const TableSource table{values};
  // Value-initialised, so a test that expects an empty or zero field does not look at
  // indeterminate memory.
  Read r{};
  r.rc = prov::read_mapping_settings(table.source(), kDefaults, &r.s);
  return r;
}

// REDIS_SENTINELS is set to empty because kDefaults names two sentinels, and with sentinels in use
// the host and port would not be read at all. The remaining variables are unset and show their
// defaults, with the texts "6380" and "2" turned into numbers.
TEST(MappingSettings, UnsetVariablesTakeTheBuildsDefaults) {
  const Read r = read({{"REDIS_SENTINELS", ""}});
  EXPECT_EQ(r.rc, 0);
  EXPECT_FALSE(r.s.sentinel.in_use) << "set but empty: no sentinels even where the build names some";
  EXPECT_STREQ(r.s.host, "10.20.0.5");
  EXPECT_EQ(r.s.port, 6380);
  EXPECT_EQ(r.s.db, 2);
  EXPECT_STREQ(r.s.password, "site-pw");
  EXPECT_STREQ(r.s.user, "board");
  EXPECT_TRUE(r.s.tls.on);
  EXPECT_STREQ(r.s.tls.ca, "/etc/site/ca.crt");
  EXPECT_STREQ(r.s.tls.module, "/usr/lib/site/libprov-tls.so");
  EXPECT_STREQ(r.s.pool, "pool_default");
  EXPECT_STREQ(r.s.audit_key, "audit_default");
  EXPECT_STREQ(r.s.mock_mac, "");
  EXPECT_EQ(r.s.error.fault, prov::SettingFault::none);
}

// How each variable reads a set but empty value: as unset (its default) or as itself.
TEST(MappingSettings, AnEmptyValueCountsAsUnsetOrAsItselfByItsRow) {
  Values empty;
  // The variables come from the library's own row table, so a row added there is covered by this
  // read as well.
  for (const prov::SettingRow& row : prov::mapping_setting_rows()) empty[row.variable] = "";
  const Read r = read(empty);
  EXPECT_EQ(r.rc, 0);
  EXPECT_FALSE(r.s.sentinel.in_use);  // itself: none
  EXPECT_STREQ(r.s.host, "");         // itself
  EXPECT_EQ(r.s.port, 0);             // itself: strtol of ""
  EXPECT_EQ(r.s.db, 0);
  EXPECT_STREQ(r.s.password, "site-pw");  // unset
  EXPECT_STREQ(r.s.user, "board");        // unset
  EXPECT_TRUE(r.s.tls.on);                // unset: the build's switch
  EXPECT_STREQ(r.s.tls.ca, "/etc/site/ca.crt");
  EXPECT_STREQ(r.s.pool, "");       // itself
  EXPECT_STREQ(r.s.audit_key, "");  // itself
  EXPECT_STREQ(r.s.mock_mac, "");
  // A separate read, in which REDIS_SENTINELS stays unset: the default sentinels are then in use
  // while the master name is tried as empty.
  EXPECT_STREQ(read({{"REDIS_MASTER_NAME", ""}}).s.sentinel.master_name, "site-master");  // unset
  // Checked in both directions: a row in the set must have the unset rule, and a row outside it
  // must not. A new variable whose empty value counts as unset therefore has to be added to the
  // set.
  for (const prov::SettingRow& row : prov::mapping_setting_rows()) {
    const bool unset = row.empty == prov::EmptyValue::unset;
    const std::set<std::string> unset_rows = {"REDIS_MASTER_NAME", "REDIS_AUTH",     "REDIS_USER",
                                              "REDIS_TLS",         "REDIS_TLS_CA",   "REDIS_TLS_CERT",
                                              "REDIS_TLS_KEY",     "PROV_TLS_MODULE"};
    EXPECT_EQ(unset, unset_rows.count(row.variable) == 1) << row.variable;
  }
}

TEST(MappingSettings, WithSentinelsTheHostAndPortAreNotRead) {
  // REDIS_SENTINELS is not given, so the two default sentinels apply. The 300-character host is
  // over the limit of 255, yet it is skipped together with the port, while the database number is
  // still read.
  const Read r = read({{"REDIS_HOST", std::string(300, 'h')}, {"REDIS_PORT", "7000"}, {"REDIS_DB", "3"}});
  EXPECT_EQ(r.rc, 0) << "an overlong host that is not read is no fault";
  ASSERT_TRUE(r.s.sentinel.in_use);
  EXPECT_EQ(r.s.sentinel.count, 2u);
  EXPECT_STREQ(r.s.host, "");
  EXPECT_EQ(r.s.port, 0);
  EXPECT_EQ(r.s.db, 3);
}

TEST(MappingSettings, NumbersFollowStrtol) {
  // strtol skips the leading blank and stops at the x, so " 7001x" gives 7001. The negative
  // database number is kept as it is; this step does not check ranges.
  const Read r = read({{"REDIS_SENTINELS", ""}, {"REDIS_PORT", " 7001x"}, {"REDIS_DB", "-1"}});
  EXPECT_EQ(r.s.port, 7001);
  EXPECT_EQ(r.s.db, -1);
}

// A null variable marks a case that is accepted; its rc is then 0 and its text empty.
struct RefusalCase {
  const char* name;
  Values values;
  int rc;
  const char* variable;  // the first refused, or nullptr
  std::string text;      // describe_settings_error
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

// The length cases use one byte more than fits, such as 256 for a host of at most 255, and "values
// just fitting" uses the limit itself. In "the first of two wins" the map would put REDIS_TLS
// before REDIS_USER, yet REDIS_USER is named: the order is that of the reading, not of the names.
// In the escaped case the ESC byte is shown as the four characters \x1b, so it cannot act on a
// terminal.
const RefusalCase kRefusals[] = {
    {"host",
     {{"REDIS_SENTINELS", ""}, {"REDIS_HOST", std::string(256, 'h')}},
     -1,
     "REDIS_HOST",
     "REDIS_HOST is longer than 255 bytes"},
    {"password",
     {{"REDIS_AUTH", std::string(512, 'p')}},
     -1,
     "REDIS_AUTH",
     "REDIS_AUTH is longer than 511 bytes"},
    {"user",
     {{"REDIS_USER", std::string(128, 'u')}},
     -1,
     "REDIS_USER",
     "REDIS_USER is longer than 127 bytes"},
    {"pool",
     {{"REDIS_POOL", std::string(256, 'k')}},
     -1,
     "REDIS_POOL",
     "REDIS_POOL is longer than 255 bytes"},
    {"switch", {{"REDIS_TLS", "yes"}}, -1, "REDIS_TLS", "REDIS_TLS must be 0 or 1, not 'yes'"},
    {"switch shown escaped",
     {{"REDIS_TLS", "\x1b[2J"}},
     -1,
     "REDIS_TLS",
     "REDIS_TLS must be 0 or 1, not '\\x1b[2J'"},
    {"the first of two wins",
     {{"REDIS_SENTINELS", ""}, {"REDIS_TLS", "on"}, {"REDIS_USER", std::string(200, 'u')}},
     -1,
     "REDIS_USER",
     "REDIS_USER is longer than 127 bytes"},
    {"values just fitting",
     {{"REDIS_SENTINELS", ""},
      {"REDIS_HOST", std::string(255, 'h')},
      {"REDIS_AUTH", std::string(511, 'p')},
      {"REDIS_TLS", "0"}},
     0,
     nullptr,
     ""},
    // TLS alone reads its files: a path too long is the TLS step's refusal.
    {"tls path", {{"REDIS_TLS_CA", "/" + std::string(300, 'a')}}, 0, nullptr, ""},
};

class SettingsRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SettingsRefusal, NamesTheFirstVariableThatCannotBeUsed) {
  const RefusalCase& c = GetParam();
  const Read r = read(c.values);
  EXPECT_EQ(r.rc, c.rc);
  // EXPECT_STREQ against a null pointer would test something else, so accepted cases are checked
  // by their fault instead.
  if (c.variable == nullptr) {
    EXPECT_EQ(r.s.error.fault, prov::SettingFault::none);
  } else {
    EXPECT_STREQ(r.s.error.variable, c.variable);
  }
  char text[200];
  prov::describe_settings_error(r.s.error, text, sizeof text);
  EXPECT_EQ(text, c.text);
  // The opening refuses with that text and prints nothing itself.
  prov::RedisConnection refused;
  // refuse_settings runs for accepted cases too: it must then return false and leave err at 0 and
  // errstr empty, so that the opening can go on.
  const auto io = provtest::capture_output(
      [&] { EXPECT_EQ(prov::refuse_settings(r.s, &refused), c.variable != nullptr); });
  EXPECT_EQ(io.err, "");
  EXPECT_EQ(refused.err, c.variable != nullptr ? prov::kRedisErrSettings : 0);
  EXPECT_EQ(std::string(refused.errstr), c.variable != nullptr ? "connect error: " + c.text : std::string());
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsRefusal, ::testing::ValuesIn(kRefusals), [](const auto& tp) {
  std::string n = tp.param.name;
  // Test names may hold only letters, digits and underscores, so "tls path" becomes tls_path. The
  // cast matters because isalnum is undefined for a negative char.
  for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST(MappingSettings, AnOverlongValueIsNeverKeptCutExceptTheHostForItsConnectLine) {
  // The marker stands at the front, where a cut copy would still hold it; the field must be empty
  // instead.
  const Read auth = read({{"REDIS_AUTH", "PW-MARKER" + std::string(600, 'p')}});
  EXPECT_STREQ(auth.s.password, "");
  // The host is the exception: its first 255 characters are kept although the value is refused.
  const Read host = read({{"REDIS_SENTINELS", ""}, {"REDIS_HOST", std::string(300, 'h')}});
  EXPECT_EQ(std::string(host.s.host), std::string(255, 'h'));
  // A TLS path that is too long is dropped too, but the read itself succeeds; the variable's name
  // is stored for the TLS step to refuse later.
  const Read ca = read({{"REDIS_TLS_CA", "/" + std::string(300, 'a')}});
  EXPECT_STREQ(ca.s.tls.ca, "");
  EXPECT_STREQ(ca.s.tls.too_long_variable, "REDIS_TLS_CA");
}

TEST(MappingSettings, TheModuleVariableIsReadOnlyWithThePathSeam) {
  // One value, two outcomes: a build without PROV_PATH_SEAM must ignore the variable and keep the
  // configured module path, so this test has to pass in both kinds of build.
  const Read r = read({{"PROV_TLS_MODULE", "/tmp/other/libprov-tls.so"}});
#ifdef PROV_PATH_SEAM
  EXPECT_STREQ(r.s.tls.module, "/tmp/other/libprov-tls.so");
#else
  EXPECT_STREQ(r.s.tls.module, "/usr/lib/site/libprov-tls.so");
#endif
}

TEST(MappingSettings, ATableSourceLeavesTheEnvironmentUnread) {
  // Both environment values differ from the defaults, so a stray getenv would show in the result.
  const provtest::ScopedEnv host("REDIS_HOST", "from-the-environment");
  const provtest::ScopedEnv pool("REDIS_POOL", "env_pool");
  const Read r = read({{"REDIS_SENTINELS", ""}});
  EXPECT_STREQ(r.s.host, "10.20.0.5");
  EXPECT_STREQ(r.s.pool, "pool_default");
}

// --- provctl's options, read as the variables they stand for --------------------------

class StationSettings : public ::testing::Test {
 protected:
  // The tests below expect REDIS_SENTINELS and REDIS_MASTER_NAME to be absent from the
  // environment, whatever the shell that started them had exported, and set the other variables
  // through this object.
  provtest::RedisEnv env_;
  provtest::TempDir dir_;
};

TEST_F(StationSettings, OptionsStandForTheirVariablesOverTheEnvironment) {
  env_.set("REDIS_HOST", std::string(300, 'h'));  // too long, but --host names the server
  env_.set("REDIS_AUTH", std::string(600, 'p'));  // too long, but the password file gives it
  env_.set("REDIS_POOL", "env_pool");
  env_.set("REDIS_DB", "4");
  const std::string pw = dir_.path() + "/pw";
  // The newline at the end of the password file is not part of the password: "file-pw" is expected
  // below.
  provtest::write_text(pw, "file-pw\n", 0600);
  provctl::GlobalOptions o;
  o.profile = "b";
  o.host = "127.0.0.1";
  o.port = 7003;
  o.password_file = pw;
  // An empty option stands for a variable set to empty, which turns sentinels off; with them in
  // use, the host and port would not be read.
  o.sentinels = "";
  o.audit_key = "";
  const provctl::Station st = provctl::resolve_station(o);
  EXPECT_EQ(st.settings.error.fault, prov::SettingFault::none);
  EXPECT_STREQ(st.settings.host, "127.0.0.1");
  EXPECT_EQ(st.settings.port, 7003);
  // No option was given for the database or the pool, so the environment's values show through.
  EXPECT_EQ(st.settings.db, 4);
  EXPECT_STREQ(st.settings.password, "file-pw");
  EXPECT_EQ(st.pool, "env_pool");
  EXPECT_EQ(st.audit_key, "") << "an empty --audit-key is itself, as an empty REDIS_AUDIT_KEY";
  EXPECT_EQ(std::getenv("REDIS_SENTINELS"), nullptr)
      << "the options reach the settings without the environment";
}

TEST_F(StationSettings, AMistypedSwitchIsKeptForTheConnectionToRefuse) {
  env_.set("REDIS_TLS", "yes");
  provctl::GlobalOptions o;
  o.sentinels = "";
  const provctl::Station st = provctl::resolve_station(o);
  // Resolving does not fail here: the fault stays in the settings, and the pool is still filled in
  // with its default.
  EXPECT_EQ(st.settings.error.fault, prov::SettingFault::not_a_switch);
  EXPECT_EQ(st.pool, prov::kProfileFull.mapping_pool_default);
}

TEST_F(StationSettings, TheMasterNameOptionIsReadAsItsVariable) {
  provctl::GlobalOptions o;
  o.sentinels = "127.0.0.1:26379";
  o.master_name = "line7";
  EXPECT_STREQ(provctl::resolve_station(o).settings.sentinel.master_name, "line7");
  // An empty master name counts as unset, so the site's own name comes back, just as for an empty
  // REDIS_MASTER_NAME.
  o.master_name = "";
  EXPECT_STREQ(provctl::resolve_station(o).settings.sentinel.master_name,
               prov::kSiteDefaults.mapping.master_name);
  EXPECT_EQ(std::getenv("REDIS_MASTER_NAME"), nullptr);
}

}  // namespace
