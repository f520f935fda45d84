// The moves of the notice layout (a NOTIC line of the manifest). Implemented by
// the main dialog (app/); the calls come from CheckForUpdates on the UI thread.
#pragma once

// SetWindowPos flags (the original platform's values).
enum : unsigned {
    kSwpNoMove = 0x0002,
    kSwpNoZOrder = 0x0004,
    kSwpShowWindow = 0x0040,
};

class INoticeLayout {
  public:
    virtual ~INoticeLayout() = default;

    // Moves and sizes control `id` of the dialog, or the dialog itself when id is
    // kIdDialog. Without kSwpNoZOrder the window goes on top of its siblings;
    // kSwpShowWindow also shows it; kSwpNoMove keeps the position (x, y unused).
    virtual void SetWindowPos(int id, int x, int y, int cx, int cy, unsigned flags) = 0;

    // The web view (control 1000): drop its border style.
    virtual void RemoveBrowserBorder() = 0;
    // The web view: move and size it, repainting it.
    virtual void MoveBrowser(int x, int y, int cx, int cy) = 0;
};

// Moves the controls and the window into the notice layout (the metrics of
// launcherstate.h: status line, bars, buttons, language list, web view and the
// window's size, shown) and sets the status line's position and the notice view's
// size. Writes neither the notice flag nor its address. `window` may be null: then
// only the metrics change.
void LayOutForNotice(INoticeLayout* window);
