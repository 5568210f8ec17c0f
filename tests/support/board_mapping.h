// The board programs' mapping-service settings and operations as the tests make them: the
// settings read from the process environment (or from a table) at the call, as a program
// reads them once at its start, then one operation of a MappingClient over them.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "mapping/mapping_client.h"
#include "mapping/mapping_settings.h"
#include "test_support.h"
#include "text/build_profile.h"
#include "text/mac_text.h"
#include "text/secret_value.h"

namespace provtest {

// The settings a board program built for profile reads at its start, from the process
// environment now.
inline prov::MappingSettings env_settings(const prov::BuildProfile& profile) {
  prov::MappingSettings s{};
  (void)prov::read_mapping_settings(prov::kProcessEnvironment,
                                    prov::mapping_defaults(profile, prov::kSiteDefaults), &s);
  return s;
}

// Variables from a table instead of the environment: a name missing from it is unset.
struct TableSource {
  std::map<std::string, std::string> values;

  static const char* get(const void* arg, const char* name) noexcept {
    const auto& values = static_cast<const TableSource*>(arg)->values;
    const auto it = values.find(name);
    return it != values.end() ? it->second.c_str() : nullptr;
  }
  prov::SettingSource source() const { return prov::SettingSource{&TableSource::get, this}; }
};

// One operation of a board program of profile started now.
inline std::optional<prov::MacText> board_query_mac(const prov::BuildProfile& profile, const char* batch) {
  const prov::MappingSettings s = env_settings(profile);
  prov::MappingClient client(s);
  return client.query_mac(batch_text(batch));
}

inline std::optional<prov::SecretValue> board_query_mac_secret(const prov::BuildProfile& profile,
                                                               const char* batch) {
  const prov::MappingSettings s = env_settings(profile);
  prov::MappingClient client(s);
  return client.query_mac_secret(batch_text(batch));
}

inline int board_audit_log(const prov::BuildProfile& profile, const char* batch, const char* mac,
                           const char* note) {
  const prov::MappingSettings s = env_settings(profile);
  prov::MappingClient client(s);
  return client.audit_log(batch_text(batch), mac_text(mac), note);
}

// The lookups in the shape of the char-buffer calls the suites were written against: 0 with
// the MAC (and the secret) copied out, -1 with mac_out as it was (both outputs cleared,
// for the secret lookup, before it starts).
inline int board_query_mac(const prov::BuildProfile& profile, const char* batch, char* mac_out) {
  const std::optional<prov::MacText> mac = board_query_mac(profile, batch);
  if (!mac) return -1;
  mac->copy_to(mac_out);
  return 0;
}

inline int board_query_mac_secret(const prov::BuildProfile& profile, const char* batch, char* mac_out,
                                  char* secret_out) {
  std::memset(mac_out, 0, prov::kMacBufSize);
  std::memset(secret_out, 0, prov::kSecretSize);
  const std::optional<prov::SecretValue> found = board_query_mac_secret(profile, batch);
  if (!found) return -1;
  found->mac.copy_to(mac_out);
  std::memcpy(secret_out, found->secret.data(), found->secret_size + 1);
  return 0;
}

}  // namespace provtest
