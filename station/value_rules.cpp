#include "value_rules.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "text/batch_extract.h"
#include "text/mac_text.h"
#include "text/secret_value.h"
#include "text/text_util.h"

namespace provctl {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Twelve hexadecimal digits as a number.
bool mac_from_raw(const char* raw, Mac& mac) {
  Mac m = 0;
  for (int i = 0; i < 12; ++i) {
    const int v = hex_value(raw[i]);
    if (v < 0) return false;
    m = (m << 4) | static_cast<Mac>(v);
  }
  mac = m;
  return true;
}

constexpr Mac kBroadcast = 0xFFFFFFFFFFFFULL;

}  // namespace

std::string mac_to_raw(Mac mac) {
  char out[13];
  std::snprintf(out, sizeof out, "%012llX", static_cast<unsigned long long>(mac & kBroadcast));
  return out;
}

std::string mac_to_colon(Mac mac) {
  return std::string(prov::colon_form_of(mac_to_raw(mac)).view());
}

bool mac_from_colon(std::string_view colon, Mac& mac) {
  const std::optional<std::uint64_t> number = prov::colon_mac_number(colon);
  if (number) mac = *number;
  return number.has_value();
}

bool has_control(std::string_view text) {
  return prov::has_control_char(text);
}

std::string printable(std::string_view text) {
  std::string out(4 * text.size() + 1, '\0');
  out.resize(prov::escape_for_log(text, out.data(), out.size(), prov::HexDigits::upper));
  return out;
}

BatchCheck check_batch(std::string_view raw, char serial_prefix) {
  BatchCheck r;
  if (raw.empty()) {
    r.reason = "empty batch number";
    return r;
  }
  if (raw.size() >= prov::kBatchSize) {
    r.reason = "batch number longer than 127 characters";
    return r;
  }
  // A blank is taken as part of the field, and a label cannot carry one: say so before
  // any rule that would name what a label makes of the rest.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(raw.front()) || blank(raw.back())) {
    const bool before = blank(raw.front());
    const bool after = blank(raw.back());
    r.reason = std::string(before && after ? "blanks before and after"
                           : before        ? "a blank before"
                                           : "a blank after") +
               " the batch number (a CSV field is taken as it stands, blanks included)";
    r.kind = "blanks around the batch number";
    return r;
  }
  if (raw.find('\0') != std::string_view::npos || has_control(raw)) {
    r.reason = "control character in the batch number";
    return r;
  }
  const std::string label = "batch=" + std::string(raw);
  const std::optional<prov::BatchText> found = prov::find_batch(label, serial_prefix);
  if (!found) {
    r.reason = "not a batch number a label can carry (A-Z a-z 0-9 _ - only)";
    return r;
  }
  const std::string got(found->view());
  std::string upper_serial(raw);
  if (!upper_serial.empty() && upper_serial[0] == serial_prefix + ('a' - 'A'))
    upper_serial[0] = serial_prefix;
  if (got == raw || (got.size() == 15 && got == upper_serial)) {
    r.ok = true;
    r.batch = got;
    return r;
  }
  const bool serial_like = raw.size() >= 2 &&
                           (raw[0] == serial_prefix || raw[0] == serial_prefix + ('a' - 'A')) &&
                           raw.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
  if (serial_like && raw.size() != 15) {
    r.reason = std::string("a serial number has 15 characters (") + serial_prefix +
               " and 14 digits), this one has " + std::to_string(raw.size());
    r.kind = "a serial number of the wrong length";
  } else if (got.size() == 15 && got[0] == serial_prefix &&
             raw.find(got.substr(1)) != std::string_view::npos) {
    r.reason = "a label with it yields the serial " + got;
    r.kind = "a label with it yields another serial";
  } else {
    r.reason = "not a batch number a label can carry (A-Z a-z 0-9 _ - only)";
  }
  return r;
}

std::string refused_mac_reason(Mac mac, const prov::BuildProfile& profile) {
  Mac def = 0;
  if (profile.default_mac != nullptr && mac_from_colon(profile.default_mac, def) && mac == def) {
    return "the factory default MAC";
  }
  if (mac == 0) return "the all-zero MAC";
  if (mac == kBroadcast) return "the broadcast MAC";
  if (((mac >> 40) & 1U) != 0) return "a multicast MAC (lowest bit of the first octet set)";
  return {};
}

MacCheck check_import_mac(std::string_view field, const prov::BuildProfile& profile) {
  MacCheck r;
  if (field.find('\0') != std::string_view::npos || has_control(field)) {
    r.reason = "control character in the MAC";
    return r;
  }
  const std::optional<prov::RawMac> raw = prov::raw_mac_digits(field);
  if (!raw) {
    r.reason = "not a MAC address";
    return r;
  }
  Mac mac = 0;
  mac_from_raw(raw->c_str(), mac);
  const std::string why = refused_mac_reason(mac, profile);
  if (!why.empty()) {
    r.reason = "refused MAC " + mac_to_colon(mac) + ": " + why;
    return r;
  }
  r.ok = true;
  r.mac = mac;
  return r;
}

std::string check_secret(std::string_view secret) {
  if (secret.empty()) return "empty secret";
  if (secret.find('\0') != std::string_view::npos || has_control(secret))
    return "control character in the secret";
  if (secret.size() > kMaxSecretBytes) return "secret longer than 127 bytes (a board keeps only 127)";
  return {};
}

std::string stored_value(Mac mac, std::string_view secret, bool secret_form) {
  if (!secret_form) return mac_to_colon(mac);
  return mac_to_raw(mac) + ":" + std::string(secret);
}

BoardValue read_board_value(std::string_view value, bool secret_form, const prov::BuildProfile& profile) {
  BoardValue r;
  // The boards read a value as a C text: it ends at the first NUL. Which MAC it holds is
  // what their own rules find in that text, whatever control bytes stand around it: a
  // value with a line end after its MAC still gives a board that MAC.
  const std::string_view text = value.substr(0, value.find('\0'));
  const bool control = has_control(value);
  auto refuse = [&](const std::string& why) {
    r.problem = control ? "control character in the value" : "";
    if (!why.empty() && !r.problem.empty()) r.problem += "; ";
    r.problem += why;
    return r;
  };
  Mac mac = 0;
  if (secret_form) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return refuse("no ':' between MAC and secret");
    if (colon != prov::kRawMacSize - 1) return refuse("':' at index " + std::to_string(colon) + ", not 12");
    // The board's own parse decides; the checks above only name why it would refuse.
    const std::optional<prov::SecretValue> parsed = prov::parse_secret_value(text);
    if (!parsed || !mac_from_colon(parsed->mac.view(), mac)) return refuse("MAC digits not hexadecimal");
  } else {
    const std::optional<prov::MacText> found = prov::find_mac(text);
    if (!found || !mac_from_colon(found->view(), mac)) return refuse("no MAC a board can read");
  }
  r.mac = mac;
  r.holds_mac = true;
  const std::string why = refused_mac_reason(mac, profile);
  if (!why.empty()) return refuse(why);
  if (control) return refuse({});
  r.ok = true;
  return r;
}

std::string shown_value(std::string_view value, bool secret_form) {
  if (!secret_form) return printable(value);
  // A value with its ':' at index 12 shows its twelve MAC bytes, the secret masked, as
  // secretprov shows it. Any other value of a secret pool may hold a secret anywhere (a
  // secret typed into the MAC column, a MAC in colon form before it): it shows none of its
  // bytes, only its length and where its first ':' stands.
  const std::size_t colon = value.find(':');
  if (colon == prov::kSecretValueMacBytes) {
    return printable(value.substr(0, prov::kSecretValueMacBytes)) + "******";
  }
  std::string out = "(";
  out += std::to_string(value.size());
  out += " bytes, ";
  if (colon == std::string_view::npos) {
    out += "no ':'";
  } else {
    out += "':' at index ";
    out += std::to_string(colon);
  }
  out += ")";
  return out;
}

}  // namespace provctl
