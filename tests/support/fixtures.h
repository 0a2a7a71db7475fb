#pragma once
// Small fixtures shared by the tests: generated signals, clips in a project file, a project in a
// scratch folder, and file snapshots.

#include "project/audio_buffer.h"
#include "project/files.h"
#include "project/project.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

// A sine of `frequency` Hz at `amplitude`, the same on every channel.
AudioBuffer sine(std::int64_t frames, int channels, double frequency, double rate,
                 double amplitude = 0.5);
// Every sample set to `value`.
AudioBuffer constant(std::int64_t frames, int channels, float value);

// How add_source_clip stores and names its clip.
struct ClipSpec {
    QString name = QString::fromUtf8("Gravação");
    double gain = 1.0;
    std::int64_t block = 0; // frames per stored block, as a take or an import cuts them; 0: one
};

// Appends a source holding `audio` and a clip of all of it at `at` on `track`, saves, and returns
// the clip as it stands in the state.
Json add_source_clip(Project& project, const std::string& track, std::int64_t at,
                     const AudioBuffer& audio, const ClipSpec& spec = {});
// The same for `frames` mono frames at a constant `level`.
Json add_source_clip(Project& project, const std::string& track, std::int64_t at,
                     std::int64_t frames, float level = 0.5f, const ClipSpec& spec = {});

// A project file in a temporary folder of its own, closed before the folder goes.
struct ScratchProject {
    explicit ScratchProject(const QString& file = QStringLiteral("projeto.vesk"), int rate = 48000);
    ~ScratchProject();
    ScratchProject(const ScratchProject&) = delete;
    ScratchProject& operator=(const ScratchProject&) = delete;

    // The identifier of the project's first track.
    std::string track() const;

    QTemporaryDir dir;
    std::unique_ptr<Project> project; // after dir, so it goes first; a test may replace it
};

// What ffprobe reports of a media file (streams and format, as JSON), or null when it cannot.
Json ffprobe(const QString& file);

// The bytes and modification time of a file, to show that a refusal left it untouched.
struct FileSnapshot {
    QByteArray bytes;
    QDateTime modified;
    bool exists = false;
    static FileSnapshot of(const QString& path);
    bool operator==(const FileSnapshot&) const = default;
};

// A file's permission bits, -1 when it cannot be read.
int mode_of(const QString& path);
// What a file the user saves gets: 0666 less their umask.
int user_mode();

// The steps of every atomic file made while it lives, each with the sizes the temporary and
// `target` had at that moment (-1: absent).
class StepTrace {
public:
    struct Seen {
        FileStep step;
        QString path;
        qint64 hidden;
        qint64 target;
    };
    explicit StepTrace(const QString& target);
    ~StepTrace();
    StepTrace(const StepTrace&) = delete;
    StepTrace& operator=(const StepTrace&) = delete;

    std::vector<Seen> seen;
    QString hidden; // the temporary's name
    // Whether the steps were created, synced, renamed, folder synced, once each and in order.
    bool in_order() const;
};

// A progressive JPEG whose scans, each with its tables, stand `times` over before its end marker:
// a decoder that does not limit its scans works on it for a long time.
QByteArray repeated_scans(const QByteArray& jpeg, int times);

} // namespace vesk::test
