// The window metrics of the skin, in pixels: fixed values, not measured from the
// pictures (the skin is 614 x 467, the background picture 624 x 516). The window
// sets the process-wide metrics from here when it is created; the notice layout
// reads them also where no window exists (orv-patch).
#pragma once

#include "update/launcherstate.h"

struct SkinMetrics {
    int skinWidth, skinHeight;
    int startWidth, startHeight;    // the Start button's picture
    int configWidth, configHeight;  // the Config button's picture
    int closeWidth, closeHeight;    // the Close button's picture
};

inline constexpr SkinMetrics kSkinMetrics = {614, 467, 98, 56, 71, 26, 71, 26};

// Sets g_nSkinWidth and the button sizes from kSkinMetrics.
inline void ApplySkinMetrics() {
    const SkinMetrics& m = kSkinMetrics;
    g_nSkinWidth = m.skinWidth;
    g_nSkinHeight = m.skinHeight;
    g_nStartBtnWidth = m.startWidth;
    g_nStartBtnHeight = m.startHeight;
    g_nConfigBtnWidth = m.configWidth;
    g_nConfigBtnHeight = m.configHeight;
    g_nCloseBtnWidth = m.closeWidth;
    g_nCloseBtnHeight = m.closeHeight;
}
