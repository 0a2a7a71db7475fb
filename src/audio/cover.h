#pragma once
// The picture inside an exported file. A cover is read once, decoded whole once, and from then on
// only its checked bytes travel: what the user's path holds later changes nothing.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vesk {

inline constexpr std::int64_t LARGEST_COVER = 10 * 1024 * 1024;
inline constexpr int LARGEST_COVER_SIDE = 3000;
// Far above what a whole picture of 3000 × 3000 takes, even on a slow machine.
inline constexpr std::chrono::milliseconds COVER_TIME_LIMIT{15000};

// A checked cover: its bytes as they were read, and its figures as its decoding found them.
struct Cover {
    QString path; // where it was chosen: the name shown and remembered, never read again
    QByteArray bytes;
    bool png = false; // else JPEG
    int width = 0;
    int height = 0;
    int depth = 0;  // bits per pixel
    int colors = 0; // of a palette; 0 without one

    QString mime() const {
        return png ? QStringLiteral("image/png") : QStringLiteral("image/jpeg");
    }
    // The image reader ffmpeg is told to use: a suffix may lie.
    QString reader() const {
        return png ? QStringLiteral("png_pipe") : QStringLiteral("jpeg_pipe");
    }
    QString suffix() const { return png ? QStringLiteral("png") : QStringLiteral("jpg"); }
};

// Reads the file at `path` without blocking, only when it is a regular file of at most 10 MB,
// and decodes the PNG or JPEG it holds to its last pixel, within `limit` and at most 3000 × 3000
// pixels. A picture that ends early, says it is larger than its data, or takes too long is
// refused. Throws ValidationError with the reason as the user reads it, Cancelled once `cancel`
// is set. Runs on any thread.
Cover check_cover(const QString& path, const std::atomic<bool>& cancel,
                  std::chrono::milliseconds limit = COVER_TIME_LIMIT);

// Writes the figures of `cover` into the picture block of the FLAC file at `file` in place, over
// those ffmpeg read from the picture's header. Throws Error when the file holds no such block.
void set_flac_picture_figures(const QString& file, const Cover& cover);

} // namespace vesk
