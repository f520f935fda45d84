// Where the launcher's window opens on a desktop.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// The top-left corner for a frameless window of `size` in the work area `area` (the
// screen less its panels): centred; a window larger than the area keeps its top
// strip, where it is dragged, and its right end, where the close mark is, inside
// the area, and lets the rest hang out past the bottom and the left.
QPoint PlaceInWorkArea(QSize size, const QRect& area);
