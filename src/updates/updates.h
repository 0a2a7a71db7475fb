#pragma once
// The trust boundary of updates: the feed is fetched only from the official host over HTTPS and
// accepted only with a valid Ed25519 signature over its canonical form and strictly valid fields;
// installers are streamed into the data folder with a size cap and checked by SHA-256.
// No state is kept between calls; every call opens and closes its own connections and files.

#include "project/errors.h"
#include "version.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// Build settings (VESK_UPDATE_HOST, VESK_UPDATE_KEY).
extern const char* const UPDATE_HOST;
extern const char* const ORIGIN;        // "https://" + host: no port, no path
extern const char* const RELEASES_PAGE; // the public page about new versions
extern const char* const FEED_URL;
extern const char* const PUBLIC_KEY; // Ed25519 public key of the feed, 64 hexadecimal digits

inline constexpr std::int64_t MAX_PACKAGE = 367001600;
inline constexpr std::int64_t MAX_FEED = 262144;
inline constexpr std::int64_t DOWNLOAD_BLOCK = 262144;
inline constexpr std::int64_t HASH_BLOCK = 1048576;
inline constexpr std::int64_t LEFTOVER_AGE = 604800; // seconds
inline constexpr int NETWORK_TIMEOUT_MS = 20000;
inline constexpr int INTERRUPT_POLL_MS = 100;

using VersionTuple = std::array<int, 3>;

struct Package {
    QString url;
    QString sha256;
    std::int64_t size = 0;
};

struct Release {
    QString version;
    QString date;
    QStringList notes;
    std::map<QString, Package> platforms;
};

// Raises ValidationError "Versão de atualização inválida." for anything but a valid version.
VersionTuple version_tuple(const QString& value);

// The bytes the publisher signs: no whitespace, members sorted by code point, UTF-8. Numbers with
// a fraction or exponent (and integers beyond 64 bits, which parse as such) are refused with the
// feed's ValidationError, because their text form is not fixed and could not be checked.
QByteArray canonical(const nlohmann::json& payload);

// Returns `url` unchanged, or raises ValidationError
// "O endereço da atualização não pertence ao canal oficial.".
QString trusted_url(const QString& url);

// An open GET response from the official host, for one thread. Reads block on a local event loop
// of the calling thread, each for at most NETWORK_TIMEOUT_MS without data. On a thread whose
// interruption is requested (QThread::requestInterruption) every wait ends within
// INTERRUPT_POLL_MS by raising Cancelled, so that a stalled request can be given up.
class OfficialResponse {
public:
    OfficialResponse(OfficialResponse&&) noexcept;
    OfficialResponse& operator=(OfficialResponse&&) noexcept;
    OfficialResponse(const OfficialResponse&) = delete;
    OfficialResponse& operator=(const OfficialResponse&) = delete;
    ~OfficialResponse();

    int status() const;
    // Up to `max` bytes, waiting until at least one is there; empty at the end of the body.
    QByteArray read(std::int64_t max);
    void close();

    struct State;

private:
    friend OfficialResponse open_official(const QString& url);
    explicit OfficialResponse(std::unique_ptr<State> state);
    std::unique_ptr<State> d_;
};

// Sends the GET with "User-Agent: VESK-Vorovera/{VERSION}" and "Cache-Control: no-cache", the
// platform's certificate checks and every redirect hop checked by trusted_url before it is
// followed. Returns once the final response's headers are in; an error status raises vesk::Error.
OfficialResponse open_official(const QString& url);

// The release records of a signed feed. Raises ValidationError "Lista de atualizações muito
// grande." for more than MAX_FEED bytes and "Não foi possível validar a assinatura ou os dados da
// atualização." for anything else wrong. `key` is the public key as 64 hexadecimal digits.
std::vector<Release> decode_feed(const QByteArray& raw, const QByteArray& key = PUBLIC_KEY);

// The newest release above `current` that offers `platform`; the first in feed order on a tie.
std::optional<Release> latest_release(const std::vector<Release>& releases,
                                      const QString& current = QString::fromUtf8(VERSION),
                                      const QString& platform = QStringLiteral("windows-x64"));

// Fetches and decodes the feed, then picks as latest_release does.
std::optional<Release> check_release(const QString& current = QString::fromUtf8(VERSION),
                                     const QString& platform = QStringLiteral("windows-x64"));

// Raises ValidationError for anything but a regular file (a symbolic link, a named pipe, a
// folder), a wrong size or a wrong SHA-256; OsError when the file is missing or cannot be read.
// Never blocks on what it is given: only a regular file is opened.
void verify_package(const QString& path, const Package& package);

// A job operation: downloads the "windows-x64" installer of `release` into `directory` and
// returns the path of the verified file. On any failure or cancellation no file is left behind.
QString download_release(const Release& release, const QString& directory,
                         const std::atomic<bool>& cancel, const std::function<void(int)>& progress);

// What the hand-over needs of the operating system. The program uses the real one; tests put a
// double in its place to hand over without a registry and without running an installer.
class InstallerPlatform {
public:
    virtual ~InstallerPlatform() = default;
    // The folder that the installer registered for the current user ("InstallLocation"); absent
    // outside a packaged Windows build or when the registration cannot be read.
    virtual std::optional<QString> registered_folder() const = 0;
    // The folder that holds the running program's executable.
    virtual QString program_folder() const = 0;
    // Starts `program` detached (without a console window on Windows) and returns its process
    // id; raises OsError when it cannot be started.
    virtual std::int64_t start_detached(const QString& program, const QStringList& arguments) = 0;
};

// The platform in use. set_installer_platform(nullptr) puts the real one back; the replacement
// must outlive its use and is set on the GUI thread while no hand-over runs.
InstallerPlatform& installer_platform();
void set_installer_platform(InstallerPlatform* replacement);

// The installation folder when this is the copy the installer registered for the current user
// (packaged Windows builds only); absent otherwise.
std::optional<QString> installed_directory();

// Verifies `installer` again and starts it detached with the silent-update switches, so that it
// outlives this program, which it waits for. Returns the process id.
std::int64_t launch_installer(const QString& installer, const Package& package,
                              const QString& directory, const QString& receipt);

} // namespace vesk
