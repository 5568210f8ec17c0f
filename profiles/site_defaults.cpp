// The site's deployment settings (prov_site.h, generated at configure time) as the one
// SiteDefaults value the programs read their mapping-service settings over.
#include "mapping/site_defaults.h"

#include "prov_site.h"

namespace prov {

extern const SiteDefaults kSiteDefaults = {
    .redis_host = PROV_SITE_REDIS_HOST,
    .redis_auth = PROV_SITE_REDIS_AUTH,
    .redis_user = PROV_SITE_REDIS_USER,
    .redis_sentinels = PROV_SITE_REDIS_SENTINELS,
    .redis_master_name = PROV_SITE_REDIS_MASTER_NAME,
    .redis_tls = PROV_SITE_REDIS_TLS,
    .redis_tls_ca = PROV_SITE_REDIS_TLS_CA,
    .redis_tls_cert = PROV_SITE_REDIS_TLS_CERT,
    .redis_tls_key = PROV_SITE_REDIS_TLS_KEY,
    .tls_module_full = PROV_SITE_TLS_MODULE_FULL,
    .tls_module_basic = PROV_SITE_TLS_MODULE_BASIC,
    .tls_module_secret = PROV_SITE_TLS_MODULE_SECRET,
};

}  // namespace prov
