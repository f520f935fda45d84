// The one way the system shows a message box; tests replace it.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Flags (the values of the original platform, so that tests can compare them).
enum : unsigned {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbYesNo = 0x4,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
    kMbSystemModal = 0x1000,
    kMbTypeMask = 0xF,
};

// Answers.
enum : int { kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7 };

using MessageBoxFn =
    std::function<int(const std::string& text, const std::string& title, unsigned flags)>;

// Shows a box without owner and returns the button pressed. Texts are in the
// settings files' encoding (UTF-8 or code page 949) and are decoded for display.
int MessageBox(const std::string& text, const std::string& title, unsigned flags);

// Replaces the handler; returns the previous one. The default handler, used where
// no GUI has installed its own, writes "title: text" to standard error and answers
// with the box's first button.
MessageBoxFn SetMessageBoxHandler(MessageBoxFn fn);

// The default answer for a box of these flags: its first button.
int DefaultMessageBoxAnswer(unsigned flags);

// The box without a GUI, as the default handler shows it: writes "title: text" to
// standard error and returns DefaultMessageBoxAnswer(flags).
int ConsoleMessageBox(const std::string& text, const std::string& title, unsigned flags);

// Open-file dialog: returns true with the chosen path in `path`, false on cancel.
// `initial_name` is the pattern shown as the initial file name, `filter` the one
// filter in "Description|pattern" form.
using OpenFileDialogFn = std::function<bool(const std::string& title, const std::string& filter,
                                            const std::string& initial_name, std::string& path)>;
bool OpenFileDialog(const std::string& title, const std::string& filter,
                    const std::string& initial_name, std::string& path);
OpenFileDialogFn SetOpenFileDialogHandler(OpenFileDialogFn fn);

}  // namespace platform
