// PLACEHOLDER: not yet written.
#include "audit_log.h"
