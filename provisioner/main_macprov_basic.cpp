// macprov-basic, the basic edition (profiles A, B and C): provisioning only.
//
//   macprov-basic-X                              interactive: start-up check, then the scan loop
//   macprov-basic-X SCAN-TEXT [INTERFACES-PATH]  one-shot provisioning
#include <cstdio>

#include "board_paths.h"
#include "build_profile.h"
#include "scan_flow.h"

// The build compiles this file once per profile, naming its BuildProfile.
#ifndef PROV_BASIC_PROFILE
#error "PROV_BASIC_PROFILE names the profile of this build (kProfileBasicA, ...)"
#endif

namespace {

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
  // Under systemd standard output is a pipe: line by line, so that the journal shows each
  // line in the order of the flow, next to standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  const Invocation inv = parse_arguments(argc, argv);
  const prov::BuildProfile& profile = prov::PROV_BASIC_PROFILE;
  prov::StatusLed led(profile);
  const prov::BoardPath default_path(profile.interfaces_path_default);
  const char* path = inv.path != nullptr ? inv.path : default_path.c_str();
  if (inv.one_shot) return prov::run_one_shot(profile, led, argv[0], inv.scan_text, path, nullptr);
  return prov::run_startup_check(profile, led, path, nullptr);
}
