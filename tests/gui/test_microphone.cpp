// The microphone test dialog on the test device layer: the advice a take ends with, the
// countdown, the meter, a microphone that cannot be opened, playback, a second test replacing
// the first, and the temporary folder being gone however the dialog is closed.
#include "feed.h"
#include "window_fixture.h"

#include "fixtures.h"
#include "dialogs/microphone_test.h"
#include "audio/player.h"
#include "project/project.h"
#include "audio/recorder.h"
#include "test_layer.h"
#include "style/theme.h"
#include "support/u8.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

constexpr int RATE = 8000;
// At 8000 frames per second a block of 800 lasts 0.1 s, the unit in which the tests below count
// time.
constexpr long BLOCK = 800; // what the recorder asks for at this rate without monitoring
// A take lasts 5 seconds, so this is 8000 * 5 / 800 = 50 blocks.
constexpr int TAKE_BLOCKS = RATE * MicrophoneTest::SECONDS / BLOCK;

const QString QUIET =
    u8("O som ficou muito baixo. Aproxime-se e confira se este é o microfone certo.");
const QString LOUD = u8("Sua voz ficou muito alta. Afaste-se um pouco ou reduza o ganho do "
                        "microfone e refaça.");
const QString FINE = u8("Microfone funcionando. Clique em “Ouvir o teste” e confira como ficou.");
const QString LISTENING =
    u8("Ouça: sua voz está clara e sem distorção? Você pode refazer o teste.");

// LostSamples is raised through the callback's status flag, Stall by moving the dialog's clock
// past the last callback.
enum class Fault { None, LostSamples, Stall };

} // namespace

Q_DECLARE_METATYPE(Fault)

class MicrophoneTestTest : public QObject {
    Q_OBJECT

    std::shared_ptr<TestLayer> layer;
    std::unique_ptr<MicrophoneTest> dialog;

    // One callback at `level`, then a tick once the writer has taken it in, so that every tick
    // sees the frames delivered so far.
    bool feed(float level, CallbackStatus status = {}) {
        // The buffers go to the stream opened last, so this may be used only after start() and
        // before playback opens a stream of its own.
        test::Feed buffers(layer->last_stream(), dialog->recorder());
        buffers.level(level, 1, status);
        dialog->tick();
        return buffers.written();
    }

    // A whole take at `level`, ticked until it ends.
    bool take(float level) {
        // Returns true only if the take ended by itself within its 50 blocks. A microphone that
        // did not open, a block that was not written or a take still running all give false.
        dialog->start();
        if (!dialog->recorder())
            return false;
        for (int i = 0; i < TAKE_BLOCKS && dialog->recorder(); ++i)
            if (!feed(level))
                return false;
        return !dialog->recorder();
    }

private slots:
    // The layer is installed once and shared by every test, so whatever a test changes on it lasts
    // until something puts it back.
    void initTestCase() { layer = TestLayer::install(); }

    void init() {
        // Clears the failures an earlier test may have set, before the new dialog is built on the
        // layer. The write limit is not reset here.
        layer->set_refuse_open({});
        layer->set_fail_writes({});
        dialog =
            std::make_unique<MicrophoneTest>(AudioBackend::instance(), 0, std::nullopt, RATE, 1);
        dialog->timer()->stop(); // the tests tick themselves
    }

    void cleanup() { dialog.reset(); }

    void take_ends_with_advice_data() {
        // Each row plays one take: `level` in every block, with at most one burst or fault in the
        // middle.
        QTest::addColumn<float>("level");
        QTest::addColumn<float>("burst"); // one buffer at this level in the middle, 0: none
        QTest::addColumn<Fault>("fault"); // in the middle of the take
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("audible");

        // A take that is too quiet still contains audio, so it can be listened to.
        QTest::newRow("silent microphone") << 0.001f << 0.0f << Fault::None << QUIET << true;
        QTest::newRow("a good level") << 0.3f << 0.0f << Fault::None << FINE << true;
        // The loudest tick counts, not the last one.
        QTest::newRow("one clipping buffer") << 0.3f << 1.0f << Fault::None << LOUD << true;
        // With the row above, this pins the limit: a block at 0.98 still counts as fine, one at
        // 1.0 as too loud.
        QTest::newRow("just below clipping") << 0.3f << 0.98f << Fault::None << FINE << true;
        // An interrupted take reports why it stopped in place of advice on the level, and what was
        // recorded up to then can still be heard.
        QTest::newRow("lost samples, level fine")
            << 0.3f << 0.0f << Fault::LostSamples
            << u8("O teste foi interrompido: A captura perdeu amostras. A gravação foi "
                  "interrompida para preservar o material válido.")
            << true;
        QTest::newRow("device stops calling back")
            << 0.3f << 0.0f << Fault::Stall
            << u8("O teste foi interrompido: O microfone parou de enviar áudio. Confira a conexão.")
            << true;
    }

    void take_ends_with_advice() {
        QFETCH(float, level);
        QFETCH(float, burst);
        QFETCH(Fault, fault);
        QFETCH(QString, status);
        QFETCH(bool, audible);

        dialog->start();
        QVERIFY(dialog->recorder());
        QVERIFY(!dialog->record_button()->isEnabled());
        QVERIFY(!dialog->listen_button()->isEnabled());
        // The recorder is gone as soon as the take ends, so a fault at block 25 also ends this
        // loop, and a full take uses all 50 blocks.
        for (int i = 0; i < TAKE_BLOCKS && dialog->recorder(); ++i) {
            if (i == TAKE_BLOCKS / 2 && fault == Fault::LostSamples) {
                QVERIFY(feed(level, {.input_overflow = true}));
            } else if (i == TAKE_BLOCKS / 2 && fault == Fault::Stall) {
                // The time is worked out first and captured by value, because the recorder it is
                // read from may be gone once the tick has noticed the stall.
                const double stalled = dialog->recorder()->last_callback() + 4.5;
                dialog->set_clock([stalled] { return stalled; });
                dialog->tick();
                dialog->set_clock({});
            } else {
                // A burst of 0 means none, so block 25 then gets the ordinary level like the
                // others.
                QVERIFY(feed(i == TAKE_BLOCKS / 2 && burst > 0 ? burst : level));
            }
        }
        QVERIFY(!dialog->recorder());
        QCOMPARE(dialog->status()->text(), status);
        QVERIFY(dialog->record_button()->isEnabled());
        QCOMPARE(dialog->record_button()->text(), u8("Refazer teste"));
        QCOMPARE(dialog->listen_button()->isEnabled(), audible);
        // The take, complete or not, is the test project's one clip.
        QCOMPARE(dialog->project()->state()["clips"].size(), std::size_t(1));
        // Only a complete take is held to its full length, 8000 * 5 = 40000 frames; a fault in the
        // middle leaves a shorter clip.
        if (fault == Fault::None)
            QVERIFY(dialog->project()->duration() >= std::int64_t(RATE) * MicrophoneTest::SECONDS);
    }

    void take_without_audio_cannot_be_heard() {
        dialog->start();
        // The very first block carries the fault, so the take ends with nothing kept: the project
        // stays at length 0 and there is nothing to listen to.
        QVERIFY(feed(0.3f, {.input_underflow = true}));
        QVERIFY(!dialog->recorder());
        // Only the fixed beginning is compared; the cause that follows it is left open.
        QVERIFY(dialog->status()->text().startsWith(u8("O teste foi interrompido: ")));
        QCOMPARE(dialog->project()->duration(), std::int64_t(0));
        QVERIFY(!dialog->listen_button()->isEnabled());
        QVERIFY(dialog->record_button()->isEnabled());
    }

    // Each block takes 0.1 s off the 5 seconds and the rest is rounded, halves going to the even
    // number: 15 blocks leave 3.5, shown as 4, while 25 leave 2.5, shown as 2.
    void countdown_data() {
        QTest::addColumn<int>("blocks");
        QTest::addColumn<QString>("status");
        QTest::newRow("first tick") << 0 << u8("Fale normalmente… faltam 5 segundos.");
        QTest::newRow("3.5 s left goes to 4") << 15 << u8("Fale normalmente… faltam 4 segundos.");
        QTest::newRow("2.5 s left goes to 2") << 25 << u8("Fale normalmente… faltam 2 segundos.");
        QTest::newRow("2.4 s left") << 26 << u8("Fale normalmente… faltam 2 segundos.");
        // 36 blocks leave 1.4 s, which rounds to 1 and needs the singular "falta 1 segundo".
        QTest::newRow("1.4 s left is one second") << 36 << u8("Fale normalmente… falta 1 segundo.");
        // 45 blocks leave 0.5 s, which rounds to 0 although the take is still running, as the
        // check on the recorder at the end confirms.
        QTest::newRow("0.5 s left goes to 0") << 45 << u8("Fale normalmente… faltam 0 segundos.");
    }

    void countdown() {
        QFETCH(int, blocks);
        QFETCH(QString, status);
        dialog->start();
        for (int i = 0; i < blocks; ++i)
            QVERIFY(feed(0.3f));
        // feed() ticks by itself, but the row with no blocks has had no tick yet and needs this
        // one to get its text.
        dialog->tick();
        QCOMPARE(dialog->status()->text(), status);
        QVERIFY(dialog->recorder());
    }

    // The bar shows decibels above -60, that is 60 + 20 * log10(level), kept within 0 and 60. A
    // level of 0.1 is -20 dB and gives 40; 1.5 would give about 63.5 and stops at 60.
    void meter_data() {
        QTest::addColumn<float>("level");
        QTest::addColumn<int>("meter");
        QTest::newRow("above full scale fills the bar") << 1.5f << 60;
        QTest::newRow("full scale") << 1.0f << 60;
        QTest::newRow("-20 dB") << 0.1f << 40;
        QTest::newRow("-60 dB") << 0.001f << 0;
        // Zero has no finite logarithm, so silence is a case of its own and must still give an
        // empty bar.
        QTest::newRow("silence") << 0.0f << 0;
    }

    void meter() {
        QFETCH(float, level);
        QFETCH(int, meter);
        dialog->start();
        QVERIFY(feed(level));
        QCOMPARE(dialog->meter()->value(), meter);
    }

    void microphone_that_cannot_be_opened() {
        layer->set_refuse_open(u8("Device unavailable"));
        dialog->start();
        QVERIFY(!dialog->recorder());
        QCOMPARE(dialog->status()->text(),
                 u8("Não conseguimos acessar o microfone. Verifique a permissão do sistema ou "
                    "escolha outro dispositivo.\n\nDetalhe: Device unavailable"));
        QVERIFY(dialog->record_button()->isEnabled());
        // Nothing was recorded, so the button still offers a first test; "Refazer teste" appears
        // only after a take.
        QCOMPARE(dialog->record_button()->text(), u8("Fazer teste"));

        // The same dialog has to recover once the device can be opened, without being built again.
        layer->set_refuse_open({});
        QVERIFY(take(0.3f));
        QCOMPARE(dialog->status()->text(), FINE);
    }

    void playback_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("status");
        QTest::newRow("plays to the end") << QString() << LISTENING;
        QTest::newRow("output device fails")
            << u8("Device lost")
            << u8("Não conseguimos reproduzir. Confira o dispositivo de saída.\nDevice lost");
    }

    void playback() {
        QFETCH(QString, failure);
        QFETCH(QString, status);
        QVERIFY(take(0.3f));
        // Counted before play(), so that the comparison below shows that playback opened exactly
        // one stream, even when its writes fail.
        const std::size_t opened = layer->streams().size();
        layer->set_fail_writes(failure);
        dialog->play();
        // The failing row shows this text at first too: the error is reported only by a later
        // tick.
        QCOMPARE(dialog->status()->text(), LISTENING);
        // The dialog's timer is stopped, so every poll ticks first and then looks for the player.
        // The inner parentheses make the comma an operator and not a separator of macro arguments.
        QTRY_VERIFY((dialog->tick(), !dialog->player()));
        QCOMPARE(dialog->status()->text(), status);
        QVERIFY(dialog->listen_button()->isEnabled());
        QCOMPARE(layer->streams().size(), opened + 1);
        // The last stream is now the output, and played to the end it must have received every
        // frame of the project. After a failure there is no such count to compare.
        if (failure.isEmpty())
            QCOMPARE(layer->last_stream()->written().frames, dialog->project()->duration());
    }

    void second_test_replaces_first() {
        QVERIFY(take(0.3f));
        dialog->play();
        QVERIFY(dialog->player());

        // Called with playback still going: the player must be gone and a new recorder present
        // when start() returns.
        dialog->start(); // stops the playback first
        QVERIFY(!dialog->player());
        QVERIFY(dialog->recorder());
        QVERIFY(!dialog->listen_button()->isEnabled());
        // Read while the recorder exists, since it is gone when the take ends; the name is needed
        // afterwards to identify the clip.
        const std::string second = dialog->recorder()->source();
        for (int i = 0; i < TAKE_BLOCKS && dialog->recorder(); ++i)
            QVERIFY(feed(0.001f));
        QVERIFY(!dialog->recorder());
        QCOMPARE(dialog->status()->text(), QUIET); // the first take's level is forgotten
        const Json& clips = dialog->project()->state()["clips"];
        // One clip that carries the second source means the first take was replaced, not added to.
        QCOMPARE(clips.size(), std::size_t(1));
        QCOMPARE(clips[0]["source"].get<std::string>(), second);
    }

    void closing_removes_the_folder_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("testing");
        for (const char* how : {"Voltar para gravar", "Escape", "close button"}) {
            QTest::addRow("%s, idle", how) << u8(how) << false;
            QTest::addRow("%s, during a take", how) << u8(how) << true;
        }
    }

    void closing_removes_the_folder() {
        QFETCH(QString, how);
        QFETCH(bool, testing);
        // Kept from before closing, because the checks need the path after the dialog has dropped
        // its project.
        const QString folder = dialog->folder();
        QVERIFY(QFileInfo(folder).fileName().startsWith(u8("vesk-mic-test-")));
        // Without this the later check that the folder is gone would prove nothing, as it would
        // also pass for a folder that never existed.
        QVERIFY(QFile::exists(folder + u8("/teste.vesk")));
        dialog->show();
        // These rows close the dialog with a recorder open and one block already taken in, so the
        // recording has to be shut down before its folder can go.
        if (testing) {
            dialog->start();
            QVERIFY(feed(0.3f));
        }
        // Escape reaches QDialog's reject() and the close button its close event, two separate
        // ways out besides the dialog's own button; all must clean up alike.
        if (how == u8("Escape"))
            QTest::keyClick(dialog.get(), Qt::Key_Escape);
        else if (how == u8("close button"))
            dialog->close();
        else
            dialog->ready_button()->click();

        QVERIFY(!dialog->isVisible());
        QVERIFY(!QDir(folder).exists());
        QVERIFY(!dialog->recorder());
        QVERIFY(!dialog->project());
        QVERIFY(!dialog->timer()->isActive());
        QVERIFY(layer->last_stream()->closed());
    }

    void folder_is_removed_while_playing() {
        QVERIFY(take(0.3f));
        layer->set_write_limit(1); // the device holds the second write until the player stops
        dialog->play();
        // The last stream is the microphone's until playback opens its own, so the kind is checked
        // first. One held write means the player is now stuck in the middle of its output.
        QTRY_VERIFY(layer->last_stream()->kind() == TestStream::Kind::Output &&
                    layer->last_stream()->held_writes() == 1);
        const QString folder = dialog->folder();
        dialog->reject();
        // Put back before the checks, since a failing QVERIFY leaves the function at once and
        // init() would not undo the limit for the tests that follow.
        layer->set_write_limit(-1);
        QVERIFY(!dialog->player());
        QVERIFY(!QDir(folder).exists());
    }
};

// The QApplication must exist before any dialog is built, and the theme is applied to it before
// the tests run. qExec() returns the number of failed tests, so the exit code is zero only when
// none failed.
int main(int argc, char** argv) {
    vesk::test::scratch_home();
    QApplication app(argc, argv);
    vesk::apply_theme(app);
    MicrophoneTestTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_microphone.moc"
