#include "tests/configdlg/screencompare.h"

#include <QPainter>
#include <algorithm>
#include <climits>
#include <cstdlib>

namespace screencompare {

namespace {

struct Grey {
    std::vector<int> values;
    int width, height;
    int at(int x, int y) const { return values[static_cast<size_t>(y) * width + x]; }
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

Grey GreyOf(const QImage& image) {
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    Grey g{std::vector<int>(static_cast<size_t>(img.width()) * img.height()), img.width(),
           img.height()};
    for (int y = 0; y < g.height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < g.width; ++x)
            g.values[static_cast<size_t>(y) * g.width + x] = qGray(line[x]);
    }
    return g;
}

// Differing pixels of `rect` with `actual` shifted by (dx, dy) over `expected`;
// pixels shifted off either picture are not compared.
int CountDiffering(const Grey& actual, const Grey& expected, const QRect& rect, int dx, int dy,
                   std::vector<QPoint>* where = nullptr) {
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (!actual.contains(x + dx, y + dy) || !expected.contains(x, y))
                continue;
            if (std::abs(actual.at(x + dx, y + dy) - expected.at(x, y)) > kGreyTolerance) {
                ++count;
                if (where)
                    where->push_back(QPoint(x + dx, y + dy));
            }
        }
    }
    return count;
}

// The differing pixels of `rect`, each tile laid over the committed picture with
// the best shift of at most one pixel each way.
int CountDifferingAligned(const Grey& actual, const Grey& expected, const QRect& rect,
                          std::vector<QPoint>* where = nullptr) {
    int total = 0;
    for (int ty = rect.top(); ty <= rect.bottom(); ty += kTile) {
        for (int tx = rect.left(); tx <= rect.right(); tx += kTile) {
            const QRect tile = QRect(tx, ty, kTile, kTile).intersected(rect);
            int best = INT_MAX, bestDx = 0, bestDy = 0;
            for (int dy = -1; dy <= 1 && best > 0; ++dy) {
                for (int dx = -1; dx <= 1 && best > 0; ++dx) {
                    const int n = CountDiffering(actual, expected, tile, dx, dy);
                    if (n < best) {
                        best = n;
                        bestDx = dx;
                        bestDy = dy;
                    }
                }
            }
            total += best;
            if (where && best > 0)
                CountDiffering(actual, expected, tile, bestDx, bestDy, where);
        }
    }
    return total;
}

}  // namespace

std::vector<Verdict> Compare(const QImage& actual, const QImage& expected,
                             const std::vector<Region>& regions) {
    const Grey a = GreyOf(actual);
    const Grey e = GreyOf(expected);
    std::vector<Verdict> verdicts;
    for (const Region& r : regions)
        verdicts.push_back({r, CountDifferingAligned(a, e, r.rect)});
    return verdicts;
}

QImage MarkDifferences(const QImage& actual, const QImage& expected,
                       const std::vector<Verdict>& verdicts) {
    const Grey a = GreyOf(actual);
    const Grey e = GreyOf(expected);
    QImage marked = actual.convertToFormat(QImage::Format_RGB32);
    QPainter p(&marked);
    for (const Verdict& v : verdicts) {
        if (v.Matches())
            continue;
        std::vector<QPoint> where;
        CountDifferingAligned(a, e, v.region.rect, &where);
        p.setPen(QColor(255, 0, 255));
        for (const QPoint& pt : where)
            p.drawPoint(pt);
        p.setPen(QColor(255, 0, 0));
        p.drawRect(v.region.rect.adjusted(0, 0, -1, -1));
    }
    return marked;
}

// Pixel rectangles of the controls as the template places them (a dialog unit is two
// pixels across and 15/8 down), a few controls with their labels in each; the last
// takes in everything, frames and gaps included. Rendered alike, a region differs in
// no pixel at all; a changed letter makes a few dozen differ (one of nearly the same
// shape, as "i" for "l", only two), a control moved by one dialog unit a hundred.
const std::vector<Region>& ConfigureDialogRegions() {
    static const std::vector<Region> regions = {
        {"column titles", QRect(0, 0, 516, 16), 2},
        {"Resolution choices 1-3", QRect(6, 28, 152, 65), 2},
        {"Resolution choices 4-6", QRect(6, 93, 152, 60), 2},
        {"Resolution group's end", QRect(6, 153, 152, 53), 2},
        {"Texture", QRect(6, 208, 146, 52), 2},
        {"Demo", QRect(6, 258, 66, 46), 2},
        {"Cursor", QRect(76, 258, 76, 46), 2},
        {"Effect", QRect(6, 305, 66, 46), 2},
        {"Bright", QRect(76, 305, 76, 46), 2},
        {"Music and File headings, Browse", QRect(172, 35, 226, 15), 2},
        {"music names", QRect(172, 50, 70, 232), 2},
        {"music files, second picked", QRect(244, 50, 154, 232), 2},
        {"music volume", QRect(172, 285, 226, 15), 2},
        {"Sound and File headings, Browse", QRect(172, 303, 226, 15), 2},
        {"sound name and file", QRect(172, 318, 226, 16), 2},
        {"sound volume", QRect(172, 335, 226, 15), 2},
        {"Mode", QRect(410, 28, 100, 50), 2},
        {"Key Type", QRect(410, 82, 98, 50), 2},
        {"Rotate", QRect(410, 136, 98, 50), 2},
        {"Save, Initialize, Cancel", QRect(106, 361, 306, 24), 2},
        {"the whole dialog", QRect(0, 0, 516, 386), 24},
    };
    return regions;
}

}  // namespace screencompare
