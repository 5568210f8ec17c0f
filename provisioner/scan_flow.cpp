#include "scan_flow.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>

#include "board_lock.h"
#include "mapping/mapping_client.h"
#include "platform/interfaces_file.h"
#include "platform/scanner_input.h"
#include "platform/sleep.h"
#include "platform/status_led.h"
#include "text/build_profile.h"
#include "text/text_util.h"

namespace prov {
namespace {

bool is_full_edition(const BuildProfile& profile) noexcept {
  return profile.edition == Edition::full;
}

// Compares byte for byte, so letter case counts. The callers here upper-case the MAC first, which
// relies on the profile's default_mac being in upper case too.
bool is_default_mac(const BuildProfile& profile, std::string_view mac) noexcept {
  return mac == std::string_view(profile.default_mac);
}

// What follows a successful write, as one table for both modes, both outcomes and both
// editions: each row names its steps in order. A MAC from the label itself is neither
// recorded nor read back.
enum class Step : unsigned char {
  stop_blink,
  pause_2s,
  announce_mac,   // "已更新MAC为: ..."
  audit,          // the audit record with the mode's note
  sync_all,       // all file systems
  package_check,  // macprov's package check (run_package_check_step)
  read_back,      // check_after_write: the steady LED when the file holds the new MAC
  steady_on,
  steady_off,
  announce_done,  // "文件更新完成，黄灯已常亮。"
  idle,           // macprov idles for ever
};

enum class Mode : unsigned char { one_shot, interactive };

// The initializer_list only refers to its elements. They live as long as the table because the
// rows are brace-initialised at namespace scope; a row assembled by assignment inside a function
// would be left pointing at dead storage.
struct AfterWriteRow {
  std::initializer_list<Step> steps;
  ScanOutcome outcome;
  Mode mode;
  bool full_edition;
};

using enum Step;
// Eight rows cover the two modes, two MAC outcomes and two editions once each; no_mac has none, so
// it would run nothing. idle has to stay last in its row because nothing after it would run.
const AfterWriteRow kAfterWrite[] = {
    {{stop_blink, pause_2s, announce_mac, audit, sync_all, package_check, read_back, idle},
     ScanOutcome::service_mac,
     Mode::interactive,
     true},
    {{stop_blink, announce_mac, audit, sync_all, read_back},
     ScanOutcome::service_mac,
     Mode::interactive,
     false},
    {{announce_mac, package_check, steady_off, announce_done, idle},
     ScanOutcome::scan_mac,
     Mode::interactive,
     true},
    {{steady_on, announce_mac}, ScanOutcome::scan_mac, Mode::interactive, false},
    {{audit, package_check, read_back}, ScanOutcome::service_mac, Mode::one_shot, true},
    {{audit, read_back}, ScanOutcome::service_mac, Mode::one_shot, false},
    {{package_check, steady_off, announce_done}, ScanOutcome::scan_mac, Mode::one_shot, true},
    {{}, ScanOutcome::scan_mac, Mode::one_shot, false},
};

// Runs the row of mode, r.outcome and the edition. Returns only where the row has no idle.
void run_after_write(const BuildProfile& profile, MappingClient& mapping, StatusLed& led, Mode mode,
                     const char* path, const ScanResolution& r, const FullEditionHooks* hooks) noexcept {
  const bool full = is_full_edition(profile);
  for (const AfterWriteRow& row : kAfterWrite) {
    if (row.mode != mode || row.outcome != r.outcome || row.full_edition != full) continue;
    for (const Step step : row.steps) {
      switch (step) {
        case stop_blink:
          led.stop_blink();
          break;
        case pause_2s:
          pause_seconds(2);
          break;
        case announce_mac:
          std::printf("已更新MAC为: %s\n", r.mac.c_str());
          break;
        case audit:
          (void)mapping.audit_log(r.batch, r.mac, mode == Mode::interactive ? "auto-loop" : "legacy");
          break;
        case sync_all:
          ::sync();
          break;
        case package_check:
          run_package_check_step(profile, led, hooks);
          break;
        case read_back:
          check_after_write(profile, led, path);
          break;
        case steady_on:
          led.steady_on();
          break;
        case steady_off:
          led.steady_off();
          break;
        case announce_done:
          std::printf("文件更新完成，黄灯已常亮。\n");
          break;
        case idle:
          idle_forever();
      }
    }
    return;
  }
}

}  // namespace

void resolve_scan(const BuildProfile& profile, MappingClient& mapping, const char* text,
                  ScanResolution* out) noexcept {
  *out = ScanResolution{};
  const std::optional<BatchText> batch = find_batch(text, profile.serial_prefix);
  if (batch) {
    out->batch = *batch;
    std::printf("识别到批次号: %s，正在查询Redis...\n", out->batch.c_str());
    if (const std::optional<MacText> mac = mapping.query_mac(out->batch)) {
      // As the service gave it: a found MAC is already in its upper-case colon form; a
      // REDIS_MOCK_MAC that holds no MAC is taken as it stands, and one-shot mode writes it
      // so (the scan loop upper-cases it before it compares).
      out->mac = *mac;
      std::printf("Redis返回MAC: %s\n", out->mac.c_str());
      out->outcome = ScanOutcome::service_mac;
      return;
    }
    // Twelve bare digits next to a batch number are as likely a serial or an order number
    // as a MAC: only a MAC written with separators is trusted when the service has none.
    if (!has_explicit_mac(text)) {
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
  out->fallback_tried = true;
  const std::optional<MacText> scan_mac = find_mac(text);
  if (scan_mac) {
    out->mac = *scan_mac;
    out->outcome = ScanOutcome::scan_mac;
  }
}

void check_after_write(const BuildProfile& profile, StatusLed& led, const char* path) noexcept {
  const std::optional<CurrentMacText> check = get_upper_hw_mac_from_interfaces(path);
  if (!check) return;
  if (is_default_mac(profile, check->view())) {
    std::fputs("写入后仍为默认MAC，黄灯保持关闭或闪烁。\n", stderr);
    return;
  }
  if (is_full_edition(profile)) {
    led.steady_off();
    std::printf("文件更新完成，黄灯已常亮（MAC非默认）。\n");
  } else {
    led.steady_on();
    std::printf("黄灯已常亮（MAC非默认）。\n");
  }
}

void run_package_check_step(const BuildProfile& profile, StatusLed& led,
                            const FullEditionHooks* hooks) noexcept {
  // The basic edition passes null hooks, so the pointer is tested before its member.
  if (!is_full_edition(profile) || hooks == nullptr || hooks->check_and_update_package == nullptr) return;
  std::printf("MAC写入成功，开始检查Nimbet3.QIB.dll...\n");
  std::fflush(stdout);
  // A failure is only reported: the MAC is already in the file, and the steps after this one run
  // either way.
  if (hooks->check_and_update_package(profile, led) != 0) {
    std::fputs("Nimbet3.QIB.dll检查/更新失败，但MAC已成功写入\n", stderr);
  }
}

int write_interfaces_mac(const BuildProfile& profile, const char* path, const MacText& mac) noexcept {
  const std::lock_guard<std::mutex> hold(board_files_lock());
  return update_hwaddress_in_interfaces(path, mac, profile.interfaces_template);
}

int run_one_shot(const BuildProfile& profile, MappingClient& mapping, StatusLed& led,
                 const char* program_name, const char* scan_text, const char* path,
                 const FullEditionHooks* hooks) noexcept {
  std::fprintf(stderr, "Example: %s 'batch=202501;MAC=90A9F7F032E8' ./interfaces\n", program_name);
  std::printf("扫码原始内容: %s\n", scan_text);
  ScanResolution r;
  resolve_scan(profile, mapping, scan_text, &r);
  switch (r.outcome) {
    case ScanOutcome::service_mac:
    case ScanOutcome::scan_mac:
      // One-shot mode refuses nothing, not even the default MAC: whoever runs it named
      // the board's label and gets exactly that write.
      if (write_interfaces_mac(profile, path, r.mac) != 0) return 3;
      // Reached only after a successful write. No one_shot row contains idle, so this returns in
      // both editions, and trouble in the later steps does not change the exit status 0.
      run_after_write(profile, mapping, led, Mode::one_shot, path, r, hooks);
      return 0;
    case ScanOutcome::no_mac:
      break;
  }
  if (r.fallback_tried) std::fprintf(stderr, "Failed to extract MAC from input: %s\n", scan_text);
  return 2;
}

int run_scan_loop(const BuildProfile& profile, MappingClient& mapping, StatusLed& led, const char* path,
                  const FullEditionHooks* hooks) noexcept {
  for (;;) {
    char scan[kScanTextSize];
    std::fflush(stdout);
    // A failing attempt lasts at least kFailedScanAttemptMinMs, so retrying at once does
    // not spin even with the scanner gone and the terminal at end of file.
    if (read_scan_text(profile.scanner_device, scan) != 0) continue;
    std::printf("扫码原始内容: %s\n", scan);
    ScanResolution r;
    resolve_scan(profile, mapping, scan, &r);
    if (r.outcome == ScanOutcome::no_mac) {
      if (r.fallback_tried) std::fputs("未识别到有效MAC，重试...\n", stderr);
      continue;
    }
    // Done before the test and the write, so that the default MAC is recognised in either case and
    // the file, the message and the audit record get the same form.
    r.mac = upper_cased(r.mac);
    // Writing the default MAC would leave the board looking unprovisioned, and the next start-up
    // check would wait for a scan again.
    if (is_default_mac(profile, r.mac.view())) {
      std::fputs(r.outcome == ScanOutcome::service_mac ? "Redis返回为默认MAC，请确认并重新扫码...\n"
                                                       : "扫描到默认MAC，请重新扫码...\n",
                 stderr);
      continue;
    }
    // No LED step has run yet, so the blink goes on, and the next pass starts over with a new scan
    // and a new lookup.
    if (write_interfaces_mac(profile, path, r.mac) != 0) {
      std::fputs("写入失败，重试...\n", stderr);
      continue;
    }
    // In the full edition both interactive rows end in idle, so the return below is reached by the
    // basic edition only.
    run_after_write(profile, mapping, led, Mode::interactive, path, r, hooks);
    return 0;
  }
}

int run_startup_check(const BuildProfile& profile, MappingClient& mapping, StatusLed& led, const char* path,
                      const FullEditionHooks* hooks) noexcept {
  const std::optional<CurrentMacText> found = get_upper_hw_mac_from_interfaces(path);
  if (!found) {
    std::fprintf(stderr, "无法读取 %s 中的MAC\n", path);
    return 1;
  }
  const CurrentMacText& current = *found;
  if (!is_default_mac(profile, current.view())) {
    if (is_full_edition(profile)) {
      std::printf("当前MAC非默认(%s)，无需更新。\n", current.c_str());
      std::fflush(stdout);
      if (hooks != nullptr && hooks->check_program_upgrade != nullptr)
        hooks->check_program_upgrade(profile, led);
      led.steady_off();
      idle_forever();
    }
    led.steady_on();
    std::printf("当前MAC非默认(%s)，无需更新。\n", current.c_str());
    return 0;
  }
  std::printf("检测到默认MAC %s，开始等待扫码...\n", current.c_str());
  led.blink_slow();
  return run_scan_loop(profile, mapping, led, path, hooks);
}

void idle_forever() noexcept {
  for (;;) {
    std::fflush(stdout);
    ::sleep(60);
  }
}

}  // namespace prov
