/* mapwait DISPLAY TITLE TIMEOUT_MS PROGRAM [ARGS...]
 *
 * Starts PROGRAM and waits until a viewable top-level window titled TITLE is on
 * DISPLAY (a server without a window manager: the root's children). Prints
 * "mapped MS" (milliseconds from the start) and the program's process id as
 * "pid N", then leaves the program running; exits 1 when no window came in time.
 *
 * mapwait close DISPLAY TITLE
 *
 * Asks every such window to close (WM_DELETE_WINDOW, as a window manager's close
 * does); exits 1 when there was none. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static int Ignore(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

static void Close(Display* dpy, Window w) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
}

/* The viewable top-level windows titled `title`; each is closed when `close`. */
static int Mapped(Display* dpy, const char* title, int close) {
    Window root, parent, *kids = NULL;
    unsigned n = 0;
    int found = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n))
        return 0;
    for (unsigned i = 0; i < n && (close || !found); ++i) {
        XWindowAttributes a;
        char* name = NULL;
        if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable)
            continue;
        if (XFetchName(dpy, kids[i], &name) && name) {
            if (strcmp(name, title) == 0) {
                ++found;
                if (close)
                    Close(dpy, kids[i]);
            }
            XFree(name);
        }
    }
    if (kids)
        XFree(kids);
    XFlush(dpy);
    return found;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "close") == 0) {
        XSetErrorHandler(Ignore);
        Display* dpy = XOpenDisplay(argv[2]);
        if (!dpy)
            return 2;
        const int closed = Mapped(dpy, argv[3], 1);
        XCloseDisplay(dpy);
        return closed ? 0 : 1;
    }
    if (argc < 5) {
        fprintf(stderr, "usage: mapwait DISPLAY TITLE TIMEOUT_MS PROGRAM [ARGS...]\n");
        return 2;
    }
    XSetErrorHandler(Ignore);
    Display* dpy = XOpenDisplay(argv[1]);
    if (!dpy) {
        fprintf(stderr, "mapwait: cannot open %s\n", argv[1]);
        return 2;
    }
    const double timeout = atof(argv[3]);
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        /* The program's output is not ours: a reader of ours waits for our end only. */
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
        setenv("DISPLAY", argv[1], 1);
        execv(argv[4], argv + 4);
        _exit(127);
    }
    printf("pid %d\n", (int)pid);
    fflush(stdout);
    while (Now() - start < timeout) {
        if (Mapped(dpy, argv[2], 0)) {
            printf("mapped %.0f\n", Now() - start);
            return 0;
        }
        const struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
    }
    return 1;
}
