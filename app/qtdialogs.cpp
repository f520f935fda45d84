/*
 * Answers the platform layer's requests for message boxes and files with Qt dialogs, turning its
 * flags into icons and buttons and Qt's result back into its ids. InstallQtDialogHandlers
 * registers ShowBox and ShowOpenFile; both ask CanShowWindows first, then build and run the dialog
 * through CallOnUiThread. SuppressDialogs sets a flag that is read at the start of each request,
 * so the handlers stay installed and later requests take the path without a window.
 */
#include "app/qtdialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QMessageBox>
#include <atomic>

#include "app/skin.h"
#include "app/workerthreads.h"
#include "platform/msgbox.h"
#include "platform/textcodec.h"
#include "update/patchwindow.h"

namespace {

// Atomic because requests can come from worker threads while another thread sets it.
std::atomic<bool> g_suppressed{false};

QString Display(const std::string& text) {
    return QString::fromStdString(platform::ToDisplayUtf8(text));
}

bool CanShowWindows() {
    if (g_suppressed || !qApp)
        return false;
    const QString platformName = QGuiApplication::platformName();
    return platformName != QLatin1String("offscreen") && platformName != QLatin1String("minimal");
}

int ShowBox(const std::string& text, const std::string& title, unsigned flags) {
    if (!CanShowWindows())
        return platform::ConsoleMessageBox(text, title, flags);
    // The lambda can capture by reference because the caller waits here until the box is answered,
    // which keeps its strings alive.
    return dlg::CallOnUiThread(qApp, [&]() -> int {
        QMessageBox box;
        box.setWindowTitle(Display(title));
        box.setText(Display(text));
        box.setWindowIcon(QIcon(QString::fromLatin1(kWindowIcon)));
        // The icon is one value held in bits 4 to 7, not a set of separate flags, so the field is
        // masked out and compared whole.
        switch (flags & 0xF0) {
            case platform::kMbIconError:
                box.setIcon(QMessageBox::Critical);
                break;
            case platform::kMbIconQuestion:
                box.setIcon(QMessageBox::Question);
                break;
            case platform::kMbIconWarning:
                box.setIcon(QMessageBox::Warning);
                break;
            case platform::kMbIconInformation:
                box.setIcon(QMessageBox::Information);
                break;
            default:
                break;
        }
        switch (flags & platform::kMbTypeMask) {
            case platform::kMbYesNo:
                box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
                break;
            case platform::kMbOkCancel:
                box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
                break;
            case kMbRetryClose:
                box.setStandardButtons(QMessageBox::Retry | QMessageBox::Close);
                box.setDefaultButton(QMessageBox::Retry);
                // Escape or the window's close mark then counts as Close, which goes back to the
                // caller as kIdCancel.
                box.setEscapeButton(QMessageBox::Close);
                break;
            default:
                box.setStandardButtons(QMessageBox::Ok);
                break;
        }
        box.setWindowModality(Qt::ApplicationModal);
        if (flags & platform::kMbSystemModal)
            box.setWindowFlag(Qt::WindowStaysOnTopHint);
        switch (box.exec()) {
            case QMessageBox::Yes:
                return platform::kIdYes;
            case QMessageBox::No:
                return platform::kIdNo;
            case QMessageBox::Cancel:
            case QMessageBox::Close:
                return platform::kIdCancel;
            case QMessageBox::Retry:
                return kIdRetry;
            default:
                return platform::kIdOk;
        }
    });
}

bool ShowOpenFile(const std::string& title, const std::string& filter,
                  const std::string& initialName, std::string& path) {
    if (!CanShowWindows())
        return false;
    return dlg::CallOnUiThread(qApp, [&]() -> bool {
        // "Description|pattern" becomes Qt's "Description (pattern)".
        QString qtFilter = Display(filter);
        const int bar = qtFilter.indexOf('|');
        // "Images|*.png;*.jpg" becomes "Images (*.png *.jpg)", as Qt separates patterns with
        // spaces; a filter without a bar is passed on unchanged.
        if (bar >= 0)
            qtFilter = qtFilter.left(bar) + " (" + qtFilter.mid(bar + 1).replace(';', ' ') + ")";
        QFileDialog dialog(nullptr, Display(title), QString(), qtFilter);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        if (!initialName.empty())
            dialog.selectFile(Display(initialName));
        // On cancel `path` keeps the value the caller gave it.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return false;
        path = dialog.selectedFiles().first().toStdString();
        return true;
    });
}

}  // namespace

void InstallQtDialogHandlers() {
    platform::SetMessageBoxHandler(ShowBox);
    platform::SetOpenFileDialogHandler(ShowOpenFile);
}

void SuppressDialogs() {
    g_suppressed = true;
}
