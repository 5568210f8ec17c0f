// Build profile of secretprov.
#include "templates.h"
#include "text/build_profile.h"

namespace prov {

extern const BuildProfile kProfileSecret = {
    .edition = Edition::secret,
    .default_mac = "90:A9:F7:30:00:00",
    .interfaces_path_default = "/etc/network/interfaces",
    .scanner_device = "/dev/input/event2",
    .led_gpio = 113,
    .led_on_level = '\0',
    .scan_blink = BlinkKind::fast,
    .reset_key_gpio = -1,
    .serial_prefix = 'K',
    .mapping_pool_default = "batch_sn_mapping_kq",
    .audit_key_default = "mac_batch_audit_kq",
    .package_server = nullptr,
    .package_password = nullptr,
    .package_known_hosts = nullptr,
    .service_name = "kq_server",
    .interfaces_template = templates::kDhcp,
};

}  // namespace prov
