// Checks of what a dashboard request carries: UTF-8 in the target and the parameters of
// /api/records. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serve_limits.h"

namespace provctl::serve {

inline constexpr std::size_t kRecordsDefault = 50;
inline constexpr std::size_t kRecordsMax = 1000;  // also the records the dashboard keeps

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, no code
// point past U+10FFFF.
bool valid_utf8(std::string_view text);

struct RecordsQuery {
  std::size_t limit = kRecordsDefault;
  std::uint64_t before = UINT64_MAX;  // position cursor; the newest records when absent
};

// limit: 1..kRecordsMax in decimal; before: a position as given in "next". nullopt with
// error set for anything else.
std::optional<RecordsQuery> parse_records_query(const std::optional<std::string>& limit,
                                                const std::optional<std::string>& before, std::string& error);

}  // namespace provctl::serve
