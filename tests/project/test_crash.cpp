/*
 * Starts a separate writer process on a project file, kills it after a random delay and opens what
 * is left, over twenty rounds with a new file each. The blocks found in the database are the
 * measure: the recovered clip must be exactly as long as they are together.
 */
#include "project/project.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace vesk;

// A writer killed at a random moment loses nothing that it committed, and the file it leaves
// opens, validates and recovers the take as one clip.
class TestCrash : public QObject {
    Q_OBJECT
private slots:
    void killed_writer_recovers();
};

void TestCrash::killed_writer_recovers() {
    QTemporaryDir dir;
    for (int round = 0; round < 20; ++round) {
        const QString path = dir.filePath(QString("queda-%1.vesk").arg(round));
        std::string source;
        {
            Project p(path);
            source = p.create_source(1, Json{{"at", 0}, {"track", p.state()["tracks"][0]["id"]}});
            // Closed before the writer starts, so that the other process is the only one with the
            // file open when it is killed.
            p.close();
        }
        QProcess writer;
        writer.start(CRASH_WRITER, {path, QString::fromStdString(source)});
        QVERIFY(writer.waitForStarted());
        // The writer prints only after its first block is appended, so waiting for output ensures
        // there is something to recover.
        QVERIFY(writer.waitForReadyRead(30000));
        QThread::msleep(QRandomGenerator::global()->bounded(250));
        writer.kill();
        QVERIFY(writer.waitForFinished());

        Project::validate_file(path);
        Project p(path);
        QCOMPARE(p.recovered(), 1);
        QCOMPARE(p.state()["clips"].size(), std::size_t(1));
        std::int64_t committed = 0;
        {
            // The inner scope destroys the statement before p.close() is reached.
            Statement q(connection_of(p),
                        "SELECT count(*), coalesce(sum(frames), 0), max(start + frames) "
                        "FROM blocks WHERE source=?");
            q.bind(1, source);
            QVERIFY(q.step());
            committed = q.column_int64(1);
            QVERIFY(q.column_int64(0) >= 1);
            QCOMPARE(q.column_int64(2), committed); // contiguous from 0
        }
        QCOMPARE(p.state()["clips"][0]["length"].get<std::int64_t>(), committed);
        const AudioBuffer last = p.read_source(source, committed - 1, 1);
        QVERIFY(last.at(0, 0) >= 0.0f);
        p.close();
    }
}

QTEST_GUILESS_MAIN(TestCrash)
#include "project/store_access.h"
#include "test_crash.moc"
