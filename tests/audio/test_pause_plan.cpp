// The cuts that shorten reviewed pauses to a kept length, over pause lengths and placements.

#include "audio/pause_plan.h"

#include <QTest>

using namespace vesk;

using Ranges = std::vector<FrameRange>;
Q_DECLARE_METATYPE(Ranges)

class PausePlanTest : public QObject {
    Q_OBJECT

private slots:
    void cuts_data() {
        QTest::addColumn<Ranges>("pauses");
        QTest::addColumn<qint64>("keep");
        QTest::addColumn<Ranges>("cuts");
        // At 48000 Hz: 0.5 s kept is 24000 frames, 12000 at each side.
        QTest::newRow("longer: its middle goes")
            << Ranges{{100000, 148000}} << qint64(24000) << Ranges{{112000, 136000}};
        QTest::newRow("exactly the kept length: left whole")
            << Ranges{{100000, 124000}} << qint64(24000) << Ranges{};
        QTest::newRow("shorter than kept: left whole")
            << Ranges{{100000, 110000}} << qint64(24000) << Ranges{};
        QTest::newRow("one frame longer: one frame goes")
            << Ranges{{100000, 124001}} << qint64(24000) << Ranges{{112000, 112001}};
        QTest::newRow("odd kept length: the odd frame after the cut")
            << Ranges{{0, 100}} << qint64(5) << Ranges{{2, 97}};
        QTest::newRow("adjacent pauses stay apart and in order")
            << Ranges{{1000, 2000}, {2000, 3000}} << qint64(400)
            << Ranges{{1200, 1800}, {2200, 2800}};
        QTest::newRow("a short pause among long ones is skipped")
            << Ranges{{0, 1000}, {5000, 5300}, {9000, 10000}} << qint64(400)
            << Ranges{{200, 800}, {9200, 9800}};
        // The analysis moves a pause at the start of the audio in from 0 and lets one at its end
        // reach it; both keep their breath next to the words like any other.
        QTest::newRow("a pause at the start of the audio")
            << Ranges{{3840, 96000}} << qint64(24000) << Ranges{{15840, 84000}};
        QTest::newRow("a pause at the end of the audio")
            << Ranges{{436000, 480000}} << qint64(24000) << Ranges{{448000, 468000}};
        QTest::newRow("nothing kept: every pause cut whole")
            << Ranges{{10, 20}, {30, 31}} << qint64(0) << Ranges{{10, 20}, {30, 31}};
        QTest::newRow("a negative length keeps nothing")
            << Ranges{{10, 20}} << qint64(-5) << Ranges{{10, 20}};
        QTest::newRow("no pauses") << Ranges{} << qint64(24000) << Ranges{};
    }
    void cuts() {
        QFETCH(Ranges, pauses);
        QFETCH(qint64, keep);
        QFETCH(Ranges, cuts);
        QCOMPARE(pause_cuts(pauses, keep), cuts);
        // What each pause keeps: its own length when short, else exactly the kept length.
        const Ranges made = pause_cuts(pauses, keep);
        std::int64_t removed = 0;
        for (const auto& [a, b] : made) {
            QVERIFY(a < b);
            removed += b - a;
        }
        std::int64_t expected = 0;
        for (const auto& [a, b] : pauses)
            expected += std::max<std::int64_t>(0, (b - a) - std::max<qint64>(0, keep));
        QCOMPARE(removed, expected);
    }
};

QTEST_GUILESS_MAIN(PausePlanTest)
#include "test_pause_plan.moc"
