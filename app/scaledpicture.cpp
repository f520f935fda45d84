/*
 * Loads pictures and icons by looking for a double-size file under the name DoubleSizeName builds,
 * and falls back to the plain file when there is none.
 */
#include "app/scaledpicture.h"

#include <QFile>
#include <QGuiApplication>

namespace dlg {

QString DoubleSizeName(const QString& path) {
    const qsizetype dot = path.lastIndexOf('.');
    const qsizetype slash = path.lastIndexOf('/');
    // A dot before the last slash belongs to a folder: "a.b/name" becomes "a.b/name@2x". With
    // neither dot nor slash both are -1, and the suffix is also appended.
    if (dot <= slash)
        return path + QStringLiteral("@2x");
    return path.left(dot) + QStringLiteral("@2x") + path.mid(dot);
}

QPixmap LoadPicture(const QString& path) {
    if (qApp && qApp->devicePixelRatio() > 1.0) {
        const QString large = DoubleSizeName(path);
        if (QFile::exists(large)) {
            QPixmap pm(large);
            if (!pm.isNull()) {
                pm.setDevicePixelRatio(2.0);
                return pm;
            }
        }
    }
    return QPixmap(path);
}

QIcon LoadIcon(const QString& path) {
    QIcon icon(path);
    const QString large = DoubleSizeName(path);
    if (QFile::exists(large))
        icon.addFile(large);
    return icon;
}

}  // namespace dlg
