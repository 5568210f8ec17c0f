#include "scan_flow.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "audit_log.h"
#include "board_lock.h"
#include "build_profile.h"
#include "interfaces_file.h"
#include "mac_lookup.h"
#include "scanner_input.h"
#include "status_led.h"
#include "text_util.h"

namespace prov {
namespace {

bool is_full_edition(const BuildProfile& profile) noexcept {
  return profile.edition == Edition::full;
}

bool is_default_mac(const BuildProfile& profile, const char* mac) noexcept {
  return std::strcmp(mac, profile.default_mac) == 0;
}

// Pauses the whole time even when a signal interrupts the sleep; stdout is flushed first so
// the messages before the pause are not held back by it.
void pause_seconds(unsigned seconds) noexcept {
  std::fflush(stdout);
  timespec left{static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// macprov: stop the blink, pause, report, record, sync, package check, read back, idle.
// macprov-basic: the same without the pause and the package check, then 0.
int complete_after_service_mac(const BuildProfile& profile, const char* path, const ScanResolution& r,
                               const FullEditionHooks* hooks) noexcept {
  stop_yellow_blink();
  if (is_full_edition(profile)) pause_seconds(2);
  std::printf("已更新MAC为: %s\n", r.mac);
  redis_audit_log(profile, r.batch, r.mac, "auto-loop");
  ::sync();
  run_package_check_step(profile, hooks);
  check_after_write(profile, path);
  if (is_full_edition(profile)) idle_forever();
  return 0;
}

// A MAC from the label itself is neither recorded nor read back.
int complete_after_scan_mac(const BuildProfile& profile, const ScanResolution& r,
                            const FullEditionHooks* hooks) noexcept {
  if (!is_full_edition(profile)) {
    set_yellow_on(profile);
    std::printf("已更新MAC为: %s\n", r.mac);
    return 0;
  }
  std::printf("已更新MAC为: %s\n", r.mac);
  run_package_check_step(profile, hooks);
  set_yellow_off(profile);
  std::printf("文件更新完成，黄灯已常亮。\n");
  idle_forever();
}

}  // namespace

void resolve_scan(const BuildProfile& profile, const char* text, ScanResolution* out) noexcept {
  *out = ScanResolution{};
  if (extract_batch(text, out->batch, profile.serial_prefix) == 0) {
    std::printf("识别到批次号: %s，正在查询Redis...\n", out->batch);
    if (redis_query_mac(profile, out->batch, out->mac) == 0) {
      std::printf("Redis返回MAC: %s\n", out->mac);
      out->outcome = ScanOutcome::service_mac;
      return;
    }
    // Twelve bare digits next to a batch number are as likely a serial or an order number
    // as a MAC: only a MAC written with separators is trusted when the service has none.
    if (has_explicit_mac_pattern(text) == 0) {
      std::fputs(
          "Redis未查询到该批次对应MAC或连接失败，且扫码内容不含显式MAC（如 12:34:56:78:9A:BC），"
          "请重新扫码或确保Redis可用。\n",
          stderr);
      return;
    }
    std::fputs("Redis未查询到该批次对应MAC或连接失败，回退使用扫码中的MAC...\n", stderr);
  } else {
    std::fputs("未识别到批次号，回退使用扫码中的MAC...\n", stderr);
  }
  std::memset(out->mac, 0, sizeof out->mac);
  out->fallback_tried = true;
  if (extract_mac(text, out->mac) == 0) out->outcome = ScanOutcome::scan_mac;
}

void check_after_write(const BuildProfile& profile, const char* path) noexcept {
  char check[kCurrentMacSize] = {};
  if (get_hw_mac_from_interfaces(path, check) != 0) return;
  to_upper_str(check);
  if (is_default_mac(profile, check)) {
    std::fputs("写入后仍为默认MAC，黄灯保持关闭或闪烁。\n", stderr);
    return;
  }
  if (is_full_edition(profile)) {
    set_yellow_off(profile);
    std::printf("文件更新完成，黄灯已常亮（MAC非默认）。\n");
  } else {
    set_yellow_on(profile);
    std::printf("黄灯已常亮（MAC非默认）。\n");
  }
}

void run_package_check_step(const BuildProfile& profile, const FullEditionHooks* hooks) noexcept {
  if (!is_full_edition(profile) || hooks == nullptr || hooks->check_and_update_nimbet_dll == nullptr) return;
  std::printf("MAC写入成功，开始检查Nimbet3.QIB.dll...\n");
  std::fflush(stdout);
  if (hooks->check_and_update_nimbet_dll() != 0) {
    std::fputs("Nimbet3.QIB.dll检查/更新失败，但MAC已成功写入\n", stderr);
  }
}

int write_interfaces_mac(const BuildProfile& profile, const char* path, const char* mac) noexcept {
  const std::lock_guard<std::mutex> hold(board_files_lock());
  return update_hwaddress_in_interfaces(path, mac, profile.interfaces_template);
}

int run_one_shot(const BuildProfile& profile, const char* program_name, const char* scan_text,
                 const char* path, const FullEditionHooks* hooks) noexcept {
  std::fprintf(stderr, "Example: %s 'batch=202501;MAC=90A9F7F032E8' ./interfaces\n", program_name);
  std::printf("扫码原始内容: %s\n", scan_text);
  ScanResolution r;
  resolve_scan(profile, scan_text, &r);
  switch (r.outcome) {
    case ScanOutcome::service_mac:
      // One-shot mode refuses nothing, not even the default MAC: whoever runs it named
      // the board's label and gets exactly that write.
      if (write_interfaces_mac(profile, path, r.mac) != 0) return 3;
      redis_audit_log(profile, r.batch, r.mac, "legacy");
      run_package_check_step(profile, hooks);
      check_after_write(profile, path);
      return 0;
    case ScanOutcome::scan_mac:
      if (write_interfaces_mac(profile, path, r.mac) != 0) return 3;
      if (is_full_edition(profile)) {
        run_package_check_step(profile, hooks);
        set_yellow_off(profile);
        std::printf("文件更新完成，黄灯已常亮。\n");
      }
      return 0;
    case ScanOutcome::no_mac:
      break;
  }
  if (r.fallback_tried) std::fprintf(stderr, "Failed to extract MAC from input: %s\n", scan_text);
  return 2;
}

int run_scan_loop(const BuildProfile& profile, const char* path, const FullEditionHooks* hooks) noexcept {
  for (;;) {
    char scan[kScanTextSize];
    std::fflush(stdout);
    // A failing attempt lasts at least kFailedScanAttemptMinMs, so retrying at once does
    // not spin even with the scanner gone and the terminal at end of file.
    if (read_scan_text(profile.scanner_device, scan) != 0) continue;
    std::printf("扫码原始内容: %s\n", scan);
    ScanResolution r;
    resolve_scan(profile, scan, &r);
    if (r.outcome == ScanOutcome::no_mac) {
      if (r.fallback_tried) std::fputs("未识别到有效MAC，重试...\n", stderr);
      continue;
    }
    to_upper_str(r.mac);
    if (is_default_mac(profile, r.mac)) {
      std::fputs(r.outcome == ScanOutcome::service_mac ? "Redis返回为默认MAC，请确认并重新扫码...\n"
                                                       : "扫描到默认MAC，请重新扫码...\n",
                 stderr);
      continue;
    }
    if (write_interfaces_mac(profile, path, r.mac) != 0) {
      std::fputs("写入失败，重试...\n", stderr);
      continue;
    }
    if (r.outcome == ScanOutcome::service_mac) return complete_after_service_mac(profile, path, r, hooks);
    return complete_after_scan_mac(profile, r, hooks);
  }
}

int run_startup_check(const BuildProfile& profile, const char* path, const FullEditionHooks* hooks) noexcept {
  char current[kCurrentMacSize] = {};
  if (get_hw_mac_from_interfaces(path, current) != 0) {
    std::fprintf(stderr, "无法读取 %s 中的MAC\n", path);
    return 1;
  }
  to_upper_str(current);
  if (!is_default_mac(profile, current)) {
    if (is_full_edition(profile)) {
      std::printf("当前MAC非默认(%s)，无需更新。\n", current);
      std::fflush(stdout);
      if (hooks != nullptr && hooks->check_program_upgrade != nullptr) hooks->check_program_upgrade();
      set_yellow_off(profile);
      idle_forever();
    }
    set_yellow_on(profile);
    std::printf("当前MAC非默认(%s)，无需更新。\n", current);
    return 0;
  }
  std::printf("检测到默认MAC %s，开始等待扫码...\n", current);
  start_yellow_blink(profile);
  return run_scan_loop(profile, path, hooks);
}

void idle_forever() noexcept {
  for (;;) {
    std::fflush(stdout);
    ::sleep(60);
  }
}

}  // namespace prov
