#include "fixtures.h"
#include "project.h"

#include <QTemporaryDir>
#include <QTest>

using namespace vesk;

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

private:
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
    const AudioBuffer out = p->mix(0, 120, only);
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

QTEST_GUILESS_MAIN(TestMixer)
#include "test_mixer.moc"
#include "store_access.h"
