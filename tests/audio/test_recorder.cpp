// The recorder driven through the test device layer: what a take keeps, and how each kind of
// trouble ends it without losing what was already written.

#include "feed.h"
#include "audio/recorder.h"
#include "support/file_system.h"
#include "support/fixtures.h"
#include "test_layer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <chrono>
#include <semaphore>
#include <thread>

using namespace vesk;

namespace {

// These three texts are compared whole with rec.error(), so a change of wording, accents or
// punctuation in the recorder's messages has to be made here as well.
const QString LOST = QString::fromUtf8(
    "A captura perdeu amostras. A gravação foi interrompida para preservar o material válido.");
const QString FULL =
    QString::fromUtf8("O disco não acompanhou a gravação. O material já salvo foi preservado.");
const QString DISK =
    QString::fromUtf8("Espaço em disco insuficiente. Reserva de segurança: 100 MB.");

// What the project file holds for one source. A frames value of -1 means that no such row exists,
// which keeps a missing source apart from an empty take, whose count is 0.
struct SourceRow {
    std::int64_t frames = -1;
    std::int64_t blocks = 0;
    bool pending = false;
};

// Reads through a connection of its own, so it sees only what the writer has committed, not what
// the recorder merely counts in memory. An unknown source returns the defaults, without counting
// its blocks.
SourceRow source_row(const QString& path, const std::string& source) {
    Database db = connection(path);
    SourceRow row;
    {
        Statement q(db, "SELECT frames, pending IS NOT NULL FROM sources WHERE id=?");
        q.bind(1, source);
        if (!q.step())
            return row;
        row.frames = q.column_int64(0);
        row.pending = q.column_int64(1) != 0;
    }
    Statement q(db, "SELECT count(*) FROM blocks WHERE source=?");
    q.bind(1, source);
    // count(*) yields one row even when nothing matches, so the result of this step needs no test.
    q.step();
    row.blocks = q.column_int64(0);
    return row;
}

// Another connection holding the project file's write lock, on a thread of its own, until
// release() or until `limit` has passed: a writer that is held up for real.
class WriteLock {
public:
    // The constructor returns only once the thread holds the lock, so a buffer delivered after it
    // is sure to meet a blocked writer. If nobody calls release(), the wait ends after `limit` and
    // the rollback frees the file.
    WriteLock(const QString& path, std::chrono::milliseconds limit)
        : thread_([this, path, limit] {
              Database db = connection(path);
              // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would leave it free
              // until the first write, and this transaction writes nothing.
              db.exec("BEGIN IMMEDIATE");
              held_.release();
              (void)release_.try_acquire_for(limit);
              db.rollback();
          }) {
        held_.acquire();
    }
    // Destroying a std::thread that is still joinable ends the program, so the join has to happen
    // even when a check returns early from the test.
    ~WriteLock() { release(); }
    // Joining means the rollback is done by the time this returns. After the join the thread is no
    // longer joinable, so the destructor's second call does nothing.
    void release() {
        if (!thread_.joinable())
            return;
        release_.release();
        thread_.join();
    }

private:
    std::binary_semaphore held_{0};
    std::binary_semaphore release_{0};
    // Declared last because members are built in order of declaration: the thread uses both
    // semaphores as soon as it starts.
    std::thread thread_;
};

} // namespace

// Each test drives a Recorder by hand: the test layer's stream delivers buffers as a device would,
// and the outcome is read from the recorder, the stream and the project file. Qt Test runs init()
// and cleanup() around every test and every data row, so none sees another's project. A slot
// ending in _data supplies the rows for the slot of the same name. The recorder's writer works on
// its own thread, so counts are checked after stop() or after a wait for the writer.
class TestRecorder : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void take_lands_in_the_file();
    void block_size_follows_rate_data();
    void block_size_follows_rate();
    void monitoring_data();
    void monitoring();
    void pause_measures_but_keeps_nothing();
    void lost_samples_end_the_take_data();
    void lost_samples_end_the_take();
    void slow_writer_fills_the_queue();
    void writer_failure_aborts_the_next_callback();
    void low_disk_ends_the_take();
    void stream_that_cannot_open_data();
    void stream_that_cannot_open();
    void failed_stream_stop_still_drains();
    void stream_that_never_stops_is_let_go();
    void stream_on_the_given_backend_data();
    void stream_on_the_given_backend();

private:
    Project& project() { return *scratch_->project; }

    std::optional<test::ScratchProject> scratch_;
    std::shared_ptr<TestLayer> layer_;
    std::string track_;
};

// The layer is installed before a test builds its recorder, so that AudioBackend::instance() opens
// its streams there and last_stream() can find them.
void TestRecorder::init() {
    scratch_.emplace(QStringLiteral("take.vesk"));
    track_ = scratch_->track();
    layer_ = TestLayer::install();
}

void TestRecorder::cleanup() {
    scratch_.reset();
}

void TestRecorder::take_lands_in_the_file() {
    // A clip already on the timeline: the take goes after it.
    test::add_source_clip(project(), track_, 500, 1000, 0.1f, {.name = QStringLiteral("antes")});

    Recorder rec(AudioBackend::instance(), project(), 0, 2, track_);
    auto stream = layer_->last_stream();
    QVERIFY(stream->active());
    std::vector<AudioBuffer> sent;
    // Full, short, full again and a single frame: a slot must carry each buffer's own length, not
    // the block size. The sine level rises from 0.30 to 0.33 by buffer, so two buffers swapped
    // would show in the comparison below.
    for (long n : {4800L, 100L, 4800L, 1L}) {
        sent.push_back(test::sine(n, 2, 440, 48000, 0.3 + 0.01 * double(sent.size())));
        sent.back().at(0, 1) = -0.5f; // the right channel differs from the left
        QVERIFY(stream->deliver(sent.back()));
    }
    rec.stop();
    QVERIFY(stream->closed());

    const std::int64_t total = 4800 + 100 + 4800 + 1;
    QCOMPARE(rec.frames(), total);
    const SourceRow row = source_row(project().path(), rec.source());
    QCOMPARE(row.frames, total);
    // One block is stored for each buffer delivered, whatever its length.
    QCOMPARE(row.blocks, std::int64_t(4));
    std::vector<float> expected;
    for (const auto& b : sent)
        expected.insert(expected.end(), b.samples.begin(), b.samples.end());
    // Compared with ==, without tolerance: samples must come back from the file bit for bit,
    // interleaved as they were sent.
    QVERIFY(project().read_source(rec.source(), 0, total).samples == expected);

    // The clip appears only with this call. The earlier one starts at 500 and lasts 1000, so the
    // take begins at 500 + 1000 = 1500.
    project().finish_source(rec.source());
    const Json& clip = project().state()["clips"].back();
    QCOMPARE(clip["at"].get<std::int64_t>(), std::int64_t(1500));
    QCOMPARE(clip["length"].get<std::int64_t>(), total);
    QCOMPARE(clip["track"].get<std::string>(), track_);
    QCOMPARE(clip["name"].get<std::string>(), std::string("Gravação"));
}

// A take uses a tenth of a second per block (48000 / 10 = 4800), and monitoring a fiftieth (48000
// / 50 = 960) to keep the delay short. At 8000 the fiftieth would be 160, which is raised to the
// floor of 256; the tenth, 800, is already above it.
void TestRecorder::block_size_follows_rate_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("monitor");
    QTest::addColumn<long>("block");
    QTest::newRow("48000") << 48000 << false << 4800L;
    QTest::newRow("48000 monitor") << 48000 << true << 960L;
    QTest::newRow("44100") << 44100 << false << 4410L;
    QTest::newRow("44100 monitor") << 44100 << true << 882L;
    QTest::newRow("96000") << 96000 << false << 9600L;
    QTest::newRow("96000 monitor") << 96000 << true << 1920L;
    QTest::newRow("8000 at the floor") << 8000 << false << 800L;
    QTest::newRow("8000 monitor at the floor") << 8000 << true << 256L;
}

void TestRecorder::block_size_follows_rate() {
    QFETCH(int, rate);
    QFETCH(bool, monitor);
    QFETCH(long, block);
    // The recorder takes its rate from the project when it is built, so the rate is set first.
    project().state()["rate"] = rate;
    project().save();
    Recorder rec(AudioBackend::instance(), project(), 0, 1, track_, monitor, 1);
    auto stream = layer_->last_stream();
    QCOMPARE(stream->kind(), monitor ? TestStream::Kind::Duplex : TestStream::Kind::Input);
    QCOMPARE(stream->block(), block);
    QCOMPARE(stream->rate(), double(rate));
    QCOMPARE(stream->channels(), 1);
    // Output device 1 is passed in both cases, but must reach the stream only when monitoring asks
    // for a duplex one.
    QCOMPARE(stream->output_device(), monitor ? std::optional<int>(1) : std::nullopt);
    // A full block fits the queue's slots.
    QVERIFY(test::Feed(stream).level(0.25f));
    rec.stop();
    QCOMPARE(rec.frames(), std::int64_t(block));
}

void TestRecorder::monitoring_data() {
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<float>("left");
    QTest::addColumn<float>("right");
    // Input frames are (0.4, 0.8) for stereo and 0.4 for mono.
    QTest::newRow("mono on both sides, halved") << 1 << false << 0.2f << 0.2f;
    QTest::newRow("stereo keeps its sides") << 2 << false << 0.2f << 0.4f;
    QTest::newRow("heard while paused") << 1 << true << 0.2f << 0.2f;
}

// The output is checked as two channels even for mono input, where the one channel goes to both
// sides. Each side carries half the input: 0.4 becomes 0.2 and 0.8 becomes 0.4.
void TestRecorder::monitoring() {
    QFETCH(int, channels);
    QFETCH(bool, paused);
    QFETCH(float, left);
    QFETCH(float, right);
    Recorder rec(AudioBackend::instance(), project(), 0, channels, track_, true);
    if (paused)
        rec.pause();
    AudioBuffer input(960, channels);
    for (std::int64_t f = 0; f < input.frames; ++f)
        for (int c = 0; c < channels; ++c)
            input.at(f, c) = 0.4f * float(c + 1);
    auto stream = layer_->last_stream();
    QVERIFY(stream->deliver(input));
    const AudioBuffer out = stream->last_output();
    QCOMPARE(out.frames, std::int64_t(960));
    for (std::int64_t f = 0; f < out.frames; ++f) {
        QCOMPARE(out.at(f, 0), left);
        QCOMPARE(out.at(f, 1), right);
    }
    // The buffer whose capture aborts the stream is still heard.
    QVERIFY(!stream->deliver(input, {.input_overflow = true}));
    QCOMPARE(stream->last_output().at(959, 1), right);
    rec.stop();
}

// Three buffers go in, before, during and after the pause, and two must come out. The paused one
// still moves the peak and the callback time, which show that the device is alive.
void TestRecorder::pause_measures_but_keeps_nothing() {
    Recorder rec(AudioBackend::instance(), project(), 0, 1, track_);
    test::Feed feed(layer_->last_stream(), &rec);
    QVERIFY(feed.level(0.3f));
    // The writer stores the buffer on its own thread; without this wait frames() could still read
    // 0.
    QVERIFY(feed.written());
    QCOMPARE(rec.frames(), std::int64_t(4800));

    rec.pause();
    const double before = rec.last_callback();
    QTest::qWait(5); // so that the clock has moved
    QVERIFY(feed.level(-0.6f));
    // The peak is a magnitude, so -0.6 reads as 0.6. The expected value is widened from float
    // because 0.6 as a double differs by more than QCOMPARE tolerates.
    QCOMPARE(rec.peak(), double(0.6f));
    QVERIFY(rec.last_callback() > before);
    QCOMPARE(rec.queued(), std::size_t(0)); // dropped, not queued

    rec.resume();
    QVERIFY(feed.level(0.1f));
    rec.stop();
    // 4800 before the pause and 4800 after it, joined without a gap for the paused buffer.
    QCOMPARE(rec.frames(), std::int64_t(9600));
    QCOMPARE(source_row(project().path(), rec.source()).frames, std::int64_t(9600));
}

void TestRecorder::lost_samples_end_the_take_data() {
    QTest::addColumn<bool>("overflow");
    QTest::newRow("input overflow") << true;
    QTest::newRow("input underflow") << false;
}

void TestRecorder::lost_samples_end_the_take() {
    QFETCH(bool, overflow);
    Recorder rec(AudioBackend::instance(), project(), 0, 1, track_);
    auto stream = layer_->last_stream();
    test::Feed feed(stream);
    QVERIFY(feed.level(0.2f, 2));
    // Exactly one of the two flags is set in each row, so each is shown to end the take by itself.
    const CallbackStatus status{overflow, !overflow};
    QVERIFY(!feed.level(0.9f, 1, status));
    QVERIFY(!stream->active());
    // The error can be read before stop(), as soon as the callback has refused the buffer.
    QCOMPARE(rec.error(), std::optional(LOST));
    QCOMPARE(rec.peak(), double(0.9f)); // measured before the flags are tested
    rec.stop();
    QVERIFY(stream->closed());
    QCOMPARE(rec.frames(), std::int64_t(9600)); // the flagged buffer is not kept
    QCOMPARE(source_row(project().path(), rec.source()).frames, std::int64_t(9600));
}

// Fills the queue to its exact limit. The writer must first be stuck with one buffer in hand;
// otherwise it would go on emptying slots and the count of 100 would depend on timing.
void TestRecorder::slow_writer_fills_the_queue() {
    Recorder rec(AudioBackend::instance(), project(), 0, 1, track_);
    auto stream = layer_->last_stream();
    // The writer waits in its first append.
    WriteLock lock(project().path(), std::chrono::seconds(10));
    test::Feed feed(stream);
    QVERIFY(feed.level(0.1f));
    QTRY_COMPARE(rec.queued(), std::size_t(0)); // taken by the writer, which is now held

    QVERIFY(feed.level(0.1f, 100));
    QCOMPARE(rec.queued(), std::size_t(100));
    QVERIFY(!feed.level(0.1f)); // the 101st waiting buffer
    QCOMPARE(rec.error(), std::optional(FULL));
    // The writer holds one buffer but has not stored it, and frames() counts only stored audio.
    QCOMPARE(rec.frames(), std::int64_t(0));

    // The lock goes first because stop() waits for the writer to drain the queue, which it cannot
    // do while the file is locked.
    lock.release();
    rec.stop();
    QCOMPARE(rec.error(), std::optional(FULL));
    QCOMPARE(rec.frames(), std::int64_t(101 * 4800)); // the held one and the 100 queued
    QCOMPARE(source_row(project().path(), rec.source()).blocks, std::int64_t(101));
}

void TestRecorder::writer_failure_aborts_the_next_callback() {
    Recorder rec(AudioBackend::instance(), project(), 0, 1, track_);
    test::Feed feed(layer_->last_stream(), &rec);
    QVERIFY(feed.level(0.1f));
    QVERIFY(feed.written());

    // The source row vanishes under the writer: its next append fails.
    {
        // The first buffer is already stored, so this delete does not compete with the writer for
        // the file.
        Database other = connection(project().path());
        Statement(other, "DELETE FROM sources WHERE id=?").bind(1, rec.source()).run();
        other.commit();
    }
    // Still accepted: the callback only queues the buffer, and the failure comes later, on the
    // writer's thread.
    QVERIFY(feed.level(0.1f));
    QVERIFY(!feed.written()); // the writer failed on it
    QVERIFY(rec.failed());
    QVERIFY(rec.error()->contains(QString::fromStdString(rec.source())));

    // The next callback notices the failure and refuses the buffer before queuing it, so none is
    // left waiting for a writer that has ended.
    QVERIFY(!feed.level(0.1f));
    QCOMPARE(rec.queued(), std::size_t(0));
    rec.stop();
    QCOMPARE(rec.frames(), std::int64_t(4800));
}

void TestRecorder::low_disk_ends_the_take() {
    // A volume of 102 MB lies just above the 100 MB reserve, so little filling is needed. Where it
    // cannot be set up, the test is skipped rather than failed.
    test::SmallVolume disk(scratch_->dir.filePath("disk"), "102m");
    if (!disk.refusal().isEmpty())
        QSKIP(qPrintable(disk.refusal()));
    // The project made by init() is swapped for one on the small volume, and the track id is
    // renewed because it belongs to the project.
    project().close();
    scratch_->project = std::make_unique<Project>(scratch_->dir.filePath("disk/take.vesk"));
    track_ = scratch_->track();
    // Room for about ten stereo buffers before the reserve is reached.
    QVERIFY(disk.leave(Recorder::DISK_RESERVE + 400 * 1024));

    Recorder rec(AudioBackend::instance(), project(), 0, 2, track_);
    auto stream = layer_->last_stream();
    // Counts accepted buffers only. The loop's cap of 60, about 6 s, ends the test even if the
    // recorder never refuses one.
    int delivered = 0;
    // Buffers at the device's pace: 100 ms of audio every 100 ms.
    while (delivered < 60 && stream->deliver(test::constant(4800, 2, 0.25f))) {
        ++delivered;
        QTest::qWait(100);
    }
    rec.stop();
    QCOMPARE(rec.error(), std::optional(DISK));
    // Within about 2 s of audio, and what was written before stays.
    QVERIFY2(delivered <= 30, qPrintable(QString::number(delivered)));
    QVERIFY(rec.frames() >= 4800);
    const SourceRow row = source_row(project().path(), rec.source());
    QCOMPARE(row.frames, rec.frames());
    // Running out of space leaves the source pending, so the take can still be finished into a
    // clip of the length that was saved.
    QVERIFY(row.pending);
    project().finish_source(rec.source());
    QCOMPARE(project().state()["clips"].back()["length"].get<std::int64_t>(), rec.frames());
    // `disk` is local and goes away when this function ends, before cleanup() runs, so the project
    // on it has to be closed here.
    project().close();
    scratch_->project.reset();
}

void TestRecorder::stream_that_cannot_open_data() {
    QTest::addColumn<bool>("at_start");
    QTest::newRow("open refused") << false;
    QTest::newRow("start refused") << true;
}

// The constructor throws in both rows, yet the source row it had already made stays: pending, with
// the clip's name and track, zero frames and no blocks.
void TestRecorder::stream_that_cannot_open() {
    QFETCH(bool, at_start);
    const QString text = QStringLiteral("Device unavailable");
    if (at_start)
        layer_->set_refuse_start(text);
    else
        layer_->set_refuse_open(text);
    try {
        Recorder rec(AudioBackend::instance(), project(), 0, 1, track_);
        QFAIL("the recorder was made");
    } catch (const AudioDeviceError& e) {
        QCOMPARE(e.message(), text);
    }
    // A refused start comes after a successful open, so the opened stream must have been closed on
    // the way out.
    if (at_start)
        QVERIFY(layer_->last_stream()->closed());

    // No recorder exists to give the source's id, so it is taken from the table, which must hold
    // exactly one row.
    Statement q(connection_of(project()), "SELECT id, pending, frames FROM sources");
    QVERIFY(q.step());
    const std::string id = q.column_text(0);
    const Json pending = parse_json(q.column_text(1));
    QCOMPARE(pending["name"].get<std::string>(), std::string("Gravação"));
    QCOMPARE(pending["track"].get<std::string>(), track_);
    QCOMPARE(q.column_int64(2), std::int64_t(0));
    QVERIFY(!q.step());
    QCOMPARE(source_row(project().path(), id).blocks, std::int64_t(0));

    // The writer's connection is gone: closing the project leaves no write-ahead log behind.
    project().close();
    QVERIFY(!QFile::exists(project().path() + "-wal"));
    scratch_->project.reset();
}

void TestRecorder::failed_stream_stop_still_drains() {
    Recorder rec(AudioBackend::instance(), project(), 0, 1, track_);
    auto stream = layer_->last_stream();
    // No release() here: the lock lapses by itself after 300 ms, while stop() is waiting for the
    // writer.
    WriteLock lock(project().path(), std::chrono::milliseconds(300)); // keeps buffers queued
    QVERIFY(test::Feed(stream).level(0.1f, 3));
    layer_->set_refuse_stop(QStringLiteral("Internal PortAudio error"));
    // The device's error is raised only after the queue has drained, so all three buffers, 14400
    // frames, are in the count that follows.
    QVERIFY_THROWS_EXCEPTION(AudioDeviceError, rec.stop());
    QCOMPARE(rec.frames(), std::int64_t(3 * 4800));
    QVERIFY(stream->closed());
    rec.stop(); // the owner tries again: the stream is already closed, so this one returns
}

// Here stop() gives up on the device after STREAM_ANSWER_LIMIT and reports it through error()
// instead of throwing. The extra 1000 ms is slack for a loaded machine.
void TestRecorder::stream_that_never_stops_is_let_go() {
    Recorder rec(AudioBackend::instance(), project(), 0, 1, track_);
    auto stream = layer_->last_stream();
    QVERIFY(test::Feed(stream, &rec).level(0.1f, 2));
    layer_->set_hang_stop(true); // a device whose sound server has gone
    QElapsedTimer waited;
    waited.start();
    rec.stop(); // the take is over without a failure of its own to raise
    QVERIFY2(waited.elapsed() < STREAM_ANSWER_LIMIT.count() + 1000,
             qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(rec.error(), std::optional(DeviceNotResponding().message()));
    QCOMPARE(rec.frames(), std::int64_t(2 * 4800));

    // The device calls back once more: the recorder, which its owner may destroy now, is not
    // reached.
    QVERIFY(!stream->deliver(test::constant(4800, 1, 0.9f)));
    // The late buffer is at 0.9, so a peak still at 0.1 shows that the callback no longer touches
    // the recorder.
    QCOMPARE(rec.peak(), 0.1f);
    QCOMPARE(rec.queued(), std::size_t(0));

    // The stream let go counts as open until the device answers at last.
    QCOMPARE(AudioBackend::instance().open_streams(), 1);
    layer_->set_hang_stop(false);
    // Polled, because the stream is closed at some moment after the device answers, not by the
    // line above.
    QTRY_COMPARE(AudioBackend::instance().open_streams(), 0);
    QVERIFY(stream->closed());
}

void TestRecorder::stream_on_the_given_backend_data() {
    QTest::addColumn<bool>("monitor");
    QTest::newRow("take") << false;
    QTest::newRow("take with monitoring") << true;
}

// The take opens its stream on the backend it is handed, never on the program's.
void TestRecorder::stream_on_the_given_backend() {
    QFETCH(bool, monitor);
    // A second layer beside the one installed by init(). One stream here and none there shows
    // which backend the recorder used.
    auto own = std::make_shared<TestLayer>();
    AudioBackend backend([own]() -> std::shared_ptr<DeviceLayer> { return own; });
    {
        Recorder rec(backend, project(), 0, 1, track_, monitor, 1);
        QCOMPARE(own->streams().size(), std::size_t(1));
        QCOMPARE(layer_->streams().size(), std::size_t(0));
        const long block = Recorder::block_frames(48000, monitor);
        QVERIFY(own->last_stream()->deliver(test::constant(block, 1, 0.25f)));
        rec.stop();
        QCOMPARE(rec.frames(), std::int64_t(block));
    }
    // Counted outside the block, once the recorder has been destroyed.
    QCOMPARE(backend.open_streams(), 0);
}

QTEST_GUILESS_MAIN(TestRecorder)
#include "project/store_access.h"
#include "test_recorder.moc"
