#include "platform/scanner_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/board_paths.h"
#include "platform/unique_fd.h"

namespace prov {

namespace {

constexpr const char kMsgTryScanner[] = "尝试读取硬件扫码内容...\n";
constexpr const char kMsgTerminalPrompt[] = "请在终端输入扫码内容并回车...\n";
constexpr const char kMsgReadFailed[] = "读取扫码内容失败，重试...\n";
constexpr const char kMsgEventsDropped[] =
    "[scanner] input events lost (SYN_DROPPED): the label being read is dropped, scan it again\n";

// Codes 0 to 82 cover every key that produces a character; '\0' marks the rest.
constexpr std::size_t kKeyMapSize = 83;

struct KeyMap {
  char plain[kKeyMapSize] = {};
  char shifted[kKeyMapSize] = {};

  constexpr void row(uint16_t first, const char* lower, const char* upper) {
    for (std::size_t i = 0; lower[i] != '\0'; ++i) {
      plain[first + i] = lower[i];
      shifted[first + i] = upper[i];
    }
  }
};

constexpr KeyMap make_key_map() {
  KeyMap m;
  m.row(2, "1234567890-=", "!@#$%^&*()_+");
  m.row(16, "qwertyuiop", "QWERTYUIOP");
  m.row(30, "asdfghjkl;'", "ASDFGHJKL:\"");
  m.row(43, "\\zxcvbnm", "|ZXCVBNM");
  // The keypad digits ignore shift.
  m.row(71, "789", "789");
  m.row(75, "456", "456");
  m.row(79, "1230", "1230");
  return m;
}

constexpr KeyMap kKeyMap = make_key_map();

enum class DeviceResult { line, no_line };

timespec now_monotonic() noexcept {
  timespec t{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Sleeps until kFailedScanAttemptMinMs after start: a failing attempt never returns sooner, so callers that
// retry without end (no device, standard input at end of file) make one try a second.
void pace_failed_attempt(const timespec& start) noexcept {
  timespec until = start;
  until.tv_sec += static_cast<time_t>(kFailedScanAttemptMinMs / 1000U);
  until.tv_nsec += static_cast<long>(kFailedScanAttemptMinMs % 1000U) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

bool force_terminal() noexcept {
  const char* v = std::getenv("SCANNER_FORCE_STDIN");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Reads one whole record. A short read (a FIFO standing in for the device may deliver a
// record in pieces) is completed; a signal is retried. False at end of file (the scanner
// unplugged, a FIFO whose writer closed) or on any other error: a blocking read of an
// input device that fails once keeps failing, so repeating it would only spin.
bool read_record(int fd, unsigned char (&record)[kInputEventSize]) noexcept {
  std::size_t got = 0;
  while (got < sizeof record) {
    const ssize_t n = ::read(fd, record + got, sizeof record - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Fills buf only with a complete, non-empty line. A line that ends without Enter (the
// device went away mid-label) is dropped: half a label must not be provisioned.
DeviceResult read_device_line(const char* device, char* buf) noexcept {
  UniqueFd fd(::open(BoardPath(device).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return DeviceResult::no_line;
  ScanLineDecoder decoder;
  unsigned char record[kInputEventSize];
  for (;;) {
    if (!read_record(fd.get(), record)) return DeviceResult::no_line;
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
    decode_input_event(record, &type, &code, &value);
    if (type == EV_SYN && code == SYN_DROPPED && !decoder.dropping()) {
      (void)std::fputs(kMsgEventsDropped, stderr);
      (void)std::fflush(stderr);
    }
    if (decoder.feed(type, code, value)) break;
  }
  fd.reset();
  if (decoder.length() == 0) return DeviceResult::no_line;
  std::memcpy(buf, decoder.text(), decoder.length() + 1);
  return DeviceResult::line;
}

// One bounded line from standard input. fgets leaves the rest of a longer line in the
// stdio buffer, where the next attempt finds it.
bool read_terminal_line(char* buf) noexcept {
  (void)std::fputs(kMsgTerminalPrompt, stdout);
  (void)std::fflush(stdout);
  // A Ctrl-D typed once on a terminal must not make every later attempt fail.
  std::clearerr(stdin);
  if (std::fgets(buf, static_cast<int>(kScanTextSize), stdin) == nullptr) {
    buf[0] = '\0';
    return false;
  }
  const std::size_t len = std::strlen(buf);
  if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
  return buf[0] != '\0';
}

}  // namespace

char scan_key_char(uint16_t code, bool shift) noexcept {
  if (code >= kKeyMapSize) return '\0';
  return shift ? kKeyMap.shifted[code] : kKeyMap.plain[code];
}

bool ScanLineDecoder::feed(uint16_t type, uint16_t code, int32_t value) noexcept {
  if (type == EV_SYN && code == SYN_DROPPED) {
    // What was read of the line can no longer be trusted, nor the shift state.
    std::memset(text_, 0, sizeof text_);
    count_ = 0;
    shift_ = false;
    dropping_ = true;
    return false;
  }
  if (type != EV_KEY) return false;
  if (code == KEY_LEFTSHIFT || code == KEY_RIGHTSHIFT) {
    if (value == 1) shift_ = true;
    if (value == 0) shift_ = false;
    return false;
  }
  if (value == 0) {
    const char c = scan_key_char(code, shift_);
    if (c != '\0' && !dropping_ && count_ < kScanTextSize - 1) text_[count_++] = c;
    return false;
  }
  if (code != KEY_ENTER && code != KEY_KPENTER) return false;
  if (dropping_) {
    // The cut line ends here; the next one is read afresh.
    dropping_ = false;
    return false;
  }
  return true;
}

void decode_input_event(const unsigned char* record, uint16_t* type, uint16_t* code,
                        int32_t* value) noexcept {
  struct input_event event {};
  std::memcpy(&event, record, sizeof event);
  *type = event.type;
  *code = event.code;
  *value = event.value;
}

int read_scan_text(const char* scanner_device, char* buf, ScanSource* source) noexcept {
  const timespec start = now_monotonic();
  std::memset(buf, 0, kScanTextSize);
  (void)std::fputs(kMsgTryScanner, stdout);
  (void)std::fflush(stdout);

  if (!force_terminal() && read_device_line(scanner_device, buf) == DeviceResult::line) {
    if (source != nullptr) *source = ScanSource::scanner;
    return 0;
  }
  if (read_terminal_line(buf)) {
    if (source != nullptr) *source = ScanSource::terminal;
    return 0;
  }
  (void)std::fputs(kMsgReadFailed, stderr);
  (void)std::fflush(stderr);
  pace_failed_attempt(start);
  return -1;
}

}  // namespace prov
