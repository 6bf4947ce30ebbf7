// Events to the pages: each goes to the listeners the window's current
// document registered, and waits with the window's show while that is held.
#include "webview/bridge.h"
#include "webview/desktop_impl.h"

namespace fw::webview {

void Desktop::Impl::deliver(WebWindow& w, std::string_view event, std::string_view payload_json) {
    if (w.show_held) {
        w.held.push_back([this, &w, event = std::string(event), payload = std::string(payload_json)] {
            deliver(w, event, payload);
        });
        return;
    }
    const std::vector<std::int64_t> ids = listener_ids(w.listeners, event);
    if (ids.empty() || !w.view) return;
    const std::string script = event_delivery_script(ids, event, payload_json);
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

Status Desktop::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    return impl_->sync([&]() -> Status {
        if (WebWindow* w = impl_->find(label)) impl_->deliver(*w, event, payload_json);
        return {};
    });
}

Status Desktop::emit_all(std::string_view event, std::string_view payload_json) {
    return impl_->sync([&]() -> Status {
        for (auto& [label, w] : impl_->windows) impl_->deliver(*w, event, payload_json);
        return {};
    });
}

}  // namespace fw::webview
