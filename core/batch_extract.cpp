#include "batch_extract.h"

#include <cstring>

namespace prov {
namespace {

constexpr std::size_t kSerialLen = 15;  // the prefix letter and 14 digits
constexpr std::size_t kBatchMaxChars = kBatchSize - 1;

// The list order, not the position in the text, decides which keyword's value is taken.
constexpr const char* kBatchKeywords[] = {"batch", "Batch", "BATCH", "\xE6\x89\xB9\xE6\xAC\xA1" /* 批次 */};

constexpr bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

constexpr bool is_value_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

constexpr char lower_of(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char upper_of(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char kEF = static_cast<char>(0xEF);
constexpr char kBC = static_cast<char>(0xBC);
constexpr char k9A = static_cast<char>(0x9A);

int from_serial(const char* text, char* batch_out, char letter) noexcept {
  const std::size_t len = std::strlen(text);
  if (len < kSerialLen) return -1;
  const char prefix = upper_of(letter);
  const char lower = lower_of(letter);
  for (std::size_t i = 0; i + kSerialLen <= len; ++i) {
    if (text[i] != prefix && text[i] != lower) continue;
    std::size_t d = 1;
    while (d < kSerialLen && is_digit(text[i + d])) ++d;
    if (d < kSerialLen) continue;
    batch_out[0] = prefix;
    std::memcpy(batch_out + 1, text + i + 1, kSerialLen - 1);
    batch_out[kSerialLen] = '\0';
    return 0;
  }
  return -1;
}

// Steps over spaces, '=', ':' and the full-width colon (EF BC 9A). Broken pieces of the
// full-width colon (EF BC x, or EF alone) are stepped over too, so a scanner that mangles
// the third byte still yields the value after it.
const char* skip_separators(const char* p) noexcept {
  for (;;) {
    if (*p == ' ' || *p == '=' || *p == ':') {
      ++p;
    } else if (*p == kEF) {
      if (p[1] != kBC) {
        p += 1;
      } else if (p[2] == k9A) {
        p += 3;
      } else {
        p += 2;
      }
    } else {
      return p;
    }
  }
}

int from_keywords(const char* text, char* batch_out) noexcept {
  for (const char* keyword : kBatchKeywords) {
    const char* hit = std::strstr(text, keyword);
    if (hit == nullptr) continue;
    const char* p = skip_separators(hit + std::strlen(keyword));
    std::size_t n = 0;
    while (n < kBatchMaxChars && is_value_char(p[n])) {
      batch_out[n] = p[n];
      ++n;
    }
    batch_out[n] = '\0';
    if (n > 0) return 0;
  }
  return -1;
}

}  // namespace

int extract_batch(const char* text, char* batch_out, char prefix) noexcept {
  if (text == nullptr || batch_out == nullptr) return -1;
  if (from_serial(text, batch_out, prefix) == 0) return 0;
  return from_keywords(text, batch_out);
}

}  // namespace prov
