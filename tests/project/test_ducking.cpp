#include "project/ducking.h"

#include <QTest>

#include <cmath>

using namespace vesk;
using namespace vesk::ducking;

namespace {

double from_db(double db) {
    return std::pow(10.0, db / 10.0);
}

// Levels written as text, one character a cell: 'o' over the open threshold, 'c' between the
// two, '.' under both; `repeat` copies of each character.
constexpr Thresholds T{float(1e-2), float(1e-3)};
std::vector<float> levels_of(const QString& text) {
    std::vector<float> levels;
    for (const QChar c : text)
        levels.push_back(c == 'o' ? 2e-2f : c == 'c' ? 2e-3f : 1e-4f);
    return levels;
}
QString flags_text(const std::vector<std::uint8_t>& flags) {
    QString text;
    for (const std::uint8_t f : flags)
        text += f ? 'v' : '-';
    return text;
}

// Flags written as runs: "20- 3v 70-" is 20 silent cells, 3 voiced, 70 silent.
std::vector<std::uint8_t> voiced_of(const QString& runs) {
    std::vector<std::uint8_t> voiced;
    for (const QString& run : runs.split(' ', Qt::SkipEmptyParts))
        voiced.insert(voiced.end(), std::size_t(run.chopped(1).toInt()), run.endsWith('v'));
    return voiced;
}

} // namespace

class TestDucking : public QObject {
    Q_OBJECT
private slots:
    void thresholds_follow_the_floor_data();
    void thresholds_follow_the_floor();
    void voiced_cells_with_hysteresis_data();
    void voiced_cells_with_hysteresis();
    void depth_reads_ahead_and_holds_data();
    void depth_reads_ahead_and_holds();
    void gain_curve_runs_between_edges();
    void cell_level_is_the_louder_side();
};

void TestDucking::thresholds_follow_the_floor_data() {
    QTest::addColumn<std::vector<float>>("covered");
    QTest::addColumn<double>("open_db");
    QTest::addColumn<double>("close_db");
    const auto mixed = [](double floor_db, int floor_cells, double voice_db, int voice_cells) {
        std::vector<float> levels(std::size_t(floor_cells), float(from_db(floor_db)));
        levels.insert(levels.end(), std::size_t(voice_cells), float(from_db(voice_db)));
        return levels;
    };
    QTest::newRow("nothing covered") << std::vector<float>{} << -44.0 << -47.0;
    QTest::newRow("digital silence between words") << mixed(-200, 30, -20, 70) << -44.0 << -47.0;
    QTest::newRow("hiss at -50 alone") << mixed(-50, 100, 0, 0) << -38.0 << -44.0;
    QTest::newRow("speech over room tone at -50") << mixed(-50, 30, -18, 70) << -38.0 << -44.0;
    QTest::newRow("speech over room tone at -35") << mixed(-35, 30, -18, 70) << -23.0 << -29.0;
    // The tenth percentile: a few quiet cells (a tenth or less) do not pull the floor down.
    QTest::newRow("a few cells under the room tone") << mixed(-80, 5, -50, 95) << -38.0 << -44.0;
    QTest::newRow("speech with no pause sets a floor of its own")
        << mixed(-25, 0, -25, 100) << -13.0 << -19.0;
}

void TestDucking::thresholds_follow_the_floor() {
    QFETCH(std::vector<float>, covered);
    QFETCH(double, open_db);
    QFETCH(double, close_db);
    const Thresholds t = thresholds(covered);
    QVERIFY2(std::fabs(10 * std::log10(t.open) - open_db) < 0.01,
             qPrintable(QString::number(10 * std::log10(t.open))));
    QVERIFY2(std::fabs(10 * std::log10(t.close) - close_db) < 0.01,
             qPrintable(QString::number(10 * std::log10(t.close))));
}

void TestDucking::voiced_cells_with_hysteresis_data() {
    QTest::addColumn<QString>("levels");
    QTest::addColumn<QString>("voiced");
    QTest::newRow("an open cell") << "..o.."
                                  << "--v--";
    QTest::newRow("close cells alone never open") << "cccc"
                                                  << "----";
    QTest::newRow("close cells after an open one stay open") << ".occc."
                                                             << "-vvvv-";
    QTest::newRow("a quiet cell closes") << ".oc.c"
                                         << "-vv--";
    QTest::newRow("an open cell starts the count again")
        << "o" + QString(29, 'c') + "o" + QString(30, 'c') + "c" << QString(61, 'v') + "-";
    QTest::newRow("open on the lower threshold for 30 cells at most")
        << "o" + QString(31, 'c') << QString(31, 'v') + "-";
}

void TestDucking::voiced_cells_with_hysteresis() {
    QFETCH(QString, levels);
    QFETCH(QString, voiced);
    QCOMPARE(flags_text(voiced_cells(levels_of(levels), T)), voiced);
}

void TestDucking::depth_reads_ahead_and_holds_data() {
    // The flags span the look back (140 cells), then the edges' own cells and the look ahead.
    QTest::addColumn<QString>("voiced");
    QTest::addColumn<int>("edge");     // from the first edge
    QTest::addColumn<double>("depth"); // there
    const QString back = QString("%1-").arg(LOOK_BACK);
    QTest::newRow("no voice") << back + " 100-" << 50 << 0.0;
    // A voice at cell 50: down over 3 cells, full at the edge a cell before it.
    const QString ahead = back + " 50- 5v 130-";
    QTest::newRow("before the attack") << ahead << 46 << 0.0;
    QTest::newRow("a third of the way down") << ahead << 47 << 1.0 / 3;
    QTest::newRow("full a cell before the voice") << ahead << 49 << 1.0;
    QTest::newRow("in the voice") << ahead << 52 << 1.0;
    // The voice ends at edge 55: held 60 cells, then up over 50.
    QTest::newRow("held to the end of the hold") << ahead << 55 + HOLD_CELLS << 1.0;
    QTest::newRow("rising after the hold") << ahead << 55 + HOLD_CELLS + 10 << 0.8;
    QTest::newRow("back up after the release") << ahead << 55 + HOLD_CELLS + RELEASE_CELLS << 0.0;
    // A voice that ended in the look back still holds the first edges.
    QTest::newRow("held from the look back") << "80- 20v 40- 100-" << 0 << 1.0;
    QTest::newRow("releasing from the look back") << "50- 20v 70- 100-" << 0 << 0.8;
    // A pause of 62 cells is the longest the music stays fully down through.
    QTest::newRow("a pause as long as the hold") << back + " 10v 62- 5v 100-" << 10 + 60 << 1.0;
    QTest::newRow("a pause longer than the hold") << back + " 10v 80- 5v 100-" << 10 + 65 << 0.9;
}

void TestDucking::depth_reads_ahead_and_holds() {
    QFETCH(QString, voiced);
    QFETCH(int, edge);
    QFETCH(double, depth);
    const std::vector<std::uint8_t> flags = voiced_of(voiced);
    const std::vector<double> depths = depth_curve(flags);
    QCOMPARE(depths.size(), flags.size() - LOOK_BACK - LOOK_AHEAD + 1);
    const auto at = std::size_t(edge);
    QVERIFY2(std::fabs(depths[at] - depth) < 1e-12, qPrintable(QString::number(depths[at])));
}

void TestDucking::gain_curve_runs_between_edges() {
    // Edges of cells 10..13 (cells of 4 frames) at depths 0, 1, 1, 0.5.
    const std::vector<double> depths{0, 1, 1, 0.5};
    const std::vector<float> gains = gain_curve(depths, 12, 10, 4, 42, 8);
    const double full = std::pow(10.0, -12 / 20.0), half = std::pow(10.0, -6 / 20.0);
    // Frame 42 is halfway into cell 10, going down; cell 11 is flat; cell 12 goes up.
    QCOMPARE(gains[0], float(1 + (full - 1) / 4 * 2));
    QCOMPARE(gains[2], float(full));
    QCOMPARE(gains[5], float(full));
    QCOMPARE(gains[6], float(full));
    QCOMPARE(gains[7], float(full + (half - full) / 4));
    // No depth, no change at all: the factor is exactly 1.
    for (const float g : gain_curve({0, 0, 0}, 18, 0, 480, 100, 700))
        QCOMPARE(g, 1.0f);
}

void TestDucking::cell_level_is_the_louder_side() {
    const std::vector<float> stereo{0.5f, 0.1f, -0.5f, 0.1f, 0.5f, -0.1f};
    QCOMPARE(cell_level(stereo.data(), 3), 0.25f);
    const std::vector<float> right{0, 0.25f, 0, -0.25f, 0, 0.25f, 0, 0.25f, 0, 0.25f};
    QCOMPARE(cell_level(right.data(), 5), 0.0625f);
    QCOMPARE(cell_of(-1, 480), std::int64_t(-1));
    QCOMPARE(cell_of(479, 480), std::int64_t(0));
    QCOMPARE(cell_frames(44100), std::int64_t(441));
}

QTEST_GUILESS_MAIN(TestDucking)
#include "test_ducking.moc"
