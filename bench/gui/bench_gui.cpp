// Timeline painting must not grow with the audio, its first paint must cost little more than
// the block queries it needs, and the window must start close to a bare one.
#include "harness.h"

#include "project/database.h"
#include "project/project.h"
#include "style/theme.h"
#include "widgets/timeline.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QProcess>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace vesk;

namespace {

constexpr int RATE = 8000;
constexpr std::int64_t BLOCK = RATE; // one second per block

// A project whose one mono source of `seconds` is cut into `clips` clips spread over `tracks`
// tracks, each track covering the whole length. Written in one transaction without syncing:
// only the reading side is measured.
void make_project(const QString& path, std::int64_t seconds, int clips, int tracks) {
    const std::string source = uid();
    {
        Database db = connection(path);
        db.exec("PRAGMA synchronous=OFF");
        db.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"
                "CREATE TABLE IF NOT EXISTS sources (id TEXT PRIMARY KEY, channels INTEGER, "
                "frames INTEGER DEFAULT 0, pending TEXT);"
                "CREATE TABLE IF NOT EXISTS blocks (source TEXT, start INTEGER, frames INTEGER, "
                "peak REAL, data BLOB, PRIMARY KEY(source,start));");
        // One transaction for the whole file: the setup is not what is measured.
        Transaction tx(db);
        std::vector<float> samples(static_cast<std::size_t>(BLOCK));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(0.5 * ((i / 40) % 2 ? 1 : -1));
        Statement(db, "INSERT INTO sources VALUES (?,?,?,NULL)")
            .bind(1, source)
            .bind(2, 1)
            .bind(3, seconds * RATE)
            .run();
        for (std::int64_t s = 0; s < seconds; ++s)
            Statement(db, "INSERT INTO blocks VALUES (?,?,?,?,?)")
                .bind(1, source)
                .bind(2, s * BLOCK)
                .bind(3, BLOCK)
                .bind(4, 0.2 + 0.6 * double(s % 7) / 7)
                .bind_blob(5, samples.data(), samples.size() * sizeof(float))
                .run();
        Json state = default_state(RATE);
        for (int t = 1; t < tracks; ++t)
            doc(state).tracks().add(new_track(QStringLiteral("Faixa %1").arg(t + 1)));
        const int per_track = clips / tracks;
        const std::int64_t length = seconds * RATE / per_track;
        for (int c = 0; c < clips; ++c) {
            const int track = c % tracks;
            const std::int64_t at = (c / tracks) * length;
            doc(state).clips().add(make_clip(source, doc(state).track(std::size_t(track)).id(), at,
                                             length, QStringLiteral("Gravação"), at));
        }
        Statement(db, "INSERT OR REPLACE INTO meta VALUES ('version','1')").run();
        Statement(db, "INSERT OR REPLACE INTO meta VALUES ('state',?)")
            .bind(1, to_text(state))
            .run();
        tx.commit();
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
}

struct View {
    std::unique_ptr<Project> project;
    std::unique_ptr<Timeline> timeline;
    QImage image{1200, 420, QImage::Format_ARGB32_Premultiplied};

    explicit View(const QString& path) : project(std::make_unique<Project>(path)) {
        timeline = std::make_unique<Timeline>();
        timeline->resize(image.size());
        timeline->set_project(project.get());
        timeline->fit();
    }
    void paint() { timeline->render(&image); }
};

// The rows the first paint needs, read with bare SQLite: every block of each clip's visible part.
double bare_block_queries(const QString& path, const Project& project) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT start,frames,peak FROM blocks WHERE source=? AND start>=? AND start<?", -1,
        &stmt, nullptr);
    const double seconds = bench::best_seconds(
        [&] {
            double sink = 0;
            for (const ClipView clip : project.doc().clips()) {
                const std::string& source = clip.source();
                const auto lo = clip.offset();
                const auto hi = lo + clip.length();
                sqlite3_bind_text(stmt, 1, source.c_str(), int(source.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(stmt, 2, std::max<std::int64_t>(0, lo - RATE));
                sqlite3_bind_int64(stmt, 3, hi);
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    sink += double(sqlite3_column_int64(stmt, 0) + sqlite3_column_int64(stmt, 1)) +
                            sqlite3_column_double(stmt, 2);
                sqlite3_reset(stmt);
            }
            if (sink < 0)
                std::puts("");
        },
        5);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return seconds;
}

struct StartUp {
    double ended;   // the process has ended, its first frame saved
    double painted; // the moment it printed right after its first paint
};

// One run of `program` with VESK_FIRST_PAINT, in seconds from its launch.
StartUp start_up(const QString& program) {
    using std::chrono::steady_clock;
    const auto since = [](steady_clock::duration from, long long to_ns) {
        return double(to_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(from).count()) /
               1e9;
    };
    QProcess child;
    child.setStandardErrorFile(QProcess::nullDevice());
    const auto launched = steady_clock::now().time_since_epoch();
    child.start(program, {});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0) {
        std::fprintf(stderr, "bench_gui: %s failed\n", qPrintable(program));
        std::exit(1);
    }
    const auto ended = std::chrono::duration_cast<std::chrono::nanoseconds>(
        steady_clock::now().time_since_epoch());
    return {since(launched, ended.count()),
            since(launched, child.readAllStandardOutput().trimmed().toLongLong())};
}

} // namespace

int main(int argc, char** argv) {
    // The program started below keeps its settings and sessions in the scratch folder.
    const QString scratch = bench::scratch_home(argc, argv, "bench_gui");
    if (scratch.isEmpty())
        return 2;
    QApplication app(argc, argv);
    apply_theme(app);

    const QString hours = QDir(scratch).filePath("ten-hours.vesk");
    const QString minute = QDir(scratch).filePath("one-minute.vesk");
    make_project(hours, 10 * 3600, 1000, 4);
    make_project(minute, 60, 1, 1);

    {
        View big(hours);
        View small(minute);
        const double cold = bench::best_seconds(
            [&] {
                big.timeline->invalidate();
                big.paint();
            },
            5);
        const double queries = bare_block_queries(hours, *big.project);
        big.paint();
        small.paint();
        const double warm_big = bench::best_seconds([&] { big.paint(); }, 20);
        const double warm_small = bench::best_seconds([&] { small.paint(); }, 20);
        bench::report("timeline paint, 10 h / 1000 clips vs 1 min / 1 clip (warm)", warm_big,
                      warm_small, "<= 3");
        bench::report("timeline first paint, 10 h (cold) vs bare block queries", cold, queries,
                      "<= 1.5");
    }

    // Each program ends right after its window's first paint on screen (the first expose, then a
    // zero timer), saving that frame. The first figure stops at the moment each prints right
    // after the paint: the window shown. The second runs to the end of each process, as this
    // figure used to, so it also holds saving the frame, what each does after its paint and the
    // way out; that shared tail brings its ratio closer to 1.
    qputenv("VESK_FIRST_PAINT", QDir(scratch).filePath("shot.png").toUtf8());
    const auto figures = [&](const char* suffix) {
        std::vector<double> ended[2], painted[2];
        for (int run = 0; run < 7; ++run) {
            for (const int peer : {0, 1}) {
                const StartUp one = start_up(peer ? QStringLiteral(VESK_STARTUP_PEER)
                                                  : QStringLiteral(VESK_PROGRAM));
                ended[peer].push_back(one.ended);
                painted[peer].push_back(one.painted);
            }
        }
        bench::report_runs(
            (std::string("start-up to the window shown vs a bare QMainWindow") + suffix).c_str(),
            painted[0], painted[1], "<= 2");
        bench::report_runs(
            (std::string("start-up to the process end, frame saved, vs the same") + suffix)
                .c_str(),
            ended[0], ended[1], "none: the former measure");
    };
    figures("");
    {
        const bench::Load load(scratch);
        figures(", under load");
    }
    return 0;
}
