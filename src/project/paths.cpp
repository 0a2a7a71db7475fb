/*
 * Reduces each path to a canonical absolute form by asking the disk on every call, then compares
 * the resulting texts.
 */
#include "project/paths.h"

#include <QDir>
#include <QFileInfo>

namespace vesk {

QString resolved_path(const QString& path) {
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    // canonicalFilePath() is empty for anything missing, so only the folder is resolved here.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    // The folder is missing too: links higher up stay unresolved.
    if (folder.isEmpty())
        return info.absoluteFilePath();
    return QDir(folder).filePath(info.fileName());
}

bool same_file(const QString& a, const QString& b) {
#ifdef Q_OS_WIN
    return resolved_path(a).compare(resolved_path(b), Qt::CaseInsensitive) == 0;
#else
    return resolved_path(a) == resolved_path(b);
#endif
}

} // namespace vesk
