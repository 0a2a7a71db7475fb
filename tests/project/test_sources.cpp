/*
 * Checks how audio blocks appended to a source are stored in a project file, read back, turned
 * into clips and summarised as peaks. Blocks go in through append_block on the project's own
 * connection, and results are read either by SQL from the tables or through Project's read_source,
 * state and overview. Many samples come from ramps whose value tells the frame, so a misplaced
 * block shows up as a wrong number. Where the saved result or recovery matters, the test closes
 * the project and opens the same path again, which settles sources still pending.
 */
#include "fixtures.h"
#include "project/project.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace vesk;

namespace {

// Frame i of channel c holds i + c / 10, so every read shows where it came from.
AudioBuffer ramp(std::int64_t first, std::int64_t frames, int channels) {
    AudioBuffer a(frames, channels);
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            a.at(i, c) = float(first + i) + float(c) / 10;
    return a;
}

std::int64_t count(Database& db, const char* sql) {
    Statement q(db, sql);
    q.step();
    return q.column_int64(0);
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot of the same name, which then runs once per row.
class TestSources : public QObject {
    Q_OBJECT
private slots:
    void block_layout();
    void empty_append_writes_nothing();
    void append_with_start_data();
    void append_with_start();
    void append_inside_a_transaction();
    void page_size_data();
    void page_size();
    void read_across_edges_data();
    void read_across_edges();
    void finish_source_cases();
    void failed_finish_changes_nothing();
    void recover_in_creation_order();
    void recovery_never_lands_on_used_audio_data();
    void recovery_never_lands_on_used_audio();
    void overview_paths_data();
    void overview_paths();
    void overview_short_clip();

private:
    Project open(const QString& name, int rate = 48000) {
        return Project(dir.filePath(name), rate);
    }
    // Relies on a new project already having a track.
    std::string track0(Project& p) { return p.state()["tracks"][0]["id"]; }
    // One directory serves the whole run. Tests that reuse a file name across their data rows
    // reopen the same project, with the earlier rows' sources still in it, unless they remove the
    // file first.
    QTemporaryDir dir;
};

// Appending without a start puts each block at the source's current end, so blocks of 4800, 4800
// and 100 frames must begin at 0, 4800 and 9600.
void TestSources::block_layout() {
    Project p = open("blocos.vesk");
    const std::string s = p.create_source(1);
    append_block(connection_of(p), s, ramp(0, 4800, 1));
    append_block(connection_of(p), s, ramp(4800, 4800, 1));
    append_block(connection_of(p), s, ramp(9600, 100, 1));
    Statement q(
        connection_of(p),
        "SELECT start, frames, peak, length(data) FROM blocks WHERE source=? ORDER BY start");
    q.bind(1, s);
    const std::int64_t starts[] = {0, 4800, 9600}, frames[] = {4800, 4800, 100};
    for (int i = 0; i < 3; ++i) {
        QVERIFY(q.step());
        QCOMPARE(q.column_int64(0), starts[i]);
        QCOMPARE(q.column_int64(1), frames[i]);
        // A mono ramp rises steadily, so its peak is its last sample: the block of 4800 frames at
        // 4800 ends on frame 9599, and 9599 is its peak.
        QCOMPARE(q.column_double(2), double(starts[i] + frames[i] - 1));
        // One channel of four-byte floats: 100 frames take 400 bytes.
        QCOMPARE(q.column_int64(3), frames[i] * 4);
    }
    QVERIFY(!q.step());
    // The source row carries the running total of its blocks: 4800 + 4800 + 100.
    QCOMPARE(count(connection_of(p), "SELECT frames FROM sources"), std::int64_t(9700));
}

// Zero frames are accepted quietly, while an unknown source is an error. Neither may leave a
// transaction open, or the next BEGIN on this connection would fail.
void TestSources::empty_append_writes_nothing() {
    Project p = open("vazio.vesk");
    const std::string s = p.create_source(2);
    append_block(connection_of(p), s, AudioBuffer(0, 2));
    QVERIFY(!connection_of(p).in_transaction());
    QCOMPARE(count(connection_of(p), "SELECT count(*) FROM blocks"), std::int64_t(0));
    QCOMPARE(count(connection_of(p), "SELECT frames FROM sources"), std::int64_t(0));
    QVERIFY_THROWS_EXCEPTION(Error, append_block(connection_of(p), "inexistente", ramp(0, 1, 1)));
    QVERIFY(!connection_of(p).in_transaction());
}

void TestSources::append_with_start_data() {
    QTest::addColumn<QString>("source");  // "" for the real one
    QTest::addColumn<qint64>("shift");    // added to the true start
    QTest::addColumn<QString>("refusal"); // empty when the block is taken
    QTest::newRow("the source's end") << QString() << qint64(0) << QString();
    QTest::newRow("behind the end") << QString() << qint64(-100) << "não termina no quadro 4700";
    QTest::newRow("past the end") << QString() << qint64(1) << "não termina no quadro 4801";
    QTest::newRow("unknown source")
        << "inexistente" << qint64(0) << "A fonte de áudio inexistente não existe";
}

void TestSources::append_with_start() {
    QFETCH(QString, source);
    QFETCH(qint64, shift);
    QFETCH(QString, refusal);
    // Each row gets its own file, because the sums below run over whole tables and would count
    // blocks left by other rows.
    Project p = open(QString("inicio-%1.vesk").arg(QTest::currentDataTag()));
    const std::string s = p.create_source(1);
    append_block(connection_of(p), s, ramp(0, 4800, 1), 0);
    const std::string target = source.isEmpty() ? s : source.toStdString();
    try {
        // The source ends at 4800, so a shift of 0 is taken, while -100 gives 4700 and 1 gives
        // 4801, and both are refused: a given start must equal the end, leaving neither overlap
        // nor gap.
        append_block(connection_of(p), target, ramp(4800, 100, 1), 4800 + shift);
        QVERIFY2(refusal.isEmpty(), "a block out of sequence was taken");
    } catch (const Error& e) {
        QVERIFY2(!refusal.isEmpty(), e.what());
        QVERIFY2(e.message().contains(refusal), e.what());
    }
    QVERIFY(!connection_of(p).in_transaction());
    const std::int64_t frames = refusal.isEmpty() ? 4900 : 4800;
    QCOMPARE(count(connection_of(p), "SELECT frames FROM sources"), frames);
    QCOMPARE(count(connection_of(p), "SELECT sum(frames) FROM blocks"), frames);
    // Frame 4799 belongs to the first block in any case. Frame 4800 exists if the second block was
    // taken; otherwise it lies past the end and reads as silence.
    const AudioBuffer tail = p.read_source(s, 4799, 2);
    QCOMPARE(tail.at(0, 0), 4799.0f);
    QCOMPARE(tail.at(1, 0), refusal.isEmpty() ? 4800.0f : 0.0f);
}

// Blocks appended in the caller's transaction are committed, or rolled back, with it: an import
// that fails between two commits leaves nothing of the group.
void TestSources::append_inside_a_transaction() {
    Project p = open("grupo.vesk");
    const std::string s = p.create_source(2);
    {
        Transaction group(connection_of(p));
        append_block(connection_of(p), s, ramp(0, 4800, 2), 0);
        append_block(connection_of(p), s, ramp(4800, 4800, 2));
        QVERIFY(connection_of(p).in_transaction());
        // A second connection sees committed data alone, so it must still find no blocks here,
        // although the writing connection already has two.
        Database reader = connection(p.path());
        QCOMPARE(count(reader, "SELECT count(*) FROM blocks"), std::int64_t(0));
        group.commit();
    }
    QCOMPARE(count(connection_of(p), "SELECT frames FROM sources"), std::int64_t(9600));
    {
        Transaction group(connection_of(p));
        append_block(connection_of(p), s, ramp(9600, 4800, 2), 9600);
        // The transaction goes away uncommitted, as when the next block fails.
    }
    QVERIFY(!connection_of(p).in_transaction());
    QCOMPARE(count(connection_of(p), "SELECT count(*) FROM blocks"), std::int64_t(2));
    QCOMPARE(count(connection_of(p), "SELECT frames FROM sources"), std::int64_t(9600));
    // The last frame kept from the first group, on the second channel: 9599 + 0.1.
    QCOMPARE(p.read_source(s, 9599, 1).at(0, 1), 9599.1f);
}

void TestSources::page_size_data() {
    QTest::addColumn<int>("existing"); // page size of a file made beforehand; 0: no file
    QTest::addColumn<int>("expected");
    QTest::newRow("new file") << 0 << 32768;
    QTest::newRow("empty file") << -1 << 32768;
    QTest::newRow("existing file keeps its pages") << 4096 << 4096;
}

// New project files get large pages; a file that exists is never rewritten for it.
void TestSources::page_size() {
    QFETCH(int, existing);
    QFETCH(int, expected);
    const QString path = dir.filePath(QString("paginas-%1.db").arg(QTest::currentDataTag()));
    // -1 makes a file of zero bytes. SQLite treats that as a new database, so the page size can
    // still be chosen.
    if (existing < 0) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (existing > 0) {
        Database old(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // The page size has to be set before the first table is written; after that the file
        // already has its pages.
        old.exec(("PRAGMA page_size=" + std::to_string(existing)).c_str());
        old.exec("CREATE TABLE t (x); INSERT INTO t VALUES (42)");
    }
    Database db = connection(path);
    // Gives the new and empty files a table to count. In the existing file it does nothing, so the
    // row holding 42 must still be there.
    db.exec("CREATE TABLE IF NOT EXISTS t (x)");
    QCOMPARE(count(db, "PRAGMA page_size"), std::int64_t(expected));
    QCOMPARE(count(db, "SELECT count(*) FROM t"), std::int64_t(existing > 0 ? 1 : 0));
}

void TestSources::read_across_edges_data() {
    QTest::addColumn<int>("channels");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("frames");
    QTest::addColumn<qint64>("stored"); // frames that exist in the requested range
    QTest::newRow("across the first edge") << 1 << qint64(4790) << qint64(20) << qint64(20);
    QTest::newRow("stereo across the edge") << 2 << qint64(4790) << qint64(20) << qint64(20);
    QTest::newRow("past the end") << 1 << qint64(9690) << qint64(50) << qint64(10);
    QTest::newRow("wholly past the end") << 2 << qint64(20000) << qint64(8) << qint64(0);
    QTest::newRow("whole source") << 2 << qint64(0) << qint64(9700) << qint64(9700);
    QTest::newRow("zero frames") << 1 << qint64(5) << qint64(0) << qint64(0);
}

// The rows share one project file, but each creates its own source and reads by its id, so blocks
// from earlier rows do not interfere.
void TestSources::read_across_edges() {
    QFETCH(int, channels);
    QFETCH(qint64, start);
    QFETCH(qint64, frames);
    QFETCH(qint64, stored);
    Project p = open("leitura.vesk");
    const std::string s = p.create_source(channels);
    append_block(connection_of(p), s, ramp(0, 4800, channels));
    append_block(connection_of(p), s, ramp(4800, 4800, channels));
    append_block(connection_of(p), s, ramp(9600, 100, channels));
    const AudioBuffer a = p.read_source(s, start, frames);
    QCOMPARE(a.frames, frames);
    QCOMPARE(a.channels, channels);
    // The buffer has the requested length even when the source is shorter. From 9690, 50 frames
    // give 10 from the ramp, up to 9699, and then 40 of silence.
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            QCOMPARE(a.at(i, c), i < stored ? float(start + i) + float(c) / 10 : 0.0f);
    QVERIFY_THROWS_EXCEPTION(Error, p.read_source("inexistente", 0, 1));
}

void TestSources::finish_source_cases() {
    const QString path = dir.filePath("finalizar.vesk");
    Project p(path);
    const std::string t = track0(p);
    const std::string named = p.create_source(1, Json{{"at", 480}, {"track", t}, {"name", "Aula"}});
    const std::string unnamed = p.create_source(2, Json{{"at", 0}, {"track", t}});
    const std::string empty =
        p.create_source(1, Json{{"at", 0}, {"track", t}, {"name", "Gravação"}});
    // Created without pending data, so finishing it has nothing to place, even though it holds
    // frames.
    const std::string settled = p.create_source(1);
    append_block(connection_of(p), named, ramp(0, 300, 1));
    append_block(connection_of(p), unnamed, ramp(0, 200, 2));
    append_block(connection_of(p), settled, ramp(0, 10, 1));

    p.finish_source(named);
    QCOMPARE(p.state()["clips"].size(), std::size_t(1));
    const Json& clip = p.state()["clips"][0];
    // Compares the whole text, which fixes the order of the keys and the form of the numbers as
    // well as the values. The length is the 300 frames appended and the position is the 480 given
    // at creation.
    QCOMPARE(
        QString::fromStdString(to_text(clip)),
        QString(
            R"({"id": "%1", "source": "%2", "offset": 0, "length": 300, "at": 480, "track": "%3", "gain": 1.0, "name": "Aula"})")
            .arg(QString::fromStdString(clip["id"]), QString::fromStdString(named),
                 QString::fromStdString(t)));
    p.finish_source(named); // settled now: nothing changes
    p.finish_source(settled);
    // An unknown id is ignored here, unlike in append_block and read_source, which throw.
    p.finish_source("inexistente");
    QCOMPARE(p.state()["clips"].size(), std::size_t(1));

    p.finish_source(unnamed);
    // No name was given at creation, so the clip gets the default one.
    QCOMPARE(p.state()["clips"][1]["name"].get<std::string>(), std::string("Gravação"));
    p.finish_source(empty); // no frames: pending cleared, no clip
    QCOMPARE(p.state()["clips"].size(), std::size_t(2));
    QCOMPARE(count(connection_of(p), "SELECT count(*) FROM sources WHERE pending IS NOT NULL"),
             std::int64_t(0));
    // Finishing a source adds a clip without becoming a step the user can undo.
    QVERIFY(p.undo_stack().empty());
    p.close();
    QCOMPARE(Project(path).state()["clips"].size(), std::size_t(2));
}

void TestSources::failed_finish_changes_nothing() {
    const QString path = dir.filePath("falha-finalizar.vesk");
    Project p(path);
    const std::string s = p.create_source(1, Json{{"at", 0}, {"track", track0(p)}});
    append_block(connection_of(p), s, ramp(0, 300, 1));
    const std::string before = to_text(p.state());
    // Another connection holds the write lock, so the clip cannot be saved.
    Database other = connection(path);
    other.exec("BEGIN IMMEDIATE");
    // Shortens the wait for the lock to 50 ms, so the failure comes quickly.
    connection_of(p).busy_timeout(50);
    QVERIFY_THROWS_EXCEPTION(Error, p.finish_source(s));
    // The clip must not stay in memory when saving it failed, or the state would show something
    // the file does not hold.
    QCOMPARE(to_text(p.state()), before);
    QVERIFY(!connection_of(p).in_transaction());
    other.rollback();
    QCOMPARE(count(connection_of(p), "SELECT count(*) FROM sources WHERE pending IS NOT NULL"),
             std::int64_t(1));
    // Still pending, so a later try finishes it.
    p.finish_source(s);
    QCOMPARE(p.state()["clips"].size(), std::size_t(1));
    p.close();
    QCOMPARE(Project(path).state()["clips"].size(), std::size_t(1));
}

void TestSources::recover_in_creation_order() {
    const QString path = dir.filePath("recuperar.vesk");
    std::string first, second;
    {
        Project p(path);
        const std::string t = track0(p);
        // Ids are random, so creation order is not id order.
        for (int i = 0; i < 2; ++i) {
            const std::string s =
                p.create_source(1, Json{{"at", i * 1000}, {"track", t}, {"name", i ? "B" : "A"}});
            // Lengths of 50 and 51 frames tell the two takes apart after recovery.
            append_block(connection_of(p), s, ramp(0, 50 + i, 1));
            (i ? second : first) = s;
        }
        p.create_source(1, Json{{"at", 0}, {"track", t}}); // pending without frames
        p.close();
    }
    Project p(path);
    // The source without frames counts as recovered too, since its pending mark is settled, but it
    // yields no clip: three recovered, two clips.
    QCOMPARE(p.recovered(), 3);
    QCOMPARE(p.state()["clips"].size(), std::size_t(2));
    QCOMPARE(p.state()["clips"][0]["source"].get<std::string>(), first);
    QCOMPARE(p.state()["clips"][1]["source"].get<std::string>(), second);
    QCOMPARE(p.state()["clips"][1]["length"].get<int>(), 51);
    p.close();
    // Recovery cleared the pending marks in the file, so a further open finds nothing to do.
    QCOMPARE(Project(path).recovered(), 0);
}

void TestSources::recovery_never_lands_on_used_audio_data() {
    QTest::addColumn<bool>("same_track");
    QTest::addColumn<std::int64_t>("other_at");
    QTest::addColumn<std::int64_t>("expected_at");
    // The pending take began at 0 and holds 300 frames; another clip of 100 frames lies at
    // other_at, placed while the take was not finished.
    QTest::newRow("another take where it began") << true << std::int64_t(0) << std::int64_t(100);
    // The take would cover 0 to 300 and the other clip covers 200 to 300, so the take moves to
    // that clip's end, 300.
    QTest::newRow("audio inside its span") << true << std::int64_t(200) << std::int64_t(300);
    // Ends are exclusive: a take covering 0 to 300 merely touches a clip that starts at 300 and
    // stays where it began.
    QTest::newRow("audio right after it") << true << std::int64_t(300) << std::int64_t(0);
    QTest::newRow("audio on another track") << false << std::int64_t(0) << std::int64_t(0);
}

void TestSources::recovery_never_lands_on_used_audio() {
    QFETCH(bool, same_track);
    QFETCH(std::int64_t, other_at);
    QFETCH(std::int64_t, expected_at);
    const QString path = dir.filePath("sobreposta.vesk");
    // Each row needs a fresh project, since clips left by an earlier row would change where the
    // take may land.
    QFile::remove(path);
    std::string take;
    {
        Project p(path);
        const std::string t = track0(p);
        take = p.create_source(1, Json{{"at", 0}, {"track", t}, {"name", "Gravação"}});
        append_block(connection_of(p), take, ramp(0, 300, 1));
        p.state()["tracks"].push_back(new_track(QStringLiteral("Faixa 2")));
        const std::string other = same_track ? t : p.state()["tracks"][1]["id"].get<std::string>();
        test::add_source_clip(p, other, other_at, 100);
        p.close();
    }
    Project p(path);
    QCOMPARE(p.recovered(), 1);
    // The recovered clip is added after the one already there, so it is the last.
    const Json& clip = p.state()["clips"].back();
    QCOMPARE(clip["source"].get<std::string>(), take);
    QCOMPARE(frames_of(clip["at"]), expected_at);
    QCOMPARE(frames_of(clip["length"]), std::int64_t(300));
    p.close();
}

void TestSources::overview_paths_data() {
    QTest::addColumn<qint64>("length");
    QTest::addColumn<double>("gain");
    // A small rate keeps 40 s of frames small; the sample value is the block's index / 100.
    QTest::newRow("exactly 40 s: exact path") << qint64(40 * 100) << 1.0;
    QTest::newRow("one frame more: block path") << qint64(40 * 100 + 1) << 1.0;
    QTest::newRow("negative gain halves") << qint64(40 * 100) << -0.5;
    QTest::newRow("zero gain") << qint64(40 * 100 + 1) << 0.0;
}

// Computes the expected bins separately for each path. A clip of up to 40 s, 4000 frames at this
// rate, is measured sample by sample; a longer one is drawn from the stored block peaks.
void TestSources::overview_paths() {
    QFETCH(qint64, length);
    QFETCH(double, gain);
    Project p = open("visao.vesk", 100);
    const std::string s = p.create_source(1);
    // 10 blocks of 401 frames; in each block one sample at the block's level, the rest smaller.
    for (int b = 0; b < 11; ++b) {
        AudioBuffer a = test::constant(401, 1, 0.001f);
        // Block b peaks at (b + 1) / 100, so a bin's value tells which block it came from.
        a.at(200, 0) = -float(b + 1) / 100; // peak by absolute value
        append_block(connection_of(p), s, a);
    }
    const Json clip{{"source", s}, {"offset", 0}, {"length", length}, {"gain", gain}};
    const std::vector<float> bins = p.overview(ClipView(clip), 400);
    QCOMPARE(bins.size(), std::size_t(400));
    const bool exact = length <= 4000;
    for (int i = 0; i < 400; ++i) {
        // Bin i covers frames lo up to but not including hi. With 4000 frames each bin has 10: bin
        // 60 covers 600 to 609, starts in block 1 and holds that block's spike at 601, so 0.02 is
        // expected at gain 1.
        const std::int64_t lo = std::int64_t(i) * length / 400,
                           hi = std::int64_t(i + 1) * length / 400;
        float expected;
        if (exact) {
            // The spike of block b sits at frame 401 b + 200.
            const std::int64_t b = lo / 401, spike = b * 401 + 200;
            const bool holds = spike >= lo && spike < hi;
            expected =
                float((holds ? double(float(b + 1) / 100) : double(0.001f)) * std::fabs(gain));
        } else {
            (void)hi;
            // Block path: the bin's peak is the largest block peak among the blocks that cover it.
            float best = 0;
            // Each block is spread over the bins its span maps to. With 4001 frames, block 1 spans
            // 401 to 802, which scales to 40.09 and 80.18, so it fills bins 40 to 79. Block 10
            // starts at 4010, past the clip, and fills none.
            for (int b = 0; b < 11; ++b) {
                const double bs = b * 401, be = bs + 401;
                const auto first =
                    std::max<std::int64_t>(0, std::int64_t(bs / double(length) * 400));
                // At least one bin per block, so a short block would not vanish, but never beyond
                // bin 399.
                const auto last = std::min<std::int64_t>(
                    400,
                    std::max<std::int64_t>(first + 1, std::int64_t(be / double(length) * 400)));
                if (i >= first && i < last)
                    best = std::max(best, float(double(float(b + 1) / 100) * std::fabs(gain)));
            }
            expected = best;
        }
        QCOMPARE(bins[std::size_t(i)], expected);
    }
}

// With 10 frames over 400 bins, most bins hold no frame and must stay at zero instead of repeating
// a neighbour.
void TestSources::overview_short_clip() {
    Project p = open("curto.vesk");
    const std::string s = p.create_source(2);
    append_block(connection_of(p), s, test::constant(20, 2, 0.5f));
    const std::vector<float> bins =
        p.overview(ClipView(Json{{"source", s}, {"offset", 5}, {"length", 10}, {"gain", 1.0}}));
    int filled = 0;
    // The bins that hold a frame are 39, 79 and so on up to 399: for i = 39, 390 / 400 is 0 and
    // 400 / 400 is 1.
    for (int i = 0; i < 400; ++i) {
        // A bin holds a frame exactly when floor(i*10/400) < floor((i+1)*10/400).
        const bool holds = (i * 10) / 400 < ((i + 1) * 10) / 400;
        QCOMPARE(bins[std::size_t(i)], holds ? 0.5f : 0.0f);
        filled += holds;
    }
    // Each of the clip's 10 frames lands in exactly one bin.
    QCOMPARE(filled, 10);
}

// Runs the tests with a core application, so no display is needed.
QTEST_GUILESS_MAIN(TestSources)
#include "project/store_access.h"
#include "test_sources.moc"
