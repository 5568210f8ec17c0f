// macprov's reset-key monitor: watches the reset key on its GPIO line and runs the
// recovery when the operator presses the recovery pattern.
#pragma once

namespace prov {

// Thread entry, started detached by macprov's main in every mode; never returns.
void* reset_key_monitor_thread(void* arg) noexcept;

}  // namespace prov
