// The backend's two states, through a device layer that refuses to load until told otherwise,
// when a refresh makes the layer look for devices again, and the published error text that other
// threads read while it is replaced.

#include "audio/backend.h"
#include "test_layer.h"

#include <QTest>

#include <thread>

using namespace vesk;

namespace {

// The tests append the layer's own refusal reason to this text, so the user's message and the
// technical detail are checked as one string.
const QString UNAVAILABLE = QString::fromUtf8(
    "O serviço de áudio do sistema não está disponível. Você ainda pode editar e salvar "
    "arquivos. Detalhe: ");

using Operation = std::function<void(const AudioBackend&)>;

} // namespace

// A test data column can only hold a type the meta-type system knows. The macro specialises a Qt
// template, so it must stand outside the unnamed namespace and before the first
// addColumn<Operation>.
Q_DECLARE_METATYPE(Operation)

class TestBackend : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with its rows by name: unavailable runs once for each row that
    // unavailable_data adds, so the two must be renamed together.
    void unavailable_data();
    void unavailable();
    void retry_replaces_then_clears_the_text();
    void refresh_looks_again_without_open_streams_data();
    void refresh_looks_again_without_open_streams();
    void published_text_is_never_torn();
};

void TestBackend::unavailable_data() {
    QTest::addColumn<Operation>("operation");
    QTest::newRow("check input settings")
        << Operation([](const AudioBackend& b) { b.check_input_settings(0, 1, 48000); });
    QTest::newRow("input stream") << Operation(
        [](const AudioBackend& b) { b.open_input(0, 1, 48000, 4800, {}); });
    QTest::newRow("full-duplex stream") << Operation(
        [](const AudioBackend& b) { b.open_duplex(0, std::nullopt, 1, 48000, 960, {}); });
    QTest::newRow("output stream")
        << Operation([](const AudioBackend& b) { b.open_output(48000, std::nullopt); });
}

void TestBackend::unavailable() {
    QFETCH(Operation, operation);
    const QString reason = QStringLiteral("Cannot connect to server socket");
    auto layer = TestLayer::install(reason);
    const AudioBackend& backend = AudioBackend::instance();
    QVERIFY(!backend.available());
    QVERIFY(backend.devices().empty());
    QVERIFY(backend.host_apis().empty());
    // Index 0 is a real device elsewhere in these tests, so having no default must read as -1.
    QCOMPARE(backend.default_devices(), (DefaultDevices{-1, -1}));
    try {
        operation(backend);
        QFAIL("the operation ran");
    } catch (const AudioDeviceError& e) {
        QCOMPARE(e.message(), UNAVAILABLE + reason);
    }
    // The refusal has to come before the layer is asked for a stream, or one would be left here
    // with no owner.
    QVERIFY(layer->streams().empty());
}

void TestBackend::retry_replaces_then_clears_the_text() {
    auto layer = TestLayer::install(QStringLiteral("primeira falha"));
    AudioBackend& backend = AudioBackend::instance();
    QCOMPARE(backend.error(), std::optional<QString>("primeira falha"));

    // A different reason from the first shows that retry really tries to load again and replaces
    // the old text, both in error() and in the exceptions thrown afterwards.
    layer->set_refuse_load(QStringLiteral("segunda falha"));
    backend.retry();
    QCOMPARE(backend.error(), std::optional<QString>("segunda falha"));
    try {
        backend.check_input_settings(0, 1, 48000);
        QFAIL("checked");
    } catch (const AudioDeviceError& e) {
        QVERIFY(e.message().endsWith(QStringLiteral("Detalhe: segunda falha")));
    }

    layer->set_refuse_load({});
    backend.retry();
    QVERIFY(backend.available());
    QCOMPARE(backend.error(), std::nullopt);
    QCOMPARE(backend.devices().size(), std::size_t(2));
    backend.check_input_settings(0, 2, 48000);

    // Loaded once for good: a later retry neither reloads nor fails.
    DeviceLayer* loaded = backend.module();
    // The refusal is armed again, so a retry that went back to the layer would leave an error
    // behind or change the module pointer.
    layer->set_refuse_load(QStringLiteral("não deve ser lido"));
    backend.retry();
    QCOMPARE(backend.module(), loaded);
    QCOMPARE(backend.error(), std::nullopt);
}

void TestBackend::refresh_looks_again_without_open_streams_data() {
    QTest::addColumn<QString>("streams");
    QTest::addColumn<int>("rescans");
    // In this row the refresh under test is the first one after loading. It returns false without
    // a rescan, because loading has already looked for devices.
    QTest::newRow("just loaded, so it has just looked") << "fresh" << 0;
    QTest::newRow("none open") << "none" << 1;
    QTest::newRow("an input stream open") << "input" << 0;
    QTest::newRow("an output stream open") << "output" << 0;
    // A stream whose stop timed out still counts as open, so no rescan may happen under it. A
    // properly closed one no longer stands in the way, even while its object lives.
    QTest::newRow("one that was let go") << "let go" << 0;
    QTest::newRow("one that was closed") << "closed" << 1;
}

void TestBackend::refresh_looks_again_without_open_streams() {
    QFETCH(QString, streams);
    QFETCH(int, rescans);
    auto layer = TestLayer::install();
    AudioBackend& backend = AudioBackend::instance();
    if (streams != "fresh")
        QVERIFY(!backend.refresh()); // the look that loading made
    // Returning Continue means the callback never ends the stream by itself, so only the steps
    // below change its state.
    const auto silent = [](const float*, float*, long, CallbackStatus) {
        return CallbackResult::Continue;
    };
    std::unique_ptr<Stream> stream;
    if (streams == "input" || streams == "let go" || streams == "closed")
        stream = backend.open_input(0, 1, 48000, 4800, silent);
    if (streams == "output")
        stream = backend.open_output(48000, 1);
    if (streams == "let go") {
        stream->start();
        layer->set_hang_stop(true);
        QVERIFY_THROWS_EXCEPTION(DeviceNotResponding, stream->stop());
    }
    if (streams == "closed")
        stream->close();
    QCOMPARE(backend.refresh(), rescans == 1);
    QCOMPARE(layer->rescans(), rescans);
    QVERIFY(backend.available());
    // The hang is lifted before the stream is destroyed so that its ending can complete. The count
    // may reach zero a little later, hence the polling comparison, and no stream is carried into
    // the next row.
    layer->set_hang_stop(false);
    stream.reset();
    QTRY_COMPARE(backend.open_streams(), 0);
}

void TestBackend::published_text_is_never_torn() {
    PublishedText text;
    // The lengths differ as well as the letters, so a size from one text joined to the characters
    // of the other equals neither.
    const QString a = QString(500, QChar('a'));
    const QString b = QString(700, QChar('b'));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::optional<QString> seen = text.get();
            if (seen && *seen != a && *seen != b)
                ++bad;
        }
    });
    // Both ways of writing are mixed, and the text repeats every six turns: a, b, a, a, a, b. The
    // reader may also see no text before the first turn, which is not counted as bad.
    for (int i = 0; i < 3000; ++i) {
        if (i % 3 == 0)
            text.publish(&a);
        else
            text.set(i % 2 ? b : a);
    }
    // The reader uses this function's locals by reference, so it must be told to end and be joined
    // before the count is read and they go out of scope.
    done = true;
    reader.join();
    QCOMPARE(bad.load(), 0);
}

QTEST_GUILESS_MAIN(TestBackend)
#include "test_backend.moc"
