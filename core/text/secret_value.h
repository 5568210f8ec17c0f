// secretprov's mapping-service value: "<12 hex digits>:<secret>", and the device serial
// made of its MAC. Pure: the value is given as bytes, the parts come back by value and the
// secret is wiped when they go.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "text/mac_text.h"

namespace prov {

inline constexpr std::size_t kSecretSize = 128;  // at most 127 bytes and a NUL
inline constexpr std::size_t kSecretValueMacBytes = 12;

struct SecretValue {
  MacText mac;                             // upper-case colon form of the twelve digits
  std::array<char, kSecretSize> secret{};  // NUL-terminated, cut to 127 bytes
  std::size_t secret_size = 0;

  SecretValue() = default;
  SecretValue(const SecretValue&) = default;
  SecretValue& operator=(const SecretValue&) = default;
  ~SecretValue();  // explicit_bzero of the secret
};

// The value's first ':' must stand at index 12 with twelve hex digits before it; the
// secret is everything after it, cut to 127 bytes. None otherwise.
std::optional<SecretValue> parse_secret_value(std::string_view value) noexcept;

inline constexpr std::size_t kDeviceSerialSize = 13;  // 12 characters and a NUL

using DeviceSerial = FixedText<kDeviceSerialSize>;

// The device serial of a MAC: its bytes other than ':', the first 12 of them.
DeviceSerial build_device_serial(std::string_view mac) noexcept;

}  // namespace prov
