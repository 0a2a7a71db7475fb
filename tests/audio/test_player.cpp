// The player driven through the test device layer, whose output stream records every write and
// can hold writes back so that the test decides when each chunk goes out.

#include "audio/ffmpeg_files.h"
#include "audio/player.h"
#include "audio/render.h"
#include "support/fixtures.h"
#include "test_layer.h"

#include <QElapsedTimer>
#include <QTest>

#include <cmath>
#include <cstring>

using namespace vesk;

namespace {

// Plays a known signal through the player and compares what reached the test stream with the
// frames, chunk sizes, levels and errors expected. Each test starts from a fresh scratch project
// holding one ramp clip and a newly installed device layer. Playback runs on its own thread, so a
// test either waits for alive() to turn false or sets a write limit that parks the thread at a
// known chunk. Limits and failures are set on the layer before the player is built, because its
// stream opens during playback. Results are read from the stream or the player afterwards.
constexpr std::int64_t LENGTH = 10000;

// Frame i of the fixture's clip; never 0, so a gap of silence shows.
float ramp(std::int64_t i) {
    // Frame 0 gives 0.00005 and frame 9999 gives 0.5, so the ramp stays inside the limiter's range
    // at volume 1. QCOMPARE on floats allows about one part in 100000, while neighbouring frames
    // here differ by at least one part in 10000, so a shift of a single frame still fails.
    return float(i + 1) / 20000.0f;
}

// Prefix expected only when the audio service itself cannot load; the layer's own text follows it.
// Failures to open or write are expected without it.
const QString UNAVAILABLE = QString::fromUtf8(
    "O serviço de áudio do sistema não está disponível. Você ainda pode editar e salvar "
    "arquivos. Detalhe: ");

} // namespace

class TestPlayer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void range_in_chunks_data();
    void range_in_chunks();
    void loop_returns_to_changed_start();
    void loop_switched_off_ends_at_end();
    void samples_are_limited_data();
    void samples_are_limited();
    void lowered_background_plays_as_it_exports_data();
    void lowered_background_plays_as_it_exports();
    void stop_gives_up_after_three_seconds();
    void device_that_never_stops_ends_playback();
    void failure_becomes_error_data();
    void failure_becomes_error();
    void output_on_the_given_backend();

private:
    // Adds a clip of `value` (or the ramp when absent) of `length` frames at `at`.
    void add_clip(std::int64_t at, std::int64_t length, std::optional<float> value);
    // Valid only between init() and cleanup(), since it dereferences scratch_.
    Project& project() { return *scratch_->project; }

    // Optional so that each test can build a new project and drop the old one.
    std::optional<test::ScratchProject> scratch_;
    // Holding a share here keeps the recorded streams readable after the player has finished with
    // them.
    std::shared_ptr<TestLayer> layer_;
};

void TestPlayer::init() {
    scratch_.emplace(QStringLiteral("play.vesk"));
    layer_ = TestLayer::install();
    add_clip(0, LENGTH, std::nullopt);
}

void TestPlayer::cleanup() {
    scratch_.reset();
}

// The clip is mono, and playback puts the same samples in both output channels. Clips add up where
// they overlap, so a second call at the same place doubles the level.
void TestPlayer::add_clip(std::int64_t at, std::int64_t length, std::optional<float> value) {
    AudioBuffer audio(length, 1);
    for (std::int64_t i = 0; i < length; ++i)
        audio.at(i, 0) = value ? *value : ramp(i);
    test::add_source_clip(project(), scratch_->track(), at, audio, {.name = QStringLiteral("c")});
}

void TestPlayer::range_in_chunks_data() {
    QTest::addColumn<std::int64_t>("start");
    QTest::addColumn<std::int64_t>("end");
    QTest::addColumn<std::vector<long>>("writes");
    QTest::newRow("under one chunk")
        << std::int64_t(100) << std::int64_t(1100) << std::vector<long>{1000};
    // 4096 is exactly two chunks of 2048, so no empty third write may follow.
    QTest::newRow("whole chunks") << std::int64_t(0) << std::int64_t(4096)
                                  << std::vector<long>{2048, 2048};
    // 5000 frames make two chunks of 2048 and a rest of 904; the odd start shows that chunks count
    // from the start of the range, not from frame 0.
    QTest::newRow("short last chunk")
        << std::int64_t(7) << std::int64_t(5007) << std::vector<long>{2048, 2048, 904};
}

void TestPlayer::range_in_chunks() {
    QFETCH(std::int64_t, start);
    QFETCH(std::int64_t, end);
    QFETCH(std::vector<long>, writes);
    Player player(AudioBackend::instance(), project(), start, end);
    QTRY_VERIFY(!player.alive());
    QCOMPARE(player.error(), std::nullopt);
    QCOMPARE(player.position(), end);
    auto stream = layer_->last_stream();
    QCOMPARE(stream->kind(), TestStream::Kind::Output);
    QCOMPARE(stream->rate(), 48000.0);
    QCOMPARE(stream->write_sizes(), writes);
    QVERIFY(stream->closed());
    const AudioBuffer out = stream->written();
    QCOMPARE(out.frames, end - start);
    for (std::int64_t f = 0; f < out.frames; ++f) {
        QCOMPARE(out.at(f, 0), ramp(start + f));
        QCOMPARE(out.at(f, 1), ramp(start + f));
    }
}

void TestPlayer::loop_returns_to_changed_start() {
    // One write passes and the next is held, so the new loop start arrives while the first pass is
    // still unfinished.
    layer_->set_write_limit(1);
    Player player(AudioBackend::instance(), project(), 0, 3000, 1.0, true, 1);
    auto stream = layer_->wait_stream();
    QVERIFY(stream);
    QCOMPARE(stream->output_device(), std::optional<int>(1));
    QVERIFY(stream->wait_writes(1));
    player.set_loop_start(1000); // the first pass still runs from 0
    stream->set_write_limit(4);
    QVERIFY(stream->wait_writes(4));
    // Lifting the limit frees a write that may be held; otherwise stop() would wait on it.
    stream->set_write_limit(-1);
    player.stop();
    QVERIFY(!player.alive());

    const std::vector<long> sizes = stream->write_sizes();
    // More chunks may go out between lifting the limit and stopping, so only the first four are
    // fixed. The first pass gives 2048 and 952; each later one runs from 1000 to 3000, and its
    // 2000 frames fit in one chunk.
    QCOMPARE(std::vector<long>(sizes.begin(), sizes.begin() + 4),
             (std::vector<long>{2048, 952, 2000, 2000}));
    // After frame 2999 comes frame 1000, with nothing between.
    const AudioBuffer out = stream->written();
    QCOMPARE(out.at(2999, 0), ramp(2999));
    QCOMPARE(out.at(3000, 0), ramp(1000));
    QCOMPARE(out.at(4999, 0), ramp(2999));
    QCOMPARE(out.at(5000, 0), ramp(1000));
    QVERIFY(player.position() <= player.end());
}

void TestPlayer::loop_switched_off_ends_at_end() {
    layer_->set_write_limit(3); // 0..2048, 2048..3000, then 0..2048 again
    Player player(AudioBackend::instance(), project(), 0, 3000, 1.0, true);
    auto stream = layer_->wait_stream();
    QVERIFY(stream->wait_writes(3));
    // The second pass cannot get beyond frame 2048 until the limit is lifted, so the loop is off
    // before its end is reached. That pass still plays through to 3000 instead of stopping at
    // once.
    player.set_loop(false);
    stream->set_write_limit(-1);
    QTRY_VERIFY(!player.alive());
    QCOMPARE(player.position(), std::int64_t(3000));
    QCOMPARE(stream->write_sizes(), (std::vector<long>{2048, 952, 2048, 952}));
}

void TestPlayer::samples_are_limited_data() {
    QTest::addColumn<float>("value");
    QTest::addColumn<double>("volume");
    QTest::addColumn<bool>("doubled"); // a second clip of the same value overlaps the first
    QTest::addColumn<float>("heard");
    QTest::newRow("volume pushes above 1") << 0.8f << 2.0 << false << 1.0f;
    QTest::newRow("volume pushes below -1") << -0.8f << 2.0 << false << -1.0f;
    QTest::newRow("overlapping clips sum above 1") << 0.8f << 1.0 << true << 1.0f;
    // The sum is 1.6 and half of it is 0.8. Limiting before the volume would give 0.5, so this row
    // fixes the order: sum, volume, limit.
    QTest::newRow("volume brings the sum back") << 0.8f << 0.5 << true << 0.8f;
    QTest::newRow("within range untouched") << 0.3f << 2.0 << false << 0.6f;
}

void TestPlayer::samples_are_limited() {
    QFETCH(float, value);
    QFETCH(double, volume);
    QFETCH(bool, doubled);
    QFETCH(float, heard);
    // Beyond the ramp clip, which ends at frame 10000, so only the clips added here are heard.
    const std::int64_t at = 20000;
    add_clip(at, 500, value);
    if (doubled)
        add_clip(at, 500, value);
    Player player(AudioBackend::instance(), project(), at, at + 500, volume);
    QTRY_VERIFY(!player.alive());
    const AudioBuffer out = layer_->last_stream()->written();
    QCOMPARE(out.frames, std::int64_t(500));
    for (float sample : out.samples)
        QCOMPARE(sample, heard);
}

void TestPlayer::lowered_background_plays_as_it_exports_data() {
    QTest::addColumn<std::int64_t>("start");
    QTest::newRow("from the start") << std::int64_t(0);
    // Chunks that never meet the export's seconds, and a start inside the release.
    QTest::newRow("from within the release") << std::int64_t(48000 * 2 + 777);
}

void TestPlayer::lowered_background_plays_as_it_exports() {
    QFETCH(std::int64_t, start);
    const std::int64_t rate = 48000, end = rate * 4;
    // A voice from 1 s to 2 s over a tone on a background track, for four seconds.
    AudioBuffer voice(rate, 1);
    // A sawtooth that climbs from 0.00003 to 0.3 every 10000 frames.
    for (std::int64_t i = 0; i < rate; ++i)
        voice.at(i, 0) = 0.3f * ramp(i % 10000) / ramp(9999);
    // Removes the ramp clip from init(), which would otherwise sound over the first 10000 frames.
    project().state()["clips"] = Json::array();
    test::add_source_clip(project(), scratch_->track(), rate, voice, {.block = 4800});
    Json music = Project::new_track(QStringLiteral("Música"));
    music["background"] = true;
    // Copied before the track is moved into the document, after which music can no longer be
    // relied on.
    const std::string music_id = music["id"];
    project().doc().tracks().add(std::move(music));
    test::add_source_clip(project(), music_id, 0, test::sine(end, 2, 440, double(rate), 0.3),
                          {.block = 4800});

    Player player(AudioBackend::instance(), project(), start, end);
    QTRY_VERIFY(!player.alive());
    QCOMPARE(player.error(), std::nullopt);
    const AudioBuffer heard = layer_->last_stream()->written();

    const QString wav = scratch_->dir.filePath(QStringLiteral("mix.wav"));
    const std::atomic<bool> cancel{false};
    // The export covers the whole four seconds even when playback starts later, so the comparison
    // below skips its first start frames.
    render(project().path(), project().state(), wav, 0, end, cancel, {});
    SoundFile file = SoundFile::open(wav);
    AudioBuffer exported;
    QCOMPARE(file.read(exported, end), end);
    // Must hold before the byte comparison: a failed QCOMPARE leaves the function, so memcmp never
    // reads past the exported frames.
    QCOMPARE(heard.frames, end - start);
    // Compares bytes, with no tolerance: playback and export must produce identical floats
    // wherever playback begins.
    QCOMPARE(std::memcmp(heard.samples.data(), exported.row(start),
                         heard.samples.size() * sizeof(float)),
             0);
    // Under the voice the tone is 12 dB down: the samples compared carry the background's curve.
    const AudioBuffer tone = test::sine(end, 1, 440, double(rate), 0.3);
    double lowered = 0, full = 0;
    // Measures from 1.2 s to 2 s, leaving out the first 0.2 s of the voice while the tone is still
    // being lowered. Taking the voice away from the mix leaves only the lowered tone.
    for (std::int64_t f = rate * 6 / 5; f < 2 * rate; ++f) {
        lowered += std::pow(double(exported.at(f, 1)) - double(voice.at(f - rate, 0)), 2);
        full += std::pow(double(tone.at(f, 0)), 2);
    }
    // A ratio of summed squares, hence 10 times the logarithm: 12 dB down is about 0.063 of the
    // energy, or a quarter of the amplitude.
    QVERIFY2(std::fabs(10 * std::log10(lowered / full) + 12) < 0.1,
             qPrintable(QString::number(10 * std::log10(lowered / full))));
}

void TestPlayer::stop_gives_up_after_three_seconds() {
    layer_->set_write_limit(0); // the device does not take the first chunk
    Player player(AudioBackend::instance(), project(), 0, LENGTH);
    auto stream = layer_->wait_stream();
    // The thread must already be inside the write; a stop requested earlier could end it before it
    // touches the device, and stop() would then return normally.
    QTRY_COMPARE(stream->held_writes(), 1);
    QElapsedTimer clock;
    clock.start();
    try {
        player.stop();
        QFAIL("stop returned");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QString::fromUtf8("O dispositivo de saída ainda não respondeu. "
                                                "Aguarde antes de fechar o projeto."));
    }
    // The 100 ms below three seconds allow for timer inaccuracy.
    QVERIFY(clock.elapsed() >= 2900);
    QVERIFY(player.alive());
    stream->set_write_limit(-1); // the device returns; the stop flag ends the thread
    QTRY_VERIFY(!player.alive());
    // The held chunk completes once released and counts as played; no second one follows.
    QCOMPARE(player.position(), std::int64_t(2048));
    QVERIFY(stream->closed());
    // With the thread ended, a repeated stop() must return without throwing.
    player.stop();
}

void TestPlayer::device_that_never_stops_ends_playback() {
    layer_->set_hang_stop(true); // the device takes every write but never answers a stop
    Player player(AudioBackend::instance(), project(), 0, LENGTH);
    QTRY_VERIFY_WITH_TIMEOUT(!player.alive(), STREAM_ANSWER_LIMIT.count() + 3000);
    QCOMPARE(player.error(), std::optional(DeviceNotResponding().message()));
    // Every frame was written before the stop went unanswered, so the position is the end despite
    // the error.
    QCOMPARE(player.position(), LENGTH);
    player.stop(); // the thread has ended: nothing to wait for
    layer_->set_hang_stop(false);
    // The backend instance is shared between tests, so the stream left hanging must be gone before
    // the next one starts.
    QTRY_COMPARE(AudioBackend::instance().open_streams(), 0);
}

void TestPlayer::failure_becomes_error_data() {
    QTest::addColumn<QString>("refuse_load");
    QTest::addColumn<QString>("refuse_open");
    QTest::addColumn<QString>("fail_writes");
    QTest::addColumn<QString>("error");
    QTest::newRow("audio service unavailable")
        << "Could not connect to the sound server"
        << ""
        << "" << UNAVAILABLE + "Could not connect to the sound server";
    QTest::newRow("output cannot open") << ""
                                        << "Invalid device"
                                        << ""
                                        << "Invalid device";
    QTest::newRow("device fails during a write") << ""
                                                 << ""
                                                 << "Device unavailable"
                                                 << "Device unavailable";
}

void TestPlayer::failure_becomes_error() {
    QFETCH(QString, refuse_load);
    QFETCH(QString, refuse_open);
    QFETCH(QString, fail_writes);
    QFETCH(QString, error);
    // Replaces the layer from init(), because a refusal to load can only be given at installation.
    layer_ = TestLayer::install(refuse_load);
    layer_->set_refuse_open(refuse_open);
    layer_->set_fail_writes(fail_writes);
    Player player(AudioBackend::instance(), project(), 0, LENGTH);
    // The constructor does not throw for these failures; they show up in error() once the thread
    // has ended.
    QTRY_VERIFY(!player.alive());
    QCOMPARE(player.error(), std::optional(error));
    for (const auto& stream : layer_->streams())
        QVERIFY(stream->closed());
}

// Playback opens its output on the backend it is handed, never on the program's.
void TestPlayer::output_on_the_given_backend() {
    auto own = std::make_shared<TestLayer>();
    // The backend obtains its layer through this factory, which hands out the same object the test
    // inspects.
    AudioBackend backend([own]() -> std::shared_ptr<DeviceLayer> { return own; });
    {
        // The inner scope destroys the player before its backend is asked for streams still open.
        Player player(backend, project(), 0, 3000);
        QTRY_VERIFY(!player.alive());
        QCOMPARE(player.error(), std::nullopt);
        QCOMPARE(player.position(), std::int64_t(3000));
        QCOMPARE(own->streams().size(), std::size_t(1));
        QCOMPARE(layer_->streams().size(), std::size_t(0));
    }
    QCOMPARE(backend.open_streams(), 0);
}

// Runs under a QCoreApplication without a GUI. The moc include after it is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPlayer)
#include "test_player.moc"
