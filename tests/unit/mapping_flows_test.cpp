// The lookup and audit flows against an in-process mapping service: which commands they
// send, in which order, what they take from each reply and what they print. The socket
// side (time-outs, AUTH, SELECT, sentinels) is tested against real servers elsewhere.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board_mapping.h"
#include "fake_mapping_service.h"
#include "mapping/audit_log.h"
#include "mapping/mac_lookup.h"
#include "test_support.h"

namespace {

using provtest::FakeMappingService;
using Log = std::vector<std::string>;

// Hash key of the direct lookups. The string key is built from it as pool, colon, batch, so batch
// B1 is looked up as batch_sn_mapping_qib:B1.
constexpr const char kPool[] = "batch_sn_mapping_qib";

// An unset hash_value or string_value leaves that key absent from the fake service, while an empty
// string stores a key that is present but holds no MAC. The lookup has to go on to its next
// command in both cases, and commands is the exact log expected.
struct LookupCase {
  const char* name;
  std::optional<std::string> hash_value;    // HGET pool batch
  std::optional<std::string> string_value;  // GET pool:batch
  std::optional<std::string> mac;           // what the lookup gives
  Log commands;
};

// googletest finds this by argument-dependent lookup and prints the case's name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << c.name;
}

// The accepted spellings come out as upper-case pairs with colons: mac=90A9F7F032E8 gives
// 90:A9:F7:F0:32:E8. In the first row the string key holds a different MAC, so taking the wrong
// source would show in the result as well as in the log.
const LookupCase kLookups[] = {
    {"HashValueWins",
     "90:a9:f7:f0:32:e8",
     "11:22:33:44:55:66",
     "90:A9:F7:F0:32:E8",
     {"HGET batch_sn_mapping_qib B1"}},
    {"StringKeyWhenTheHashHasNone",
     std::nullopt,
     "mac=90A9F7F032E8",
     "90:A9:F7:F0:32:E8",
     {"HGET batch_sn_mapping_qib B1", "GET batch_sn_mapping_qib:B1"}},
    {"StringKeyWhenTheHashValueHoldsNoMac",
     "pending",
     "90-A9-F7-F0-32-E8",
     "90:A9:F7:F0:32:E8",
     {"HGET batch_sn_mapping_qib B1", "GET batch_sn_mapping_qib:B1"}},
    {"NeitherHoldsAMac",
     "",
     "n/a",
     std::nullopt,
     {"HGET batch_sn_mapping_qib B1", "GET batch_sn_mapping_qib:B1"}},
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, AsksTheHashThenTheStringKey) {
  const LookupCase& c = GetParam();
  FakeMappingService service;
  if (c.hash_value) service.hashes[kPool]["B1"] = *c.hash_value;
  if (c.string_value) service.strings[std::string(kPool) + ":B1"] = *c.string_value;
  std::optional<prov::MacText> mac;
  const auto io =
      provtest::capture_output([&] { mac = prov::query_mac(service, kPool, provtest::batch_text("B1")); });
  EXPECT_EQ(service.log, c.commands);
  if (c.mac) {
    ASSERT_TRUE(mac);
    EXPECT_STREQ(mac->c_str(), c.mac->c_str());
  } else {
    EXPECT_FALSE(mac);
    EXPECT_NE(io.err.find("[redis] not found or value not parsable as MAC\n"), std::string::npos) << io.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Lookup, ::testing::ValuesIn(kLookups),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(LookupNoReply, EachCommandWithoutAReplyIsNamedAndTheLookupFails) {
  FakeMappingService service;
  service.silent = true;
  std::optional<prov::MacText> mac;
  const auto io =
      provtest::capture_output([&] { mac = prov::query_mac(service, kPool, provtest::batch_text("B1")); });
  EXPECT_FALSE(mac);
  EXPECT_EQ(io.err,
            "[redis] HGET no-reply\n[redis] GET no-reply\n[redis] not found or value not parsable as MAC\n");
}

TEST(SecretLookup, SplitsTheValueAndNeverPrintsTheSecret) {
  FakeMappingService service;
  service.hashes[kPool]["K1"] = "90a9f7f032e8:top-secret-value";
  std::optional<prov::SecretValue> found;
  const auto io = provtest::capture_output(
      [&] { found = prov::query_mac_secret(service, kPool, provtest::batch_text("K1")); });
  ASSERT_TRUE(found);
  EXPECT_STREQ(found->mac.c_str(), "90:A9:F7:F0:32:E8");
  EXPECT_STREQ(found->secret.data(), "top-secret-value");
  EXPECT_EQ(service.log, (Log{"HGET batch_sn_mapping_qib K1"}));  // no fallback to the string key
  EXPECT_EQ(io.err.find("secret-value"), std::string::npos) << io.err;
  EXPECT_NE(io.err.find("[redis] HGET value: 90a9f7f032e8******\n"), std::string::npos) << io.err;
}

TEST(AuditRecord, PushesOneRecordOntoBothListsWithTheServersTimeInChinaStandardTime) {
  FakeMappingService service;
  int rc = 0;
  provtest::capture_output([&] {
    rc = prov::push_audit_record(service, "mac_batch_audit_qib", provtest::batch_text("B1"),
                                 provtest::mac_text("90:A9:F7:F0:32:E8"), "auto-loop");
  });
  EXPECT_EQ(rc, 0);
  const std::string record = "ts_cn=2025-01-01 08:00:00 batch=B1 mac=90:A9:F7:F0:32:E8 note=auto-loop";
  EXPECT_EQ(service.log,
            (Log{"TIME", "LPUSH mac_batch_audit_qib " + record, "LPUSH mac_batch_audit_qib:B1 " + record}));
}

TEST(AuditRecord, AFailedFirstPushStopsWithItsLine) {
  FakeMappingService service;
  service.lpush_error = "READONLY You can't write against a read only replica.";
  int rc = 0;
  const auto io = provtest::capture_output([&] {
    rc = prov::push_audit_record(service, "audit", provtest::batch_text("B1"),
                                 provtest::mac_text("90:A9:F7:F0:32:E8"), "legacy");
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(service.log.size(), 2u) << "a second push after the failed one";
  EXPECT_EQ(io.err,
            "[redis-audit] LPUSH audit failed: READONLY You can't write against a read only replica.\n");
}

TEST(AuditRecord, NoUsableServerTimeFallsBackToTheBoardsClock) {
  FakeMappingService service;
  service.time_resp = "-ERR unknown command\r\n";
  const auto io = provtest::capture_output([&] {
    EXPECT_EQ(prov::push_audit_record(service, "audit", provtest::batch_text("B1"),
                                      provtest::mac_text("90:A9:F7:F0:32:E8"), ""),
              0);
  });
  EXPECT_EQ(io.err, "[redis-audit] TIME failed, fallback to local time\n");
  ASSERT_EQ(service.lists["audit"].size(), 1u);
  EXPECT_EQ(service.lists["audit"][0].rfind("ts_cn=", 0), 0u);
  EXPECT_NE(service.lists["audit"][0].find(" batch=B1 mac=90:A9:F7:F0:32:E8"), std::string::npos);
}

// --- The same operations as the programs make them: a MappingClient over the settings --

prov::MappingSettings settings_of(const prov::BuildProfile& profile,
                                  const std::map<std::string, std::string>& values) {
  // A variable missing from values takes its default, made from the profile and the site, so an
  // empty map gives the plain settings of that build.
  const provtest::TableSource table{values};
  prov::MappingSettings s{};
  (void)prov::read_mapping_settings(table.source(), prov::mapping_defaults(profile, prov::kSiteDefaults), &s);
  return s;
}

TEST(SecretprovLookup, OneScrubbedConnectionGivesTheMacAndTheSecretValue) {
  const prov::MappingSettings settings = settings_of(prov::kProfileSecret, {});
  FakeMappingService service;
  service.hashes["batch_sn_mapping_kq"]["K20250101000001"] = "90a9f7f032e8:top-secret-value";
  provtest::FakeMappingClient client(settings, service);
  std::optional<prov::SecretValue> found;
  const auto io = provtest::capture_output(
      [&] { found = client.query_mac_secret(provtest::batch_text("K20250101000001")); });
  ASSERT_TRUE(found);
  EXPECT_STREQ(found->mac.c_str(), "90:A9:F7:F0:32:E8");
  EXPECT_EQ(std::string(found->secret.data(), found->secret_size), "top-secret-value");
  EXPECT_EQ(client.openings, (Log{"lookup-secret K20250101000001"})) << "the read buffer must be scrubbed";
  EXPECT_EQ(service.log, (Log{"HGET batch_sn_mapping_kq K20250101000001"}));
  EXPECT_EQ(io.err.find("secret-value"), std::string::npos) << io.err;
  EXPECT_EQ(io.out, "");
}

TEST(SecretprovLookup, NoValueOrNoConnectionGivesNone) {
  const prov::MappingSettings settings = settings_of(prov::kProfileSecret, {});
  for (const bool unreachable : {false, true}) {
    FakeMappingService service;
    service.hashes["batch_sn_mapping_kq"]["K1"] = "90a9f7f032e8";  // no secret part
    provtest::FakeMappingClient client(settings, service);
    client.unreachable = unreachable;
    std::optional<prov::SecretValue> found;
    provtest::capture_output([&] { found = client.query_mac_secret(provtest::batch_text("K1")); });
    EXPECT_FALSE(found) << unreachable;
    EXPECT_EQ(client.openings, (Log{"lookup-secret K1"}));
  }
}

TEST(ClientAudit, PushesOntoTheListTheProgramStartedWithAndSaysSo) {
  const prov::MappingSettings settings =
      settings_of(prov::kProfileSecret, {{"REDIS_AUDIT_KEY", "line7_audit"}});
  FakeMappingService service;
  provtest::FakeMappingClient client(settings, service);
  int rc = -1;
  const auto io = provtest::capture_output([&] {
    rc = client.audit_log(provtest::batch_text("K1"), provtest::mac_text("90:A9:F7:F0:32:E8"), "success");
  });
  EXPECT_EQ(rc, 0);
  const std::string record = "ts_cn=2025-01-01 08:00:00 batch=K1 mac=90:A9:F7:F0:32:E8 note=success";
  EXPECT_EQ(service.log, (Log{"TIME", "LPUSH line7_audit " + record, "LPUSH line7_audit:K1 " + record}));
  EXPECT_EQ(io.err, "[redis-audit] logged: K1 | 90:A9:F7:F0:32:E8\n");
}

TEST(ClientAudit, NothingWithoutABatchOrAMacAndNoLineWhenAPushFails) {
  const prov::MappingSettings settings = settings_of(prov::kProfileFull, {});
  FakeMappingService service;
  provtest::FakeMappingClient client(settings, service);
  const auto quiet = provtest::capture_output([&] {
    EXPECT_EQ(client.audit_log(provtest::batch_text(""), provtest::mac_text("90:A9:F7:F0:32:E8"), "x"), -1);
    EXPECT_EQ(client.audit_log(provtest::batch_text("B1"), provtest::mac_text(""), "x"), -1);
  });
  EXPECT_EQ(client.openings, Log{});
  EXPECT_EQ(quiet.err, "");
  service.lpush_error = "NOPERM this user has no permissions";
  const auto io = provtest::capture_output([&] {
    EXPECT_EQ(client.audit_log(provtest::batch_text("B1"), provtest::mac_text("90:A9:F7:F0:32:E8"), "x"), -1);
  });
  EXPECT_EQ(io.err.find("logged"), std::string::npos) << io.err;
}

TEST(ClientLookup, TheMockMacIsTakenAsItStandsWhenItHoldsNoMac) {
  const prov::MappingSettings settings =
      settings_of(prov::kProfileFull, {{"REDIS_MOCK_MAC", std::string(40, 'z')}});
  FakeMappingService service;
  provtest::FakeMappingClient client(settings, service);
  std::optional<prov::MacText> mac;
  const auto io = provtest::capture_output([&] { mac = client.query_mac(provtest::batch_text("B1")); });
  ASSERT_TRUE(mac);
  EXPECT_EQ(std::string(mac->c_str()), std::string(31, 'z')) << "cut to the MAC buffer";
  EXPECT_EQ(client.openings, Log{});
  EXPECT_EQ(io.err, provtest::cat("[redis] use REDIS_MOCK_MAC=", std::string(40, 'z'), "\n"));
}

}  // namespace
