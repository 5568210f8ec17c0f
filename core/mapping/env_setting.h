// A setting read from the environment at the moment of use, with the build's default.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>

namespace prov {

// The variable's value when set (even empty), else fallback, else "".
inline const char* env_setting(const char* variable, const char* fallback) noexcept {
  const char* value = std::getenv(variable);
  if (value != nullptr) return value;
  return fallback != nullptr ? fallback : "";
}

// An on/off setting: "1" is on, "0" off, unset or empty the fallback; any other text
// ("yes", "true", "on", "1 ") is no answer (nullopt), for the caller to refuse: a mistyped
// switch must not quietly mean off.
inline std::optional<bool> switch_setting(const char* text, bool fallback) noexcept {
  if (text == nullptr || text[0] == '\0') return fallback;
  if (std::strcmp(text, "1") == 0) return true;
  if (std::strcmp(text, "0") == 0) return false;
  return std::nullopt;
}

}  // namespace prov
