#pragma once
// Fixtures of the FFmpeg and treatment tests: a project holding generated clips, a transparent
// wrapper around the real ffmpeg that records every argument list it is given, and the count of
// this program's ffmpeg children. The scratch folders are in support/scratch.h.

#include "audio/ffmpeg.h"
#include "project/project.h"
#include "project/store_access.h"
#include "support/fixtures.h"
#include "support/scratch.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <string>
#include <thread>

namespace vesk::test {

// The ffmpeg processes whose parent is this program, from /proc.
inline int ffmpeg_children() {
    int found = 0;
    const QString parent = QString::number(QCoreApplication::applicationPid());
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile stat(it.next() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(stat.readAll());
        const qsizetype close = text.lastIndexOf(QLatin1Char(')'));
        const QStringList rest = text.mid(close + 2).split(QLatin1Char(' '));
        if (text.mid(text.indexOf(QLatin1Char('(')) + 1).startsWith(QStringLiteral("ffmpeg)")) &&
            rest.size() > 1 && rest[0] != QLatin1String("Z") && rest[1] == parent)
            ++found;
    }
    return found;
}

// A project file with clips made from generated audio.
struct Studio {
    explicit Studio(const QString& folder, int rate = 48000)
        : path(folder + QStringLiteral("/projeto.vesk")), project(path, rate) {}

    std::string track(int index = 0) const {
        return project.state()["tracks"][std::size_t(index)]["id"].get<std::string>();
    }

    std::string add_track(const QString& name) {
        project.state()["tracks"].push_back(Project::new_track(name));
        project.save();
        return project.state()["tracks"].back()["id"].get<std::string>();
    }

    // A clip of the whole of `audio` at `at` on `track_id` (the first track when empty), stored
    // in blocks of 4800 frames like a take's.
    Json& add_clip(const AudioBuffer& audio, std::int64_t at = 0, std::string track_id = {},
                   double gain = 1.0) {
        add_source_clip(project, track_id.empty() ? track() : track_id, at, audio,
                        {.name = QStringLiteral("Clipe"), .gain = gain, .block = 4800});
        return project.state()["clips"].back();
    }

    ProjectState state() const { return project.state(); }

    std::int64_t count(const char* table) {
        Statement q(connection_of(project), std::string("SELECT COUNT(*) FROM ") + table);
        q.step();
        return q.column_int64(0);
    }

    QString path;
    Project project;
};

// Points VESK_FFMPEG at a shell script that records its arguments and then becomes the real
// ffmpeg (with `extra` arguments in front, such as "-re" to make a run last as long as its
// audio). Restores the environment when it goes away.
class FfmpegSpy {
public:
    explicit FfmpegSpy(const QString& folder, const QString& extra = {})
        : args_(folder + QStringLiteral("/args")), pid_(folder + QStringLiteral("/pid")),
          // A run's list goes in with one write, so that runs side by side do not mix theirs.
          script_(folder + QStringLiteral("/ffmpeg-spy"),
                  QStringLiteral("run='%1'.$$\n"
                                 "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$run\"\n"
                                 "printf '\\036\\0' >> \"$run\"\n"
                                 "cat \"$run\" >> '%1'; rm -f \"$run\"\n"
                                 "echo $$ > '%2.tmp' && mv '%2.tmp' '%2'\n"
                                 "echo $$ >> '%2s'\n"
                                 "exec '%3' %4 \"$@\"\n")
                      .arg(args_, pid_, real_ffmpeg(), extra)) {}

    // Every argument list so far, in the order of the runs.
    QList<QStringList> runs() const {
        QFile f(args_);
        QList<QStringList> result;
        if (!f.open(QIODevice::ReadOnly))
            return result;
        QStringList current;
        for (const QByteArray& a : f.readAll().split('\0')) {
            if (a == "\036") {
                result.append(current);
                current.clear();
            } else if (!a.isEmpty()) {
                current.append(QString::fromUtf8(a));
            }
        }
        return result;
    }
    QString pid_file() const { return pid_; }
    // The process ids of every run so far, in the order they started.
    QList<qint64> pids() const {
        QFile f(pid_ + QStringLiteral("s"));
        QList<qint64> result;
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().split('\n'))
                if (!line.trimmed().isEmpty())
                    result.append(line.trimmed().toLongLong());
        return result;
    }

private:
    QString args_;
    QString pid_;
    FfmpegStandIn script_;
};

// The value that follows `option` in `args`, or a null string.
inline QString option_value(const QStringList& args, const QString& option) {
    const qsizetype i = args.indexOf(option);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
}

// Runs a job on a thread of its own, as the window's worker does.
class Background {
public:
    template <class Job>
    explicit Background(Job job)
        : thread_([this, job] {
              try {
                  job();
              } catch (...) {
                  failure_ = std::current_exception();
              }
          }) {}
    ~Background() {
        if (thread_.joinable())
            thread_.join();
    }
    // Waits for the job and returns what it raised, if anything.
    std::exception_ptr finish() {
        thread_.join();
        return failure_;
    }

private:
    std::exception_ptr failure_;
    std::thread thread_; // last: failure_ exists before the job starts
};

inline float largest(const AudioBuffer& audio) {
    float peak = 0;
    for (const float s : audio.samples)
        peak = std::max(peak, std::fabs(s));
    return peak;
}

} // namespace vesk::test
