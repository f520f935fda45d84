// The application object: runs the main dialog, and the process ends with it.
#pragma once

#include <string>

class CORVUpgradeApp {
  public:
    // Runs the main dialog modally; returns false (there is no further message
    // loop: the process ends when the dialog has ended). When Start ran the game,
    // watches it for a moment first: a game that ends at once with an error is
    // reported instead of leaving the player with nothing on screen.
    bool InitInstance();

    // What the run came to, for the log's last line.
    const std::string& Outcome() const { return outcome_; }

    // Ends the process after the dialog: a running patch worker is told to stop
    // and given a moment to leave its files whole; nothing it may still touch is
    // destroyed, because the process ends without running destructors. The run
    // log's section ends with `outcome`.
    [[noreturn]] static void EndProcess(int code, const std::string& outcome = "ended");

  private:
    std::string outcome_ = "ended";
};
