// Freeing a project's space in place: the compact copy takes the project's file and sounds the
// same, the estimate says what goes, and a process killed at any moment of the replace leaves
// the old file or the new one whole, with nothing hidden once the start-up clean-up has run.
#include "project/compact.h"
#include "project/numbers.h"
#include "fixtures.h"
#include "killable.h"
#include "project/project.h"
#include "support/scratch.h"
#include "support/u8.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>


#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

constexpr std::int64_t S = 48000;

QStringList hidden_in(const QString& folder) {
    return QDir(folder).entryList({u8(".vesk-*")}, QDir::Files | QDir::Hidden);
}

std::int64_t on_disk(const QString& path) {
    return QFileInfo(path).size() + QFileInfo(path + u8("-wal")).size();
}

// The stored blocks: the copy keeps a quarter of them, so they tell the two files apart.
std::int64_t blocks_in(const QString& path) {
    Database db = connection(path);
    Statement q(db, "SELECT count(*) FROM blocks");
    q.step();
    return q.column_int64(0);
}

// A take of 30 s of which the clips use the first 10 s and the last 5 s, and a 30 s import no
// clip uses any more; closed, as the program leaves a file it replaces.
QString make_project(const QString& folder, bool unused = true) {
    const QString path = QDir(folder).filePath(u8("Aula.vesk"));
    Project project(path);
    const std::string track = project.state()["tracks"][0]["id"];
    test::add_source_clip(project, track, 0, test::sine(30 * S, 2, 220, S, 0.4),
                          {.name = u8("Aula"), .gain = 1.0, .block = 4800});
    if (unused) {
        project.change(u8("Cortar"), [&] { project.remove_range(track, 10 * S, 25 * S, true); });
        test::add_source_clip(project, track, 15 * S, test::sine(30 * S, 2, 330, S, 0.3),
                              {.block = 4800});
        project.change(u8("Remover"), [&] { project.state()["clips"].erase(2); });
    }
    project.change(u8("Nomear"), [&] { project.state()["title"] = "Aula 3"; });
    project.close();
    return path;
}

AudioBuffer whole_mix(const QString& path) {
    Project project(path);
    AudioBuffer mix = project.mix(0, project.duration());
    project.close();
    return mix;
}

// The replace in a process of its own (tests/project/compact_replacer.cpp).
class Replacer final : public test::KillableProcess {
public:
    Replacer(const QString& data, const QString& project, const QString& step = QString())
        : KillableProcess(u8(COMPACT_REPLACER), step.isEmpty() ? QStringList{data, project}
                                                               : QStringList{data, project, step}) {}
};

} // namespace

class FreeSpaceTest : public QObject {
    Q_OBJECT

    // How long an unkilled replace takes, from "started" to its end, in milliseconds.
    qint64 replace_ms_ = 0;
    test::Scratch scratch_;

private slots:
    void initTestCase() {
        // The clean-up looks at the temporary folder: this test's, where no other test works.
        QVERIFY(scratch_.prepare());
    }

    void replaces_the_file_with_what_the_clips_use() {
        QTemporaryDir dir;
        const QString path = make_project(dir.path());
        const AudioBuffer before_mix = whole_mix(path);
        const std::int64_t before = on_disk(path);
        const ProjectState state = Project::validate_file(path);

        const CompactSizes estimate = compact_estimate(path, state);
        QCOMPARE(estimate.before, before);
        int last = -1;
        const std::atomic<bool> never{false};
        const CompactSizes sizes =
            replace_with_compact(path, state, never, [&](int percent) { last = percent; });
        QCOMPARE(last, 100);
        QCOMPARE(sizes.before, before);
        QCOMPARE(sizes.after, on_disk(path));
        // A quarter of the audio stays: 15 s of the 60 s stored.
        QVERIFY2(sizes.after < before / 3, qPrintable(size_text(sizes.after)));
        // The estimate counts the audio that goes; the file's own pages move it by little.
        QVERIFY2(std::abs(estimate.after - sizes.after) < before / 20,
                 qPrintable(size_text(estimate.after) + u8(" ") + size_text(sizes.after)));
        QCOMPARE(hidden_in(dir.path()), QStringList());

        Project::validate_file(path);
        Project reopened(path);
        QCOMPARE(reopened.doc().title().value_or(QString()), u8("Aula 3"));
        const AudioBuffer after_mix = reopened.mix(0, reopened.duration());
        QCOMPARE(after_mix.frames, before_mix.frames);
        QVERIFY(after_mix.samples == before_mix.samples);
    }

    void nothing_to_free() {
        QTemporaryDir dir;
        const QString path = make_project(dir.path(), false);
        const CompactSizes estimate = compact_estimate(path, Project::validate_file(path));
        QCOMPARE(estimate.after, estimate.before);
    }

    void cancelled_leaves_the_file_as_it_was() {
        QTemporaryDir dir;
        const QString path = make_project(dir.path());
        const test::FileSnapshot snapshot = test::FileSnapshot::of(path);
        const std::atomic<bool> cancel{true};
        QVERIFY_THROWS_EXCEPTION(
            Cancelled, CompactReplacement(path, Project::validate_file(path), cancel, {}));
        QCOMPARE(test::FileSnapshot::of(path), snapshot);
        QCOMPARE(hidden_in(dir.path()), QStringList());
    }

    void killed_anywhere_data() {
        QTest::addColumn<QString>("step");    // where the replace waits to be killed
        QTest::addColumn<double>("fraction"); // or: when, as a part of an unkilled replace
        QTest::addColumn<int>("left");        // 0: the old file, 1: the new one, -1: either
        QTest::newRow("before the copy is written") << u8("created") << 0.0 << 0;
        QTest::newRow("copy synced, not yet renamed") << u8("synced") << 0.0 << 0;
        QTest::newRow("renamed, folder not yet synced") << u8("renamed") << 0.0 << 1;
        QTest::newRow("done") << u8("folder_synced") << 0.0 << 1;
        for (const double fraction : {0.05, 0.2, 0.4, 0.6, 0.8, 0.95, 1.1})
            QTest::newRow(qPrintable(u8("at %1 of a replace").arg(fraction)))
                << QString() << fraction << -1;
    }
    void killed_anywhere() {
        QFETCH(QString, step);
        QFETCH(double, fraction);
        QFETCH(int, left);
        QTemporaryDir dir, data;
        const QString path = make_project(dir.path());
        const AudioBuffer mix = whole_mix(path);
        const std::int64_t old_blocks = blocks_in(path);

        if (step.isEmpty() && replace_ms_ == 0) {
            QTemporaryDir measure;
            const QString other = make_project(measure.path());
            Replacer replacer(data.path(), other);
            QTRY_VERIFY_WITH_TIMEOUT(replacer.said("started"), 60000);
            QElapsedTimer clock;
            clock.start();
            QVERIFY(replacer.finish());
            replace_ms_ = std::max<qint64>(1, clock.elapsed());
        }

        {
            Replacer replacer(data.path(), path, step);
            if (!step.isEmpty()) {
                QTRY_VERIFY_WITH_TIMEOUT(replacer.said("paused"), 60000);
            } else {
                QTRY_VERIFY_WITH_TIMEOUT(replacer.said("started"), 60000);
                // A random moment around the chosen part, so that runs reach different points.
                const double jitter = 0.9 + 0.2 * QRandomGenerator::global()->generateDouble();
                const int delay = int(double(replace_ms_) * fraction * jitter);
                qInfo("killed after %d ms of about %lld ms", delay, qlonglong(replace_ms_));
                QTest::qWait(delay);
            }
            replacer.kill();
        }

        WriteRecords(data.path()).remove_orphans();
        QCOMPARE(hidden_in(dir.path()), QStringList());
        Project::validate_file(path);
        const std::int64_t blocks = blocks_in(path);
        if (left >= 0)
            QCOMPARE(blocks == old_blocks ? 0 : 1, left);
        Project reopened(path);
        QCOMPARE(reopened.doc().title().value_or(QString()), u8("Aula 3"));
        const AudioBuffer after = reopened.mix(0, reopened.duration());
        QCOMPARE(after.frames, mix.frames);
        QVERIFY(after.samples == mix.samples);
    }
};

QTEST_GUILESS_MAIN(FreeSpaceTest)
#include "test_free_space.moc"
