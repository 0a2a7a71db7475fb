/*
 * Builds what the tests feed in and reads back what they check: signals, stored clips, media
 * probes, file snapshots and traces of file writes. A clip's samples go into a new source block by
 * block before the clip that refers to them is added and the project saved. StepTrace installs a
 * hook when made and removes it when destroyed; in_order() judges the steps recorded in between.
 */
#include "fixtures.h"
#include "project/store_access.h"

#include <QProcess>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::test {

AudioBuffer sine(std::int64_t frames, int channels, double frequency, double rate,
                 double amplitude) {
    AudioBuffer out(frames, channels);
    for (std::int64_t i = 0; i < frames; ++i) {
        const float v =
            float(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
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

Json add_source_clip(Project& project, const std::string& track, std::int64_t at,
                     const AudioBuffer& audio, const ClipSpec& spec) {
    const std::string source = project.create_source(audio.channels);
    // With 100 frames and a block of 40 the loop stores 40, 40 and 20. A block of 0 stores the
    // audio whole; empty audio stores no block, yet its clip is still added.
    const std::int64_t block =
        spec.block > 0 ? spec.block : std::max<std::int64_t>(audio.frames, 1);
    for (std::int64_t from = 0; from < audio.frames; from += block) {
        const std::int64_t n = std::min(block, audio.frames - from);
        AudioBuffer part(n, audio.channels);
        std::copy(audio.row(from), audio.row(from + n), part.samples.begin());
        append_block(connection_of(project), source, part);
    }
    const Json clip = make_clip(source, track, at, audio.frames, spec.name, 0, spec.gain);
    project.doc().clips().add(clip);
    project.save();
    return clip;
}

Json add_source_clip(Project& project, const std::string& track, std::int64_t at,
                     std::int64_t frames, float level, const ClipSpec& spec) {
    return add_source_clip(project, track, at, constant(frames, 1, level), spec);
}

ScratchProject::ScratchProject(const QString& file, int rate)
    : project(std::make_unique<Project>(dir.filePath(file), rate)) {}

ScratchProject::~ScratchProject() {
    // The project is closed while its temporary folder still exists; a test may have left no
    // project to close.
    if (project)
        project->close();
}

std::string ScratchProject::track() const {
    return project->state()["tracks"][0]["id"].get<std::string>();
}

Json ffprobe(const QString& file) {
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams"),
             QStringLiteral("-show_format"), QStringLiteral("-of"), QStringLiteral("json"), file});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return Json();
    return parse_json(p.readAllStandardOutput().toStdString());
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

int mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

int user_mode() {
    // umask() gives the old mask only by setting a new one, so the old one is put back at once; it
    // belongs to the whole process. A mask of 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return int(0666 & ~mask);
}

StepTrace::StepTrace(const QString& target) {
    set_file_trace([this, target](FileStep step, const QString& path) {
        // The temporary's name is learnt from the created step, so later steps can measure it;
        // once renamed away it shows as -1.
        if (step == FileStep::created)
            hidden = path;
        const QFileInfo h(hidden), t(target);
        seen.push_back({step, path, h.exists() ? h.size() : -1, t.exists() ? t.size() : -1});
    });
}

StepTrace::~StepTrace() {
    set_file_trace({});
}

bool StepTrace::in_order() const {
    const FileStep order[] = {FileStep::created, FileStep::synced, FileStep::renamed,
                              FileStep::folder_synced};
    if (seen.size() != std::size(order))
        return false;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].step != order[i])
            return false;
    return true;
}

QByteArray repeated_scans(const QByteArray& jpeg, int times) {
    qsizetype at = 2;
    bool framed = false;
    qsizetype first = -1;
    while (at + 4 <= jpeg.size()) {
        const auto marker = quint8(jpeg[at + 1]);
        // Tables count only after the progressive frame header, so those before it are not
        // repeated.
        if (marker == 0xc2)
            framed = true;
        else if (framed && first < 0 && (marker == 0xc4 || marker == 0xda))
            first = at;
        if (marker == 0xda)
            break;
        // The big-endian length includes its own two bytes but not the marker's two, which the 2
        // adds.
        at += 2 + (quint8(jpeg[at + 2]) << 8 | quint8(jpeg[at + 3]));
    }
    const qsizetype end = jpeg.lastIndexOf("\xff\xd9");
    // Everything from the first table or scan after the frame header up to the end marker is
    // repeated, so later scans come along with their tables.
    return jpeg.left(end) + jpeg.mid(first, end - first).repeated(times) + QByteArray("\xff\xd9");
}

} // namespace vesk::test
