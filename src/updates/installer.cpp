// The hand-over to the installer: whether this copy is the registered one, and the silent run.

#include "updates/updates.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#if defined(Q_OS_WIN) && defined(VESK_PACKAGED)
#include <QSettings>
#endif

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <atomic>

namespace vesk {

namespace {

// The real system behind the interface, used until set_installer_platform puts something else in
// its place.
class SystemInstallerPlatform final : public InstallerPlatform {
public:
    // Only a packaged Windows build reads the registry. Other builds report nothing, so
    // installed_directory() is empty for them unless the platform is replaced.
    std::optional<QString> registered_folder() const override {
#if defined(Q_OS_WIN) && defined(VESK_PACKAGED)
        const QSettings key(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\"
                                           "CurrentVersion\\Uninstall\\"
                                           "{7C1D0E52-3B9A-4F60-9E21-5A8B4C7D2F13}_is1"),
                            QSettings::NativeFormat);
        // A missing value comes back as an invalid QVariant, which keeps "not registered" apart
        // from a registered empty text.
        const QVariant location = key.value(QStringLiteral("InstallLocation"));
        if (!location.isValid())
            return std::nullopt;
        return location.toString();
#else
        return std::nullopt;
#endif
    }

    QString program_folder() const override {
        return QCoreApplication::applicationDirPath();
    }

    std::int64_t start_detached(const QString& program, const QStringList& arguments) override {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
#ifdef Q_OS_WIN
        // Keeps a console window from appearing for the started process.
        process.setCreateProcessArgumentsModifier(
            [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
        // Detached: a child owned by a QProcess would be killed when this program exits, and the
        // installer has to outlive it.
        qint64 pid = 0;
        if (!process.startDetached(&pid))
            throw OsError(QStringLiteral("Não foi possível iniciar o instalador: %1")
                              .arg(process.errorString()));
        return pid;
    }
};

// Has to precede current_platform, whose initial value is its address.
SystemInstallerPlatform system_platform;
std::atomic<InstallerPlatform*> current_platform{&system_platform};

} // namespace

InstallerPlatform& installer_platform() {
    return *current_platform.load();
}

// Null restores the system platform. The pointer is not owned: the replacement must stay alive
// until it is swapped out and no caller still uses it.
void set_installer_platform(InstallerPlatform* replacement) {
    current_platform.store(replacement ? replacement : &system_platform);
}

std::optional<QString> installed_directory() {
    const std::optional<QString> location = installer_platform().registered_folder();
    if (!location)
        return std::nullopt;
    // Both sides are canonical so that links, "..", or a trailing separator do not make one folder
    // look like two. canonicalFilePath() returns empty text for a path that does not exist, hence
    // the isEmpty() test: two missing folders would otherwise compare equal.
    const QString folder = QFileInfo(*location).canonicalFilePath();
    const QString program = QFileInfo(installer_platform().program_folder()).canonicalFilePath();
    if (folder.isEmpty() || folder != program)
        return std::nullopt;
    return folder;
}

std::int64_t launch_installer(const QString& installer, const Package& package,
                              const QString& directory, const QString& receipt) {
    // Checked again at the hand-over because the file may have changed on disk since its download.
    // A mismatch throws and nothing is started.
    verify_package(installer, package);
    // Each switch is a separate list element, so QProcess quotes folders with spaces itself and no
    // quotes belong in /DIR= or /LOG=. The returned number is the new process's id; it says
    // nothing about how the installation ends.
    return installer_platform().start_detached(
        installer, {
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
}

} // namespace vesk
