#include "mapping/mapping_settings.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/text_util.h"

namespace prov {

namespace {

const char* process_environment(const void*, const char* name) noexcept {
  return std::getenv(name);
}

using D = MappingDefaults;
using S = MappingSettings;
using enum EmptyValue;
using enum SettingKind;
using enum SettingUse;

// Variable, build default, capacity (bytes with the NUL), empty value, kind, use, field.
const SettingRow kRows[] = {
    // The sentinels first: with them in use REDIS_HOST and REDIS_PORT are not read.
    {"REDIS_SENTINELS", &D::sentinels, 0, itself, text, sentinel_list, 0},
    {"REDIS_MASTER_NAME", &D::master_name, 0, unset, text, sentinel_name, 0},
    {"REDIS_HOST", &D::host, kRedisHostSize, itself, text, address, offsetof(S, host)},
    {"REDIS_PORT", &D::port, 0, itself, number, address, offsetof(S, port)},
    {"REDIS_DB", &D::db, 0, itself, number, value, offsetof(S, db)},
    {"REDIS_AUTH", &D::auth, kRedisPasswordSize, unset, text, value, offsetof(S, password)},
    {"REDIS_USER", &D::user, kRedisUserSize, unset, text, value, offsetof(S, user)},
    {"REDIS_TLS", &D::tls, 0, unset, on_off, value, offsetof(S, tls.on)},
    {"REDIS_TLS_CA", &D::tls_ca, kRedisTlsPathSize, unset, text, tls_path, offsetof(S, tls.ca)},
    {"REDIS_TLS_CERT", &D::tls_cert, kRedisTlsPathSize, unset, text, tls_path, offsetof(S, tls.cert)},
    {"REDIS_TLS_KEY", &D::tls_key, kRedisTlsPathSize, unset, text, tls_path, offsetof(S, tls.key)},
    {"PROV_TLS_MODULE", &D::tls_module, kRedisTlsPathSize, unset, text, tls_module, offsetof(S, tls.module)},
    {"REDIS_POOL", &D::pool, kMappingKeySize, itself, text, value, offsetof(S, pool)},
    {"REDIS_AUDIT_KEY", &D::audit_key, kMappingKeySize, itself, text, value, offsetof(S, audit_key)},
    {"REDIS_MOCK_MAC", &D::mock_mac, kMockMacSize, itself, text, value, offsetof(S, mock_mac)},
};

// Whether the row is read from the source at all (else it takes its default or, for an
// address with sentinels in use, stays empty).
bool looked_up(const SettingRow& row, const MappingSettings& s) noexcept {
  if (row.use == address) return !s.sentinel.in_use;
#ifndef PROV_PATH_SEAM
  // The module a root program loads is the build's own: no variable names another.
  if (row.use == tls_module) return false;
#endif
  return true;
}

// The text a row reads: the source's, or the default where the source leaves it unset
// (or empty, for a row whose empty value counts as unset).
const char* row_text(const SettingRow& row, const SettingSource& source, const MappingDefaults& defaults,
                     bool from_source) noexcept {
  const char* text = from_source ? source.get(source.arg, row.variable) : nullptr;
  if (text == nullptr || (row.empty == unset && text[0] == '\0')) text = defaults.*row.fallback;
  return text != nullptr ? text : "";
}

template <typename T>
T* field_of(const SettingRow& row, MappingSettings* s) noexcept {
  return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(s) + row.field);
}

void note_error(MappingSettings* s, SettingFault fault, const char* variable, std::size_t limit) noexcept {
  if (s->error.fault != SettingFault::none) return;
  s->error.fault = fault;
  s->error.variable = variable;
  s->error.limit = limit;
}

// Copies text into the row's field. Too long: the field is cleared (a host is kept cut,
// for the connect line), and the fault noted; a TLS path is the TLS step's to refuse.
void store_text(const SettingRow& row, const char* text, MappingSettings* s) noexcept {
  char* out = field_of<char>(row, s);
  const std::size_t len = std::strlen(text);
  if (len < row.capacity) {
    std::memcpy(out, text, len + 1);
    return;
  }
  if (row.use == address) {
    std::memcpy(out, text, row.capacity - 1);
    out[row.capacity - 1] = '\0';
  } else {
    std::memset(out, 0, row.capacity);
  }
  if (row.use == tls_path || row.use == tls_module) {
    if (s->tls.too_long_variable == nullptr) s->tls.too_long_variable = row.variable;
    return;
  }
  note_error(s, SettingFault::too_long, row.variable, row.capacity - 1);
}

// strtol's rules (leading blanks, one sign, stop at the first non-digit, no digits: 0),
// narrowed to int without a range check, as the deployment documents it.
int setting_number(const char* text) noexcept {
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

}  // namespace

const SettingSource kProcessEnvironment = {&process_environment, nullptr};

std::span<const SettingRow> mapping_setting_rows() noexcept {
  return kRows;
}

MappingDefaults mapping_defaults(const BuildProfile& profile, const SiteDefaults& site) noexcept {
  MappingDefaults d = site.mapping;
  d.port = "6379";
  d.db = "0";
  d.tls_module = profile.edition == Edition::full    ? site.tls_module_full
                 : profile.edition == Edition::basic ? site.tls_module_basic
                                                     : site.tls_module_secret;
  d.pool = profile.mapping_pool_default;
  d.audit_key = profile.audit_key_default;
  d.mock_mac = "";
  return d;
}

int read_mapping_settings(const SettingSource& source, const MappingDefaults& defaults,
                          MappingSettings* out) noexcept {
  *out = MappingSettings{};
  const char* list = "";
  for (const SettingRow& row : kRows) {
    const bool from_source = looked_up(row, *out);
    const char* given = row_text(row, source, defaults, from_source);
    if (row.use == sentinel_list) {
      list = given;
      continue;
    }
    if (row.use == sentinel_name) {
      (void)parse_sentinel_settings(list, given, &out->sentinel);
      continue;
    }
    // An address the sentinels give stays empty: host "" and port 0.
    if (row.use == address && !from_source) continue;
    switch (row.kind) {
      case text:
        store_text(row, given, out);
        break;
      case number:
        *field_of<int>(row, out) = setting_number(given);
        break;
      case on_off:
        *field_of<bool>(row, out) = std::strcmp(given, "1") == 0;
        if (std::strcmp(given, "1") != 0 && std::strcmp(given, "0") != 0) {
          note_error(out, SettingFault::not_a_switch, row.variable, 0);
          if (out->error.variable == row.variable) {
            escape_for_log(given, out->error.value, sizeof out->error.value);
          }
        }
        break;
    }
  }
  return out->error.fault == SettingFault::none ? 0 : -1;
}

void describe_settings_error(const SettingsError& error, char* out, std::size_t size) noexcept {
  switch (error.fault) {
    case SettingFault::none:
      std::snprintf(out, size, "%s", "");
      return;
    case SettingFault::too_long:
      std::snprintf(out, size, "%s is longer than %zu bytes", error.variable, error.limit);
      return;
    case SettingFault::not_a_switch:
      std::snprintf(out, size, "%s must be 0 or 1, not '%s'", error.variable, error.value);
      return;
  }
}

void redis_login_suffix(const MappingSettings& settings, char* out, std::size_t size) noexcept {
  char user[kRedisUserSize * 4];
  escape_for_log(settings.user, user, sizeof user);
  std::snprintf(out, size, "%s%s%s", settings.tls.on ? " tls" : "", settings.user[0] != '\0' ? " user=" : "",
                user);
}

}  // namespace prov
