// The project store's figures: block appends against the bare SQLite loop and real time, mixing
// against sox, mixing with a background track lowered under the voice against without it,
// overview and random reads of 10 hours against the bare query and one minute, and opening a
// 10-hour project against a one-minute one.
#include "harness.h"
#include "project/project.h"
#include "project/store_access.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace vesk;
using namespace vesk::bench;

namespace {

QString work;

AudioBuffer noise(std::int64_t frames, int channels, std::uint32_t seed) {
    AudioBuffer a(frames, channels);
    QRandomGenerator g(seed);
    for (float& s : a.samples)
        s = float(g.generateDouble() * 0.8 - 0.4);
    return a;
}

// The same statements and commits as append_block, written straight on the C API.
class BareAppender {
public:
    BareAppender(const QString& path, int frames, int channels)
        : frames_(frames), block_(noise(frames, channels, 1)) {
        QFile::remove(path);
        {
            Project p(path);
            p.create_source(channels);
            p.close();
        }
        sqlite3_open(path.toUtf8().constData(), &db_);
        sqlite3_busy_timeout(db_, 15000);
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt* id = nullptr;
        sqlite3_prepare_v2(db_, "SELECT id FROM sources", -1, &id, nullptr);
        sqlite3_step(id);
        source_ = reinterpret_cast<const char*>(sqlite3_column_text(id, 0));
        sqlite3_finalize(id);
        sqlite3_prepare_v2(db_, "SELECT frames FROM sources WHERE id=?", -1, &sel_, nullptr);
        sqlite3_prepare_v2(db_, "INSERT INTO blocks VALUES (?,?,?,?,?)", -1, &ins_, nullptr);
        sqlite3_prepare_v2(db_, "UPDATE sources SET frames=? WHERE id=?", -1, &upd_, nullptr);
    }
    ~BareAppender() {
        sqlite3_finalize(sel_);
        sqlite3_finalize(ins_);
        sqlite3_finalize(upd_);
        sqlite3_close(db_);
    }
    BareAppender(const BareAppender&) = delete;
    BareAppender& operator=(const BareAppender&) = delete;

    void append() {
        float peak = 0;
        for (float s : block_.samples)
            peak = std::max(peak, std::fabs(s));
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_text(sel_, 1, source_.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(sel_);
        const sqlite3_int64 start = sqlite3_column_int64(sel_, 0);
        sqlite3_reset(sel_);
        sqlite3_bind_text(ins_, 1, source_.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(ins_, 2, start);
        sqlite3_bind_int64(ins_, 3, frames_);
        sqlite3_bind_double(ins_, 4, peak);
        sqlite3_bind_blob(ins_, 5, block_.samples.data(), int(block_.samples.size() * 4),
                          SQLITE_STATIC);
        sqlite3_step(ins_);
        sqlite3_reset(ins_);
        sqlite3_bind_int64(upd_, 1, start + frames_);
        sqlite3_bind_text(upd_, 2, source_.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(upd_);
        sqlite3_reset(upd_);
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }

private:
    const int frames_;
    const AudioBuffer block_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt *sel_ = nullptr, *ins_ = nullptr, *upd_ = nullptr;
    std::string source_;
};

struct AppendRates {
    double ours, bare; // blocks per second
};

// About `seconds` of appends that alternate block by block between a project (append_block) and
// the bare loop's file on the same disk. Every append waits for a sync, and the disk's speed for
// those swings from one second to the next (runs of each taken in turn a few seconds apart saw
// 0.4 to 1.9 times the other); block by block, both meet the same disk. With `counted`, the
// caller passes each block's start, as the recorder's writer does.
AppendRates interleaved_append_rates(int frames, int channels, double seconds, bool counted) {
    const QString path = work + "/append.vesk";
    QFile::remove(path);
    Project p(path);
    const std::string s = p.create_source(channels);
    const AudioBuffer block = noise(frames, channels, 1);
    BareAppender bare(work + "/bare.vesk", frames, channels);
    QElapsedTimer all, one;
    all.start();
    qint64 ours_ns = 0, bare_ns = 0;
    int n = 0;
    while (all.nsecsElapsed() < qint64(seconds * 1e9)) {
        one.start();
        if (counted)
            append_block(connection_of(p), s, block, std::int64_t(n) * frames);
        else
            append_block(connection_of(p), s, block);
        ours_ns += one.nsecsElapsed();
        one.start();
        bare.append();
        bare_ns += one.nsecsElapsed();
        ++n;
    }
    p.close();
    return {n / (double(ours_ns) / 1e9), n / (double(bare_ns) / 1e9)};
}

void bench_append() {
    struct Case {
        const char* name;
        int frames, channels;
        double realtime;
        bool counted;
    } cases[] = {{"append_block 4800 mono", 4800, 1, 10, false},
                 {"append_block 1920 stereo (96 kHz)", 1920, 2, 50, false},
                 {"append_block 4800 mono, start given", 4800, 1, 10, true}};
    const auto figures = [&](const char* suffix) {
        for (const Case& c : cases) {
            std::vector<double> ours, bare;
            for (int run = 0; run < 5; ++run) {
                const AppendRates r =
                    interleaved_append_rates(c.frames, c.channels, 2.0, c.counted);
                ours.push_back(r.ours);
                bare.push_back(r.bare);
            }
            const std::string name = std::string(c.name) + " vs bare loop" + suffix;
            report_runs(name.c_str(), ours, bare, "at least 0.9");
            std::printf("%-58s %8.0f blocks/s  %6.1fx real time (target >= 20)\n", "", median(ours),
                        median(ours) / c.realtime);
        }
    };
    figures("");
    const Load load(work);
    figures(", under load");
    QFile::remove(work + "/append.vesk");
    QFile::remove(work + "/bare.vesk");
}

// A source of `seconds` of mono noise at `rate`, written in 0.1 s blocks in one transaction.
// With `phrases` it speaks as a voice does: 1.7 s of noise, then 0.8 s of silence.
std::string bulk_source(Project& p, int rate, std::int64_t seconds, bool phrases = false) {
    const std::string s = p.create_source(1);
    const int frames = rate / 10;
    const AudioBuffer block = noise(frames, 1, 7);
    const AudioBuffer silence(frames, 1);
    float peak = 0;
    for (float v : block.samples)
        peak = std::max(peak, std::fabs(v));
    Transaction tx(connection_of(p));
    for (std::int64_t i = 0; i < seconds * 10; ++i) {
        const bool silent = phrases && i % 25 >= 17;
        const AudioBuffer& b = silent ? silence : block;
        Statement(connection_of(p), "INSERT INTO blocks VALUES (?,?,?,?,?)")
            .bind(1, s)
            .bind(2, i * frames)
            .bind(3, frames)
            .bind(4, silent ? 0.0 : double(peak))
            .bind_blob(5, b.samples.data(), b.samples.size() * 4)
            .run();
    }
    Statement(connection_of(p), "UPDATE sources SET frames=? WHERE id=?")
        .bind(1, seconds * rate)
        .bind(2, s)
        .run();
    tx.commit();
    return s;
}

Json clip_of(const std::string& source, const std::string& track, std::int64_t at,
             std::int64_t offset, std::int64_t length) {
    return make_clip(source, track, at, length, QStringLiteral("c"), offset, 0.5);
}

void write_float_wav(const QString& path, Project& p, const std::string& source,
                     std::int64_t frames, int rate) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    const std::uint32_t data_bytes = std::uint32_t(frames * 4);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF");
    u32(36 + data_bytes);
    f.write("WAVEfmt ");
    u32(16);
    u16(3);
    u16(1);
    u32(std::uint32_t(rate));
    u32(std::uint32_t(rate * 4));
    u16(4);
    u16(32);
    f.write("data");
    u32(data_bytes);
    for (std::int64_t at = 0; at < frames; at += rate * 60) {
        const AudioBuffer a =
            p.read_source(source, at, std::min<std::int64_t>(rate * 60, frames - at));
        f.write(reinterpret_cast<const char*>(a.samples.data()), qint64(a.samples.size() * 4));
    }
}

// Four tracks of one hour each, cut into overlapping clips of 10 minutes; track t plays
// `sources[t]` from `offsets[t]` on.
void four_tracks(Project& p, int rate, const std::array<std::string, 4>& sources,
                 const std::array<std::int64_t, 4>& offsets) {
    const std::int64_t hour = std::int64_t(rate) * 3600;
    for (int i = 1; i < 4; ++i)
        p.doc().tracks().add(new_track(QString("Faixa %1").arg(i + 1)));
    p.doc().clips().clear();
    for (std::size_t t = 0; t < 4; ++t) {
        const std::string track = p.doc().track(t).id();
        for (std::int64_t at = 0; at < hour; at += std::int64_t(rate) * 590)
            p.doc().clips().add(clip_of(sources[t], track, at, offsets[t],
                                        std::min<std::int64_t>(rate * 600, hour - at)));
    }
}

void bench_mix() {
    const int rate = 48000;
    const std::int64_t hour = std::int64_t(rate) * 3600;
    Project p(work + "/mix.vesk");
    const std::string s = bulk_source(p, rate, 3600 + 4);
    four_tracks(p, rate, {s, s, s, s}, {0, rate, 2 * rate, 3 * rate});
    p.save();
    const QString wav = work + "/track.wav";
    write_float_wav(wav, p, s, hour, rate);

    const double render = best_seconds(
        [&] {
            for (std::int64_t at = 0; at < hour; at += rate)
                p.mix(at, std::min<std::int64_t>(rate, hour - at));
        },
        1);
    const double sox = command_seconds({"sox", "-m", wav, wav, wav, wav, work + "/mix.wav"}, 1);
    report("mix 1 h, 4 tracks, 1 s chunks vs sox -m (target <= 1)", render, sox, "<= 1");
    QFile::remove(work + "/mix.wav");
    QFile::remove(wav);

    const std::int64_t span = std::int64_t(rate) * 600; // ten minutes is plenty for a rate
    const double play = best_seconds(
        [&] {
            for (std::int64_t at = 0; at < span; at += 2048)
                p.mix(at, 2048);
        },
        1);
    std::printf("%-58s %8.1fx real time (target >= 100)\n", "mix 2048-frame chunks (playback)",
                (double(span) / rate) / play);
    p.close();
    QFile::remove(work + "/mix.vesk");
}

// Three voice tracks speaking in phrases, a little apart, over a fourth of continuous noise, for
// one hour in overlapping clips of 10 minutes: mixed with the fourth as a background track that
// steps aside, against the same mix without it, and against sox -m of the four. Playback's chunks
// too, in order (each finds its voice read ahead by the last one) and at random places (each
// reads its look back until the voice last opened), which shows what the caller's cache saves.
void bench_ducking() {
    const int rate = 48000;
    const std::int64_t hour = std::int64_t(rate) * 3600;
    const QString path = work + "/duck.vesk";
    QFile::remove(path);
    Project p(path);
    const std::string spoken = bulk_source(p, rate, 3600 + 4, true);
    const std::string music = bulk_source(p, rate, 3600 + 4);
    four_tracks(p, rate, {spoken, spoken, spoken, music}, {0, rate / 5, 2 * rate / 5, 0});
    p.save();
    const ProjectState plain = p.state();
    p.doc().track(3).set_background(true);
    const ProjectState ducked = p.state();
    p.close();
    const QString spoken_wav = work + "/spoken.wav", music_wav = work + "/music.wav";
    {
        Project files(path);
        write_float_wav(spoken_wav, files, spoken, hour, rate);
        write_float_wav(music_wav, files, music, hour, rate);
        files.close();
    }

    Project plain_view = Project::view(path, plain), ducked_view = Project::view(path, ducked);
    // One minute of the lowered mix, then the same minute unlowered, and so on: a competing load
    // that comes and goes meets both alike, where a whole hour of each in turn saw ratios from
    // 0.75 to 1.6 under the same load.
    const auto interleaved = [&](std::int64_t span, std::int64_t chunk) {
        return [=, &plain_view, &ducked_view](std::vector<double>& ours,
                                              std::vector<double>& peer) {
            QElapsedTimer t;
            qint64 lowered_ns = 0, unlowered_ns = 0;
            // Each keeps what it found of the voice, as playback and the render do.
            DuckCache lowered_cache, unlowered_cache;
            const std::int64_t minute = std::int64_t(rate) * 60;
            for (std::int64_t from = 0; from < span; from += minute) {
                for (Project* view : {&ducked_view, &plain_view}) {
                    t.start();
                    for (std::int64_t at = from; at < std::min(span, from + minute); at += chunk)
                        view->mix(at, std::min(chunk, span - at),
                                  view == &ducked_view ? lowered_cache : unlowered_cache);
                    (view == &ducked_view ? lowered_ns : unlowered_ns) += t.nsecsElapsed();
                }
            }
            ours.push_back(double(lowered_ns) / 1e9);
            peer.push_back(double(unlowered_ns) / 1e9);
        };
    };
    const auto runs = [](const std::string& name, int count, const auto& run, const char* target) {
        std::vector<double> ours, peer;
        for (int i = 0; i < count; ++i)
            run(ours, peer);
        report_runs(name.c_str(), ours, peer, target);
    };
    const auto whole_hour = [&] {
        return best_seconds(
            [&] {
                DuckCache cache;
                for (std::int64_t at = 0; at < hour; at += rate)
                    ducked_view.mix(at, std::min<std::int64_t>(rate, hour - at), cache);
            },
            1);
    };
    const auto sox = [&] {
        return command_seconds(
            {"sox", "-m", spoken_wav, spoken_wav, spoken_wav, music_wav, work + "/mix.wav"}, 1);
    };
    const std::int64_t span = std::int64_t(rate) * 600;
    // The same chunks at random places of the hour through one cache that starts empty: each
    // reads its look back until the voice last opened, unless an earlier one found it.
    const auto chunks_at_random = [&](Project& view) {
        return [&] {
            QRandomGenerator g(11);
            return best_seconds(
                [&] {
                    DuckCache cache;
                    for (std::int64_t at = 0; at < span; at += 2048)
                        view.mix(std::int64_t(g.bounded(quint64(hour - 2048))), 2048, cache);
                },
                1);
        };
    };
    const auto figures = [&](const std::string& suffix) {
        runs("mix 1 h, 4 tracks, one lowered, 1 s chunks vs unlowered" + suffix, 5,
             interleaved(hour, rate), "<= 1.3");
        alternate(("mix 1 h, 4 tracks, one lowered, 1 s chunks vs sox -m" + suffix).c_str(), 3,
                  whole_hour, sox, "<= 1, far under");
        runs("mix 2048-frame chunks, one lowered vs unlowered" + suffix, 3, interleaved(span, 2048),
             "<= 1.1");
        alternate(("mix 2048-frame chunks at random, one lowered vs unlowered" + suffix).c_str(), 3,
                  chunks_at_random(ducked_view), chunks_at_random(plain_view), "<= 1.5");
    };
    figures("");
    {
        const Load load(work);
        figures(", under load");
    }
    plain_view.close();
    ducked_view.close();
    for (const QString& f : {path, spoken_wav, music_wav, work + "/mix.wav"})
        QFile::remove(f);
}

// Drops the cached pages of `path` every `interval_ms` that no process has mapped, as the
// reclaim of a machine short of memory drops the page cache it has not used lately: the file no
// longer fits.
class Evictor {
public:
    Evictor(const QString& path, int interval_ms)
        : path_(QFile::encodeName(path)), thread_([this, interval_ms] {
              while (!stop_.load()) {
                  const int fd = ::open(path_.constData(), O_RDONLY | O_CLOEXEC);
                  if (fd >= 0) {
                      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                      ::close(fd);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
              }
          }) {}
    ~Evictor() {
        stop_ = true;
        thread_.join();
    }

private:
    QByteArray path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 2000 reads of 2048 frames at random places of a 10 h source against the same of a 1 min one,
// in alternating runs, each on a connection of its own: idle, with a competing load, and short
// of memory. A fresh connection maps the file afresh, and its first touch of each 64 KiB of the
// map is a page fault; one more line keeps a connection of each for all runs, as the player's
// does for a playback, to show what is left without those faults.
void random_reads(const QString& long_path, const std::string& long_source,
                  const QString& short_path, const std::string& short_source, int rate) {
    std::uint32_t seed = 3;
    const auto timed = [&seed](Project& pr, const std::string& s, std::int64_t frames) {
        QRandomGenerator g(++seed);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 2000; ++i)
            pr.read_source(s, std::int64_t(g.bounded(quint64(frames - 2048))), 2048);
        return double(t.nsecsElapsed()) / 1e9;
    };
    const auto reads = [&](const QString& path, const std::string& s, std::int64_t frames) {
        Project pr(path);
        const double seconds = timed(pr, s, frames);
        pr.close();
        return seconds;
    };
    const std::int64_t long_frames = std::int64_t(rate) * 36000,
                       short_frames = std::int64_t(rate) * 60;
    // Not a goal any more: the gap is the page faults of a fresh map, microseconds a read that
    // no listener notices, so the line also prints what one read of the 10 h source costs.
    const auto figure = [&](const char* name, int runs) {
        std::vector<double> per_read;
        alternate(
            name, runs,
            [&] {
                const double seconds = reads(long_path, long_source, long_frames);
                per_read.push_back(seconds / 2000 * 1e6);
                return seconds;
            },
            [&] { return reads(short_path, short_source, short_frames); },
            "none: not a goal");
        std::printf("  one read of 2048 frames of the 10 h source: %.1f us (median)\n",
                    median(per_read));
    };
    figure("read_source 2048 frames at random, 10 h vs 1 min source", 5);
    {
        Project long_kept(long_path), short_kept(short_path);
        alternate(
            "read_source 10 h vs 1 min, one connection for all runs", 5,
            [&] { return timed(long_kept, long_source, long_frames); },
            [&] { return timed(short_kept, short_source, short_frames); },
            "none: without the map's faults");
        long_kept.close();
        short_kept.close();
    }
    {
        const Load load(work);
        figure("read_source 10 h vs 1 min, under load", 5);
    }
    {
        const Load load(work, 2048);
        const Evictor short_of_memory(long_path, 200);
        // Not a goal: with the 10 h file out of the page cache, every read is a disk read.
        alternate(
            "read_source 10 h vs 1 min, short of memory", 3,
            [&] { return reads(long_path, long_source, long_frames); },
            [&] { return reads(short_path, short_source, short_frames); },
            "none: reads from the disk");
    }
}

void bench_long_project() {
    const int rate = 8000;
    const QString long_path = work + "/dez-horas.vesk", short_path = work + "/um-minuto.vesk";
    std::string long_source, short_source;
    {
        Project p(long_path, rate);
        long_source = bulk_source(p, rate, 36000);
        p.doc().clips().add(
            clip_of(long_source, p.doc().track(0).id(), 0, 0, std::int64_t(rate) * 36000));
        p.save();
        p.close();
        Project q(short_path, rate);
        short_source = bulk_source(q, rate, 60);
        q.doc().clips().add(
            clip_of(short_source, q.doc().track(0).id(), 0, 0, std::int64_t(rate) * 60));
        q.save();
        q.close();
    }
    alternate(
        "open 10 h project vs 1 min project", 5,
        [&] { return best_seconds([&] { Project(long_path).close(); }, 1); },
        [&] { return best_seconds([&] { Project(short_path).close(); }, 1); }, "<= 1.5");

    Project p(long_path);
    const Json clip = p.doc().clips()[0].record();
    const auto ours = [&] { return best_seconds([&] { p.overview(ClipView(clip)); }, 1); };
    sqlite3* raw = nullptr;
    sqlite3_open_v2(long_path.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The same memory-mapped reads as the project's own connections.
    sqlite3_exec(raw, "PRAGMA mmap_size=2147418112", nullptr, nullptr, nullptr);
    const auto bare = [&] {
        return best_seconds(
            [&] {
                sqlite3_stmt* q;
                sqlite3_prepare_v2(
                    raw,
                    "SELECT start,frames,peak FROM blocks WHERE source=? AND start>=? AND start<?",
                    -1, &q, nullptr);
                sqlite3_bind_text(q, 1, long_source.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int64(q, 2, 0);
                sqlite3_bind_int64(q, 3, std::int64_t(rate) * 36000);
                double sum = 0;
                while (sqlite3_step(q) == SQLITE_ROW)
                    sum += sqlite3_column_double(q, 2) + double(sqlite3_column_int64(q, 0)) +
                           double(sqlite3_column_int64(q, 1));
                sqlite3_finalize(q);
                if (sum < 0)
                    std::puts("");
            },
            1);
    };
    alternate("overview of a 10 h clip vs the bare block query", 5, ours, bare, "<= 1.3");
    sqlite3_close(raw);

    p.close();
    random_reads(long_path, long_source, short_path, short_source, rate);
    QFile::remove(long_path);
    QFile::remove(short_path);
}

} // namespace

int main(int argc, char** argv) {
    work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (only.isEmpty() || only == "append")
        bench_append();
    if (only.isEmpty() || only == "mix")
        bench_mix();
    if (only.isEmpty() || only == "duck")
        bench_ducking();
    if (only.isEmpty() || only == "long")
        bench_long_project();
    return 0;
}
