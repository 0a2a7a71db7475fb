#include "fixtures.h"
#include "project.h"

#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>

using namespace vesk;

namespace {

constexpr std::int64_t RATE = 48000;
constexpr std::int64_t TOTAL = RATE * 11 / 2;
// Where the voice speaks, in frames: two bursts of one second with long pauses around them.
constexpr std::pair<std::int64_t, std::int64_t> BURSTS[] = {{RATE / 2, RATE * 3 / 2},
                                                            {RATE * 3, RATE * 4}};

double db(double ratio) {
    return 20 * std::log10(ratio);
}

bool same_samples(const AudioBuffer& x, const AudioBuffer& y) {
    return x.frames == y.frames && x.channels == y.channels &&
           std::memcmp(x.samples.data(), y.samples.data(), x.samples.size() * sizeof(float)) == 0;
}

} // namespace

// Two tracks A and B, each with one mono clip of constant samples; rows vary the tracks.
class TestMixer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void balance_solo_mute_data();
    void balance_solo_mute();
    void empty_and_zero_length();
    void overlapping_clips_sum_unclipped();
    void range_inside_clip_reads_from_offset();
    void stereo_source_keeps_sides();
    void background_steps_aside_data();
    void background_steps_aside();
    void lowering_ignores_where_a_call_starts_data();
    void lowering_ignores_where_a_call_starts();
    void no_lowering_mixes_as_before_data();
    void no_lowering_mixes_as_before();

private:
    // Track A speaks in BURSTS (a 220 Hz sine at `voice_level`, panned left) and track B holds a
    // steady 997 Hz tone (panned right) for TOTAL frames: the right side is the tone at B's gain.
    // The tone is loud at some cells' edges, where a curve that steps would show.
    void voice_and_tone(float voice_level = 0.5f);
    // Members of the tracks as "A.key=<json>" items; "only=B" mixes B alone.
    std::optional<std::string> apply(const QString& setup);
    // The gain of B at every frame where the tone is loud enough to measure it (NaN elsewhere).
    std::vector<double> tone_gain(const AudioBuffer& out) const;
    AudioBuffer tone;
    Json clip(const std::string& source, const std::string& track, std::int64_t at,
              std::int64_t length, double gain = 1.0, std::int64_t offset = 0) {
        return Json{{"id", uid()}, {"source", source}, {"offset", offset}, {"length", length},
                    {"at", at}, {"track", track}, {"gain", gain}, {"name", "c"}};
    }
    QTemporaryDir dir;
    std::unique_ptr<Project> p;
    std::string a, b, sa, sb;
};

void TestMixer::init() {
    p = std::make_unique<Project>(dir.filePath(QString("m%1.vesk").arg(QTest::currentDataTag())));
    p->state()["tracks"].push_back(new_track("B"));
    a = p->state()["tracks"][0]["id"];
    b = p->state()["tracks"][1]["id"];
    sa = p->create_source(1);
    sb = p->create_source(1);
    append_block(connection_of(*p), sa, test::constant(100, 1, 0.4f));
    append_block(connection_of(*p), sb, test::constant(100, 1, 0.2f));
}

void TestMixer::balance_solo_mute_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<double>("left");
    QTest::addColumn<double>("right");
    // A plays 0.4 and B 0.2, both over the same frames.
    QTest::newRow("plain sum") << "" << 0.6 << 0.6;
    QTest::newRow("A pan 1") << "A.pan=1" << 0.2 << 0.6;
    QTest::newRow("A pan -0.5") << "A.pan=-0.5" << 0.6 << 0.4;
    QTest::newRow("A gain 0.5") << "A.gain=0.5" << 0.4 << 0.4;
    QTest::newRow("A solo") << "A.solo" << 0.4 << 0.4;
    QTest::newRow("A muted and solo") << "A.solo A.mute" << 0.0 << 0.0;
    QTest::newRow("B muted") << "B.mute" << 0.4 << 0.4;
    QTest::newRow("clip gain 0") << "A.clipgain=0" << 0.2 << 0.2;
    QTest::newRow("negative clip gain") << "A.clipgain=-1" << -0.2 << -0.2;
    QTest::newRow("only A ignores its track") << "only=A A.mute A.gain=0.5 A.pan=-1 B.solo" << 0.4 << 0.4;
    QTest::newRow("only B with clip gain") << "only=B B.clipgain=2 B.pan=1" << 0.4 << 0.4;
}

void TestMixer::balance_solo_mute() {
    QFETCH(QString, setup);
    QFETCH(double, left);
    QFETCH(double, right);
    Json ca = clip(sa, a, 10, 100), cb = clip(sb, b, 10, 100);
    std::optional<std::string> only;
    for (const QString& item : setup.split(' ', Qt::SkipEmptyParts)) {
        const QString target = item.section('.', 0, 0), rest = item.section('.', 1);
        if (item.startsWith("only=")) {
            only = item.mid(5) == "A" ? a : b;
            continue;
        }
        Json& track = p->state()["tracks"][target == "A" ? 0 : 1];
        Json& c = target == "A" ? ca : cb;
        if (rest == "solo" || rest == "mute")
            track[rest.toStdString()] = true;
        else if (rest.startsWith("clipgain="))
            c["gain"] = rest.mid(9).toDouble();
        else if (rest.contains('='))
            track[rest.section('=', 0, 0).toStdString()] = rest.section('=', 1).toDouble();
    }
    p->state()["clips"] = Json::array({ca, cb});
    const AudioBuffer out = only ? p->mix_track(*only, 0, 120) : p->mix(0, 120);
    QCOMPARE(out.channels, 2);
    QCOMPARE(out.frames, std::int64_t(120));
    for (std::int64_t i = 0; i < 120; ++i) {
        const bool covered = i >= 10 && i < 110;
        if (!covered) {
            QCOMPARE(out.at(i, 0), 0.0f);
            QCOMPARE(out.at(i, 1), 0.0f);
        } else {
            QVERIFY2(std::fabs(out.at(i, 0) - left) < 1e-6, qPrintable(QString::number(out.at(i, 0))));
            QVERIFY2(std::fabs(out.at(i, 1) - right) < 1e-6, qPrintable(QString::number(out.at(i, 1))));
        }
    }
}

void TestMixer::empty_and_zero_length() {
    const AudioBuffer none = p->mix(0, 50);
    QCOMPARE(none.frames, std::int64_t(50));
    for (float s : none.samples)
        QCOMPARE(s, 0.0f);
    QCOMPARE(p->mix(10, 0).frames, std::int64_t(0));
}

void TestMixer::overlapping_clips_sum_unclipped() {
    const std::string s = p->create_source(1);
    append_block(connection_of(*p), s, test::constant(10, 1, 0.8f));
    p->state()["clips"] = Json::array({clip(s, a, 0, 10), clip(s, b, 5, 10), clip(s, a, 5, 10)});
    const AudioBuffer out = p->mix(0, 20);
    QCOMPARE(out.at(2, 0), 0.8f);
    QCOMPARE(out.at(7, 1), float(double(float(0.8f + 0.8f)) + 0.8));
    QCOMPARE(out.at(12, 0), float(double(0.8f) + 0.8f));
    QVERIFY(out.at(12, 0) > 1.5f);
}

void TestMixer::range_inside_clip_reads_from_offset() {
    const std::string s = p->create_source(1);
    AudioBuffer ramp(1000, 1);
    for (int i = 0; i < 1000; ++i)
        ramp.at(i, 0) = float(i) / 1000;
    append_block(connection_of(*p), s, ramp);
    p->state()["clips"] = Json::array({clip(s, a, 200, 300, 1.0, 100)});
    const AudioBuffer out = p->mix(250, 10);
    // Timeline 250 is 50 frames into the clip, source frame 100 + 50.
    QCOMPARE(out.at(0, 0), float(150) / 1000);
    QCOMPARE(out.at(9, 1), float(159) / 1000);
}

void TestMixer::stereo_source_keeps_sides() {
    const std::string s = p->create_source(2);
    AudioBuffer st(4, 2);
    for (int i = 0; i < 4; ++i) {
        st.at(i, 0) = 0.1f;
        st.at(i, 1) = -0.3f;
    }
    append_block(connection_of(*p), s, st);
    p->state()["clips"] = Json::array({clip(s, a, 0, 4)});
    const AudioBuffer out = p->mix(0, 4);
    QCOMPARE(out.at(3, 0), 0.1f);
    QCOMPARE(out.at(3, 1), -0.3f);
}

void TestMixer::voice_and_tone(float voice_level) {
    AudioBuffer voice(TOTAL, 1);
    for (const auto& [from, to] : BURSTS) {
        const AudioBuffer burst = test::sine(to - from, 1, 220, RATE, voice_level);
        std::copy(burst.samples.begin(), burst.samples.end(), voice.row(from));
    }
    tone = test::sine(TOTAL, 1, 997, RATE, 0.25);
    test::add_source_clip(*p, a, 0, voice, {.block = RATE / 10});
    test::add_source_clip(*p, b, 0, tone, {.block = RATE / 10});
    p->state()["tracks"][0]["pan"] = -1.0;
    p->state()["tracks"][1]["pan"] = 1.0;
}

std::optional<std::string> TestMixer::apply(const QString& setup) {
    std::optional<std::string> only;
    for (const QString& item : setup.split(' ', Qt::SkipEmptyParts)) {
        if (item.startsWith("only=")) {
            only = item.mid(5) == "A" ? a : b;
            continue;
        }
        Json& track = p->state()["tracks"][item.startsWith("A.") ? 0 : 1];
        track[item.section('.', 1).section('=', 0, 0).toStdString()] =
            parse_json(item.section('=', 1).toStdString());
    }
    return only;
}

std::vector<double> TestMixer::tone_gain(const AudioBuffer& out) const {
    std::vector<double> gain(std::size_t(out.frames), std::nan(""));
    for (std::int64_t i = 0; i < out.frames; ++i)
        if (std::fabs(tone.at(i, 0)) > 0.1f)
            gain[std::size_t(i)] = double(out.at(i, 1)) / double(tone.at(i, 0));
    return gain;
}

void TestMixer::background_steps_aside_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<float>("voice_level");
    QTest::addColumn<double>("depth"); // dB under the voice; 0: B is never lowered
    QTest::newRow("12 dB when no intensity is stored") << "B.background=true" << 0.5f << 12.0;
    QTest::newRow("6 dB") << "B.background=true B.duck_db=6" << 0.5f << 6.0;
    QTest::newRow("18 dB") << "B.background=true B.duck_db=18" << 0.5f << 18.0;
    QTest::newRow("intensity as text reads 12")
        << "B.background=true B.duck_db=\"6\"" << 0.5f << 12.0;
    QTest::newRow("intensity out of range reads 12")
        << "B.background=true B.duck_db=40" << 0.5f << 12.0;
    QTest::newRow("background as text is no background") << "B.background=\"sim\"" << 0.5f << 0.0;
    QTest::newRow("voice just above -40 dBFS") << "B.background=true" << 0.012f << 12.0;
    QTest::newRow("voice under -40 dBFS") << "B.background=true" << 0.008f << 0.0;
    QTest::newRow("muted voice") << "B.background=true A.mute=true" << 0.5f << 0.0;
    QTest::newRow("voice at no gain") << "B.background=true A.gain=0" << 0.5f << 0.0;
    QTest::newRow("background soloed alone") << "B.background=true B.solo=true" << 0.5f << 0.0;
    QTest::newRow("voice and background soloed")
        << "B.background=true A.solo=true B.solo=true" << 0.5f << 12.0;
    QTest::newRow("one background track does not lower another")
        << "A.background=true B.background=true" << 0.5f << 0.0;
    QTest::newRow("the background track alone, as its treatment mixes it")
        << "B.background=true only=B" << 0.5f << 0.0;
}

void TestMixer::background_steps_aside() {
    QFETCH(QString, setup);
    QFETCH(float, voice_level);
    QFETCH(double, depth);
    voice_and_tone(voice_level);
    const std::optional<std::string> only = apply(setup);
    const std::vector<double> gain =
        tone_gain(only ? p->mix_track(*only, 0, TOTAL) : p->mix(0, TOTAL));

    double largest_step = 0;
    for (std::size_t i = 1; i < gain.size(); ++i)
        if (!std::isnan(gain[i - 1]) && !std::isnan(gain[i]))
            largest_step = std::max(largest_step, std::fabs(db(gain[i] / gain[i - 1])));
    QVERIFY2(largest_step <= 0.1, qPrintable(QString::number(largest_step)));

    // Lowered by the depth from a burst's first frame to its last (the mix reads the voice ahead),
    // back to full 1.1 s after it (held 600 ms, then 500 ms up) until 40 ms before the next.
    const auto range_db = [&](std::int64_t from, std::int64_t to) {
        double lo = 1e9, hi = -1e9;
        for (std::int64_t i = from; i < to; ++i)
            if (!std::isnan(gain[std::size_t(i)])) {
                lo = std::min(lo, db(gain[std::size_t(i)]));
                hi = std::max(hi, db(gain[std::size_t(i)]));
            }
        return std::pair{lo, hi};
    };
    std::int64_t pause_from = 0;
    for (const auto& [from, to] : BURSTS) {
        const auto [pause_lo, pause_hi] = range_db(pause_from, from - RATE * 4 / 100);
        QVERIFY2(pause_lo > -0.1 && pause_hi < 0.1, qPrintable(QString::number(pause_lo)));
        const auto [lo, hi] = range_db(from, to);
        QVERIFY2(lo > -depth - 1 && hi < -depth + 1,
                 qPrintable(QString("%1 .. %2 dB in the burst at %3").arg(lo).arg(hi).arg(from)));
        pause_from = to + RATE * 11 / 10;
    }
    const auto [lo, hi] = range_db(pause_from, TOTAL);
    QVERIFY2(lo > -0.1 && hi < 0.1, qPrintable(QString::number(lo)));
}

void TestMixer::lowering_ignores_where_a_call_starts_data() {
    QTest::addColumn<std::int64_t>("from");
    QTest::addColumn<std::vector<std::int64_t>>("sizes"); // repeated until TOTAL
    QTest::newRow("playback chunks") << std::int64_t(0) << std::vector<std::int64_t>{2048};
    QTest::newRow("playback chunks off the cells")
        << std::int64_t(7) << std::vector<std::int64_t>{2048};
    QTest::newRow("one-second blocks") << std::int64_t(0) << std::vector<std::int64_t>{RATE};
    QTest::newRow("odd sizes") << std::int64_t(1)
                               << std::vector<std::int64_t>{1, 479, 481, 3, 9999};
    QTest::newRow("a segment starting in a burst")
        << RATE * 3 + 1234 << std::vector<std::int64_t>{RATE};
    QTest::newRow("a segment starting in a release")
        << RATE * 4 + 4321 << std::vector<std::int64_t>{2048};
}

void TestMixer::lowering_ignores_where_a_call_starts() {
    QFETCH(std::int64_t, from);
    QFETCH(std::vector<std::int64_t>, sizes);
    voice_and_tone();
    apply("B.background=true");
    p->save();
    const AudioBuffer whole = Project::view(p->path(), p->state()).mix(0, TOTAL);

    AudioBuffer pieces(TOTAL - from, 2);
    std::size_t next = 0;
    for (std::int64_t at = from; at < TOTAL; ++next) {
        const std::int64_t n = std::min(sizes[next % sizes.size()], TOTAL - at);
        const AudioBuffer part = p->mix(at, n);
        std::copy(part.samples.begin(), part.samples.end(), pieces.row(at - from));
        at += n;
    }
    AudioBuffer expected(TOTAL - from, 2);
    std::copy(whole.row(from), whole.row(TOTAL), expected.samples.begin());
    QVERIFY(same_samples(pieces, expected));

    // What the last call found of the voice is not kept once the voice changes: the next chunk
    // of a burst turned down below -40 dBFS leaves the tone as it is.
    const std::int64_t at = BURSTS[1].first + RATE / 2;
    p->mix(at, 2048);
    p->state()["tracks"][0]["gain"] = 0.001;
    const AudioBuffer quiet = p->mix(at + 2048, 2048);
    QVERIFY(same_samples(quiet, Project::view(p->path(), p->state()).mix(at + 2048, 2048)));
    for (std::int64_t i = 0; i < quiet.frames; ++i)
        QCOMPARE(quiet.at(i, 1), tone.at(at + 2048 + i, 0));
}

void TestMixer::no_lowering_mixes_as_before_data() {
    QTest::addColumn<QString>("setup");
    QTest::newRow("background stored as false") << "B.background=false B.duck_db=18";
    QTest::newRow("background stored as a number") << "B.background=1";
    QTest::newRow("background with the voice muted") << "B.background=true A.mute=true";
    QTest::newRow("background soloed") << "B.background=true B.solo=true";
}

void TestMixer::no_lowering_mixes_as_before() {
    QFETCH(QString, setup);
    voice_and_tone();
    // The voice and the tone overlap both channels, so that any change of the sum's order shows.
    p->state()["tracks"][0]["pan"] = -0.3;
    p->state()["tracks"][1]["pan"] = 0.2;
    apply(setup.section(' ', 1));
    const AudioBuffer plain = p->mix(0, TOTAL);
    apply(setup.section(' ', 0, 0));
    QVERIFY(same_samples(p->mix(0, TOTAL), plain));
}

QTEST_GUILESS_MAIN(TestMixer)
#include "test_mixer.moc"
#include "store_access.h"
