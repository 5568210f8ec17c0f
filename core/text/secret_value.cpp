#include "text/secret_value.h"

#include <string.h>  // explicit_bzero

namespace prov {

SecretValue::~SecretValue() {
  explicit_bzero(secret.data(), secret.size());
}

std::optional<SecretValue> parse_secret_value(std::string_view value) noexcept {
  const std::size_t colon = value.find(':');
  // The twelve bytes become the board's MAC and its device serial: anything but hex
  // digits there is a typing error in the store, never written to the board.
  if (colon != kSecretValueMacBytes || !is_hex_text(value.substr(0, kSecretValueMacBytes)))
    return std::nullopt;
  std::optional<SecretValue> out(std::in_place);
  out->mac = colon_form_of(value.substr(0, kSecretValueMacBytes));
  const std::string_view secret = value.substr(colon + 1);
  out->secret_size = secret.size() < kSecretSize - 1 ? secret.size() : kSecretSize - 1;
  secret.copy(out->secret.data(), out->secret_size);
  return out;
}

DeviceSerial build_device_serial(std::string_view mac) noexcept {
  DeviceSerial serial;
  for (const char c : mac) {
    if (serial.size == DeviceSerial::kCapacity) break;
    if (c != ':') serial.bytes[serial.size++] = c;
  }
  return serial;
}

}  // namespace prov
