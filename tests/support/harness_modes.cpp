/*
 * A first argument of "serve" runs run_serve_mode; any other gives -1.
 */
#include "support/harness_modes.h"

#include <string>

#include "support/http_server.h"

namespace fw {
int run_extra_harness_mode(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve") return run_serve_mode(argc, argv);
    return -1;
}
}  // namespace fw
