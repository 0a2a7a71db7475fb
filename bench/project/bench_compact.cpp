// The compact copy of a 10-hour project whose clips use 10 minutes, against a bare SQLite copy
// of just those blocks, and its peak memory for 10 hours against 1 hour.
//
// Usage: bench_compact <scratch folder>
#include "project/compact.h"
#include "harness.h"
#include "project/project.h"
#include "project/store_access.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace vesk;
using namespace vesk::bench;

namespace {

// A low rate keeps ten hours of mono audio near a gigabyte on disk.
constexpr int RATE = 8000;
constexpr std::int64_t MINUTE = std::int64_t(RATE) * 60;
const std::atomic<bool> NEVER{false};

void remove_project(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
}

// A project with one source of `hours` of mono noise in tenth-of-a-second blocks, and ten clips
// of a minute each spread over it (not on block edges), one after the other on the timeline.
void make_project(const QString& path, int hours) {
    remove_project(path);
    std::printf("(preparing a %d h project in %s)\n", hours, qPrintable(path));
    std::fflush(stdout);
    Project p(path, RATE);
    const std::string s = p.create_source(1);
    const std::int64_t block = RATE / 10;
    AudioBuffer noise(block, 1);
    QRandomGenerator g(5);
    for (float& v : noise.samples)
        v = float(g.generateDouble() * 0.8 - 0.4);
    const std::int64_t frames = std::int64_t(hours) * 3600 * RATE;
    {
        Transaction tx(connection_of(p));
        for (std::int64_t at = 0; at < frames; at += block)
            Statement(connection_of(p), "INSERT INTO blocks VALUES (?,?,?,?,?)")
                .bind(1, s)
                .bind(2, at)
                .bind(3, block)
                .bind(4, 0.4)
                .bind_blob(5, noise.samples.data(), noise.samples.size() * sizeof(float))
                .run();
        Statement(connection_of(p), "UPDATE sources SET frames=? WHERE id=?")
            .bind(1, frames)
            .bind(2, s)
            .run();
        tx.commit();
    }
    const std::string track = p.doc().track(0).id();
    for (int k = 0; k < 10; ++k)
        p.doc().clips().add(make_clip(s, track, k * MINUTE, MINUTE, QStringLiteral("c"),
                                      k * (frames / 10) + 17 * RATE + RATE / 20));
    p.save();
    p.close();
}

ProjectState state_of(const QString& path) {
    Project p(path);
    ProjectState state = p.state();
    p.close();
    return state;
}

// The peer: the same blocks copied with plain SQLite into a table of a new file, one commit.
void bare_copy(const QString& project, const CompactPlan& plan, const QString& target) {
    sqlite3* db = nullptr;
    sqlite3_open(target.toUtf8().constData(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE blocks (source TEXT, start INTEGER, frames INTEGER, peak REAL, "
                 "data BLOB, PRIMARY KEY(source,start));",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* attach = nullptr;
    sqlite3_prepare_v2(db, "ATTACH DATABASE ? AS src", -1, &attach, nullptr);
    const QByteArray name = project.toUtf8();
    sqlite3_bind_text(attach, 1, name.constData(), -1, SQLITE_STATIC);
    sqlite3_step(attach);
    sqlite3_finalize(attach);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* copy = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO main.blocks SELECT ?, start-?, frames, peak, data FROM "
                       "src.blocks WHERE source=? AND start>=? AND start<?",
                       -1, &copy, nullptr);
    for (const KeptRun& run : plan.runs) {
        sqlite3_bind_text(copy, 1, run.id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(copy, 2, run.from);
        sqlite3_bind_text(copy, 3, run.source.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(copy, 4, run.from);
        sqlite3_bind_int64(copy, 5, run.to);
        if (sqlite3_step(copy) != SQLITE_DONE)
            std::fprintf(stderr, "bare copy: %s\n", sqlite3_errmsg(db));
        sqlite3_reset(copy);
    }
    sqlite3_finalize(copy);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// `--peak <project> <copy>`: one compact copy in a fresh process, then its anonymous peak.
int peak_main(const QString& project, const QString& copy) {
    const ProjectState state = state_of(project);
    AnonymousPeak peak;
    compact_copy(project, state, copy, NEVER, {});
    std::printf("%lld\n", peak.bytes());
    return 0;
}

long long peak_of_child(const char* self, const QString& project, const QString& copy) {
    QProcess child;
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QString::fromLocal8Bit(self), {QStringLiteral("--peak"), project, copy});
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        return -1;
    remove_project(copy);
    return child.readAllStandardOutput().trimmed().toLongLong();
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0)
        return peak_main(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <scratch folder>\n", argv[0]);
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    const QString ten = work + QStringLiteral("/compact-10h.vesk");
    const QString one = work + QStringLiteral("/compact-1h.vesk");
    const QString ours_copy = work + QStringLiteral("/compact-ours.vesk");
    const QString peer_copy = work + QStringLiteral("/compact-peer.vesk");
    make_project(ten, 10);
    make_project(one, 1);

    const ProjectState state = state_of(ten);
    CompactPlan plan;
    {
        Database db = connection(ten);
        plan = plan_compact(db, state);
    }
    // A tenth of a second each: more runs than the usual three steady the median.
    std::vector<double> ours, peer;
    for (int run = 0; run < 7; ++run) {
        QElapsedTimer t;
        t.start();
        compact_copy(ten, state, ours_copy, NEVER, {});
        ours.push_back(double(t.nsecsElapsed()) / 1e9);
        remove_project(ours_copy);
        t.restart();
        bare_copy(ten, plan, peer_copy);
        peer.push_back(double(t.nsecsElapsed()) / 1e9);
        remove_project(peer_copy);
    }
    report_runs("compact copy of 10 h using 10 min vs bare SQLite copy", ours, peer, "at most 1.5");

    const long long hours10 = peak_of_child(argv[0], ten, ours_copy);
    const long long hours1 = peak_of_child(argv[0], one, ours_copy);
    std::printf("%-58s 10 h %7.1f MiB  1 h %7.1f MiB  ratio %7.3f  (target at most 1.1)\n",
                "peak memory of a compact copy, 10 h vs 1 h", double(hours10) / 1048576.0,
                double(hours1) / 1048576.0, hours1 > 0 ? double(hours10) / double(hours1) : 0.0);
    std::fflush(stdout);
    remove_project(ten);
    remove_project(one);
    return 0;
}
