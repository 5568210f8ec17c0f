// macprov-basic, the basic edition (profiles A, B and C): provisioning only.
//
//   macprov-basic-X                              interactive: start-up check, then the scan loop
//   macprov-basic-X SCAN-TEXT [INTERFACES-PATH]  one-shot provisioning
//   macprov-basic-X --help | --version
#include <cstdio>

#include "mapping/board_session.h"
#include "platform/process_guard.h"
#include "scan_flow.h"
#include "text/build_profile.h"
#include "text/program_args.h"

// The build compiles this file once per profile, naming its BuildProfile.
#ifndef PROV_BASIC_PROFILE
#error "PROV_BASIC_PROFILE names the profile of this build (kProfileBasicA, ...)"
#endif

#ifndef PROV_VERSION
#define PROV_VERSION "0"
#endif
#ifndef PROV_PROFILE_LETTER
#define PROV_PROFILE_LETTER "?"
#endif

namespace {

constexpr const char kUsage[] =
    "usage: macprov-basic                              interactive: start-up check, then the scan loop\n"
    "       macprov-basic SCAN-TEXT [INTERFACES-PATH]  provision once from the text of a label\n"
    "       macprov-basic --help | --version\n"
    "The operator messages are the factory's own (Chinese); macprov-basic(8) translates them.\n";

struct Invocation {
  bool one_shot;
  const char* scan_text;  // one-shot only
  const char* path;       // null: the default interfaces file
};

Invocation parse_arguments(int argc, char** argv) {
  if (argc < 2) return {false, nullptr, nullptr};
  return {true, argv[1], argc >= 3 ? argv[2] : nullptr};
}

}  // namespace

int main(int argc, char** argv) {
  // Passwords and secrets pass through this memory: no core file, no other user's ptrace.
  (void)prov::make_not_dumpable();
  // Under systemd standard output is a pipe: line by line, so that the journal shows each
  // line in the order of the flow, next to standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // Before anything touches the board: an option only prints.
  if (const char* text = prov::board_option_text(
          argc, argv, kUsage, "macprov-basic " PROV_VERSION " (profile " PROV_PROFILE_LETTER ")\n")) {
    std::fputs(text, stdout);
    return 0;
  }
  const Invocation inv = parse_arguments(argc, argv);
  const prov::BuildProfile& profile = prov::PROV_BASIC_PROFILE;
  prov::StatusLed led(profile);
  static prov::BoardSession session(profile, prov::kSiteDefaults);
  const char* path = session.interfaces_path(inv.path);
  if (inv.one_shot)
    return prov::run_one_shot(profile, session.mapping(), led, argv[0], inv.scan_text, path, nullptr);
  return prov::run_startup_check(profile, session.mapping(), led, path, nullptr);
}
