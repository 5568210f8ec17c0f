// What both MAC provisioners share: turning a scan text into a MAC (the scan resolution),
// the check after a write, the one-shot flow, the interactive scan loop and the start-up
// check. Each takes the program's build profile (its edition, LED, template and keys); what only macprov has
// (the package sync) is reached through FullEditionHooks, so macprov-basic links none of it.
//
// Every operation prints the operator messages of its step, stdout for progress and
// stderr for failures, and flushes stdout before it blocks (a scan read, a pause, the
// idle sleep), so that a pipe or the journal sees each message when it is printed.
#pragma once

#include <cstddef>

#include "mapping/mapping_client.h"
#include "platform/status_led.h"
#include "text/batch_extract.h"
#include "text/build_profile.h"
#include "text/mac_text.h"

namespace prov {

// macprov's package sync, passed in by its main. Both pointers are set in macprov; the
// basic edition passes no hooks at all.
struct FullEditionHooks {
  // 0 when the board application package is current or was updated; -1 otherwise.
  int (*check_and_update_package)(const BuildProfile& profile, StatusLed& led) noexcept;
  // The start-up upgrade check; runs to its end, its outcome changes nothing.
  void (*check_program_upgrade)(const BuildProfile& profile, StatusLed& led) noexcept;
};

enum class ScanOutcome {
  service_mac,  // the mapping service gave a MAC for the batch number
  scan_mac,     // the MAC was taken from the scan text itself
  no_mac,       // neither gave one
};

struct ScanResolution {
  ScanOutcome outcome = ScanOutcome::no_mac;
  // no_mac only: true when find_mac was tried on the scan text and found nothing (the
  // caller then prints its own message); false when the lookup failed and the text held
  // no explicit MAC, whose message the resolution has printed already.
  bool fallback_tried = false;
  BatchText batch;  // the batch number, when one was found (else empty)
  MacText mac;      // the service MAC or the scan MAC, upper-cased (else empty)
};

// Runs the scan resolution on text (never null) into out: find_batch, the lookup of
// mapping (one operation), the explicit-MAC test (has_explicit_mac) and the fallback to
// find_mac, with their messages. Touches neither the LED nor the interfaces file.
void resolve_scan(const BuildProfile& profile, MappingClient& mapping, const char* text,
                  ScanResolution* out) noexcept;

// Reads path back after a write of a service MAC: a MAC other than the default sets the
// LED steady (steady_off in macprov, steady_on in macprov-basic) with its message;
// the default MAC still there gives the warning on stderr; an unreadable file is silent.
void check_after_write(const BuildProfile& profile, StatusLed& led, const char* path) noexcept;

// macprov's package check step after a successful write (does nothing without hooks).
void run_package_check_step(const BuildProfile& profile, StatusLed& led,
                            const FullEditionHooks* hooks) noexcept;

// update_hwaddress_in_interfaces under the board files lock (macprov's reset-key recovery
// rewrites the same file from its own thread).
int write_interfaces_mac(const BuildProfile& profile, const char* path, const MacText& mac) noexcept;

// One-shot provisioning of scan_text into path, the lookup and the audit record through
// mapping. program_name is argv[0] as invoked. The process exit status: 0 written (or
// already there), 2 no MAC, 3 write failed.
int run_one_shot(const BuildProfile& profile, MappingClient& mapping, StatusLed& led,
                 const char* program_name, const char* scan_text, const char* path,
                 const FullEditionHooks* hooks) noexcept;

// The interactive loop, entered with the slow blink running: one scan per pass until a
// write succeeds. macprov-basic: returns 0 after the completion. macprov: never returns.
int run_scan_loop(const BuildProfile& profile, MappingClient& mapping, StatusLed& led, const char* path,
                  const FullEditionHooks* hooks) noexcept;

// The start-up check of interactive mode on path. 1 when the file holds no readable MAC;
// macprov-basic: 0 on a provisioned board, else run_scan_loop's result; macprov returns
// only with 1 (a provisioned board runs the upgrade check and idles for ever).
int run_startup_check(const BuildProfile& profile, MappingClient& mapping, StatusLed& led, const char* path,
                      const FullEditionHooks* hooks) noexcept;

// Sleeps in 60-second steps for ever (macprov's idle after its work).
[[noreturn]] void idle_forever() noexcept;

}  // namespace prov
