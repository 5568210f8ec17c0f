// PLACEHOLDER: not yet written.
#include "status_led.h"
