// Files written for the user against a real folder: each kind of output reaches its target only
// by write, sync, rename and folder sync in that order; nothing of one that never committed stays;
// a running copy's outputs survive another's start-up; and a file beside a hot journal is never
// approved and then opened as something else. The start-up clean-up takes only what a killed run
// made and noted, never through a link, never a user's file or folder named like ours.
#include "project/compact.h"
#include "project/errors.h"
#include "file_system.h"
#include "project/files.h"
#include "fixtures.h"
#include "project/project.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
const Writer WRITE_CHAPTERS = [](test::ScratchProject&, const QString& target) {
    write_file(target, QByteArrayLiteral("00:00:00 Abertura\n"));
};
const Writer SAVE_AS = [](test::ScratchProject& s, const QString& target) {
    s.project->backup(target);
};
const Writer COMPACT = [](test::ScratchProject& s, const QString& target) {
    compact_copy(s.project->path(), s.project->state(), target, NEVER, {});
};

// Gives the scratch project a second of sound and a folder `name` beside it for its outputs.
QString with_output_folder(test::ScratchProject& scratch, const QString& name) {
    test::add_source_clip(*scratch.project, scratch.track(), 0, 48000);
    const QString folder = scratch.dir.filePath(name);
    QDir().mkpath(folder);
    return folder;
}

// The folders of one start-up clean-up, and what it must leave and take.
struct Scene {
    QString temp; // the temporary folder
    QString data; // the data folder
    QString user; // a folder of the user's, with files and a subfolder
    QString out;  // where the outputs go
    QStringList kept;
    QStringList gone;
    std::shared_ptr<void> holding; // what a running copy holds during the clean-up
};
using Plant = std::function<void(Scene&)>;

void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(),
             qPrintable(path));
}

// Two days old, the link itself where it is one.
void age(const QString& path) {
    const timespec old{::time(nullptr) - 48 * 3600, 0};
    const timespec times[2] = {old, old};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times,
                        AT_SYMLINK_NOFOLLOW) == 0);
}

// Every entry under `path` (itself included), not following links, with what it holds: bytes,
// a link's target, or a folder's mark.
QStringList tree_of(const QString& path) {
    QStringList out;
    const QFileInfo top(path);
    const auto describe = [](const QFileInfo& entry, const QString& name) {
        if (entry.isSymLink())
            return name + QStringLiteral(" -> ") + entry.symLinkTarget();
        if (entry.isDir())
            return name + QStringLiteral("/");
        QFile file(entry.filePath());
        return file.open(QIODevice::ReadOnly)
                   ? name + QStringLiteral(": ") + QString::fromUtf8(file.readAll())
                   : name + QStringLiteral(": ?");
    };
    if (!top.exists() && !top.isSymLink())
        return out;
    out << describe(top, QStringLiteral("."));
    if (top.isSymLink() || !top.isDir())
        return out;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        out << describe(entry, QDir(path).relativeFilePath(entry.filePath()));
    }
    out.sort();
    return out;
}

// A note in this version's form naming `name` in `folder`, with the identities `folder` and
// `real` really have: all a crafted note could get right. Without `real`, the note of a run
// killed before it noted what it made.
QByteArray note(const char* what, const QString& folder, const QString& name,
                const QString& real = {}) {
    const auto id = [](const QString& path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return QByteArray::number(quint64(st.st_dev)) + ' ' +
               QByteArray::number(quint64(st.st_ino)) + ' ' +
               QByteArray::number(quint64(st.st_uid)) + '\n';
    };
    return QByteArray(what) + '\n' + QFile::encodeName(folder).toPercentEncoding() + '\n' +
           id(folder) + QFile::encodeName(name).toPercentEncoding() + '\n' +
           (real.isEmpty() ? QByteArray() : id(real));
}

// A copy of the program killed while it writes: a hidden output in the user's folder, and a work
// folder holding a file and a subfolder with another.
struct Killed {
    QString hidden;
    QString folder;
};
Killed killed_run(const Scene& s) {
    int channel[2];
    if (::pipe(channel) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        install_write_records(WriteRecords(s.data));
        AtomicFile out(s.out + QStringLiteral("/fala.mp3"));
        write(out.path(), "metade");
        const WorkFolder folder(QStringLiteral("vesk-export-"));
        QDir().mkpath(folder.file(QStringLiteral("partes")));
        write(folder.file(QStringLiteral("mix.wav")), "mix");
        write(folder.file(QStringLiteral("partes/1.wav")), "parte");
        const QByteArray said = QFile::encodeName(out.path() + u'\n' + folder.path() + u'\n');
        if (::write(channel[1], said.constData(), std::size_t(said.size())) == said.size())
            ::raise(SIGKILL);
        ::_exit(1);
    }
    ::close(channel[1]);
    QByteArray heard;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        heard.append(buffer, n);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const QList<QByteArray> lines = heard.split('\n');
    if (!WIFSIGNALED(status) || lines.size() < 2) {
        QTest::qFail("the writing copy did not get killed midway", __FILE__, __LINE__);
        return {};
    }
    const Killed run{QFile::decodeName(lines[0]), QFile::decodeName(lines[1])};
    if (!QFileInfo::exists(run.hidden) || !QFileInfo(run.folder).isDir())
        QTest::qFail("the killed copy left nothing", __FILE__, __LINE__);
    return run;
}

// Notes without the identity of what they name, a hidden file and a work folder, and those two
// entries made now; with `old_notes`, the notes are two days older than the entries.
QStringList unnoted_entries(const Scene& s, bool old_notes) {
    const QString records = s.data + QStringLiteral("/in-flight");
    const QStringList made{s.out + QStringLiteral("/.vesk-abcdefgh.mp3"),
                           s.temp + QStringLiteral("/vesk-export-abcdef")};
    QDir().mkpath(records);
    write(records + QStringLiteral("/aaaaaaaaaaaa.path"),
          note("file", s.out, QFileInfo(made[0]).fileName()));
    write(records + QStringLiteral("/bbbbbbbbbbbb.path"),
          note("folder", s.temp, QFileInfo(made[1]).fileName()));
    if (old_notes) {
        age(records + QStringLiteral("/aaaaaaaaaaaa.path"));
        age(records + QStringLiteral("/bbbbbbbbbbbb.path"));
    }
    write(made[0], "do usuário");
    QDir().mkpath(made[1]);
    return made;
}

// What a running copy holds open.
struct Live {
    explicit Live(const QString& target) : file(target), folder(QStringLiteral("vesk-export-")) {}
    AtomicFile file;
    WorkFolder folder;
};

} // namespace

Q_DECLARE_METATYPE(Writer)
Q_DECLARE_METATYPE(Plant)

class TestFiles : public QObject {
    Q_OBJECT
private slots:
    void steps_in_order_data();
    void steps_in_order();
    void uncommitted_leaves_nothing();
    void start_up_takes_only_its_own_data();
    void start_up_takes_only_its_own();
    void read_only_folder_is_refused_data();
    void read_only_folder_is_refused();
    void hot_journal_is_refused();
};

void TestFiles::steps_in_order_data() {
    QTest::addColumn<Writer>("write");
    QTest::addColumn<bool>("database");
    QTest::newRow("chapter list") << WRITE_CHAPTERS << false;
    QTest::newRow("save-as") << SAVE_AS << true;
    QTest::newRow("compact copy") << COMPACT << true;
}

// The temporary is whole when it is synced, the target only appears with the rename, the folder
// is synced last, and the result has the user's permissions.
void TestFiles::steps_in_order() {
    QFETCH(Writer, write);
    QFETCH(bool, database);
    test::ScratchProject scratch;
    const QString folder = with_output_folder(scratch, QStringLiteral("saída"));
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

void TestFiles::start_up_takes_only_its_own_data() {
    QTest::addColumn<Plant>("plant");
    QTest::addRow("killed run's hidden file and work folder") << Plant([](Scene& s) {
        const Killed run = killed_run(s);
        s.gone << run.hidden << run.folder;
    });
    // The start-up of another copy finds the notes of what it is still writing and leaves them;
    // the notes go where the installed records say, and nowhere before there are any.
    QTest::addRow("running copy's hidden file and work folder") << Plant([](Scene& s) {
        const WriteRecords records(s.data);
        Live(s.out + QStringLiteral("/fala.mp3"));
        QVERIFY(!QFileInfo::exists(records.folder()));
        install_write_records(records);
        auto live = std::make_shared<Live>(s.out + QStringLiteral("/fala.mp3"));
        QCOMPARE(QDir(records.folder()).entryList({QStringLiteral("*.path")}).size(), 2);
        s.kept << live->file.path() << live->folder.path();
        s.holding = live;
    });
    QTest::addRow("link named like a work folder") << Plant([](Scene& s) {
        const QString link = s.temp + QStringLiteral("/vesk-export-k3jd9a");
        QVERIFY(QFile::link(s.user, link));
        age(link);
        s.kept << link << s.user;
    });
    QTest::addRow("user's folder named like a work folder") << Plant([](Scene& s) {
        const QString folder = s.temp + QStringLiteral("/vesk-export-final");
        QVERIFY(QDir().mkpath(folder));
        write(folder + QStringLiteral("/episodio-final.wav"), "do usuário");
        age(folder + QStringLiteral("/episodio-final.wav"));
        age(folder);
        s.kept << folder;
    });
    QTest::addRow("noted work folder swapped for a link") << Plant([](Scene& s) {
        const Killed run = killed_run(s);
        QVERIFY(QDir(run.folder).removeRecursively());
        QVERIFY(QFile::link(s.user, run.folder));
        s.kept << run.folder << s.user;
        s.gone << run.hidden;
    });
    QTest::addRow("noted hidden file replaced by another") << Plant([](Scene& s) {
        const Killed run = killed_run(s);
        // Made before the old one goes, so that it cannot get the old one's inode.
        write(run.hidden + QStringLiteral(".novo"), "do usuário");
        QVERIFY(::rename(QFile::encodeName(run.hidden + QStringLiteral(".novo")).constData(),
                         QFile::encodeName(run.hidden).constData()) == 0);
        s.kept << run.hidden;
        s.gone << run.folder;
    });
    // Killed between making an entry and noting what it is: it goes only if it was made then.
    QTest::addRow("killed before noting what it made") << Plant([](Scene& s) {
        const QStringList made = unnoted_entries(s, false);
        s.gone << made;
    });
    QTest::addRow("name of an unnoted entry taken later") << Plant([](Scene& s) {
        const QStringList made = unnoted_entries(s, true);
        write(made[1] + QStringLiteral("/faixa.wav"), "do usuário");
        s.kept << made;
    });
    QTest::addRow("note naming a hidden file through ..") << Plant([](Scene& s) {
        const QString victim = s.user + QStringLiteral("/.vesk-abcdefgh");
        write(victim, "do usuário");
        const QString records = s.data + QStringLiteral("/in-flight");
        QVERIFY(QDir().mkpath(records));
        const QString through = records + QStringLiteral("/../../") + QFileInfo(s.user).fileName();
        // In the form of this version, with the true identities, and in the bare-path form of
        // the previous one.
        write(records + QStringLiteral("/aaaaaaaaaaaa.path"),
              note("file", through, QStringLiteral(".vesk-abcdefgh"), victim));
        write(records + QStringLiteral("/bbbbbbbbbbbb.path"),
              note("file", records,
                   QStringLiteral("../../") + QFileInfo(s.user).fileName() +
                       QStringLiteral("/.vesk-abcdefgh"),
                   victim));
        write(records + QStringLiteral("/cccccccccccc.path"),
              QFile::encodeName(through + QStringLiteral("/.vesk-abcdefgh")));
        s.kept << victim;
        s.gone << records + QStringLiteral("/aaaaaaaaaaaa.path")
               << records + QStringLiteral("/bbbbbbbbbbbb.path")
               << records + QStringLiteral("/cccccccccccc.path");
    });
}

// The start-up clean-up against real folders: only what a killed run of this program made and
// noted goes; a link, a user's folder or file named like ours, a note that points elsewhere or
// at something that is no longer what was made, and what a running copy holds all stay as they
// were, with everything inside them.
void TestFiles::start_up_takes_only_its_own() {
    QFETCH(Plant, plant);
    QTemporaryDir root;
    Scene s;
    s.temp = root.filePath(QStringLiteral("tmp"));
    s.data = root.filePath(QStringLiteral("dados"));
    s.user = root.filePath(QStringLiteral("Música"));
    s.out = root.filePath(QStringLiteral("saída"));
    QVERIFY(QDir().mkpath(s.temp) && QDir().mkpath(s.data) && QDir().mkpath(s.out) &&
            QDir().mkpath(s.user + QStringLiteral("/Álbum")));
    write(s.user + QStringLiteral("/episodio.wav"), "do usuário");
    write(s.user + QStringLiteral("/Álbum/faixa.wav"), "do usuário");
    age(s.user + QStringLiteral("/episodio.wav"));
    age(s.user);
    const QByteArray old_temp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(s.temp));
    plant(s);
    if (QTest::currentTestFailed()) {
        install_write_records(std::nullopt);
        qputenv("TMPDIR", old_temp);
        return;
    }
    std::map<QString, QStringList> before;
    for (const QString& path : s.kept)
        before[path] = tree_of(path);

    WriteRecords(s.data).remove_orphans();
    install_write_records(std::nullopt);
    qputenv("TMPDIR", old_temp);

    for (const QString& path : s.kept)
        QCOMPARE(tree_of(path), before[path]);
    for (const QString& path : s.gone)
        QVERIFY2(!QFileInfo(path).exists() && !QFileInfo(path).isSymLink(), qPrintable(path));
    if (!s.holding) {
        // Every note was read once and went, whatever it named.
        QCOMPARE(QDir(s.data + QStringLiteral("/in-flight")).entryList(QDir::Files | QDir::Hidden),
                 QStringList());
    }
}

void TestFiles::read_only_folder_is_refused_data() {
    QTest::addColumn<Writer>("write");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("advice");
    const QString choose = QStringLiteral("Escolha outra pasta.");
    QTest::newRow("new project") << Writer([](test::ScratchProject&, const QString& target) {
        Project made(target);
    }) << QStringLiteral("novo.vesk")
                                 << choose;
    QTest::newRow("project kept there")
        << Writer([](test::ScratchProject&, const QString& target) { Project opened(target); })
        << QStringLiteral("guardado.vesk")
        << QStringLiteral("Copie o projeto para uma pasta sua e abra a cópia.");
    QTest::newRow("save-as") << SAVE_AS << QStringLiteral("cópia.vesk") << choose;
    QTest::newRow("compact copy") << COMPACT << QStringLiteral("compacta.vesk") << choose;
    QTest::newRow("chapter list") << WRITE_CHAPTERS << QStringLiteral("capítulos.txt") << choose;
}

// A folder an ordinary user may not write in: the user is told so in Portuguese and what to do,
// as a refused access, and nothing appears in it.
void TestFiles::read_only_folder_is_refused() {
    QFETCH(Writer, write);
    QFETCH(QString, name);
    QFETCH(QString, advice);
    test::ScratchProject scratch;
    const QString folder = with_output_folder(scratch, QStringLiteral("protegida"));
    {
        Project kept(folder + QStringLiteral("/guardado.vesk"));
        kept.close();
    }
    std::optional<test::OrdinaryPermissions> ordinary;
    ordinary.emplace();
    if (!ordinary->refusal().isEmpty())
        QSKIP(qPrintable(ordinary->refusal()));
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    const test::FolderSnapshot before = test::snapshot_folder(folder);

    QString seen;
    try {
        write(scratch, folder + u'/' + name);
        seen = QStringLiteral("written");
    } catch (const PermissionDenied& e) {
        seen = e.message();
    } catch (const std::exception& e) {
        seen = QStringLiteral("not a refused access: ") + QString::fromUtf8(e.what());
    }
    const test::FolderSnapshot after = test::snapshot_folder(folder);
    ordinary.reset();
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QCOMPARE(seen, QStringLiteral("Não foi possível gravar em %1: a pasta é somente leitura. %2")
                       .arg(folder, advice));
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(after == before);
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
