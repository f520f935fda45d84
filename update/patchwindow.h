// What the patch worker asks of the main window. Implemented by the main dialog
// (app/), which runs each call on the UI thread and returns only when it has
// been handled there, and by orv-patch, which prints instead of drawing.
#pragma once

#include <string>

#include "platform/error.h"

class CUpgrade;

// ShowControl commands (the original platform's values).
enum : int { kSwHide = 0, kSwShowNormal = 1 };

// The box that offers to try a step again: its flag and the answer that asks for it
// (the original platform's MB_RETRYCANCEL and IDRETRY). The second button reads
// "Close" and answers platform::kIdCancel.
constexpr unsigned kMbRetryClose = 0x5;
constexpr int kIdRetry = 4;

// The reason of a failure as one short line for a box: at most kReasonLineMax bytes,
// its start cut off (the cause is at the end) and never inside a UTF-8 character.
constexpr size_t kReasonLineMax = 160;
std::string ReasonLine(const platform::Error& reason);

class IPatchWindow {
  public:
    virtual ~IPatchWindow() = default;

    // The list built by CheckForUpdates; read-only while the worker runs.
    virtual const CUpgrade& Upgrade() const = 0;

    // Progress bars 1001 (files) and 1007 (current download, range 0..32).
    virtual void SetProgressRange(int id, int lowest, int highest) = 0;
    virtual void SetProgressPos(int id, int pos) = 0;
    // Repaints a control at once.
    virtual void UpdateControl(int id) = 0;
    // kSwShowNormal or kSwHide.
    virtual void ShowControl(int id, int command) = 0;
    // A box without owner; returns the button pressed.
    virtual int MessageBox(const std::string& text, const std::string& title, unsigned flags) = 0;
    // Ends the main dialog's modal run with `result` (the launcher then exits).
    virtual void EndDialog(int result) = 0;
    // g_szStatusText has just been replaced. The window draws it on its timer and
    // needs nothing here; a headless front end prints it.
    virtual void StatusTextChanged() {}

    // A step failed in a way that may pass when it is tried again: the server could
    // not be reached, a file did not arrive. Shows `text` with the reason as one
    // short line under it (ReasonLine), in a system-modal box titled with the
    // caption that offers Retry beside Close, through MessageBox. True when the
    // player chose Retry: the caller then runs the same step again. On false the
    // caller goes on as after the plain box (the window stays with Close only).
    virtual bool OfferRetry(const std::string& text, const platform::Error& reason);

    // The run has ended and let the installation go (on the worker's thread). A
    // window that did not come to Start offers to run the whole check again.
    virtual void RunEnded() {}
};
