// The yellow status LED on a sysfs GPIO line: line set-up, slow and fast blink threads,
// and steady levels. Every failure is silent: a board without the LED line works on.
//
// Starts, stops and steady writes are serialised among all callers (the main thread and
// macprov's reset-key monitor), so a blink thread is never started or joined twice, and a
// steady write after a stop always wins over the stopped thread's final "0".
#pragma once

#include <pthread.h>

#include <atomic>

#include "build_profile.h"

namespace prov {

inline constexpr unsigned kSlowBlinkHalfPeriodUs = 200000;
inline constexpr unsigned kFastBlinkHalfPeriodUs = 100000;

// 1 while a blink thread has been started and not yet stopped.
extern std::atomic<int> led_running;
// The blink thread last started; meaningful only while led_running is 1.
extern pthread_t led_thread;

// Exports the LED line of profile and makes it an output. The close result of the
// direction file, or a negative value when it cannot be opened.
int gpio_init_yellow(const BuildProfile& profile) noexcept;

// Blink thread entries (argument: the BuildProfile of the LED line; result null); run by
// the starts only.
void* led_blink_thread(void* arg) noexcept;
void* led_fast_blink_thread(void* arg) noexcept;

// Start the slow or fast blink unless a blink (of either kind) runs already; then they
// change nothing, not even the line set-up. When the thread cannot be created,
// led_running goes back to 0 (silently), so the next stop has nothing to join and the
// next start tries again.
void start_yellow_blink(const BuildProfile& profile) noexcept;
void start_yellow_fast_blink(const BuildProfile& profile) noexcept;
// Stops a running blink and waits for its thread, which leaves "0" on the line (up to one
// full cycle: 400 ms slow, 200 ms fast). Does nothing and touches no file when idle.
void stop_yellow_blink() noexcept;

// Stop any blink, set up the line, write the profile's led_on_level ("0" for
// set_yellow_off, and for set_yellow_on in a profile without an on level). The close
// result of the value file, or a negative value when it cannot be opened.
int set_yellow_on(const BuildProfile& profile) noexcept;
int set_yellow_off(const BuildProfile& profile) noexcept;

}  // namespace prov
