// Compares a screenshot with a committed picture region by region, so that a
// control that moved or a label that changed is found, while the small differences
// of font rendering between machines are not.
#pragma once

#include <QImage>
#include <QRect>
#include <vector>

namespace screencompare {

struct Region {
    const char* name;
    QRect rect;   // in the committed picture's pixels
    int allowed;  // differing pixels the region may have
};

struct Verdict {
    Region region;
    int differing;  // pixels that differ, each tile at its best small shift
    bool Matches() const { return differing <= region.allowed; }
};

// A pixel differs when its grey levels in the two pictures are further apart than
// this: anti-aliased edges drawn a little lighter or darker (a quarter brighter or
// darker throughout still passes) do not count, a stroke or an edge in another place
// does.
constexpr int kGreyTolerance = 32;

// Regions are compared in tiles of this size, each laid over the committed picture
// with the best offset of at most one pixel each way: a word drawn one pixel further
// is no fault, a control moved by more is.
constexpr int kTile = 16;

// For each region, the number of differing pixels.
std::vector<Verdict> Compare(const QImage& actual, const QImage& expected,
                             const std::vector<Region>& regions);

// `actual` with the regions that did not match outlined in red and their differing
// pixels in magenta.
QImage MarkDifferences(const QImage& actual, const QImage& expected,
                       const std::vector<Verdict>& verdicts);

// The regions of the configuration dialog's committed picture.
const std::vector<Region>& ConfigureDialogRegions();

}  // namespace screencompare
