// The hand-over to the installer: whether this copy is the registered one, and the silent run.

#include "updates.h"

#include <QDir>
#include <QProcess>

#if defined(Q_OS_WIN) && defined(VESK_PACKAGED)
#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#endif

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace vesk {

std::optional<QString> installed_directory() {
#if defined(Q_OS_WIN) && defined(VESK_PACKAGED)
    const QSettings key(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\"
                                       "CurrentVersion\\Uninstall\\"
                                       "{7C1D0E52-3B9A-4F60-9E21-5A8B4C7D2F13}_is1"),
                        QSettings::NativeFormat);
    const QVariant location = key.value(QStringLiteral("InstallLocation"));
    if (!location.isValid())
        return std::nullopt;
    const QString folder = QFileInfo(location.toString()).canonicalFilePath();
    const QString program = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    if (folder.isEmpty() || folder != program)
        return std::nullopt;
    return folder;
#else
    return std::nullopt;
#endif
}

std::int64_t launch_installer(const QString& installer, const Package& package,
                              const QString& directory, const QString& receipt) {
    verify_package(installer, package);
    QProcess process;
    process.setProgram(installer);
    process.setArguments({
        QStringLiteral("/VERYSILENT"),
        QStringLiteral("/SUPPRESSMSGBOXES"),
        QStringLiteral("/NORESTART"),
        QStringLiteral("/SP-"),
        QStringLiteral("/CLOSEAPPLICATIONS"),
        QStringLiteral("/NOFORCECLOSEAPPLICATIONS"),
        QStringLiteral("/NORESTARTAPPLICATIONS"),
        QStringLiteral("/VESKUPDATE=1"),
        QStringLiteral("/DIR=") + QDir::toNativeSeparators(directory),
        QStringLiteral("/LOG=") + QDir::toNativeSeparators(receipt),
    });
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
    // Detached: a child owned by a QProcess would be killed when this program exits, and the
    // installer has to outlive it.
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        throw OsError(
            QStringLiteral("Não foi possível iniciar o instalador: %1").arg(process.errorString()));
    return pid;
}

} // namespace vesk
