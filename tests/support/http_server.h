// The browser-test server of the command harness: serves the built-in pages
// on a loopback port and answers the pages' command calls and events from the
// real dispatcher over HTTP. Only the injected transport script differs from
// the webview's bridge.
#pragma once

namespace fw {

// `ferrowyn-harness serve [options]`; returns the process exit status.
int run_serve_mode(int argc, char** argv);

// The script injected into every served HTML page before its own scripts. It
// defines window.__FERROWYN_IPC__ over HTTP: invoke is a POST to /__ipc/invoke,
// listen subscribes to the server-sent event stream /__ipc/events. Both carry
// the run's token, which replaces kTransportTokenPlaceholder in the text.
extern const char* const kHttpTransportScript;
extern const char* const kTransportTokenPlaceholder;

}  // namespace fw
