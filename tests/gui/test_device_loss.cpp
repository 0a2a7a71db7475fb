// The window and the microphone test on real PortAudio when the JACK server stops in the middle
// of a take, of listening and of a test take, and a server started after the window. Each case
// starts a dummy-driver server of its own under a name of its own, so the shared test server is
// never disturbed, and runs in a process of its own (ctest runs one function per process): a
// stream whose server has gone can never be released, so the audio layer of that process keeps
// its devices as they were.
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
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

constexpr int RATE = 48000;
// From the server's end to the take's: the stream's answer limit, a tick, and some slack for
// a loaded machine.
constexpr qint64 END_LIMIT_MS = 5000;
// The longest the GUI thread may be held when the server dies: the stream is let go as soon as
// the server is known gone, not after STREAM_ANSWER_LIMIT.
constexpr qint64 HELD_LIMIT_MS = 250;

const QString STALL =
    u8("O microfone deixou de enviar áudio. Verifique a conexão e as permissões.");

// A JACK server with the dummy driver, named for this process; the client library finds it by
// JACK_DEFAULT_SERVER.
class JackServer {
public:
    JackServer() : name_(u8("vesk-loss-%1").arg(::getpid())) {}
    ~JackServer() { stop(); }
    const QString& name() const { return name_; }

    bool start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u8("JACK_NO_AUDIO_RESERVATION"), u8("1"));
        process_.setProcessEnvironment(env);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(u8("jackd"),
                       {u8("-n"), name_, u8("--no-realtime"), u8("-d"), u8("dummy"), u8("-r"),
                        u8("48000"), u8("-p"), u8("1024"), u8("-C"), u8("2"), u8("-P"), u8("2")});
        if (!process_.waitForStarted(5000))
            return false;
        QProcess wait;
        wait.setProcessEnvironment(env);
        wait.start(u8("jack_wait"), {u8("-s"), name_, u8("-w"), u8("-t"), u8("10")});
        return wait.waitForFinished(15000) && wait.exitCode() == 0;
    }

    // As the user stopping the sound server; the semaphores of this process's clients stay
    // behind, so they are removed too.
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        QDir shm(u8("/dev/shm"));
        for (const QString& left : shm.entryList(
                 {u8("jack_sem.%1_%2_*").arg(::getuid()).arg(name_)}, QDir::Files | QDir::System))
            shm.remove(left);
    }

private:
    QString name_;
    QProcess process_;
};

// The longest time the event loop went without running a 20 ms timer: how long the GUI thread
// was held.
class HeldWatch {
public:
    HeldWatch() {
        last_.start();
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { longest_ = std::max(longest_, last_.restart()); });
        timer_.start();
    }
    qint64 longest() const { return longest_; }

private:
    QTimer timer_;
    QElapsedTimer last_;
    qint64 longest_ = 0;
};

int jack_entry(QComboBox& list) {
    return list.findText(u8("system"));
}

} // namespace

class DeviceLossTest : public QObject {
    Q_OBJECT

    std::unique_ptr<JackServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    test::ScriptedPrompts prompts; // outlives the window that asks through it
    std::unique_ptr<MainWindow> window;

    test::ScriptedPrompts& script() {
        prompts.reset();
        window->prompts().install(prompts);
        return prompts;
    }

    // A window over a server started first, its device chosen.
    bool open_window() {
        if (!server->start())
            return false;
        window = std::make_unique<MainWindow>(dir->path());
        window->run(Command::RefreshDevices);
        const int entry = jack_entry(*window->widgets().devices);
        window->widgets().devices->setCurrentIndex(entry);
        return entry >= 0;
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable(u8("jackd")).isEmpty())
            QSKIP("jackd is not installed: test.sh installs it");
        server = std::make_unique<JackServer>();
        // Before the audio layer is first made, so that it only ever sees this server.
        qputenv("JACK_DEFAULT_SERVER", server->name().toUtf8());
    }

    void init() {
        QSettings(u8("VESK"), u8("Vorovera")).clear();
        dir = std::make_unique<QTemporaryDir>();
    }

    void cleanup() {
        window.reset();
        server->stop();
        dir.reset();
    }

    void refresh_finds_a_server_started_later() {
        window = std::make_unique<MainWindow>(dir->path());
        window->run(Command::RefreshDevices);
        QVERIFY2(AudioBackend::instance().available(),
                 qPrintable(AudioBackend::instance().error().value_or(QString())));
        QCOMPARE(jack_entry(*window->widgets().devices), -1);
        QVERIFY(server->start());
        window->button(Command::RefreshDevices)->click();
        QVERIFY(jack_entry(*window->widgets().devices) >= 0);
        QVERIFY(jack_entry(*window->widgets().outputs) >= 0);

        // The server goes away while no stream is open: a refresh, and the end of the program
        // after it, must not take the program down with it.
        server->stop();
        window->button(Command::RefreshDevices)->click();
        QVERIFY(window->isEnabled());
    }

    void take_ends_when_the_server_stops() {
        QVERIFY2(open_window(), "the server's device is not listed");
        const test::ScriptedPrompts& boxes = script();
        window->run(Command::Record);
        QVERIFY(window->transport().recorder());
        QTRY_VERIFY_WITH_TIMEOUT(window->transport().recorder()->frames() >= RATE, 10000);

        HeldWatch held;
        QElapsedTimer since;
        server->stop();
        since.start();
        QTRY_VERIFY_WITH_TIMEOUT(!window->transport().recorder(), 2 * END_LIMIT_MS);
        QVERIFY2(since.elapsed() < END_LIMIT_MS, qPrintable(QString::number(since.elapsed())));
        QTRY_COMPARE(int(boxes.asked.size()), 1);
        QCOMPARE(boxes.asked[0].title, u8("Gravação interrompida"));
        QCOMPARE(boxes.asked[0].text, STALL);
        QCOMPARE(window->view().state_text(), u8("Captura interrompida"));
        QVERIFY2(held.longest() <= HELD_LIMIT_MS, qPrintable(QString::number(held.longest())));

        // Everything written before the loss is a clip, marked at its end.
        const Json& clips = window->project()->state()["clips"];
        QCOMPARE(clips.size(), std::size_t(1));
        const std::int64_t end = frames_of(clips[0]["length"]);
        QVERIFY(end >= RATE);
        const Json& markers = window->project()->state()["markers"];
        QCOMPARE(markers.size(), std::size_t(1));
        QCOMPARE(markers[0]["name"].get<std::string>(), std::string("Interrupção da captura"));
        QCOMPARE(frames_of(markers[0]["at"]), end);
    }

    void playback_ends_when_the_server_stops() {
        QVERIFY2(open_window(), "the server's device is not listed");
        const std::string track = window->project()->state()["tracks"][0]["id"].get<std::string>();
        test::add_source_clip(*window->project(), track, 0, 30 * RATE, 0.2f);
        window->view().refresh();
        const test::ScriptedPrompts& boxes = script();
        window->widgets().outputs->setCurrentIndex(jack_entry(*window->widgets().outputs));
        window->run(Command::Play);
        QVERIFY(window->transport().player());
        QTRY_VERIFY_WITH_TIMEOUT(window->transport().player()->position() >= RATE, 10000);

        HeldWatch held;
        QElapsedTimer since;
        server->stop();
        since.start();
        QTRY_VERIFY_WITH_TIMEOUT(!window->transport().player(), 2 * END_LIMIT_MS);
        QVERIFY2(since.elapsed() < END_LIMIT_MS, qPrintable(QString::number(since.elapsed())));
        QTRY_COMPARE(int(boxes.asked.size()), 1);
        QCOMPARE(boxes.asked[0].title, u8("Falha na reprodução"));
        QCOMPARE(boxes.asked[0].text,
                 u8("Não conseguimos tocar o áudio. Conecte fones ou alto-falantes e clique em "
                    "Atualizar lista."));
        QCOMPARE(boxes.asked[0].details,
                 u8("O dispositivo de saída parou de receber áudio. Confira a conexão e clique em "
                    "Atualizar lista."));
        QCOMPARE(window->view().state_text(), u8("Gravação salva"));
        QVERIFY2(held.longest() <= HELD_LIMIT_MS, qPrintable(QString::number(held.longest())));
    }

    void microphone_test_ends_when_the_server_stops() {
        QVERIFY2(open_window(), "the server's device is not listed");
        MicrophoneTest dialog(window->transport().backend(), window->view().input_device(),
                              std::nullopt, RATE, 1);
        const QString folder = dialog.folder();
        dialog.show();
        dialog.record_button()->click();
        QVERIFY2(dialog.recorder(), qPrintable(dialog.status()->text()));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.recorder()->frames() >= RATE, 10000);

        HeldWatch held;
        QElapsedTimer since;
        server->stop();
        since.start();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.recorder(), 2 * END_LIMIT_MS);
        QVERIFY2(since.elapsed() < END_LIMIT_MS, qPrintable(QString::number(since.elapsed())));
        QCOMPARE(dialog.status()->text(),
                 u8("O teste foi interrompido: O microfone parou de enviar áudio. Confira a "
                    "conexão."));
        QVERIFY(dialog.record_button()->isEnabled());
        QVERIFY(dialog.listen_button()->isEnabled()); // what was written can still be heard
        QVERIFY2(held.longest() <= HELD_LIMIT_MS, qPrintable(QString::number(held.longest())));

        dialog.ready_button()->click();
        QVERIFY(!QDir(folder).exists());
    }
};

VESK_WINDOW_TEST_MAIN(DeviceLossTest)

#include "test_device_loss.moc"
