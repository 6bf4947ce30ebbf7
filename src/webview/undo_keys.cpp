#include "webview/undo_keys.h"

namespace fw::webview {

namespace {

// Listens on the window in the bubble phase, after every handler of the page.
// The letter is the one the key types (Shift gives the capital), or the key's
// place on the keyboard when it types no Latin letter.
constexpr const char* kUndoKeysScript = R"JS((() => {
  const letter = (e) => {
    if (typeof e.key === 'string' && /^[a-z]$/i.test(e.key)) return e.key.toLowerCase();
    return /^Key[A-Z]$/.test(e.code || '') ? e.code.slice(3).toLowerCase() : '';
  };
  window.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.isComposing || !e.ctrlKey || e.altKey || e.metaKey) return;
    const key = letter(e);
    const command = key === 'z' ? (e.shiftKey ? 'redo' : 'undo') : key === 'y' && !e.shiftKey ? 'redo' : null;
    if (!command) return;
    e.preventDefault();
    document.execCommand(command);
  });
})();
)JS";

}  // namespace

void attach_undo_keys(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script =
        webkit_user_script_new(kUndoKeysScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace fw::webview
