// Process-wide state shared by the update pipeline and the main window. Defined
// here so that the headless orv-patch links without the window; the main window
// (app/) reads and writes the same objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

// Control IDs of the main dialog that the update pipeline addresses.
enum : int {
    kIdDialog = 0,  // the main window itself (notice layout)
    kIdClose = 2,
    kIdBrowser = 1000,
    kIdProgTotal = 1001,
    kIdStart = 1003,
    kIdConfig = 1004,
    kIdServer = 1005,
    kIdLanguageCombo = 1006,
    kIdProgFile = 1007,
    kIdLanguageButton = 1008,
};

// 1 while downloads may proceed; the window's close handler sets it to 0.
extern std::atomic<int> g_bPatchActive;

// Set by a NOTIC line of the manifest; cleared by the start-up sequence.
extern int g_bHasNotice;
constexpr int kNoticeUrlSize = 1024;
extern char g_szNoticeUrl[kNoticeUrlSize];

// Window metrics. The window sets the skin and button sizes again when it is
// created; the fixed values are here too so that the notice layout has them
// without a window.
extern int g_nSkinWidth, g_nSkinHeight;
extern int g_nStartBtnWidth, g_nStartBtnHeight;
extern int g_nConfigBtnWidth, g_nConfigBtnHeight;
extern int g_nCloseBtnWidth, g_nCloseBtnHeight;
extern int g_nNoticeWidth, g_nNoticeHeight;
extern int g_nStatusX, g_nStatusY;

// The status line. The worker and the Start handler write it, the window's timer
// reads it; every access holds g_StatusTextLock so that a half-copied text is
// never drawn. Prefer the two helpers below.
constexpr int kStatusTextSize = 512;
extern char g_szStatusText[kStatusTextSize];
extern std::mutex g_StatusTextLock;

// Replaces the status text (cut to fit, always NUL-terminated).
void SetStatusText(const char* text);
// Copies the status text into `out` (at most size - 1 characters and a NUL).
void GetStatusText(char* out, size_t size);
