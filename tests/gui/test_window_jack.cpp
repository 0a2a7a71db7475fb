// The window on real PortAudio against the JACK test server (dummy driver, started by test.sh):
// a take of about 2 s becomes one clip and plays back to its end, the microphone test gives a
// result, and the real program killed with SIGKILL while recording leaves a take that the next
// start recovers with every committed block.
#include "window_fixture.h"

#include "audio/backend.h"
#include "window/main_window.h"
#include "dialogs/microphone_test.h"
#include "audio/player.h"
#include "project/project.h"
#include "audio/recorder.h"
#include "style/theme.h"
#include "widgets/timeline.h"
#include "support/u8.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

// Frames per second, used to turn seconds into frames: two seconds are 96000. The length and
// cursor checks hold only if the project counts at this rate.
constexpr int RATE = 48000;

// The pending source of a take and what its committed blocks hold.
struct PendingTake {
    std::string source;
    // The count written in the source's own row, kept apart from the sum over its blocks so that
    // the two can be compared.
    std::int64_t frames = 0;
    std::int64_t block_frames = 0;
};

// Gives nothing while no source is pending, which callers polling a starting take must expect.
// With several pending sources only the first row is read.
std::optional<PendingTake> pending_take(const QString& path) {
    Database db = connection(path);
    Statement query(db, "SELECT id, frames FROM sources WHERE pending IS NOT NULL");
    if (!query.step())
        return std::nullopt;
    PendingTake take{query.column_text(0), query.column_int64(1), 0};
    // A sum over no rows is NULL in SQL; coalesce makes it 0 for a take without blocks yet.
    Statement blocks(db, "SELECT coalesce(sum(frames), 0) FROM blocks WHERE source=?");
    blocks.bind(1, take.source);
    // An aggregate without GROUP BY yields exactly one row, so the result of step() needs no
    // check.
    blocks.step();
    take.block_frames = blocks.column_int64(0);
    return take;
}

} // namespace

class WindowJackTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<MainWindow> window;

private slots:
    void initTestCase() { VESK_REQUIRE_JACK(); }

    void init() {
        // Stored settings outlive a window, so they are cleared before each test to keep one
        // test's choices out of the next.
        QSettings(u8("VESK"), u8("Vorovera")).clear();
        dir = std::make_unique<QTemporaryDir>();
        window = std::make_unique<MainWindow>(dir->path());
        // The refresh comes before the search, which reads the device box. findText matches the
        // whole entry by default and gives -1 when there is none.
        window->run(Command::RefreshDevices);
        const int entry = window->widgets().devices->findText(u8("system"));
        QVERIFY2(entry >= 0, "the server's device is not listed");
        window->widgets().devices->setCurrentIndex(entry);
    }

    void cleanup() {
        // The window goes first, since it was given this folder to work in.
        window.reset();
        dir.reset();
    }

    void take_and_playback() {
        // Set up before the take, so that a box opened at any point from here on is counted.
        test::ModalDriver boxes;
        window->run(Command::Record);
        QVERIFY(window->transport().recorder());
        // The macro keeps running the event loop while it waits, so the window goes on working
        // during the take.
        QTRY_VERIFY_WITH_TIMEOUT(window->transport().recorder()->frames() >= 2 * RATE, 10000);
        window->run(Command::Stop);
        QVERIFY(!window->transport().recorder());
        QCOMPARE(boxes.seen(), 0);

        const Json& clips = window->project()->state()["clips"];
        QCOMPARE(clips.size(), std::size_t(1));
        const Json& clip = clips[0];
        QCOMPARE(clip["name"].get<std::string>(), std::string("Gravação"));
        QVERIFY(clip["track"] == window->session().track().id());
        const std::int64_t length = frames_of(clip["length"]);
        // The take runs on between the poll that sees 96000 frames and the stop, so the length may
        // exceed two seconds, but by less than one: 96000 to 143999 frames pass.
        QVERIFY2(length >= 2 * RATE && length < 3 * RATE, qPrintable(QString::number(length)));
        QCOMPARE(window->view().state_text(), u8("Gravação salva"));

        window->run(Command::Play);
        QVERIFY(window->transport().player());
        // No Stop is sent here: the player has to disappear by itself at the end of the clip.
        QTRY_VERIFY_WITH_TIMEOUT(!window->transport().player(), 10000);
        QCOMPARE(boxes.seen(), 0); // no "Falha na reprodução"
        QCOMPARE(window->view().state_text(), u8("Gravação salva"));
        // The cursor is in seconds. Adding 0.5 before the cast rounds to the nearest frame;
        // without it a product of 99999.9999 would be cut to 99999 instead of 100000.
        QCOMPARE(std::int64_t(window->view().cursor() * RATE + 0.5), length);
    }

    void microphone_test_gives_a_result() {
        // The test runs for five seconds, longer than ModalDriver lets a dialog stay open.
        QString result;
        // There is no recorder before the click either, so without this flag the first poll would
        // take an unstarted test for a finished one.
        bool started = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // The cast gives null when no dialog is open or another kind is, and the poll then
            // just waits for its next turn.
            auto* dialog = qobject_cast<MicrophoneTest*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            if (!started) {
                started = true;
                dialog->record_button()->click();
            } else if (!dialog->recorder()) {
                // Reached once the recorder is gone; the text has to be read before accept()
                // closes the dialog.
                result = dialog->status()->text();
                dialog->accept();
            }
        });
        // Started before the command, because the polls have to run inside the dialog's own event
        // loop.
        poll.start(100);
        window->run(Command::TestMicrophone);
        // The level of the server's input is not set here, so each of the three verdicts passes.
        // An error text, or the empty result left when no dialog was seen, fails.
        const QStringList results{
            u8("O som ficou muito baixo. Aproxime-se e confira se este é o microfone certo."),
            u8("Sua voz ficou muito alta. Afaste-se um pouco ou reduza o ganho do microfone e "
               "refaça."),
            u8("Microfone funcionando. Clique em “Ouvir o teste” e confira como ficou.")};
        QVERIFY2(results.contains(result), qPrintable(result));
        // The test recording must not end up as a clip in the project.
        QVERIFY(window->project()->state()["clips"].empty());
    }

    // The audio libraries' chatter stays out of a start beside the running server.
    void quiet_start() {
        QTemporaryDir home;
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.insert(u8(name), home.path());
        env.insert(u8("QT_QPA_PLATFORM"), u8("offscreen"));
        env.insert(u8("VESK_SCREENSHOT"), home.filePath(u8("shown.png"))); // leaves once painted
        // The variable may be set in the environment this run inherited, and would be passed on to
        // the program.
        env.remove(u8("VESK_AUDIO_DEBUG"));
        program.setProcessEnvironment(env);
        program.start(u8(VESK_PROGRAM), {});
        QVERIFY2(program.waitForFinished(120000), qPrintable(program.errorString()));
        QCOMPARE(program.exitCode(), 0);
        const QString errors = QString::fromUtf8(program.readAllStandardError()).trimmed();
        // Newlines plus one: "a\nb" has one newline and two lines. Empty text is handled apart, or
        // it would count as one line.
        const qsizetype lines = errors.isEmpty() ? 0 : errors.count(u'\n') + 1;
        QVERIFY2(lines <= 5, qPrintable(errors));
    }

    void killed_while_recording() {
        QTemporaryDir home;
        const QString path = home.filePath(u8("aula.vesk"));
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.insert(u8(name), home.path());
        env.insert(u8("QT_QPA_PLATFORM"), u8("offscreen"));
        env.insert(u8("LD_PRELOAD"), u8(VESK_PRESS_RECORD));
        // The preloaded helper comes before the sanitizer's runtime; the process is killed, so
        // its leaks are of no interest.
        env.insert(u8("ASAN_OPTIONS"),
                   env.value(u8("ASAN_OPTIONS")) + u8(":verify_asan_link_order=0:detect_leaks=0"));
        program.setProcessEnvironment(env);
        // Errors go straight to the test's own error output, leaving standard output alone for the
        // exact comparison below.
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(u8(VESK_PROGRAM), {path});
        QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));

        QString output;
        // The expression is evaluated again on every try, so it appends each new piece and a word
        // split between two reads is still found. A program that has ended stops the wait early,
        // and the next check shows what it printed.
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += QString::fromUtf8(program.readAllStandardOutput()),
             output.contains(u8("recording\n")) || program.state() == QProcess::NotRunning),
            20000);
        QVERIFY2(output == u8("recording\n"), qPrintable(output));
        // At least a second of committed blocks before the kill.
        QTRY_VERIFY_WITH_TIMEOUT(pending_take(path).value_or(PendingTake{}).frames >= RATE, 15000);
        ::kill(pid_t(program.processId()), SIGKILL);
        // SIGKILL cannot be caught, so the program gets no chance to finish the take. The database
        // is read again only once the process is gone.
        QVERIFY(program.waitForFinished(5000));

        // Read afresh, since more blocks may have been committed between the poll and the kill. It
        // must come before load_project, whose recovery is compared with these values.
        const std::optional<PendingTake> take = pending_take(path);
        QVERIFY(take);
        // The kill falls at an arbitrary moment, so equality here requires that a block and the
        // source's frame count never be stored one without the other.
        QCOMPARE(take->block_frames, take->frames);

        // The next start that opens the project: the window reports the recovery.
        QString title;
        QString text;
        test::ModalDriver boxes;
        // Runs while load_project has the box open; accepting it lets the load go on, and the
        // captured texts are checked afterwards.
        boxes.then([&](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            box->accept();
        });
        window->commands().files.load_project(path);
        QCOMPARE(title, u8("Gravação recuperada"));
        QCOMPARE(text, u8("O áudio persistido da sessão interrompida foi recuperado. Confira o "
                          "final da gravação antes de continuar."));
        const Json& clips = window->project()->state()["clips"];
        QCOMPARE(clips.size(), std::size_t(1));
        // The recovered clip must cover the whole pending source from its first frame: with 60000
        // frames committed, its length is 60000 and both offset and position are 0.
        QCOMPARE(clips[0]["source"].get<std::string>(), take->source);
        QCOMPARE(frames_of(clips[0]["length"]), take->frames);
        QCOMPARE(frames_of(clips[0]["offset"]), std::int64_t(0));
        QCOMPARE(frames_of(clips[0]["at"]), std::int64_t(0));
        QVERIFY(clips[0]["track"] == window->project()->state()["tracks"][0]["id"]);
        QCOMPARE(clips[0]["name"].get<std::string>(), std::string("Gravação"));
        // Leaving this to cleanup() would be too late, as the local folder is removed when this
        // function returns.
        window.reset(); // releases the project's lock before its folder goes
    }
};

VESK_WINDOW_TEST_MAIN(WindowJackTest)

#include "test_window_jack.moc"
