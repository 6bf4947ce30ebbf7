// Reading another X client's top-level windows: a window property, its
// _NET_WM_NAME, and the window of a process with a given title. Header-only,
// so that tools that link nothing but Xlib (the paint probe) share it with the
// end-to-end tests.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace fw::x11 {

// The 32-bit items of a window property of `type` (empty when there is none).
inline std::vector<unsigned long> window_property(Display* dpy, Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1 << 20, False, type, &actual, &format, &n,
                           &after, &data) == Success &&
        data && format == 32) {
        auto* longs = reinterpret_cast<unsigned long*>(data);
        out.assign(longs, longs + n);
    }
    if (data) XFree(data);
    return out;
}

// The window's _NET_WM_NAME.
inline std::string window_utf8_name(Display* dpy, Window w) {
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(dpy, "UTF8_STRING", False), &actual, &format, &n, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
}

// The first top-level window of process `pid` that `fits`, or 0.
inline Window find_window_of(Display* dpy, pid_t pid, const std::function<bool(Window)>& fits) {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        auto pids = window_property(dpy, children[i], "_NET_WM_PID", XA_CARDINAL);
        if (pids.size() == 1 && static_cast<pid_t>(pids[0]) == pid && fits(children[i])) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// The top-level window of process `pid` with the title, or 0.
inline Window find_window(Display* dpy, pid_t pid, const std::string& title) {
    return find_window_of(dpy, pid, [&](Window w) { return window_utf8_name(dpy, w) == title; });
}

}  // namespace fw::x11
