/*
 * Back-end handlers of the quick-capture window: the hotkey toggles it, and a capture is stored as
 * a fragment, after which the window hides and every window is told.
 */
#include "main/quick_capture.h"

#include "db/records.h"

namespace fw {

void toggle_quick_window(AppHandle& app) {
    if (!app.has_window(kQuickWindow)) return;
    auto visible = app.window_is_visible(kQuickWindow);
    // A visibility query that fails counts as hidden, so the window is shown.
    if (visible.ok() && *visible) {
        (void)app.window_hide(kQuickWindow);
        return;
    }
    (void)app.window_center(kQuickWindow);
    (void)app.window_show(kQuickWindow);
    (void)app.window_focus(kQuickWindow);
    (void)app.emit_to(kQuickWindow, kQuickOpenEvent, "null");
}

void hide_quick(AppHandle& app) {
    if (app.has_window(kQuickWindow)) (void)app.window_hide(kQuickWindow);
}

Status quick_capture(const std::string& content, const std::vector<std::string>& tags,
                     const std::optional<std::vector<std::string>>& attachments, AppHandle& app,
                     DbState& state) {
    NewFragment f;
    f.content = content;
    f.tags = tags;
    f.attachments = attachments;
    // On a failed insert the error returns here, so the window stays open and no event goes out.
    TRY(insert_fragment(f, state));
    hide_quick(app);
    (void)app.emit_all(kThoughtsChangedEvent, "null");
    return {};
}

}  // namespace fw
