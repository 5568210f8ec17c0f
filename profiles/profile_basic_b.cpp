// Build profile of macprov-basic, profile B.
#include "templates.h"
#include "text/build_profile.h"

namespace prov {

extern const BuildProfile kProfileBasicB = {
    .edition = Edition::basic,
    .default_mac = "90:A9:F7:30:00:00",
    .interfaces_path_default = "/etc/network/interfaces",
    .scanner_device = "/dev/input/event2",
    .led_gpio = 113,
    .led_on_level = '1',
    .scan_blink = BlinkKind::slow,
    .reset_key_gpio = -1,
    .serial_prefix = 'X',
    .mapping_pool_default = "batch_sn_mapping_xw",
    .audit_key_default = "mac_batch_audit_xw",
    .package_server = nullptr,
    .package_password = nullptr,
    .package_known_hosts = nullptr,
    .service_name = nullptr,
    .interfaces_template = templates::kStaticXw,
};

}  // namespace prov
