// PLACEHOLDER: not yet written.
#include "mac_lookup.h"
