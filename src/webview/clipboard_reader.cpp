/*
 * Reads the X11 CLIPBOARD selection in a requested target over a second Xlib connection, with GLib
 * watching that connection's socket. One Reader is made on first use and kept for the process.
 * Requests queue and run one at a time: each asks the owner to convert the selection onto a
 * property of a hidden window, then reads the answer at once or, for an INCR answer, chunk by
 * chunk through PropertyNotify events. A byte limit turns oversized answers into too_large, and a
 * quiet timer ends a request that stalls. The callback always runs from an idle source, never
 * inside read_clipboard or the event handling.
 */
#include "webview/clipboard_reader.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <deque>
#include <memory>
#include <utility>

namespace fw::webview {

namespace {

// A time of 0 asks with CurrentTime; limit is the largest answer in bytes that is kept.
struct Request {
    std::string target;
    guint32 time = 0;
    std::size_t limit = 0;
    ClipboardCallback done;
};

// The one reader of the process: its X connection, the window the owners
// write their answers on, and the request being answered.
class Reader {
public:
    static Reader* get() {
        // The static initialiser runs once, so a failed open is remembered as null and never tried
        // again.
        static Reader* reader = [] {
            auto* r = new Reader();
            if (!r->open()) {
                delete r;
                return static_cast<Reader*>(nullptr);
            }
            return r;
        }();
        return reader;
    }

    void add(Request r) {
        queue_.push_back(std::move(r));
        if (!busy_) next();
    }

private:
    bool open() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
        // Opens the same display that GDK uses, by name.
        dpy_ = XOpenDisplay(gdk_display_get_name(display));
        if (!dpy_) return false;
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        incr_ = XInternAtom(dpy_, "INCR", False);
        property_ = XInternAtom(dpy_, "FERROWYN_CLIPBOARD", False);
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        // A 1x1 InputOnly window placed off screen; PropertyChangeMask is what delivers the
        // PropertyNotify events that carry INCR chunks.
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWEventMask, &attrs);
        XFlush(dpy_);
        g_unix_fd_add(ConnectionNumber(dpy_), G_IO_IN, on_readable, this);
        return true;
    }

    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        static_cast<Reader*>(data)->pump();
        return G_SOURCE_CONTINUE;
    }

    // Handles every event Xlib has, read from the socket or queued already
    // (a reply read by an earlier call may have brought events along).
    void pump() {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            // Events that arrive while no request runs are read and dropped.
            if (!busy_) continue;
            if (ev.type == SelectionNotify && ev.xselection.requestor == window_) {
                on_notify(ev.xselection);
            } else if (ev.type == PropertyNotify && ev.xproperty.window == window_ &&
                       ev.xproperty.atom == property_ && ev.xproperty.state == PropertyNewValue && incr_mode_) {
                on_chunk();
            }
        }
    }

    // Runs pump once the current handler has returned, for events that Xlib
    // queued while it read a reply (the socket shows nothing new for them).
    void pump_later() {
        g_idle_add(
            [](gpointer data) {
                static_cast<Reader*>(data)->pump();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void next() {
        if (queue_.empty()) return;
        busy_ = true;
        current_ = std::move(queue_.front());
        queue_.pop_front();
        incr_mode_ = false;
        over_ = false;
        data_.clear();
        type_.clear();
        // Clearing the property first keeps a value left by an earlier, abandoned request from
        // being read as this answer.
        XDeleteProperty(dpy_, window_, property_);
        XConvertSelection(dpy_, clipboard_, XInternAtom(dpy_, current_.target.c_str(), False), property_, window_,
                          current_.time ? current_.time : CurrentTime);
        XFlush(dpy_);
        arm_quiet_timer();
        // XFlush may already have read and queued a reply that the socket will not signal again.
        pump_later();
    }

    void arm_quiet_timer() {
        if (quiet_) g_source_remove(quiet_);
        quiet_ = g_timeout_add(kClipboardQuietMs, on_quiet, this);
    }

    static gboolean on_quiet(gpointer data) {
        auto* self = static_cast<Reader*>(data);
        self->quiet_ = 0;
        // Chunks the owner still sends land on a property no one waits for;
        // the next request starts by clearing it.
        self->finish(ClipboardAnswer::Kind::failed);
        return G_SOURCE_REMOVE;
    }

    void on_notify(const XSelectionEvent& ev) {
        // Once chunks are flowing, a further SelectionNotify is ignored.
        if (incr_mode_) return;
        if (ev.property == None) return finish(ClipboardAnswer::Kind::refused);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* head = nullptr;
        // Reading zero units learns the type, and in `after` the full size in bytes, without
        // copying any data.
        if (XGetWindowProperty(dpy_, window_, property_, 0, 0, False, AnyPropertyType, &type, &format, &items,
                               &after, &head) != Success) {
            return finish(ClipboardAnswer::Kind::refused);
        }
        if (head) XFree(head);
        if (type == incr_) {
            // The answer comes in chunks; the property holds a lower bound
            // of its size. Deleting the property asks for the first chunk.
            unsigned char* v = nullptr;
            if (XGetWindowProperty(dpy_, window_, property_, 0, 1, True, incr_, &type, &format, &items, &after,
                                   &v) == Success &&
                v) {
                // Xlib hands format-32 items back as longs; if the announced lower bound is
                // already over the limit, the chunks are still read but not kept.
                if (format == 32 && items == 1) over_ = *reinterpret_cast<unsigned long*>(v) > current_.limit;
                XFree(v);
            }
            // The second read deleted the property (delete is True), which tells the owner to send
            // the first chunk.
            incr_mode_ = true;
            XFlush(dpy_);
            arm_quiet_timer();
            pump_later();
            return;
        }
        if (type == None) return finish(ClipboardAnswer::Kind::refused);
        // Here `after` is the whole answer's size, because nothing was read yet.
        if (after > current_.limit) {
            XDeleteProperty(dpy_, window_, property_);
            XFlush(dpy_);
            return finish(ClipboardAnswer::Kind::too_large);
        }
        take_property(after);
        finish(ClipboardAnswer::Kind::data);
    }

    // One chunk of an INCR answer, read and deleted in one request.
    void on_chunk() {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* v = nullptr;
        // Room is counted in 32-bit units: with a limit of 1000 and nothing kept yet it is 251
        // units, or 1004 bytes, so a chunk that crosses the limit shows up as after > 0 or as too
        // many bytes.
        const long room = over_ ? 0 : static_cast<long>((current_.limit - data_.size()) / 4 + 1);
        if (XGetWindowProperty(dpy_, window_, property_, 0, room, True, AnyPropertyType, &type, &format, &items,
                               &after, &v) != Success) {
            return finish(ClipboardAnswer::Kind::failed);
        }
        arm_quiet_timer();
        // Xlib returns format-32 items as longs in memory, hence sizeof(long).
        const std::size_t bytes = format == 32 ? items * sizeof(long) : format == 16 ? items * 2 : items;
        // An empty chunk is the owner's end marker.
        if (items == 0 && after == 0) {
            // The empty chunk ends the answer.
            if (v) XFree(v);
            XFlush(dpy_);
            return finish(over_ ? ClipboardAnswer::Kind::too_large : ClipboardAnswer::Kind::data);
        }
        // The chunk is deleted here even when it was not read in full, so that the owner goes on
        // sending and the transfer can reach its empty end chunk.
        if (after > 0 || data_.size() + bytes > current_.limit) {
            // Beyond the limit: read to the end and dropped, so that the
            // owner finishes its answer.
            over_ = true;
            data_ = std::string();
            XDeleteProperty(dpy_, window_, property_);
        } else if (v && format == 8) {
            if (type_.empty()) type_ = atom_name(type);
            data_.append(reinterpret_cast<const char*>(v), items);
        }
        if (v) XFree(v);
        XFlush(dpy_);
        pump_later();
    }

    std::string atom_name(Atom a) {
        std::string out;
        if (a == None) return out;
        if (char* name = XGetAtomName(dpy_, a)) {
            out = name;
            XFree(name);
        }
        return out;
    }

    // Appends the property's `size` bytes to the answer and deletes it.
    void take_property(unsigned long size) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* v = nullptr;
        // Rounds the byte size up to 32-bit units and adds one: a size of 10 reads 4 units, or 16
        // bytes.
        if (XGetWindowProperty(dpy_, window_, property_, 0, static_cast<long>((size + 3) / 4 + 1), True,
                               AnyPropertyType, &type, &format, &items, &after, &v) != Success) {
            return;
        }
        if (type_.empty() && type != None) {
            char* name = XGetAtomName(dpy_, type);
            if (name) {
                type_ = name;
                XFree(name);
            }
        }
        if (v) {
            // A format-32 ATOM answer, such as a TARGETS list, is given back as atom names, one
            // per line.
            if (format == 32 && type == XA_ATOM) {
                // A list of atoms (TARGETS) as their names, one a line.
                const auto* atoms = reinterpret_cast<const Atom*>(v);
                for (unsigned long i = 0; i < items; ++i) {
                    char* name = XGetAtomName(dpy_, atoms[i]);
                    if (!name) continue;
                    data_ += name;
                    data_ += '\n';
                    XFree(name);
                }
            } else if (format == 8) {
                data_.append(reinterpret_cast<const char*>(v), items);
            } else if (format == 16) {
                data_.append(reinterpret_cast<const char*>(v), items * 2);
            }
            XFree(v);
        }
    }

    void finish(ClipboardAnswer::Kind kind) {
        // The busy check makes a late timer or a second finish for the same request do nothing.
        if (!busy_) return;
        if (quiet_) g_source_remove(quiet_);
        quiet_ = 0;
        // Only a data answer carries bytes, but the type name is passed on for every kind.
        ClipboardAnswer answer{kind, kind == ClipboardAnswer::Kind::data ? std::move(data_) : std::string(),
                               std::move(type_)};
        type_ = std::string();
        data_ = std::string();
        incr_mode_ = false;
        busy_ = false;
        // The callback runs on a later turn of the loop: it may start the
        // next request, which must not begin inside this one's handling.
        auto* call = new std::pair<ClipboardCallback, ClipboardAnswer>(std::move(current_.done), std::move(answer));
        g_idle_add(
            [](gpointer data) {
                std::unique_ptr<std::pair<ClipboardCallback, ClipboardAnswer>> c(
                    static_cast<std::pair<ClipboardCallback, ClipboardAnswer>*>(data));
                c->first(std::move(c->second));
                return G_SOURCE_REMOVE;
            },
            call);
        // The next queued request starts now, before this request's callback has run.
        next();
    }

    Display* dpy_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = None, incr_ = None, property_ = None;
    std::deque<Request> queue_;
    Request current_;
    bool busy_ = false;
    bool incr_mode_ = false;
    bool over_ = false;
    std::string data_;
    std::string type_;
    guint quiet_ = 0;
};

}  // namespace

bool clipboard_reader_available() { return Reader::get() != nullptr; }

void read_clipboard(const std::string& target, guint32 time, std::size_t limit, ClipboardCallback done) {
    Reader* reader = Reader::get();
    // Without a reader every request fails, still from an idle source, so `done` never runs inside
    // this call.
    if (!reader) {
        auto* cb = new ClipboardCallback(std::move(done));
        g_idle_add(
            [](gpointer data) {
                std::unique_ptr<ClipboardCallback> c(static_cast<ClipboardCallback*>(data));
                (*c)(ClipboardAnswer{ClipboardAnswer::Kind::failed, {}, {}});
                return G_SOURCE_REMOVE;
            },
            cb);
        return;
    }
    reader->add(Request{target, time, limit, std::move(done)});
}

// Splits a TARGETS answer on newlines and skips empty pieces: "A\n\nB\n" gives A and B.
std::vector<std::string> clipboard_target_names(const std::string& answer) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < answer.size()) {
        const std::size_t end = answer.find('\n', at);
        const std::size_t stop = end == std::string::npos ? answer.size() : end;
        if (stop > at) names.push_back(answer.substr(at, stop - at));
        at = stop + 1;
    }
    return names;
}

}  // namespace fw::webview
