#pragma once
// WAV files through libsndfile, for the FFmpeg side; the work folders they go into come with it.

#include "project/audio_buffer.h"
#include "project/files.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

struct sf_private_tag;

namespace vesk {

// The header of a 32-bit float WAV of `frames` frames (RF64 past plain WAV's 4 GiB) with no
// samples: the samples follow it elsewhere, on a pipe or in other files.
QByteArray float_wav_header(int channels, int rate, std::int64_t frames);

// One open sound file, read or written as 32-bit float frames.
class SoundFile {
public:
    // Opens an existing file for reading. Throws OsError when libsndfile cannot read it.
    static SoundFile open(const QString& path);
    // Creates (or truncates) a 32-bit float WAV. Files past the 4 GiB limit of plain WAV are
    // written as RF64 so that long renders stay readable.
    static SoundFile create_float_wav(const QString& path, int channels, int rate);

    SoundFile(SoundFile&& other) noexcept;
    SoundFile& operator=(SoundFile&& other) noexcept;
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    ~SoundFile();

    int channels() const { return channels_; }
    int rate() const { return rate_; }
    std::int64_t frames() const { return frames_; }

    // Reads up to `frames` frames into `out` (resized to what was read); 0 at the end.
    std::int64_t read(AudioBuffer& out, std::int64_t frames);
    // Appends every frame of `audio`; a short write (a full disk) throws OsError.
    void write(const AudioBuffer& audio);
    // Finishes the header and closes; throws OsError when that fails. Idempotent.
    void close();

private:
    SoundFile() = default;
    [[noreturn]] void fail(const char* what) const;

    sf_private_tag* file_ = nullptr;
    QString path_;
    int channels_ = 0;
    int rate_ = 0;
    std::int64_t frames_ = 0;
};

} // namespace vesk
