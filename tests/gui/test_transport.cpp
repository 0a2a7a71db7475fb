// The window's transport offscreen, driven through the test device layer and a real project file:
// the checks before a take, the countdown, the level meter and its advice, the live clip, takes
// that end abnormally (also on a device that never answers its stop, and on a disk that fills up
// during the take), markers, listening with pause, resume and loop, the disk line, the
// microphone test command and closing during a take.
#include "feed.h"
#include "window_fixture.h"

#include "file_system.h"
#include "fixtures.h"
#include "window/main_window.h"
#include "dialogs/microphone_test.h"
#include "audio/player.h"
#include "project/errors.h"
#include "project/project.h"
#include "audio/recorder.h"
#include "widgets/stamp.h"
#include "test_layer.h"
#include "style/theme.h"
#include "widgets/timeline.h"
#include "support/u8.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace vesk;
using vesk::test::u8;

namespace {

// Frames per second of the default project. Positions and lengths in the tests are counted in
// frames, so audio(0, RATE) is one second of sound from the start and audio(RATE, RATE) is the
// second after it.
constexpr int RATE = 48000;
// A tenth of a second at RATE. Expected positions follow from it: three blocks after one second of
// earlier audio end at 48000 + 14400 = 62400 frames, or 1.3 s.
constexpr long BLOCK = 4800; // what the recorder asks for at 48000 Hz without monitoring
// 2^40 bytes, far above the 157286400 that a take asks for, so the disk check passes unless a test
// installs a smaller figure.
constexpr std::int64_t PLENTY = std::int64_t(1) << 40;

// The expected messages are spelled out whole here and compared as whole strings, so a change of
// wording in the program has to be made here too.
const QString STALL =
    u8("O microfone deixou de enviar áudio. Verifique a conexão e as permissões.");
const QString LOST = u8("A captura perdeu amostras. A gravação foi interrompida para preservar o "
                        "material válido.");

// Reads the project's own database through its open connection. The condition is pasted into the
// SQL as it stands, so pass fixed text; the default "1" is true for every row. One step is enough,
// because count(*) without grouping yields exactly one row, even for an empty table.
std::int64_t source_rows(Project& project, const char* where = "1") {
    Statement query(connection_of(project),
                    std::string("SELECT count(*) FROM sources WHERE ") + where);
    query.step();
    return query.column_int64(0);
}

// A warning or critical box's title and text, and the box answered.

const QString PLAYBACK_ADVICE = u8("Não conseguimos tocar o áudio. Conecte fones ou alto-falantes "
                                   "e clique em Atualizar lista.");

// How the device misbehaves in take_ends_abnormally. StopNeverReturns is a stall as well, with the
// difference that the device also leaves the call to stop unanswered.
enum class Ending { Stall, LostSamples, StopNeverReturns };
// What the user does between pausing and playing again. A click or a new selection makes the
// remembered position void; with Nothing it stays valid.
enum class Between { Nothing, Click, Selection };

} // namespace

// QtTest data columns travel through QVariant, which needs the types registered. The macro
// specialises a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(Between)

class TransportTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    double now_ = 0; // the transport's clock: time passes only when a test says so

    // The newest stream of any kind. It is the microphone's as long as no playback has opened an
    // output since, so call it right after a take has begun.
    std::shared_ptr<TestStream> input() { return layer->last_stream(); }

    // One callback at `level`, then a tick once the writer has it.
    bool feed(float level, CallbackStatus status = {}) {
        // Bound to the stream and recorder of the moment. The recorder must exist, so a take has
        // to be running before this is called.
        test::Feed buffers(input(), window->transport().recorder());
        buffers.level(level, 1, status);
        window->commands().transport.tick();
        // Handed back and not checked here: a failing QVERIFY returns from the function it stands
        // in, so only a check in the test itself ends that test.
        return buffers.written();
    }

    // Whether the newest stream is an output whose device holds a write back.
    bool holding() const {
        // No stream may exist yet, and after a take the newest one may still be a microphone; both
        // count as not holding. The tests poll this until playback has got as far as the write
        // limit lets it.
        const std::shared_ptr<TestStream> stream = layer->last_stream();
        return stream && stream->kind() == TestStream::Kind::Output && stream->held_writes() == 1;
    }

    // Puts a clip with its source straight into the first track, without a command, which is why
    // the view must be refreshed by hand. Position and length are in frames.
    Json audio(std::int64_t at, std::int64_t frames, float level = 0.5f) {
        const std::string track = window->project()->state()["tracks"][0]["id"].get<std::string>();
        Json clip = test::add_source_clip(*window->project(), track, at, frames, level);
        window->view().refresh();
        return clip;
    }

private slots:
    // Runs before every row of every test, so each starts with a fresh window and project, and no
    // row sees what another left.
    void init() {
        // Device 0 has two input channels and device 1 two output channels; the last pair names
        // them as the defaults. This is set before the window opens, so the window finds these
        // devices and not those of the machine.
        layer->set_devices({{u8("Microfone de teste"), 0, 2, 0}, {u8("Saída de teste"), 0, 0, 2}},
                           {{u8("Teste")}}, {0, 1});
        open(); // the tests tick themselves
        // Replaces the question to the real file system, so that results do not depend on how full
        // the disk of the test machine is.
        window->commands().bench.free_space = ([](const QString&) { return PLENTY; });
        // Starts from the recorder's own clock because the two are compared: the stall test sets
        // now_ from last_callback(). Starting at zero would put the transport on another time
        // scale.
        now_ = Recorder::clock_seconds();
        window->transport().set_clock([this] { return now_; });
    }

    // Runs after a failed test too. The hang has to be lifted before close(), since closing may
    // still have to wait for a stream.
    void cleanup() {
        layer->set_hang_stop(false); // a stream let go by a test finishes now
        close();
    }

    void countdown_data() {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("runs out and the take begins") << false;
        QTest::newRow("stopped during the count") << true;
    }

    // Sets a delay of three seconds and walks the clock through it by hand. While the count runs
    // there is no recorder, yet the window already counts as busy.
    void countdown() {
        QFETCH(bool, stopped);
        window->widgets().delay->setValue(3);
        window->run(Command::Record);
        QVERIFY(!window->transport().recorder());
        QVERIFY(window->view().busy());
        // The text counts the seconds still to go: 3 at the start, 2 after one second, 1 after
        // two. The clock moves after each check, so the loop ends with the full three seconds gone
        // and no tick yet to notice it.
        for (const char* text : {"Começa em 3 s", "Começa em 2 s", "Começa em 1 s"}) {
            window->commands().transport.tick();
            QCOMPARE(window->view().state_text(), u8(text));
            now_ += 1.0; // a second passes
        }
        if (stopped) {
            // The stop comes when the deadline has been reached but before a tick has acted on it.
            // The tick after it must find the countdown gone and start nothing.
            window->run(Command::Stop);
            window->commands().transport.tick();
            QVERIFY(!window->transport().recorder());
            QVERIFY(!window->transport().counting_down());
            QCOMPARE(source_rows(*window->project()), std::int64_t(0));
            // Nothing was recorded, so nothing is said to be saved.
            QCOMPARE(window->view().state_text(), u8("Pronto para gravar"));
            QVERIFY(window->button(Command::Record)->isEnabled());
            return;
        }
        window->commands().transport.tick(); // at or after the deadline
        QVERIFY(window->transport().recorder());
        QVERIFY(!window->transport().counting_down());
        QCOMPARE(window->view().state_text(), u8("Gravando sua voz"));
    }

    // The rate in the list counts only while the project has no audio. With a second of audio at
    // 48000 Hz already there, choosing 96000 changes nothing, because all sources share the
    // project's one rate.
    void first_take_fixes_the_rate_data() {
        QTest::addColumn<bool>("earlier_audio");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<int>("rate");
        QTest::newRow("first take") << false << QString() << 96000;
        QTest::newRow("device refuses, rate stays saved")
            << false << u8("Invalid sample rate") << 96000;
        QTest::newRow("second take ignores the list") << true << QString() << 48000;
    }

    // Covers both outcomes with one set of final checks: whether the device takes the rate or
    // refuses it, the project must hold the expected one, in memory and in the file.
    void first_take_fixes_the_rate() {
        QFETCH(bool, earlier_audio);
        QFETCH(QString, refusal);
        QFETCH(int, rate);
        if (earlier_audio)
            audio(0, RATE);
        window->widgets().rate->setCurrentText(u8("96000 Hz"));
        layer->set_refuse_settings(refusal);
        // Record throws to its caller when the device refuses. The first check after it is reached
        // only if nothing was thrown, so it fails in the row where a refusal was due.
        try {
            window->run(Command::Record);
            QVERIFY2(refusal.isEmpty(), "the refused device was used");
            QCOMPARE(input()->rate(), double(rate));
        } catch (const AudioDeviceError& error) {
            QCOMPARE(error.message(), refusal);
            QVERIFY(!window->transport().recorder());
        }
        QCOMPARE(window->project()->rate(), rate);
        // Saved, not only in memory.
        Project reopened = Project::view(window->project()->path(), ProjectState());
        // The view was handed an empty state, so the rate is read from the stored JSON in the meta
        // table; asking the view's state would say nothing about the file.
        Statement query(connection_of(reopened), "SELECT value FROM meta WHERE key='state'");
        QVERIFY(query.step());
        QCOMPARE(parse_json(query.column_text(0))["rate"].get<int>(), rate);
    }

    // The keyboard starts on the button of the first take, and comes back to it after a take.
    void focus_on_the_take_button() {
        // A second window of its own, to see where the focus lands when a window is first shown.
        MainWindow shown(dir->path());
        shown.show();
        shown.activateWindow();
        // QApplication::focusWidget() is null while no window of the program is active, so the
        // activation must be waited for before the focus can be judged.
        QVERIFY(QTest::qWaitForWindowActive(&shown));
        QTRY_VERIFY(shown.view().devices_known());
        QTRY_COMPARE(QApplication::focusWidget(), shown.button(Command::Record));

        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        // Moves the focus away first. Otherwise it could simply have stayed on the button, and the
        // last check would not show that the take brought it back.
        window->widgets().timeline->setFocus();
        window->run(Command::Record);
        QVERIFY(feed(0.3f));
        window->run(Command::Stop);
        QCOMPARE(QApplication::focusWidget(), window->button(Command::Record));
    }

    // The limit is 150 × 1024 × 1024 = 157286400 bytes and is inclusive: one byte less is refused,
    // the exact figure is accepted. An empty message marks the row where the take must begin.
    void refusals_data() {
        QTest::addColumn<bool>("devices");
        QTest::addColumn<std::int64_t>("free");
        QTest::addColumn<QString>("message");
        QTest::newRow("no microphone")
            << false << PLENTY << u8("Conecte um microfone e atualize a lista de dispositivos.");
        QTest::newRow("a byte short of 150 MiB")
            << true << std::int64_t(157286399)
            << u8("Libere espaço em disco antes de iniciar uma gravação.");
        QTest::newRow("exactly 150 MiB") << true << std::int64_t(157286400) << QString();
    }

    // A refusal must come before anything is created: afterwards there is neither a recorder nor a
    // row in sources.
    void refusals() {
        QFETCH(bool, devices);
        QFETCH(std::int64_t, free);
        QFETCH(QString, message);
        if (!devices) {
            // No devices at all; -1 stands for no default input and no default output. The window
            // learns of the change through the refresh that follows.
            layer->set_devices({}, {}, {-1, -1});
            window->run(Command::RefreshDevices);
        }
        window->commands().bench.free_space = ([free](const QString&) { return free; });
        QString refused;
        try {
            window->run(Command::Record);
        } catch (const Error& error) {
            refused = error.message();
        }
        QCOMPARE(refused, message);
        // Ties the two results together: a recorder exists exactly when no refusal was expected.
        QCOMPARE(bool(window->transport().recorder()), message.isEmpty());
        if (!message.isEmpty())
            QCOMPARE(source_rows(*window->project()), std::int64_t(0));
    }

    // The source row is written before the stream is opened, so a device that refuses to open
    // leaves one behind. It must not stay pending, or the project would still hold an unfinished
    // take.
    void recorder_that_cannot_be_made() {
        layer->set_refuse_open(u8("Device unavailable"));
        QVERIFY_THROWS_EXCEPTION(AudioDeviceError, window->run(Command::Record));
        QVERIFY(!window->transport().recorder());
        // The empty source the recorder made is settled, and leaves no clip.
        QCOMPARE(source_rows(*window->project()), std::int64_t(1));
        QCOMPARE(source_rows(*window->project(), "pending IS NOT NULL"), std::int64_t(0));
        QVERIFY(window->project()->state()["clips"].empty());
        QVERIFY(window->button(Command::Record)->isEnabled());
    }

    // Here the take begins inside a tick, not inside a command, so no caller is there to receive
    // the exception. The tick itself has to turn it into a box and leave the window ready for use.
    void countdown_failure_reaches_the_user() {
        window->widgets().delay->setValue(1);
        window->run(Command::Record);
        // Set after Record has returned, so that the countdown starts normally and the failure
        // falls into the tick that opens the device.
        layer->set_refuse_open(u8("Device unavailable"));
        now_ += 2.0;
        // The fixture leaves ticking to the tests. The timer is started here because its being
        // halted under the box, and started again afterwards, is what is checked.
        window->timer()->start();
        test::ScriptedPrompts& boxes = script();
        // Starts as true so that the check below also fails when no box appears. The callback
        // reads the timer at the moment the box is asked, which cannot be seen once the tick has
        // returned.
        bool ticking = true;
        boxes.on_ask = [&](const test::Asked&) { ticking = window->timer()->isActive(); };
        window->commands().transport.tick();
        QVERIFY(!ticking); // no ticks under this box
        QCOMPARE(int(boxes.asked.size()), 1);
        QVERIFY(boxes.asked[0].kind == test::Asked::Kind::Fail);
        QCOMPARE(boxes.asked[0].title, u8("Falha de operação"));
        QCOMPARE(boxes.asked[0].text, u8("Device unavailable"));
        QVERIFY(window->timer()->isActive());
        // The restart must keep the tick at 100 ms; a timer that runs again at another interval
        // would change how often the meter and the clock are updated.
        QCOMPARE(window->timer()->interval(), 100);
        QVERIFY(!window->transport().recorder());
        QVERIFY(!window->view().busy());
        QCOMPARE(source_rows(*window->project(), "pending IS NOT NULL"), std::int64_t(0));
    }

    // What the transport row offers in each situation: "Terminar gravação" only with something
    // of its own to end, no grey "Pausar" beside the listening buttons, and a pause that looks
    // paused (the play icon on "Continuar gravando", the meter down).
    void transport_row_data() {
        // The situation is a plain word that transport_row turns into steps; the other columns are
        // what the row of buttons must then show.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<QString>("stop_text");
        QTest::addColumn<bool>("pause_shown");
        QTest::addColumn<bool>("pause");
        QTest::addColumn<QString>("pause_text");
        QTest::addColumn<bool>("play_icon"); // on the pause button: a press resumes
        QTest::addColumn<bool>("meter");     // above zero
        const QString end = u8("Terminar gravação");
        QTest::newRow("idle") << u8("idle") << false << end << true << false << u8("Pausar")
                              << false << false;
        QTest::newRow("recording")
            << u8("recording") << true << end << true << true << u8("Pausar") << false << true;
        QTest::newRow("paused") << u8("paused") << true << end << true << true
                                << u8("Continuar gravando") << true << false;
        QTest::newRow("resumed") << u8("resumed") << true << end << true << true << u8("Pausar")
                                 << false << true;
        QTest::newRow("listening") << u8("listening") << true << u8("Parar áudio") << false << false
                                   << u8("Pausar") << false << false;
        QTest::newRow("an import or export runs")
            << u8("job") << false << end << true << false << u8("Pausar") << false << false;
    }
    // Brings the window into the named situation, compares the whole row of buttons, then ends the
    // situation with Stop and checks that the pause button is back in its first form.
    void transport_row() {
        QFETCH(QString, situation);
        QFETCH(bool, stop);
        QFETCH(QString, stop_text);
        QFETCH(bool, pause_shown);
        QFETCH(bool, pause);
        QFETCH(QString, pause_text);
        QFETCH(bool, play_icon);
        QFETCH(bool, meter);
        const WindowWidgets& w = window->widgets();
        // Gives playback something to play. The other situations get the same second of audio, so
        // they differ in nothing but what is running.
        audio(0, RATE);
        std::atomic<bool> release{false};
        if (situation == u8("recording") || situation == u8("paused") ||
            situation == u8("resumed")) {
            window->run(Command::Record);
            now_ += 0.1;
            QVERIFY(feed(0.5f));
            QVERIFY(w.meter->value() > 0);
            // Pause is a toggle: one press gives "paused", a second gives "resumed". After
            // resuming, a new block is fed, because the pause took the meter down and only new
            // sound raises it again.
            if (situation != u8("recording"))
                window->run(Command::Pause);
            if (situation == u8("resumed")) {
                window->run(Command::Pause);
                now_ += 0.1;
                QVERIFY(feed(0.5f));
            } else {
                // A tick with no new block. The meter must still stand above zero while recording,
                // and must have fallen to zero when paused.
                now_ += 0.1;
                window->commands().transport.tick();
            }
        } else if (situation == u8("listening")) {
            window->run(Command::Play);
            QVERIFY(window->view().playing());
        } else if (situation == u8("job")) {
            // The job does no work; it occupies the window until it is cancelled. No step of this
            // test sets release, so the way out is the cancel flag, answered by throwing
            // Cancelled.
            window->jobs().job(
                u8("Importando áudio…"),
                [&release](const std::atomic<bool>& cancel, const Progress&) {
                    while (!release.load()) {
                        if (cancel.load())
                            throw Cancelled();
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    return std::any();
                },
                [](const std::any&) {});
            QVERIFY(window->jobs().running());
        }
        QCOMPARE(w.stop_button->isEnabled(), stop);
        QCOMPARE(plain_text(w.stop_button->text()), stop_text);
        QCOMPARE(!w.pause_button->isHidden(), pause_shown);
        QCOMPARE(w.pause_button->isEnabled(), pause);
        QCOMPARE(plain_text(w.pause_button->text()), pause_text);
        // QIcon has no comparison, so both icons are drawn at 16 pixels and the images compared.
        const auto image = [](const QIcon& icon) { return icon.pixmap(16).toImage(); };
        // Compares two truth values, so the row is checked both ways: the play icon must be there
        // when expected and absent otherwise.
        QCOMPARE(image(w.pause_button->icon()) ==
                     image(w.pause_button->style()->standardIcon(QStyle::SP_MediaPlay)),
                 play_icon);
        QCOMPARE(w.meter->value() > 0, meter);
        // The stop button is grey during a job, as the row above demands, yet the Stop command
        // still cancels it. The job ends on its own thread, hence the polling.
        if (situation == u8("job")) {
            // Esc still cancels the job, as the dialog's "Cancelar" does.
            window->run(Command::Stop);
            QTRY_VERIFY(!window->jobs().running());
            QVERIFY(window->jobs().job_cancelled());
        } else if (situation != u8("idle")) {
            window->run(Command::Stop);
            QCOMPARE(plain_text(w.pause_button->text()), u8("Pausar"));
            QVERIFY(!w.pause_button->isHidden());
        }
    }

    // The meter shows decibels above -60, rounded down and held between 0 and 60. A peak of 0.1 is
    // -20 dB and gives 40; 0.99 is -0.09 dB and gives 59; 1.5 would be 63 and is cut to 60. The
    // advice turns at 0.99 and between 0.0125 and 0.0126, which is -38 dB.
    void level_meter_data() {
        QTest::addColumn<float>("peak");
        QTest::addColumn<int>("meter");
        QTest::addColumn<QString>("advice");
        QTest::addColumn<bool>("red");
        const QString loud = u8("Muito alto — afaste-se um pouco");
        const QString low = u8("Voz baixa — aproxime-se do microfone");
        const QString good = u8("Volume da voz está bom");
        QTest::newRow("above full scale fills the bar") << 1.5f << 60 << loud << true;
        QTest::newRow("full scale") << 1.0f << 60 << loud << true;
        QTest::newRow("0.99 is already too loud") << 0.99f << 59 << loud << true;
        QTest::newRow("-20 dB") << 0.1f << 40 << good << false;
        QTest::newRow("0.0126 is still fine") << 0.0126f << 22 << good << false;
        QTest::newRow("0.0125 is low") << 0.0125f << 21 << low << false;
        QTest::newRow("-60 dB") << 0.001f << 0 << low << false;
    }

    // Short pauses between sentences of a steady voice: the advice keeps judging the voice, while
    // the meter follows every tick.
    void level_advice_over_pauses() {
        // The meter shows the newest block, while the advice judges the last second. A peak of
        // 0.001 is -60 dB, so the meter drops to 0 during a pause even though the voice before it
        // still decides the advice.
        window->run(Command::Record);
        const QString good = u8("Volume da voz está bom");
        for (int sentence = 0; sentence < 2; ++sentence) {
            for (int tick = 0; tick < 6; ++tick) {
                now_ += 0.1;
                QVERIFY(feed(0.1f));
                QCOMPARE(window->view().level_text(), good);
            }
            for (int pause = 0; pause < 3; ++pause) { // 0.3 s of near silence
                now_ += 0.1;
                QVERIFY(feed(0.001f));
                QCOMPARE(window->view().level_text(), good);
                QCOMPARE(window->view().meter(), 0);
            }
        }
        // A silence longer than a second is what a beginner should hear about.
        for (int tick = 0; tick < 11; ++tick) {
            // The clock is moved before each block, so that blocks are a tenth of a second apart.
            // Without this they would all fall into the same moment and no second would ever pass.
            now_ += 0.1;
            QVERIFY(feed(0.001f));
        }
        QCOMPARE(window->view().level_text(), u8("Voz baixa — aproxime-se do microfone"));
    }

    // Feeds a too loud block first and then the row's peak, so each row also shows that the colour
    // and text of the earlier block are gone.
    void level_meter() {
        QFETCH(float, peak);
        QFETCH(int, meter);
        QFETCH(QString, advice);
        QFETCH(bool, red);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Taken before the take, with the label's idle text. The window must be shown first, since
        // a layout gives its final geometry only then.
        const QRect hint = window->widgets().level_label->geometry();
        window->run(Command::Record);
        QVERIFY(feed(0.995f)); // a red label first, to see it cleared
        now_ += 1.01;          // ... once it is older than the second the advice judges
        QVERIFY(feed(peak));
        QCOMPARE(window->view().meter(), meter);
        QCOMPARE(window->view().level_text(), advice);
        // Whatever the advice says, nothing around it moves.
        QApplication::processEvents();
        QCOMPARE(window->widgets().level_label->geometry(), hint);
        // Outside the red rows the style sheet must be empty again, not just another colour, which
        // shows that the warning colour of the first block was removed.
        QCOMPARE(window->widgets().level_label->styleSheet(),
                 red ? u8("color: #ff7887") : QString());
    }

    // Follows one take from its first block to the saved clip. The growing clip exists only in the
    // view, under the id "live"; the stop replaces it by a real clip of the same place and length.
    void live_clip_follows_the_take() {
        const Json earlier = audio(0, RATE);
        // The take goes to the selected track and begins where that track's audio ends, so the
        // base is the 48000 frames of the earlier clip.
        window->view().select_track(0);
        window->run(Command::Record);
        QCOMPARE(window->transport().capture_base(), std::int64_t(RATE));
        // Each tick drops the growing clip's cached waveform and keeps the other clips'.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        Timeline& timeline = *window->widgets().timeline;
        const std::string kept = earlier["id"].get<std::string>();
        // Counts the cached waveform pieces of one clip; the first element of a cache key is the
        // clip's id.
        const auto cached = [&timeline](const std::string& id) {
            const auto parts = timeline.cached_parts();
            return std::count_if(parts.begin(), parts.end(),
                                 [&id](const auto& key) { return std::get<0>(key) == id; });
        };
        // The tick inside feed() drops the live clip's piece, since its sound has grown, and
        // grab() paints the timeline and so fills the cache again. The earlier clip keeps its one
        // piece throughout; drawing it anew at every tick would cost time on a long project.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(feed(0.3f));
            QCOMPARE(cached("live"), 0);
            timeline.grab();
            QCOMPARE(cached("live"), 1);
            QCOMPARE(cached(kept), 1);
        }
        const Json& live = *window->view().live();
        QCOMPARE(live["id"].get<std::string>(), std::string("live"));
        QCOMPARE(live["source"].get<std::string>(), window->transport().recorder()->source());
        QCOMPARE(frames_of(live["at"]), std::int64_t(RATE));
        QCOMPARE(frames_of(live["length"]), std::int64_t(3 * BLOCK));
        QCOMPARE(frames_of(live["offset"]), std::int64_t(0));
        QCOMPARE(live["track"].get<std::string>(), window->transport().capture_track());
        QCOMPARE(live["name"].get<std::string>(), std::string("Gravando…"));
        // One second of earlier audio and three blocks of 0.1 s: clock and cursor stand at the end
        // of the take, in time of the project and not of the take.
        QCOMPARE(window->view().clock_text(), stamp(1.3));
        QCOMPARE(window->view().cursor(), 1.3);
        QCOMPARE(window->view().state_text(), u8("Gravando sua voz"));

        window->run(Command::Pause);
        QCOMPARE(plain_text(window->button(Command::Pause)->text()), u8("Continuar gravando"));
        // The button's text changes with the command itself, but the state line is written by the
        // tick, so one is needed before it can be compared.
        window->commands().transport.tick();
        QCOMPARE(window->view().state_text(), u8("Pausado • não está gravando"));
        window->run(Command::Pause);
        QCOMPARE(plain_text(window->button(Command::Pause)->text()), u8("Pausar"));

        window->run(Command::Stop);
        // The live clip must be gone after the stop. If it stayed, the take would be shown twice,
        // once as the growing clip and once as the saved one.
        QVERIFY(!window->view().live());
        QCOMPARE(window->view().cursor(), 1.3);
        QCOMPARE(window->view().state_text(), u8("Gravação salva"));
        const Json& clips = window->project()->state()["clips"];
        QCOMPARE(clips.size(), std::size_t(2));
        QCOMPARE(frames_of(clips[1]["at"]), std::int64_t(RATE));
        QCOMPARE(frames_of(clips[1]["length"]), std::int64_t(3 * BLOCK));
        QCOMPARE(clips[1]["name"].get<std::string>(), std::string("Gravação"));
    }

    void take_ends_abnormally_data() {
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<QString>("message");
        QTest::newRow("device stops calling back") << Ending::Stall << STALL;
        QTest::newRow("lost samples") << Ending::LostSamples << LOST;
        QTest::newRow("device stops calling back and never answers the stop")
            << Ending::StopNeverReturns << STALL;
    }

    // Two good blocks, then the failure. In each row the take must end by itself, keep its 9600
    // good frames as a clip, mark the place and tell the user once.
    void take_ends_abnormally() {
        QFETCH(Ending, ending);
        QFETCH(QString, message);
        window->run(Command::Record);
        QVERIFY(feed(0.3f));
        QVERIFY(feed(0.3f));
        test::ScriptedPrompts& boxes = script();
        // Starts as true, so that the check below also fails if no box comes.
        bool recording = true;
        boxes.on_ask = [&](const test::Asked&) { recording = window->transport().recorder(); };
        if (ending == Ending::StopNeverReturns)
            layer->set_hang_stop(true); // its sound server has gone
        if (ending != Ending::LostSamples) {
            // Moves the transport's clock 4.5 s past the last callback, which is enough to count
            // as a stall without waiting in real time.
            now_ = window->transport().recorder()->last_callback() + 4.5;
            // Measures real time, since the test's clock stands still. A device that never answers
            // may hold the window for the agreed limit, with one second allowed on top for a slow
            // machine.
            QElapsedTimer held;
            held.start();
            window->commands().transport.tick();
            // The box is answered at once, so the tick's length is the wait for the stream.
            QVERIFY2(held.elapsed() < STREAM_ANSWER_LIMIT.count() + 1000,
                     qPrintable(QString::number(held.elapsed())));
        } else {
            // The third block carries the overflow flag. It is not part of the take: the clip and
            // the marker below both end at two blocks.
            QVERIFY(feed(0.3f, {.input_overflow = true}));
        }
        QVERIFY(!window->transport().recorder());
        QCOMPARE(int(boxes.asked.size()), 1);
        QVERIFY(!recording); // the box comes after the recorder is cleared
        QVERIFY(boxes.asked[0].kind == test::Asked::Kind::Warn);
        QCOMPARE(boxes.asked[0].title, u8("Gravação interrompida"));
        QCOMPARE(boxes.asked[0].text, message);
        QCOMPARE(window->view().state_text(), u8("Captura interrompida"));
        QVERIFY(window->transport().session_failed());
        // The marker stands where the valid material ends, at 9600 frames, so the user finds the
        // break without listening for it.
        const Json& markers = window->project()->state()["markers"];
        QCOMPARE(markers.size(), std::size_t(1));
        QCOMPARE(frames_of(markers[0]["at"]), std::int64_t(2 * BLOCK));
        QCOMPARE(markers[0]["name"].get<std::string>(), std::string("Interrupção da captura"));
        // The take itself cannot be undone; the one step in the history is the marker. Undoing it
        // leaves the recorded clip alone.
        QCOMPARE(window->project()->undo_stack().size(), std::size_t(1));
        QCOMPARE(window->project()->undo_stack()[0].label, u8("Marcar falha"));
        QVERIFY(window->project()->redo_stack().empty());
        QCOMPARE(frames_of(window->project()->state()["clips"][0]["length"]),
                 std::int64_t(2 * BLOCK));

        // Ending a later playback still reports the failed take.
        window->run(Command::Stop);
        QCOMPARE(window->view().state_text(), u8("Captura interrompida"));
    }

    // A real small volume is filled during a take, so the error comes from the database and not
    // from a test double. The first take must survive in a form that a later one can complete.
    void full_disk_during_a_take() {
        QTemporaryDir where;
        // Declared after the folder that holds it, so it is destroyed first. Where such a volume
        // cannot be made, refusal() says why and the test is skipped. The whole volume is smaller
        // than the 150 MiB a take asks for; Record accepts it because init() replaced the free
        // space figure.
        test::SmallVolume disk(where.filePath(u8("disco")), u8("112m"));
        if (!disk.refusal().isEmpty())
            QSKIP(qPrintable(disk.refusal()));
        const QString path = where.filePath(u8("disco/aula.vesk"));
        window->commands().files.load_project(path);
        window->run(Command::Record);
        QVERIFY(feed(0.3f)); // the writer's first disk check has passed
        // The disk fills up before the writer's next check, due 2 s later, so the file system
        // refuses the next block itself.
        QVERIFY(disk.fill());
        // Delivered directly and not through feed(), which reports whether the block was written
        // and also ticks. This block will not be written, and the tick has to wait until the
        // recorder has failed.
        input()->deliver(test::constant(BLOCK, 1, 0.3f));
        QTRY_VERIFY(window->transport().recorder()->failed());
        // Copied now, because the next tick clears the recorder and its error with it.
        const QString failure = *window->transport().recorder()->error();

        const test::ScriptedPrompts& boxes = script();
        window->commands().transport.tick();
        QVERIFY(!window->transport().recorder());
        QCOMPARE(int(boxes.asked.size()), 1);
        const test::Asked& seen = boxes.asked[0];
        QCOMPARE(seen.title, u8("Gravação interrompida"));
        QCOMPARE(seen.text, failure);
        QVERIFY2(seen.text.contains(u8("database or disk is full")), qPrintable(seen.text));
        QCOMPARE(window->view().state_text(), u8("Captura interrompida"));
        QVERIFY(window->session().unsettled()); // the file took neither its clip nor its marker

        // With space again the next take finishes the first one, then starts after it.
        disk.release();
        // Record first settles what the failed take left open, and only then works out where to
        // begin. In the other order the new take would start at 0 and lie over the old one.
        window->run(Command::Record);
        QVERIFY(!window->session().unsettled());
        // One block of the first take reached the file; the second was refused. The new take
        // therefore begins at frame 4800.
        QCOMPARE(window->transport().capture_base(), std::int64_t(BLOCK));
        QVERIFY(feed(0.3f));
        QVERIFY(feed(0.3f));
        window->run(Command::Stop);
        // Still the one box from the failure: completing the old take asks the user nothing.
        QCOMPARE(int(boxes.asked.size()), 1);
        const Json& markers = window->project()->state()["markers"];
        QCOMPARE(markers.size(), std::size_t(1));
        QCOMPARE(markers[0]["name"].get<std::string>(), std::string("Interrupção da captura"));
        QCOMPARE(frames_of(markers[0]["at"]), std::int64_t(BLOCK));
        // Closes the window's project so that the file can be opened again and judged by its
        // contents alone.
        close();

        Project reopened(path);
        // Zero means that opening found no unfinished take to repair, so everything was already
        // settled when the project was closed.
        QCOMPARE(reopened.recovered(), 0);
        std::vector<std::pair<std::int64_t, std::int64_t>> clips;
        for (const Json& clip : reopened.state()["clips"])
            clips.emplace_back(frames_of(clip["at"]), frames_of(clip["length"]));
        // The clips lie end to end: 4800 frames from 0, then 9600 frames from 4800. The extra
        // parentheses keep the macro from reading the commas in the braces as separate arguments.
        QCOMPARE(clips, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, BLOCK},
                                                                            {BLOCK, 2 * BLOCK}}));
        reopened.close();
    }

    // Runs in real time for 4.5 s. While paused, callbacks still arrive but the recorder's frame
    // count stands still, so a missing growth of the take must not be mistaken for a dead device.
    void pausing_is_not_a_stall() {
        window->run(Command::Record);
        QVERIFY(feed(0.3f));
        window->run(Command::Pause);
        QElapsedTimer waited;
        waited.start();
        // The device keeps calling back while nothing is written, for longer than a stall.
        while (waited.elapsed() < 4500) {
            // Delivered directly, because a paused take writes nothing and feed() would report the
            // block as not written.
            input()->deliver(test::constant(BLOCK, 1, 0.3f));
            QTest::qWait(100);
            window->commands().transport.tick();
        }
        QVERIFY(window->transport().recorder());
        QVERIFY(!window->transport().recorder()->failed());
        // Only the block from before the pause counts; some forty blocks delivered during it left
        // no trace.
        QCOMPARE(window->transport().recorder()->frames(), std::int64_t(BLOCK));
        QCOMPARE(window->view().state_text(), u8("Pausado • não está gravando"));
    }

    // If the device refuses to stop, the recorder has to stay, or the sound captured so far would
    // have no owner. The user can then press Stop again.
    void stop_that_fails_keeps_the_take() {
        window->run(Command::Record);
        QVERIFY(feed(0.3f));
        layer->set_refuse_stop(u8("Device busy"));
        QVERIFY_THROWS_EXCEPTION(AudioDeviceError, window->run(Command::Stop));
        QVERIFY(window->transport().recorder());
        // An empty text withdraws the refusal, so the second attempt succeeds and saves exactly
        // one clip.
        layer->set_refuse_stop({});
        window->run(Command::Stop);
        QVERIFY(!window->transport().recorder());
        QCOMPARE(window->project()->state()["clips"].size(), std::size_t(1));
    }

    void histories_and_markers_around_a_take() {
        audio(0, RATE);
        // Written straight into the state, so the markers exist without leaving steps in the
        // history that the checks below look at.
        for (const char* name : {"Marcador 1", "Marcador 2"})
            window->project()->state()["markers"].push_back(Json{{"at", 0}, {"name", name}});
        // Two steps done and one undone leave one entry on each stack, so both are known to be
        // filled before the take clears them.
        window->run(Command::AddTrack);
        window->run(Command::AddTrack);
        window->run(Command::Undo);
        QVERIFY(!window->project()->undo_stack().empty());
        QVERIFY(!window->project()->redo_stack().empty());
        // Back to the track with the second of audio, so the take begins at frame 48000 and not at
        // the start of an empty track.
        window->view().select_track(0);

        window->run(Command::Record);
        QVERIFY(feed(0.3f));
        QVERIFY(feed(0.3f));
        window->run(Command::AddMarker);
        const Json& added = window->project()->state()["markers"].back();
        QCOMPARE(added["name"].get<std::string>(), std::string("Marcador 3"));
        // The marker goes where the take has got to: 48000 + 2 × 4800 = 57600. Its name takes the
        // number after the two that exist.
        QCOMPARE(frames_of(added["at"]), std::int64_t(RATE + 2 * BLOCK));
        window->run(Command::Stop);

        // A take empties both stacks. Older steps describe the project without the new clip, so
        // going back to them would lose the recording. The markers are not history and all three
        // stay.
        QVERIFY(window->project()->undo_stack().empty());
        QVERIFY(window->project()->redo_stack().empty());
        QVERIFY(!window->action(Command::Undo)->isEnabled());
        QCOMPARE(window->project()->state()["markers"].size(), std::size_t(3));
    }

    // After a take "Desfazer" is grey: the take itself can be thrown away, as long as its clip is
    // as the take left it.
    void discard_the_last_take_data() {
        QTest::addColumn<QString>("after"); // what happens between the take and the discard
        QTest::addColumn<bool>("enabled");
        QTest::newRow("right after the take") << u8("nothing") << true;
        QTest::newRow("its clip moved") << u8("move") << false;
        QTest::newRow("a stretch cut out of it") << u8("cut") << false;
        QTest::newRow("while listening") << u8("play") << false;
        QTest::newRow("a second take: the first stays") << u8("second take") << true;
    }
    // Makes a take, does what the row names, and checks whether the take may be discarded. Where
    // it may, the discard and its undo are followed to the end.
    void discard_the_last_take() {
        QFETCH(QString, after);
        QFETCH(bool, enabled);
        audio(0, RATE); // an earlier recording, which the discard leaves alone
        // With an earlier recording but no take in this window there is nothing to discard: the
        // button is hidden, not merely grey.
        QVERIFY(window->button(Command::DiscardTake)->isHidden());
        QVERIFY(!window->action(Command::DiscardTake)->isEnabled());
        auto take = [this] {
            window->run(Command::Record);
            QVERIFY(feed(0.3f));
            QVERIFY(feed(0.3f));
            window->run(Command::Stop);
        };
        take();
        // A copy and not a reference, because later commands change the clip list it comes from.
        const Json first_take = window->project()->state()["clips"].back();
        if (after == u8("move")) {
            // Lies inside the take, which runs from 1.0 to 1.2 s, so both the move and the cut
            // alter its clip and leave the earlier recording alone.
            window->view().set_selection(1.0, 1.01);
            // The move asks for its target; the answer is queued beforehand, since the command
            // does not return until it has one.
            script().answer(2.0);
            window->run(Command::Move);
        } else if (after == u8("cut")) {
            window->view().set_selection(1.0, 1.01);
            window->run(Command::RemoveClose);
        } else if (after == u8("play")) {
            window->run(Command::Play);
            QVERIFY(window->view().playing());
        } else if (after == u8("second take")) {
            take();
        }
        // The button stays visible even when it is disabled, so that its tip can explain the
        // reason. There are two reasons: playback is running, or the clip is no longer as the take
        // left it.
        QVERIFY(!window->button(Command::DiscardTake)->isHidden());
        QCOMPARE(window->action(Command::DiscardTake)->isEnabled(), enabled);
        QCOMPARE(window->button(Command::DiscardTake)->isEnabled(), enabled);
        // The grey button says why it is grey.
        QVERIFY(window->button(Command::DiscardTake)
                    ->toolTip()
                    .startsWith(enabled               ? u8("Tira da faixa")
                                : after == u8("play") ? u8("Espere")
                                                      : u8("A última")));
        if (!enabled)
            return;

        // Copies of the state and of the newest clip, to compare with after the discard and after
        // the undo.
        const ProjectState before = window->project()->state();
        const Json latest = window->project()->state()["clips"].back();
        window->run(Command::DiscardTake);
        // The window shows the take gone: the cursor and the clock at the new end, and a line
        // that says how to get it back.
        const double end = double(window->project()->duration()) / window->project()->rate();
        QCOMPARE(window->view().cursor(), end);
        QCOMPARE(window->view().clock_text(), stamp(end));
        QCOMPARE(window->statusBar()->currentMessage(),
                 u8("Gravação descartada — “Desfazer” traz de volta."));
        const Json& clips = window->project()->state()["clips"];
        QCOMPARE(clips.size(), before["clips"].size() - 1);
        // Compares whole clips, so the loop shows that the newest one is gone and not merely that
        // the count has dropped.
        for (const Json& clip : clips)
            QVERIFY(clip != latest);
        QCOMPARE(plain_text(window->action(Command::Undo)->text()),
                 u8("Desfazer • Descartar gravação"));
        QVERIFY(!window->action(Command::DiscardTake)->isEnabled());
        if (after == u8("second take"))
            QVERIFY(std::find(clips.begin(), clips.end(), first_take) != clips.end());

        // The undo must bring back the clip list unchanged. As the clip is then again as the take
        // left it, discarding is possible once more.
        window->run(Command::Undo);
        QVERIFY(window->project()->state()["clips"] == before["clips"]);
        QVERIFY(window->action(Command::DiscardTake)->isEnabled());
    }

    void settings_remember_the_devices() {
        // Three devices, so that the chosen microphone, index 1, differs from the default, index
        // 0. With the default chosen, a lost setting would go unnoticed.
        layer->set_devices(
            {{u8("Microfone A"), 0, 1, 0}, {u8("Microfone B"), 0, 1, 0}, {u8("Fones"), 0, 0, 2}},
            {{u8("Teste")}}, {0, 2});
        window->run(Command::RefreshDevices);
        window->widgets().devices->setCurrentText(u8("Microfone B"));
        window->widgets().outputs->setCurrentText(u8("Fones"));
        window->run(Command::Record);
        QCOMPARE(input()->device(), 1);
        window->run(Command::Stop);
        QSettings settings(u8("VESK"), u8("Vorovera"));
        // The settings hold names and not indexes, since a device's index can change when another
        // is plugged in.
        QCOMPARE(settings.value(u8("microphone")).toString(), u8("Microfone B"));
        QCOMPARE(settings.value(u8("output")).toString(), u8("Fones"));

        // The old window is destroyed before the new one is built. Assigning directly would
        // construct the second while the first still lives.
        window.reset();
        window = std::make_unique<MainWindow>(dir->path());
        // Fills the device lists at once; the remembered names can be selected only when the lists
        // contain them.
        window->run(Command::RefreshDevices);
        QCOMPARE(window->view().input_name(), u8("Microfone B"));
        QCOMPARE(window->view().output_name(), u8("Fones"));
    }

    // Each row names where the position must be when playback starts and where a loop would return
    // to. They differ only after an undisturbed pause inside a selection: playback goes on at the
    // paused frame, while the loop still begins at the selection's start.
    void resume_data() {
        QTest::addColumn<double>("from"); // the selection while playing; from == to: none
        QTest::addColumn<double>("to");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<Between>("between");
        QTest::addColumn<double>("cursor");
        QTest::addColumn<std::int64_t>("first"); // -1: the cursor's frame
        QTest::addColumn<std::int64_t>("start"); // -1: the cursor's frame
        const std::int64_t cursor = -1;
        // The device takes 4 chunks and holds the 5th: the pause remembers 4 chunks in.
        QTest::newRow("resumes at the paused frame")
            << 0.5 << 1.5 << true << Between::Nothing << 0.0
            << std::int64_t(RATE / 2 + 4 * Player::CHUNK) << std::int64_t(RATE / 2);
        QTest::newRow("a click in between starts at the cursor")
            << 0.5 << 1.5 << true << Between::Click << 0.0 << cursor << cursor;
        QTest::newRow("another selection in between starts at its start")
            << 0.5 << 1.5 << true << Between::Selection << 0.0 << std::int64_t(RATE / 4)
            << std::int64_t(RATE / 4);
        // Stopping leaves the cursor where playback stopped, which is where it goes on.
        QTest::newRow("without a selection it goes on from the cursor")
            << 0.0 << 0.0 << true << Between::Nothing << 0.0 << cursor << cursor;
        // The audio is two seconds long, so a cursor at 2.0 or beyond has nothing after it and
        // playback starts over from 0.
        QTest::newRow("cursor at the end plays from 0")
            << 0.0 << 0.0 << false << Between::Nothing << 2.0 << std::int64_t(0) << std::int64_t(0);
        QTest::newRow("cursor after the end plays from 0")
            << 0.0 << 0.0 << false << Between::Nothing << 7.0 << std::int64_t(0) << std::int64_t(0);
        QTest::newRow("cursor inside") << 0.0 << 0.0 << false << Between::Nothing << 0.5
                                       << std::int64_t(RATE / 2) << std::int64_t(RATE / 2);
    }

    // Optionally plays and pauses at a known frame, then lets the user interfere, then plays again
    // with a device that accepts nothing, so the starting position can be read at leisure.
    void resume() {
        QFETCH(double, from);
        QFETCH(double, to);
        QFETCH(bool, paused);
        QFETCH(Between, between);
        QFETCH(double, cursor);
        QFETCH(std::int64_t, first);
        QFETCH(std::int64_t, start);
        audio(0, 2 * RATE);
        window->show();
        window->view().set_selection(from, to);
        window->view().set_cursor(cursor);
        if (paused) {
            // The device accepts four chunks and blocks on the fifth, which pins the pause to an
            // exact frame instead of leaving it to the speed of the playback thread.
            layer->set_write_limit(4);
            window->run(Command::Play);
            QTRY_VERIFY(holding());
            // A write is held at this moment, so the pausing command goes through release_on_stop;
            // run plainly, it could be left waiting for that write.
            release_on_stop([this] { window->run(Command::Play); }); // pauses
            QVERIFY(!window->transport().player());
            QVERIFY(window->session().play_resume);
            QCOMPARE(plain_text(window->button(Command::Play)->text()), u8("Ouvir gravação"));
        }
        // A real click, so the timeline's own handling is tested. The pixel comes from the time
        // scale and stands for about one second.
        if (between == Between::Click)
            QTest::mouseClick(window->widgets().timeline, Qt::LeftButton, {},
                              QPoint(int(window->widgets().timeline->x(1.0)), 60));
        else if (between == Between::Selection)
            window->view().set_selection(0.25, 1.5);
        // Read back from the view, because a click lands on a whole pixel and the cursor need not
        // be at exactly 1.0 s. Rows with -1 take this frame as their expected value.
        const auto cursor_frame = std::int64_t(window->view().cursor() * RATE);
        if (first < 0)
            first = cursor_frame;
        if (start < 0)
            start = cursor_frame;

        layer->set_write_limit(0); // nothing is played, so the position stays where it began
        window->run(Command::Play);
        QVERIFY(window->transport().player());
        QCOMPARE(window->transport().player()->position(), first);
        // A loop returns to the start of the range, never to the resume point.
        QCOMPARE(window->transport().player()->loop_start(), start);
        QCOMPARE(plain_text(window->button(Command::Play)->text()), u8("Pausar áudio"));
        QCOMPARE(plain_text(window->button(Command::Stop)->text()), u8("Parar áudio"));
        // The icon says what a press does, as the text does.
        const auto looks = [this](QStyle::StandardPixmap icon) {
            return window->button(Command::Play)->icon().pixmap(16).toImage() ==
                   window->style()->standardIcon(icon).pixmap(16).toImage();
        };
        QVERIFY(looks(QStyle::SP_MediaPause));
        // With a limit of 0 the very first write is held. Waiting for it makes sure the playback
        // thread is inside the device when the stop comes, which is the harder case.
        QTRY_VERIFY(holding());
        release_on_stop([this] { window->run(Command::Stop); });
        QVERIFY(!window->transport().player());
        QVERIFY(looks(QStyle::SP_MediaPlay));
    }

    // Starts in the louder second half of the range and lets the loop go round. The levels in the
    // written samples then show where each pass began: the first at the paused frame, the second
    // at the start of the range.
    void loop_returns_to_the_range_start() {
        // Two levels, so the played samples tell where each pass began.
        audio(0, RATE, 0.25f);
        audio(RATE, RATE, 0.5f);
        window->widgets().loop->setChecked(true);
        window->widgets().volume->setValue(100);
        window->view().set_selection(0, 2.0);
        // Paused in the second second: 25 chunks pass, the 26th is held.
        layer->set_write_limit(25);
        window->run(Command::Play);
        QTRY_VERIFY(holding());
        release_on_stop([this] { window->run(Command::Play); });
        const std::int64_t resume_at = 25 * Player::CHUNK;
        QCOMPARE(window->session().play_resume->position, resume_at);

        // -1 lifts the limit, so the device takes whatever is written.
        layer->set_write_limit(-1);
        // Counted before playing. The new output is opened a little later, and until then
        // last_stream() would still give the paused one.
        const std::size_t opened = layer->streams().size();
        window->run(Command::Play);
        QCOMPARE(window->transport().player()->loop_start(), std::int64_t(0));
        QTRY_COMPARE(layer->streams().size(), opened + 1);
        std::shared_ptr<TestStream> output = layer->last_stream();
        // The frames from the paused position to the end of the two seconds; the sample at this
        // index is the first of the second pass.
        const std::int64_t first_pass = 2 * RATE - resume_at;
        // A full second beyond the turn, so that index first_pass + RATE / 2 used below surely
        // exists.
        QTRY_VERIFY(output->written().frames > first_pass + RATE);
        window->run(Command::Stop);
        const AudioBuffer played = output->written();
        const float second_level = played.at(0, 0);
        const float first_level = played.at(first_pass, 0);
        // The sources differ by a factor of two; 1.5 leaves room for processing on the way to the
        // device.
        QVERIFY(second_level > first_level * 1.5f);
        // The last frame before the turn is still loud and the first after it is quiet, so the
        // loop neither turns early nor leaves a gap.
        QCOMPARE(played.at(first_pass - 1, 0), second_level);
        QCOMPARE(played.at(first_pass + RATE / 2, 0), first_level);
    }

    void playback_failure_data() {
        QTest::addColumn<bool>("at_start");
        QTest::addColumn<QString>("detail");
        QTest::newRow("a write fails") << false << u8("Device lost");
        QTest::newRow("the output cannot open") << true << u8("Device unavailable");
    }
    // The failure may appear when the output is opened or during a write, on another thread in the
    // second case. Both must end in the same box, with the player already gone.
    void playback_failure() {
        QFETCH(bool, at_start);
        QFETCH(QString, detail);
        audio(0, RATE);
        if (at_start)
            layer->set_refuse_open(detail);
        else
            layer->set_fail_writes(detail);
        test::ScriptedPrompts& boxes = script();
        bool playing = true;
        boxes.on_ask = [&](const test::Asked&) { playing = window->transport().player(); };
        // The other tests call run(), which lets errors through to the caller; here the error is
        // to reach the user as a box.
        window->commands().trigger(Command::Play);
        // The comma operator ticks before every look at the player, because the tick is what
        // notices a failed playback and no timer runs here. The inner parentheses keep the macro
        // from splitting the expression.
        QTRY_VERIFY((window->commands().transport.tick(), !window->transport().player()));
        QTRY_COMPARE(int(boxes.asked.size()), 1);
        QVERIFY(!playing);
        QCOMPARE(boxes.asked[0].title, u8("Falha na reprodução"));
        // The layer's English never stands alone: what to do first, its words as the detail.
        QCOMPARE(boxes.asked[0].text, PLAYBACK_ADVICE);
        QCOMPARE(boxes.asked[0].details, detail);
        // Failed playback leaves the recording untouched, so the line returns to the saved state
        // and does not speak of an interrupted capture.
        QCOMPARE(window->view().state_text(), u8("Gravação salva"));
    }

    // Sizes use powers of ten: 52428800 bytes read as 52,4 MB. Stereo needs twice the space, so
    // 15,4 hours become 7,7. Below the reserve the hours stop at 0,0 and do not go negative.
    void disk_line_data() {
        QTest::addColumn<std::int64_t>("free");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("line");
        const char* form = "Tudo fica neste computador  •  %1 livres  •  Espaço estimado para "
                           "%2 horas de gravação";
        // In the decimal units of the file manager: 10 GiB are 10,7 GB.
        QTest::newRow("mono") << std::int64_t(10737418240) << 0 << u8(form).arg("10,7 GB", "15,4");
        QTest::newRow("stereo") << std::int64_t(10737418240) << 1 << u8(form).arg("10,7 GB", "7,7");
        QTest::newRow("below the reserve")
            << std::int64_t(52428800) << 0 << u8(form).arg("52,4 MB", "0,0");
        QTest::newRow("a large disk, hours grouped")
            << std::int64_t(2000000000000) << 0 << u8(form).arg("2,0 TB", "2.893,4");
        // A file system that cannot say its free space gets no made-up figures.
        QTest::newRow("unknown") << std::int64_t(-1) << 0 << u8("Tudo fica neste computador");
    }

    // Looks at the text, at the folder whose space was asked for, and at how often the question is
    // put.
    void disk_line() {
        QFETCH(std::int64_t, free);
        QFETCH(int, channels);
        QFETCH(QString, line);
        QString asked;
        window->commands().bench.free_space = ([free, &asked](const QString& folder) {
            asked = folder;
            return free;
        });
        window->widgets().channels->setCurrentIndex(channels);
        // A message shown before keeps its time: the line has a place of its own.
        window->statusBar()->showMessage(u8("Capítulos exportados: a.txt"));
        window->commands().transport.tick();
        QCOMPARE(window->view().disk_line(), line);
        QCOMPARE(window->statusBar()->currentMessage(), u8("Capítulos exportados: a.txt"));
        // The space that matters is that of the disk with the project file. QDir objects are
        // compared, so two spellings of the same folder count as equal.
        QCOMPARE(QDir(asked), QFileInfo(window->project()->path()).dir());
        // Not again within five seconds.
        window->commands().bench.free_space = ([](const QString&) { return std::int64_t(0); });
        // The test's clock has not moved, so this tick falls within the five seconds. Had the
        // space been asked for again, the zero would have changed the line.
        window->commands().transport.tick();
        QCOMPARE(window->view().disk_line(), line);
    }

    // In a narrow window the message keeps its place: the line is shortened and tells all in
    // its tip, and comes back whole when there is room again.
    void disk_line_gives_way() {
        // A fixed figure of 31 × 2^30 bytes, about 33,3 GB, so the length of the line does not
        // depend on the machine.
        window->commands().bench.free_space = [](const QString&) { return std::int64_t(31) << 30; };
        window->resize(1024, 600);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->commands().transport.tick();
        QStatusBar* bar = window->statusBar();
        auto* line = bar->findChild<QLabel*>(u8("diskLine"));
        QVERIFY(line);
        // The view keeps the full text even while the label shows a shortened one, so this can
        // serve as the reference for both.
        const QString whole = window->view().disk_line();
        QVERIFY(whole.contains(u8("GB livres")));
        const QString message =
            u8("Nenhum microfone encontrado. Conecte um dispositivo e clique em Atualizar.");
        bar->showMessage(message);
        // The status bar is laid out anew when events are handled; before that the label still has
        // its old width and text.
        QCoreApplication::processEvents();
        QVERIFY(line->text().endsWith(u8("…")));
        QCOMPARE(line->toolTip(), whole);
        // The message is drawn by the status bar itself and the line is a widget in it, so they
        // overlap unless the two widths together fit the bar.
        QVERIFY2(bar->fontMetrics().horizontalAdvance(message) + line->width() <= bar->width(),
                 qPrintable(QStringLiteral("%1 + %2 > %3")
                                .arg(bar->fontMetrics().horizontalAdvance(message))
                                .arg(line->width())
                                .arg(bar->width())));
        bar->clearMessage();
        QCoreApplication::processEvents();
        QCOMPARE(line->text(), whole);
        // The same message as before, now with 1900 pixels of width: both fit, so the line must
        // not stay shortened.
        bar->showMessage(message);
        window->resize(1900, 1000);
        QCoreApplication::processEvents();
        QCOMPARE(line->text(), whole);
    }

    // Entry 0 of the output list is the system default and reaches the dialog as no device at all;
    // entry 1 is the test output, device 1.
    void microphone_test_command_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<int>("output"); // entry of the output list
        QTest::newRow("defaults") << 0 << u8("48000 Hz") << 0;
        QTest::newRow("stereo at 96000 on the test output") << 1 << u8("96000 Hz") << 1;
    }

    // Opens the dialog with the settings chosen in the window, starts a test in it and closes it
    // while it runs. The project must come out unchanged: no new source, no history step, and a
    // rate still at 48000 even when the test ran at 96000.
    void microphone_test_command() {
        QFETCH(int, channels);
        QFETCH(QString, rate);
        QFETCH(int, output);
        window->widgets().channels->setCurrentIndex(channels);
        window->widgets().rate->setCurrentText(rate);
        window->widgets().outputs->setCurrentIndex(output);
        const std::size_t sources = std::size_t(source_rows(*window->project()));
        QString folder;
        test::ModalDriver dialogs;
        // The dialog is modal and the click below returns only after it has closed, so everything
        // to be done inside it is scheduled beforehand.
        dialogs.then([&](QWidget* widget) {
            auto* dialog = qobject_cast<MicrophoneTest*>(widget);
            QVERIFY(dialog);
            QCOMPARE(dialog->device(), 0);
            QCOMPARE(dialog->output(), output == 0 ? std::nullopt : std::optional<int>(1));
            QCOMPARE(dialog->rate(), rate.section(u8(" "), 0, 0).toInt());
            QCOMPARE(dialog->channels(), channels + 1);
            // Noted while the dialog exists, to check afterwards that its temporary folder was
            // removed.
            folder = dialog->folder();
            dialog->start(); // left running: closing must still clean up
            dialog->reject();
        });
        window->button(Command::TestMicrophone)->click();
        QCOMPARE(dialogs.seen(), 1);
        QVERIFY(!folder.isEmpty());
        QVERIFY(!QDir(folder).exists());
        QCOMPARE(std::size_t(source_rows(*window->project())), sources);
        QVERIFY(window->project()->undo_stack().empty());
        QCOMPARE(window->project()->rate(), RATE);
    }

    // Two different refusals: while the window is busy the command does nothing and says nothing;
    // without a microphone it throws a message for the user. In neither case does a dialog open.
    void microphone_test_refusals() {
        test::ModalDriver dialogs;
        window->transport().start_countdown(100); // busy
        window->run(Command::TestMicrophone);
        // The countdown has to end first, otherwise the second part would be turned away for being
        // busy and not for the missing microphone.
        window->transport().cancel_countdown();
        QCOMPARE(dialogs.seen(), 0);

        layer->set_devices({}, {}, {-1, -1});
        window->run(Command::RefreshDevices);
        try {
            window->run(Command::TestMicrophone);
            QFAIL("no refusal");
        } catch (const ValidationError& error) {
            QCOMPARE(error.message(), u8("Conecte um microfone e clique em Atualizar lista."));
        }
        QCOMPARE(dialogs.seen(), 0);
    }

    // Drives the same commands through buttons and menu entries in turn, to show that both are
    // connected to the transport and act on the same take or playback.
    void buttons_and_menu_entries() {
        // Finds a menu entry by its text in the command table, as the user would; rows without a
        // text are passed over.
        auto action = [this](const char* text) {
            for (const CommandRow& row : command_table())
                if (row.text && u8(row.text) == u8(text))
                    return window->action(row.id);
            // The cast gives both returns the same type, which a lambda without a declared return
            // type requires.
            return static_cast<QAction*>(nullptr);
        };
        window->button(Command::Record)->click();
        QVERIFY(window->transport().recorder());
        action("Pausar / retomar")->trigger();
        QVERIFY(window->transport().recorder()->paused());
        window->button(Command::Pause)->click();
        QVERIFY(!window->transport().recorder()->paused());
        QVERIFY(feed(0.3f));
        action("Adicionar marcador")->trigger();
        window->button(Command::AddMarker)->click();
        // No block was fed between the two, so both markers stand at the same frame, and neither
        // replaces the other.
        QCOMPARE(window->project()->state()["markers"].size(), std::size_t(2));
        window->button(Command::Stop)->click();
        QVERIFY(!window->transport().recorder());
        QCOMPARE(window->project()->state()["clips"].size(), std::size_t(1));

        // Holds the first write, so playback cannot run to its end while the buttons are being
        // tried.
        layer->set_write_limit(0);
        action("Ouvir / pausar reprodução")->trigger();
        QVERIFY(window->transport().player());
        QTRY_VERIFY(holding());
        release_on_stop([this] { window->button(Command::Play)->click(); }); // pauses
        QVERIFY(!window->transport().player());
        window->button(Command::Play)->click();
        QVERIFY(window->transport().player());
        QTRY_VERIFY(holding());
        // Stopped from the menu this time; as with the pause above, a write is held and has to be
        // let go.
        release_on_stop([&action] { action("Parar")->trigger(); });
        QVERIFY(!window->transport().player());

        action("Gravar")->trigger();
        QVERIFY(window->transport().recorder());
        window->run(Command::Stop);
    }

    void closing_during_a_take_data() {
        QTest::addColumn<bool>("counting");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("recording, kept") << false << false;
        QTest::newRow("recording, stopped") << false << true;
        QTest::newRow("counting down, kept") << true << false;
        QTest::newRow("counting down, stopped") << true << true;
    }

    // The question must come both while recording and while counting down. Answering No keeps the
    // window open and whatever was running; answering Yes stops it, saves and closes.
    void closing_during_a_take() {
        QFETCH(bool, counting);
        QFETCH(bool, confirmed);
        window->widgets().delay->setValue(counting ? 5 : 0);
        window->show();
        window->run(Command::Record);
        if (!counting)
            QVERIFY(feed(0.3f));
        test::SeenBox seen;
        test::ModalDriver boxes;
        // The box runs inside window->close(), which does not return until it is answered, so the
        // answer is arranged first.
        boxes.then([&](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            QVERIFY(box);
            // Title and text are copied, since the box no longer exists when they are compared.
            seen = {box->windowTitle(), box->text(), {}};
            // The button that Enter presses must be No, so that a hasty key does not end a take.
            QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
            box->button(confirmed ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        // Taken before closing, because the project may not be reachable through the window
        // afterwards.
        const QString path = window->project()->path();
        const bool closed = window->close();
        QCOMPARE(seen.title, u8("Gravação em andamento"));
        QCOMPARE(seen.text, u8("Parar, salvar e fechar?"));
        QCOMPARE(closed, confirmed);
        QCOMPARE(window->view().busy(), !confirmed);
        // A countdown has recorded nothing, so there is a clip to look for in the file only after
        // a real take.
        if (confirmed && !counting) {
            Project reopened(path);
            QCOMPARE(reopened.state()["clips"].size(), std::size_t(1));
        }
    }
};

VESK_WINDOW_TEST_MAIN(TransportTest)

#include "project/store_access.h"
#include "test_transport.moc"
