// Build profile of macprov-basic, profile C.
#include "templates.h"
#include "text/build_profile.h"

namespace prov {

extern const BuildProfile kProfileBasicC = {
    .edition = Edition::basic,
    .default_mac = "90:A9:F7:30:00:00",
    .interfaces_path_default = "/etc/network/interfaces",
    .scanner_device = "/dev/input/event2",
    .led_gpio = 114,
    .led_on_level = '1',
    .scan_blink = BlinkKind::slow,
    .reset_key_gpio = -1,
    .serial_prefix = 'Q',
    .mapping_pool_default = "batch_sn_mapping_qib",
    .audit_key_default = "mac_batch_audit_qib",
    .package_server = nullptr,
    .package_password = nullptr,
    .package_known_hosts = nullptr,
    .service_name = nullptr,
    .interfaces_template = templates::kStaticQib,
};

}  // namespace prov
