// The configuration dialog: the game options of Config.bin and the music and
// sound-effect lists, edited on a working copy and written back on Save.
#pragma once

#include <string>

#include "app/dialogframework.h"

class QListWidget;
class CORVUpgradeDlg;

// Control IDs of the dialog's template.
enum ConfigureDlgId : int {
    kIdSave = 3,
    kIdCancelButton = dlg::kIdCancel,
    kIdInitialize = 4,
    kIdMusicVolume = 1001,
    kIdSoundVolume = 1002,
    kIdBright = 1003,
    kIdMusicNames = 1011,
    kIdEffectMin = 1012,
    kIdEffectMax = 1013,
    kIdBrowseMusic = 1014,
    kIdMusicFiles = 1015,
    kIdCursorImage = 1016,
    kIdCursorSystem = 1022,
    kIdSoundNames = 1023,
    kIdSoundFiles = 1024,
    kIdBrowseSound = 1025,
    kIdModeFull = 1026,
    kIdModeWindowed = 1027,
    kIdDemoOff = 1028,
    kIdDemoOn = 1029,
    kIdTextureCompressed = 1032,
    kIdTextureUncompressed = 1033,
    kIdRotateStraight = 1034,
    kIdRotateReverse = 1035,
    kIdKeyAction = 1036,
    kIdKeyChatting = 1037,
    kIdResolution0 = 1039,  // first of the Resolution group
    kIdResolution1 = 1005,
    kIdResolution2 = 1008,
    kIdResolution3 = 1040,
    kIdResolution4 = 1041,
    kIdResolution5 = 1042,
    kIdResolution6 = 1046,  // 6 to 9: zero-sized, never shown
    kIdResolution7 = 1047,
    kIdResolution8 = 1048,
    kIdResolution9 = 1049,
};

class CConfigureDlg : public dlg::CDialog {
    Q_OBJECT
  public:
    // Without a parent the dialog belongs to the launcher's main window.
    explicit CConfigureDlg(QWidget* parent = nullptr);
    ~CConfigureDlg() override;

    // Handlers.
    void OnSave();
    void OnInitialize();
    void OnSelchangeMusicFile();
    void OnBrowseMusic();
    void OnBrowseSound();

    // Refills the four list boxes from GameConfig; leaves no row selected.
    void RefreshLists();

    // Replaces the music list with the name/file pairs of Music.ini, if it exists.
    static void ReadMusicIni();

    // The template the dialog is built from (tests check the layout against it).
    static const dlg::DialogTemplate& Template();

    // Working copy of the options, in the game's order.
    int m_nEffect;
    int m_nMusicVolume;
    int m_nResolution;
    int m_nSoundVolume;
    int m_nBright;
    int m_nCursor;
    int m_nMode;
    int m_nDemo;
    int m_nResolutionFlag;
    int m_nKeyType;
    int m_nTexture;
    int m_nRotate;
    int m_nLevel;

  protected:
    int OnCreate() override;
    bool OnInitDialog() override;
    void DoDataExchange(dlg::DataExchange& dx) override;
    QWidget* CreateCustomControl(const dlg::ControlTemplate& c) override;

  private:
    struct BrowseTarget;
    void Browse(const BrowseTarget& target);
    QListWidget* List(int id) const;
};

// The Config button of the main window: stores the server choice, saves, and runs
// the configuration dialog. The launcher's main() makes it the button's action.
void OpenConfigureDialog(CORVUpgradeDlg& mainDlg);
