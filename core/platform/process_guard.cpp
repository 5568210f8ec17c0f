#include "platform/process_guard.h"

#include <sys/prctl.h>

namespace prov {

int make_not_dumpable() noexcept {
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : -1;
}

}  // namespace prov
