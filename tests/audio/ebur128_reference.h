#pragma once
// An independent meter to check against: libebur128 on interleaved floats, or on a file as the
// real ffmpeg decodes it.

#include "audio/loudness.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <ebur128.h>

#include <cmath>
#include <optional>
#include <span>

namespace vesk::test {

inline Loudness ebur128_of(std::span<const float> samples, int rate, int channels) {
    ebur128_state* st = ebur128_init(unsigned(channels), unsigned(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    Loudness out;
    if (!st)
        return out;
    ebur128_add_frames_float(st, samples.data(), samples.size() / std::size_t(channels));
    ebur128_loudness_global(st, &out.integrated);
    ebur128_loudness_range(st, &out.range);
    double peak = 0;
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        ebur128_true_peak(st, unsigned(c), &p);
        peak = std::max(peak, p);
    }
    out.true_peak = 20 * std::log10(peak);
    out.silent = !std::isfinite(out.integrated);
    ebur128_destroy(&st);
    return out;
}

// The file decoded by ffmpeg, at its own rate and channels; nullopt when ffmpeg fails.
inline std::optional<Loudness> ebur128_of_file(const QString& file, int rate, int channels) {
    QProcess p;
    p.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
             QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-f"),
             QStringLiteral("f32le"), QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"),
             QStringLiteral("-")});
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return std::nullopt;
    const QByteArray raw = p.readAllStandardOutput();
    return ebur128_of(std::span(reinterpret_cast<const float*>(raw.constData()),
                                std::size_t(raw.size()) / sizeof(float)),
                      rate, channels);
}

} // namespace vesk::test
