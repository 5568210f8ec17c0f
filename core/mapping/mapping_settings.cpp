#include "mapping/mapping_settings.h"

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
using enum SettingSlot;
using enum EmptyValue;
using enum SettingKind;

const SettingRow kRows[] = {
    // The sentinels first: with them in use REDIS_HOST and REDIS_PORT are not read.
    {"REDIS_SENTINELS", sentinels, &D::sentinels, itself, 0, text},
    {"REDIS_MASTER_NAME", master_name, &D::master_name, unset, 0, text},
    {"REDIS_HOST", host, &D::host, itself, kRedisHostSize, text},
    {"REDIS_PORT", port, &D::port, itself, 0, number},
    {"REDIS_DB", db, &D::db, itself, 0, number},
    {"REDIS_AUTH", auth, &D::auth, unset, kRedisPasswordSize, text},
    {"REDIS_USER", user, &D::user, unset, kRedisUserSize, text},
    {"REDIS_TLS", tls, &D::tls, unset, 0, on_off},
    {"REDIS_TLS_CA", tls_ca, &D::tls_ca, unset, kRedisTlsPathSize, text},
    {"REDIS_TLS_CERT", tls_cert, &D::tls_cert, unset, kRedisTlsPathSize, text},
    {"REDIS_TLS_KEY", tls_key, &D::tls_key, unset, kRedisTlsPathSize, text},
    {"PROV_TLS_MODULE", tls_module, &D::tls_module, unset, kRedisTlsPathSize, text},
    {"REDIS_POOL", pool, &D::pool, itself, kMappingKeySize, text},
    {"REDIS_AUDIT_KEY", audit_key, &D::audit_key, itself, kMappingKeySize, text},
    {"REDIS_MOCK_MAC", mock_mac, &D::mock_mac, itself, kMockMacSize, text},
};

// The text a row reads: the source's, or the default where the source leaves it unset
// (or empty, for a row whose empty value counts as unset).
const char* row_text(const SettingRow& row, const SettingSource& source, const MappingDefaults& defaults,
                     bool looked_up) noexcept {
  const char* text = looked_up ? source.get(source.arg, row.variable) : nullptr;
  if (text == nullptr || (row.empty == unset && text[0] == '\0')) text = defaults.*row.fallback;
  return text != nullptr ? text : "";
}

// A text row's field. A text that does not fit leaves it empty.
char* text_field(SettingSlot slot, MappingSettings* s) noexcept {
  switch (slot) {
    case host:
      return s->host;
    case auth:
      return s->password;
    case user:
      return s->user;
    case tls_ca:
      return s->tls.ca;
    case tls_cert:
      return s->tls.cert;
    case tls_key:
      return s->tls.key;
    case tls_module:
      return s->tls.module;
    case pool:
      return s->pool;
    case audit_key:
      return s->audit_key;
    case mock_mac:
      return s->mock_mac;
    default:
      return nullptr;
  }
}

bool is_tls_path(SettingSlot slot) noexcept {
  return slot == tls_ca || slot == tls_cert || slot == tls_key || slot == tls_module;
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
  char* out = text_field(row.slot, s);
  const std::size_t len = std::strlen(text);
  if (len < row.capacity) {
    std::memcpy(out, text, len + 1);
    return;
  }
  if (row.slot == host) {
    std::memcpy(out, text, row.capacity - 1);
    out[row.capacity - 1] = '\0';
  } else {
    std::memset(out, 0, row.capacity);
  }
  if (is_tls_path(row.slot)) {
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
  const char* module = profile.edition == Edition::full    ? site.tls_module_full
                       : profile.edition == Edition::basic ? site.tls_module_basic
                                                           : site.tls_module_secret;
  return MappingDefaults{
      .sentinels = site.redis_sentinels,
      .master_name = site.redis_master_name,
      .host = site.redis_host,
      .port = "6379",
      .db = "0",
      .auth = site.redis_auth,
      .user = site.redis_user,
      .tls = site.redis_tls ? "1" : "0",
      .tls_ca = site.redis_tls_ca,
      .tls_cert = site.redis_tls_cert,
      .tls_key = site.redis_tls_key,
      .tls_module = module,
      .pool = profile.mapping_pool_default,
      .audit_key = profile.audit_key_default,
      .mock_mac = "",
  };
}

int read_mapping_settings(const SettingSource& source, const MappingDefaults& defaults,
                          MappingSettings* out) noexcept {
  *out = MappingSettings{};
  const char* sentinel_list = "";
  for (const SettingRow& row : kRows) {
    bool looked_up = true;
    if (row.slot == host || row.slot == port) looked_up = !out->sentinel.in_use;
#ifndef PROV_PATH_SEAM
    // The module a root program loads is the build's own: no variable names another.
    if (row.slot == tls_module) looked_up = false;
#endif
    const char* text = row_text(row, source, defaults, looked_up);
    switch (row.slot) {
      case sentinels:
        sentinel_list = text;
        break;
      case master_name:
        (void)parse_sentinel_settings(sentinel_list, text, &out->sentinel);
        break;
      case port:
        out->port = looked_up ? setting_number(text) : 0;
        break;
      case db:
        out->db = setting_number(text);
        break;
      case tls:
        out->tls.on = std::strcmp(text, "1") == 0;
        if (!out->tls.on && std::strcmp(text, "0") != 0) {
          note_error(out, SettingFault::not_a_switch, row.variable, 0);
          if (out->error.variable == row.variable) {
            escape_for_log(text, out->error.value, sizeof out->error.value);
          }
        }
        break;
      case host:
        if (!looked_up) break;
        [[fallthrough]];
      default:
        store_text(row, text, out);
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

bool refuse_unusable_settings(const MappingSettings& settings, const char* prefix) noexcept {
  if (settings.error.fault == SettingFault::none) return false;
  char what[160];
  describe_settings_error(settings.error, what, sizeof what);
  std::fprintf(stderr, "%s connect error: %s\n", prefix, what);
  return true;
}

void redis_login_suffix(const MappingSettings& settings, char* out, std::size_t size) noexcept {
  char user[kRedisUserSize * 4];
  escape_for_log(settings.user, user, sizeof user);
  std::snprintf(out, size, "%s%s%s", settings.tls.on ? " tls" : "", settings.user[0] != '\0' ? " user=" : "",
                user);
}

}  // namespace prov
