#include "fixtures.h"
#include "project/project.h"

#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

using namespace vesk;

namespace {

constexpr std::int64_t RATE = 48000;
// 5.5 s, or 264000 frames. The last burst ends at 4 s, which leaves a second for the tone to come
// back and half a second to check it at full level.
constexpr std::int64_t TOTAL = RATE * 11 / 2;
// Where the voice speaks, in frames: two bursts of one second with long pauses around them.
constexpr std::pair<std::int64_t, std::int64_t> BURSTS[] = {{RATE / 2, RATE * 3 / 2},
                                                            {RATE * 3, RATE * 4}};

// Takes a ratio of amplitudes, not of powers: 0.5 gives about -6 dB. The ratio has to be positive
// to give a finite result.
double db(double ratio) {
    return 20 * std::log10(ratio);
}

// Speech as the ducking meets it: phrases of 3 to 8 words (noise over a 180 Hz tone, about
// -16 dBFS RMS, each 80-300 ms, rising in 5 ms and fading out over its last 30 ms) 10-40 ms apart,
// the phrases `pauses` ms apart, after half a second and before 1.5 s of nothing but the hiss
// (white, at `hiss_rms`) that lies under it all.
struct Speech {
    AudioBuffer audio;
    std::vector<std::pair<std::int64_t, std::int64_t>> phrases; // from a first word to a last
};
Speech speech(const std::vector<int>& pauses, double hiss_rms, bool words = true) {
    std::mt19937 random(7);
    const auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> spoken;
    Speech s;
    std::int64_t at = RATE / 2;
    for (std::size_t p = 0; p <= pauses.size(); ++p) {
        const std::int64_t first = at;
        for (int w = uniform(3, 8); w > 0; --w) {
            spoken.emplace_back(at, at + uniform(80, 300) * RATE / 1000);
            at = spoken.back().second + (w > 1 ? uniform(10, 40) * RATE / 1000 : 0);
        }
        s.phrases.emplace_back(first, at);
        if (p < pauses.size())
            at += pauses[p] * RATE / 1000;
    }
    s.audio = AudioBuffer(at + RATE * 3 / 2, 1);
    std::normal_distribution<float> hiss(0, float(hiss_rms));
    for (float& v : s.audio.samples)
        v = hiss(random);
    std::uniform_real_distribution<float> noise(-1, 1);
    for (const auto& [from, to] : words ? spoken : decltype(spoken){}) {
        for (std::int64_t i = from; i < to; ++i) {
            const double envelope =
                std::min({1.0, double(i - from) / (RATE / 200), double(to - i) / (RATE * 3 / 100)});
            const double tone = std::sin(2 * std::numbers::pi * 180 * double(i) / RATE);
            s.audio.at(i, 0) += float(envelope * (0.25 * noise(random) + 0.1 * tone));
        }
    }
    if (!words)
        s.phrases.clear();
    return s;
}

// The sizes are compared first, so that memcmp reads the same number of samples from both. It
// compares bits, without the tolerance QCOMPARE has for floats; even 0.0 and -0.0 differ.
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
    void ducking_on_speech_data();
    void ducking_on_speech();

private:
    // Track A speaks in BURSTS (a 220 Hz sine at `voice_level`, panned left) and track B holds a
    // steady 997 Hz tone (panned right) for TOTAL frames: the right side is the tone at B's gain.
    // The tone is loud at some cells' edges, where a curve that steps would show.
    void voice_and_tone(float voice_level = 0.5f);
    // The same with `voice` on A, for as long as it lasts.
    void voice_and_tone(const AudioBuffer& voice);
    // Members of the tracks as "A.key=<json>" items; "only=B" mixes B alone.
    std::optional<std::string> apply(const QString& setup);
    // The gain of B at every frame where the tone is loud enough to measure it (NaN elsewhere).
    std::vector<double> tone_gain(const AudioBuffer& out) const;
    AudioBuffer tone;
    Json clip(const std::string& source, const std::string& track, std::int64_t at,
              std::int64_t length, double gain = 1.0, std::int64_t offset = 0) {
        return Json{{"id", uid()}, {"source", source}, {"offset", offset}, {"length", length},
                    {"at", at},    {"track", track},   {"gain", gain},     {"name", "c"}};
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
    // The levels 0.4 and 0.2 let a mixed sample tell by its value which tracks sound and at what
    // gain. No clip is placed here; each test places its own.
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
    QTest::newRow("only A ignores its track")
        << "only=A A.mute A.gain=0.5 A.pan=-1 B.solo" << 0.4 << 0.4;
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
            QVERIFY2(std::fabs(out.at(i, 0) - left) < 1e-6,
                     qPrintable(QString::number(out.at(i, 0))));
            QVERIFY2(std::fabs(out.at(i, 1) - right) < 1e-6,
                     qPrintable(QString::number(out.at(i, 1))));
        }
    }
}

// A range without clips still has the length asked for, filled with silence, and a length of zero
// gives an empty buffer instead of an error.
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
    // Frame 2 lies in the first clip only, frame 7 in all three (2.4) and frame 12 in the two that
    // start at 5 (1.6). Sums above 1.0 must come out of the mix as they are, whether the clips
    // share a track or not.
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
        // The sides differ in size and in sign, so that a swap or a fold to mono would show.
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
    voice_and_tone(voice);
}

void TestMixer::voice_and_tone(const AudioBuffer& voice) {
    tone = test::sine(voice.frames, 1, 997, RATE, 0.25);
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
        Json& track = p->state()["tracks"][item.startsWith("A.")   ? 0
                                           : item.startsWith("C.") ? 2
                                                                   : 1];
        track[item.section('.', 1).section('=', 0, 0).toStdString()] =
            parse_json(item.section('=', 1).toStdString());
    }
    return only;
}

// Near the tone's zero crossings the division would magnify rounding errors, so frames at 0.1 or
// below stay NaN and callers have to skip them. The tone peaks at 0.25, so each half cycle, about
// 24 frames, still has frames to measure.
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
    // Over digital silence the voice opens at -44 dBFS RMS at the lowest.
    QTest::newRow("voice at -41 dBFS RMS") << "B.background=true" << 0.012f << 12.0;
    QTest::newRow("voice at -45 dBFS RMS") << "B.background=true" << 0.008f << 0.0;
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
    QTest::addColumn<bool>("spoken"); // speech over hiss instead of the BURSTS
    QTest::addColumn<std::int64_t>("from");
    QTest::addColumn<std::vector<std::int64_t>>("sizes"); // repeated until the end
    QTest::addColumn<QString>("order");                   // "in turn", "shuffled", "fresh"
    const auto random_sizes = [] {
        std::mt19937 random(3);
        std::vector<std::int64_t> sizes;
        for (int i = 0; i < 40; ++i)
            sizes.push_back(std::uniform_int_distribution<std::int64_t>(1, 30000)(random));
        return sizes;
    };
    const std::vector<std::int64_t> chunk{2048}, second{RATE};
    QTest::newRow("playback chunks") << false << std::int64_t(0) << chunk << "in turn";
    QTest::newRow("playback chunks off the cells")
        << false << std::int64_t(7) << chunk << "in turn";
    QTest::newRow("one-second blocks") << false << std::int64_t(0) << second << "in turn";
    QTest::newRow("odd sizes") << false << std::int64_t(1)
                               << std::vector<std::int64_t>{1, 479, 481, 3, 9999} << "in turn";
    QTest::newRow("a segment starting in a burst")
        << false << RATE * 3 + 1234 << second << "in turn";
    QTest::newRow("a segment starting in a release")
        << false << RATE * 4 + 4321 << chunk << "in turn";
    QTest::newRow("speech in playback chunks") << true << std::int64_t(0) << chunk << "in turn";
    QTest::newRow("speech in one-second blocks") << true << std::int64_t(0) << second << "in turn";
    QTest::newRow("speech in random sizes from a random place")
        << true << std::int64_t(123457) << random_sizes() << "in turn";
    // Seeking playback: one cache meets the chunks in any order.
    QTest::newRow("speech in random sizes, shuffled")
        << true << std::int64_t(31) << random_sizes() << "shuffled";
    QTest::newRow("speech in chunks, each with a cache of its own")
        << true << std::int64_t(5) << chunk << "fresh";
}

void TestMixer::lowering_ignores_where_a_call_starts() {
    QFETCH(bool, spoken);
    QFETCH(std::int64_t, from);
    QFETCH(std::vector<std::int64_t>, sizes);
    QFETCH(QString, order);
    if (spoken)
        voice_and_tone(speech({250, 1600, 400, 200, 1500}, std::pow(10, -50 / 20.0)).audio);
    else
        voice_and_tone();
    const std::int64_t total = tone.frames;
    apply("B.background=true");
    p->save();
    const AudioBuffer whole = Project::view(p->path(), p->state()).mix(0, total);

    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    for (std::int64_t at = from; at < total; at += calls.back().second)
        calls.emplace_back(at, std::min(sizes[calls.size() % sizes.size()], total - at));
    if (order == "shuffled")
        std::shuffle(calls.begin(), calls.end(), std::mt19937(5));
    AudioBuffer pieces(total - from, 2);
    DuckCache cache;
    for (const auto& [at, n] : calls) {
        const AudioBuffer part = order == "fresh" ? p->mix(at, n) : p->mix(at, n, cache);
        std::copy(part.samples.begin(), part.samples.end(), pieces.row(at - from));
    }
    AudioBuffer expected(total - from, 2);
    std::copy(whole.row(from), whole.row(total), expected.samples.begin());
    QVERIFY(same_samples(pieces, expected));
    if (spoken)
        return;

    // What the cache found of the voice is not kept once the voice changes: the next chunk of a
    // burst turned down under the lowest threshold leaves the tone as it is.
    const std::int64_t at = BURSTS[1].first + RATE / 2;
    p->mix(at, 2048, cache);
    p->state()["tracks"][0]["gain"] = 0.001;
    const AudioBuffer quiet = p->mix(at + 2048, 2048, cache);
    QVERIFY(same_samples(quiet, Project::view(p->path(), p->state()).mix(at + 2048, 2048)));
    for (std::int64_t i = 0; i < quiet.frames; ++i)
        QCOMPARE(quiet.at(i, 1), tone.at(at + 2048 + i, 0));
}

void TestMixer::no_lowering_mixes_as_before_data() {
    QTest::addColumn<QString>("setup");
    QTest::newRow("background stored as false") << "B.background=false B.duck_db=18";
    // Only a stored true makes a track a background; the number 1 does not.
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
    // The first mix gets every item but the first, and the second mix adds that one, the
    // background member. It is thus the only difference between the two, and any mute, solo or
    // intensity is in both.
    apply(setup.section(' ', 1));
    const AudioBuffer plain = p->mix(0, TOTAL);
    apply(setup.section(' ', 0, 0));
    QVERIFY(same_samples(p->mix(0, TOTAL), plain));
}

void TestMixer::ducking_on_speech_data() {
    QTest::addColumn<std::vector<int>>("pauses"); // between phrases, ms
    QTest::addColumn<double>("hiss_db");          // RMS, under everything on the voice track
    QTest::addColumn<bool>("words");              // false: the hiss alone
    QTest::addColumn<QString>("setup");
    QTest::addColumn<double>("depth"); // dB at full depth; 0: the music never moves
    const std::vector<int> mixed{250, 1600, 400, 1800, 200, 350, 1500};
    QTest::newRow("phrases, short and long pauses") << mixed << -90.0 << true << "" << 12.0;
    QTest::newRow("pauses just under the hold")
        << std::vector<int>{500, 580, 560, 590} << -90.0 << true << "" << 12.0;
    QTest::newRow("speech at 18 dB") << mixed << -90.0 << true << "B.duck_db=18" << 18.0;
    QTest::newRow("speech over hiss at -50 dBFS") << mixed << -50.0 << true << "" << 12.0;
    QTest::newRow("speech over room tone at -35 dBFS") << mixed << -35.0 << true << "" << 12.0;
    QTest::newRow("hiss at -50 dBFS alone") << mixed << -50.0 << false << "" << 0.0;
    QTest::newRow("room tone at -35 dBFS alone") << mixed << -35.0 << false << "" << 0.0;
    QTest::newRow("speech muted") << mixed << -50.0 << true << "A.mute=true" << 0.0;
    // B at 18 dB and C at 6 dB, both on the right: at full depth their sum is 10.07 dB down.
    QTest::newRow("two background tracks")
        << mixed << -50.0 << true << "B.duck_db=18 C.background=true C.duck_db=6"
        << -20 * std::log10((std::pow(10, -18 / 20.0) + std::pow(10, -6 / 20.0)) / 2);
}

void TestMixer::ducking_on_speech() {
    QFETCH(std::vector<int>, pauses);
    QFETCH(double, hiss_db);
    QFETCH(bool, words);
    QFETCH(QString, setup);
    QFETCH(double, depth);
    const Speech s = speech(pauses, std::pow(10, hiss_db / 20), words);
    voice_and_tone(s.audio);
    int backgrounds = 1;
    if (setup.contains("C.")) {
        p->doc().tracks().add(new_track("C"));
        test::add_source_clip(*p, p->state()["tracks"][2]["id"], 0, tone, {.block = RATE / 10});
        p->state()["tracks"][2]["pan"] = 1.0;
        backgrounds = 2;
    }
    apply("B.background=true " + setup);
    std::vector<double> gain_db = tone_gain(p->mix(0, s.audio.frames));
    for (double& g : gain_db)
        g = db(g / backgrounds);
    const auto worst = [&](std::int64_t from, std::int64_t to, double target) {
        double far = 0;
        for (std::int64_t i = std::max<std::int64_t>(from, 0); i < to; ++i)
            if (!std::isnan(gain_db[std::size_t(i)]))
                far = std::max(far, std::fabs(gain_db[std::size_t(i)] - target));
        return far;
    };
    if (depth == 0) {
        QVERIFY2(worst(0, s.audio.frames, 0) < 1e-3,
                 qPrintable(QString::number(worst(0, s.audio.frames, 0))));
        return;
    }
    for (std::size_t n = 0; n < s.phrases.size(); ++n) {
        const auto [from, to] = s.phrases[n];
        std::int64_t full = 0, measured = 0;
        for (std::int64_t i = from; i < to; ++i)
            if (!std::isnan(gain_db[std::size_t(i)])) {
                ++measured;
                full += std::fabs(gain_db[std::size_t(i)] + depth) < 0.05;
            }
        const QString where = QString("phrase %1").arg(n);
        QVERIFY2(double(full) >= 0.98 * double(measured), qPrintable(where));
        // Already down when the first word starts: the mix reads the voice ahead.
        QVERIFY2(worst(from, to, -depth) <= 1, qPrintable(where));
        if (n + 1 == s.phrases.size())
            break;
        const std::int64_t next = s.phrases[n + 1].first;
        // A pause under the hold keeps the music down; in a long one it is back up from the end
        // of the hold and the release to the attack before the next phrase (each a cell early
        // or late, as the voice starts and ends inside a cell).
        if (pauses[n] < 600)
            QVERIFY2(worst(to, next, -depth) <= 1, qPrintable(where));
        else
            QVERIFY2(worst(to + RATE * 112 / 100, next - RATE * 6 / 100, 0) < 0.1,
                     qPrintable(where));
    }
}

QTEST_GUILESS_MAIN(TestMixer)
#include "project/store_access.h"
#include "test_mixer.moc"
