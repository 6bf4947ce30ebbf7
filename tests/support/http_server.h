// The browser-test server of the command harness: serves the built-in pages
// on a loopback port with the program's own bridge script, and answers the
// pages' messages, reply bodies and events from the real dispatcher over HTTP
// (support/page_channels.h). Only the stand-in for the web view's message
// handler differs from the program.
#pragma once

namespace fw {

// `ferrowyn-harness serve [options]`; returns the process exit status.
int run_serve_mode(int argc, char** argv);

}  // namespace fw
