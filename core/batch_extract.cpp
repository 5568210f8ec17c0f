// PLACEHOLDER: not yet written.
#include "batch_extract.h"
