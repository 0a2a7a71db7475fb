#include "ffmpeg_files.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <windows.h>
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vesk {

namespace {

#ifndef Q_OS_WIN
[[noreturn]] void fail_errno(int err, const QString& what) {
    const QString text = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err));
    if (err == EACCES || err == EPERM || err == EROFS)
        throw PermissionDenied(text);
    throw OsError(text);
}
#endif

SNDFILE* open_sound(const QString& path, int mode, SF_INFO* info) {
#ifdef Q_OS_WIN
    return sf_wchar_open(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                         mode, info);
#else
    return sf_open(QFile::encodeName(path).constData(), mode, info);
#endif
}

} // namespace

SoundFile SoundFile::open(const QString& path) {
    SF_INFO info{};
    SoundFile f;
    f.path_ = path;
    f.file_ = open_sound(path, SFM_READ, &info);
    if (!f.file_)
        throw OsError(QStringLiteral("Não foi possível ler %1: %2")
                          .arg(path, QString::fromUtf8(sf_strerror(nullptr))));
    f.channels_ = info.channels;
    f.rate_ = info.samplerate;
    f.frames_ = info.frames;
    return f;
}

SoundFile SoundFile::create_float_wav(const QString& path, int channels, int rate) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
    SoundFile f;
    f.path_ = path;
    f.file_ = open_sound(path, SFM_WRITE, &info);
    if (!f.file_)
        throw OsError(QStringLiteral("Não foi possível criar %1: %2")
                          .arg(path, QString::fromUtf8(sf_strerror(nullptr))));
    // A plain WAV header whenever the data fits in one; RF64 only beyond 4 GiB.
    sf_command(f.file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    f.channels_ = channels;
    f.rate_ = rate;
    return f;
}

SoundFile::SoundFile(SoundFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)),
      channels_(other.channels_), rate_(other.rate_), frames_(other.frames_) {}

SoundFile& SoundFile::operator=(SoundFile&& other) noexcept {
    if (this != &other) {
        if (file_)
            sf_close(file_);
        file_ = std::exchange(other.file_, nullptr);
        path_ = std::move(other.path_);
        channels_ = other.channels_;
        rate_ = other.rate_;
        frames_ = other.frames_;
    }
    return *this;
}

SoundFile::~SoundFile() {
    if (file_)
        sf_close(file_);
}

void SoundFile::fail(const char* what) const {
    throw OsError(QStringLiteral("%1 %2: %3")
                      .arg(QString::fromUtf8(what), path_, QString::fromUtf8(sf_strerror(file_))));
}

std::int64_t SoundFile::read(AudioBuffer& out, std::int64_t frames) {
    out.channels = channels_;
    out.samples.resize(std::size_t(frames * channels_));
    const sf_count_t got = sf_readf_float(file_, out.samples.data(), frames);
    if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR))
        fail("Falha ao ler");
    out.frames = got;
    out.samples.resize(std::size_t(got * channels_));
    return got;
}

void SoundFile::write(const AudioBuffer& audio) {
    if (audio.frames <= 0)
        return;
    if (sf_writef_float(file_, audio.samples.data(), audio.frames) != audio.frames)
        fail("Falha ao gravar");
    frames_ += audio.frames;
}

void SoundFile::close() {
    if (!file_)
        return;
    const int rc = sf_close(std::exchange(file_, nullptr));
    if (rc != 0)
        throw OsError(QStringLiteral("Falha ao fechar %1: %2")
                          .arg(path_, QString::fromUtf8(sf_error_number(rc))));
}

WorkFolder::WorkFolder(const QString& prefix)
    : dir_(QDir::tempPath() + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX")) {
    if (!dir_.isValid())
        throw OsError(QStringLiteral("Não foi possível criar uma pasta temporária: %1")
                          .arg(dir_.errorString()));
}

PartialFile::PartialFile(const QString& destination) {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    const QFileInfo info(destination);
    const QString folder = info.absolutePath();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    // A clash with an existing name is retried; any other refusal is the folder's answer.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name = QStringLiteral(".vesk-");
        for (int i = 0; i < 8; ++i)
            name += QLatin1Char(
                ALPHABET[QRandomGenerator::system()->bounded(int(sizeof ALPHABET) - 1)]);
        const QString candidate = folder + QLatin1Char('/') + name + suffix;
#ifdef Q_OS_WIN
        QFile file(candidate);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            path_ = candidate;
            return;
        }
        if (!QFileInfo::exists(candidate))
            throw OsError(QStringLiteral("Não foi possível criar um arquivo em %1: %2")
                              .arg(folder, file.errorString()));
#else
        const int fd = ::open(QFile::encodeName(candidate).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            path_ = candidate;
            return;
        }
        if (errno != EEXIST)
            fail_errno(errno,
                       QStringLiteral("Não foi possível criar um arquivo em %1").arg(folder));
#endif
    }
    throw OsError(QStringLiteral("Não foi possível criar um arquivo em %1").arg(folder));
}

PartialFile::~PartialFile() {
    if (!path_.isEmpty())
        QFile::remove(path_);
}

void PartialFile::replace(const QString& destination) {
#ifdef Q_OS_WIN
    const auto from = QDir::toNativeSeparators(path_);
    const auto to = QDir::toNativeSeparators(QFileInfo(destination).absoluteFilePath());
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(from.utf16()), reinterpret_cast<LPCWSTR>(to.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw OsError(QStringLiteral("Não foi possível gravar %1 (erro %2)")
                          .arg(destination)
                          .arg(GetLastError()));
#else
    // Without the sync a crash right after the rename could leave an empty file where the old
    // destination used to be.
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        fail_errno(err, QStringLiteral("Não foi possível gravar %1").arg(destination));
    }
    ::close(fd);
    if (::rename(QFile::encodeName(path_).constData(),
                 QFile::encodeName(destination).constData()) != 0)
        fail_errno(errno, QStringLiteral("Não foi possível gravar %1").arg(destination));
#endif
    path_.clear();
}

} // namespace vesk
