// The device engine's figures: the capture callback against a plain memcpy of the same buffer,
// the writer's sustained rate against what real time needs, and the peak memory of a one-hour
// take against a one-minute one (each take in a child process of its own, so that one peak does
// not hide the other).
#include "harness.h"
#include "audio/recorder.h"
#include "test_layer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <cstdio>
#include <cstring>
#include <thread>

using namespace vesk;
using namespace vesk::bench;

namespace {

AudioBuffer noise(std::int64_t frames, int channels) {
    AudioBuffer a(frames, channels);
    QRandomGenerator g(7);
    for (float& s : a.samples)
        s = float(g.generateDouble() * 1.6 - 0.8);
    return a;
}

struct Take {
    std::unique_ptr<Project> project;
    std::unique_ptr<Recorder> recorder;
    std::shared_ptr<TestStream> stream;
};

Take start_take(const QString& path, int rate, int channels, bool monitor) {
    QFile::remove(path);
    Take t;
    auto layer = TestLayer::install();
    t.project = std::make_unique<Project>(path, rate);
    t.recorder = std::make_unique<Recorder>(AudioBackend::instance(), *t.project, 0, channels,
                                            t.project->doc().track(0).id(), monitor, 1);
    t.stream = layer->last_stream();
    return t;
}

// Delivers `count` buffers as fast as the writer takes them, never letting the queue fill.
void feed(Take& t, const AudioBuffer& buffer, long count) {
    for (long i = 0; i < count; ++i) {
        while (t.recorder->queued() >= Recorder::QUEUE_CAPACITY - 4)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!t.stream->deliver(buffer))
            throw Error("the take ended: " + t.recorder->error().value_or("").toStdString());
    }
    const std::int64_t total = count * buffer.frames;
    while (t.recorder->frames() < total && !t.recorder->failed())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Seconds per callback of 4800-frame stereo buffers against memcpy of the same buffer, both in
// the conditions of a hand-over: each run fills a queue's worth of slots that another thread
// read after the previous run (the writer, held by another connection's write lock while the
// callbacks are timed; for memcpy, a reader thread copying the slots out like the writer does).
void check(const Take& t) {
    if (const auto error = t.recorder->error())
        throw Error("the take ended: " + error->toStdString());
}

double callback_run(Take& t, const AudioBuffer& buffer, int per_run) {
    // Everything delivered so far is committed: the writer holds no buffer of its own.
    const std::int64_t delivered = std::int64_t(t.stream->callbacks()) * buffer.frames;
    while (t.recorder->frames() < delivered) {
        check(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Database lock = connection(t.project->path());
    lock.exec("BEGIN IMMEDIATE");

    if (!t.stream->deliver(buffer)) // the writer takes this one and waits for the lock
        throw Error("the take ended");
    while (t.recorder->queued() > 0) {
        check(t);
        std::this_thread::yield();
    }
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < per_run; ++i)
        if (!t.stream->deliver(buffer))
            throw Error("the take ended");
    const double seconds = double(clock.nsecsElapsed()) / 1e9 / per_run;
    lock.rollback();

    return seconds;
}

double memcpy_run(std::vector<float>& copies, const AudioBuffer& buffer, int per_run) {
    const std::size_t size = buffer.samples.size();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < per_run; ++i)
        std::memcpy(copies.data() + std::size_t(i) * size, buffer.samples.data(),
                    size * sizeof(float));
    const double seconds = double(clock.nsecsElapsed()) / 1e9 / per_run;
    std::thread reader([&] {
        AudioBuffer out(buffer.frames, buffer.channels);
        for (int i = 0; i < per_run; ++i)
            std::memcpy(out.samples.data(), copies.data() + std::size_t(i) * size,
                        size * sizeof(float));
    });
    reader.join();
    return seconds;
}

void callback_cost(const QString& dir) {
    Take t = start_take(dir + "/callback.vesk", 48000, 2, false);
    const AudioBuffer buffer = noise(4800, 2);
    const int runs = 15;
    const int per_run = int(Recorder::QUEUE_CAPACITY) - 4;
    std::vector<float> copies(Recorder::QUEUE_CAPACITY * buffer.samples.size());
    double ours = 1e9;
    double peer = 1e9;
    for (int r = 0; r < runs; ++r) {
        ours = std::min(ours, callback_run(t, buffer, per_run));
        peer = std::min(peer, memcpy_run(copies, buffer, per_run));
    }
    t.recorder->stop();
    report("callback, 4800-frame stereo buffer, us (vs memcpy)", ours * 1e6, peer * 1e6, "<= 3");
}

// Buffers per second the writer commits at 96000 Hz stereo in monitoring-size blocks.
void writer_rate(const QString& dir) {
    Take t = start_take(dir + "/writer.vesk", 96000, 2, true);
    const AudioBuffer buffer = noise(Recorder::block_frames(96000, true), 2);
    feed(t, buffer, 200); // warm up
    const long count = 3000;
    QElapsedTimer clock;
    clock.start();
    feed(t, buffer, count);
    const double rate = double(count) / (double(clock.nsecsElapsed()) / 1e9);
    t.recorder->stop();
    report("writer, 96 kHz stereo 1920-frame buffers per s (vs real time 50/s)", rate, 50.0,
           ">= 20");
}

// In a child process: one take of `seconds` of 48 kHz mono audio; prints its peak memory.
int take_child(const QString& dir, long seconds) {
    Take t = start_take(dir + "/memory.vesk", 48000, 1, false);
    const AudioBuffer buffer = noise(4800, 1);
    feed(t, buffer, seconds * 10);
    t.recorder->stop();
    t.project->finish_source(t.recorder->source());
    t.project->close();
    QFile::remove(dir + "/memory.vesk");
    std::printf("%lld\n", peak_rss_bytes());
    return 0;
}

double child_peak(const QString& dir, long seconds) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {dir, QStringLiteral("--take"), QString::number(seconds)});
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        throw Error("the take process failed: " + child.readAllStandardError().toStdString());
    return child.readAllStandardOutput().trimmed().toDouble();
}

void take_memory(const QString& dir) {
    const double minute = child_peak(dir, 60);
    const double hour = child_peak(dir, 3600);
    report("peak memory, one-hour take, MiB (vs one-minute take)", hour / 1048576.0,
           minute / 1048576.0, "<= 1.1");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_engine SCRATCH_DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    try {
        if (argc == 4 && QString::fromLatin1(argv[2]) == "--take")
            return take_child(dir, QString::fromLatin1(argv[3]).toLong());
        callback_cost(dir);
        writer_rate(dir);
        take_memory(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_engine: %s\n", e.what());
        return 1;
    }
    return 0;
}
