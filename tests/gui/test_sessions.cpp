// Which project the window has open: session files, locks held by other processes, refused
// files, the recent-work setting and list, copies, closing, and the program's command line.
#include "file_system.h"
#include "fixtures.h"
#include "window_fixture.h"

#include "window/main_window.h"
#include "test_layer.h"
#include "style/theme.h"
#include "widgets/timeline.h"
#include "support/u8.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

using namespace vesk;
using vesk::test::u8;

namespace {

// Two tests compare against this whole text: a plain text file and a real project whose state is
// nested too deeply must both be refused in the same words.
const QString INVALID = u8("Este arquivo não é um projeto VESK válido ou está danificado. O "
                           "arquivo não foi alterado.");

// QSettings cannot be copied, so the caller receives the object built here. Each call makes a new
// one on the same store, and a temporary writes its value through when it is destroyed at the end
// of the statement.
QSettings window_settings() {
    return QSettings(u8("VESK"), u8("Vorovera"));
}

// Makes a closed project file, optionally titled, with a given modification time.
void make_project(const QString& path, const QString& title = {}, QDateTime modified = {}) {
    {
        // The project lives in its own block so that it is closed and destroyed before the time is
        // set below; any later write to the file would replace that time with the present.
        Project project(path);
        // A null title, the default, leaves the state untouched. An empty but non-null one would
        // still be stored and saved.
        if (!title.isNull()) {
            project.state()["title"] = title.toStdString();
            project.save();
        }
        project.close();
    }
    // A default QDateTime is invalid, and the file then keeps the time at which it was written. A
    // failed QVERIFY in here leaves only this helper: the failure is recorded, but the calling
    // test runs on.
    if (modified.isValid()) {
        QFile file(path);
        // ReadWrite keeps the content, where WriteOnly alone would empty the file. setFileTime()
        // needs the file to be open.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
}

// Returns bare file names. The pattern leaves out the ".lock", "-wal" and "-shm" files beside a
// project, so a count here is a count of projects.
QStringList session_files(const QString& folder) {
    return QDir(folder).entryList({u8("*.vesk")}, QDir::Files);
}

} // namespace

// Each test acts on the fixture's window and then looks at what is on disk: project files, locks
// and settings. Commands go through window->run(), while tests that need the thrown error or a
// given path call commands().files directly.
class SessionTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    QString file(const QString& name) const { return QDir(dir->path()).filePath(name); }
    // Must name the same folder that init() hands to open(). Projects made with file() lie beside
    // this folder, not in it, so they count as work from outside the sessions.
    QString data() const { return file(u8("sessions")); }

private slots:
    // Qt Test runs this before each data row as well as each plain test, so every row starts with
    // a new window and a single empty session.
    void init() { open(false, u8("sessions")); }

    void cleanup() { close(); }

    void fresh_session_at_every_start() {
        const QStringList files = session_files(data());
        QCOMPARE(files.size(), 1);
        // The name holds eight digits, six digits and six hexadecimal digits, which a test can
        // check by shape only, as they change from run to run.
        QVERIFY(QRegularExpression(u8("^Sessão-\\d{8}-\\d{6}-[0-9a-f]{6}\\.vesk$"))
                    .match(files.front())
                    .hasMatch());
        QCOMPARE(QFileInfo(window->project()->path()).fileName(), files.front());
        QVERIFY(QFile::exists(window->project()->path() + u8(".lock")));
        QCOMPARE(window->windowTitle(), u8("Gravação sem título — VESK Vorovera"));

        // A session left with nothing in it goes; one with the user's work stays, and only it is
        // offered as recent work.
        window->run(Command::NewProject);
        // Still one file: the empty session was deleted and the new one took its place. Had it
        // been kept there would be two, as there are below once a marker has been added.
        QCOMPARE(session_files(data()).size(), 1);
        QCOMPARE(int(window->view().recent().size()), 0);
        // The path is taken before the next NewProject, after which window->project() is a
        // different session.
        const QString marked = window->project()->path();
        window->run(Command::AddMarker);
        window->run(Command::NewProject);
        QCOMPARE(session_files(data()).size(), 2);
        QVERIFY(QFile::exists(marked));
        QCOMPARE(int(window->view().recent().size()), 1);
        QCOMPARE(window->view().recent().at(0).path, marked);
    }

    void undone_work_still_counts_as_work() {
        // Something done and undone leaves a history: the session is not thrown away.
        const QString first = window->project()->path();
        // After the undo the track is gone again, so a check of the tracks alone would take this
        // session for an empty one and delete it.
        window->run(Command::AddTrack);
        window->run(Command::Undo);
        window->run(Command::NewProject);
        QVERIFY(QFile::exists(first));
    }

    void opening_the_open_project_does_nothing() {
        const QString path = window->project()->path();
        const Project* before = window->project();
        // A made-up entry serves as a tripwire: a load that ran in full would put the project's
        // path at the front of this list, so finding it unchanged shows that load_project()
        // returned early.
        window_settings().setValue(u8("recent"), QStringList{u8("/elsewhere/x.vesk")});
        window->commands().files.load_project(path);
        QCOMPARE(window->project(), before);
        QCOMPARE(window_settings().value(u8("recent")).toStringList(),
                 QStringList{u8("/elsewhere/x.vesk")});
    }

    void project_locked_by_another_process() {
        const QString other = file(u8("Outra.vesk"));
        make_project(other);
        QProcess holder;
        // The lock has to belong to another process, so a helper program opens the project. It
        // prints "locked" once it holds it, and waiting for that line avoids guessing at a delay.
        holder.start(QStringLiteral(VESK_LOCK_HOLDER), {other});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

        const QString current = window->project()->path();
        try {
            // QFAIL returns from the test and throws nothing, so the handlers below see only what
            // load_project() throws. ValidationError is caught before the more general Error,
            // otherwise the wrong kind would pass unnoticed.
            window->commands().files.load_project(other);
            QFAIL("a project locked by another process was opened");
        } catch (const ValidationError&) {
            QFAIL("the lock is reported as a generic error");
        } catch (const Error& e) {
            QCOMPARE(e.message(), u8("Este projeto já está aberto em outra instância."));
        }
        // The refusal must come before the current project is given up: it is still the one open,
        // and still locked.
        QCOMPARE(window->project()->path(), current);
        QVERIFY(QFile::exists(current + u8(".lock")));

        // End of input tells the helper to leave. The second load has to wait for its exit,
        // because the lock is held until then.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        window->commands().files.load_project(other);
        // The window reports the canonical path, which can differ from the one given when the
        // temporary folder is reached through a symbolic link.
        QCOMPARE(window->project()->path(), QFileInfo(other).canonicalFilePath());
        // The previous project was closed and its lock released.
        QVERIFY(!QFile::exists(current + u8(".lock")));
    }

    // Only a lock held by another running copy is "open elsewhere"; a place where no project can
    // be kept says what is wrong with it, and leaves it as it was.
    void unusable_places_are_refused_data() {
        // "place" selects the set-up, "kind" the exception type expected, and "message" the text.
        // {folder} is filled in by the test, since the temporary folder differs on each run.
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        const QString protected_file = u8("Este projeto está protegido contra alterações. Copie-o "
                                          "para uma pasta sua e abra a cópia.");
        QTest::newRow("missing folder")
            << u8("missing") << u8("validation") << u8("A pasta do projeto não existe: {folder}");
        QTest::newRow("folder that cannot be written")
            << u8("read-only folder") << u8("permission")
            << u8("Não é possível gravar na pasta do projeto: {folder}");
        QTest::newRow("project without write permission")
            << u8("read-only file") << u8("validation") << protected_file;
        QTest::newRow("immutable project") << u8("immutable") << u8("validation") << protected_file;
    }
    void unusable_places_are_refused() {
        QFETCH(QString, place);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QString folder = file(u8("lugar/pasta"));
        const QString path = folder + u8("/Aula.vesk");
        // The project is made while the folder can still be written; the rights are taken away
        // further down. The "missing" row creates neither folder nor file.
        if (place != u8("missing")) {
            QVERIFY(QDir().mkpath(folder));
            make_project(path, u8("Aula"));
        }
        // Held in an optional so that it can be ended before the function does, ahead of the
        // clean-up. Only the two read-only rows need it, and a row is skipped when it reports a
        // refusal.
        std::optional<test::OrdinaryPermissions> ordinary;
        if (place.startsWith(u8("read-only"))) {
            ordinary.emplace();
            if (!ordinary->refusal().isEmpty())
                QSKIP(qPrintable(ordinary->refusal()));
        }
        // Read and execute let the folder be listed and entered, but nothing can be created in it.
        // The project file keeps its own rights, so what is refused here is the folder, not the
        // file.
        if (place == u8("read-only folder"))
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        if (place == u8("read-only file"))
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
        // A text returned by set_immutable() says why the flag could not be set; the row is then
        // skipped instead of failing.
        if (place == u8("immutable"))
            if (const QString refusal = test::set_immutable(path, true); !refusal.isEmpty())
                QSKIP(qPrintable(refusal));
        // Taken after the rights are changed and before the load, so the comparison at the end
        // covers just what load_project() did.
        const test::FolderSnapshot before = test::snapshot_folder(folder);
        const QString current = window->project()->path();

        // Stays "none" if the load succeeds. The try block has no QFAIL because returning there
        // would leave the file immutable or the folder read-only; the comparisons further down
        // report it instead.
        QString seen_kind = u8("none");
        QString seen;
        try {
            window->commands().files.load_project(path);
        } catch (const ValidationError& e) {
            seen_kind = u8("validation");
            seen = e.message();
        } catch (const PermissionDenied& e) {
            seen_kind = u8("permission");
            seen = e.message();
        } catch (const Error& e) {
            seen_kind = u8("generic");
            seen = e.message();
        }
        // The place is put back in order before the outcome is compared, since a failed comparison
        // returns at once and the temporary folder must still be removable.
        ordinary.reset();
        if (place == u8("immutable"))
            QCOMPARE(test::set_immutable(path, false), QString());
        // The result is not checked: in the "missing" row there is no folder to change.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QCOMPARE(seen, QString(message).replace(u8("{folder}"), QDir::toNativeSeparators(folder)));
        QCOMPARE(seen_kind, kind);
        QCOMPARE(window->project()->path(), current);
        QVERIFY(QFile::exists(current + u8(".lock")));
        const test::FolderSnapshot after = test::snapshot_folder(folder);
        // The names are compared first, so that a file left behind, such as a lock, shows up as
        // itself; the full comparison then covers the rest of the snapshot.
        QCOMPARE(after.keys(), before.keys());
        QVERIFY(after == before);
    }

    void invalid_file_is_refused() {
        const QString bad = file(u8("Notas.vesk"));
        {
            QFile text(bad);
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write("não sou um projeto\n");
        }
        const auto before = test::FileSnapshot::of(bad);
        const QString current = window->project()->path();
        try {
            window->commands().files.load_project(bad);
            QFAIL("an invalid file was opened");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(), INVALID);
        }
        QCOMPARE(test::FileSnapshot::of(bad), before);
        // A refused file must not keep a lock beside it, or a later attempt to open it could be
        // taken for a project in use.
        QVERIFY(!QFile::exists(bad + u8(".lock")));
        QCOMPARE(window->project()->path(), current);
    }

    void recent_setting_data() {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("expected");
        // The bare name marks where the tested project belongs. The real path cannot be given
        // here, because Qt Test calls this function before init() has made the row's folder.
        const QString p = u8("P.vesk");
        QTest::newRow("moves to the front") << QStringList{u8("/a/A.vesk"), p, u8("/b/B.vesk")}
                                            << QStringList{p, u8("/a/A.vesk"), u8("/b/B.vesk")};
        QStringList twenty;
        for (int i = 0; i < 20; ++i)
            twenty << u8("/old/%1.vesk").arg(i);
        // Twenty old entries give sixteen: the project, then /old/0 to /old/14. The last five,
        // /old/15 to /old/19, drop off.
        QTest::newRow("keeps the first 15 of the old ones")
            << twenty << (QStringList{p} + twenty.mid(0, 15));
        QTest::newRow("one text counts as a list")
            << QStringList{u8("/a/A.vesk")} << QStringList{p, u8("/a/A.vesk")};
    }
    void recent_setting() {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, expected);
        // The folder is made canonical and the name added after, because canonicalFilePath()
        // returns an empty string for a file that does not exist, and P.vesk is created only by
        // the load below.
        const QString p = QDir(QFileInfo(dir->path()).canonicalFilePath()).filePath(u8("P.vesk"));
        for (QString& path : stored)
            if (path == u8("P.vesk"))
                path = p;
        for (QString& path : expected)
            if (path == u8("P.vesk"))
                path = p;
        // A single entry is written as plain text, not as a list, because QSettings can hand a
        // one-item list back in that form. The load must keep that entry and not drop it.
        if (stored.size() == 1)
            window_settings().setValue(u8("recent"), stored.front());
        else
            window_settings().setValue(u8("recent"), stored);
        window->commands().files.load_project(file(u8("P.vesk")));
        QCOMPARE(window_settings().value(u8("recent")).toStringList(), expected);
    }

    void recent_list() {
        // File times decide the order: s00 is at base, s29 at 29 minutes and s30, titled "Aula
        // final", at 30. Fora.vesk gets 30 minutes and 30 seconds, which makes it the newest.
        const QDateTime base = QDateTime::currentDateTime().addDays(-10);
        // 31 files in the data folder, oldest first, plus one outside it named by the setting.
        for (int i = 0; i < 31; ++i)
            make_project(QDir(data()).filePath(u8("s%1.vesk").arg(i, 2, 10, QLatin1Char('0'))),
                         i == 30 ? u8("Aula final") : QString(), base.addSecs(i * 60));
        const QString outside = file(u8("Fora.vesk"));
        make_project(outside, {}, base.addSecs(30 * 60 + 30));
        // One path appears twice and another names no file. The list must show the first once and
        // leave the second out.
        window_settings().setValue(u8("recent"),
                                   QStringList{outside, file(u8("Sumiu.vesk")), outside});
        // Not a project, but named like one: listed under its file name.
        QFile junk(QDir(data()).filePath(u8("lixo.vesk")));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("x");
        // Written out before the time is set; bytes still in the buffer would reach the file on
        // close() and renew its time.
        junk.flush();
        QVERIFY(junk.setFileTime(base, QFileDevice::FileModificationTime));
        junk.close();

        window->commands().files.refresh_recent();
        // The list stops at 30: Fora, then s30 down to s02, which are 29. The oldest three, s01,
        // s00 and lixo, fall beyond the end, hence "s02" as the last title below.
        QCOMPARE(int(window->view().recent().size()), 30);
        // The running session holds nothing yet, so it is not offered.
        QCOMPARE(window->view().recent().at(0).title, u8("Fora"));
        QCOMPARE(window->view().recent().at(0).path, QFileInfo(outside).canonicalFilePath());
        QCOMPARE(window->view().recent().at(1).title, u8("Aula final"));
        QCOMPARE(window->view().recent().at(2).title, u8("s29"));
        QStringList texts;
        for (const RecentEntry& entry : window->view().recent())
            texts << entry.title;
        QVERIFY(!texts.contains(u8("Sumiu")));
        QCOMPARE(texts.count(u8("Fora")), 1);
        QCOMPARE(texts.last(), u8("s02"));
    }

    void start_with_a_hostile_file_in_the_data_folder() {
        // A state nested far deeper than any project's: the start lists it under its file name,
        // beside the readable work, instead of running out of stack on it.
        const QString hostile = QDir(data()).filePath(u8("Fundo.vesk"));
        // Made as a proper project first, so that the file has the real tables and only the stored
        // state is replaced.
        make_project(hostile);
        {
            Database db(hostile, SQLITE_OPEN_READWRITE);
            // The brackets balance, so this is well-formed JSON and depth is its one oddity. The
            // title stands before the nested part, yet the list must show "Fundo" from the file
            // name and not "Fundo falso".
            Statement(db, "UPDATE meta SET value=? WHERE key='state'")
                .bind(1, R"({"rate": 48000, "title": "Fundo falso", "x": )" +
                             std::string(100000, '[') + std::string(100000, ']') + "}")
                .run();
        }
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        make_project(QDir(data()).filePath(u8("boa.vesk")), u8("Aula"), base);
        // The first window has to be gone before another starts on the same folder. The new one
        // builds its list while starting, so refresh_recent() is not called here.
        window.reset();
        window = std::make_unique<MainWindow>(data());
        QStringList texts;
        for (const RecentEntry& entry : window->view().recent())
            texts << entry.title;
        // Fundo was written just now and boa.vesk is dated a day back, hence this order.
        QCOMPARE(texts, (QStringList{u8("Fundo"), u8("Aula")}));
        try {
            window->commands().files.load_project(hostile);
            QFAIL("the hostile file was opened");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(), INVALID);
        }
    }

    void save_copy_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("replace");
        QTest::addColumn<bool>("copied");
        QTest::newRow("Cópia") << u8("Cópia") << false << false << true;
        QTest::newRow("Cópia exists, keep it") << u8("Cópia") << true << false << false;
        QTest::newRow("Cópia exists, replace it") << u8("Cópia") << true << true << true;
        // An ending typed in capitals counts as the extension: the copy is Cópia.VESK, not
        // Cópia.VESK.vesk.
        QTest::newRow("with its extension") << u8("Cópia.VESK") << false << false << true;
    }
    void save_copy() {
        QFETCH(QString, typed);
        QFETCH(bool, exists);
        QFETCH(bool, replace);
        QFETCH(bool, copied);
        // This reference is used only up to the command. Afterwards the window is asked again,
        // because a successful copy changes which project it has open.
        auto& project = *window->project();
        project.state()["title"] = "Original";
        project.save();
        const QString original = project.path();
        const QString target =
            file(typed.endsWith(u8(".vesk"), Qt::CaseInsensitive) ? typed : typed + u8(".vesk"));
        if (exists)
            make_project(target, u8("Antiga"));
        // Compared only in the row where the existing copy is kept; in the other rows the target
        // is either new or meant to change.
        const auto before = test::FileSnapshot::of(target);

        // Answers are used in the order they are queued: first the name, as typed and perhaps
        // without its extension, then whether to replace.
        test::ScriptedPrompts& asked = script().answer(file(typed));
        if (exists)
            asked.answer(replace);
        window->run(Command::SaveAs);

        QCOMPARE(int(asked.asked.size()), exists ? 2 : 1);
        QCOMPARE(asked.asked[0].title, u8("Salvar cópia do projeto"));
        if (exists) {
            QCOMPARE(asked.asked[1].title, u8("Substituir projeto?"));
            QCOMPARE(asked.asked[1].text,
                     u8("Já existe um projeto com esse nome. Substituir a cópia?"));
        }
        if (!copied) {
            QCOMPARE(test::FileSnapshot::of(target), before);
            QCOMPARE(window->project()->path(), original);
            return;
        }
        QCOMPARE(window->project()->path(), QFileInfo(target).canonicalFilePath());
        QCOMPARE(window->windowTitle(), u8("Original — VESK Vorovera"));
        QVERIFY(!QFile::exists(original + u8(".lock")));
        QVERIFY(QFile::exists(target + u8(".lock")));
        // Further edits change only the copy.
        window->project()->state()["title"] = "Cópia editada";
        window->project()->save();
        // The original can be opened again here because the window gave up its lock when it moved
        // to the copy.
        Project reopened(original);
        QCOMPARE(reopened.state()["title"].get<std::string>(), "Original");
        reopened.close();
    }

    void save_copy_onto_itself_saves() {
        const QString path = window->project()->path();
        // The file dialog itself asks before it picks an existing name: answered, it is this one.
        const test::ScriptedPrompts& asked = script().answer(path);
        window->run(Command::SaveAs);
        // One prompt, the file dialog: the replacement question must not follow when the chosen
        // file is the open project.
        QCOMPARE(int(asked.asked.size()), 1);
        QCOMPARE(window->project()->path(), path);
        QCOMPARE(window->statusBar()->currentMessage(), u8("Projeto salvo em ") + path);
    }

    void save_copy_onto_a_locked_project() {
        const QString target = file(u8("Ocupado.vesk"));
        make_project(target, u8("Ocupado"));
        const auto before = test::FileSnapshot::of(target);
        QProcess holder;
        holder.start(QStringLiteral(VESK_LOCK_HOLDER), {target});
        QVERIFY(holder.waitForReadyRead(10000));
        script().answer(target);
        try {
            window->run(Command::SaveAs);
            QFAIL("copied onto a project open elsewhere");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(), u8("O projeto de destino está aberto em outra instância."));
        }
        QCOMPARE(test::FileSnapshot::of(target), before);
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
    }

    void resume_dialog_opens_the_chosen_session() {
        const QString other = QDir(data()).filePath(u8("Antiga.vesk"));
        make_project(other, u8("Sessão antiga"), QDateTime::currentDateTime().addDays(-1));
        window->commands().files.refresh_recent();
        test::ModalDriver driver;
        // Registered before the command because the dialog blocks inside run() until it is closed.
        // A failed check returns from the lambda before accept().
        driver.then([](QWidget* modal) {
            QCOMPARE(modal->windowTitle(), u8("Retome uma gravação"));
            auto* list = modal->findChild<QListWidget*>();
            QCOMPARE(list->count(), 1); // the running session holds nothing: not offered
            QCOMPARE(list->currentRow(), 0);
            qobject_cast<QDialog*>(modal)->accept();
        });
        window->run(Command::OpenSessions);
        QCOMPARE(window->project()->path(), QFileInfo(other).canonicalFilePath());
        QCOMPARE(window->windowTitle(), u8("Sessão antiga — VESK Vorovera"));
    }

    // What the answer to the list of work to resume opens: the session chosen, a file looked for
    // instead, or nothing.
    void resume_answers_data() {
        QTest::addColumn<QString>("answer"); // "listed", "browse" or "cancel"
        QTest::addColumn<QString>("opened"); // "listed", "file" or "same"
        QTest::newRow("a session from the list") << u8("listed") << u8("listed");
        QTest::newRow("a file looked for") << u8("browse") << u8("file");
        QTest::newRow("cancelled") << u8("cancel") << u8("same");
    }
    void resume_answers() {
        QFETCH(QString, answer);
        QFETCH(QString, opened);
        const QString listed = QDir(data()).filePath(u8("Antiga.vesk"));
        make_project(listed, u8("Sessão antiga"), QDateTime::currentDateTime().addDays(-1));
        // Outside the sessions folder, so the list does not offer it.
        const QString found = file(u8("Achada.vesk"));
        make_project(found, u8("Achada"));
        const QString before = window->project()->path();
        test::ScriptedPrompts& asked = script();
        if (answer == u8("listed"))
            asked.answer(listed);
        else if (answer == u8("browse"))
            asked.answer(u8("Procurar arquivo…")).answer(found);
        else
            asked.cancel();
        // The list was not refreshed after Antiga.vesk was made, so the command itself has to
        // notice files added since the window started.
        window->run(Command::OpenSessions);
        QCOMPARE(asked.asked.at(0).title, u8("Retome uma gravação"));
        // The running session holds nothing: not offered.
        QCOMPARE(asked.asked.at(0).buttons, QStringList{u8("Sessão antiga")});
        // The value is the path behind the preselected entry, while the buttons show titles.
        QCOMPARE(asked.asked.at(0).value, QFileInfo(listed).canonicalFilePath());
        QCOMPARE(int(asked.asked.size()), answer == u8("browse") ? 2 : 1);
        if (answer == u8("browse")) {
            QCOMPARE(asked.asked[1].title, u8("Abrir projeto"));
            // The search for a file starts in the sessions folder, although the one chosen lies
            // outside it.
            QCOMPARE(asked.asked[1].value, data());
        }
        const QString expected = opened == u8("listed") ? QFileInfo(listed).canonicalFilePath()
                                 : opened == u8("file") ? QFileInfo(found).canonicalFilePath()
                                                        : before;
        QCOMPARE(window->project()->path(), expected);
    }

    void closing_releases_the_project_data() {
        QTest::addColumn<bool>("work");
        QTest::newRow("a session with a marker is kept") << true;
        QTest::newRow("an empty session goes") << false;
    }
    void closing_releases_the_project() {
        QFETCH(bool, work);
        const QString path = window->project()->path();
        if (work)
            window->run(Command::AddMarker);
        window->show();
        QVERIFY(window->close());
        QVERIFY(!QFile::exists(path + u8(".lock")));
        // SQLite keeps "-wal" and "-shm" beside a database in write-ahead mode and removes them
        // when the last connection closes cleanly. One left over would mean that a connection is
        // open or its log was not written back.
        QVERIFY(!QFile::exists(path + u8("-wal")));
        QVERIFY(!QFile::exists(path + u8("-shm")));
        // The two rows differ only here: the file stays exactly when there was work in it.
        QCOMPARE(QFile::exists(path), work);
        if (work)
            Project::validate_file(path);
    }

    // A close that fails (the checkpoint finds the disk full) keeps the project open, locked and
    // usable; once there is room the window closes and nothing is lost.
    void failed_close_can_be_tried_again() {
        test::SmallVolume volume(file(u8("disco")), u8("4m"));
        if (!volume.refusal().isEmpty())
            QSKIP(qPrintable(volume.refusal()));
        const QString path = file(u8("disco/Aula.vesk"));
        // No file exists there yet: the load creates the project on the small volume, so its
        // database and log share that volume's limited space.
        window->commands().files.load_project(path);
        Project& project = *window->project();
        // A value of 0.25 is exact in binary floating point, so the sample read back at the end
        // can be compared for equality.
        const Json clip =
            test::add_source_clip(project, project.state()["tracks"][0]["id"], 0, 96000, 0.25f);
        window->view().refresh();
        window->show();
        // Filled only after the clip is stored, so that the close is the step that runs out of
        // room.
        QVERIFY(volume.fill());

        const test::ScriptedPrompts& asked = script();
        // close() returns false when the window refuses to go. One notice is expected, and no
        // answer is queued for it.
        QVERIFY(!window->close());
        QCOMPARE(int(asked.asked.size()), 1);
        const test::Asked seen = asked.asked[0];
        QCOMPARE(seen.title, u8("Não foi possível fechar"));
        // Looks for SQLite's own wording, "database or disk is full", inside the notice, so the
        // user is told the real cause.
        QVERIFY2(seen.text.contains(u8("full")), qPrintable(seen.text));
        QVERIFY(window->project());
        QCOMPARE(window->project()->path(), path);
        QVERIFY(QFile::exists(path + u8(".lock")));

        volume.release();
        // A marker added after the failure shows that the project still takes edits, and the
        // reopened file must hold it along with the clip.
        window->view().set_selection(0.5, 0.5);
        window->run(Command::AddMarker);
        QVERIFY(window->close());
        QVERIFY(!QFile::exists(path + u8(".lock")));
        QVERIFY(!QFile::exists(path + u8("-wal")));
        QVERIFY(!QFile::exists(path + u8("-shm")));
        Project again(path);
        QVERIFY(again.state()["clips"] == Json::array({clip}));
        QCOMPARE(again.state()["markers"].size(), std::size_t(1));
        // Frame 95999 is the last of the 96000 written, so a source cut short would show here.
        QCOMPARE(again.read_source(clip["source"], 95999, 1).at(0, 0), 0.25f);
        again.close();
    }

    // The real program, offscreen: what it opens from its command line.
    void command_line_data() {
        // A null "resume" means that no such setting is stored. A null "opened" means that the
        // program should stay on its fresh session.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("resume");
        QTest::addColumn<QString>("opened");
        QTest::newRow("first argument Aula.VESK")
            << QStringList{u8("Aula.VESK")} << QString() << u8("Aula.VESK");
        QTest::newRow("first argument aula.wav is ignored")
            << QStringList{u8("aula.wav")} << QString() << QString();
        QTest::newRow("resume names a missing file")
            << QStringList{u8("--resume-update")} << u8("Sumiu.vesk") << QString();
        QTest::newRow("resume an existing project")
            << QStringList{u8("--resume-update")} << u8("Retomar.vesk") << u8("Retomar.vesk");
    }
    void command_line() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, resume);
        QFETCH(QString, opened);
        // Home, settings and data all lie in the temporary folder, so the run neither reads nor
        // changes those of the person running the tests, and the settings file is at a known path.
        const QString home = file(u8("home"));
        const QString config = home + u8("/config");
        const QString ini = config + u8("/VESK/Vorovera.conf");
        if (opened == u8("Aula.VESK"))
            make_project(file(opened), u8("Aula"));
        if (resume == u8("Retomar.vesk"))
            make_project(file(resume));
        // The argument --resume-update carries no path; the program takes it from this setting.
        // The block ends before the start so that QSettings has written the file by then.
        if (!resume.isNull()) {
            QSettings stored(ini, QSettings::IniFormat);
            stored.setValue(u8("updates/resume_project"), file(resume));
        }
        QProcess program;
        // Starts from the whole system environment because setProcessEnvironment() replaces it; a
        // nearly empty one could leave the program without its library paths.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u8("HOME"), home);
        env.insert(u8("XDG_CONFIG_HOME"), config);
        env.insert(u8("XDG_DATA_HOME"), home + u8("/data"));
        env.insert(u8("QT_QPA_PLATFORM"), u8("offscreen"));
        // With this variable set the program writes the picture and exits by itself, which is why
        // the test can simply wait for its end.
        env.insert(u8("VESK_SCREENSHOT"), file(u8("shot.png")));
        program.setProcessEnvironment(env);
        // The arguments are bare names, resolved against this folder, where make_project() put the
        // files.
        program.setWorkingDirectory(dir->path());
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(VESK_PROGRAM), arguments);
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(QFile::exists(file(u8("shot.png"))));

        // Read only after the program has exited. The front of its recent list tells which project
        // it had opened.
        QSettings stored(ini, QSettings::IniFormat);
        const QStringList recent = stored.value(u8("recent")).toStringList();
        QVERIFY(!recent.isEmpty());
        if (opened.isNull())
            QVERIFY(QFileInfo(recent.front()).fileName().startsWith(u8("Sessão-")));
        else
            QCOMPARE(recent.front(), QFileInfo(file(opened)).canonicalFilePath());
        // The fresh session was made in any case; left empty for a project that was opened, it
        // went again.
        const QString sessions = home + u8("/data/VESK/VESK Vorovera");
        QCOMPARE(session_files(sessions).size(), opened.isNull() ? 1 : 0);
        // The request is dropped once its project has been opened and kept when the file was not
        // there, so the key remains exactly when nothing was opened.
        if (!resume.isNull())
            QCOMPARE(stored.contains(u8("updates/resume_project")), opened.isNull());
    }
};

// The test class is declared in this .cpp, so the generated moc code has to be included after it
// for the slots to be found.
VESK_WINDOW_TEST_MAIN(SessionTest)

#include "test_sessions.moc"
