#include "secret_flow.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "mapping/mapping_client.h"
#include "platform/board_paths.h"
#include "platform/interfaces_file.h"
#include "platform/scanner_input.h"
#include "platform/shell.h"
#include "platform/status_led.h"
#include "text/batch_extract.h"
#include "text/build_profile.h"
#include "text/mac_text.h"
#include "text/secret_value.h"
#include "text/text_util.h"

namespace prov {
namespace {

constexpr const char kSerialFile[] = "/root/savedDevSn";
constexpr const char kSecretFile[] = "/root/appSecret";
// Stands in every message where the secret would show.
constexpr const char kHidden[] = "******";
constexpr const char kAuditNote[] = "success";

// What a successful attempt hands on to the finish.
struct Provisioned {
  BatchText batch;
  MacText mac;
};

const char* service_name(const BuildProfile& profile) noexcept {
  const char* name = profile.service_name;
  return name != nullptr ? name : "";
}

// Start-up check. true when the board carries a MAC of its own (a well-formed one other
// than the default) and the run ends.
bool board_already_provisioned(const BuildProfile& profile, StatusLed& led, const char* iface_path) noexcept {
  const std::optional<LineMacText> current = get_hw_mac_by_line(iface_path);
  if (current) {
    std::printf("当前MAC地址: %s\n", current->c_str());
    // A value that is no MAC (a typing error, a cut line) leaves the board without a usable
    // address: it still needs provisioning.
    if (is_colon_form_mac(current->view()) && current->view() != std::string_view(profile.default_mac)) {
      std::puts("MAC地址非默认，程序退出");
      led.steady_off();
      return true;
    }
  }
  // A file that cannot be read or has no usable line counts as a fresh board.
  return false;
}

void report_update_failed(const char* iface_path) noexcept {
  std::fprintf(stderr, "更新 %s 失败\n", iface_path);
}

// Writes the DHCP file for mac to iface_path with the core's writer, which has said why
// when it fails. true when written.
bool write_interfaces(const BuildProfile& profile, const char* iface_path, const MacText& mac) noexcept {
  if (write_interfaces_file(iface_path, mac, profile.interfaces_template) != 0) {
    report_update_failed(iface_path);
    return false;
  }
  return true;
}

// One scan attempt. true when the serial, the secret and the interfaces file are written;
// a failure has printed its message and the caller starts the next attempt. Files written
// before a later step failed keep their new content: the next attempt overwrites them.
bool scan_attempt(const BuildProfile& profile, MappingClient& mapping, const char* iface_path,
                  Provisioned* out) noexcept {
  char scan[kScanTextSize];
  // The operator must see every line so far before the program sits waiting for a scan.
  std::fflush(stdout);
  if (read_scan_text(profile.scanner_device, scan) != 0) return false;
  std::printf("扫码原始内容: %s\n", scan);

  const std::optional<BatchText> batch = find_batch(scan, profile.serial_prefix);
  if (!batch) {
    std::fputs("未识别到批次号，请重新扫码...\n", stderr);
    return false;
  }
  out->batch = *batch;
  std::printf("识别到批次号: %s\n", out->batch.c_str());

  out->mac = MacText{};
  std::fflush(stdout);
  // The value wipes its secret when it goes, on every way out of the attempt.
  const std::optional<SecretValue> found = mapping.query_mac_secret(out->batch);
  if (found) out->mac = found->mac;
  if (!found || has_control_char(out->mac.c_str())) {
    std::fputs("Redis查询失败，请重试...\n", stderr);
    return false;
  }
  const char* secret = found->secret.data();
  std::printf("查询成功 - MAC: %s, Secret: %s\n", out->mac.c_str(), kHidden);

  // The secret is made durable before the serial: whenever a power cut or a failing disk
  // stops the writes, a board never holds a device serial without its secret. The two
  // lines then tell what was written, serial first.
  const BoardPath secret_path(kSecretFile);
  if (write_file(secret_path.c_str(), secret, std::strlen(secret), true) != 0) {
    std::fprintf(stderr, "写入 %s 失败\n", kSecretFile);
    return false;
  }
  const DeviceSerial serial = build_device_serial(out->mac.view());
  const BoardPath serial_path(kSerialFile);
  if (write_file(serial_path.c_str(), serial.c_str(), serial.size, false) != 0) {
    std::fprintf(stderr, "写入 %s 失败\n", kSerialFile);
    return false;
  }
  std::printf("已写入 %s: %s\n", kSerialFile, serial.c_str());
  std::printf("已写入 %s: %s\n", kSecretFile, kHidden);

  return write_interfaces(profile, iface_path, out->mac);
}

// The restart, started with its argument vector (no shell between). A name that would make
// the command line "systemctl restart NAME" longer than kServiceCommandSize - 1 is refused
// (status -1), and an empty name adds no argument, as that command line gave.
int run_service_restart(const char* name) noexcept {
  static constexpr char kCommandHead[] = "systemctl restart ";
  if (sizeof kCommandHead - 1 + std::strlen(name) >= kServiceCommandSize) return -1;
  const char* const argv[] = {"systemctl", "restart", name[0] != '\0' ? name : nullptr, nullptr};
  return command_run(argv);
}

void restart_service(const BuildProfile& profile) noexcept {
  const char* name = service_name(profile);
  std::printf("正在重启%s服务...\n", name);
  std::fflush(stdout);
  const int status = run_service_restart(name);
  if (status == 0) {
    std::printf("%s服务重启成功\n", name);
  } else {
    std::printf("%s服务重启失败，返回码: %d\n", name, status);
  }
  std::fflush(stdout);
}

void finish(const BuildProfile& profile, MappingClient& mapping, StatusLed& led, const char* iface_path,
            const Provisioned& done) noexcept {
  // A system-wide sync can take seconds on a busy board: show the writes before it.
  std::fflush(stdout);
  sync();
  std::printf("写入interfaces文件并更新MAC: %s (DHCP)\n", done.mac.c_str());
  std::printf("已更新 %s (DHCP + MAC: %s)\n", iface_path, done.mac.c_str());
  if (done.batch.size != 0 && done.mac.size != 0) {
    std::fflush(stdout);
    // Advisory: the board is provisioned whatever the audit gives.
    (void)mapping.audit_log(done.batch, done.mac, kAuditNote);
  }
  led.stop_blink();
  led.steady_off();
  std::puts("所有配置更新完成！");
  restart_service(profile);
}

}  // namespace

int run_secret_provisioning(const BuildProfile& profile, MappingClient& mapping, StatusLed& led,
                            const char* iface_path) noexcept {
  if (board_already_provisioned(profile, led, iface_path)) {
    std::fflush(stdout);
    return 0;
  }
  std::puts("MAC地址为默认值，开始快速闪烁黄灯");
  led.blink_fast();
  std::puts("等待扫码...");

  Provisioned done{};
  while (!scan_attempt(profile, mapping, iface_path, &done)) {
  }
  finish(profile, mapping, led, iface_path, done);
  return 0;
}

}  // namespace prov
