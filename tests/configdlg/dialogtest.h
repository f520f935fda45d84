// Helpers for driving the configuration dialog in tests.
#pragma once

#include <string>
#include <vector>

#include "configdlg/configuredlg.h"
#include "platform/msgbox.h"
#include "tests/app/runmodal.h"

class QListWidget;

namespace configdlg_test {

using dialogtest::kStuck;
using dialogtest::RunModal;

// The file dialog of the platform layer, scripted for its lifetime: each call is
// recorded and answered from `answers` in turn (then cancelled).
class ScriptedFileDialog {
  public:
    struct Call {
        std::string title, filter, initial;
    };
    struct Answer {
        bool ok;
        std::string path;
    };
    explicit ScriptedFileDialog(std::vector<Answer> answers);
    ~ScriptedFileDialog();
    const std::vector<Call>& calls() const { return calls_; }

  private:
    std::vector<Call> calls_;
    std::vector<Answer> answers_;
    size_t next_ = 0;
    platform::OpenFileDialogFn previous_;
};

// Config.bin field `i` as stored on disk (little-endian signed 16 bits).
int ConfigField(const std::string& configBin, int i);

// Selects `row` of a list box as a user would (click).
void ClickRow(QListWidget* list, int row);

// Index of the checked button of the radio group that starts at `ids[0]`; -1 if none.
int CheckedIndex(const CConfigureDlg& dialog, const std::vector<int>& ids);

// Puts `n` music (or sound) entries "name<i>" / "/music/<i>.mp3" into GameConfig.
void FillMusic(int n);
void FillSound(int n);

}  // namespace configdlg_test
