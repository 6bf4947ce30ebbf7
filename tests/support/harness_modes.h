// Further modes of the command harness (the browser-test server) register
// here; returns -1 when `argv[1]` names no such mode.
#pragma once

namespace fw {
int run_extra_harness_mode(int argc, char** argv);
}
