#include "fixtures.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <numbers>

namespace vesk::test {

AudioBuffer sine(std::int64_t frames, int channels, double frequency, double rate,
                 double amplitude) {
    AudioBuffer out(frames, channels);
    for (std::int64_t i = 0; i < frames; ++i) {
        const float v = float(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
        for (int c = 0; c < channels; ++c)
            out.at(i, c) = v;
    }
    return out;
}

AudioBuffer constant(std::int64_t frames, int channels, float value) {
    AudioBuffer out(frames, channels);
    std::fill(out.samples.begin(), out.samples.end(), value);
    return out;
}

FileSnapshot FileSnapshot::of(const QString& path) {
    FileSnapshot s;
    QFileInfo info(path);
    s.exists = info.exists();
    if (!s.exists)
        return s;
    s.modified = info.lastModified();
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        s.bytes = f.readAll();
    return s;
}

} // namespace vesk::test
