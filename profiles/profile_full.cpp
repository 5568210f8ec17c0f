// Build profile of macprov, the full edition.
#include "prov_site.h"
#include "templates.h"
#include "text/build_profile.h"

namespace prov {

extern const BuildProfile kProfileFull = {
    .edition = Edition::full,
    .default_mac = "90:A9:F7:30:00:00",
    .interfaces_path_default = "/etc/network/interfaces",
    .scanner_device = "/dev/input/event2",
    .led_gpio = 113,
    .led_on_level = '1',
    .scan_blink = BlinkKind::slow,
    .reset_key_gpio = 63,
    .serial_prefix = 'Q',
    .mapping_pool_default = "batch_sn_mapping_qib",
    .audit_key_default = "mac_batch_audit_qib",
    .package_server = PROV_SITE_PACKAGE_SERVER,
    .package_password = PROV_SITE_PACKAGE_PASSWORD,
    .package_known_hosts = PROV_SITE_PACKAGE_KNOWN_HOSTS,
    .service_name = nullptr,
    .interfaces_template = templates::kStaticQib,
};

}  // namespace prov
