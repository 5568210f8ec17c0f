#include "secret_flow.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "mapping/mapping_client.h"
#include "platform/board_paths.h"
#include "platform/interfaces_file.h"
#include "platform/scanner_input.h"
#include "platform/shell.h"
#include "platform/status_led.h"
#include "text/batch_extract.h"
#include "text/build_profile.h"
#include "text/mac_text.h"
#include "text/text_util.h"

namespace prov {
namespace {

constexpr const char kSerialFile[] = "/root/savedDevSn";
constexpr const char kSecretFile[] = "/root/appSecret";
// Stands in every message where the secret would show.
constexpr const char kHidden[] = "******";
constexpr const char kAuditNote[] = "success";

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};
// The render buffer comes from the heap for each write, so that a shortage of memory is a
// failed attempt the operator sees, not an abort.
using HeapText = std::unique_ptr<char, FreeDeleter>;

// What a successful attempt hands on to the finish.
struct Provisioned {
  char batch[kBatchSize];
  char mac[kMacBufSize];
};

const char* service_name(const BuildProfile& profile) noexcept {
  const char* name = profile.service_name;
  return name != nullptr ? name : "";
}

// Start-up check. true when the board carries a MAC of its own (a well-formed one other
// than the default) and the run ends.
bool board_already_provisioned(const BuildProfile& profile, StatusLed& led, const char* iface_path) noexcept {
  char current[kLineMacSize];
  if (get_hw_mac_by_line(iface_path, current)) {
    to_upper_str(current);
    std::printf("当前MAC地址: %s\n", current);
    // A value that is no MAC (a typing error, a cut line) leaves the board without a usable
    // address: it still needs provisioning.
    if (is_colon_form_mac(current) && std::strcmp(current, profile.default_mac) != 0) {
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

// Renders the DHCP file for mac and writes it to iface_path. true when written.
bool write_interfaces(const BuildProfile& profile, const char* iface_path, const char* mac) noexcept {
  HeapText text(static_cast<char*>(std::malloc(kRenderSize)));
  if (!text) {
    std::fputs("malloc failed\n", stderr);
    report_update_failed(iface_path);
    return false;
  }
  const int len = render_interfaces_text(profile.interfaces_template, mac, text.get(), kRenderSize);
  if (len <= 0) {
    text.reset();
    report_update_failed(iface_path);
    return false;
  }
  if (write_file(iface_path, text.get(), static_cast<std::size_t>(len), false) != 0) {
    std::fprintf(stderr, "写入失败 %s\n", iface_path);
    text.reset();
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

  std::memset(out->batch, 0, sizeof out->batch);
  if (extract_batch(scan, out->batch, profile.serial_prefix) != 0) {
    std::fputs("未识别到批次号，请重新扫码...\n", stderr);
    return false;
  }
  std::printf("识别到批次号: %s\n", out->batch);

  std::memset(out->mac, 0, sizeof out->mac);
  std::fflush(stdout);
  // The value wipes its secret when it goes, on every way out of the attempt.
  const std::optional<SecretValue> found = mapping.query_mac_secret(out->batch);
  if (found) found->mac.copy_to(out->mac);
  if (!found || has_control_char(out->mac)) {
    std::fputs("Redis查询失败，请重试...\n", stderr);
    return false;
  }
  const char* secret = found->secret.data();
  std::printf("查询成功 - MAC: %s, Secret: %s\n", out->mac, kHidden);

  char serial[kDeviceSerialSize];
  build_device_serial(out->mac, serial);
  const BoardPath serial_path(kSerialFile);
  if (write_file(serial_path.c_str(), serial, std::strlen(serial), false) != 0) {
    std::fprintf(stderr, "写入 %s 失败\n", kSerialFile);
    return false;
  }
  std::printf("已写入 %s: %s\n", kSerialFile, serial);

  const BoardPath secret_path(kSecretFile);
  if (write_file(secret_path.c_str(), secret, std::strlen(secret), true) != 0) {
    std::fprintf(stderr, "写入 %s 失败\n", kSecretFile);
    return false;
  }
  std::printf("已写入 %s: %s\n", kSecretFile, kHidden);

  return write_interfaces(profile, iface_path, out->mac);
}

void restart_service(const BuildProfile& profile) noexcept {
  const char* name = service_name(profile);
  std::printf("正在重启%s服务...\n", name);
  char command[kServiceCommandSize];
  const int n = std::snprintf(command, sizeof command, "systemctl restart %s", name);
  std::fflush(stdout);
  const int status = n > 0 && static_cast<std::size_t>(n) < sizeof command ? shell_run(command) : -1;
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
  std::printf("写入interfaces文件并更新MAC: %s (DHCP)\n", done.mac);
  std::printf("已更新 %s (DHCP + MAC: %s)\n", iface_path, done.mac);
  if (done.batch[0] != '\0' && done.mac[0] != '\0') {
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

void build_device_serial(const char* mac, char* serial_out) noexcept {
  std::memset(serial_out, 0, kDeviceSerialSize);
  if (mac == nullptr) return;
  std::size_t n = 0;
  for (const char* p = mac; *p != '\0' && n < kDeviceSerialSize - 1; ++p) {
    if (*p != ':') serial_out[n++] = *p;
  }
}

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
