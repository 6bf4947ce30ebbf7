// The global hotkey service: every accelerator is a passive key grab on the
// X11 root window, taken once for each combination of Caps Lock and Num Lock
// so that those locks do not get in the way. A grab that another X client
// holds fails with BadAccess inside an error trap, which makes the
// registration fail.
#include <algorithm>

#include "webview/accelerator.h"
#include "webview/desktop_impl.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's macro would replace our result type below.
#undef Status

namespace fw::webview {

// Registered accelerators and the root-window filter that turns their X key events into handler
// calls. The filter is added on the first successful path to `grab` that reaches it and removed by
// the destructor, so `root` doubles as the sign that it is installed.
struct GlobalHotkeyService::Impl {
    // One registered accelerator. `down` pairs each reported press with one release and lets the
    // filter swallow auto-repeated presses while the key is held.
    struct Grab {
        std::string accel;
        KeyCode code;
        unsigned mods;
        bool down = false;
    };

    // Accelerators grabbed by start; a failure among them is dropped, not reported.
    std::vector<std::string> initial;
    Handler handler;
    Desktop* app = nullptr;
    std::vector<Grab> grabs;
    GdkWindow* root = nullptr;

    ~Impl() {
        if (root) gdk_window_remove_filter(root, filter, this);
    }

    // Maps the accelerator's flags to X modifier masks: Alt is Mod1 and Super is Mod4.
    static unsigned x_modifiers(unsigned mods) {
        unsigned out = 0;
        if (mods & kModCtrl) out |= ControlMask;
        if (mods & kModAlt) out |= Mod1Mask;
        if (mods & kModShift) out |= ShiftMask;
        if (mods & kModSuper) out |= Mod4Mask;
        return out;
    }

    // Scans the eight modifier rows for the keycode that makes Num Lock and returns that row's
    // bit. For example, Num Lock in row 4 gives 1 << 4 = Mod2Mask. The result is 0 when no key
    // makes Num Lock, and the last matching row wins.
    static unsigned num_lock_mask(Display* dpy) {
        const KeyCode num_lock = XKeysymToKeycode(dpy, XK_Num_Lock);
        if (!num_lock) return 0;
        unsigned mask = 0;
        if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
            for (int row = 0; row < 8; ++row) {
                for (int k = 0; k < map->max_keypermod; ++k) {
                    if (map->modifiermap[row * map->max_keypermod + k] == num_lock) mask = 1u << row;
                }
            }
            XFreeModifiermap(map);
        }
        return mask;
    }

    // Lock combinations each accelerator is grabbed with: 2 entries, or 4 when Num Lock has a mask
    // of its own. With Num Lock on Mod2 the entries are 0, Lock, Mod2 and Mod2|Lock.
    static std::vector<unsigned> lock_variants(Display* dpy) {
        const unsigned num = num_lock_mask(dpy);
        std::vector<unsigned> v = {0, LockMask};
        if (num && num != LockMask) {
            v.push_back(num);
            v.push_back(num | LockMask);
        }
        return v;
    }

    // Only the Shift, Control, Mod1 and Mod4 bits of the event state are compared, so an active
    // Caps Lock or Num Lock still matches. A matched event is removed so GDK does not handle it
    // further.
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* ev = static_cast<XEvent*>(native);
        if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
        const bool pressed = ev->type == KeyPress;
        const unsigned state = ev->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        for (Grab& g : self->grabs) {
            if (g.code != ev->xkey.keycode) continue;
            // A release counts whatever modifiers are still held; a press must match them.
            if (pressed ? g.mods != state : !g.down) continue;
            if (pressed && g.down) return GDK_FILTER_REMOVE;  // key repeat while held
            g.down = pressed;
            if (pressed && self->app) self->app->impl().hotkey_time = static_cast<std::uint32_t>(ev->xkey.time);
            // Copied because the handler may register or unregister hotkeys, which can reallocate
            // or erase `grabs` and leave `g` dangling.
            const std::string accel = g.accel;
            if (self->handler && self->app) self->handler(*self->app, accel, pressed);
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    // The same keycode and modifiers may not be grabbed twice, even when written differently. The
    // new grab is recorded only after every lock variant succeeded.
    Status grab(const std::string& accel) {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return err(kHotkeysNeedX11Text);
        TRY_ASSIGN(Accelerator acc, parse_accelerator(accel));
        Display* dpy = GDK_DISPLAY_XDISPLAY(display);
        const KeyCode code = XKeysymToKeycode(dpy, acc.keysym);
        if (!code) return err(no_key_makes_text(accel));
        const unsigned mods = x_modifiers(acc.modifiers);
        for (const Grab& g : grabs) {
            if (g.code == code && g.mods == mods) return err(hotkey_registered_text(accel));
        }
        if (!root) {
            root = gdk_get_default_root_window();
            gdk_window_add_filter(root, filter, this);
        }
        const Window xroot = GDK_WINDOW_XID(root);
        const auto variants = lock_variants(dpy);
        gdk_x11_display_error_trap_push(display);
        for (unsigned v : variants) XGrabKey(dpy, code, mods | v, xroot, False, GrabModeAsync, GrabModeAsync);
        // Flushes the requests so that any error reaches the trap before it is popped.
        XSync(dpy, False);
        const int error = gdk_x11_display_error_trap_pop(display);
        if (error) {
            // Some variants may have been grabbed before the failing one; ungrabbing all of them
            // leaves no partial grab behind.
            release(dpy, code, mods);
            if (error == BadAccess) return err(hotkey_held_text(accel));
            return err(hotkey_grab_failed_text(accel, error));
        }
        grabs.push_back({accel, code, mods});
        return {};
    }

    // Errors are ignored, since some variants may never have been grabbed. This runs only after a
    // grab set `root`.
    void release(Display* dpy, KeyCode code, unsigned mods) {
        GdkDisplay* display = gdk_display_get_default();
        const Window xroot = GDK_WINDOW_XID(root);
        gdk_x11_display_error_trap_push(display);
        for (unsigned v : lock_variants(dpy)) XUngrabKey(dpy, code, mods | v, xroot);
        XSync(dpy, False);
        gdk_x11_display_error_trap_pop_ignored(display);
    }

    // Matches the written text first, then the parsed keycode and modifiers.
    Status ungrab(const std::string& accel) {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return err(kHotkeysNeedX11Text);
        auto it = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.accel == accel; });
        if (it == grabs.end()) {
            // The same combination written another way ("Ctrl+…" for "CmdOrCtrl+…").
            if (auto acc = parse_accelerator(accel)) {
                Display* dpy = GDK_DISPLAY_XDISPLAY(display);
                const KeyCode code = XKeysymToKeycode(dpy, acc->keysym);
                const unsigned mods = x_modifiers(acc->modifiers);
                it = std::find_if(grabs.begin(), grabs.end(),
                                  [&](const Grab& g) { return g.code == code && g.mods == mods; });
            }
        }
        if (it == grabs.end()) return err(hotkey_not_registered_text(accel));
        release(GDK_DISPLAY_XDISPLAY(display), it->code, it->mods);
        grabs.erase(it);
        return {};
    }
};

// Nothing is grabbed until start.
GlobalHotkeyService::GlobalHotkeyService(std::vector<std::string> hotkeys, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->initial = std::move(hotkeys);
    impl_->handler = std::move(handler);
}

GlobalHotkeyService::~GlobalHotkeyService() = default;

// Until `app` is set here, the filter calls no handler and records no press time.
void GlobalHotkeyService::start(Desktop& app) {
    impl_->app = &app;
    for (const auto& accel : impl_->initial) (void)impl_->grab(accel);
}

Status GlobalHotkeyService::register_hotkey(const std::string& accel) { return impl_->grab(accel); }

Status GlobalHotkeyService::unregister_hotkey(const std::string& accel) { return impl_->ungrab(accel); }

}  // namespace fw::webview
