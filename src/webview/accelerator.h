// Accelerator texts of the global hotkey service: modifiers and one key
// joined with "+", for example "CmdOrCtrl+Alt+Space". Parsing is our own and
// knows nothing of the display; the hotkey service turns the result into an
// X11 key grab.
//
// Modifiers (any case): CmdOrCtrl / CommandOrControl / Ctrl / Control, Alt /
// Option, Shift, Super / Meta / Cmd / Command. Keys (any case): A-Z, 0-9,
// F1-F24, Space, Enter / Return, Tab, Escape / Esc, Backspace, Delete / Del,
// Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right (also with an
// "Arrow" prefix), PrintScreen, Pause, Numpad0-Numpad9, the punctuation keys
// by name (Minus, Equal, Plus, Comma, Period, Slash, Backslash, Semicolon,
// Quote, BracketLeft, BracketRight, Backquote) or as the character itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace fw::webview {

enum Modifier : unsigned {
    kModCtrl = 1u << 0,
    kModAlt = 1u << 1,
    kModShift = 1u << 2,
    kModSuper = 1u << 3,
};

struct Accelerator {
    unsigned modifiers = 0;    // Modifier bits
    std::uint32_t keysym = 0;  // the X11 keysym of the key

    bool operator==(const Accelerator&) const = default;
};

// The error text describes what is wrong; the hotkey service passes it on.
Result<Accelerator> parse_accelerator(std::string_view text);

// parse_accelerator's errors; `accel` is the whole text, `part` one of its parts.
inline constexpr const char* kEmptyAcceleratorText = "an empty accelerator";
std::string empty_part_text(std::string_view accel);
std::string unknown_modifier_text(std::string_view part);
std::string no_key_text(std::string_view accel);
std::string unknown_key_text(std::string_view part);

// The hotkey service's refusals that need no display, each naming the
// accelerator as given; the test application handle gives them too.
std::string hotkey_registered_text(std::string_view accel);
std::string hotkey_held_text(std::string_view accel);
std::string hotkey_not_registered_text(std::string_view accel);

}  // namespace fw::webview
