// Links one of the five profiles into a test binary as the program's own profile.
#include "build_profile.h"

#ifndef PROV_TEST_PROFILE
#error "PROV_TEST_PROFILE names the profile object (kProfileFull, kProfileBasicA, ...)"
#endif

namespace prov {
const BuildProfile& build_profile() noexcept {
  return PROV_TEST_PROFILE;
}
}  // namespace prov
