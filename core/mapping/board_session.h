// What every board program's main sets up before its flow: the mapping-service settings
// read once, the client over them and the interfaces file to work on.
#pragma once

#include "mapping/mapping_client.h"
#include "mapping/mapping_settings.h"
#include "platform/board_paths.h"
#include "text/build_profile.h"

namespace prov {

// One per process, made once by main (static: it lives as long as the process, as the
// client's settings must). The settings are read from source with the defaults of profile
// at site. A setting that cannot be used does not stop the program: the session keeps it
// (settings().error), and the opening of every operation refuses with its line
// ("<prefix> connect error: <what>") when the flow comes to it, after the scan lines,
// where the operator looks.
class BoardSession {
 public:
  BoardSession(const BuildProfile& profile, const SiteDefaults& site,
               const SettingSource& source = kProcessEnvironment) noexcept;
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;

  const MappingSettings& settings() const noexcept { return settings_; }
  // true when every setting can be used (settings().error has fault none).
  bool settings_usable() const noexcept { return settings_status_ == 0; }
  MappingClient& mapping() noexcept { return mapping_; }
  // The interfaces file: given, a path from the command line, as it stands; null: the
  // profile's default file, through the path seam.
  const char* interfaces_path(const char* given) const noexcept {
    return given != nullptr ? given : default_interfaces_.c_str();
  }

 private:
  MappingSettings settings_;
  int settings_status_;
  MappingClient mapping_;
  BoardPath default_interfaces_;
};

}  // namespace prov
