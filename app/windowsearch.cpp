/*
 * Looks up windows by title and asks them to close, with an X connection opened and closed inside
 * each call. A search tries the root's _NET_CLIENT_LIST first and walks the window tree when that
 * yields no match. The two entry points share nothing but the window id, so a window may vanish
 * between finding and closing it.
 */
#include "app/windowsearch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace x11win {
namespace {

// Windows vanish while we look at them; such errors are expected and harmless.
int IgnoreXError(Display*, XErrorEvent*) {
    return 0;
}

// Xlib's error handler belongs to the whole process, not to one display, so it is replaced only
// while the connection lives. It is put back after XCloseDisplay, because closing can still
// deliver errors of earlier requests.
class Connection {
  public:
    Connection() {
        const char* name = std::getenv("DISPLAY");
        if (name && *name) {
            previous_ = XSetErrorHandler(IgnoreXError);
            dpy_ = XOpenDisplay(nullptr);
            if (!dpy_)
                XSetErrorHandler(previous_);
        }
    }
    ~Connection() {
        if (dpy_) {
            XCloseDisplay(dpy_);
            XSetErrorHandler(previous_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return dpy_; }

  private:
    Display* dpy_ = nullptr;
    XErrorHandler previous_ = nullptr;
};

// Raw bytes of a property, or false when the window has none.
bool ReadProperty(Display* dpy, Window w, Atom property, Atom type, std::string& out) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 4096 asks for at most 16384 bytes of property data. A
    // missing property also returns Success, and only the type None tells it apart.
    if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &actualType, &format, &count,
                           &after, &data) != Success ||
        actualType == None) {
        if (data)
            XFree(data);
        return false;
    }
    out.assign(reinterpret_cast<char*>(data), count * (format / 8));
    XFree(data);
    return true;
}

// WM_NAME counts only when _NET_WM_NAME cannot be read; a readable _NET_WM_NAME that differs
// settles the answer as false.
bool HasTitle(Display* dpy, Window w, const std::string& title) {
    std::string name;
    const Atom netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    if (ReadProperty(dpy, w, netWmName, utf8, name))
        return name == title;
    if (ReadProperty(dpy, w, XA_WM_NAME, AnyPropertyType, name))
        return name == title;
    return false;
}

std::vector<Window> Children(Display* dpy, Window w) {
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    // A failed query leaves the list empty, so a window that vanished simply ends its branch of
    // the search.
    if (XQueryTree(dpy, w, &root, &parent, &kids, &n) && kids) {
        out.assign(kids, kids + n);
        XFree(kids);
    }
    return out;
}

// Top-level windows sit below the root, or below a window manager's frame.
Window SearchTree(Display* dpy, Window w, const std::string& title, int depth) {
    for (Window child : Children(dpy, w)) {
        if (HasTitle(dpy, child, title))
            return child;
        // Called with depth 3 on the root, the search tests the root's children at 3, their
        // children at 2 and the next level at 1, where it stops.
        if (depth > 1) {
            if (Window found = SearchTree(dpy, child, title, depth - 1))
                return found;
        }
    }
    return 0;
}

}  // namespace

unsigned long FindTopLevelWindow(const std::string& title) {
    Connection conn;
    Display* dpy = conn.get();
    if (!dpy)
        return 0;
    const Window root = DefaultRootWindow(dpy);
    std::string list;
    const Atom clientList = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
    if (ReadProperty(dpy, root, clientList, XA_WINDOW, list)) {
        // Format-32 items come back as longs.
        const size_t n = list.size() / sizeof(long);
        for (size_t i = 0; i < n; ++i) {
            long id = 0;
            std::memcpy(&id, list.data() + i * sizeof(long), sizeof id);
            if (HasTitle(dpy, static_cast<Window>(id), title))
                return static_cast<unsigned long>(id);
        }
    }
    return SearchTree(dpy, root, title, 3);
}

bool CloseTopLevelWindow(unsigned long window) {
    Connection conn;
    Display* dpy = conn.get();
    if (!dpy || !window)
        return false;
    XWindowAttributes attrs;
    // This round trip detects a window that is gone; XSendEvent alone would not, since its errors
    // arrive later and are ignored.
    if (!XGetWindowAttributes(dpy, window, &attrs))
        return false;
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &ev);
    // Waits until the server has handled the event before the connection closes. True therefore
    // means the request was sent, not that the window has closed.
    XSync(dpy, False);
    return true;
}

}  // namespace x11win
