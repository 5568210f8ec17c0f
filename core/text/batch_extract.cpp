#include "text/batch_extract.h"

#include <optional>
#include <string_view>

namespace prov {
namespace {

constexpr std::size_t kSerialLen = 15;  // the prefix letter and 14 digits
constexpr std::size_t kBatchMaxChars = kBatchSize - 1;

// The list order, not the position in the text, decides which keyword's value is taken.
constexpr std::string_view kBatchKeywords[] = {"batch", "Batch", "BATCH",
                                               "\xE6\x89\xB9\xE6\xAC\xA1" /* 批次 */};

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

std::optional<BatchText> from_serial(std::string_view text, char letter) noexcept {
  if (text.size() < kSerialLen) return std::nullopt;
  const char prefix = upper_of(letter);
  const char lower = lower_of(letter);
  for (std::size_t i = 0; i + kSerialLen <= text.size(); ++i) {
    if (text[i] != prefix && text[i] != lower) continue;
    std::size_t d = 1;
    while (d < kSerialLen && is_digit(text[i + d])) ++d;
    if (d < kSerialLen) continue;
    BatchText batch = BatchText::cut_from(text.substr(i, kSerialLen));
    batch.bytes[0] = prefix;
    return batch;
  }
  return std::nullopt;
}

char at(std::string_view text, std::size_t i) noexcept {
  return i < text.size() ? text[i] : '\0';
}

// Steps over spaces, '=', ':' and the full-width colon (EF BC 9A). Broken pieces of the
// full-width colon (EF BC x, or EF alone) are stepped over too, so a scanner that mangles
// the third byte still yields the value after it.
std::size_t skip_separators(std::string_view text, std::size_t p) noexcept {
  for (;;) {
    const char c = at(text, p);
    if (c == ' ' || c == '=' || c == ':') {
      ++p;
    } else if (c == kEF) {
      if (at(text, p + 1) != kBC) {
        p += 1;
      } else if (at(text, p + 2) == k9A) {
        p += 3;
      } else {
        p += 2;
      }
    } else {
      return p;
    }
  }
}

std::optional<BatchText> from_keywords(std::string_view text) noexcept {
  for (const std::string_view keyword : kBatchKeywords) {
    const std::size_t hit = text.find(keyword);
    if (hit == std::string_view::npos) continue;
    const std::size_t p = skip_separators(text, hit + keyword.size());
    std::size_t n = 0;
    while (n < kBatchMaxChars && p + n < text.size() && is_value_char(text[p + n])) ++n;
    if (n > 0) return BatchText::cut_from(text.substr(p, n));
  }
  return std::nullopt;
}

}  // namespace

std::optional<BatchText> find_batch(std::string_view text, char prefix) noexcept {
  std::optional<BatchText> batch = from_serial(text, prefix);
  if (batch) return batch;
  return from_keywords(text);
}

}  // namespace prov
