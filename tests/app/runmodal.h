// Running a dialog of the dialog layer modally under a test's script; shared by the
// launcher window's and the configuration dialog's tests.
#pragma once

#include <functional>

#include "app/dialogframework.h"

namespace dialogtest {

// Result the guard gives a dialog that a script left open.
constexpr int kStuck = 4711;

// Runs `dialog` modally; `script` runs inside the modal loop once the dialog is up,
// and never after DoModal has returned (a dialog that ends during its start-up
// skips it). A dialog still open when the script returns is ended with `endWith`,
// so that no test can hang on it. Returns what DoModal returned.
int RunModal(dlg::CDialog& dialog, const std::function<void()>& script, int endWith = kStuck);

}  // namespace dialogtest
