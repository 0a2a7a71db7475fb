// Files written for the user against a real folder: each kind of output reaches its target only
// by write, sync, rename and folder sync in that order; nothing of one that never committed stays;
// a running copy's outputs survive another's start-up; and a file beside a hot journal is never
// approved and then opened as something else.
#include "compact.h"
#include "files.h"
#include "fixtures.h"
#include "project.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <sqlite3.h>

#include <functional>
#include <vector>

using namespace vesk;

namespace {

const std::atomic<bool> NEVER{false};
const QRegularExpression HIDDEN(QStringLiteral("^\\.vesk-[a-z0-9]{8}(\\.[a-z]+)?$"));

QStringList hidden_in(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".vesk-*")}, QDir::Files | QDir::Hidden);
}

// Writes `target` as one kind of output does.
using Writer = std::function<void(test::ScratchProject&, const QString& target)>;

} // namespace

Q_DECLARE_METATYPE(Writer)

class TestFiles : public QObject {
    Q_OBJECT
private slots:
    void steps_in_order_data();
    void steps_in_order();
    void uncommitted_leaves_nothing();
    void running_copy_keeps_its_outputs();
    void hot_journal_is_refused();
};

void TestFiles::steps_in_order_data() {
    QTest::addColumn<Writer>("write");
    QTest::addColumn<bool>("database");
    const Writer chapters = [](test::ScratchProject&, const QString& target) {
        write_file(target, QByteArrayLiteral("00:00:00 Abertura\n"));
    };
    const Writer save_as = [](test::ScratchProject& s, const QString& target) {
        s.project->backup(target);
    };
    const Writer compact = [](test::ScratchProject& s, const QString& target) {
        compact_copy(s.project->path(), s.project->state(), target, NEVER, {});
    };
    QTest::newRow("chapter list") << chapters << false;
    QTest::newRow("save-as") << save_as << true;
    QTest::newRow("compact copy") << compact << true;
}

// The temporary is whole when it is synced, the target only appears with the rename, the folder
// is synced last, and the result has the user's permissions.
void TestFiles::steps_in_order() {
    QFETCH(Writer, write);
    QFETCH(bool, database);
    test::ScratchProject scratch;
    test::add_source_clip(*scratch.project, scratch.track(), 0, 48000);
    const QString folder = scratch.dir.filePath(QStringLiteral("saída"));
    QVERIFY(QDir().mkpath(folder));
    const QString target =
        folder + (database ? QStringLiteral("/cópia.vesk") : QStringLiteral("/capítulos.txt"));

    std::vector<test::StepTrace::Seen> seen;
    bool in_order = false;
    {
        test::StepTrace trace(target);
        write(scratch, target);
        seen = trace.seen;
        in_order = trace.in_order();
    }
    QVERIFY(in_order);
    QCOMPARE(QFileInfo(seen[0].path).absolutePath(), QFileInfo(target).absolutePath());
    QVERIFY2(HIDDEN.match(QFileInfo(seen[0].path).fileName()).hasMatch(), qPrintable(seen[0].path));
    QCOMPARE(seen[1].hidden, QFileInfo(target).size());
    QCOMPARE(seen[1].target, qint64(-1));
    QCOMPARE(seen[2].hidden, qint64(-1));
    QCOMPARE(seen[2].target, QFileInfo(target).size());
    QCOMPARE(seen[3].path, QFileInfo(target).absolutePath());

    QCOMPARE(hidden_in(folder), QStringList());
    QCOMPARE(test::mode_of(target), test::user_mode());
    if (database)
        Project::validate_file(target);
}

// A temporary that was never committed goes with its SQLite companions, and the target keeps
// what it held.
void TestFiles::uncommitted_leaves_nothing() {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("cópia.vesk"));
    write_file(target, QByteArrayLiteral("antes"));
    {
        AtomicFile out(target, AtomicFile::Kind::database);
        for (const char* suffix : {"", "-journal", "-wal"}) {
            QFile file(out.path() + QLatin1String(suffix));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("metade");
        }
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("cópia.vesk")});
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArrayLiteral("antes"));
}

// The start-up of another copy finds the record of a file still being written and leaves it,
// and the temporary folders still in use as well.
void TestFiles::running_copy_keeps_its_outputs() {
    QTemporaryDir data, out;
    remove_leftovers(data.path());
    AtomicFile live(out.filePath(QStringLiteral("fala.mp3")));
    const WorkFolder folder(QStringLiteral("vesk-export-"));
    QVERIFY(!QDir(data.path() + QStringLiteral("/in-flight")).isEmpty());

    remove_leftovers(data.path());
    QVERIFY(QFileInfo::exists(live.path()));
    QVERIFY(QFileInfo(folder.path()).isDir());
}

// A copy written in place with a rollback journal, then cut off by a power cut after its
// journal's deletion was lost: the journal is hot and records an original size of 0, so SQLite
// turns the file back into an empty one at the next writing open. Validation must not approve
// what the open would then show as something else.
void TestFiles::hot_journal_is_refused() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cópia.vesk"));
    QByteArray journal;
    {
        Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db.exec("PRAGMA journal_mode=DELETE");
        // A tiny page cache spills to the file mid-transaction, which syncs the journal's header.
        db.exec("PRAGMA cache_size=2");
        db.exec("BEGIN");
        create_tables(db);
        Statement(db, "INSERT INTO meta VALUES ('version','1')").run();
        Statement(db, "INSERT INTO meta VALUES ('state',?)")
            .bind(1, to_text(default_state(48000)))
            .run();
        const AudioBuffer audio = test::constant(48000, 2, 0.5f);
        Statement(db, "INSERT INTO sources VALUES ('a',2,0,NULL)").run();
        for (int n = 0; n < 20; ++n)
            Statement(db, "INSERT INTO blocks VALUES ('a',?,1,0.5,?)")
                .bind(1, n)
                .bind_blob(2, audio.samples.data(), audio.samples.size() * sizeof(float))
                .run();
        QFile hot(path + QStringLiteral("-journal"));
        QVERIFY(hot.open(QIODevice::ReadOnly));
        journal = hot.readAll();
        db.exec("COMMIT");
    }
    QVERIFY(journal.size() > 0);
    QFile hot(path + QStringLiteral("-journal"));
    QVERIFY(hot.open(QIODevice::WriteOnly));
    hot.write(journal);
    hot.close();
    const test::FileSnapshot before = test::FileSnapshot::of(path);

    QVERIFY_THROWS_EXCEPTION(ValidationError, Project::validate_file(path));
    QVERIFY(test::FileSnapshot::of(path) == before);
    QCOMPARE(QFileInfo(path + QStringLiteral("-journal")).size(), qint64(journal.size()));
}

QTEST_GUILESS_MAIN(TestFiles)
#include "test_files.moc"
