// PLACEHOLDER: not yet written.
#include "redis_conn.h"
