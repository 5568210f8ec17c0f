// The build-time constants of one program build: plain data. Each program links the one
// instance of its build (see profiles/) and passes it to the core's calls that depend on
// it; nothing writes it.
#pragma once

namespace prov {

enum class Edition { full, basic, secret };
enum class BlinkKind { slow, fast };
enum class IfaceMode { static_address, dhcp };

struct BuildProfile {
  Edition edition;
  const char* default_mac;              // colon form, 17 characters
  const char* interfaces_path_default;  // the interfaces file when the command line names none
  const char* scanner_device;           // input-event device of the barcode scanner
  unsigned led_gpio;                    // sysfs GPIO line of the yellow LED
  char led_on_level;                    // '0' or '1'; '\0' in builds that never light it steady
  BlinkKind scan_blink;                 // the blink shown while waiting for a scan
  int reset_key_gpio;                   // sysfs GPIO line of the reset key; -1 when absent
  IfaceMode iface_mode;
  const char* iface_address;  // static mode only, else nullptr
  const char* iface_netmask;
  const char* iface_gateway;
  char serial_prefix;                // capital letter of a 15-character serial
  const char* mapping_pool_default;  // REDIS_POOL overrides it
  const char* audit_key_default;     // REDIS_AUDIT_KEY overrides it
  const char* redis_host_default;    // deployment setting
  int redis_port_default;
  int redis_db_default;
  const char* redis_auth_default;   // deployment setting, empty by default
  const char* package_server;       // full edition only, else nullptr
  const char* package_password;     // full edition only, else nullptr
  const char* package_known_hosts;  // full edition only, else nullptr
  const char* service_name;         // secret edition only, else nullptr
  const char* interfaces_template;  // the interfaces file with exactly one "%s" for the MAC

  // Deployment settings: the sentinels ("host:port,..."; empty: none) and their name of
  // the mapping-service master, used when REDIS_SENTINELS / REDIS_MASTER_NAME are unset.
  const char* redis_sentinels_default;
  const char* redis_master_name_default;

  // Deployment settings of TLS and the mapping-service user, used when REDIS_TLS,
  // REDIS_TLS_CA, REDIS_TLS_CERT, REDIS_TLS_KEY and REDIS_USER are unset (empty: none).
  bool redis_tls_default;
  const char* redis_tls_ca_default;
  const char* redis_tls_cert_default;
  const char* redis_tls_key_default;
  const char* redis_user_default;

  // The absolute path of the program's TLS module (libprov-tls.so), loaded only when TLS
  // is on: where the program's package installs it, or the build tree's in a build with
  // the path seam.
  const char* redis_tls_module;
};

// The five profiles. A program links (and names) only its own; the tests and the station
// tool link all five as data (prov_profiles_data, prov_station_profiles).
extern const BuildProfile kProfileFull;
extern const BuildProfile kProfileBasicA;
extern const BuildProfile kProfileBasicB;
extern const BuildProfile kProfileBasicC;
extern const BuildProfile kProfileSecret;

}  // namespace prov
