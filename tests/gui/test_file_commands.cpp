// The window's file commands against the real ffmpeg and real project files: export of the whole
// recording or of the selection through the export dialog, the replace question, the project file
// refused as a destination, a cancelled export leaving the destination as it was, the remembered
// folder; import at the captured cursor and track as one undo step; the chapter list; and the
// export by markers with its segments, progress and cancellation.
#include "window_fixture.h"

#include "project/errors.h"
#include "dialogs/export_dialog.h"
#include "commands/export_steps.h"
#include "audio/ffmpeg.h"
#include "audio/ffmpeg_files.h"
#include "session/folders.h"
#include "window/main_window.h"
#include "project/project.h"
#include "widgets/stamp.h"
#include "widgets/timeline.h"
#include "support/u8.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QAbstractButton>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <limits>
#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

// Frames per second. Positions and lengths in a project are counted in frames, so a time in
// seconds is multiplied by this: 2.5 * S is frame 120000.
constexpr std::int64_t S = 48000;

// Fills the export dialog and accepts it: scope index, format text, folder, file name.
std::function<void(QWidget*)> export_as(int scope, const QString& format, const QString& folder,
                                        const QString& name,
                                        const std::function<void()>& meanwhile = {}) {
    // Everything is captured by value because the handler runs later, inside the open dialog, when
    // temporaries passed by the caller are gone. A QVERIFY that fails here leaves only this
    // lambda; the test method itself goes on to its own checks.
    return [=](QWidget* modal) {
        // Runs before any field is touched, so whatever it changes in the window changes while the
        // dialog is already open.
        if (meanwhile)
            meanwhile();
        auto* dialog = qobject_cast<ExportDialog*>(modal);
        QVERIFY(dialog);
        dialog->scope()->setCurrentIndex(scope);
        dialog->format()->setCurrentText(format);
        dialog->folder()->setText(folder);
        dialog->filename()->setText(name);
        // accept() below is called directly and does not pass through the button, so this check is
        // what shows that a user could have saved with these values. On failure the dialog's own
        // reason is printed.
        QVERIFY2(dialog->save_button()->isEnabled(), qPrintable(dialog->destination_error()));
        dialog->accept();
    };
}

// Answers a question box with `button`.
std::function<void(QWidget*)> answer(QMessageBox::StandardButton button, QString* text = nullptr) {
    return [button, text](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        // Read before the click, which closes the box. The pointer is captured as it is, so the
        // caller's string has to live until the box has been answered.
        if (text)
            *text = box->windowTitle() + u8("|") + box->text();
        box->button(button)->click();
    };
}

// Presses the button of the completion box whose text is `label`.
std::function<void(QWidget*)> press(const QString& label, QString* informative = nullptr) {
    return [label, informative](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        if (informative)
            *informative =
                box->windowTitle() + u8("|") + box->text() + u8("|") + box->informativeText();
        // Esc answers the neutral button, as the window's close button does.
        if (label == u8("Esc")) {
            // Checked first, so that Esc is known to stand for "Concluir" and for neither of the
            // buttons that open something.
            QCOMPARE(box->escapeButton()->text(), u8("Concluir"));
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        // The buttons are told apart by their text. The search returns right after the click,
        // since the click ends the box whose button list is being walked; reaching the end of the
        // loop means that the label is missing, which fails the test.
        for (QAbstractButton* button : box->buttons())
            if (button->text() == label) {
                button->click();
                return;
            }
        QFAIL("no such button");
    };
}

// Receives what the window asks the desktop to open.
class Opened : public QObject {
    Q_OBJECT
public:
    // While this object lives, QDesktopServices::openUrl for file addresses calls open() here and
    // no desktop program is started. The handler is found by name through the meta-object, so
    // open() must stay a slot with a QUrl argument.
    Opened() { QDesktopServices::setUrlHandler(u8("file"), this, "open"); }
    // Without this Qt would keep a handler that points at a destroyed object, and later tests
    // would call into it.
    ~Opened() override { QDesktopServices::unsetUrlHandler(u8("file")); }
    QStringList paths;
public slots:
    void open(const QUrl& url) { paths << url.toLocalFile(); }
};

// A file standing where an export goes, to see whether it is replaced.
bool write_old(const QString& file) {
    QFile existing(file);
    // True only if the file could be opened and all six bytes went in. The data reaches the disk
    // when `existing` is destroyed on return, so callers may take a snapshot at once.
    return existing.open(QIODevice::WriteOnly) && existing.write("antigo") == 6;
}

// Marker positions in seconds and their names.
using Markers = QList<QPair<double, QString>>;

// Reads the length of the first stream in units of its time base. For WAV and FLAC one unit is one
// frame, so the result can be compared with multiples of S; for MP3 the unit is finer, and callers
// look only at whether the number is positive. A file that gives no probe result yields -1.
std::int64_t frames_in(const QString& file) {
    const Json probe = test::ffprobe(file);
    if (!probe.is_object())
        return -1;
    return probe["streams"][0]["duration_ts"].get<std::int64_t>();
}

} // namespace

// Lets a Command be stored in a test data column and fetched again. It has to stand outside every
// namespace and before the first addColumn<Command>.
Q_DECLARE_METATYPE(vesk::Command)

class FileCommandsTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> out;

    // Asked of the window on each call, so it follows the window when a command such as NewProject
    // changes which project is open.
    Project& project() { return *window->project(); }
    // The id is returned as a copy and stays usable after later edits to the project's state.
    // Indexes start at 0.
    std::string track(int index) {
        return project().state()["tracks"][std::size_t(index)]["id"].get<std::string>();
    }
    // Runs the event loop until the view is no longer busy, so timers and dialogs keep working
    // during the wait. It returns at once when nothing is running and gives false after 60
    // seconds, which is why callers wrap it in QVERIFY.
    bool idle() {
        return QTest::qWaitFor([this] { return !window->view().busy(); }, 60000);
    }

private slots:
    // Qt Test runs this before every data row, so each row has its own window, its own empty
    // output folder and one clip of three seconds, 144000 frames, on the first track. The clip is
    // put into the project directly and not by a window command, hence the refresh.
    void init() {
        open(false);
        out = std::make_unique<QTemporaryDir>();
        test::add_source_clip(project(), track(0), 0, 3 * S, 0.4f);
        window->view().refresh();
    }
    // The window is closed first, so that it is finished with the exported files before their
    // folder is deleted.
    void cleanup() {
        close();
        out.reset();
    }

    // Each file dialog starts where that kind of file went last, else where the last export went,
    // else in Documents: never in the program's working folder or the hidden sessions folder.
    void start_folders_data() {
        QTest::addColumn<Command>("command");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("own");    // a folder was used for this kind before
        QTest::addColumn<bool>("exported"); // ... and one for an export
        QTest::addColumn<QString>("starts"); // "own", "export" or "documents"
        // Makes three rows for each command, from nothing remembered to everything remembered. The
        // last kind sets the export folder as well, so it shows that a command's own folder wins
        // over the export one.
        for (const auto& [name, command, kind] :
             {std::tuple{"import", Command::ImportAudio, "import"},
              {"chapters", Command::ExportChapters, "chapters"},
              {"segments", Command::ExportSegments, "segments"}}) {
            QTest::addRow("%s, nothing remembered", name)
                << command << u8(kind) << false << false << u8("documents");
            QTest::addRow("%s, after an export", name)
                << command << u8(kind) << false << true << u8("export");
            QTest::addRow("%s, used before", name) << command << u8(kind) << true << true << u8("own");
        }
        // A copy is not an export: its dialog skips the export folder.
        QTest::newRow("copy, after an export")
            << Command::SaveAs << u8("copies") << false << true << u8("documents");
        QTest::newRow("copy, used before") << Command::SaveAs << u8("copies") << true << true << u8("own");
    }
    void start_folders() {
        QFETCH(Command, command);
        QFETCH(QString, kind);
        QFETCH(bool, own);
        QFETCH(bool, exported);
        QFETCH(QString, starts);
        QTemporaryDir own_folder;
        QTemporaryDir export_folder;
        // The settings key is made from the kind: "chapters" is remembered under
        // "chapters/directory".
        if (own)
            window->settings().setValue(kind + u8("/directory"), own_folder.path());
        if (exported)
            window->settings().setValue(u8("export/directory"), export_folder.path());
        const QString expected = starts == u8("own")      ? own_folder.path()
                                 : starts == u8("export") ? export_folder.path()
                                                          : documents_folder();
        QString shown;
        test::ModalDriver dialogs;
        // The folder is read before the rejection, which ends the command without a file being
        // chosen. The dialog is modal, so `shown` is filled in by the time run() returns.
        dialogs.then([&shown](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            shown = dialog->directory().absolutePath();
            dialog->reject();
        });
        window->run(command);
        // Compared as QDir and not as text, so two spellings of one folder count as equal.
        QCOMPARE(QDir(shown), QDir(expected));
        // The working folder is accepted only if it is itself the expected one, as when the tests
        // are started from Documents.
        QVERIFY(shown != QDir::currentPath() || expected == QDir::currentPath());
    }

    // The test selects 0.5 s to 1.5 s, so scope 1 has to give 72000 - 24000 = 48000 frames, while
    // scope 0 gives the whole clip of 144000. A frame count of -1 means that the length is not
    // checked.
    void export_range_data() {
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("format");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("opens_folder"); // else the file, unless "Concluir"
        QTest::newRow("whole recording to WAV, then listen")
            << 0 << u8("WAV") << qint64(3 * S) << u8("pcm_s24le") << u8("Ouvir arquivo") << false;
        QTest::newRow("the selection to FLAC, then the folder")
            << 1 << u8("FLAC") << qint64(S) << u8("flac") << u8("Abrir pasta") << true;
        QTest::newRow("the selection to MP3, done")
            << 1 << u8("MP3") << qint64(-1) << u8("mp3") << u8("Concluir") << false;
        QTest::newRow("whole recording to WAV, closed with Esc")
            << 0 << u8("WAV") << qint64(3 * S) << u8("pcm_s24le") << u8("Esc") << false;
    }
    void export_range() {
        QFETCH(int, scope);
        QFETCH(QString, format);
        QFETCH(qint64, frames);
        QFETCH(QString, codec);
        QFETCH(QString, button);
        QFETCH(bool, opens_folder);
        // The selection the export must use. The handler below shrinks it to 0.25 s while the
        // dialog is open; if it were read only on acceptance, the FLAC row would come out with
        // 12000 frames instead of 48000.
        window->view().set_selection(0.5, 1.5);
        Opened opened;
        QString summary;
        test::ModalDriver dialogs;
        // A selection changed while the dialog is open does not count: the export takes the one
        // there was when it was asked for.
        dialogs
            .then(export_as(scope, format, out->path(), u8("aula"),
                            [this] { window->view().set_selection(0, 0.25); }))
            .then(press(button, &summary));
        // Pressed as a user would, so the button's connection to the command is tested along with
        // the export.
        window->button(Command::ExportAudio)->click();
        QVERIFY(idle());
        // The completion box can come a moment after the view stops being busy, so the count of
        // handled dialogs is waited for and not read once.
        QTRY_COMPARE(dialogs.seen(), 2);
        const QString file = QDir(out->path()).filePath(u8("aula.") + format.toLower());
        // The volume line and its advice come between (test_publish reads them).
        const QString done = u8("Exportação concluída|Áudio exportado com sucesso.\nVolume: ");
        QVERIFY2(summary.startsWith(done) && summary.endsWith(u8("\n\n") + file),
                 qPrintable(summary));
        const Json probe = test::ffprobe(file);
        QVERIFY(probe.is_object());
        QCOMPARE(QString::fromStdString(probe["streams"][0]["codec_name"].get<std::string>()),
                 codec);
        QCOMPARE(probe["streams"][0]["channels"].get<int>(), 2);
        QCOMPARE(probe["streams"][0]["sample_rate"].get<std::string>(), std::string("48000"));
        if (frames >= 0) // MP3 carries encoder padding: its length is not to the frame
            QCOMPARE(frames_in(file), frames);
        // Hidden files are listed too, so a temporary file left beside the export would fail the
        // comparison.
        QCOMPARE(QDir(out->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(file).fileName()});
        if (button == u8("Concluir") || button == u8("Esc"))
            QVERIFY(opened.paths.isEmpty());
        else
            QCOMPARE(opened.paths, QStringList{opens_folder ? out->path() : file});
        // The folder is remembered and offered next time.
        QCOMPARE(window->settings().value(u8("export/directory")).toString(), out->path());
        // Built but never shown: its folder field is filled on construction, which is enough to
        // see what the next export would offer.
        ExportDialog next(48000, false, window.get(), &window->commands().publishing);
        QCOMPARE(next.folder()->text(), out->path());
    }

    void replacing_asks_first_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("no keeps the file") << false;
        QTest::newRow("yes replaces it") << true;
    }
    void replacing_asks_first() {
        QFETCH(bool, yes);
        const QString file = QDir(out->path()).filePath(u8("aula.mp3"));
        QVERIFY(write_old(file));
        // Taken before the command runs; the "no" row compares the file with it afterwards.
        const test::FileSnapshot before = test::FileSnapshot::of(file);
        QString question;
        test::ModalDriver dialogs;
        dialogs.then(export_as(0, u8("MP3"), out->path(), u8("aula")))
            .then(answer(yes ? QMessageBox::Yes : QMessageBox::No, &question));
        // All answers have to be queued before the command starts. Only a "yes" leads to an export
        // and so to a completion box, the third dialog.
        if (yes)
            dialogs.then(press(u8("Concluir")));
        window->run(Command::ExportAudio);
        QVERIFY(idle());
        QCOMPARE(question, u8("Substituir áudio?|Já existe um áudio com esse nome. Quer "
                              "substituí-lo?\n") +
                               file);
        if (yes) {
            QTRY_COMPARE(dialogs.seen(), 3);
            // The old content was six bytes of text, so a positive length shows that real audio
            // now stands in its place.
            QCOMPARE(frames_in(file) > 0, true);
        } else {
            QCOMPARE(test::FileSnapshot::of(file), before);
            // A refused replacement is not an export, so its folder must not be remembered.
            QVERIFY(!window->settings().contains(u8("export/directory")));
        }
    }

    void the_project_is_no_destination() {
        // The dialog always ends a name in .wav, .mp3 or .flac, so the project file is reached
        // through a link named like an export; the question comes first, then the refusal.
        const QString link = QDir(out->path()).filePath(u8("projeto.wav"));
        // The destination's name differs from the project's path, so comparing the two as text
        // would not catch it: the link has to be followed to see that both are one file.
        QVERIFY(QFile::link(project().path(), link));
        const QByteArray before = test::FileSnapshot::of(project().path()).bytes;
        // The one answer given is for the replace question. The refusal that follows only informs
        // and needs no answer, yet it is recorded too, which makes two entries in `asked`.
        test::ScriptedPrompts& asked = script().answer(true);
        test::ModalDriver dialogs;
        dialogs.then(export_as(0, u8("WAV"), out->path(), u8("projeto")));
        // guarded() returns a callable, which is run on the spot with the window's prompts, the
        // same ones that record the refusal checked below.
        guarded(window->prompts(), [this] { window->run(Command::ExportAudio); })();
        QCOMPARE(dialogs.seen(), 1);
        QCOMPARE(int(asked.asked.size()), 2);
        QCOMPARE(asked.asked[0].title, u8("Substituir áudio?"));
        QCOMPARE(asked.asked[1].text, u8("Escolha um arquivo diferente do projeto."));
        // The refusal comes before any job is started, so nothing has been written at that point.
        QVERIFY(!window->jobs().running());
        QCOMPARE(test::FileSnapshot::of(project().path()).bytes, before);
    }

    void unfinished_export_leaves_the_destination_data() {
        QTest::addColumn<bool>("fails"); // else it is cancelled
        QTest::newRow("cancelled") << false;
        QTest::newRow("the encoder fails") << true;
    }
    void unfinished_export_leaves_the_destination() {
        QFETCH(bool, fails);
        const QString file = QDir(out->path()).filePath(u8("aula.wav"));
        QVERIFY(write_old(file));
        const test::FileSnapshot before = test::FileSnapshot::of(file);
        const test::ScriptedPrompts& asked = script().answer(true);
        test::ModalDriver dialogs;
        dialogs.then(export_as(0, u8("WAV"), out->path(), u8("aula")));
        // /bin/false exits at once with a failure status, which stands in for an encoder that
        // breaks. The variable belongs to the whole process, so it is removed once the job is over
        // and later tests find the real ffmpeg again.
        if (fails)
            qputenv("VESK_FFMPEG", "/bin/false");
        window->run(Command::ExportAudio);
        // Stop has a job to cancel only once one is running, so the test waits for that first.
        QTRY_VERIFY(window->jobs().running());
        if (!fails)
            window->run(Command::Stop); // cancels the job
        QVERIFY(idle());
        qunsetenv("VESK_FFMPEG");
        QCOMPARE(dialogs.seen(), 1);
        // The question, then the failure, and no completion box.
        QCOMPARE(int(asked.asked.size()), fails ? 2 : 1);
        QCOMPARE(asked.asked[0].title, u8("Substituir áudio?"));
        if (fails)
            QCOMPARE(asked.asked[1].text, u8("Não foi possível concluir esta ação."));
        // The old file is untouched and, by the listing that follows, alone in its folder: the
        // unfinished audio neither replaced it nor stayed behind.
        QCOMPARE(test::FileSnapshot::of(file), before);
        QCOMPARE(QDir(out->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{u8("aula.wav")});
        QVERIFY(!window->settings().contains(u8("export/directory")));
    }

    // The file being made, not a clock reading ("Exportando 00:47:18.380 em MP3…").
    void export_title_names_the_file() {
        script().answer(u8("Concluir"));
        test::ModalDriver dialogs;
        dialogs.then(export_as(0, u8("MP3"), out->path(), u8("aula")));
        QString title;
        QTimer peek;
        // The progress dialog exists only while the job runs, so a timer looks for it every 5 ms
        // from inside the wait in idle() and keeps the last text it saw. Outside a job progress()
        // gives null, which is skipped.
        connect(&peek, &QTimer::timeout, this, [&] {
            if (QProgressDialog* dialog = window->jobs().progress())
                title = dialog->labelText();
        });
        peek.start(5);
        window->run(Command::ExportAudio);
        QVERIFY(idle());
        QCOMPARE(title, u8("Exportando “aula.mp3”…"));
    }

    void import_lands_where_it_was_asked() {
        // A file to import: this project's own audio exported as FLAC.
        const QString source = QDir(out->path()).filePath(u8("Entrevista final.flac"));
        {
            const std::atomic<bool> cancel{false};
            // Called directly, without the window, so the file is complete when it returns. The
            // range 0 to S makes it exactly one second long, the length the imported clip must
            // have.
            export_audio(project().path(), project().state(), source, 0, S, ExportOptions(2, 48000),
                         cancel, {});
        }
        window->run(Command::AddTrack);
        window->view().select_track(1);
        window->view().set_cursor(2.5);
        const std::string second = track(1);
        // Counted after AddTrack, which is an edit of its own, so that the difference seen later
        // belongs to the import alone.
        const std::size_t history = project().undo_stack().size();
        const test::ScriptedPrompts& asked = script().answer(source);
        window->button(Command::ImportAudio)->click();
        QCOMPARE(asked.asked.at(0).title, u8("Importar áudio para a faixa selecionada"));
        // Changed while the job runs: the clip still goes where it was asked for.
        window->view().select_track(0);
        window->view().set_cursor(0);
        QVERIFY(idle());
        // A new clip is appended, so the imported one is the last. This is a reference into the
        // project's state and is used only before the Undo below changes that state.
        const Json& clip = project().state()["clips"].back();
        QCOMPARE(clip["track"].get<std::string>(), second);
        QCOMPARE(frames_of(clip["at"]), std::int64_t(2.5 * S));
        QCOMPARE(frames_of(clip["length"]), S);
        QCOMPARE(frames_of(clip["offset"]), std::int64_t(0));
        QCOMPARE(clip["name"].get<std::string>(), std::string("Entrevista final"));
        QCOMPARE(project().undo_stack().size(), history + 1);
        QCOMPARE(project().undo_stack().back().label, u8("Importar áudio"));
        // What "Liberar espaço" is measured against from here on.
        QCOMPARE(window->session().imported_bytes, QFileInfo(source).size());
        // A single undo must take the whole import back, leaving the one clip made in init().
        window->run(Command::Undo);
        QCOMPARE(project().state()["clips"].size(), std::size_t(1));
    }

    void import_tells_of_invalid_samples() {
        // A float WAV with NaN and infinite samples, as a broken program writes one.
        const QString source = QDir(out->path()).filePath(u8("estragado.wav"));
        {
            // Three samples are spoiled, one of each kind: NaN, plus infinity and minus infinity.
            // That is the 3 in the status line, which counts samples.
            AudioBuffer audio(4800, 2);
            audio.samples[10] = std::numeric_limits<float>::quiet_NaN();
            audio.samples[11] = std::numeric_limits<float>::infinity();
            audio.samples[501] = -std::numeric_limits<float>::infinity();
            SoundFile file = SoundFile::create_float_wav(source, 2, 48000);
            file.write(audio);
            // Closed before the import opens the file, so that its header and data are complete.
            file.close();
        }
        script().answer(source);
        window->run(Command::ImportAudio);
        QVERIFY(idle());
        QCOMPARE(project().state()["clips"].back()["name"].get<std::string>(),
                 std::string("estragado"));
        QCOMPARE(window->statusBar()->currentMessage(),
                 u8("Áudio importado: estragado. 3 amostras inválidas foram substituídas por "
                    "silêncio."));

        // The line is of this project: a new one starts with nothing said, and a marker is
        // confirmed where it went.
        window->run(Command::NewProject);
        QCOMPARE(window->statusBar()->currentMessage(), QString());
        window->run(Command::AddMarker);
        QCOMPARE(window->statusBar()->currentMessage(),
                 u8("Marcador 1 adicionado em 00:00:00.000."));
    }

    void cancelled_import_adds_nothing() {
        // A minute of noise, so that the import is still running when it is cancelled.
        const QString source = QDir(out->path()).filePath(u8("longo.wav"));
        // execute() blocks until ffmpeg ends and returns its exit code, so 0 means that the whole
        // file is there.
        QCOMPARE(QProcess::execute(u8("ffmpeg"), {u8("-v"), u8("error"), u8("-f"), u8("lavfi"),
                                                  u8("-i"), u8("anoisesrc=d=60:r=48000"), source}),
                 0);
        const std::size_t clips = project().state()["clips"].size();
        script().answer(source);
        window->run(Command::ImportAudio);
        QTRY_VERIFY(window->jobs().running());
        window->jobs().cancel();
        QVERIFY(idle());
        QCOMPARE(project().state()["clips"].size(), clips);
        if (!window->jobs().job_cancelled())
            QSKIP("the import finished before it saw the cancellation");
        // The clip list alone would not show an imported source that no clip uses, so the rows are
        // counted in the project's database.
        Statement rows(connection_of(project()), "SELECT count(*) FROM sources");
        QVERIFY(rows.step());
        QCOMPARE(rows.column_int64(0), std::int64_t(1)); // only the fixture's own source
    }

    void chapters_data() {
        QTest::addColumn<Markers>("markers");
        QTest::addColumn<QString>("warning"); // before anything is asked; empty for none
        QTest::addColumn<bool>("go_on");      // the answer to it
        QTest::addColumn<QString>("text");    // what the file holds; null for no file
        // The later marker comes first in the list, so the file is right only if it is sorted by
        // position. 65 s is written as 00:01:05.000.
        QTest::newRow("in position order") << Markers{{65, u8("Abertura")}, {5, u8("Início")}}
                                           << QString() << true
                                           << u8("00:00:05.000 Início\n00:01:05.000 Abertura\n");
        QTest::newRow("one position warns, then keeps the state's order")
            << Markers{{2, u8("B")}, {2, u8("A")}}
            << u8("Dois marcadores estão no mesmo ponto: B e A.") << true
            << u8("00:00:02.000 B\n00:00:02.000 A\n");
        // B and A share a position but C stands between them in the list, so comparing neighbours
        // in list order would miss the pair. They become neighbours only once sorted.
        QTest::newRow("one position, and the user stops")
            << Markers{{2, u8("B")}, {7, u8("C")}, {2, u8("A")}}
            << u8("Dois marcadores estão no mesmo ponto: B e A.") << false << QString();
        QTest::newRow("no markers") << Markers{} << QString() << true << u8("\n");
    }
    void chapters() {
        QFETCH(Markers, markers);
        QFETCH(QString, warning);
        QFETCH(bool, go_on);
        QFETCH(QString, text);
        Json list = Json::array();
        for (const auto& [seconds, name] : markers)
            list.push_back(Json{{"at", std::int64_t(seconds * S)}, {"name", name.toStdString()}});
        // Written straight into the state and then saved, without a window command, so no undo
        // step is made and no prompt uses up a scripted answer.
        project().state()["markers"] = list;
        project().save();
        const QString file = QDir(out->path()).filePath(u8("capitulos.txt"));
        test::ScriptedPrompts& dialogs = script();
        // Answers are used in the order the window asks: the warning if there is one, then the
        // file, then the completion box. Cancelling the warning ends the command, so nothing is
        // queued after it.
        if (!warning.isEmpty())
            dialogs.answer(go_on ? u8("Exportar assim mesmo") : u8("Cancelar"));
        if (go_on)
            dialogs.answer(file).answer(u8("Concluir"));
        window->run(Command::ExportChapters);
        QVERIFY(!dialogs.asked.empty());
        const test::Asked& first = dialogs.asked.front();
        // Without a warning the first thing asked is the file, which is not a message, and this
        // compares as an empty text.
        QCOMPARE(first.kind == test::Asked::Kind::Message ? first.text : QString(), warning);
        // A null text means that no file may exist. An empty one would not be null, so the two
        // cases stay distinct.
        if (text.isNull()) {
            QVERIFY(!QFileInfo::exists(file));
            QCOMPARE(int(dialogs.asked.size()), 1);
            return;
        }
        const test::Asked saved = dialogs.asked.back();
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray bytes = written.readAll();
        QCOMPARE(bytes, text.toUtf8()); // UTF-8, no BOM, LF line endings here
        QCOMPARE(window->statusBar()->currentMessage(), u8("Capítulos exportados: ") + file);
        // Done the way an export is: a box that says where, with the folder a click away.
        QCOMPARE(saved.title, u8("Capítulos exportados"));
        QCOMPARE(saved.text, u8("Lista de capítulos salva."));
    }

    // The result is the list of segment edges, in order, always with 0 and the duration at its
    // ends, so n edges make n - 1 segments. Markers 20 and 10 in 30 frames give 0, 10, 20, 30:
    // three segments. Those at 0, at 30 or beyond add no edge, and a repeated one adds a single
    // edge, so no segment is empty.
    void cut_points_data() {
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<QList<qint64>>("markers");
        QTest::addColumn<QList<qint64>>("cuts");
        QTest::newRow("two markers")
            << qint64(30) << QList<qint64>{20, 10} << QList<qint64>{0, 10, 20, 30};
        QTest::newRow("at 0, at the end and beyond")
            << qint64(30) << QList<qint64>{0, 30, 45} << QList<qint64>{0, 30};
        QTest::newRow("repeated") << qint64(30) << QList<qint64>{10, 10}
                                  << QList<qint64>{0, 10, 30};
        QTest::newRow("none") << qint64(30) << QList<qint64>{} << QList<qint64>{0, 30};
    }
    void cut_points() {
        QFETCH(qint64, duration);
        QFETCH(QList<qint64>, markers);
        QFETCH(QList<qint64>, cuts);
        Json list = Json::array();
        for (qint64 at : markers)
            list.push_back(Json{{"at", at}, {"name", "m"}});
        const std::vector<std::int64_t> found = segment_cuts(duration, MarkerList(list));
        QCOMPARE(QList<qint64>(found.begin(), found.end()), cuts);
    }

    // Each segment has an equal share of the whole, whatever its length. The second of three at 32
    // percent is (1 * 100 + 32) / 3 = 44, and the last at 100 is (200 + 100) / 3 = 100.
    void overall_progress_data() {
        QTest::addColumn<int>("segment");
        QTest::addColumn<int>("segments");
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("overall");
        QTest::newRow("second of three at 32") << 1 << 3 << 32 << 44;
        QTest::newRow("last at 100") << 2 << 3 << 100 << 100;
        QTest::newRow("first at 0") << 0 << 3 << 0 << 0;
        QTest::newRow("one segment") << 0 << 1 << 57 << 57;
    }
    void overall_progress() {
        QFETCH(int, segment);
        QFETCH(int, segments);
        QFETCH(int, percent);
        // The namespace is needed because this method has the same name as the function and would
        // hide it. QTEST compares the result with the column named "overall".
        QTEST(vesk::overall_progress(std::size_t(segment), std::size_t(segments), percent),
              "overall");
    }

    void export_by_markers_data() {
        QTest::addColumn<QList<double>>("markers");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("markers at 1 s and 2 s of 3 s")
            << QList<double>{1, 2} << QStringList{u8("001.wav"), u8("002.wav"), u8("003.wav")};
        QTest::newRow("at 0, the end and beyond: one file")
            << QList<double>{0, 3, 5} << QStringList{u8("001.wav")};
    }
    void export_by_markers() {
        QFETCH(QList<double>, markers);
        QFETCH(QStringList, files);
        Json list = Json::array();
        for (double at : markers)
            list.push_back(Json{{"at", std::int64_t(at * S)}, {"name", "m"}});
        project().state()["markers"] = list;
        project().save();
        Opened opened;
        // A reference to the script itself and not a copy, so what is asked during the export can
        // be read from it afterwards.
        const test::ScriptedPrompts& dialogs =
            script().answer(out->path()).answer(u8("Abrir pasta"));
        window->run(Command::ExportSegments);
        QVERIFY(idle());
        QCOMPARE(int(dialogs.asked.size()), 2);
        const test::Asked& told = dialogs.asked[1];
        // The box of every finished export: the folder opens only when asked for.
        QCOMPARE(told.escape, u8("Concluir"));
        const QStringList folders = QDir(out->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(folders.size(), 1);
        // The name is made fresh for each export: eight digits, six digits and four hexadecimal
        // ones. The test can therefore check only its form.
        QVERIFY2(QRegularExpression(u8("^VESK-trechos-\\d{8}-\\d{6}-[0-9a-f]{4}$"))
                     .match(folders.front())
                     .hasMatch(),
                 qPrintable(folders.front()));
        const QString folder = QDir(out->path()).filePath(folders.front());
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), files);
        QCOMPARE(told.title, u8("Trechos exportados"));
        QCOMPARE(told.text, u8("%1 arquivos WAV salvos em:\n%2").arg(files.size()).arg(folder));
        QCOMPARE(opened.paths, QStringList{folder});
        // The lengths of the pieces must add up to the 144000 frames of the recording, so no frame
        // is lost or written twice at a cut.
        std::int64_t total = 0;
        for (const QString& file : files)
            total += frames_in(QDir(folder).filePath(file));
        QCOMPARE(total, 3 * S);
    }

    void cancelled_export_by_markers_keeps_what_is_done() {
        Json list = Json::array();
        // Markers at 1 s and 2 s in a recording of 3 s make three segments, so after two files
        // there is still one left to cancel.
        for (int at = 1; at < 3; ++at)
            list.push_back(Json{{"at", at * S}, {"name", "m"}});
        project().state()["markers"] = list;
        project().save();
        script().answer(out->path());
        // Cancel once two segments are in place.
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            // Looked up again on every tick, because the folder does not exist until the export
            // has made it.
            const QStringList folders =
                QDir(out->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            if (folders.size() == 1 &&
                QDir(QDir(out->path()).filePath(folders.front())).entryList(QDir::Files).size() >=
                    2)
                window->jobs().cancel();
        });
        watch.start(1);
        window->run(Command::ExportSegments);
        QVERIFY(idle());
        watch.stop();
        const QStringList folders = QDir(out->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(folders.size(), 1);
        const QStringList done =
            QDir(QDir(out->path()).filePath(folders.front())).entryList(QDir::Files | QDir::Hidden);
        // The third segment may be finished before the job sees the request. There is then no
        // cancellation to check, so the test is skipped and not failed.
        if (!window->jobs().job_cancelled())
            QSKIP("the last segment was done before the cancellation was seen");
        // The inner parentheses keep the macro from taking the comma inside the braces as the
        // start of another argument.
        QCOMPARE(done, (QStringList{u8("001.wav"), u8("002.wav")}));
    }
};

// The generated .moc file is included after the classes because its code needs their full
// definitions, which exist only in this source file.
VESK_WINDOW_TEST_MAIN(FileCommandsTest)
#include "project/store_access.h"
#include "test_file_commands.moc"
