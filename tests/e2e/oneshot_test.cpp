// One-shot provisioning end to end: each row runs a real program (macprov or one of the
// macprov-basic profiles) with a scan text on its command line against a simulated board
// and a throwaway redis-server, then checks the status, every line on each stream, the
// interfaces file, both LED lines and the audit lists.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "provisioner_e2e.h"
#include "test_support.h"

namespace {

using provtest::RedisServer;
using provtest::RunOptions;
using provtest::e2e::Station;
using provtest::e2e::subst;

// The usage line that comes first on stderr, which is why each expected err below begins with it.
// {argv0} becomes the path the program was started with.
constexpr const char kExample[] = "Example: {argv0} 'batch=202501;MAC=90A9F7F032E8' ./interfaces\n";
// macprov's package check against a server that cannot be reached.
constexpr const char kPackageCheckOut[] =
    "MAC写入成功，开始检查Nimbet3.QIB.dll...\n开始检查Nimbet3.QIB.dll文件...\n";
// These errors come after the MAC has been written, so the rows that expect them still end with
// status 0.
constexpr const char kPackageCheckErr[] =
    "无法读取远程文件MD5值\n获取远程文件MD5失败\nNimbet3.QIB.dll检查/更新失败，但MAC已成功写入\n";

// The rows below fill this struct by position, so a field added or moved here has to be added or
// moved in each row as well. Several neighbours share a type, and a swap between them would still
// compile.
struct OneShotCase {
  const char* name;
  const char* program;
  // Stored with HSET in the profile's pool, the first place a lookup tries.
  std::vector<std::pair<std::string, std::string>> hash;     // pool field -> value
  // Stored with SET, for the second step of a lookup: a batch missing from the hash is tried as a
  // plain key. With the pool "p" and the key "202501" the test sets "p:202501".
  std::vector<std::pair<std::string, std::string>> strings;  // key below the pool ("pool:KEY") -> value
  std::string initial_mac;                                   // in the interfaces file before the run
  std::vector<std::string> args;                             // "{root}" is the board's directory
  // Applied over the station's own environment, so a row can replace a setting such as REDIS_PORT.
  std::map<std::string, std::string> env;                    // "{dead}": a port nobody listens on
  // In these rows 0 is a completed run, 2 means that no usable MAC was obtained, and 3 that the
  // interfaces file could not be written.
  int status;
  std::string out;
  // All of stderr except the reset-key lines, in order; a single additional log line makes the row
  // fail.
  std::string err;
  // Also "" for a successful run whose MAC was already in the file, since the program then skips
  // the write.
  std::string file_mac;  // the MAC the interfaces file carries afterwards; "" = untouched
  std::string led;       // the build's LED line afterwards ("" = never written)
  // A batch alone does not lead to a record: when the lookup fails and the label's own MAC is
  // written instead, this stays "".
  std::string audit;     // "batch|mac" of the one record expected; "" = none
};

// Lets googletest describe a failing row by program and name instead of dumping the struct's
// bytes.
void PrintTo(const OneShotCase& c, std::ostream* os) {
  *os << c.program << ": " << c.name;
}

// Holds no state: each row builds its own server and board in the test body, so the rows can run
// alone or in any order.
class OneShot : public ::testing::TestWithParam<OneShotCase> {};

TEST_P(OneShot, EndsWithItsStatusMessagesFileLedAndAudit) {
  PROV_REQUIRE_PATH_SEAM();
  const OneShotCase& c = GetParam();
  RedisServer redis;
  if (!redis.available()) GTEST_SKIP() << redis.why_unavailable();
  // The build profile supplies the pool, LED line and audit key, so the rows need not repeat them
  // and one body serves the different programs.
  const auto& info = provtest::e2e::program_info(c.program);
  const prov::BuildProfile& profile = *info.profile;
  Station station(c.initial_mac);
  // Taken before the program starts; rows that expect an untouched file are compared with this
  // text and not with a rebuilt one.
  const std::string before = station.board().interfaces();

  const std::string pool = profile.mapping_pool_default;
  // The service has to be filled before the program starts, because a one-shot run does not come
  // back for a second try.
  for (const auto& [field, value] : c.hash) redis.cmd({"HSET", pool, field, value});
  for (const auto& [key, value] : c.strings) redis.cmd({"SET", pool + ":" + key, value});

  const std::string program = provtest::program_path(c.program);
  // Ports, directories and program paths are known only at run time, while the table is fixed
  // text. The rows therefore carry placeholders, and the same map fills in arguments, environment
  // and expected output, so that both sides agree.
  const std::map<std::string, std::string> vars = {
      {"argv0", program},
      {"port", std::to_string(redis.port())},
      {"dead", std::to_string(provtest::free_port())},
      {"pool", pool},
      {"root", station.board().root()},
  };
  RunOptions opts;
  // The order matters: the station's settings come first and the row's entries overwrite them.
  // With REDIS_PORT set to "{dead}" the program misses the running server and gets a refused
  // connection.
  opts.env = station.env(redis.port());
  for (const auto& [k, v] : c.env) opts.env[k] = subst(v, vars);
  for (const auto& a : c.args) opts.args.push_back(subst(a, vars));
  // Comes after the seeding, so the counters read at the end cover the program's run and this
  // test's own list reads.
  redis.reset_stats();

  // Returns once the program has ended or timed out, so after the next check the file, the LED
  // lines and the audit lists are final and need no polling.
  const auto r = provtest::run_program(program, opts);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.status);
  EXPECT_EQ(r.out, subst(c.out, vars));
  EXPECT_EQ(provtest::e2e::without_reset_key_lines(r.err), subst(c.err, vars));

  // Covers failed runs and the skipped write alike: the text must be exactly what it was,
  // including the letter case of a MAC such as aa:bb:cc:dd:ee:ff.
  if (c.file_mac.empty()) {
    EXPECT_EQ(station.board().interfaces(), before);
  } else {
    EXPECT_EQ(station.board().interfaces(), provtest::e2e::written_file(profile, c.file_mac));
  }
  const unsigned other_line = profile.led_gpio == 113 ? 114 : 113;
  EXPECT_EQ(station.board().gpio_value(profile.led_gpio), c.led);
  EXPECT_EQ(station.board().gpio_value(other_line), "") << "the other LED line was written";

  const std::string audit_key = profile.audit_key_default;
  // Read for rows without a record as well, so an audit entry after a failed or batchless run is
  // noticed.
  const auto global = redis.lrange(audit_key);
  if (c.audit.empty()) {
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on the empty list of a passing row.
    EXPECT_TRUE(global.empty()) << global.front();
  } else {
    // Splits at the first '|': "202501|11:22:33:44:55:66" gives the batch "202501" and the MAC
    // "11:22:33:44:55:66". The colons inside the MAC rule out a colon as separator.
    const std::string batch = c.audit.substr(0, c.audit.find('|'));
    const std::string mac = c.audit.substr(c.audit.find('|') + 1);
    // Fatal, because global[0] below would be out of range on an empty list.
    ASSERT_EQ(global.size(), 1u);
    // "legacy" is expected for a scan text given on the command line; records from the interactive
    // scan loop carry "auto-loop" in its place.
    EXPECT_TRUE(provtest::e2e::is_audit_record(global[0], batch, mac, "legacy")) << global[0];
    // The batch's own list must hold the same single record, so both writes are checked with one
    // comparison.
    EXPECT_EQ(redis.lrange(audit_key + ":" + batch), global);
  }
  // Right output alone would not prove that the lookup was skipped, so the server's own counters
  // are consulted. The seeding used HSET and SET and came before the reset, so a GET or HGET
  // counted here could only come from the program.
  if (c.env.count("REDIS_MOCK_MAC") != 0) {
    const auto stats = redis.commandstats();
    EXPECT_EQ(stats.count("hget") + stats.count("get"), 0u) << "the mock answered without the service";
  }
}

// {port} and {pool} stay in the text until the test fills them in. The row with an unreachable
// server spells out its own line because it needs {dead} in place of {port}.
const std::string kLookup202501 =
    "[redis] connect host=127.0.0.1 port={port} db=0 pool={pool} batch=202501\n";
// Stdout up to the write, shared by profile A and macprov; their closing lines differ and are
// added in the rows. The service's MAC is written although the label carries one too, so a
// successful lookup takes precedence.
const std::string kBasicServiceOut =
    "扫码原始内容: batch=202501;MAC=90A9F7F032E8\n识别到批次号: 202501，正在查询Redis...\n"
    "Redis返回MAC: 11:22:33:44:55:66\n写入完整 interfaces 文件并更新MAC: 11:22:33:44:55:66\n";
// A hit in the hash ends the lookup, so no GET line follows. len=17 is the length of the stored
// text: six pairs of digits and five colons.
const std::string kHashHit =
    "[redis] HGET {pool} 202501 -> type=1 len=17\n[redis] HGET value: 11:22:33:44:55:66\n";
const std::string kLogged = "[redis-audit] logged: 202501 | 11:22:33:44:55:66\n";

// Some rows hinge on small differences. The stored text "mac 90a9f7f032e9" is 16 characters long,
// and the MAC is picked out of it. After a failed lookup 11-22-33-44-55-77 is accepted as
// explicit, while 90A9F7F032E8 without separators is not and the run ends with 2; with no batch at
// all that same form is written. The default MAC from the service is written and audited but
// leaves the LED alone. In the mock row the pool holds another MAC for 77, so an answer from the
// service would show in the output.
INSTANTIATE_TEST_SUITE_P(
    Programs, OneShot,
    ::testing::Values(
        OneShotCase{"ServiceMacFromTheHashInProfileAWritesLevelZero",
                    "macprov-basic-a",
                    {{"202501", "11:22:33:44:55:66"}},
                    {},
                    provtest::SimBoard::kDefaultMac,
                    {"batch=202501;MAC=90A9F7F032E8"},
                    {},
                    0,
                    kBasicServiceOut + "黄灯已常亮（MAC非默认）。\n",
                    kExample + kLookup202501 + kHashHit + kLogged,
                    "11:22:33:44:55:66",
                    "0",
                    "202501|11:22:33:44:55:66"},
        OneShotCase{"ServiceMacInMacprovRunsThePackageCheckAndTurnsTheLedOff",
                    "macprov",
                    {{"202501", "11:22:33:44:55:66"}},
                    {},
                    provtest::SimBoard::kDefaultMac,
                    {"batch=202501;MAC=90A9F7F032E8"},
                    {},
                    0,
                    kBasicServiceOut + kPackageCheckOut + "文件更新完成，黄灯已常亮（MAC非默认）。\n",
                    kExample + kLookup202501 + kHashHit + kLogged + kPackageCheckErr,
                    "11:22:33:44:55:66",
                    "0",
                    "202501|11:22:33:44:55:66"},
        OneShotCase{
            "ServiceMacFromTheStringKeyDrivesLine114InProfileC",
            "macprov-basic-c",
            {},
            {{"202501", "mac 90a9f7f032e9"}},
            provtest::SimBoard::kDefaultMac,
            {"batch=202501;MAC=90A9F7F032E8"},
            {},
            0,
            "扫码原始内容: batch=202501;MAC=90A9F7F032E8\n识别到批次号: 202501，正在查询Redis...\n"
            "Redis返回MAC: 90:A9:F7:F0:32:E9\n写入完整 interfaces 文件并更新MAC: 90:A9:F7:F0:32:E9\n"
            "黄灯已常亮（MAC非默认）。\n",
            kExample + kLookup202501 +
                "[redis] HGET {pool} 202501 -> type=4 len=0\n[redis] GET {pool}:202501 -> type=1 len=16\n"
                "[redis] GET value: mac 90a9f7f032e9\n[redis-audit] logged: 202501 | 90:A9:F7:F0:32:E9\n",
            "90:A9:F7:F0:32:E9",
            "1",
            "202501|90:A9:F7:F0:32:E9"},
        OneShotCase{"FailedLookupFallsBackToAnExplicitMacOfProfileBsSerial",
                    "macprov-basic-b",
                    {},
                    {},
                    provtest::SimBoard::kDefaultMac,
                    {"x20250101000001;MAC=11-22-33-44-55-77"},
                    {},
                    0,
                    "扫码原始内容: x20250101000001;MAC=11-22-33-44-55-77\n"
                    "识别到批次号: X20250101000001，正在查询Redis...\n"
                    "写入完整 interfaces 文件并更新MAC: 11:22:33:44:55:77\n",
                    kExample + std::string("[redis] connect host=127.0.0.1 port={port} db=0 pool={pool} "
                                           "batch=X20250101000001\n"
                                           "[redis] HGET {pool} X20250101000001 -> type=4 len=0\n"
                                           "[redis] GET {pool}:X20250101000001 -> type=4 len=0\n"
                                           "[redis] not found or value not parsable as MAC\n"
                                           "Redis未查询到该批次对应MAC或连接失败，回退使用扫码中的MAC...\n"),
                    "11:22:33:44:55:77",
                    "",
                    ""},
        OneShotCase{"ProfileBsSerialAndXwKeysGiveTheServiceMac",
                    "macprov-basic-b",
                    {{"X20250101000001", "AA:BB:CC:00:11:22"}},
                    {},
                    provtest::SimBoard::kDefaultMac,
                    {"SN:x20250101000001"},
                    {},
                    0,
                    "扫码原始内容: SN:x20250101000001\n识别到批次号: X20250101000001，正在查询Redis...\n"
                    "Redis返回MAC: AA:BB:CC:00:11:22\n写入完整 interfaces 文件并更新MAC: AA:BB:CC:00:11:22\n"
                    "黄灯已常亮（MAC非默认）。\n",
                    kExample + std::string("[redis] connect host=127.0.0.1 port={port} db=0 pool={pool} "
                                           "batch=X20250101000001\n"
                                           "[redis] HGET {pool} X20250101000001 -> type=1 len=17\n"
                                           "[redis] HGET value: AA:BB:CC:00:11:22\n"
                                           "[redis-audit] logged: X20250101000001 | AA:BB:CC:00:11:22\n"),
                    "AA:BB:CC:00:11:22",
                    "1",
                    "X20250101000001|AA:BB:CC:00:11:22"},
        OneShotCase{
            "FailedLookupWithoutAnExplicitMacEndsWithTwo",
            "macprov",
            {},
            {},
            provtest::SimBoard::kDefaultMac,
            {"batch=202501;MAC=90A9F7F032E8"},
            {{"REDIS_PORT", "{dead}"}},
            2,
            "扫码原始内容: batch=202501;MAC=90A9F7F032E8\n识别到批次号: 202501，正在查询Redis...\n",
            kExample +
                std::string("[redis] connect host=127.0.0.1 port={dead} db=0 pool={pool} batch=202501\n"
                            "[redis] connect error: Connection refused\n"
                            "Redis未查询到该批次对应MAC或连接失败，且扫码内容不含显式MAC（如 "
                            "12:34:56:78:9A:BC），请重新扫码或确保Redis可用。\n"),
            "",
            "",
            ""},
        OneShotCase{"NoBatchButAMacInMacprovWritesItWithoutAudit",
                    "macprov",
                    {},
                    {},
                    provtest::SimBoard::kDefaultMac,
                    {"MAC=90A9F7F032E8"},
                    {},
                    0,
                    "扫码原始内容: MAC=90A9F7F032E8\n写入完整 interfaces 文件并更新MAC: 90:A9:F7:F0:32:E8\n" +
                        std::string(kPackageCheckOut) + "文件更新完成，黄灯已常亮。\n",
                    kExample + std::string("未识别到批次号，回退使用扫码中的MAC...\n") + kPackageCheckErr,
                    "90:A9:F7:F0:32:E8",
                    "0",
                    ""},
        OneShotCase{"NoBatchButAMacInProfileALeavesTheLedAlone",
                    "macprov-basic-a",
                    {},
                    {},
                    provtest::SimBoard::kDefaultMac,
                    {"MAC=90A9F7F032E8"},
                    {},
                    0,
                    "扫码原始内容: MAC=90A9F7F032E8\n写入完整 interfaces 文件并更新MAC: 90:A9:F7:F0:32:E8\n",
                    kExample + std::string("未识别到批次号，回退使用扫码中的MAC...\n"),
                    "90:A9:F7:F0:32:E8",
                    "",
                    ""},
        OneShotCase{
            "NeitherBatchNorMacEndsWithTwo",
            "macprov-basic-a",
            {},
            {},
            provtest::SimBoard::kDefaultMac,
            {"hello"},
            {},
            2,
            "扫码原始内容: hello\n",
            kExample +
                std::string(
                    "未识别到批次号，回退使用扫码中的MAC...\nFailed to extract MAC from input: hello\n"),
            "",
            "",
            ""},
        OneShotCase{
            "MonitorIsJustAScanTextForTheBasicEdition",
            "macprov-basic-b",
            {},
            {},
            provtest::SimBoard::kDefaultMac,
            {"--monitor"},
            {},
            2,
            "扫码原始内容: --monitor\n",
            kExample +
                std::string(
                    "未识别到批次号，回退使用扫码中的MAC...\nFailed to extract MAC from input: --monitor\n"),
            "",
            "",
            ""},
        OneShotCase{
            "APathInAMissingDirectoryEndsWithThree",
            "macprov-basic-b",
            {},
            {},
            provtest::SimBoard::kDefaultMac,
            {"MAC=90A9F7F032E8", "{root}/missing/interfaces"},
            {},
            3,
            "扫码原始内容: MAC=90A9F7F032E8\n",
            kExample +
                std::string("未识别到批次号，回退使用扫码中的MAC...\n写入失败 {root}/missing/interfaces\n"),
            "",
            "",
            ""},
        OneShotCase{
            "MacprovWithThreeArgumentsWritesTheSecond",
            "macprov",
            {},
            {},
            provtest::SimBoard::kDefaultMac,
            {"MAC=90A9F7F032E8", "{root}/missing/interfaces", "ignored"},
            {},
            3,
            "扫码原始内容: MAC=90A9F7F032E8\n",
            kExample +
                std::string("未识别到批次号，回退使用扫码中的MAC...\n写入失败 {root}/missing/interfaces\n"),
            "",
            "",
            ""},
        OneShotCase{"AnUnchangedMacIsNotWrittenButStillAudited",
                    "macprov-basic-c",
                    {{"202501", "AA:BB:CC:DD:EE:FF"}},
                    {},
                    "aa:bb:cc:dd:ee:ff",
                    {"batch=202501;MAC=90A9F7F032E8"},
                    {},
                    0,
                    "扫码原始内容: batch=202501;MAC=90A9F7F032E8\n识别到批次号: 202501，正在查询Redis...\n"
                    "Redis返回MAC: AA:BB:CC:DD:EE:FF\nMAC 未变化，跳过写入: AA:BB:CC:DD:EE:FF\n"
                    "黄灯已常亮（MAC非默认）。\n",
                    kExample + kLookup202501 +
                        "[redis] HGET {pool} 202501 -> type=1 len=17\n[redis] HGET value: AA:BB:CC:DD:EE:FF\n"
                        "[redis-audit] logged: 202501 | AA:BB:CC:DD:EE:FF\n",
                    "",
                    "1",
                    "202501|AA:BB:CC:DD:EE:FF"},
        OneShotCase{
            "TheDefaultMacFromTheServiceIsWrittenAndLeavesTheLedAlone",
            "macprov",
            {{"202501", "90:a9:f7:30:00:00"}},
            {},
            "11:22:33:44:55:66",
            {"batch=202501"},
            {},
            0,
            "扫码原始内容: batch=202501\n识别到批次号: 202501，正在查询Redis...\n"
            "Redis返回MAC: 90:A9:F7:30:00:00\n写入完整 interfaces 文件并更新MAC: 90:A9:F7:30:00:00\n" +
                std::string(kPackageCheckOut),
            kExample + kLookup202501 +
                "[redis] HGET {pool} 202501 -> type=1 len=17\n[redis] HGET value: 90:a9:f7:30:00:00\n"
                "[redis-audit] logged: 202501 | 90:A9:F7:30:00:00\n" +
                kPackageCheckErr + "写入后仍为默认MAC，黄灯保持关闭或闪烁。\n",
            "90:A9:F7:30:00:00",
            "",
            "202501|90:A9:F7:30:00:00"},
        OneShotCase{
            "TheMockMacAnswersWithoutTheService",
            "macprov-basic-a",
            {{"77", "11:22:33:44:55:66"}},
            {},
            provtest::SimBoard::kDefaultMac,
            {"batch=77"},
            {{"REDIS_MOCK_MAC", "90a9f7f032e8"}},
            0,
            "扫码原始内容: batch=77\n识别到批次号: 77，正在查询Redis...\nRedis返回MAC: 90:A9:F7:F0:32:E8\n"
            "写入完整 interfaces 文件并更新MAC: 90:A9:F7:F0:32:E8\n黄灯已常亮（MAC非默认）。\n",
            kExample + std::string("[redis] use REDIS_MOCK_MAC=90a9f7f032e8\n"
                                   "[redis-audit] logged: 77 | 90:A9:F7:F0:32:E8\n"),
            "90:A9:F7:F0:32:E8",
            "0",
            "77|90:A9:F7:F0:32:E8"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
