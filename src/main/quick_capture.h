// The quick-capture window's back-end side: toggling it from the hotkey,
// hiding it on request, and storing a quick capture as an unfiled fragment
// followed by the collection-changed event to every window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "platform/app_handle.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* kQuickWindow = "quickcapture";
inline constexpr const char* kQuickOpenEvent = "quick-open";
inline constexpr const char* kThoughtsChangedEvent = "thoughts-changed";

// Hides the quick-capture window when it is visible; otherwise centres,
// shows and focuses it and sends it quick-open. Every failure is ignored.
void toggle_quick_window(AppHandle& app);

void hide_quick(AppHandle& app);

// Stores an unfiled fragment; on success hides the quick-capture window and
// sends thoughts-changed to every window.
Status quick_capture(const std::string& content, const std::vector<std::string>& tags,
                     const std::optional<std::vector<std::string>>& attachments, AppHandle& app,
                     DbState& state);

}  // namespace fw
