// The accelerator parser of the global hotkey service.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "main/hotkey.h"
#include "webview/accelerator.h"

namespace fw::webview {
namespace {

// Each case pairs a text with the modifier mask and keysym it must parse to. The cases cover alias
// spellings (CmdOrCtrl, CommandOrControl, Meta, Enter), case-insensitive names and spaces around
// '+'. They also cover a repeated modifier that collapses to one, the ends of the F1–F24 range,
// web-style codes such as KeyQ, Digit3 and ArrowLeft, and a bare key with no modifier.
TEST(Accelerator, ParsesModifiersAndKeys) {
    const struct {
        const char* text;
        unsigned mods;
        std::uint32_t keysym;
    } cases[] = {
        {"CmdOrCtrl+Alt+Space", kModCtrl | kModAlt, XK_space},
        {"CommandOrControl+Shift+G", kModCtrl | kModShift, XK_g},
        {"Ctrl+Alt+Shift+J", kModCtrl | kModAlt | kModShift, XK_j},
        {"control+SHIFT+a", kModCtrl | kModShift, XK_a},
        {"Super+Enter", kModSuper, XK_Return},
        {"Meta+Return", kModSuper, XK_Return},
        {"Alt+0", kModAlt, XK_0},
        {"Alt+9", kModAlt, XK_9},
        {"Ctrl+F1", kModCtrl, XK_F1},
        {"Ctrl+F12", kModCtrl, XK_F12},
        {"Ctrl+F24", kModCtrl, XK_F24},
        {"Ctrl + Alt + K", kModCtrl | kModAlt, XK_k},
        {"Ctrl+Ctrl+K", kModCtrl, XK_k},
        {"Shift+Escape", kModShift, XK_Escape},
        {"Shift+Tab", kModShift, XK_Tab},
        {"Ctrl+PageUp", kModCtrl, XK_Page_Up},
        {"Ctrl+ArrowLeft", kModCtrl, XK_Left},
        {"Ctrl+Numpad5", kModCtrl, XK_KP_5},
        {"Ctrl+KeyQ", kModCtrl, XK_q},
        {"Ctrl+Digit3", kModCtrl, XK_3},
        {"Ctrl+-", kModCtrl, XK_minus},
        {"Ctrl+Plus", kModCtrl, XK_plus},
        {"F5", 0, XK_F5},
    };
    for (const auto& c : cases) {
        auto acc = parse_accelerator(c.text);
        // ASSERT ends the test at the first refused text, because the dereferences of acc below
        // need a parsed value.
        ASSERT_TRUE(acc.ok()) << c.text << ": " << acc.error();
        EXPECT_EQ(acc->modifiers, c.mods) << c.text;
        EXPECT_EQ(acc->keysym, c.keysym) << c.text;
    }
}

// Every entry of fw::DEFAULT_HOTKEYS must be accepted by the same parser the hotkey service uses.
TEST(Accelerator, EveryDefaultHotkeyParses) {
    for (const char* text : fw::DEFAULT_HOTKEYS) EXPECT_TRUE(parse_accelerator(text).ok()) << text;
}

// Errors are compared word for word. Blank text has its own error, empty pieces between '+' are
// reported before anything else, and a list of only modifiers has no key. Every part but the last
// must be a modifier, so "A+B" blames "A". F keys stop at F24 and refuse F0 and a leading zero. A
// non-ASCII letter or a multi-letter word is not a key.
TEST(Accelerator, RefusesWhatItCannotRead) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "an empty accelerator"},
        {"   ", "an empty accelerator"},
        {"Ctrl+", "the accelerator \"Ctrl+\" has an empty part"},
        {"Ctrl++A", "the accelerator \"Ctrl++A\" has an empty part"},
        {"+A", "the accelerator \"+A\" has an empty part"},
        {"Ctrl+Alt", "the accelerator \"Ctrl+Alt\" has no key"},
        {"Hyper+K", "Couldn't recognize \"Hyper\" as a valid modifier"},
        {"A+B", "Couldn't recognize \"A\" as a valid modifier"},
        {"Ctrl+F25", "Couldn't recognize \"F25\" as a valid key"},
        {"Ctrl+F0", "Couldn't recognize \"F0\" as a valid key"},
        {"Ctrl+F01", "Couldn't recognize \"F01\" as a valid key"},
        {"Ctrl+Spacebar", "Couldn't recognize \"Spacebar\" as a valid key"},
        {"Ctrl+é", "Couldn't recognize \"é\" as a valid key"},
        {"Ctrl+AB", "Couldn't recognize \"AB\" as a valid key"},
    };
    for (const auto& c : cases) {
        auto acc = parse_accelerator(c.text);
        ASSERT_FALSE(acc.ok()) << c.text;
        EXPECT_EQ(acc.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace fw::webview
