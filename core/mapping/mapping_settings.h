// The mapping-service settings of one program run. One table names every variable (its
// build default, how a set but empty value reads, its capacity and kind); each program's
// main reads it once into a MappingSettings value and passes that value down, so no
// operation reads the environment. The values come through a SettingSource: the boards
// give the process environment, the station tool its options over the environment, the
// tests a table of their own.
//
// A new variable is its row (mapping_settings.cpp), its field in MappingSettings and its
// member in MappingDefaults here; a default of its own is one line of mapping_defaults,
// one the site may set one line of cmake/SiteSettings.cmake (which generates the site's
// MappingDefaults); and its documents (README, the manual pages).
#pragma once

#include <cstddef>
#include <span>

#include "mapping/redis_tls.h"
#include "text/build_profile.h"
#include "text/sentinel_text.h"

namespace prov {

inline constexpr std::size_t kRedisHostSize = 256;
inline constexpr std::size_t kRedisPasswordSize = 512;
inline constexpr std::size_t kRedisUserSize = 128;
inline constexpr std::size_t kMappingKeySize = 256;  // REDIS_POOL, REDIS_AUDIT_KEY
inline constexpr std::size_t kMockMacSize = 256;     // REDIS_MOCK_MAC
inline constexpr std::size_t kSettingShownSize = 48;

// Where the values come from: get(arg, name) gives the variable's text, or null when it
// is unset. The text must live as long as the reading.
struct SettingSource {
  const char* (*get)(const void* arg, const char* name) noexcept;
  const void* arg;
};
// The process environment (getenv).
extern const SettingSource kProcessEnvironment;

// Why a variable cannot be used. The opening of every operation refuses with its line
// ("<prefix> connect error: <what>"), so that a cut host or password never reaches a
// peer and a mistyped switch never quietly means off.
enum class SettingFault { none, too_long, not_a_switch };
struct SettingsError {
  SettingFault fault;
  const char* variable;           // null with none
  std::size_t limit;              // too_long: the most bytes the variable may hold
  char value[kSettingShownSize];  // not_a_switch: its value, escaped for the log (cut)
};

struct MappingSettings {
  // REDIS_HOST and REDIS_PORT; with sentinels in use neither is read (host empty, port
  // 0): the master's address comes from the sentinels at each opening. A host too long
  // is kept cut for the lookup's connect line only (the opening refuses it).
  char host[kRedisHostSize];
  int port;
  int db;
  char password[kRedisPasswordSize];  // REDIS_AUTH; empty: no AUTH; cleared when too long
  char user[kRedisUserSize];          // REDIS_USER: AUTH user password; cleared when too long
  // REDIS_SENTINELS and REDIS_MASTER_NAME, parsed (their own refusal: sentinel.error).
  SentinelSettings sentinel;
  // REDIS_TLS and its files: when on, every connection of the operation runs TLS. A path
  // too long is the TLS step's refusal (tls.too_long_variable), as TLS alone reads them.
  RedisTlsSettings tls;
  char pool[kMappingKeySize];       // REDIS_POOL: the mapping hash
  char audit_key[kMappingKeySize];  // REDIS_AUDIT_KEY: the audit list
  char mock_mac[kMockMacSize];      // REDIS_MOCK_MAC: non-empty, the lookup's answer
  // The first variable of the table that cannot be used; fault none when every one can.
  SettingsError error;
};

// Every variable's build default as text, as if the variable held it (null: empty).
struct MappingDefaults {
  const char* sentinels = nullptr;
  const char* master_name = nullptr;
  const char* host = nullptr;
  const char* port = nullptr;
  const char* db = nullptr;
  const char* auth = nullptr;
  const char* user = nullptr;
  const char* tls = nullptr;  // "1" or "0"
  const char* tls_ca = nullptr;
  const char* tls_cert = nullptr;
  const char* tls_key = nullptr;
  const char* tls_module = nullptr;
  const char* pool = nullptr;
  const char* audit_key = nullptr;
  const char* mock_mac = nullptr;
};

// The site's deployment defaults, generated at configure time from its settings
// (cmake/SiteSettings.cmake; one definition: kSiteDefaults, profiles/site_defaults.cpp).
// The station tool's build holds none of the boards' login (password, user, client key
// and certificate): those members are null there.
struct SiteDefaults {
  MappingDefaults mapping;  // the values the site gives; null where it gives none
  // The absolute path of each program's TLS module (libprov-tls.so): where its package
  // installs it, or the build tree's in a build with the path seam.
  const char* tls_module_full;
  const char* tls_module_basic;
  const char* tls_module_secret;
};
extern const SiteDefaults kSiteDefaults;

// The defaults of a program built for profile at the site: the site's values, the
// profile's pool and audit list, its edition's TLS module.
MappingDefaults mapping_defaults(const BuildProfile& profile, const SiteDefaults& site) noexcept;

// How a set but empty variable reads: as unset (its default), or as the value it is
// (an empty REDIS_SENTINELS: no sentinels; an empty REDIS_HOST: the empty host).
enum class EmptyValue { unset, itself };
enum class SettingKind { text, number, on_off };
// What a row's value does beyond being kept in its field.
enum class SettingUse {
  value,          // kept as it is
  address,        // REDIS_HOST, REDIS_PORT: not read with sentinels in use; a host too
                  // long is kept cut for the lookup's connect line (and refused)
  sentinel_list,  // REDIS_SENTINELS: parsed with the master name into sentinel
  sentinel_name,  // REDIS_MASTER_NAME
  tls_path,       // too long: refused by the TLS step (tls.too_long_variable), not here
  tls_module,     // a tls_path read only in a build with the path seam
};

struct SettingRow {
  const char* variable;
  const char* MappingDefaults::*fallback;
  std::size_t capacity;  // text: bytes of its field with the NUL; 0: not kept as text
  EmptyValue empty;
  SettingKind kind;
  SettingUse use;
  std::size_t field;  // offset of its field in MappingSettings (char[capacity], int, bool)
};

// The table, in the order the settings are read (and a failure reported: the first wins).
std::span<const SettingRow> mapping_setting_rows() noexcept;

// Reads every row from source into out (cleared first), falling back to defaults. A
// number takes strtol's rules narrowed to int; an on/off switch "1", "0" or empty (its
// default) only; REDIS_HOST and REDIS_PORT are not read with sentinels in use;
// PROV_TLS_MODULE only in a build with the path seam. 0, or -1 with out->error naming
// the first variable that cannot be used (the rest of out is read all the same).
int read_mapping_settings(const SettingSource& source, const MappingDefaults& defaults,
                          MappingSettings* out) noexcept;

// What error says, "REDIS_HOST is longer than 255 bytes" or "REDIS_TLS must be 0 or 1,
// not 'yes'", into out; empty for no fault.
void describe_settings_error(const SettingsError& error, char* out, std::size_t size) noexcept;

// What a connect line adds about the login: " tls" when TLS is on, " user=NAME" when a
// user is set (escaped as for the log), both in that order, or nothing, into out.
void redis_login_suffix(const MappingSettings& settings, char* out, std::size_t size) noexcept;

}  // namespace prov
