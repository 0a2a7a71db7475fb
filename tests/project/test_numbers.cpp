// The numbers people read: Brazilian separators, one minus sign, durations in minutes and hours,
// sizes in decimal units.
#include "project/numbers.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace vesk;

namespace {

// Built from MINUS_SIGN, so the expected texts need no typed dash that could be mistaken for
// another one.
const QString M = QString(QChar(MINUS_SIGN));

} // namespace

// Qt Test pairs a slot such as figures() with figures_data() by name and runs it once for each row
// the table adds, so a new case needs just a new row.
class TestNumbers : public QObject {
    Q_OBJECT
private slots:
    // Values in a row must follow the order and types of the columns: kind, value, decimals, text.
    // The kind picks the function that figures() calls.
    void figures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();

        QTest::newRow("comma") << "decimal" << 4.35 << 2 << "4,35";
        QTest::newRow("minus sign") << "decimal" << -17.7 << 1 << M + "17,7";
        QTest::newRow("zeros kept") << "decimal" << 2.0 << 1 << "2,0";
        QTest::newRow("no decimals") << "decimal" << 7.4 << 0 << "7";
        // 0.25 has an exact binary form, so this is a true tie: 0,3 shows it goes away from zero,
        // where rounding to even would give 0,2.
        QTest::newRow("half away from zero") << "decimal" << 0.25 << 1 << "0,3";
        QTest::newRow("negative half away from zero") << "decimal" << -0.25 << 1 << M + "0,3";
        QTest::newRow("just under a half") << "decimal" << 1.005 << 2 << "1,00"; // 1.00499…
        QTest::newRow("rounds up into the next unit") << "decimal" << 9.96 << 1 << "10,0";
        QTest::newRow("negative zero") << "decimal" << -0.0 << 1 << "0,0";
        // The sign is settled after rounding: -0.04 to one decimal is zero, and a zero carries no
        // minus.
        QTest::newRow("rounds to zero, no sign") << "decimal" << -0.04 << 1 << "0,0";
        QTest::newRow("thousands") << "decimal" << 1234.5 << 1 << "1.234,5";
        QTest::newRow("millions, negative") << "decimal" << -1234567.891 << 2 << M + "1.234.567,89";
        QTest::newRow("large") << "decimal" << 1e15 << 0 << "1.000.000.000.000.000";
        QTest::newRow("NaN") << "decimal" << nan << 1 << QStringLiteral("—");
        QTest::newRow("infinity") << "decimal" << inf << 1 << QStringLiteral("∞");
        QTest::newRow("minus infinity") << "decimal" << -inf << 1 << M + QStringLiteral("∞");

        // Short texts drop the zeros after the comma, so the decimals are a maximum: 2.5 at one
        // place stays 2,5 and 10.0 loses its ,0.
        QTest::newRow("short: whole") << "short" << 10.0 << 1 << "10";
        QTest::newRow("short: tenth") << "short" << 2.5 << 1 << "2,5";
        QTest::newRow("short: target peak") << "short" << -1.5 << 4 << M + "1,5";
        // Zeros are cut from the fraction alone; cutting on past the comma would turn 1.000 into
        // 1.
        QTest::newRow("short: zeros of thousands stay") << "short" << 1000.0 << 2 << "1.000";
        QTest::newRow("short: rounds to whole") << "short" << 2.96 << 1 << "3";

        QTest::newRow("signed: above zero") << "signed" << 0.3 << 1 << "+0,3";
        QTest::newRow("signed: below zero") << "signed" << -1.25 << 1 << M + "1,3";
        QTest::newRow("signed: zero") << "signed" << 0.0 << 1 << "0,0";
        QTest::newRow("signed: rounds to zero") << "signed" << 0.04 << 1 << "0,0";
        QTest::newRow("signed: from below to zero") << "signed" << -0.04 << 1 << "0,0";

        // Below a minute the decimals argument counts; from a minute on seconds are whole, and
        // from an hour on the text stops at minutes.
        QTest::newRow("duration: seconds") << "duration" << 4.35 << 2 << "4,35 s";
        QTest::newRow("duration: tenths") << "duration" << 1.66 << 1 << "1,7 s";
        QTest::newRow("duration: nothing") << "duration" << 0.0 << 1 << "0,0 s";
        QTest::newRow("duration: under a minute") << "duration" << 59.94 << 1 << "59,9 s";
        // The form is chosen after rounding at the precision shown. 59.96 at one decimal is 60,0,
        // so it moves to minutes instead of reading 60,0 s; 59.94 in the row before stays at 59,9
        // s.
        QTest::newRow("duration: rounds to a minute") << "duration" << 59.96 << 1 << "1 min 00 s";
        QTest::newRow("duration: half a second to a minute")
            << "duration" << 59.5 << 0 << "1 min 00 s";
        QTest::newRow("duration: a minute") << "duration" << 60.0 << 2 << "1 min 00 s";
        QTest::newRow("duration: seconds padded") << "duration" << 65.4 << 1 << "1 min 05 s";
        QTest::newRow("duration: a lesson") << "duration" << 2838.4 << 1 << "47 min 18 s";
        QTest::newRow("duration: under an hour") << "duration" << 3599.4 << 1 << "59 min 59 s";
        QTest::newRow("duration: rounds to an hour") << "duration" << 3599.6 << 1 << "1 h 00 min";
        QTest::newRow("duration: minutes padded") << "duration" << 3725.5 << 1 << "1 h 02 min";
        // With hours the rounding is to the minute: 3750 s is 62.5 min, a tie that goes up to 63,
        // hence 1 h 03 min. In the next row 7170 s is 119.5 min, which carries into a second full
        // hour.
        QTest::newRow("duration: minutes rounded") << "duration" << 3750.0 << 0 << "1 h 03 min";
        QTest::newRow("duration: rounds to the next hour")
            << "duration" << 7170.0 << 0 << "2 h 00 min";
        QTest::newRow("duration: many hours grouped")
            << "duration" << 3600.0 * 1500 << 0 << "1.500 h 00 min";
        QTest::newRow("duration: negative seconds") << "duration" << -4.35 << 2 << M + "4,35 s";
        QTest::newRow("duration: negative minutes") << "duration" << -65.0 << 0 << M + "1 min 05 s";
        QTest::newRow("duration: NaN") << "duration" << nan << 1 << QStringLiteral("— s");
    }
    void figures() {
        QFETCH(QString, kind);
        QFETCH(double, value);
        QFETCH(int, decimals);
        // Anything but the three named kinds falls through to duration_text, so a misspelt kind in
        // the table shows up as a wrong text, not as an unknown kind.
        const QString text = kind == "decimal"  ? decimal_text(value, decimals)
                             : kind == "short"  ? short_decimal_text(value, decimals)
                             : kind == "signed" ? signed_decimal_text(value, decimals)
                                                : duration_text(value, decimals);
        QTEST(text, "text");
    }

    void wholes_data() {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("small") << qint64(338) << "338";
        QTest::newRow("thousands") << qint64(1234) << "1.234";
        QTest::newRow("negative") << qint64(-5) << M + "5";
        QTest::newRow("zero") << qint64(0) << "0";
        // The largest qint64 needs integer arithmetic all the way: a double holds 53 bits of
        // precision and would turn the last digits into 808.
        QTest::newRow("most") << std::numeric_limits<qint64>::max() << "9.223.372.036.854.775.807";
    }
    void wholes() {
        QFETCH(qint64, value);
        QTEST(whole_text(value), "text");
    }

    void sizes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << qint64(0) << 1 << false << "0 bytes";
        QTest::newRow("one byte") << qint64(1) << 1 << false << "1 byte";
        QTest::newRow("bytes") << qint64(999) << 1 << false << "999 bytes";
        QTest::newRow("a kilobyte") << qint64(1000) << 1 << false << "1,0 kB";
        QTest::newRow("a kibibyte is more") << qint64(1024) << 1 << false << "1,0 kB";
        QTest::newRow("half rounds up") << qint64(1050) << 1 << false << "1,1 kB";
        QTest::newRow("under half rounds down") << qint64(1049) << 1 << false << "1,0 kB";
        // 999950 is 999,95 kB, which rounds to 1000,0 at one decimal, so the unit moves up to MB;
        // one byte fewer gives 999,9 kB.
        QTest::newRow("almost a megabyte takes the next unit")
            << qint64(999950) << 1 << false << "1,0 MB";
        QTest::newRow("just under stays") << qint64(999949) << 1 << false << "999,9 kB";
        QTest::newRow("megabytes") << qint64(85300000) << 1 << false << "85,3 MB";
        QTest::newRow("what a GiB is") << qint64(1073741824) << 1 << false << "1,1 GB";
        QTest::newRow("free space") << qint64(70700000000) << 1 << false << "70,7 GB";
        QTest::newRow("terabytes") << qint64(2000398934016) << 1 << false << "2,0 TB";
        QTest::newRow("past a thousand terabytes, grouped")
            << qint64(1234500000000000) << 1 << false << "1.234,5 TB";
        QTest::newRow("two decimals") << qint64(4890000) << 2 << false << "4,89 MB";
        QTest::newRow("three decimals") << qint64(4900000) << 3 << false << "4,900 MB";
        // Five decimals of a kB would reach below one byte, so the text stops at the three that
        // name single bytes.
        QTest::newRow("decimals beyond bytes are whole bytes")
            << qint64(1234) << 5 << false << "1,234 kB";
        // With up set, a remainder raises the last digit: 1001 is 1,001 kB and gives 1,1, where
        // plain rounding gives 1,0. An exact 4,9 MB in the next row is not raised.
        QTest::newRow("rounded up") << qint64(1001) << 1 << true << "1,1 kB";
        QTest::newRow("rounded up, exact stays") << qint64(4900000) << 1 << true << "4,9 MB";
        QTest::newRow("rounded up into the next unit") << qint64(999901) << 1 << true << "1,0 MB";
        QTest::newRow("negative") << qint64(-1500) << 1 << false << M + "1,5 kB";
    }
    void sizes() {
        QFETCH(qint64, bytes);
        QFETCH(int, decimals);
        QFETCH(bool, up);
        QTEST(size_text(bytes, decimals, up), "text");
    }
};

QTEST_GUILESS_MAIN(TestNumbers)
#include "test_numbers.moc"
