// secretprov: gives a board with the factory MAC its MAC, device serial and application
// secret from the mapping service, switches it to DHCP and restarts its application.
//
//   secretprov [interfaces-file]     (further arguments are ignored)
//   secretprov --help | --version
//
// Always exits with status 0.
#include <cstdio>

#include "mapping/board_session.h"
#include "platform/process_guard.h"
#include "secret_flow.h"
#include "text/build_profile.h"
#include "text/program_args.h"

#ifndef PROV_VERSION
#define PROV_VERSION "0"
#endif

namespace {

constexpr const char kUsage[] =
    "usage: secretprov [INTERFACES-PATH]  give the board its MAC, serial and secret, then DHCP\n"
    "       secretprov --help | --version\n"
    "The operator messages are the factory's own (Chinese); secretprov(8) translates them.\n";

}  // namespace

int main(int argc, char** argv) {
  // Passwords and secrets pass through this memory: no core file, no other user's ptrace.
  (void)prov::make_not_dumpable();
  // Before anything touches the board: an option only prints.
  if (const char* text = prov::board_option_text(argc, argv, kUsage, "secretprov " PROV_VERSION "\n")) {
    std::fputs(text, stdout);
    return 0;
  }
  const char* given_path = argc > 1 ? argv[1] : nullptr;
  // Diagnostics must reach the operator even when the program is killed mid-attempt, and
  // under systemd (a pipe) the journal must show both streams in the order of the flow.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // A path named on the command line is the operator's and used as it stands; only the
  // board's fixed path goes through the path seam.
  const prov::BuildProfile& profile = prov::kProfileSecret;
  prov::StatusLed led(profile);
  static prov::BoardSession session(profile, prov::kSiteDefaults);
  return prov::run_secret_provisioning(profile, session.mapping(), led, session.interfaces_path(given_path));
}
