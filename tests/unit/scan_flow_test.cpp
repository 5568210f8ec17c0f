// The provisioners' flows against the in-process mapping service: the scan resolution
// (the service's MAC, none, the scan text's MAC as fallback), one connection per
// operation, and the one-shot run with its audit record, whose failure changes nothing
// of the provisioning. The connection itself is tested against real servers elsewhere.
#include "scan_flow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board_mapping.h"
#include "fake_mapping_service.h"
#include "mapping/mapping_settings.h"
#include "platform/status_led.h"
#include "test_support.h"
#include "text/build_profile.h"
#include "text/interfaces_text.h"

namespace {

using provtest::FakeMappingClient;
using provtest::FakeMappingService;
using Log = std::vector<std::string>;

// Runs the scan resolution and the one-shot flow with a fake client and service that record what
// was asked of them. The client notes each connection in openings and the service each command in
// log, so the tests can check how often and in which order the service was used, besides the
// resulting MAC. ResolveScan goes through a table of scans and settings. OneShot adds the board's
// files and shows that a lookup comes before the write and the audit after it.
const prov::BuildProfile& kProfile = prov::kProfileBasicA;  // serial prefix 'Q', pool *_qib
constexpr const char kSerial[] = "Q20250101000001";
constexpr const char kServiceMac[] = "90:A9:F7:F0:32:E8";

// Gives the site defaults for this profile with the given variables laid over them. An empty map
// therefore yields the plain defaults, and {"REDIS_POOL", "line7_pool"} changes the pool alone. A
// read that fails is reported but does not stop the test.
prov::MappingSettings settings_from(const std::map<std::string, std::string>& values) {
  const provtest::TableSource table{values};
  prov::MappingSettings s{};
  EXPECT_EQ(
      prov::read_mapping_settings(table.source(), prov::mapping_defaults(kProfile, prov::kSiteDefaults), &s),
      0);
  return s;
}

struct ResolveCase {
  const char* name;
  std::map<std::string, std::string> settings;  // the variables the program started with
  std::string scan;
  // Stored under the pool in use before the scan. nullopt leaves the service without an entry for
  // the serial.
  std::optional<std::string> service_value;  // HGET <pool> Q20250101000001
  bool unreachable;
  prov::ScanOutcome outcome;
  // True when the scan text was searched for a MAC, whether or not one was found: "hello" has
  // neither batch nor MAC and still gives true.
  bool fallback_tried;
  std::string mac;
  // Connections tried, including one that could not be made. An unreachable service therefore
  // shows an opening here but no commands.
  Log openings;
  Log commands;
  std::string err_has;  // a line the resolution prints on stderr ("": none expected)
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.name;
}

// The two forms a lookup tries in this order: a field of the pool's hash, then a string key made
// of pool and serial. This array must stay above kResolveCases, which copies its strings while the
// globals of this file are initialised in order.
const std::string kLookupCommands[] = {"HGET batch_sn_mapping_qib Q20250101000001",
                                       "GET batch_sn_mapping_qib:Q20250101000001"};

// With a batch in the scan, the label is searched only if it writes a MAC out explicitly:
// "MAC=11:22:33:44:55:66" is taken, while the bare "90A9F7F032E8" gives no_mac with no fallback
// tried. Without a batch the label is searched in any case and no connection is opened. A stored
// value that is not a MAC, such as "pending", counts as no answer, so the GET still follows the
// HGET. MACs come out in colon form: "11-22-33-44-55-66" becomes "11:22:33:44:55:66".
const ResolveCase kResolveCases[] = {
    {"TheServicesMacForTheBatch",
     {},
     "SN:Q20250101000001",
     "90:a9:f7:f0:32:e8",
     false,
     prov::ScanOutcome::service_mac,
     false,
     kServiceMac,
     {"lookup Q20250101000001"},
     {kLookupCommands[0]},
     ""},
    {"ThePoolTheProgramStartedWith",
     {{"REDIS_POOL", "line7_pool"}},
     "SN:Q20250101000001",
     std::nullopt,
     false,
     prov::ScanOutcome::no_mac,
     false,
     "",
     {"lookup Q20250101000001"},
     {"HGET line7_pool Q20250101000001", "GET line7_pool:Q20250101000001"},
     "且扫码内容不含显式MAC"},
    {"NoMacFromTheServiceAndNoneWrittenOutOnTheLabel",
     {},
     "SN:Q20250101000001 90A9F7F032E8",
     "pending",
     false,
     prov::ScanOutcome::no_mac,
     false,
     "",
     {"lookup Q20250101000001"},
     {kLookupCommands[0], kLookupCommands[1]},
     "Redis未查询到该批次对应MAC或连接失败，且扫码内容不含显式MAC"},
    {"NoMacFromTheServiceTheLabelsOwnIsTaken",
     {},
     "SN:Q20250101000001 MAC=11:22:33:44:55:66",
     std::nullopt,
     false,
     prov::ScanOutcome::scan_mac,
     true,
     "11:22:33:44:55:66",
     {"lookup Q20250101000001"},
     {kLookupCommands[0], kLookupCommands[1]},
     "Redis未查询到该批次对应MAC或连接失败，回退使用扫码中的MAC...\n"},
    {"AnUnreachableServiceFallsBackToTheLabel",
     {},
     "SN:Q20250101000001 MAC=11-22-33-44-55-66",
     "90:a9:f7:f0:32:e8",
     true,
     prov::ScanOutcome::scan_mac,
     true,
     "11:22:33:44:55:66",
     {"lookup Q20250101000001"},
     {},
     "回退使用扫码中的MAC"},
    {"WithoutABatchTheServiceIsNotAsked",
     {},
     "MAC 11:22:33:44:55:66",
     "90:a9:f7:f0:32:e8",
     false,
     prov::ScanOutcome::scan_mac,
     true,
     "11:22:33:44:55:66",
     {},
     {},
     "未识别到批次号，回退使用扫码中的MAC...\n"},
    {"NeitherABatchNorAMac",
     {},
     "hello",
     std::nullopt,
     false,
     prov::ScanOutcome::no_mac,
     true,
     "",
     {},
     {},
     "未识别到批次号"},
    {"TheMockMacAnswersWithoutAConnection",
     {{"REDIS_MOCK_MAC", "mac=112233445566"}},
     "SN:Q20250101000001",
     "90:a9:f7:f0:32:e8",
     false,
     prov::ScanOutcome::service_mac,
     false,
     "11:22:33:44:55:66",
     {},
     {},
     "[redis] use REDIS_MOCK_MAC=mac=112233445566\n"},
};

class ResolveScan : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveScan, AsksTheServiceOnceAndFallsBackToTheLabelByItsRule) {
  const ResolveCase& c = GetParam();
  const prov::MappingSettings settings = settings_from(c.settings);
  FakeMappingService service;
  // Uses the pool from the settings, so a case with its own pool finds its data there. An
  // unreachable service is filled too, which shows that a value it holds is not used.
  if (c.service_value) service.hashes[settings.pool][kSerial] = *c.service_value;
  FakeMappingClient client(settings, service);
  client.unreachable = c.unreachable;

  prov::ScanResolution r;
  const auto io = provtest::capture_output([&] { prov::resolve_scan(kProfile, client, c.scan.c_str(), &r); });
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.fallback_tried, c.fallback_tried);
  EXPECT_STREQ(r.mac.c_str(), c.mac.c_str());
  EXPECT_EQ(client.openings, c.openings);
  EXPECT_EQ(service.log, c.commands);
  // Just a part of stderr is compared, because the resolution may print other lines around it.
  if (!c.err_has.empty()) {
    EXPECT_NE(io.err.find(c.err_has), std::string::npos) << io.err;
  }
  // The stdout line names the service as the source, so it must be absent when the MAC came from
  // the label or there is none.
  if (c.outcome == prov::ScanOutcome::service_mac) {
    EXPECT_NE(io.out.find(provtest::cat("Redis返回MAC: ", c.mac, "\n")), std::string::npos) << io.out;
  } else {
    EXPECT_EQ(io.out.find("Redis返回MAC"), std::string::npos) << io.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ResolveScan, ::testing::ValuesIn(kResolveCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A one-shot run on a simulated board: the interfaces file, the LED and the audit record.
class OneShot : public ::testing::Test {
 protected:
  // The path variable must be set before run() builds its StatusLed and calls the flow. The serial
  // is known to the service from the start, so a test that wants no lookup has to show it by the
  // empty logs.
  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    board_.add_gpio(kProfile.led_gpio);
    board_.write_interfaces(provtest::SimBoard::kDefaultMac);
    ::setenv("PROV_BOARD_ROOT", board_.root().c_str(), 1);
    service_.hashes[settings_.pool][kSerial] = kServiceMac;
  }
  // The variable belongs to the whole process and would otherwise point later tests at a board
  // that is gone.
  void TearDown() override { ::unsetenv("PROV_BOARD_ROOT"); }

  struct Run {
    // -1 is not a status these tests expect, so a run that sets none is noticed.
    int status = -1;
    provtest::CapturedOutput io;
    std::string interfaces;
    std::string led;
  };
  // The client comes from the test, which can prepare its failures beforehand and read its
  // openings afterwards. The LED object is new for each run, and the files are read once the flow
  // has returned.
  Run run(FakeMappingClient& client, const char* scan) {
    Run r;
    const std::string path = board_.path("/etc/network/interfaces");
    prov::StatusLed led(kProfile);
    r.io = provtest::capture_output([&] {
      r.status = prov::run_one_shot(kProfile, client, led, "macprov-basic", scan, path.c_str(), nullptr);
    });
    r.interfaces = board_.interfaces();
    r.led = board_.gpio_value(kProfile.led_gpio);
    return r;
  }

  provtest::SimBoard board_;
  const prov::MappingSettings settings_ = settings_from({});
  FakeMappingService service_;
};

TEST_F(OneShot, AServiceMacIsWrittenThenAuditedOnAConnectionOfItsOwn) {
  FakeMappingClient client(settings_, service_);
  const Run r = run(client, "SN:Q20250101000001");
  EXPECT_EQ(r.status, 0) << r.io.err;
  EXPECT_NE(r.interfaces.find(provtest::cat("hwaddress ether ", kServiceMac, "\n")), std::string::npos)
      << r.interfaces;
  // The lookup's connection is not reused: the audit opens a second one, after the MAC has been
  // settled.
  EXPECT_EQ(client.openings, (Log{"lookup Q20250101000001", "audit"}));
  const std::string record =
      provtest::cat("ts_cn=2025-01-01 08:00:00 batch=", kSerial, " mac=", kServiceMac, " note=legacy");
  // One record goes to two lists, the common one and one whose key ends in the serial. Its time is
  // a fixed value, which allows the whole string to be compared.
  EXPECT_EQ(service_.lists["mac_batch_audit_qib"], Log{record});
  EXPECT_EQ(service_.lists[provtest::cat("mac_batch_audit_qib:", kSerial)], Log{record});
  EXPECT_NE(r.io.err.find(provtest::cat("[redis-audit] logged: ", kSerial, " | ", kServiceMac, "\n")),
            std::string::npos)
      << r.io.err;
  EXPECT_EQ(r.led, std::string(1, kProfile.led_on_level)) << "the read-back lights the LED";
}

TEST_F(OneShot, AFailedAuditChangesNothingOfTheProvisioning) {
  // This run with a working audit is the yardstick: status, stdout, interfaces file and LED of the
  // failing runs are compared with it.
  FakeMappingClient ok_client(settings_, service_);
  const Run ok = run(ok_client, "SN:Q20250101000001");
  // The good run has already written the MAC and lit the LED. Both are put back, so what is found
  // after the first failing run is that run's own work.
  board_.write_interfaces(provtest::SimBoard::kDefaultMac);
  provtest::write_text(
      board_.path(provtest::cat("/sys/class/gpio/gpio", std::to_string(kProfile.led_gpio), "/value")), "");

  struct Failure {
    const char* name;
    bool refused_push;
    bool unreachable;
    const char* err_has;
  } failures[] = {
      {"refused push", true, false, "[redis-audit] LPUSH mac_batch_audit_qib failed: READONLY"},
      {"no connection for the audit", false, true, nullptr},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    // A service of its own per failure keeps the refused LPUSH and the recorded commands out of
    // the next round.
    FakeMappingService service;
    service.hashes[settings_.pool][kSerial] = kServiceMac;
    if (f.refused_push) service.lpush_error = "READONLY You can't write against a read only replica.";
    FakeMappingClient client(settings_, service);
    // Affects the audit's connection alone; the lookup before it still gets its MAC.
    client.audit_unreachable = f.unreachable;
    const Run r = run(client, "SN:Q20250101000001");
    EXPECT_EQ(r.status, ok.status);
    EXPECT_EQ(r.io.out, ok.io.out);
    EXPECT_EQ(r.interfaces, ok.interfaces);
    EXPECT_EQ(r.led, ok.led);
    // The audit is listed even when its connection fails, which proves that it was attempted and
    // not left out.
    EXPECT_EQ(client.openings, (Log{"lookup Q20250101000001", "audit"}));
    EXPECT_EQ(r.io.err.find("[redis-audit] logged:"), std::string::npos) << r.io.err;
    // A null text means that no particular message is required for this failure.
    if (f.err_has != nullptr) {
      EXPECT_NE(r.io.err.find(f.err_has), std::string::npos) << r.io.err;
    }
    // The next failure must find the default MAC again, or an unwritten file would look like a
    // written one.
    board_.write_interfaces(provtest::SimBoard::kDefaultMac);
  }
}

// The service's answer is where a text from outside becomes the MAC value the flow hands
// on (REDIS_MOCK_MAC stands in for it: the one answer taken as it stands when it holds no
// MAC). A MAC inside a hostile text is taken alone; a text without one is cut to the
// value's 31 bytes and written as it stands in one-shot mode, and the writer refuses it
// while it holds a control byte. So the file holds the MAC value rendered, or the board's old text.
TEST_F(OneShot, AHostileServiceAnswerNeverReachesTheFile) {
  struct Case {
    const char* name;
    std::string answer;
    const char* written;  // the MAC value in the file; null: the old file is kept (status 3)
  };
  const Case cases[] = {
      {"a line added after a MAC", "90:A9:F7:F0:32:E8\nup touch /tmp/owned", "90:A9:F7:F0:32:E8"},
      {"a carriage return after a MAC", "90:A9:F7:F0:32:E8\r", "90:A9:F7:F0:32:E8"},
      {"a tab before a MAC", "\t90:A9:F7:F0:32:E8", "90:A9:F7:F0:32:E8"},
      {"DEL after a MAC", "90:A9:F7:F0:32:E8\x7f", "90:A9:F7:F0:32:E8"},
      {"a control byte inside", "90:A9\x01:F7", nullptr},
      {"a terminal escape", "\x1b[2J", nullptr},
      {"a line break without a MAC", "up touch /tmp/owned\nx", nullptr},
      {"format directives", "%s%n%x", "%s%n%x"},
      {"UTF-8 text", "地址", "地址"},
      {"an over-long text", "this mock text holds no address at all and runs on",
       "this mock text holds no address"},
  };
  const std::string old_text = board_.interfaces();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const prov::MappingSettings settings = settings_from({{"REDIS_MOCK_MAC", c.answer}});
    FakeMappingClient client(settings, service_);
    const Run r = run(client, "SN:Q20250101000001");
    if (c.written == nullptr) {
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.interfaces, old_text);
      EXPECT_NE(r.io.err.find("写入失败 "), std::string::npos) << r.io.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.io.err;
      char want[prov::kRenderSize];
      ASSERT_GT(prov::render_interfaces_text(kProfile.interfaces_template, c.written, want, sizeof want), 0);
      EXPECT_EQ(r.interfaces, want);
    }
    board_.write_interfaces(provtest::SimBoard::kDefaultMac);
  }
}

TEST_F(OneShot, AMacFromTheLabelIsNeitherLookedUpNorAudited) {
  FakeMappingClient client(settings_, service_);
  const Run r = run(client, "MAC=11:22:33:44:55:66");
  EXPECT_EQ(r.status, 0) << r.io.err;
  EXPECT_NE(r.interfaces.find("hwaddress ether 11:22:33:44:55:66\n"), std::string::npos) << r.interfaces;
  // The service does hold an entry for kSerial, but this scan has no batch, so there is nothing to
  // look up and no batch to audit.
  EXPECT_EQ(client.openings, Log{});
  EXPECT_EQ(service_.log, Log{});
}

TEST_F(OneShot, NoMacAnywhereLeavesTheFileAndEndsWithStatusTwo) {
  FakeMappingClient client(settings_, service_);
  client.unreachable = true;
  // The scan has a batch, so the lookup is tried, and it fails. The label has no MAC to fall back
  // on.
  const Run r = run(client, "SN:Q20250101000001 and nothing else");
  EXPECT_EQ(r.status, 2);
  // The default MAC is still there, so status 2 goes with an untouched address.
  EXPECT_NE(r.interfaces.find(provtest::cat("hwaddress ether ", provtest::SimBoard::kDefaultMac, "\n")),
            std::string::npos);
  EXPECT_EQ(client.openings, Log{"lookup Q20250101000001"}) << "no audit without a MAC";
}

}  // namespace
