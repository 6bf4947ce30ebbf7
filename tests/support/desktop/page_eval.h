// Evaluation of a script in a window's page of the real program, for the
// programs that drive it from outside (the page driver of the end-to-end
// tests, the start-up marks of the benchmark): `body` runs as the body of an async
// function, and the JSON text of the value it returns (ok) or of the
// exception it throws (not ok) comes back on the event-loop thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "webview/application.h"

namespace fw::driver {

void eval_in_page(webview::Desktop& app, std::string_view label, std::string body,
                  std::function<void(bool ok, std::string json)> done);

}  // namespace fw::driver
