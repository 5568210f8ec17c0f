// What every program does first thing in main, before it reads a setting: its memory
// holds passwords and secrets (the mapping password, the package password, the
// application secret, the dashboard token), so it is kept out of core files and away from
// other users' ptrace and /proc/PID/mem.
#pragma once

namespace prov {

// prctl(PR_SET_DUMPABLE, 0): no core file is written on a crash, and the process's /proc
// files belong to root. 0, or -1 with errno set (the program goes on either way: the
// units also set LimitCORE=0).
int make_not_dumpable() noexcept;

}  // namespace prov
