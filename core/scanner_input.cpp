// PLACEHOLDER: not yet written.
#include "scanner_input.h"
