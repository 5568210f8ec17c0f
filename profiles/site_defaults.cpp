// The site's deployment settings (prov_site.h, generated at configure time) as the one
// SiteDefaults value the programs read their mapping-service settings over.
#include "mapping/mapping_settings.h"
#include "prov_site.h"

namespace prov {

extern const SiteDefaults kSiteDefaults = {
    .mapping = {PROV_SITE_MAPPING_DEFAULTS},
    .tls_module_full = PROV_SITE_TLS_MODULE_FULL,
    .tls_module_basic = PROV_SITE_TLS_MODULE_BASIC,
    .tls_module_secret = PROV_SITE_TLS_MODULE_SECRET,
};

}  // namespace prov
