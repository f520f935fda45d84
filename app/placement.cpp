/*
 * Computes a window's opening corner by centring it first and then correcting each axis for a
 * window larger than the area.
 */
#include "app/placement.h"

#include <algorithm>

QPoint PlaceInWorkArea(QSize size, const QRect& area) {
    int x = area.left() + (area.width() - size.width()) / 2;
    int y = area.top() + (area.height() - size.height()) / 2;
    // For an area 1000 wide from 0 and a window 1200 wide, x goes from -100 to -200.
    x = std::min(x, area.right() + 1 - size.width());
    x = std::max(x, std::min(area.left(), area.right() + 1 - size.width()));
    y = std::max(y, area.top());
    return {x, y};
}
