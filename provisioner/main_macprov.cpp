// macprov, the full edition: provisioning, the board application sync and the reset-key
// recovery, which runs on its own thread in every mode.
//
//   macprov                              interactive: start-up check, then the scan loop
//   macprov SCAN-TEXT [INTERFACES-PATH]  one-shot provisioning
//   macprov --monitor                    only the reset-key monitor, for ever
//   macprov --help | --version
#include <cstdio>
#include <cstring>

#include "board_lock.h"
#include "mapping/board_session.h"
#include "package_sync.h"
#include "platform/process_guard.h"
#include "reset_key.h"
#include "scan_flow.h"
#include "text/build_profile.h"
#include "text/program_args.h"

namespace {

#ifndef PROV_VERSION
#define PROV_VERSION "0"
#endif

constexpr const char kUsage[] =
    "usage: macprov                              interactive: start-up check, then the scan loop\n"
    "       macprov SCAN-TEXT [INTERFACES-PATH]  provision once from the text of a label\n"
    "       macprov --monitor                    only the reset-key monitor, for ever\n"
    "       macprov --help | --version\n"
    "The operator messages are the factory's own (Chinese); macprov(8) translates them.\n";

enum class Mode { interactive, one_shot, monitor };

struct Invocation {
  Mode mode;
  const char* scan_text;  // one-shot only
  const char* path;       // null: the default interfaces file
};

Invocation parse_arguments(int argc, char** argv) {
  if (argc < 2) return {Mode::interactive, nullptr, nullptr};
  if (std::strcmp(argv[1], "--monitor") == 0) return {Mode::monitor, nullptr, nullptr};
  return {Mode::one_shot, argv[1], argc >= 3 ? argv[2] : nullptr};
}

const prov::FullEditionHooks kPackageSync = {
    .check_and_update_package = prov::check_and_update_package,
    .check_program_upgrade = prov::check_program_upgrade,
};

}  // namespace

int main(int argc, char** argv) {
  // Passwords and secrets pass through this memory: no core file, no other user's ptrace.
  (void)prov::make_not_dumpable();
  // Under systemd standard output is a pipe: line by line, so that the journal shows each
  // line in the order of the flow, next to the unbuffered standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Before anything touches the board: an option only prints.
  if (const char* text = prov::board_option_text(argc, argv, kUsage, "macprov " PROV_VERSION "\n")) {
    std::fputs(text, stdout);
    return 0;
  }
  const prov::BuildProfile& profile = prov::kProfileFull;
  // The LED lives as long as the process: the detached reset-key monitor uses it until
  // the very end, so it is never destroyed under that thread.
  static prov::StatusLed led(profile);
  const bool monitor_started = prov::start_reset_key_monitor(profile, led) == 0;

  const Invocation inv = parse_arguments(argc, argv);
  static prov::BoardSession session(profile, prov::kSiteDefaults);
  const char* path = session.interfaces_path(inv.path);

  switch (inv.mode) {
    case Mode::monitor:
      // Nothing else to do without the monitor: the unit's restart tries again.
      if (!monitor_started) return 1;
      prov::idle_forever();
    case Mode::one_shot: {
      const int status =
          prov::run_one_shot(profile, session.mapping(), led, argv[0], inv.scan_text, path, &kPackageSync);
      // A recovery already running finishes before the process ends, and none starts
      // after: the lock is kept until exit.
      prov::board_files_lock().lock();
      std::fflush(stdout);
      return status;
    }
    case Mode::interactive:
      break;
  }
  return prov::run_startup_check(profile, session.mapping(), led, path, &kPackageSync);
}
