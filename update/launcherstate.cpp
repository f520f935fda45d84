/*
 * Holds the starting values of the shared state and copies the status line in and out under one
 * lock.
 */
#include "update/launcherstate.h"

#include <cstdio>

// While this is 0, as at the start, CGetHttp ends its downloads as cancelled.
std::atomic<int> g_bPatchActive{0};

int g_bHasNotice = 0;
char g_szNoticeUrl[kNoticeUrlSize] = "";

int g_nSkinWidth = 614, g_nSkinHeight = 467;
int g_nStartBtnWidth = 98, g_nStartBtnHeight = 56;
int g_nConfigBtnWidth = 71, g_nConfigBtnHeight = 26;
int g_nCloseBtnWidth = 71, g_nCloseBtnHeight = 26;
int g_nNoticeWidth = 0, g_nNoticeHeight = 0;
int g_nStatusX = 0, g_nStatusY = 0;

char g_szStatusText[kStatusTextSize] = "";
std::mutex g_StatusTextLock;

void SetStatusText(const char* text) {
    std::lock_guard lock(g_StatusTextLock);
    // Null empties the line; of 600 bytes the first 511 are kept.
    std::snprintf(g_szStatusText, sizeof g_szStatusText, "%s", text ? text : "");
}

void GetStatusText(char* out, size_t size) {
    if (size == 0)
        return;
    std::lock_guard lock(g_StatusTextLock);
    std::snprintf(out, size, "%s", g_szStatusText);
}
