// What the patch worker asks of the main window. Implemented by the main dialog
// (app/), which runs each call on the UI thread and returns only when it has
// been handled there, and by orv-patch, which prints instead of drawing.
#pragma once

#include <string>

class CUpgrade;

// ShowControl commands (the original platform's values).
enum : int { kSwHide = 0, kSwShowNormal = 1 };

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
};
