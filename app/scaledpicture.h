// Pictures for screens that draw at a scale factor above 1.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace dlg {

// The picture at `path`; where the screens draw at a scale factor above 1 and art
// made at twice the size lies beside it ("name@2x.png"), that one instead, marked
// to be drawn at half its pixel size, so that nothing is blurred by stretching.
QPixmap LoadPicture(const QString& path);

// An icon with both sizes of the picture at `path`.
QIcon LoadIcon(const QString& path);

// "name.png" -> "name@2x.png".
QString DoubleSizeName(const QString& path);

}  // namespace dlg
