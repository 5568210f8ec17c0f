// Reading one scan text: key events from the barcode scanner (a keyboard-like input
// device), or a line typed on the terminal.
#pragma once

#include <linux/input-event-codes.h>
#include <linux/input.h>

#include <cstddef>
#include <cstdint>

namespace prov {

inline constexpr std::size_t kScanTextSize = 512;  // at most 511 characters and a NUL
// One record as the input device delivers it (the kernel's struct input_event).
inline constexpr std::size_t kInputEventSize = sizeof(struct input_event);
// A failing attempt (device unusable and the terminal at end of file, say) lasts at least
// this long, so that callers retrying without end never spin a core.
inline constexpr unsigned kFailedScanAttemptMinMs = 1000;

enum class ScanSource { scanner, terminal };

// The US-layout key map: the character of a key code with or without shift, or '\0' for
// a code that produces none.
char scan_key_char(uint16_t code, bool shift) noexcept;

// Turns key events into one line: characters are taken at a key's release with the shift
// state of that moment, Enter or keypad Enter going down ends the line, at most 511
// characters are kept. Other event types are skipped, but for SYN_DROPPED: the kernel
// dropped queued events, so keys of the line being read may be missing and what is left
// could read as another valid label. The line is then dropped whole, its keys up to and
// including the next Enter, and the decoder goes on with the line after it. Pure logic,
// fed one decoded event at a time.
class ScanLineDecoder {
 public:
  // Feeds one event; returns true when the line has ended.
  bool feed(uint16_t type, uint16_t code, int32_t value) noexcept;
  // The characters collected so far, NUL-terminated.
  const char* text() const noexcept { return text_; }
  std::size_t length() const noexcept { return count_; }
  // Whether the line being read is one that SYN_DROPPED cut (dropped at its Enter).
  bool dropping() const noexcept { return dropping_; }

 private:
  char text_[kScanTextSize] = {};
  std::size_t count_ = 0;
  bool shift_ = false;
  bool dropping_ = false;
};

// Decodes type, code and value of one raw input-event record (kInputEventSize bytes).
void decode_input_event(const unsigned char* record, uint16_t* type, uint16_t* code, int32_t* value) noexcept;

// One attempt at reading a scan text into buf (kScanTextSize bytes, cleared here).
// Prints "尝试读取硬件扫码内容...\n"; reads scanner_device (the profile's) unless
// SCANNER_FORCE_STDIN is exactly "1"; falls back silently to the terminal (prompt
// "请在终端输入扫码内容并回车...\n") when the device cannot be opened, delivers an empty
// line, reports end of file or fails on read (a signal is retried). Characters read
// before such an end are dropped, never returned as a line; a line cut by SYN_DROPPED is
// dropped with one line on stderr, and the read goes on for the next scan. The terminal read takes at
// most 511 bytes and removes only a final newline; the rest of a longer line stays for
// the next attempt. Standard output is flushed before each blocking read.
// 0 with a non-empty text (source, when not null, tells where it came from); -1 after
// "读取扫码内容失败，重试...\n" on stderr, never sooner than kFailedScanAttemptMinMs
// after the attempt began. Main thread only (it uses the stdio streams).
int read_scan_text(const char* scanner_device, char* buf, ScanSource* source = nullptr) noexcept;

}  // namespace prov
