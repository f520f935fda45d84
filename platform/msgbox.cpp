/*
 * Passes message boxes and file dialogs to the installed handlers. Without one, a box goes to
 * standard error and a file dialog counts as cancelled. The mutex guards the two handler slots,
 * not the running of a handler.
 */
#include "platform/msgbox.h"

#include <cstdio>
#include <mutex>

#include "platform/error.h"
#include "platform/textcodec.h"

namespace platform {
namespace {

std::mutex g_mutex;
MessageBoxFn g_box;
OpenFileDialogFn g_open;

}  // namespace

int DefaultMessageBoxAnswer(unsigned flags) {
    // The mask drops the icon and modality bits: kMbYesNo | kMbIconQuestion is 0x24, which leaves
    // 0x4.
    switch (flags & kMbTypeMask) {
        case kMbYesNo:
            return kIdYes;
        default:
            return kIdOk;
    }
}

int ConsoleMessageBox(const std::string& text, const std::string& title, unsigned flags) {
    // Box texts carry names from servers and archives: each line is escaped, so
    // that no byte of them can drive the terminal.
    std::string out = Printable(ToDisplayUtf8(title)) + ": ";
    const std::string shown = ToDisplayUtf8(text);
    // Split before escaping, because Printable would escape the line breaks too.
    for (size_t pos = 0;;) {
        const size_t end = shown.find('\n', pos);
        out += Printable(shown.substr(pos, end == std::string::npos ? end : end - pos));
        if (end == std::string::npos)
            break;
        out += '\n';
        pos = end + 1;
    }
    std::fprintf(stderr, "%s\n", out.c_str());
    return DefaultMessageBoxAnswer(flags);
}

int MessageBox(const std::string& text, const std::string& title, unsigned flags) {
    MessageBoxFn fn;
    {
        // Copied so that the lock is gone before the call: a handler that sets a handler itself
        // would otherwise deadlock on this non-recursive mutex.
        std::lock_guard lock(g_mutex);
        fn = g_box;
    }
    return fn ? fn(text, title, flags) : ConsoleMessageBox(text, title, flags);
}

MessageBoxFn SetMessageBoxHandler(MessageBoxFn fn) {
    std::lock_guard lock(g_mutex);
    std::swap(fn, g_box);
    return fn;
}

bool OpenFileDialog(const std::string& title, const std::string& filter,
                    const std::string& initial_name, std::string& path) {
    OpenFileDialogFn fn;
    {
        std::lock_guard lock(g_mutex);
        fn = g_open;
    }
    return fn ? fn(title, filter, initial_name, path) : false;
}

OpenFileDialogFn SetOpenFileDialogHandler(OpenFileDialogFn fn) {
    std::lock_guard lock(g_mutex);
    // `fn` now holds the previous handler. Installing an empty one makes OpenFileDialog return
    // false with `path` untouched.
    std::swap(fn, g_open);
    return fn;
}

}  // namespace platform
