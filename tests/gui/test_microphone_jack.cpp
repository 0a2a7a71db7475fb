// The microphone test on real PortAudio against the JACK test server (dummy driver, started by
// test.sh): a five-second take ends with level advice and plays back to its end.
#include "window_fixture.h"

#include "audio/backend.h"
#include "dialogs/microphone_test.h"
#include "audio/player.h"
#include "project/project.h"
#include "audio/recorder.h"
#include "style/theme.h"
#include "support/u8.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace vesk;
using vesk::test::u8;

namespace {

// The server's device "system" of the JACK host API, or -1.
int jack_device() {
    AudioBackend& backend = AudioBackend::instance();
    const auto devices = backend.devices();
    const auto apis = backend.host_apis();
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].name == u8("system") &&
            apis.at(std::size_t(devices[i].host_api)).name == u8("JACK Audio Connection Kit"))
            return int(i);
    return -1;
}

} // namespace

class MicrophoneJackTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { VESK_REQUIRE_JACK(); }

    void take_and_listen() {
        const int device = jack_device();
        QVERIFY2(device >= 0, "the server's device is not listed");
        MicrophoneTest dialog(AudioBackend::instance(), device, device, 48000, 1);
        const QString folder = dialog.folder();
        dialog.show();
        dialog.record_button()->click();
        QVERIFY2(dialog.recorder(), qPrintable(dialog.status()->text()));

        // The dialog's own timer ends the take after five seconds of audio.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.recorder(), 15000);
        const QStringList results{
            u8("O som ficou muito baixo. Aproxime-se e confira se este é o microfone certo."),
            u8("Sua voz ficou muito alta. Afaste-se um pouco ou reduza o ganho do microfone e "
               "refaça."),
            u8("Microfone funcionando. Clique em “Ouvir o teste” e confira como ficou.")};
        QVERIFY2(results.contains(dialog.status()->text()), qPrintable(dialog.status()->text()));
        QVERIFY(dialog.project()->duration() >= 5 * 48000);
        QVERIFY(dialog.listen_button()->isEnabled());

        dialog.listen_button()->click();
        QVERIFY(dialog.player());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.player(), 15000);
        QCOMPARE(dialog.status()->text(),
                 u8("Ouça: sua voz está clara e sem distorção? Você pode refazer o teste."));

        dialog.ready_button()->click();
        QVERIFY(!QDir(folder).exists());
    }
};

int main(int argc, char** argv) {
    vesk::test::scratch_home();
    QApplication app(argc, argv);
    vesk::apply_theme(app);
    MicrophoneJackTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_microphone_jack.moc"
