// The publishing commands of the window against real project files and the real ffmpeg: the
// compact copy with its completion box, its refusals and a full disk; freeing a project's space in
// place and the note on a large project; the chapters document for podcast apps; and the volume
// check with its advice, its silence and the selection; the volume line of an export's completion
// box, with the chapters and cover the export dialog put in the file.
#include "window_fixture.h"

#include "ffmpeg_summary.h"
#include "file_system.h"

#include "audio/ffmpeg.h"
#include "audio/import.h"
#include "audio/treatment.h"
#include "commands/publish_steps.h"
#include "dialogs/export_dialog.h"
#include "project/compact.h"
#include "project/numbers.h"
#include "project/errors.h"
#include "project/paths.h"
#include "project/project.h"
#include "support/u8.h"
#include "widgets/timeline.h"
#include "window/main_window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStorageInfo>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

// Frames in one second at the 48 kHz of the test projects, so 5 * S is a position or a length of
// five seconds. It is 64 bits wide, which keeps the products in frames from overflowing, and it
// also serves as the sample rate given to the sine generator.
constexpr std::int64_t S = 48000;

// The advice lines of the volume check.
constexpr const char* ADVICE_LOW =
    "Está baixo para podcasts: ao salvar, escolha “−16 LUFS” em Finalização.";
// Compared whole with what the program shows, so punctuation counts. It covers the range from −20
// to −14 LUFS, both ends included, as the rows of advice_data pin down.
constexpr const char* ADVICE_GOOD = "Volume bom para podcasts e aulas.";
constexpr const char* ADVICE_LOUD = "Está alto: ao salvar, escolha “−16 LUFS” em Finalização.";
// The two "a little" lines cover the first whole LU past each end of the good range: −20.1 to
// −21.0 gives this one, −13.9 to −13.0 the next.
constexpr const char* ADVICE_A_LITTLE_LOW =
    "Está um pouco baixo para podcasts: ao salvar, escolha “−16 LUFS” em Finalização.";
constexpr const char* ADVICE_A_LITTLE_LOUD =
    "Está um pouco alto: ao salvar, escolha “−16 LUFS” em Finalização.";
// Below an export's volume line, which gives the verdict, only what to do.
constexpr const char* EXPORT_ACTION = "Para publicar, escolha “−16 LUFS” em Finalização ao salvar.";
// Depends on the peak alone and comes after the loudness line, so a recording of good volume can
// show both lines.
constexpr const char* ADVICE_PEAKS =
    "Há picos muito altos: ligue o limitador em “Melhorar minha voz”.";

// What a message box showed.
struct Box {
    QString title;
    QString text;
    // The smaller text below the main one: the advice of a volume check, or the advice and the
    // file's path after an export.
    QString informative;
    // Filled for a job that failed, where it carries the specific reason behind a general message;
    // the full disk case reads it.
    QString details;
};
// What a scripted message said.
Box box_of(const test::Asked& asked) {
    return {asked.title, asked.text, asked.informative, asked.details};
}

// Answers a file dialog with `name`, choosing the name filter `filter` first when given.
std::function<void(QWidget*)> save_as(const QString& name, const QString& filter = QString()) {
    // Captures by copy, because the function runs later, when the dialog is open and the arguments
    // of save_as are gone. A QVERIFY that fails in here leaves only this function; the test
    // records the failure and goes on.
    return [name, filter](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        if (!filter.isEmpty()) {
            // selectNameFilter reports nothing when the filter is not offered, so a changed filter
            // text would otherwise show up only later, as a wrong file name.
            QVERIFY(dialog->nameFilters().contains(filter));
            dialog->selectNameFilter(filter);
        }
        // The object name Qt gives the name field of its own file dialog. A native dialog has no
        // such child, and the check below would fail.
        auto* edit = dialog->findChild<QLineEdit*>(u8("fileNameEdit"));
        QVERIFY(edit);
        edit->setText(name);
        // QFileDialog::accept is protected while QDialog declares it public. As it is virtual, the
        // call through the base class still runs the file dialog's own version, with its checks of
        // the typed name.
        static_cast<QDialog*>(dialog)->accept();
    };
}

// Counts the write-ahead log with the file, since recent writes may still sit only there. A
// missing log counts as 0 bytes, because QFileInfo::size gives 0 for a file that does not exist.
std::int64_t on_disk(const QString& path) {
    return QFileInfo(path).size() + QFileInfo(path + u8("-wal")).size();
}

// Frames that differ everywhere, so that a misplaced offset is heard.
AudioBuffer ramp(std::int64_t frames) {
    // A sawtooth from 0 to 996 / 2000 = 0.498 that repeats every 997 frames. The period does not
    // divide the 4800 frames of a block, so audio shifted by one block differs: frame 4800 holds
    // 812 / 2000 = 0.406, frame 0 holds 0.
    AudioBuffer a(frames, 1);
    for (std::int64_t i = 0; i < frames; ++i)
        a.at(i, 0) = float(i % 997) / 2000.0f;
    return a;
}

// The label of the latest job's progress dialog, read while it shows.
class ProgressTitle {
public:
    // Must be built before the command runs: the dialog exists only while the job does, so it has
    // to be polled from the event loop, every 2 ms. `title` keeps the last label seen and stays
    // empty if no dialog was caught. The window must outlive this object.
    explicit ProgressTitle(MainWindow& window) {
        // The connection has no context object, so it lasts as long as its sender. The sender is a
        // member, and it goes together with the `this` the function holds.
        QObject::connect(&timer_, &QTimer::timeout, [this, &window] {
            if (QProgressDialog* dialog = window.jobs().progress())
                title = dialog->labelText();
        });
        timer_.start(2);
    }
    QString title;

private:
    QTimer timer_;
};

// What ffmpeg's meter reads of `file` on its own, and the count of its chapters and streams.
struct FileFigures {
    // Empty when the meter did not finish in time or its summary could not be read; callers check
    // it before using the figures.
    std::optional<Loudness> loudness;
    // Stays −1 when the probe does not finish, which no expected count matches, so a probe that
    // never ran is not taken for a file without chapters.
    int chapters = -1;
    int streams = -1;
};
FileFigures figures_of(const QString& file) {
    FileFigures result;
    QProcess meter;
    // Decodes the file into the null output, so nothing is written. The per-frame lines go to the
    // verbose level, which leaves the summary on standard error at the default log level.
    meter.start(QStandardPaths::findExecutable(u8("ffmpeg")),
                {u8("-nostats"), u8("-i"), file, u8("-af"),
                 u8("ebur128=peak=true:framelog=verbose"), u8("-f"), u8("null"), u8("-")});
    if (meter.waitForFinished(60000))
        result.loudness = test::parse_loudness(QString::fromUtf8(meter.readAllStandardError()));
    QProcess probe;
    probe.start(QStandardPaths::findExecutable(u8("ffprobe")),
                {u8("-v"), u8("error"), u8("-show_chapters"), u8("-show_streams"), u8("-of"),
                 u8("json"), file});
    if (probe.waitForFinished(60000)) {
        const QJsonObject json = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
        // A missing key reads as an empty array in Qt's JSON classes, so the count is then 0 and
        // not an error.
        result.chapters = int(json[u8("chapters")].toArray().size());
        // A cover picture is a stream of its own in the file, so audio with a cover counts 2.
        result.streams = int(json[u8("streams")].toArray().size());
    }
    return result;
}

// A figure of the completion box, with its typographic minus sign.
// A figure as the program shows it, "−16,1", read back.
double shown_figure(QString text) {
    return text.replace(QChar(0x2212), u'-').replace(u',', u'.').toDouble();
}

// One clip of a loudness test's mix: where it starts and how long it is, in seconds, and the
// amplitude of its 1 kHz sine, or of a constant when `steady`.
struct Part {
    // Parts may overlap: they become separate clips on one track, and the mix then holds both, as
    // with the click laid over a sine.
    double at, seconds, amplitude;
    // A steady part of amplitude 0 gives a clip of pure silence, and a very short one of amplitude
    // 0.9 gives a click.
    bool steady = false;
};

// Marker positions in frames and their names.
using Markers = QList<QPair<qint64, QString>>;

} // namespace

// Lets a data column hold the list and QFETCH read it back. It specialises a Qt template, so it
// has to stand at global scope, after the unnamed namespace is closed.
Q_DECLARE_METATYPE(QList<Part>)

class PublishTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> out;

    // Asks the window each time, because opening a copy or another file changes the window's
    // project in the middle of a test. A reference kept from before would not follow.
    Project& project() { return *window->project(); }
    // The id of the first track, returned as a copy, so it stays usable while the state is edited.
    // The project must have at least one track.
    std::string track() { return project().state()["tracks"][0]["id"].get<std::string>(); }
    bool idle() {
        // Runs the event loop while it waits, which the jobs need to finish. It returns false
        // after 60 seconds, hence the QVERIFY around each call.
        return QTest::qWaitFor([this] { return !window->view().busy(); }, 60000);
    }
    // Compares the text as plain_text gives it, with the ellipsis included. Null means no such
    // action, so callers test the pointer before they ask whether it is enabled.
    QAction* menu_action(const QString& text) {
        for (QAction* action : window->findChildren<QAction*>())
            if (plain_text(action->text()) == text)
                return action;
        return nullptr;
    }

    // A take of 20 s of which the project uses 2 s, an unused import, and a step to undo.
    void long_take_project() {
        const Json take = test::add_source_clip(project(), track(), 0, ramp(20 * S),
                                                {.name = u8("Aula"), .gain = 1.0, .block = 4800});
        // A reference into the clip array, to be used before the next clip is added: growing the
        // array may move its elements. The clip then plays seconds 2 to 4 of the take, which
        // leaves 18 of its 20 seconds unused.
        Json& clip = project().state()["clips"].back();
        clip["offset"] = 2 * S;
        clip["length"] = 2 * S;
        test::add_source_clip(project(), track(), 0, ramp(10 * S), {.block = 4800});
        // Takes out the clip just added but not its audio, which is now stored in the project with
        // nothing that plays it.
        project().state()["clips"].erase(project().state()["clips"].end() - 1);
        // The state was changed by hand and not through the session, so it is saved and the view
        // refreshed here. The edit that follows does go through the session, and that is what
        // gives the undo stack its step.
        project().save();
        window->view().refresh();
        window->session().edit(u8("Nomear gravação"),
                               [](Project& p) { p.state()["title"] = "Aula 3"; });
        QVERIFY(!project().undo_stack().empty());
    }

    // Replaces the clips by `list`.
    void parts(const QList<Part>& list) {
        project().state()["clips"].clear();
        project().save();
        for (const Part& part : list) {
            // Seconds to whole frames: the 0.001 s click becomes 48 frames. A fraction of a frame
            // would be cut off.
            const auto frames = std::int64_t(part.seconds * S);
            test::add_source_clip(project(), track(), std::int64_t(part.at * S),
                                  part.steady ? test::constant(frames, 1, float(part.amplitude))
                                              : test::sine(frames, 1, 1000, S, part.amplitude),
                                  {.block = 4800});
        }
        // The clips were added straight to the project, so the window learns of them only here.
        // The commands under test need it to see a recording.
        window->view().refresh();
    }

private slots:
    // QTest runs this before each data row too, so every row starts with a new window and an empty
    // output folder.
    void init() {
        open(false);
        out = std::make_unique<QTemporaryDir>();
    }
    void cleanup() {
        // The window closes first, because the project it has open may lie in the output folder,
        // as an opened copy does.
        close();
        out.reset();
    }

    void compact_copy_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("open the copy") << u8("Abrir cópia");
        QTest::newRow("done") << u8("Concluir");
    }
    void compact_copy() {
        QFETCH(QString, button);
        long_take_project();
        // The path, the length and the state are read before the command, since one of the rows
        // ends with another project in the window.
        const QString original = project().path();
        const std::int64_t duration = project().duration();
        const Json state = project().state();
        const QString target = QDir(out->path()).filePath(u8("Aula compacta.vesk"));
        // The project on disk as the copy finds it: its file and its write-ahead log.
        const std::int64_t before =
            QFileInfo(original).size() + QFileInfo(original + u8("-wal")).size();
        QAction* action = menu_action(u8("Salvar cópia compacta…"));
        QVERIFY(action && action->isEnabled());
        // The name is typed without its extension while the expected target has one, so the
        // command has to add ".vesk" itself. The second answer presses a button of the completion
        // box.
        const test::ScriptedPrompts& dialogs =
            script().answer(QDir(out->path()).filePath(u8("Aula compacta"))).answer(button);
        ProgressTitle progress(*window);
        action->trigger();
        QVERIFY(idle());
        QCOMPARE(int(dialogs.asked.size()), 2);
        const Box box = box_of(dialogs.asked[1]);
        QCOMPARE(progress.title, u8("Criando cópia compacta…"));
        Project::validate_file(target);
        QCOMPARE(box.title, u8("Cópia compacta"));
        // The size on the left counts the file and its log as they were before the command; the
        // one on the right is the copy's file alone.
        QCOMPARE(box.text, u8("Cópia compacta salva: %1 → %2")
                               .arg(size_text(before), size_text(QFileInfo(target).size())));
        QVERIFY(QFileInfo(target).size() < before);
        QVERIFY(box.informative.startsWith(target + u8("\n\n")));
        QVERIFY(box.informative.contains(u8("histórico de desfazer e refazer não vai junto")));
        // No hidden file of the copy is left (an open copy has its log and lock beside it).
        QCOMPARE(QDir(out->path()).entryList({u8(".vesk-*")}, QDir::Files | QDir::Hidden),
                 QStringList());
        // The copy takes over the window with the same length and title but without history. With
        // the other button, the original stays open with its state and its undo steps unchanged.
        if (button == u8("Abrir cópia")) {
            // The window holds the resolved path of a project it opens, so the target is resolved
            // too before they are compared.
            QCOMPARE(project().path(), resolved_path(target));
            QVERIFY(project().undo_stack().empty());
            QCOMPARE(project().duration(), duration);
            QCOMPARE(project().state()["title"].get<std::string>(), std::string("Aula 3"));
        } else {
            QCOMPARE(project().path(), original);
            QVERIFY(project().state() == state);
            QVERIFY(!project().undo_stack().empty());
        }
    }

    // A copy of a compact copy gains nothing: the box says so, not "2.0 MB → 2.0 MB".
    void compact_copy_of_a_compact_project() {
        // The clip uses all of the audio stored for it, so a first copy leaves nothing behind that
        // a second one could drop.
        test::add_source_clip(project(), track(), 0, test::sine(10 * S, 1, 440, S, 0.3),
                              {.block = 4800});
        window->view().refresh();
        test::ScriptedPrompts& dialogs = script();
        // All four answers are queued before the first run: a file name and a button for each
        // copy. `asked` is not reset between the runs, so it holds 2 entries after the first and 4
        // after the second.
        dialogs.answer(QDir(out->path()).filePath(u8("Compacta")))
            .answer(u8("Abrir cópia"))
            .answer(QDir(out->path()).filePath(u8("De novo")))
            .answer(u8("Concluir"));
        window->run(Command::SaveCompact);
        QVERIFY(idle());
        QCOMPARE(int(dialogs.asked.size()), 2);
        QVERIFY(dialogs.asked[1].text.startsWith(u8("Cópia compacta salva: ")));
        // Works on the first copy, which the answer "Abrir cópia" made the window's project.
        window->run(Command::SaveCompact);
        QVERIFY(idle());
        QCOMPARE(int(dialogs.asked.size()), 4);
        QCOMPARE(dialogs.asked[3].text, u8("Este projeto já está compacto."));
    }

    void compact_copy_refusals_data() {
        QTest::addColumn<int>("which"); // 0: the project itself, 1: a full disk
        QTest::newRow("the project's own file") << 0;
        QTest::newRow("a full disk") << 1;
    }
    void compact_copy_refusals() {
        QFETCH(int, which);
        long_take_project();
        QString folder = out->path();
        // Declared outside the branch so that the volume lasts until the end of the test. It goes
        // before cleanup removes the output folder that contains it.
        std::unique_ptr<test::SmallVolume> disk;
        if (which == 1) {
            folder = out->filePath(u8("disco"));
            // Almost no room: the copy's audio cannot fit.
            disk = std::make_unique<test::SmallVolume>(folder, u8("256k"));
            // A machine that cannot provide the small volume skips the row, since that says
            // nothing about the program.
            if (!disk->refusal().isEmpty())
                QSKIP(qPrintable(disk->refusal()));
        }
        // Taken before the command and compared at the end for both rows: a refused or failed copy
        // must leave the project's file as it was.
        const test::FileSnapshot original = test::FileSnapshot::of(project().path());
        const QString target =
            which == 0 ? project().path() : QDir(folder).filePath(u8("compacta.vesk"));
        // The file dialog asks on its own about a file that exists: answered, it is the target.
        const test::ScriptedPrompts& dialogs = script().answer(target).answer(u8("Entendi"));
        guarded(window->prompts(), [this] { window->run(Command::SaveCompact); })();
        QVERIFY(idle());
        QCOMPARE(int(dialogs.asked.size()), 2);
        const Box box = box_of(dialogs.asked[1]);
        if (which == 0) {
            QCOMPARE(box.text, u8("Escolha um arquivo diferente do projeto."));
        } else {
            // A job's failure: the general message with the disk advice, and what ran out.
            QCOMPARE(box.text, u8("Não foi possível concluir esta ação."));
            QVERIFY(box.informative.contains(u8("espaço em disco")));
            QVERIFY2(box.details.startsWith(u8("Não há espaço livre suficiente")),
                     qPrintable(box.details));
            // Hidden files are listed too, so a partial copy left under a temporary name also
            // fails the test.
            QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());
        }
        QCOMPARE(test::FileSnapshot::of(project().path()), original);
    }

    void cancelled_compact_copy_leaves_nothing() {
        long_take_project();
        const QString target = QDir(out->path()).filePath(u8("compacta.vesk"));
        const test::ScriptedPrompts& dialogs = script().answer(target);
        window->run(Command::SaveCompact);
        // Stop must find the job at work, so the test waits until it has started. Only the file
        // name has been asked for by then.
        QTRY_VERIFY(window->jobs().running());
        window->run(Command::Stop); // cancels the job
        QVERIFY(idle());
        QCOMPARE(int(dialogs.asked.size()), 1); // no completion box
        // A fast machine may finish the copy before the job looks at the cancellation. The file
        // then exists rightly, and the check below would fail without cause.
        if (!window->jobs().job_cancelled())
            QSKIP("the copy was done before it saw the cancellation");
        QCOMPARE(QDir(out->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A project with history, an import no clip uses any more and a treated stretch whose
    // original audio no clip uses: freeing its space keeps its sound, its file and its view.
    void free_space() {
        // A copy of the id, which the edits below use repeatedly while the project changes under
        // them.
        const std::string id = track();
        test::add_source_clip(project(), id, 0, ramp(20 * S), {.block = 4800});
        const QString wav = out->filePath(u8("fala.wav"));
        QCOMPARE(QProcess::execute(u8("ffmpeg"),
                                   {u8("-v"), u8("error"), u8("-f"), u8("lavfi"), u8("-i"),
                                    u8("sine=frequency=440:duration=8"), u8("-ac"), u8("2"), wav}),
                 0);
        // The cancellation flag for the import and the treatment, which run here directly and not
        // as jobs of the window; it is never set.
        const std::atomic<bool> never{false};
        // The import stores the audio in the project and returns what a clip needs, its source and
        // its length. Nothing plays it until the edit below adds the clip, at 20 s, right after
        // the ramp.
        const auto [imported, length] =
            import_audio(project().path(), project().state(), wav, never, {});
        window->session().edit(u8("Importar áudio"), [&](Project& p) {
            p.doc().clips().add(make_clip(imported, id, 20 * S, length, u8("fala")));
        });
        // Removes exactly the stretch the import filled. Its audio is now needed only by the undo
        // steps, which freeing the space is about to drop.
        window->session().edit(
            u8("Excluir"), [&](Project& p) { p.remove_range(id, 20 * S, 20 * S + length, true); });
        const auto [treated, treated_length] = process_audio(
            project().path(), project().state(), 4 * S, 12 * S, id, u8("volume=0.5"), never, {});
        // Puts the treated audio in place of seconds 4 to 12. The ramp's own audio for that
        // stretch stays stored, but no clip plays it any more.
        window->session().edit(u8("Tratamento de voz"), [&](Project& p) {
            p.remove_range(id, 4 * S, 12 * S);
            p.doc().clips().add(make_clip(treated, id, 4 * S, treated_length, u8("Aula")));
        });
        window->session().edit(u8("Nomear gravação"),
                               [](Project& p) { p.state()["title"] = "Aula 3"; });
        window->view().refresh();
        // The selection, the origin, the span and the cursor get different values, so that a value
        // restored into the wrong place shows in the checks at the end.
        window->view().set_selection(2.0, 5.0);
        Timeline& timeline = *window->findChild<Timeline*>();
        timeline.set_view(1.0, 6.0);
        timeline.set_cursor(3.0);

        const QString path = project().path();
        // The reference for the sound, taken after the last edit and before the space is freed.
        // The size and the estimate below must be read before the command for the same reason.
        const AudioBuffer mix = project().mix(0, project().duration());
        const std::int64_t before = on_disk(path);
        const CompactSizes estimate = compact_estimate(path, project().state());
        const test::ScriptedPrompts& dialogs = script().answer(u8("Liberar espaço"));
        ProgressTitle progress(*window);
        window->run(Command::FreeSpace);
        QVERIFY(idle());
        QCOMPARE(int(dialogs.asked.size()), 1);
        const Box confirm = box_of(dialogs.asked[0]);
        QCOMPARE(confirm.title, u8("Liberar espaço"));
        QCOMPARE(confirm.text, u8("O projeto passa de %1 para cerca de %2.")
                                   .arg(size_text(before), size_text(estimate.after)));
        QVERIFY(
            confirm.informative.contains(u8("O histórico de desfazer e refazer será esvaziado.")));
        QCOMPARE(progress.title, u8("Liberando espaço…"));

        QCOMPARE(project().path(), path);
        QVERIFY(on_disk(path) < before);
        // The result appears in the status bar and not in a box, which is why the confirmation is
        // the only prompt counted.
        QVERIFY(window->statusBar()->currentMessage().startsWith(
            u8("Espaço liberado: %1 → ").arg(size_text(before))));
        // Both stacks must be empty, because their steps could refer to audio that the file no
        // longer holds. The title, itself set by one of those steps, must survive.
        QVERIFY(project().undo_stack().empty());
        QVERIFY(project().redo_stack().empty());
        QCOMPARE(project().doc().title().value_or(QString()), u8("Aula 3"));
        QCOMPARE(window->session().selection(), std::make_pair(2.0, 5.0));
        QCOMPARE(timeline.cursor(), 3.0);
        QCOMPARE(timeline.origin(), 1.0);
        QCOMPARE(timeline.span(), 6.0);
        QCOMPARE(QDir(QFileInfo(path).absolutePath())
                     .entryList({u8(".vesk-*")}, QDir::Files | QDir::Hidden),
                 QStringList());
        const AudioBuffer after = project().mix(0, project().duration());
        QCOMPARE(after.frames, mix.frames);
        // Compared without tolerance: freeing space may move stored audio but not change a sample
        // of it. The ramp makes even a shift of one frame visible.
        QVERIFY(after.samples == mix.samples);
    }

    void nothing_to_free() {
        // The clip uses all of its 5 seconds, so the file holds no unused audio. The undo step
        // made next does not count as space to free.
        test::add_source_clip(project(), track(), 0, ramp(5 * S), {.block = 4800});
        window->session().edit(u8("Nomear gravação"),
                               [](Project& p) { p.state()["title"] = "Aula 3"; });
        const test::FileSnapshot original = test::FileSnapshot::of(project().path());
        const test::ScriptedPrompts& dialogs = script();
        window->run(Command::FreeSpace);
        QCOMPARE(int(dialogs.asked.size()), 1);
        const Box box = box_of(dialogs.asked[0]);
        QCOMPARE(box.title, u8("Liberar espaço"));
        QCOMPARE(box.text, u8("Não há espaço para liberar neste projeto."));
        QCOMPARE(test::FileSnapshot::of(project().path()), original);
        // The history is emptied only when space is really freed, so being told there is none must
        // not cost the user the undo steps.
        QVERIFY(!project().undo_stack().empty());
    }

    // Once per opening of a project, whatever the ticks; the threshold is the window's seam.
    void large_project_warning() {
        test::add_source_clip(project(), track(), 0, ramp(5 * S));
        // A reference to the value the running window reads, so each assignment below takes effect
        // at its next check.
        std::int64_t& threshold = window->commands().bench.large_project;
        // Measures the file at each call, for the project open at that moment, so the same
        // function serves the second project too.
        const auto warning = [this] {
            return u8("Este projeto ocupa %1. Use Arquivo → Liberar espaço…")
                .arg(size_text(on_disk(project().path())));
        };
        // 1 GiB above the present size, far more than the file could grow during the test.
        threshold = on_disk(project().path()) + (std::int64_t(1) << 30);
        // That something does not appear can only be shown by giving the window time in which it
        // could have.
        QTest::qWait(300);
        QVERIFY(!window->statusBar()->currentMessage().startsWith(u8("Este projeto ocupa")));

        // Exactly the present size: reaching the threshold is enough, it need not be passed.
        threshold = on_disk(project().path());
        QTRY_COMPARE(window->statusBar()->currentMessage(), warning());
        // With the message cleared, a repeated warning would show up again during the wait, since
        // the size still reaches the threshold.
        window->statusBar()->clearMessage();
        QTest::qWait(300);
        QCOMPARE(window->statusBar()->currentMessage(), QString());

        const QString other = out->filePath(u8("outro.vesk"));
        {
            // Made in a scope of its own and closed there, so the file is complete and released
            // before the window loads it.
            Project made(other);
            test::add_source_clip(made, made.state()["tracks"][0]["id"], 0, ramp(5 * S));
            made.close();
        }
        // Any project reaches 1 byte. The project still open has had its warning, so a new one can
        // come only from opening the other file.
        threshold = 1;
        window->commands().files.load_project(other);
        QTRY_COMPARE(window->statusBar()->currentMessage(), warning());
    }

    void chapter_seconds_data() {
        QTest::addColumn<qint64>("at");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << qint64(5 * S) << int(S) << u8("5");
        // 65 × 48000 + 12000 frames is 65.25 s. Up to three decimals are written and trailing
        // zeros are dropped, so whole seconds have no decimal point.
        QTest::newRow("a quarter") << qint64(65 * S + S / 4) << int(S) << u8("65.25");
        QTest::newRow("a millisecond") << qint64(48) << int(S) << u8("0.001");
        // 47999 / 48000 = 0.99998 rounds to 1.000 and is written "1". In the next row 1 / 48000 =
        // 0.00002 rounds to 0, and 66150 / 44100 gives 1.5.
        QTest::newRow("rounds up to the next second") << qint64(S - 1) << int(S) << u8("1");
        QTest::newRow("less than half a millisecond") << qint64(1) << int(S) << u8("0");
        QTest::newRow("another rate") << qint64(66150) << 44100 << u8("1.5");
    }
    void chapter_seconds() {
        QFETCH(qint64, at);
        QFETCH(int, rate);
        QTEST(vesk::chapter_seconds(at, rate), "text");
    }

    void podcast_chapters_data() {
        QTest::addColumn<Markers>("markers");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("json_filter");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("document");
        // Given out of order, the later marker first, so the document comes out right only if the
        // command sorts by position.
        const Markers example{{65 * S, u8("Abertura")}, {5 * S, u8("Início")}};
        // The stretch before the first marker opens the list, as in the MP3 and the FLAC.
        const QString expected = u8("{\"version\": \"1.2.0\", \"chapters\": [{\"startTime\": 0, "
                                    "\"title\": \"Início\"}, {\"startTime\": 5, "
                                    "\"title\": \"Início\"}, {\"startTime\": 65, \"title\": "
                                    "\"Abertura\"}]}");
        QTest::newRow("the example, by the filter")
            << example << u8("capitulos") << true << u8("capitulos.json") << expected;
        // The chosen filter wins over the typed extension: ".txt" is replaced, not followed by a
        // second extension.
        QTest::newRow("the proposed .txt name with the filter")
            << example << u8("capitulos.txt") << true << u8("capitulos.json") << expected;
        // The other way round: the typed extension alone selects the JSON form, and its capitals
        // neither matter nor change.
        QTest::newRow("a .json name with the text filter")
            << example << u8("Episódio 3.JSON") << false << u8("Episódio 3.JSON") << expected;
        // The marker lies at 72000 frames, 1.5 s. Straight quotes are escaped, while accents,
        // curly quotes and the emoji stand in the file as they are, in UTF-8.
        QTest::newRow("titles beyond ASCII, quotes and a fraction")
            << Markers{{S + S / 2, u8("Canção “nova” \"ao vivo\" 🎙")}} << u8("c.json")
            << false << u8("c.json")
            << u8("{\"version\": \"1.2.0\", \"chapters\": [{\"startTime\": 0, \"title\": "
                  "\"Início\"}, {\"startTime\": 1.5, \"title\": "
                  "\"Canção “nova” \\\"ao vivo\\\" 🎙\"}]}");
        // A marker at 0 already opens the list, so no extra entry is put before it. Line breaks,
        // tabs and a null character become single spaces, and those at the end go. The name is
        // joined from pieces because a null inside a C string would end it.
        QTest::newRow("a marker at the start, names on one line")
            << Markers{{0, u8("Abertura\ncom\tvinheta")},
                       {2 * S, QString(u8("Parte")) + QChar(0) + u8("dois\r\n")}}
            << u8("d.json") << false << u8("d.json")
            << u8("{\"version\": \"1.2.0\", \"chapters\": [{\"startTime\": 0, \"title\": "
                  "\"Abertura com vinheta\"}, {\"startTime\": 2, \"title\": \"Parte dois\"}]}");
        QTest::newRow("no markers") << Markers{} << u8("vazio.json") << false << u8("vazio.json")
                                    << u8("{\"version\": \"1.2.0\", \"chapters\": []}");
    }
    void podcast_chapters() {
        QFETCH(Markers, markers);
        QFETCH(QString, typed);
        QFETCH(bool, json_filter);
        QFETCH(QString, written);
        QFETCH(QString, document);
        // Stored in the order given, not sorted, and saved straight into the project without going
        // through the window's marker commands.
        Json list = Json::array();
        for (const auto& [at, name] : markers)
            list.push_back(Json{{"at", at}, {"name", name.toStdString()}});
        project().state()["markers"] = list;
        project().save();
        test::ModalDriver dialogs;
        // The handlers are used in the order they are added: first the file dialog, then the box
        // that confirms the export.
        dialogs.then(save_as(QDir(out->path()).filePath(typed),
                             json_filter ? u8("Capítulos para podcast (*.json)") : QString()));
        test::SeenBox saved;
        dialogs.then(test::note(saved));
        window->run(Command::ExportChapters);
        QTRY_COMPARE(dialogs.seen(), 2);
        QCOMPARE(saved.title, u8("Capítulos exportados"));
        const QString file = QDir(out->path()).filePath(written);
        // The only file in the folder, hidden ones included, so a second file under the typed name
        // would be noticed.
        QCOMPARE(QDir(out->path()).entryList(QDir::Files | QDir::Hidden), QStringList{written});
        QFile read(file);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QByteArray bytes = read.readAll();
        // The exact text, with its key order and spacing. The parse that follows shows separately
        // that it is valid JSON.
        QCOMPARE(QString::fromUtf8(bytes), document);
        QJsonParseError error;
        const QJsonDocument parsed = QJsonDocument::fromJson(bytes, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        // all_of is true for an empty list, hence the first condition: without markers there is no
        // opening chapter either. The example's two markers are both past 0, so it has 3 chapters.
        const bool opening =
            !markers.isEmpty() &&
            std::all_of(markers.begin(), markers.end(), [](const auto& m) { return m.first > 0; });
        QCOMPARE(parsed.object()[u8("chapters")].toArray().size(),
                 markers.size() + (opening ? 1 : 0));
        QCOMPARE(window->statusBar()->currentMessage(), u8("Capítulos exportados: ") + file);
    }

    void advice_data() {
        QTest::addColumn<double>("integrated");
        QTest::addColumn<double>("peak");
        QTest::addColumn<QStringList>("lines");
        const QString low = u8(ADVICE_LOW), good = u8(ADVICE_GOOD), loud = u8(ADVICE_LOUD),
                      peaks = u8(ADVICE_PEAKS);
        const QString a_little_low = u8(ADVICE_A_LITTLE_LOW),
                      a_little_loud = u8(ADVICE_A_LITTLE_LOUD);
        // A tenth past a limit is "a little" off, not a flip from good to low.
        QTest::newRow("just below -20") << -20.1 << -6.0 << QStringList{a_little_low};
        QTest::newRow("-20 is good") << -20.0 << -6.0 << QStringList{good};
        // The edge itself still belongs to "a little"; the next row, a tenth further down, is
        // plainly low. The loud side mirrors this at −13.
        QTest::newRow("-21 is a little low") << -21.0 << -6.0 << QStringList{a_little_low};
        QTest::newRow("past -21 is low") << -21.1 << -6.0 << QStringList{low};
        QTest::newRow("-14 is good") << -14.0 << -6.0 << QStringList{good};
        QTest::newRow("just above -14") << -13.9 << -6.0 << QStringList{a_little_loud};
        QTest::newRow("-13 is a little loud") << -13.0 << -6.0 << QStringList{a_little_loud};
        QTest::newRow("past -13 is loud") << -12.9 << -6.0 << QStringList{loud};
        QTest::newRow("a peak at -1 is fine") << -16.0 << -1.0 << QStringList{good};
        // A peak of exactly −1 passes and −0.9 does not. The line about peaks comes second and
        // does not change the one about loudness.
        QTest::newRow("a peak above -1") << -16.0 << -0.9 << QStringList{good, peaks};
        QTest::newRow("low with high peaks") << -25.0 << 0.3 << QStringList{low, peaks};
    }
    void advice() {
        QFETCH(double, integrated);
        QFETCH(double, peak);
        // Only the first two figures vary between the rows. The last one marks silence and is off
        // here, since volume_line covers that case.
        QTEST(loudness_advice({integrated, peak, 3.0, false}), "lines");
    }

    void volume_check_data() {
        QTest::addColumn<QList<Part>>("mix");
        QTest::addColumn<double>("select_from"); // seconds; equal ends select nothing
        QTest::addColumn<double>("select_to");
        QTest::addColumn<bool>("from_menu"); // else the studio-mode button
        QTest::addColumn<QString>("title");
        QTest::addColumn<double>("integrated");
        QTest::addColumn<QStringList>("advice");
        const QString low = u8(ADVICE_LOW), good = u8(ADVICE_GOOD), loud = u8(ADVICE_LOUD),
                      peaks = u8(ADVICE_PEAKS);
        const QString whole = u8("Volume da gravação");
        // A stereo 1 kHz sine of amplitude A reads about 20 log10(A) LUFS.
        QTest::newRow("quiet") << QList<Part>{{0, 5, 0.03}} << 0.0 << 0.0 << true << whole << -30.5
                               << QStringList{low};
        // 20 log10(0.15) = −16.5, inside the good range; 0.03 gives −30.5 and 0.5 gives −6.0, both
        // far from any limit.
        QTest::newRow("good") << QList<Part>{{0, 5, 0.15}} << 0.0 << 0.0 << false << whole << -16.5
                              << QStringList{good};
        QTest::newRow("loud") << QList<Part>{{0, 5, 0.5}} << 0.0 << 0.0 << true << whole << -6.0
                              << QStringList{loud};
        // 48 frames at 0.9 on top of the sine lift the peak above −1 dBTP, yet are too short to
        // move the average of five seconds out of the good range.
        QTest::newRow("good with a click")
            << QList<Part>{{0, 5, 0.15}, {2, 0.001, 0.9, true}} << 0.0 << 0.0 << false << whole
            << -16.5 << QStringList{good, peaks};
        // The selection lies half a second inside the quiet part on both sides. Were the whole
        // recording measured, the loud first four seconds would set the result.
        QTest::newRow("the quiet part selected")
            << QList<Part>{{0, 4, 0.5}, {4, 4, 0.03}} << 4.5 << 7.5 << true
            << u8("Volume do trecho escolhido") << -30.5 << QStringList{low};
    }
    void volume_check() {
        QFETCH(QList<Part>, mix);
        QFETCH(double, select_from);
        QFETCH(double, select_to);
        QFETCH(bool, from_menu);
        QFETCH(QString, title);
        QFETCH(double, integrated);
        QFETCH(QStringList, advice);
        parts(mix);
        window->view().set_selection(select_from, select_to);
        QPushButton* button = window->button(Command::MeasureVolume);
        QVERIFY(button->isHidden()); // beginner mode
        const test::ScriptedPrompts& dialogs = script().answer(u8("Concluir"));
        ProgressTitle progress(*window);
        if (from_menu) {
            QAction* action = window->action(Command::MeasureVolume);
            QVERIFY(action && action->isEnabled());
            action->trigger();
        } else {
            // Studio mode brings the button into view, so it has to be switched on before the
            // click. The menu action needs no such step.
            window->widgets().mode_toggle->setChecked(true);
            QVERIFY(!button->isHidden() && button->isEnabled());
            button->click();
        }
        QVERIFY(idle());
        QCOMPARE(int(dialogs.asked.size()), 1);
        const Box box = box_of(dialogs.asked[0]);
        QCOMPARE(progress.title, u8("Medindo o volume…"));
        QCOMPARE(box.title, title);
        // Fixes the form of the text: three lines, decimal commas, one decimal and the typographic
        // minus. Only the average is captured, as its value is the only one compared.
        const QRegularExpression figures(u8("^Volume médio: (−?\\d+,\\d) LUFS\\nPico real: "
                                            "−?\\d+,\\d dBTP\\nVariação de volume: \\d+,\\d "
                                            "LU$"));
        const QRegularExpressionMatch m = figures.match(box.text);
        QVERIFY2(m.hasMatch(), qPrintable(box.text));
        // The tolerance is narrow enough to stay within one verdict: the row at −16.5 accepts
        // −17.1 to −15.9, all of it good.
        QVERIFY2(std::fabs(shown_figure(m.captured(1)) - integrated) <= 0.6, qPrintable(box.text));
        QCOMPARE(box.informative, advice.join(u8("\n")));
    }

    void volume_line_data() {
        QTest::addColumn<double>("integrated");
        QTest::addColumn<double>("peak");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("line");
        // Each figure is rounded to one decimal: −16.14 shows as −16,1 and −1.26 as −1,3.
        QTest::newRow("good") << -16.14 << -1.26 << false
                              << u8("Volume: −16,1 LUFS • pico −1,3 dBTP — bom para podcasts e "
                                    "aulas.");
        // The verdict follows the figure as shown. Judged by its raw value, −20.04 would be a
        // little low beside a displayed −20,0.
        QTest::newRow("-20.04 reads -20.0, good")
            << -20.04 << -3.0 << false
            << u8("Volume: −20,0 LUFS • pico −3,0 dBTP — bom para podcasts e aulas.");
        QTest::newRow("low") << -23.5 << -9.95 << false
                             << u8("Volume: −23,5 LUFS • pico −10,0 dBTP — baixo para podcasts.");
        // A peak above zero is written with its plus sign, so that it is not mistaken for one
        // below full scale.
        QTest::newRow("loud, a peak above full scale")
            << -9.0 << 0.34 << false
            << u8("Volume: −9,0 LUFS • pico +0,3 dBTP — alto para podcasts.");
        QTest::newRow("-20.1, a little low")
            << -20.1 << -3.0 << false
            << u8("Volume: −20,1 LUFS • pico −3,0 dBTP — um pouco baixo para podcasts.");
        QTest::newRow("-13.5, a little loud")
            << -13.5 << -3.0 << false
            << u8("Volume: −13,5 LUFS • pico −3,0 dBTP — um pouco alto para podcasts.");
        // −0.04 rounds to zero and is shown without a sign, not as "−0,0".
        QTest::newRow("a peak that rounds to zero")
            << -16.0 << -0.04 << false
            << u8("Volume: −16,0 LUFS • pico 0,0 dBTP — bom para podcasts e aulas.");
        // With the silence mark set, the figures are not shown at all and no verdict follows.
        QTest::newRow("silence") << -70.0 << -200.0 << true << u8("Volume: não há som para medir.");
    }
    void volume_line() {
        QFETCH(double, integrated);
        QFETCH(double, peak);
        QFETCH(bool, silent);
        QTEST(export_volume_line({integrated, peak, 4.0, silent}), "line");
    }

    void merged_markers_warned_data() {
        QTest::addColumn<qint64>("apart"); // frames between the two markers
        QTest::addColumn<bool>("go_on");   // the answer to the warning
        // 5 frames at 48 kHz are about 0.1 ms; the last row's 96 frames are exactly 2 ms.
        QTest::newRow("a tenth of a millisecond, and the user stops") << qint64(5) << false;
        QTest::newRow("at one place, and the user goes on") << qint64(0) << true;
        QTest::newRow("two milliseconds: no warning") << qint64(96) << true;
    }

    // Markers the chapters cannot tell apart get the chapter list's warning before an export
    // with chapters; stopping there writes nothing.
    void merged_markers_warned() {
        QFETCH(qint64, apart);
        QFETCH(bool, go_on);
        parts({{0, 3, 0.15}});
        project().state()["markers"].push_back(make_marker(S, u8("A")));
        project().state()["markers"].push_back(make_marker(S + apart, u8("B")));
        project().save();
        window->view().refresh();
        // S / 1000 is 48 frames, one millisecond, the finest step a chapter's time can show.
        // Distances of 0 and 5 frames fall below it, 96 does not.
        const bool warns = apart < S / 1000;
        test::ModalDriver dialogs;
        // The export dialog is handled here, the message boxes by the script below. References may
        // be captured, since the dialog opens and closes while this test is still running.
        dialogs.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<ExportDialog*>(modal);
            QVERIFY(dialog);
            dialog->format()->setCurrentText(u8("MP3"));
            dialog->folder()->setText(out->path());
            dialog->filename()->setText(u8("episodio"));
            // Nothing here ticks the box: with markers in the project the dialog offers the
            // chapters by itself.
            QVERIFY(dialog->chapters()->isChecked());
            dialog->accept();
        });
        test::ScriptedPrompts& boxes = script();
        // An answer is queued only for a box that should appear: the warning when the markers are
        // too close, the completion when the export goes ahead.
        if (warns)
            boxes.answer(go_on ? u8("Exportar assim mesmo") : u8("Cancelar"));
        if (go_on)
            boxes.answer(u8("Concluir"));
        window->run(Command::ExportAudio);
        QVERIFY(idle());
        QCOMPARE(dialogs.seen(), 1);
        QCOMPARE(int(boxes.asked.size()), (warns ? 1 : 0) + (go_on ? 1 : 0));
        // With both boxes shown, the warning is the first and the completion the last. When one is
        // not expected, an empty Box stands in, so the list is not read for it.
        const Box warning = warns ? box_of(boxes.asked.front()) : Box{};
        const Box done = go_on ? box_of(boxes.asked.back()) : Box{};
        if (warns) {
            QCOMPARE(warning.title, u8("Salvar seu áudio"));
            QCOMPARE(warning.text, u8("Dois marcadores estão no mesmo ponto: A e B."));
        }
        const QString file = QDir(out->path()).filePath(u8("episodio.mp3"));
        QCOMPARE(QFileInfo::exists(file), go_on);
        if (go_on)
            QCOMPARE(done.title, u8("Exportação concluída"));
    }

    void export_completion_data() {
        QTest::addColumn<QList<Part>>("mix");
        QTest::addColumn<double>("select_from"); // seconds; equal ends: the whole recording
        QTest::addColumn<double>("select_to");
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("extras"); // markers and a cover
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QStringList>("advice");
        // The verdict is in the volume line; below it only what to do, if anything.
        const QString act = u8(EXPORT_ACTION), peaks = u8(ADVICE_PEAKS);
        const QString fine = u8("bom para podcasts e aulas"), quiet = u8("baixo para podcasts"),
                      strong = u8("alto para podcasts");
        QTest::newRow("MP3 with chapters and a cover")
            << QList<Part>{{0, 5, 0.15}} << 0.0 << 0.0 << u8("MP3") << true << fine
            << QStringList{};
        QTest::newRow("WAV, loud") << QList<Part>{{0, 5, 0.5}} << 0.0 << 0.0 << u8("WAV") << false
                                   << strong << QStringList{act};
        QTest::newRow("FLAC, quiet, with chapters and a cover")
            << QList<Part>{{0, 5, 0.03}} << 0.0 << 0.0 << u8("FLAC") << true << quiet
            << QStringList{act};
        QTest::newRow("FLAC with a click")
            << QList<Part>{{0, 5, 0.15}, {2, 0.001, 0.9, true}} << 0.0 << 0.0 << u8("FLAC") << false
            << fine << QStringList{peaks};
        // The loud first part is left out of the file, so the verdict must be about the selection.
        // The extras here also test the chapters of a part of the recording.
        QTest::newRow("MP3 of the quiet part selected")
            << QList<Part>{{0, 4, 0.5}, {4, 4, 0.03}} << 4.5 << 7.5 << u8("MP3") << true << quiet
            << QStringList{act};
    }

    // The box after an export says how loud the file is, as ffmpeg's meter reads the file
    // itself, with the advice of the volume check below it.
    void export_completion() {
        QFETCH(QList<Part>, mix);
        QFETCH(double, select_from);
        QFETCH(double, select_to);
        QFETCH(QString, format);
        QFETCH(bool, extras);
        QFETCH(QString, verdict);
        QFETCH(QStringList, advice);
        parts(mix);
        if (extras) {
            // The marker at 6 s lies past the end of the five-second mixes and gives no chapter
            // there, but it is the one inside the selection from 4.5 to 7.5 s.
            for (const double at : {1.0, 3.0, 6.0})
                project().state()["markers"].push_back(
                    make_marker(std::int64_t(at * S), u8("Parte %1").arg(at)));
            project().save();
            window->view().refresh();
        }
        window->view().set_selection(select_from, select_to);
        const bool selection = select_to > select_from;
        QImage picture(200, 200, QImage::Format_RGB32);
        picture.fill(Qt::darkYellow);
        const QString cover = out->filePath(u8("capa.png"));
        QVERIFY(picture.save(cover, "PNG"));

        test::ModalDriver dialogs;
        dialogs.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<ExportDialog*>(modal);
            QVERIFY(dialog);
            dialog->scope()->setCurrentIndex(selection ? 1 : 0);
            dialog->format()->setCurrentText(format);
            // At this rate the MP3 decodes to within a tenth of a decibel of what the meter
            // read on its way into the encoder.
            dialog->bitrate()->setCurrentText(u8("320k"));
            dialog->folder()->setText(out->path());
            dialog->filename()->setText(u8("episodio"));
            // The chapters are offered exactly when the project has markers; the test does not
            // touch the box.
            QCOMPARE(dialog->chapters()->isChecked(), extras);
            if (extras) {
                // Set up before set_cover, so the signal cannot be missed. The dialog is accepted
                // only after the cover has been checked and found usable.
                QSignalSpy checked(dialog, &ExportDialog::cover_checked);
                dialog->set_cover(cover);
                QVERIFY(checked.wait(60000));
                QVERIFY(checked.at(0).at(0).toBool());
            }
            dialog->accept();
        });
        const test::ScriptedPrompts& boxes = script().answer(u8("Concluir"));
        window->run(Command::ExportAudio);
        QVERIFY(idle());
        QCOMPARE(dialogs.seen(), 1);
        QCOMPARE(int(boxes.asked.size()), 1);
        const Box box = box_of(boxes.asked[0]);
        const QString file = QDir(out->path()).filePath(u8("episodio.") + format.toLower());
        QCOMPARE(box.title, u8("Exportação concluída"));
        // Captures the average, the peak and the words of the verdict. Unlike the average, the
        // peak may carry a plus sign.
        const QRegularExpression line(u8("^Áudio exportado com sucesso.\\nVolume: (−?\\d+,\\d) "
                                         "LUFS • pico ([−+]?\\d+,\\d) dBTP — (.+)\\.$"));
        const QRegularExpressionMatch m = line.match(box.text);
        QVERIFY2(m.hasMatch(), qPrintable(box.text));
        QCOMPARE(m.captured(3), verdict);
        // Without advice the box shows the path alone; otherwise the advice comes first, then an
        // empty line and the path.
        QCOMPARE(box.informative,
                 advice.isEmpty() ? file : advice.join(u8("\n")) + u8("\n\n") + file);

        const FileFigures alone = figures_of(file);
        QVERIFY(alone.loudness);
        // Both sides are shown to a tenth.
        QVERIFY2(std::fabs(shown_figure(m.captured(1)) - alone.loudness->integrated) <= 0.2001,
                 qPrintable(box.text + u8(" / %1").arg(alone.loudness->integrated)));
        QVERIFY2(std::fabs(shown_figure(m.captured(2)) - alone.loudness->true_peak) <= 0.2001,
                 qPrintable(box.text + u8(" / %1").arg(alone.loudness->true_peak)));
        // The whole recording: its start, then each marker before its end; the selection: its
        // start and the marker inside it.
        const int chapters = !extras ? 0 : selection ? 2 : 3;
        // A WAV is expected to have no chapters, whatever the project holds.
        QCOMPARE(alone.chapters, format == u8("WAV") ? 0 : chapters);
        // The second stream is the cover; chapters do not count as streams.
        QCOMPARE(alone.streams, extras ? 2 : 1);
    }

    void silence_has_nothing_to_measure() {
        // A clip of zeros, not an empty project: there is a recording, so the command runs its job
        // and finds the silence by measuring.
        parts({{0, 3, 0.0, true}});
        const test::ScriptedPrompts& dialogs = script().answer(u8("Concluir"));
        window->run(Command::MeasureVolume);
        QVERIFY(idle());
        QCOMPARE(int(dialogs.asked.size()), 1);
        const Box seen = box_of(dialogs.asked[0]);
        QCOMPARE(seen.title, u8("Volume da gravação"));
        QCOMPARE(seen.text, u8("Não há som para medir."));
        QCOMPARE(seen.informative, QString());
    }

    void nothing_recorded_nothing_to_measure() {
        QVERIFY(!window->action(Command::MeasureVolume)->isEnabled());
        QVERIFY(!window->button(Command::MeasureVolume)->isEnabled());
        // Runs the command directly, past the disabled menu entry and button: even then no job may
        // start in an empty project.
        window->run(Command::MeasureVolume);
        QVERIFY(!window->jobs().running());
    }
};

// The class is declared in this source file, so the meta-object code that Q_OBJECT needs is
// included below, after the class is complete.
VESK_WINDOW_TEST_MAIN(PublishTest)
#include "test_publish.moc"
