// PLACEHOLDER: not yet written.
#include "interfaces_file.h"
