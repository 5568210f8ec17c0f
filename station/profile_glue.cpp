// The core reads its build profile through build_profile(), which each board program gets
// from the one profile it links. provctl serves every profile, so the one chosen on its
// command line is made that profile here, before any core call.
#include "profile_glue.h"

#include "build_profile.h"

namespace {
const prov::BuildProfile* g_chosen = &prov::kProfileFull;
}

namespace prov {
const BuildProfile& build_profile() noexcept {
  return *g_chosen;
}
}  // namespace prov

namespace provctl {
void choose_profile(const prov::BuildProfile& profile) {
  g_chosen = &profile;
}
}  // namespace provctl
