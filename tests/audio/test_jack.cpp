// The engine on real PortAudio against a JACK server with the dummy driver (started by test.sh):
// device discovery, settings checks, takes with and without monitoring, a tone routed from the
// player's output into the recorder's input, and playback pacing.

#include "audio/player.h"
#include "audio/recorder.h"
#include "support/fixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace vesk;

namespace {

// Drives the recorder and the player through the real audio backend and checks what reaches the
// project's blocks table. initTestCase finds the server's device once and keeps its index in
// device_; init then gives every test a new project and track, which cleanup drops. Takes are
// judged by their stored rows, read through blocks_of after the recorder has stopped. Ports and
// streams appear asynchronously, so the tests poll with a time limit before they act on them.
const QString JACK_API = QStringLiteral("JACK Audio Connection Kit");
const test::ClipSpec TONE{.name = QStringLiteral("tom")};

// The ports of this process's JACK client of one direction ("in" or "out"). The layer names its
// client "VESK Vorovera {process id}", and PortAudio numbers the ports of each new stream on from
// the last stream's.
QStringList own_ports(const QString& direction) {
    // The process id and the anchors keep out ports of other clients, including another run of
    // this test. The list is empty until the stream has registered its ports, so callers poll it.
    const QRegularExpression name(
        QStringLiteral("^VESK Vorovera %1:").arg(QCoreApplication::applicationPid()) + direction +
        "_[0-9]+$");
    QProcess lsp;
    lsp.start(QStringLiteral("jack_lsp"), {});
    lsp.waitForFinished(5000);
    QStringList out;
    for (const QString& line : QString::fromUtf8(lsp.readAllStandardOutput()).split('\n'))
        if (name.match(line.trimmed()).hasMatch())
            out << line.trimmed();
    return out;
}

struct BlockRow {
    std::int64_t start;
    std::int64_t frames;
    double peak;
};

// Sorted by start, so a caller can check that a take has no gap or overlap by adding up the
// lengths.
std::vector<BlockRow> blocks_of(Project& project, const std::string& source) {
    std::vector<BlockRow> rows;
    Statement q(connection_of(project),
                "SELECT start, frames, peak FROM blocks WHERE source=? ORDER BY start");
    q.bind(1, source);
    while (q.step())
        rows.push_back({q.column_int64(0), q.column_int64(1), q.column_double(2)});
    return rows;
}

} // namespace

class TestJack : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void device_list_shows_the_server();
    void settings_check_data();
    void settings_check();
    void take_lands_as_contiguous_blocks_data();
    void take_lands_as_contiguous_blocks();
    void full_queue_aborts_the_stream();
    void tone_is_recorded_at_its_level();
    void player_reaches_end_in_time();

private:
    // Valid only between init and cleanup, while scratch_ holds a project.
    Project& project() { return *scratch_->project; }

    // Index into the backend's device list; -1 means the server's device was not found, and init
    // then fails the test.
    int device_ = -1;
    std::optional<test::ScratchProject> scratch_;
    std::string track_;
};

void TestJack::initTestCase() {
    // A skip here skips every test of the class, so a machine without the server reports no
    // failures.
    if (qEnvironmentVariableIsEmpty("VESK_TEST_JACK"))
        QSKIP("no test audio server: test.sh starts jackd with the dummy driver and sets "
              "VESK_TEST_JACK");
    AudioBackend& backend = AudioBackend::instance();
    QVERIFY2(backend.available(), qPrintable(backend.error().value_or(QString())));
    const auto devices = backend.devices();
    const auto apis = backend.host_apis();
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].name == "system" &&
            apis.at(std::size_t(devices[i].host_api)).name == JACK_API)
            device_ = int(i);
}

void TestJack::init() {
    QVERIFY2(device_ >= 0, "the server's device is not listed");
    scratch_.emplace(QStringLiteral("jack.vesk"));
    track_ = scratch_->track();
}

void TestJack::cleanup() {
    // The test's own Recorder and Player are locals and already destroyed here, so nothing still
    // uses the project.
    scratch_.reset();
}

void TestJack::device_list_shows_the_server() {
    const DeviceInfo info = AudioBackend::instance().devices().at(std::size_t(device_));
    QCOMPARE(info.max_input_channels, 2);
    QCOMPARE(info.max_output_channels, 2);
    QCOMPARE(AudioBackend::instance().host_apis().at(std::size_t(info.host_api)).name, JACK_API);
}

void TestJack::settings_check_data() {
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("mono") << 1 << QString();
    QTest::newRow("stereo") << 2 << QString();
    QTest::newRow("more channels than the device has") << 3 << "Invalid number of channels";
}

void TestJack::settings_check() {
    QFETCH(int, channels);
    QFETCH(QString, refusal);
    // An empty refusal means the settings must be accepted. A refusal where none was expected also
    // fails, since its message is compared with the empty string.
    try {
        AudioBackend::instance().check_input_settings(device_, channels, 48000);
        QVERIFY2(refusal.isEmpty(), "accepted");
    } catch (const AudioDeviceError& e) {
        QCOMPARE(e.message(), refusal);
    }
}

void TestJack::take_lands_as_contiguous_blocks_data() {
    QTest::addColumn<bool>("monitor");
    QTest::addColumn<std::int64_t>("block");
    QTest::newRow("input stream") << false << std::int64_t(4800);
    QTest::newRow("full-duplex stream with monitoring") << true << std::int64_t(960);
}

void TestJack::take_lands_as_contiguous_blocks() {
    QFETCH(bool, monitor);
    QFETCH(std::int64_t, block);
    Recorder rec(AudioBackend::instance(), project(), device_, 1, track_, monitor, device_);
    QVERIFY(rec.streaming());
    QTRY_VERIFY_WITH_TIMEOUT(rec.frames() >= 2 * 48000, 15000);
    rec.stop();
    QCOMPARE(rec.error(), std::nullopt);

    const auto rows = blocks_of(project(), rec.source());
    // Two seconds are 96000 frames: at least 20 blocks of 4800, or 100 blocks of 960 with
    // monitoring.
    QVERIFY(rows.size() >= std::size_t(2 * 48000 / block));
    std::int64_t next = 0;
    for (const BlockRow& row : rows) {
        QCOMPARE(row.start, next);
        QCOMPARE(row.frames, block);
        next += row.frames;
    }
    // With every row a full block and the sum equal to the recorder's own count, the take has no
    // lost frames and no short last block.
    QCOMPARE(next, rec.frames());
}

void TestJack::full_queue_aborts_the_stream() {
    Recorder rec(AudioBackend::instance(), project(), device_, 2, track_, true, device_);
    // Another connection takes the write lock, so the writer waits in its next append while
    // 20 ms monitoring buffers fill the queue in about 2 s.
    Database other = connection(project().path());
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write. It must be held until the stream has ended, or the writer would catch up.
    other.exec("BEGIN IMMEDIATE");
    const std::int64_t before = rec.frames();
    QTRY_VERIFY_WITH_TIMEOUT(!rec.streaming(), 10000);
    QCOMPARE(rec.error(), std::optional(QString::fromUtf8(
                              "O disco não acompanhou a gravação. O material já salvo foi "
                              "preservado.")));
    // Releases the lock before stop(), whose draining has to write the queued blocks to the same
    // file.
    other.rollback();
    rec.stop(); // stops and closes the stream its callback aborted, then drains the queue
    // What piled up behind the lock must still be saved: 101 blocks of 960 are 96960 frames, about
    // 2.02 s.
    QVERIFY(rec.frames() >= before + 101 * 960);
    const auto rows = blocks_of(project(), rec.source());
    QCOMPARE(std::int64_t(rows.size()) * 960, rec.frames());
    QCOMPARE(rows.back().start + rows.back().frames, rec.frames());
}

void TestJack::tone_is_recorded_at_its_level() {
    // A tone of peak 0.2 on the timeline, far from the take.
    test::add_source_clip(project(), track_, 0, test::sine(3 * 48000, 1, 440, 48000, 0.2), TONE);

    Recorder rec(AudioBackend::instance(), project(), device_, 1, track_);
    // The recorder's port has to exist before the player starts and both have to exist before
    // jack_connect is called, which needs their exact names.
    QTRY_VERIFY(!own_ports("in").isEmpty());
    Player player(AudioBackend::instance(), project(), 0, 3 * 48000, 1.0, false, device_);
    QTRY_VERIFY(!own_ports("out").isEmpty());
    const QString input = own_ports("in").front();
    const QString output = own_ports("out").front();
    QCOMPARE(QProcess::execute(QStringLiteral("jack_connect"), {output, input}), 0);

    // Half of the tone's peak is enough to show that the signal has arrived. The next wait then
    // records one more second of it, so that whole blocks of tone are stored.
    QTRY_VERIFY_WITH_TIMEOUT(rec.peak() > 0.1, 5000);
    const std::int64_t heard_from = rec.frames();
    QTRY_VERIFY_WITH_TIMEOUT(rec.frames() >= heard_from + 48000, 5000);
    rec.stop();
    player.stop();
    QCOMPARE(rec.error(), std::nullopt);

    double loudest = 0;
    for (const BlockRow& row : blocks_of(project(), rec.source()))
        loudest = std::max(loudest, row.peak);
    // The maximum ignores the silent blocks from before the connection. It must lie between 0.195
    // and 0.205, so a halved or doubled level fails.
    QVERIFY2(std::abs(loudest - 0.2) < 0.005, qPrintable(QString::number(loudest)));
}

void TestJack::player_reaches_end_in_time() {
    test::add_source_clip(project(), track_, 0, test::sine(48000, 1, 440, 48000, 0.2), TONE);

    QElapsedTimer clock;
    clock.start();
    Player player(AudioBackend::instance(), project(), 0, 48000, 1.0, false, device_);
    // Also ends when the player stops early, so a failure shows up in the error and position
    // checks below and not as a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(player.position() == 48000 || !player.alive(), 10000);
    // Taken before waiting for the player to finish, so its shutdown does not count. Opening the
    // stream does, since the clock started before the player was made.
    const double seconds = double(clock.elapsed()) / 1000.0;
    QTRY_VERIFY_WITH_TIMEOUT(!player.alive(), 5000);
    QCOMPARE(player.error(), std::nullopt);
    QCOMPARE(player.position(), std::int64_t(48000));
    // The writes are paced by the device: one second of audio, less what the stream buffers.
    QVERIFY2(seconds > 0.5 && seconds < 3.0, qPrintable(QString::number(seconds)));
}

QTEST_GUILESS_MAIN(TestJack)
#include "project/store_access.h"
#include "test_jack.moc"
