// Import of an hour of MP3 against ffmpeg decoding it to a float WAV on the same disk (also with a
// sync of that file, as durable as an import), against its decoding alone into the import's pipe,
// and against the floor of the storage alone: a bare SQLite loop storing as many blocks the same
// way; and how long ffmpeg waits within an import. Each figure idle and with a competing load;
// then the peak memory of an import of an hour against one of a minute.
//
// Usage: bench_import <scratch folder>

#include "audio/ffmpeg.h"
#include "harness.h"
#include "project/project.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

using namespace vesk;
using namespace vesk::bench;

namespace {

constexpr int RATE = 48000;
constexpr std::int64_t BLOCK = RATE / 10;
constexpr int RUNS = 3;
const std::atomic<bool> NEVER{false};

void remove_project(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}

QString fresh_project(const QString& path) {
    remove_project(path);
    Project(path, RATE).close();
    return path;
}

// Stereo MP3 at 192 kbit/s of noise in phrases with pauses, as a talk would be.
bool make_mp3(const QString& path, int seconds) {
    if (QFile::exists(path))
        return true;
    std::printf("(making %d s of MP3 in %s)\n", seconds, qPrintable(path));
    std::fflush(stdout);
    return command_seconds({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                            QStringLiteral("anoisesrc=d=%1:c=pink:r=48000:a=0.3").arg(seconds),
                            "-af", "volume='if(lt(mod(t,7),5),1,0.02)':eval=frame", "-ac", "2",
                            "-c:a", "libmp3lame", "-b:a", "192k", path},
                           1) >= 0;
}

ProjectState state_of(const QString& project) {
    Project p(project);
    ProjectState state = p.state();
    p.close();
    return state;
}

// The dirty pages of the last run reach the disk before the next is timed, so that no run pays
// for another's writes.
void settle() {
    ::sync();
}

double ours_seconds(const QString& project, const QString& mp3) {
    const ProjectState state = state_of(fresh_project(project));
    settle();
    QElapsedTimer t;
    t.start();
    import_audio(project, state, mp3, NEVER, {});
    const double s = double(t.nsecsElapsed()) / 1e9;
    remove_project(project);
    return s;
}

// ffmpeg decoding to a float WAV; with `synced`, followed by a sync of that file, which makes
// it as durable as an import is when it returns.
double peer_seconds(const QString& wav, const QString& mp3, bool synced = false) {
    settle();
    QElapsedTimer t;
    t.start();
    const bool ok =
        command_seconds({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", mp3, "-vn", "-ar",
                         QString::number(RATE), "-ac", "2", "-c:a", "pcm_f32le", wav},
                        1) >= 0 &&
        (!synced || command_seconds({"sync", wav}, 1) >= 0);
    const double s = double(t.nsecsElapsed()) / 1e9;
    QFile::remove(wav);
    return ok ? s : -1;
}

// ffmpeg decoding into the import's own pipe and reader, with nothing stored: what is left of
// the import's time beyond this is storage that did not overlap the decoding.
double decode_seconds(const QString& mp3) {
    struct Discard final : OutputTarget {
        std::vector<char> block = std::vector<char>(BLOCK * 8);
        std::span<char> space(const QString&) override { return block; }
        void filled(std::size_t) override {}
    } discard;
    settle();
    QElapsedTimer t;
    t.start();
    ffmpeg({"-i", mp3, "-vn", "-ar", QString::number(RATE), "-ac", "2", "-c:a", "pcm_f32le", "-f",
            "f32le", "pipe:1"},
           NEVER, discard);
    return double(t.nsecsElapsed()) / 1e9;
}

// CPU time of the children this process has waited for.
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
           double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

// How long ffmpeg spends not decoding (its wall time less its CPU time) within an import and
// when decoding alone: what storing costs the decoder, which is on the import's critical path.
void ffmpeg_waiting(const QString& project, const QString& mp3, const char* suffix) {
    std::vector<double> ours, alone;
    for (int i = 0; i < RUNS; ++i) {
        const double c0 = children_cpu_seconds();
        const double o = ours_seconds(project, mp3);
        const double c1 = children_cpu_seconds();
        const double d = decode_seconds(mp3);
        const double c2 = children_cpu_seconds();
        ours.push_back(o - (c1 - c0));
        alone.push_back(d - (c2 - c1));
    }
    const std::string name = std::string("ffmpeg not decoding, within an import") + suffix;
    const auto [ours_low, ours_high] = std::minmax_element(ours.begin(), ours.end());
    const auto [alone_low, alone_high] = std::minmax_element(alone.begin(), alone.end());
    std::printf("%-58s %6.3f s (%.3f-%.3f)  alone %6.3f s (%.3f-%.3f)  (%d runs; none: where "
                "the time goes)\n",
                name.c_str(), median(ours), *ours_low, *ours_high, median(alone), *alone_low,
                *alone_high, RUNS);
    std::fflush(stdout);
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        qFatal("%s: %s", sql, sqlite3_errmsg(db));
}

// The storage of `frames` stereo frames as the import stores them, on the C API: blocks of a
// tenth of a second with their peak, in commits of 4 MiB under normal sync and a checkpoint every
// 64 MiB of log, then one commit under full sync.
double floor_seconds(const QString& project, std::int64_t frames) {
    fresh_project(project);
    AudioBuffer block(BLOCK, 2);
    std::uint32_t seed = 1;
    for (float& s : block.samples) {
        seed = seed * 1664525u + 1013904223u;
        s = float(seed >> 8) / float(1 << 24) * 0.6f - 0.3f;
    }
    settle();
    QElapsedTimer t;
    t.start();
    sqlite3* db = nullptr;
    sqlite3_open(project.toUtf8().constData(), &db);
    sqlite3_busy_timeout(db, 15000);
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA mmap_size=2147418112");
    sqlite3_stmt* page = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &page, nullptr);
    sqlite3_step(page);
    const std::string checkpoint =
        "PRAGMA wal_autocheckpoint=" + std::to_string((64 << 20) / sqlite3_column_int(page, 0));
    sqlite3_finalize(page);
    exec(db, checkpoint.c_str());
    const char* source = "0123456789abcdef0123456789abcdef";
    exec(db, "INSERT INTO sources VALUES ('0123456789abcdef0123456789abcdef',2,0,NULL)");
    sqlite3_stmt *ins, *upd;
    sqlite3_prepare_v2(db, "INSERT INTO blocks VALUES (?,?,?,?,?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "UPDATE sources SET frames=? WHERE id=? AND frames=?", -1, &upd,
                       nullptr);
    std::size_t grouped = 0;
    bool open = false;
    for (std::int64_t start = 0; start < frames; start += BLOCK) {
        const std::int64_t n = std::min(BLOCK, frames - start);
        float peak = 0;
        for (std::int64_t i = 0; i < n * 2; ++i)
            peak = std::max(peak, std::fabs(block.samples[std::size_t(i)]));
        if (!open) {
            exec(db, "BEGIN IMMEDIATE");
            open = true;
        }
        sqlite3_bind_text(ins, 1, source, -1, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 2, start);
        sqlite3_bind_int64(ins, 3, n);
        sqlite3_bind_double(ins, 4, peak);
        sqlite3_bind_blob(ins, 5, block.samples.data(), int(n * 8), SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        sqlite3_bind_int64(upd, 1, start + n);
        sqlite3_bind_text(upd, 2, source, -1, SQLITE_STATIC);
        sqlite3_bind_int64(upd, 3, start);
        sqlite3_step(upd);
        sqlite3_reset(upd);
        grouped += std::size_t(n) * 8;
        if (grouped >= (std::size_t(4) << 20)) {
            exec(db, "COMMIT");
            open = false;
            grouped = 0;
        }
    }
    if (open)
        exec(db, "COMMIT");
    exec(db, "PRAGMA synchronous=FULL; BEGIN IMMEDIATE; UPDATE sources SET frames=frames; COMMIT");
    sqlite3_finalize(ins);
    sqlite3_finalize(upd);
    sqlite3_close(db);
    const double s = double(t.nsecsElapsed()) / 1e9;
    remove_project(project);
    return s;
}

// The frames ffmpeg decodes from `mp3`, as the import stores them.
std::int64_t decoded_frames(const QString& project, const QString& mp3) {
    const ProjectState state = state_of(fresh_project(project));
    const std::int64_t frames = import_audio(project, state, mp3, NEVER, {}).second;
    remove_project(project);
    return frames;
}

// `--peak <project> <file>`: one import into a fresh project, then the largest anonymous resident
// memory seen meanwhile (sampled every 5 ms; the file's mapped pages are not ours to keep).
int peak_main(const QString& project, const QString& file) {
    const ProjectState state = state_of(fresh_project(project));
    long long bytes = 0;
    {
        const AnonymousPeak peak;
        import_audio(project, state, file, NEVER, {});
        bytes = peak.bytes();
    }
    remove_project(project);
    std::printf("%lld\n", bytes);
    return 0;
}

long long peak_of_child(const QString& project, const QString& file) {
    QProcess child;
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(), {"--peak", project, file});
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        return -1;
    return child.readAllStandardOutput().trimmed().toLongLong();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("--peak"))
        return peak_main(args[2], args[3]);
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_import <scratch folder> [idle|load|memory|waiting]\n");
        return 2;
    }
    const QString work = args[1];
    const QString only = args.size() > 2 ? args[2] : QString();
    const QString hour = work + QStringLiteral("/import-1h.mp3");
    const QString minute = work + QStringLiteral("/import-1min.mp3");
    const QString project = work + QStringLiteral("/import.vesk");
    const QString wav = work + QStringLiteral("/import-peer.wav");
    if (!make_mp3(hour, 3600) || !make_mp3(minute, 60)) {
        std::fprintf(stderr, "bench_import: ffmpeg could not make the MP3 files\n");
        return 1;
    }
    const std::int64_t frames = decoded_frames(project, hour);

    const auto figures = [&](const char* suffix) {
        const std::string decode =
            std::string("import 1 h MP3 vs ffmpeg decoding to float WAV") + suffix;
        alternate(
            decode.c_str(), RUNS, [&] { return ours_seconds(project, hour); },
            [&] { return peer_seconds(wav, hour); }, "at most 1.3");
        const std::string durable =
            std::string("import 1 h MP3 vs ffmpeg to float WAV, then sync") + suffix;
        alternate(
            durable.c_str(), RUNS, [&] { return ours_seconds(project, hour); },
            [&] { return peer_seconds(wav, hour, true); }, "none: where the time goes");
        const std::string decoding =
            std::string("import 1 h MP3 vs its decoding alone, nothing stored") + suffix;
        alternate(
            decoding.c_str(), RUNS, [&] { return ours_seconds(project, hour); },
            [&] { return decode_seconds(hour); }, "none: where the time goes");
        const std::string floor =
            std::string("import 1 h MP3 vs bare SQLite storing its blocks") + suffix;
        alternate(
            floor.c_str(), RUNS, [&] { return ours_seconds(project, hour); },
            [&] { return floor_seconds(project, frames); }, "at most 1.2");
        ffmpeg_waiting(project, hour, suffix);
    };
    if (only == QLatin1String("waiting")) {
        ffmpeg_waiting(project, hour, "");
        return 0;
    }
    if (only == QLatin1String("probe")) {
        std::printf("floor %.3f s, ours %.3f s\n", floor_seconds(project, frames),
                    ours_seconds(project, hour));
        return 0;
    }
    if (only.isEmpty() || only == QLatin1String("idle"))
        figures("");
    if (only.isEmpty() || only == QLatin1String("load")) {
        const Load load(work);
        figures(", under load");
    }
    if (only.isEmpty() || only == QLatin1String("memory")) {
        const long long h = peak_of_child(project, hour);
        const long long m = peak_of_child(project, minute);
        std::printf("%-58s 1 h %7.1f MiB  1 min %7.1f MiB  ratio %7.3f  (target at most 1.1)\n",
                    "peak memory of an import, 1 h vs 1 min", double(h) / 1048576.0,
                    double(m) / 1048576.0, m > 0 ? double(h) / double(m) : 0.0);
    }
    // One part alone keeps the MP3 files for the next part.
    if (only.isEmpty()) {
        QFile::remove(hour);
        QFile::remove(minute);
    }
    return 0;
}
