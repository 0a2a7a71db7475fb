// The number field shows numbers as the texts beside it do: a decimal comma and the minus sign,
// and takes a typed hyphen or minus sign alike.
#include "project/numbers.h"
#include "widgets/decimal_box.h"

#include <QLineEdit>
#include <QTest>

using namespace vesk;

namespace {

QString u8(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace

class DecimalBoxTest : public QObject {
    Q_OBJECT
private slots:
    void shows_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << -3.5 << 2 << u8("−3,50 dB");
        QTest::newRow("positive") << 6.0 << 1 << u8("6,0 dB");
        QTest::newRow("a negative zero has no sign") << -0.001 << 2 << u8("0,00 dB");
        QTest::newRow("no thousands point") << 1234.5 << 1 << u8("1234,5 dB");
        QTest::newRow("the lowest") << -60.0 << 0 << u8("−60 dB");
    }
    void shows() {
        QFETCH(double, value);
        QFETCH(int, decimals);
        DecimalBox box;
        box.setRange(-60, 10000);
        box.setDecimals(decimals);
        box.setSuffix(u8(" dB"));
        box.setValue(value);
        QTEST(box.text(), "text");
    }

    void takes_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("a hyphen reads as the minus sign") << u8("-3,5") << -3.5 << u8("−3,50");
        QTest::newRow("the minus sign") << u8("−12,25") << -12.25 << u8("−12,25");
        QTest::newRow("a comma") << u8("7,75") << 7.75 << u8("7,75");
        // The range is checked on what the minus sign stands for: the last 9 is refused.
        QTest::newRow("a digit past the range is refused") << u8("-99") << -9.0 << u8("−9,00");
    }
    void takes() {
        QFETCH(QString, typed);
        DecimalBox box;
        box.setRange(-60, 24);
        box.setDecimals(2);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        box.selectAll();
        for (const QChar c : typed) // keyClicks takes ASCII only
            QTest::sendKeyEvent(QTest::Click, &box, Qt::Key_unknown, QString(c), Qt::NoModifier);
        // While typing, a hyphen already shows as the minus sign.
        const QString shown = box.findChild<QLineEdit*>()->text();
        QVERIFY2(!shown.contains(u'-'), qPrintable(shown));
        QTest::keyClick(&box, Qt::Key_Return);
        QTEST(box.value(), "value");
        QTEST(box.text(), "text");
    }

    void locale_is_brazilian_whatever_the_system() {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        DecimalBox box;
        box.setValue(2.5);
        QCOMPARE(box.text(), u8("2,50"));
        QCOMPARE(box.locale(), brazilian_locale());
        QLocale::setDefault(QLocale::system());
    }
};

QTEST_MAIN(DecimalBoxTest)
#include "test_decimal_box.moc"
