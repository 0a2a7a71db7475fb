// Jobs killed with SIGKILL midway in a real process (tests/audio/job_helper.cpp), then the
// start-up clean-up and a reopening of the project: no ffmpeg goes on working, no hidden file
// or temporary folder stays, no half-written source stays in the project, and everything the
// project held before is still there. A copy still running keeps what it is writing.
#include "audio/ffmpeg.h"
#include "project/files.h"
#include "killable.h"
#include "fixtures.h"
#include "project/project.h"
#include "support/scratch.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <memory>
#include <optional>
#include <vector>

using namespace vesk;

namespace {

constexpr std::int64_t S = 48000;

std::int64_t count(const QString& path, const char* sql) {
    Database db = connection(path);
    Statement q(db, sql);
    q.step();
    return q.column_int64(0);
}

// The ffmpeg processes whose parent is `parent`, from /proc.
std::vector<qint64> ffmpeg_children(qint64 parent) {
    std::vector<qint64> found;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        bool number = false;
        const qint64 pid = QFileInfo(dir).fileName().toLongLong(&number);
        if (!number)
            continue;
        QFile stat(dir + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QByteArray comm = text.mid(text.indexOf('(') + 1, close - text.indexOf('(') - 1);
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (comm == "ffmpeg" && rest.size() > 1 && rest[1].toLongLong() == parent)
            found.push_back(pid);
    }
    return found;
}

// Whether a process is still running (a zombie waiting for its reaper is not).
bool alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

QStringList hidden_in(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".vesk-*")}, QDir::Files | QDir::Hidden);
}

QStringList work_folders() {
    return QDir(QDir::tempPath()).entryList({QStringLiteral("vesk-*")}, QDir::Dirs);
}

QStringList helper_arguments(const QString& data, const QString& job, const QString& project,
                             const QString& target, int pause_at) {
    QStringList args{data, job, project, target};
    if (pause_at >= 0)
        args << QString::number(pause_at);
    return args;
}

// One helper process running a job.
class Helper final : public test::KillableProcess {
public:
    Helper(const QString& data, const QString& job, const QString& project, const QString& target,
           int pause_at = -1)
        : KillableProcess(QStringLiteral(JOB_HELPER),
                          helper_arguments(data, job, project, target, pause_at)) {}
};

} // namespace

class TestKills : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void killed_job_leaves_nothing_data();
    void killed_job_leaves_nothing();
    void running_copy_keeps_its_files();

private:
    // A project of 20 s on one clip, beside a source only the history used.
    QString make_project(const QString& folder);
    test::Scratch scratch_;
    QString input_;
};

void TestKills::initTestCase() {
    // The jobs' temporary folders, the helpers' and this process's, go here, where nothing else
    // puts any.
    const QString missing = scratch_.prepare_for_ffmpeg();
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
    QTemporaryDir inputs;
    inputs.setAutoRemove(false);
    input_ = inputs.filePath(QStringLiteral("fala.wav"));
    ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=frequency=440:duration=60:sample_rate=48000"),
            QStringLiteral("-ac"), QStringLiteral("2"), input_});
    QVERIFY(QFileInfo(input_).size() > 0);
}

QString TestKills::make_project(const QString& folder) {
    const QString path = folder + QStringLiteral("/projeto.vesk");
    Project p(path);
    const std::string track = p.state()["tracks"][0]["id"];
    test::ClipSpec spec;
    spec.block = S / 10;
    test::add_source_clip(p, track, 0, test::sine(20 * S, 2, 220, double(S)), spec);
    p.change(QStringLiteral("Importar"), [&] { test::add_source_clip(p, track, 20 * S, S); });
    p.undo();
    p.close();
    return path;
}

void TestKills::killed_job_leaves_nothing_data() {
    QTest::addColumn<QString>("job");
    QTest::addColumn<int>("pause_at");
    QTest::addColumn<QString>("target");
    // Paused once two groups of blocks are committed.
    QTest::newRow("import") << "import" << 40 << "";
    QTest::newRow("export while the mix renders") << "export-render" << 10 << "fala.mp3";
    QTest::newRow("export while ffmpeg encodes") << "export-encode" << -1 << "fala.mp3";
    QTest::newRow("compact copy") << "compact" << 50 << "cópia.vesk";
    // Paused in the last pass (from 25 % of the whole on), which goes into the project, past its
    // first group.
    QTest::newRow("treatment") << "treat" << 70 << "";
    // Killed while its first pass runs in segments, ffmpeg reading at the audio's own pace.
    QTest::newRow("treatment in segments") << "treat-segments" << -1 << "";
}

void TestKills::killed_job_leaves_nothing() {
    QFETCH(QString, job);
    QFETCH(int, pause_at);
    QFETCH(QString, target);
    QTemporaryDir dir, data;
    const QString path = make_project(dir.path());
    const QString out = dir.filePath(QStringLiteral("saída"));
    QVERIFY(QDir().mkpath(out));
    const std::int64_t sources = count(path, "SELECT count(*) FROM sources");
    const std::int64_t blocks = count(path, "SELECT count(*) FROM blocks");
    const Json clips = Project(path).state()["clips"];

    const bool segments = job == QLatin1String("treat-segments");
    // The helper takes the environment as it starts.
    std::optional<test::FfmpegStandIn> paced;
    if (segments)
        paced.emplace(dir.filePath(QStringLiteral("ffmpeg-paced")),
                      QStringLiteral("exec '%1' -re \"$@\"\n").arg(test::real_ffmpeg()));
    Helper helper(data.path(), job, path, target.isEmpty() ? input_ : out + u'/' + target,
                  pause_at);
    paced.reset();
    std::vector<qint64> children;
    if (segments) {
        // Killed once several segments run at once.
        QTRY_VERIFY_WITH_TIMEOUT(!helper.running() ||
                                     (children = ffmpeg_children(helper.pid())).size() >= 2,
                                 30000);
    } else if (job == QLatin1String("export-encode")) {
        // Killed once ffmpeg has written part of the MP3.
        QTRY_VERIFY_WITH_TIMEOUT(!helper.running() ||
                                     (!(children = ffmpeg_children(helper.pid())).empty() &&
                                      !hidden_in(out).isEmpty() &&
                                      QFileInfo(out + u'/' + hidden_in(out).first()).size() > 0),
                                 30000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!helper.running() || helper.said("paused"), 60000);
        children = ffmpeg_children(helper.pid());
    }
    QVERIFY2(helper.running(), "the job ended before it could be killed");
    if (job == QLatin1String("import") || job == QLatin1String("treat"))
        QVERIFY(count(path, "SELECT count(*) FROM blocks") > blocks);
    helper.kill();

    // ffmpeg ends with the program: in a moment, not when its work is done.
    for (const qint64 child : children)
        QTRY_VERIFY_WITH_TIMEOUT(!alive(child), 3000);
    WriteRecords(data.path()).remove_orphans();
    QCOMPARE(hidden_in(out), QStringList());
    QCOMPARE(work_folders(), QStringList());
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList());

    Project reopened(path);
    QCOMPARE(count(path, "SELECT count(*) FROM sources"), sources);
    QCOMPARE(count(path, "SELECT count(*) FROM blocks"), blocks);
    QCOMPARE(count(path, "SELECT count(*) FROM meta WHERE key LIKE 'unfinished:%'"),
             std::int64_t(0));
    QVERIFY(reopened.state()["clips"] == clips);
}

// Two copies export at once; one is killed. The start-up clean-up removes only the dead one's
// files; the living one's hidden file and temporary folders stay until it is killed as well.
void TestKills::running_copy_keeps_its_files() {
    QTemporaryDir dir, data;
    const QString path = make_project(dir.path());
    const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b"));
    QVERIFY(QDir().mkpath(a) && QDir().mkpath(b));

    Helper living(data.path(), QStringLiteral("export-encode"), path,
                  a + QStringLiteral("/fala.mp3"));
    // Its encoder and the decoder beside it that measures the MP3.
    QTRY_VERIFY_WITH_TIMEOUT(
        !living.running() || (ffmpeg_children(living.pid()).size() >= 2 && !hidden_in(a).isEmpty()),
        30000);
    Helper killed(data.path(), QStringLiteral("export-render"), path,
                  b + QStringLiteral("/fala.mp3"), 10);
    QTRY_VERIFY_WITH_TIMEOUT(!killed.running() || killed.said("paused"), 30000);
    QVERIFY(living.running() && killed.running());
    const QStringList folders = work_folders();
    // Each one's export folder, its encoder's and its decoder's: the mix is rendered while ffmpeg
    // encodes it, and a second ffmpeg decodes what the first writes.
    QCOMPARE(folders.size(), 6);
    killed.kill();

    WriteRecords(data.path()).remove_orphans();
    QCOMPARE(hidden_in(a).size(), 1);
    QCOMPARE(hidden_in(b), QStringList());
    QCOMPARE(work_folders().size(), 3);
    QVERIFY(living.running());

    living.kill();
    WriteRecords(data.path()).remove_orphans();
    QCOMPARE(hidden_in(a), QStringList());
    QCOMPARE(work_folders(), QStringList());
}

QTEST_GUILESS_MAIN(TestKills)
#include "test_kills.moc"
