// Fetching the feed and the installer: bounded reads, the size cap, the digest check and the
// clean-up of what a failed or abandoned download leaves.

#include "updates/updates.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <openssl/evp.h>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vesk {

namespace {

const char* const SIZE_MESSAGE = "O tamanho do instalador não corresponde à versão publicada.";
const char* const DIGEST_MESSAGE = "O instalador falhou na verificação de integridade.";
const char* const EXCEEDS_MESSAGE = "O instalador excede o tamanho publicado.";

QString sha256_hex(QFile& file, std::int64_t& length) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 indisponível.");
    QByteArray block(HASH_BLOCK, Qt::Uninitialized);
    length = 0;
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            throw OsError(
                QStringLiteral("Não foi possível ler o instalador: %1").arg(file.errorString()));
        if (n == 0)
            break;
        length += n;
        EVP_DigestUpdate(ctx.get(), block.constData(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(size)).toHex());
}

// Leftovers of downloads that were never installed; a file that will not go is left alone.
void remove_stale_installers(const QDir& directory) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QFileInfoList files = directory.entryInfoList(
        {QStringLiteral("vesk-update-*.exe")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo& file : files)
        if (file.lastModified().msecsTo(now) > LEFTOVER_AGE * 1000)
            QFile::remove(file.filePath());
}

void sync_to_disk(QFile& file) {
    if (!file.flush())
        throw OsError(
            QStringLiteral("Não foi possível gravar o instalador: %1").arg(file.errorString()));
#ifdef Q_OS_WIN
    const bool synced = ::_commit(file.handle()) == 0;
#else
    const bool synced = ::fsync(file.handle()) == 0;
#endif
    if (!synced)
        throw OsError(QStringLiteral("Não foi possível gravar o instalador no disco."));
}

// Opens the installer for reading only when it is a regular file. A named pipe with no writer
// would block the open for good (on the GUI thread, at the hand-over), a device or a folder is
// no installer, and a link could point elsewhere after the check: all fail with the size message.
void open_regular(const QString& path, QFile& file) {
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    if (info.exists() && (info.isSymbolicLink() || !info.isFile()))
        throw ValidationError(SIZE_MESSAGE);
    if (!file.open(QIODevice::ReadOnly))
        throw OsError(QStringLiteral("Não foi possível abrir o instalador %1: %2")
                          .arg(QDir::toNativeSeparators(path), file.errorString()));
#else
    const QByteArray name = QFile::encodeName(path);
    const auto failed = [&path](int error) {
        return OsError(QStringLiteral("Não foi possível abrir o instalador %1: %2")
                           .arg(QDir::toNativeSeparators(path), qt_error_string(error)));
    };
    // Non-blocking and without following a link, then judged by what was opened.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            throw ValidationError(SIZE_MESSAGE);
        throw failed(error);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        throw ValidationError(SIZE_MESSAGE);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw failed(EIO);
    }
#endif
}

} // namespace

void verify_package(const QString& path, const Package& package) {
    QFile file;
    open_regular(path, file);
    if (file.size() != package.size)
        throw ValidationError(SIZE_MESSAGE);
    std::int64_t length = 0;
    const QString digest = sha256_hex(file, length);
    // Judged by what was hashed, in case the file changed after its size was taken.
    if (length != package.size)
        throw ValidationError(SIZE_MESSAGE);
    if (digest != package.sha256)
        throw ValidationError(DIGEST_MESSAGE);
}

std::optional<Release> check_release(const QString& current, const QString& platform) {
    QByteArray body;
    {
        OfficialResponse response = open_official(QString::fromLatin1(FEED_URL));
        // One byte past the cap is enough to recognise an oversized feed.
        while (body.size() <= MAX_FEED) {
            const QByteArray part = response.read(MAX_FEED + 1 - body.size());
            if (part.isEmpty())
                break;
            body += part;
        }
    }
    return latest_release(decode_feed(body), current, platform);
}

QString download_release(const Release& release, const QString& directory,
                         const std::atomic<bool>& cancel,
                         const std::function<void(int)>& progress) {
    const auto found = release.platforms.find(QStringLiteral("windows-x64"));
    if (found == release.platforms.end())
        throw Error(
            QStringLiteral("A versão %1 não tem instalador para Windows.").arg(release.version));
    const Package& package = found->second;
    trusted_url(package.url);

    QDir folder(directory);
    if (!folder.mkpath(QStringLiteral(".")))
        throw OsError(QStringLiteral("Não foi possível criar a pasta %1.")
                          .arg(QDir::toNativeSeparators(directory)));
    remove_stale_installers(folder);

    // Created exclusively, readable by its owner only, and removed on every way out but success.
    QTemporaryFile file(folder.filePath(QStringLiteral("vesk-update-XXXXXX.exe")));
    if (!file.open())
        throw OsError(QStringLiteral("Não foi possível criar o arquivo do instalador em %1: %2")
                          .arg(QDir::toNativeSeparators(directory), file.errorString()));
    {
        OfficialResponse response = open_official(package.url);
        std::int64_t count = 0;
        for (;;) {
            if (cancel.load())
                throw Cancelled();
            const QByteArray block = response.read(DOWNLOAD_BLOCK);
            if (block.isEmpty())
                break;
            count += block.size();
            if (count > package.size)
                throw ValidationError(EXCEEDS_MESSAGE);
            if (file.write(block) != block.size())
                throw OsError(QStringLiteral("Não foi possível gravar o instalador: %1")
                                  .arg(file.errorString()));
            if (progress)
                progress(static_cast<int>(count * 100 / package.size));
        }
        sync_to_disk(file);
        file.close();
    }
    verify_package(file.fileName(), package);
    if (cancel.load())
        throw Cancelled();
    file.setAutoRemove(false);
    return file.fileName();
}

} // namespace vesk
