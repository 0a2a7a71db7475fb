// The long-source writer against real project files, each checked through a fresh connection as
// another process would see it: groups committed whole, a durable end, nothing left of a writer
// that never finished, a log that stays small, and the next open removing what a killed writer
// left marked.
#include "fixtures.h"
#include "project/project.h"
#include "project/store_access.h"
#include "project/source_writer.h"

#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <optional>
#include <stdexcept>

using namespace vesk;

namespace {

constexpr std::int64_t BLOCK = 1000;
constexpr std::size_t BLOCK_BYTES = BLOCK * 2 * sizeof(float);

// Frame i of block `n` holds n + i / 1e4 on both channels: every stored byte shows its block.
AudioBuffer block(int n) {
    AudioBuffer a(BLOCK, 2);
    for (std::int64_t i = 0; i < BLOCK; ++i)
        a.at(i, 0) = a.at(i, 1) = float(n) + float(i) / 1e4f;
    return a;
}

std::int64_t count(const QString& path, const char* sql) {
    Database db = connection(path);
    Statement q(db, sql);
    q.step();
    return q.column_int64(0);
}

SourceWriter::Limits groups_of(std::size_t blocks) {
    SourceWriter::Limits limits;
    limits.group_bytes = blocks * BLOCK_BYTES;
    return limits;
}

// What another connection sees of the project's sources: rows, blocks, marks.
struct Stored {
    std::int64_t sources, blocks, marks;
};
Stored stored(const QString& path) {
    return {count(path, "SELECT count(*) FROM sources"), count(path, "SELECT count(*) FROM blocks"),
            count(path, "SELECT count(*) FROM meta WHERE key LIKE 'unfinished:%'")};
}

} // namespace

class TestSourceWriter : public QObject {
    Q_OBJECT
private slots:
    void grouping_data();
    void grouping();
    void durable_end_data();
    void durable_end();
    void unfinished_leaves_nothing_data();
    void unfinished_leaves_nothing();
    void long_write_keeps_the_log_small();
    void open_removes_unfinished_data();
    void open_removes_unfinished();
};

void TestSourceWriter::grouping_data() {
    QTest::addColumn<int>("per_group");
    QTest::addColumn<int>("appended");
    QTest::addColumn<int>("seen");
    QTest::newRow("each block its own commit") << 1 << 5 << 5;
    QTest::newRow("groups of four, two whole") << 4 << 10 << 8;
    QTest::newRow("first group not yet whole") << 4 << 3 << 0;
}

// Until a group is whole, no other connection sees any of it; a committed group carries the
// source's frame count and its mark.
void TestSourceWriter::grouping() {
    QFETCH(int, per_group);
    QFETCH(int, appended);
    QFETCH(int, seen);
    test::ScratchProject scratch;
    const QString path = scratch.project->path();
    SourceWriter writer(path, 2, groups_of(std::size_t(per_group)));
    for (int n = 0; n < appended; ++n)
        writer.append(block(n));
    QCOMPARE(writer.frames(), appended * BLOCK);

    const Stored now = stored(path);
    QCOMPARE(now.blocks, std::int64_t(seen));
    QCOMPARE(now.sources, std::int64_t(seen > 0));
    QCOMPARE(now.marks, std::int64_t(seen > 0));
    if (seen > 0)
        QCOMPARE(count(path, "SELECT frames FROM sources"), seen * BLOCK);
}

void TestSourceWriter::durable_end_data() {
    QTest::addColumn<int>("blocks");
    QTest::newRow("several groups and a part") << 11;
    QTest::newRow("no audio at all") << 0;
}

// After finish every block is there for a fresh connection, read back byte for byte, the frame
// count is the source's, the mark is gone and the log has been emptied.
void TestSourceWriter::durable_end() {
    QFETCH(int, blocks);
    test::ScratchProject scratch;
    const QString path = scratch.project->path();
    std::string id;
    {
        SourceWriter writer(path, 2, groups_of(4));
        for (int n = 0; n < blocks; ++n)
            writer.append(block(n));
        QCOMPARE(writer.finish(), blocks * BLOCK);
        id = writer.id();
    }
    QCOMPARE(count(path, "SELECT frames FROM sources"), blocks * BLOCK);
    QCOMPARE(stored(path).marks, std::int64_t(0));
    QCOMPARE(stored(path).sources, std::int64_t(1));
    QCOMPARE(QFileInfo(path + QStringLiteral("-wal")).size(), qint64(0));

    Project view = Project::view(path, scratch.project->state());
    for (int n = 0; n < blocks; ++n) {
        const AudioBuffer back = view.read_source(id, n * BLOCK, BLOCK);
        QVERIFY(back.samples == block(n).samples);
    }
}

void TestSourceWriter::unfinished_leaves_nothing_data() {
    QTest::addColumn<int>("blocks");
    QTest::addColumn<bool>("fails");
    QTest::newRow("cancelled after committed groups") << 9 << false;
    QTest::newRow("failed after committed groups") << 9 << true;
    QTest::newRow("cancelled inside its first group") << 2 << false;
    QTest::newRow("cancelled before any audio") << 0 << false;
}

// A writer destroyed without finish removes its source, blocks and mark, and nothing else.
void TestSourceWriter::unfinished_leaves_nothing() {
    QFETCH(int, blocks);
    QFETCH(bool, fails);
    test::ScratchProject scratch;
    Project& p = *scratch.project;
    const Json kept = test::add_source_clip(p, scratch.track(), 0, 4800);
    try {
        SourceWriter writer(p.path(), 2, groups_of(4));
        for (int n = 0; n < blocks; ++n)
            writer.append(block(n));
        if (fails)
            throw std::runtime_error("the decoder failed");
    } catch (const std::runtime_error&) {
    }
    const Stored after = stored(p.path());
    QCOMPARE(after.sources, std::int64_t(1));
    QCOMPARE(after.marks, std::int64_t(0));
    Database db = connection(p.path());
    Statement others(db, "SELECT count(*) FROM blocks WHERE source<>?");
    others.bind(1, kept["source"].get<std::string>()).step();
    QCOMPARE(others.column_int64(0), std::int64_t(0));
    QCOMPARE(p.read_source(kept["source"], 0, 4800).frames, std::int64_t(4800));
}

// Without the waits for the copy to catch up, the log would grow to the size of the source.
void TestSourceWriter::long_write_keeps_the_log_small() {
    test::ScratchProject scratch;
    const QString path = scratch.project->path();
    SourceWriter::Limits limits = groups_of(8);
    limits.log_bytes = std::size_t(1) << 20;
    limits.copy_bytes = std::size_t(256) << 10;
    const int blocks = int((std::size_t(24) << 20) / BLOCK_BYTES);
    qint64 largest = 0;
    SourceWriter writer(path, 2, limits);
    for (int n = 0; n < blocks; ++n) {
        writer.append(block(n));
        largest = std::max(largest, QFileInfo(path + QStringLiteral("-wal")).size());
    }
    writer.finish();
    QVERIFY2(largest < qint64(4) << 20, qPrintable(QString::number(largest)));
}

void TestSourceWriter::open_removes_unfinished_data() {
    QTest::addColumn<QString>("beside");
    QTest::newRow("marked alone") << "nothing";
    QTest::newRow("beside finished sources used by clips and history") << "clips";
    QTest::newRow("beside a pending recording, still recovered") << "recording";
    QTest::newRow("a marked source a clip uses is kept") << "used";
}

// What a killed writer leaves: a committed group, marked. The next open takes it away in one go
// and leaves everything else as it was.
void TestSourceWriter::open_removes_unfinished() {
    QFETCH(QString, beside);
    test::ScratchProject scratch;
    const QString path = scratch.project->path();
    std::optional<std::string> kept_source;
    std::string pending;
    {
        Project& p = *scratch.project;
        if (beside == QLatin1String("clips")) {
            test::add_source_clip(p, scratch.track(), 0, 4800);
            // A source only the history still uses: its clip was undone.
            p.change(QStringLiteral("Importar"),
                     [&] { test::add_source_clip(p, scratch.track(), 4800, 4800); });
            p.undo();
        }
        if (beside == QLatin1String("recording")) {
            pending = p.create_source(1, Json{{"track", scratch.track()}, {"at", 0}});
            append_block(connection_of(p), pending, test::constant(4800, 1, 0.25f));
        }
    }
    const std::int64_t sources_before = count(path, "SELECT count(*) FROM sources");
    const std::int64_t blocks_before = count(path, "SELECT count(*) FROM blocks");
    const Json clips_before = scratch.project->state()["clips"];

    std::string marked;
    {
        SourceWriter writer(path, 2, groups_of(1));
        for (int n = 0; n < 3; ++n)
            writer.append(block(n));
        marked = writer.id();
        // A kill: the writer never gets to clean up, so what it committed is copied aside and
        // put back once it is gone.
        connection_of(*scratch.project).exec("CREATE TEMP TABLE s AS SELECT * FROM sources WHERE id IN "
                                 "(SELECT substr(key,12) FROM meta WHERE key LIKE 'unfinished:%')");
        connection_of(*scratch.project).exec("CREATE TEMP TABLE b AS SELECT * FROM blocks WHERE source IN "
                                 "(SELECT id FROM temp.s)");
    }
    connection_of(*scratch.project).exec("BEGIN; INSERT INTO sources SELECT * FROM temp.s; INSERT INTO blocks "
                             "SELECT * FROM temp.b; COMMIT");
    Statement(connection_of(*scratch.project), "INSERT INTO meta VALUES (?, '')")
        .bind(1, unfinished_key(marked))
        .run();
    if (beside == QLatin1String("used")) {
        Project& p = *scratch.project;
        p.change(QStringLiteral("Usar"), [&] {
            p.state()["clips"].push_back(Json{{"id", uid()},
                                            {"source", marked},
                                            {"offset", 0},
                                            {"length", BLOCK},
                                            {"at", 0},
                                            {"track", scratch.track()},
                                            {"gain", 1.0},
                                            {"name", "Importado"}});
        });
    }
    QCOMPARE(count(path, "SELECT count(*) FROM blocks"), blocks_before + 3);
    const Json clips_marked = scratch.project->state()["clips"];
    scratch.project->close();
    scratch.project.reset();

    Project reopened(path);
    const bool used = beside == QLatin1String("used");
    QCOMPARE(count(path, "SELECT count(*) FROM sources"), sources_before + (used ? 1 : 0));
    QCOMPARE(count(path, "SELECT count(*) FROM blocks"), blocks_before + (used ? 3 : 0));
    QCOMPARE(count(path, "SELECT count(*) FROM meta WHERE key LIKE 'unfinished:%'"),
             std::int64_t(used ? 1 : 0));
    if (beside == QLatin1String("recording")) {
        QCOMPARE(reopened.recovered(), 1);
        QCOMPARE(reopened.state()["clips"].size(), std::size_t(1));
        QCOMPARE(reopened.state()["clips"][0]["source"].get<std::string>(), pending);
    } else {
        QCOMPARE(reopened.recovered(), 0);
        QVERIFY(reopened.state()["clips"] == (used ? clips_marked : clips_before));
    }
}

QTEST_GUILESS_MAIN(TestSourceWriter)
#include "test_source_writer.moc"
