#include "mapping/board_session.h"

namespace prov {

BoardSession::BoardSession(const BuildProfile& profile, const SiteDefaults& site,
                           const SettingSource& source) noexcept
    : settings_{},
      settings_status_(read_mapping_settings(source, mapping_defaults(profile, site), &settings_)),
      mapping_(settings_),
      default_interfaces_(profile.interfaces_path_default) {}

}  // namespace prov
