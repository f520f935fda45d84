// The application object: runs the main dialog, and the process ends with it.
#pragma once

class CORVUpgradeApp {
  public:
    // Runs the main dialog modally; returns false (there is no further message
    // loop: the process ends when the dialog has ended).
    bool InitInstance();

    // Ends the process after the dialog: a running patch worker is told to stop
    // and given a moment to leave its files whole; nothing it may still touch is
    // destroyed, because the process ends without running destructors.
    [[noreturn]] static void EndProcess(int code);
};
