// The station's view of mapping values and import rows, built on the boards' own text
// rules (core/text/mac_text.h, core/text/batch_extract.h): a row is accepted only when a board
// would read it back as the same batch number and the same MAC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/build_profile.h"

namespace provctl {

// A MAC as a 48-bit number, for compact maps.
using Mac = std::uint64_t;

inline constexpr std::size_t kMaxSecretBytes = 127;  // what secretprov keeps of a secret

// The colon form (upper case) of a MAC.
std::string mac_to_colon(Mac mac);
// The twelve upper-case hexadecimal digits of a MAC.
std::string mac_to_raw(Mac mac);
// A colon form as the core produces it; false for anything else.
bool mac_from_colon(std::string_view colon, Mac& mac);

// Any byte below 0x20 or 0x7f.
bool has_control(std::string_view text);
// Text safe to show on a terminal and in JSON: printable ASCII as it is, every other byte
// as \xNN.
std::string printable(std::string_view text);

struct BatchCheck {
  bool ok = false;
  std::string batch;   // the batch as the boards look it up
  std::string reason;  // when refused
  std::string kind;    // the reason without the number's own values, to group refusals
};
// A batch number is accepted when a label "batch=<it>" yields exactly it under the boards'
// rule; a serial with the profile's letter in lower case yields it with the capital.
BatchCheck check_batch(std::string_view raw, char serial_prefix);

struct MacCheck {
  bool ok = false;
  Mac mac = 0;
  std::string reason;
};
// An import field must be one MAC as a whole: twelve hexadecimal digits, optionally
// separated by ':', '-' or blanks (the boards' raw-form rule). Refuses the profile's
// default MAC, all zeros, broadcast, multicast and control characters.
MacCheck check_import_mac(std::string_view field, const prov::BuildProfile& profile);
// Why a board must not be given this MAC; empty when it may.
std::string refused_mac_reason(Mac mac, const prov::BuildProfile& profile);

// The reason a secret cannot be stored, or empty.
std::string check_secret(std::string_view secret);

// The value stored for a row: the colon form, or for the secret form the twelve digits,
// ':' and the secret.
std::string stored_value(Mac mac, std::string_view secret, bool secret_form);

// What a board reads from a stored value (up to its first NUL, by the boards' own rules):
// the MAC, and the problem that makes the board refuse or misread it. A value with a
// control byte beside its MAC still holds that MAC (holds_mac) and names the byte.
struct BoardValue {
  bool ok = false;         // a board takes mac from it and nothing is wrong with it
  bool holds_mac = false;  // a board reads mac from it (ok, or refused for a problem)
  Mac mac = 0;
  std::string problem;  // empty when ok
};
BoardValue read_board_value(std::string_view value, bool secret_form, const prov::BuildProfile& profile);

// The value as it may be shown: a secret value with its ':' at index 12 shows only its
// twelve MAC bytes and "******"; any other value of a secret pool only its length and the
// index of its first ':' ("(19 bytes, ':' at index 2)", "(16 bytes, no ':')").
std::string shown_value(std::string_view value, bool secret_form);

}  // namespace provctl
