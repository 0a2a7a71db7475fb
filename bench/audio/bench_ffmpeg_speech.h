#pragma once
// The material of the FFmpeg-side benchmarks: a project holding one long mono clip of
// speech-like audio (voiced syllables in phrases, with pauses of 0.3 to 1.5 s) at 48000 Hz,
// stored as recordings are, in blocks of a tenth of a second.

#include "audio/ffmpeg.h"
#include "harness.h"
#include "project/project.h"
#include "project/store_access.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <thread>

namespace vesk::bench {

inline constexpr int RATE = 48000;
inline constexpr std::int64_t HOUR = std::int64_t(RATE) * 3600;
inline constexpr std::int64_t MINUTE = std::int64_t(RATE) * 60;

class Speech {
public:
    // The next `frames` mono frames.
    AudioBuffer next(std::int64_t frames) {
        AudioBuffer out(frames, 1);
        for (std::int64_t i = 0; i < frames; ++i) {
            if (left_ == 0)
                start_segment();
            --left_;
            const double noise = double(random() % 20001) / 10000.0 - 1.0;
            double v = 0.0005 * noise;
            if (voiced_) {
                phase_ += f0_ / RATE;
                phase_ -= std::floor(phase_);
                const double t = double(length_ - left_) / double(length_);
                const double envelope = std::pow(std::sin(std::numbers::pi * t), 2);
                const double buzz = 2 * phase_ - 1 + 0.2 * noise;
                low_ += 0.15 * (buzz - low_);
                v = 0.6 * envelope * low_;
            }
            out.at(i, 0) = float(v);
        }
        return out;
    }

private:
    std::uint32_t random() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    void start_segment() {
        if (syllables_ > 0) {
            --syllables_;
            voiced_ = true;
            f0_ = 100 + double(random() % 120);
            length_ = RATE / 10 + std::int64_t(random() % (RATE / 5));
        } else {
            syllables_ = 3 + int(random() % 12);
            voiced_ = false;
            length_ = RATE * 3 / 10 + std::int64_t(random() % (RATE * 12 / 10));
        }
        left_ = length_;
    }

    std::uint32_t state_ = 12345;
    int syllables_ = 5;
    bool voiced_ = false;
    double f0_ = 120, phase_ = 0, low_ = 0;
    std::int64_t length_ = 0, left_ = 0;
};

// The project at `path` with one clip of `frames` frames of speech, made unless it is there.
inline ProjectState speech_project(const QString& path, std::int64_t frames) {
    if (QFile::exists(path)) {
        Project existing(path);
        const auto clips = existing.doc().clips();
        if (clips.size() == 1 && clips[0].length() == frames) {
            ProjectState state = existing.state();
            existing.close();
            return state;
        }
        existing.close();
        QFile::remove(path);
    }
    std::printf("(preparing %lld s of speech in %s)\n", (long long)(frames / RATE),
                qPrintable(path));
    std::fflush(stdout);
    Project project(path, RATE);
    const std::string source = project.create_source(1);
    Speech speech;
    for (std::int64_t done = 0; done < frames; done += RATE / 10)
        project.append_block(source, speech.next(std::min<std::int64_t>(RATE / 10, frames - done)));
    project.doc().clips().add(
        make_clip(source, project.doc().track(0).id(), 0, frames, QStringLiteral("Fala")));
    project.save();
    ProjectState state = project.state();
    project.close();
    return state;
}

struct Peaks {
    long long anonymous = -1;
    long long total = -1;
};

// Runs this benchmark again as `--peak args...` in a fresh process, so that one measurement never
// inherits another's high-water mark. The child prints "<anonymous peak> <total peak>".
inline Peaks peak_of_child(const QStringList& args) {
    QProcess child;
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(),
                QStringList{QStringLiteral("--peak")} + args);
    Peaks p;
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        return p;
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() == 2) {
        p.anonymous = fields[0].toLongLong();
        p.total = fields[1].toLongLong();
    }
    return p;
}

// Runs `peak_of_child` with its temporary folder in a fresh `folder`, watched every 5 ms; returns
// the most the folder held at once, in bytes.
inline long long temporary_peak_of_child(const QString& folder, const QStringList& args) {
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    const QByteArray previous = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(folder));
    std::atomic<bool> done{false};
    long long peak = 0;
    std::thread watch([&] {
        while (!done.load()) {
            long long bytes = 0;
            QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                bytes += it.fileInfo().size();
            }
            peak = std::max(peak, bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    peak_of_child(args);
    done = true;
    watch.join();
    qputenv("TMPDIR", previous);
    QDir(folder).removeRecursively();
    return peak;
}

inline void report_space(const std::string& name, long long hour, long long minute) {
    const auto kib = [](long long b) { return double(b) / 1024.0; };
    std::printf("%-58s 1 h %9.1f KiB  1 min %9.1f KiB  ratio %7.3f  (target at most 1.1)\n",
                name.c_str(), kib(hour), kib(minute),
                minute > 0 ? double(hour) / double(minute) : 0.0);
    std::fflush(stdout);
}

inline void report_memory(const std::string& name, const Peaks& hour, const Peaks& minute) {
    const auto mib = [](long long b) { return double(b) / 1048576.0; };
    std::printf("%-58s 1 h %7.1f MiB  1 min %7.1f MiB  ratio %7.3f  (target at most 1.1)\n",
                name.c_str(), mib(hour.anonymous), mib(minute.anonymous),
                minute.anonymous > 0 ? double(hour.anonymous) / double(minute.anonymous) : 0.0);
    std::printf("%-58s 1 h %7.1f MiB  1 min %7.1f MiB  (with mapped pages of the project file)\n",
                "", mib(hour.total), mib(minute.total));
    std::fflush(stdout);
}

// A project file and its -wal and -shm companions.
inline void remove_project(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}

// What a benchmark over the hour of speech measures against: the project and its mix, rendered
// as our export would, which is the peers' input.
struct SpeechHour {
    QString work; // the scratch folder
    QString project;
    ProjectState state;
    QString mix;
};

// The entry of these benchmarks: as a child of peak_of_child (`--peak args...`) it runs `peak`
// with the arguments after the flag; otherwise it makes the hour in the scratch folder given on
// the command line and runs `measure`. Removes the mix afterwards.
inline int speech_main(int argc, char** argv, const char* name, int (*peak)(const QStringList&),
                       int (*measure)(const SpeechHour&)) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 2 && args[1] == QLatin1String("--peak"))
        return peak(args.mid(2));
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: %s <scratch folder>\n", name);
        return 2;
    }
    SpeechHour hour;
    hour.work = args[1];
    hour.project = hour.work + QStringLiteral("/speech-1h.vesk");
    hour.state = speech_project(hour.project, HOUR);
    hour.mix = hour.work + QStringLiteral("/mix-1h.wav");
    const std::atomic<bool> never{false};
    render(hour.project, hour.state, hour.mix, 0, HOUR, never, {});
    const int status = measure(hour);
    QFile::remove(hour.mix);
    return status;
}

} // namespace vesk::bench
