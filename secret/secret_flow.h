// secretprov's whole run: the start-up check, the scan attempts and the finish that
// writes the device serial, the application secret and the DHCP interfaces file, leaves
// the audit record and restarts the board's application service.
#pragma once

#include <cstddef>

#include "mapping/mapping_client.h"
#include "platform/status_led.h"
#include "text/build_profile.h"

namespace prov {

inline constexpr std::size_t kServiceCommandSize = 128;

// The run with the interfaces file at iface_path (used as it stands), the lookups and the
// audit record through mapping. Standard error must already be unbuffered. Returns 0 on
// every way out: a board that no longer carries the default MAC is left alone; otherwise
// scans are read until one provisions the board.
int run_secret_provisioning(const BuildProfile& profile, MappingClient& mapping, StatusLed& led,
                            const char* iface_path) noexcept;

}  // namespace prov
