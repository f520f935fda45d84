// A stand-in for another program's top-level window: x11window_helper TITLE MODE LOG
// maps a window titled TITLE, prints "ready", and appends a line to LOG for every
// request to close it. MODE "close" closes on the first request; "stay" never does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const char* title = argv[1];
    const bool closes = std::strcmp(argv[2], "close") == 0;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return 3;
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 100, 0, 0, 0);
    XStoreName(dpy, w, title);
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False),
                    XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title),
                    static_cast<int>(std::strlen(title)));
    Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, w, &del, 1);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == ClientMessage && static_cast<Atom>(ev.xclient.data.l[0]) == del) {
            if (FILE* log = std::fopen(argv[3], "a")) {
                std::fputs("close\n", log);
                std::fclose(log);
            }
            if (closes) {
                XDestroyWindow(dpy, w);
                XCloseDisplay(dpy);
                return 0;
            }
        }
    }
}
