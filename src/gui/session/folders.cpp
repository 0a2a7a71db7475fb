/*
 * Keeps one folder per kind of file in the settings and hands it back as a dialog's starting
 * place, moving on to broader choices when it is gone.
 */
#include "session/folders.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace vesk {

namespace {

QString key_of(const QString& kind) {
    return kind + QStringLiteral("/directory");
}

QString existing(const QSettings& settings, const QString& kind) {
    // A kind never stored reads as an empty string and a deleted folder fails isDir; both come
    // back empty, which sends the caller to its next choice.
    const QString folder = settings.value(key_of(kind)).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

} // namespace

QString documents_folder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

QString starting_folder(const QSettings& settings, const QString& kind, bool after_export) {
    if (QString folder = existing(settings, kind); !folder.isEmpty())
        return folder;
    if (QString folder = existing(settings, QStringLiteral("export"));
        after_export && !folder.isEmpty())
        return folder;
    return documents_folder();
}

void remember_folder(QSettings& settings, const QString& kind, const QString& path,
                     bool is_folder) {
    // For /a/b.wav this stores /a; with is_folder the path itself is stored.
    settings.setValue(key_of(kind), is_folder ? QFileInfo(path).absoluteFilePath()
                                              : QFileInfo(path).absolutePath());
}

} // namespace vesk
