// A private X server (Xvfb) for tests that need real X11 windows.
#pragma once

#include <QProcess>
#include <string>

namespace apptest {

class Xvfb {
  public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":N", or "" when no server could be started (Xvfb missing).
    const std::string& display() const { return display_; }

  private:
    QProcess process_;
    std::string display_;
};

}  // namespace apptest
