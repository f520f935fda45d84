/*
 * Places the dialog's controls for a notice at fixed offsets from g_nSkinWidth and g_nSkinHeight,
 * which must hold their values before the call.
 */
#include "update/noticelayout.h"

#include "update/launcherstate.h"

void LayOutForNotice(INoticeLayout* window) {
    g_nNoticeWidth = 602;
    g_nNoticeHeight = 373;
    const int w = g_nSkinWidth, h = g_nSkinHeight;
    if (window)
        window->SetWindowPos(kIdStart, 15, h - 69, g_nStartBtnWidth, g_nStartBtnHeight,
                             kSwpNoZOrder);
    g_nStatusY = h - 62;
    g_nStatusX = 125;
    if (!window)
        return;
    // Both bars end at w - 175, 14 pixels short of the column at w - 161: with w = 800, 625 and
    // 639.
    window->SetWindowPos(kIdProgTotal, 125, h - 38, w - 300, 8, kSwpShowWindow);
    window->SetWindowPos(kIdProgFile, 125, h - 23, w - 300, 8, kSwpShowWindow);
    window->SetWindowPos(kIdLanguageCombo, w - 161, h - 69, g_nConfigBtnWidth + 79, 1000,
                         kSwpNoZOrder);
    window->SetWindowPos(kIdConfig, w - 161, h - 39, g_nConfigBtnWidth, g_nConfigBtnHeight,
                         kSwpNoZOrder);
    window->SetWindowPos(kIdClose, w - 161 + 79, h - 39, g_nCloseBtnWidth, g_nCloseBtnHeight,
                         kSwpNoZOrder);
    window->RemoveBrowserBorder();
    // The size repeats g_nNoticeWidth and g_nNoticeHeight above, so change them together.
    window->MoveBrowser((w - 602) / 2, 15, 602, 373);
    window->SetWindowPos(kIdDialog, 0, 0, w, h, kSwpNoMove | kSwpShowWindow);
}
