// Build profile of secretprov.
#include "text/build_profile.h"
#include "prov_site.h"
#include "templates.h"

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
    .iface_mode = IfaceMode::dhcp,
    .iface_address = nullptr,
    .iface_netmask = nullptr,
    .iface_gateway = nullptr,
    .serial_prefix = 'K',
    .mapping_pool_default = "batch_sn_mapping_kq",
    .audit_key_default = "mac_batch_audit_kq",
    .redis_host_default = PROV_SITE_REDIS_HOST,
    .redis_port_default = 6379,
    .redis_db_default = 0,
    .redis_auth_default = PROV_SITE_REDIS_AUTH,
    .package_server = nullptr,
    .package_password = nullptr,
    .package_known_hosts = nullptr,
    .service_name = "kq_server",
    .interfaces_template = templates::kDhcp,
    .redis_sentinels_default = PROV_SITE_REDIS_SENTINELS,
    .redis_master_name_default = PROV_SITE_REDIS_MASTER_NAME,
    .redis_tls_default = PROV_SITE_REDIS_TLS,
    .redis_tls_ca_default = PROV_SITE_REDIS_TLS_CA,
    .redis_tls_cert_default = PROV_SITE_REDIS_TLS_CERT,
    .redis_tls_key_default = PROV_SITE_REDIS_TLS_KEY,
    .redis_user_default = PROV_SITE_REDIS_USER,
    .redis_tls_module = PROV_SITE_TLS_MODULE_SECRET,
};

}  // namespace prov
