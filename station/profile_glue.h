// Makes the profile chosen at run time the core's build_profile().
#pragma once

#include "build_profile.h"

namespace provctl {
void choose_profile(const prov::BuildProfile& profile);
}
