// A setting read from the environment at the moment of use, with the build's default.
#pragma once

#include <cstdlib>

namespace prov {

// The variable's value when set (even empty), else fallback, else "".
inline const char* env_setting(const char* variable, const char* fallback) noexcept {
  const char* value = std::getenv(variable);
  if (value != nullptr) return value;
  return fallback != nullptr ? fallback : "";
}

}  // namespace prov
