// The site's deployment settings of the mapping service, plain data: the defaults the
// settings table falls back to (mapping_settings.h).
#pragma once

namespace prov {

// The site's values, generated at configure time from its deployment settings (one
// definition: kSiteDefaults). The station tool's build holds none of the boards' login
// (password, user, client key and certificate): those are empty there.
struct SiteDefaults {
  const char* redis_host;
  const char* redis_auth;
  const char* redis_user;
  const char* redis_sentinels;    // empty: none
  const char* redis_master_name;  // the sentinels' name of the master
  bool redis_tls;
  const char* redis_tls_ca;
  const char* redis_tls_cert;
  const char* redis_tls_key;
  // The absolute path of each program's TLS module (libprov-tls.so): where its package
  // installs it, or the build tree's in a build with the path seam.
  const char* tls_module_full;
  const char* tls_module_basic;
  const char* tls_module_secret;
};
extern const SiteDefaults kSiteDefaults;

}  // namespace prov
