// PLACEHOLDER: not yet written.
#include "mac_text.h"
