/*
 * Builds float WAV headers by hand and wraps a libsndfile handle as a move-only owner. The
 * factories open the handle and record the format, and reads and writes then move interleaved
 * float frames between it and an AudioBuffer. libsndfile failures on opening, reading, writing and
 * an explicit close become OsError carrying its own message. A writer should end with close(),
 * since the destructor drops the result of closing.
 */
#include "audio/ffmpeg_files.h"

#include "project/errors.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
// Must come before sndfile.h, which declares sf_wchar_open only when this is set.
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#endif
#include <sndfile.h>

#include <utility>

namespace vesk {

namespace {

SNDFILE* open_sound(const QString& path, int mode, SF_INFO* info) {
#ifdef Q_OS_WIN
    return sf_wchar_open(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                         mode, info);
#else
    return sf_open(QFile::encodeName(path).constData(), mode, info);
#endif
}

// These helpers copy the value in the machine's own byte order, which matches RIFF's little-endian
// fields on a little-endian host.
void put_u16(QByteArray& out, std::uint16_t v) {
    out.append(reinterpret_cast<const char*>(&v), 2);
}
void put_u32(QByteArray& out, std::uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}
void put_u64(QByteArray& out, std::uint64_t v) {
    out.append(reinterpret_cast<const char*>(&v), 8);
}

} // namespace

QByteArray float_wav_header(int channels, int rate, std::int64_t frames) {
    const auto frame_bytes = std::uint32_t(channels * sizeof(float));
    const auto data = std::uint64_t(frames) * frame_bytes;
    // The 36 bytes are "WAVE" (4), the fmt chunk (8 + 16) and the data chunk's head (8). In
    // stereo, 536870907 frames give 4294967256 bytes and still fit, while one more frame switches
    // to RF64.
    const bool large = data + 36 > 0xFFFFFFFFu;
    QByteArray out;
    out.append(large ? "RF64" : "RIFF");
    put_u32(out, large ? 0xFFFFFFFFu : std::uint32_t(data + 36));
    out.append("WAVE");
    if (large) {
        out.append("ds64");
        put_u32(out, 28);
        // The second 36 is the ds64 chunk itself, an 8-byte head and 28 of content. The 32-bit
        // size fields hold 0xFFFFFFFF to send readers here.
        put_u64(out, data + 36 + 36);
        put_u64(out, data);
        put_u64(out, std::uint64_t(frames));
        put_u32(out, 0);
    }
    out.append("fmt ");
    put_u32(out, 16);
    put_u16(out, 3); // IEEE float
    put_u16(out, std::uint16_t(channels));
    put_u32(out, std::uint32_t(rate));
    put_u32(out, std::uint32_t(rate) * frame_bytes);
    put_u16(out, std::uint16_t(frame_bytes));
    put_u16(out, 32);
    out.append("data");
    put_u32(out, large ? 0xFFFFFFFFu : std::uint32_t(data));
    return out;
}

SoundFile SoundFile::open(const QString& path) {
    SF_INFO info{};
    SoundFile f;
    f.path_ = path;
    f.file_ = open_sound(path, SFM_READ, &info);
    // With no handle to ask, a null argument makes libsndfile describe the last failed open.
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

// Leaves the source with a null handle, so its destructor closes nothing.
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
    // Zero frames alone means the end of the file; only the error state tells it from a failed
    // read.
    if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR))
        fail("Falha ao ler");
    out.frames = got;
    out.samples.resize(std::size_t(got * channels_));
    return got;
}

void SoundFile::write(const AudioBuffer& audio) {
    if (audio.frames <= 0)
        return;
    // The count is in frames, so the buffer must be interleaved with the file's own channel count.
    if (sf_writef_float(file_, audio.samples.data(), audio.frames) != audio.frames)
        fail("Falha ao gravar");
    frames_ += audio.frames;
}

void SoundFile::close() {
    if (!file_)
        return;
    // The handle is cleared before the result is checked, so a throw here can't lead the
    // destructor to close it twice. The message comes from the code because the handle is gone.
    const int rc = sf_close(std::exchange(file_, nullptr));
    if (rc != 0)
        throw OsError(QStringLiteral("Falha ao fechar %1: %2")
                          .arg(path_, QString::fromUtf8(sf_error_number(rc))));
}

} // namespace vesk
