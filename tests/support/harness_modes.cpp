#include "support/harness_modes.h"

namespace fw {
int run_extra_harness_mode(int, char**) { return -1; }
}
