// A process recording from the JACK server is killed with SIGKILL in the middle of the take;
// reopening its project recovers the take with every block that had been committed.

#include "project/project.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace vesk;

class TestJackCrash : public QObject {
    Q_OBJECT
private slots:
    void killed_take_is_recovered();
};

void TestJackCrash::killed_take_is_recovered() {
    if (qEnvironmentVariableIsEmpty("VESK_TEST_JACK"))
        QSKIP("no test audio server: test.sh starts jackd with the dummy driver and sets "
              "VESK_TEST_JACK");
    QTemporaryDir dir;
    const QRegularExpression report("frames (\\d+) queued (\\d+)");
    for (int round = 0; round < 10; ++round) {
        const QString path = dir.filePath(QString("queda-%1.vesk").arg(round));
        QProcess recorder;
        recorder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        recorder.start(ENGINE_RECORD, {path});
        QVERIFY(recorder.waitForStarted());

        // Until the first block is committed, then a random moment of the take.
        std::int64_t written = 0;
        QByteArray pending;
        const auto read_reports = [&] {
            pending += recorder.readAllStandardOutput();
            const qsizetype end = pending.lastIndexOf('\n');
            if (end < 0)
                return;
            const QStringList lines = QString::fromUtf8(pending.left(end)).split('\n');
            pending.remove(0, end + 1);
            const auto m = report.match(lines.back());
            if (m.hasMatch())
                written = m.captured(1).toLongLong();
        };
        QTRY_VERIFY_WITH_TIMEOUT(
            (read_reports(), written > 0) || recorder.state() == QProcess::NotRunning, 15000);
        QVERIFY2(written > 0, "the recorder never wrote a block");
        QTest::qWait(QRandomGenerator::global()->bounded(700));
        read_reports();
        recorder.kill();
        // waitForFinished() is false for a recorder that had already ended by itself.
        recorder.waitForFinished();
        QCOMPARE(recorder.state(), QProcess::NotRunning);

        Project project(path);
        QCOMPARE(project.recovered(), 1);
        QCOMPARE(project.state()["clips"].size(), std::size_t(1));
        const Json& clip = project.state()["clips"][0];
        std::int64_t next = 0;
        {
            Statement q(connection_of(project),
                        "SELECT start, frames FROM blocks WHERE source=? ORDER BY start");
            q.bind(1, clip["source"].get<std::string>());
            while (q.step()) {
                QCOMPARE(q.column_int64(0), next);
                QCOMPARE(q.column_int64(1), std::int64_t(4800));
                next += q.column_int64(1);
            }
        }
        // Every committed block is in the clip, and nothing it had reported written is lost.
        QCOMPARE(clip["length"].get<std::int64_t>(), next);
        QVERIFY2(next >= written, qPrintable(QString("%1 < %2").arg(next).arg(written)));
        project.close();
    }
}

QTEST_GUILESS_MAIN(TestJackCrash)
#include "project/store_access.h"
#include "test_jack_crash.moc"
