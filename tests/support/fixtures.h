#pragma once
// Small fixtures shared by the tests: generated signals and file snapshots.

#include "audio_buffer.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>

namespace vesk::test {

// A sine of `frequency` Hz at `amplitude`, the same on every channel.
AudioBuffer sine(std::int64_t frames, int channels, double frequency, double rate,
                 double amplitude = 0.5);
// Every sample set to `value`.
AudioBuffer constant(std::int64_t frames, int channels, float value);

// The bytes and modification time of a file, to show that a refusal left it untouched.
struct FileSnapshot {
    QByteArray bytes;
    QDateTime modified;
    bool exists = false;
    static FileSnapshot of(const QString& path);
    bool operator==(const FileSnapshot&) const = default;
};

} // namespace vesk::test
