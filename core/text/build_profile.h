// The build-time constants of one program build: plain data. Each program links the one
// instance of its build (see profiles/) and passes it to the core's calls that depend on
// it; nothing writes it.
#pragma once

namespace prov {

enum class Edition { full, basic, secret };
enum class BlinkKind { slow, fast };

struct BuildProfile {
  Edition edition;
  const char* default_mac;              // colon form, 17 characters
  const char* interfaces_path_default;  // the interfaces file when the command line names none
  const char* scanner_device;           // input-event device of the barcode scanner
  unsigned led_gpio;                    // sysfs GPIO line of the yellow LED
  char led_on_level;                    // '0' or '1'; '\0' in builds that never light it steady
  BlinkKind scan_blink;                 // the blink shown while waiting for a scan
  int reset_key_gpio;                   // sysfs GPIO line of the reset key; -1 when absent
  char serial_prefix;  // capital letter of a 15-character serial
  // The profile's keys of the mapping service, the defaults of REDIS_POOL and
  // REDIS_AUDIT_KEY; the site's settings of the service itself are not the profile's
  // (SiteDefaults, mapping/mapping_settings.h).
  const char* mapping_pool_default;
  const char* audit_key_default;
  const char* package_server;       // full edition only, else nullptr
  const char* package_password;     // full edition only, else nullptr
  const char* package_known_hosts;  // full edition only, else nullptr
  const char* service_name;         // secret edition only, else nullptr
  // The interfaces file with exactly one "%s" for the MAC; it alone holds the interface's
  // mode, address, netmask and gateway (profiles/templates.h).
  const char* interfaces_template;
};

// The five profiles. A program links (and names) only its own; the tests and the station
// tool link all five as data (prov_profiles_data, prov_station_profiles).
extern const BuildProfile kProfileFull;
extern const BuildProfile kProfileBasicA;
extern const BuildProfile kProfileBasicB;
extern const BuildProfile kProfileBasicC;
extern const BuildProfile kProfileSecret;

}  // namespace prov
