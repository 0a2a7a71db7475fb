// The ring between the device callback and the writer: a take() on an empty ring gives up within
// its limit (and does not give up early, which would spin the writer), and everything a producer
// thread pushes arrives whole and in order, across many wraps of the slots.

#include "audio/ring.h"

#include <QElapsedTimer>
#include <QTest>

#include <thread>

using namespace vesk;

namespace {

// Buffer `n` of the stream: its length varies with `n`, and every sample tells `n` and its place.
long frames_of_buffer(long n, long max_frames) {
    return 1 + (n * 37) % max_frames;
}
float sample(long n, std::size_t i) {
    return float(n) + float(i) / 4096.0f;
}

} // namespace

class TestRing : public QObject {
    Q_OBJECT
private slots:
    void take_times_out_data();
    void take_times_out();
    void take_returns_a_buffer_pushed_while_it_waits();
    void full_ring_refuses_then_frees_a_slot();
    void pushes_from_another_thread_arrive_in_order();
};

void TestRing::take_times_out_data() {
    QTest::addColumn<int>("timeout_ms");
    QTest::newRow("no wait") << 0;
    QTest::newRow("shorter than a poll") << 3;
    QTest::newRow("the writer's wait") << 100;
}

void TestRing::take_times_out() {
    QFETCH(int, timeout_ms);
    BufferRing ring(4, 16, 2);
    AudioBuffer out;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!ring.take(out, std::chrono::milliseconds(timeout_ms)));
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited >= timeout_ms, qPrintable(QString::number(waited)));
    // One poll's oversleep at most, with room for a loaded machine.
    QVERIFY2(waited <= timeout_ms + 50, qPrintable(QString::number(waited)));
}

void TestRing::take_returns_a_buffer_pushed_while_it_waits() {
    BufferRing ring(4, 16, 1);
    const std::vector<float> samples(16, 0.25f);
    bool pushed = false;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pushed = ring.push(samples.data(), 16);
    });
    AudioBuffer out;
    QElapsedTimer clock;
    clock.start();
    const bool taken = ring.take(out, std::chrono::seconds(5));
    const qint64 waited = clock.elapsed();
    producer.join();
    QVERIFY(pushed);
    QVERIFY(taken);
    QVERIFY2(waited < 1000, qPrintable(QString::number(waited)));
    QCOMPARE(out.frames, std::int64_t(16));
    QVERIFY(out.samples == samples);
}

void TestRing::full_ring_refuses_then_frees_a_slot() {
    BufferRing ring(3, 4, 1);
    const float samples[4] = {1, 2, 3, 4};
    for (int i = 0; i < 3; ++i)
        QVERIFY(ring.push(samples, 4));
    QVERIFY(!ring.push(samples, 4));
    QCOMPARE(ring.reserve(), nullptr);
    QCOMPARE(ring.size(), std::size_t(3));

    AudioBuffer out;
    QVERIFY(ring.take(out, std::chrono::milliseconds(0)));
    QVERIFY(ring.push(samples, 2)); // the freed slot, reused on the ring's next lap
    QCOMPARE(ring.size(), std::size_t(3));
    for (long expected : {4L, 4L, 2L}) {
        QVERIFY(ring.take(out, std::chrono::milliseconds(0)));
        QCOMPARE(out.frames, std::int64_t(expected));
    }
    QVERIFY(!ring.take(out, std::chrono::milliseconds(0)));
}

void TestRing::pushes_from_another_thread_arrive_in_order() {
    constexpr long COUNT = 3000;
    constexpr long MAX_FRAMES = 64;
    constexpr int CHANNELS = 2;
    BufferRing ring(8, MAX_FRAMES, CHANNELS);
    std::thread producer([&] {
        std::vector<float> samples(MAX_FRAMES * CHANNELS);
        for (long n = 0; n < COUNT; ++n) {
            const long frames = frames_of_buffer(n, MAX_FRAMES);
            for (std::size_t i = 0; i < std::size_t(frames * CHANNELS); ++i)
                samples[i] = sample(n, i);
            // A full ring refuses: the producer tries again, as no callback would.
            while (!ring.push(samples.data(), frames))
                std::this_thread::yield();
        }
    });
    AudioBuffer out;
    long received = 0;
    long broken = -1;
    while (received < COUNT && ring.take(out, std::chrono::seconds(5))) {
        bool whole = out.channels == CHANNELS &&
                     out.frames == frames_of_buffer(received, MAX_FRAMES) &&
                     out.samples.size() == std::size_t(out.frames * CHANNELS);
        for (std::size_t i = 0; whole && i < out.samples.size(); ++i)
            whole = out.samples[i] == sample(received, i);
        if (!whole && broken < 0)
            broken = received;
        ++received;
    }
    producer.join();
    QCOMPARE(received, COUNT);
    QCOMPARE(broken, -1L);
    QCOMPARE(ring.size(), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestRing)
#include "test_ring.moc"
