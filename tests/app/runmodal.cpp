#include "tests/app/runmodal.h"

#include <QTimer>

namespace dialogtest {

int RunModal(dlg::CDialog& dialog, const std::function<void()>& script, int endWith) {
    // A timer of this call, not a queued call: when the dialog ends before its loop,
    // the script must not run later, in whatever loop comes next.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (script)
            script();
        if (!dialog.IsEnded())
            dialog.EndDialog(endWith);
    });
    timer.start(0);
    return dialog.DoModal();
}

}  // namespace dialogtest
