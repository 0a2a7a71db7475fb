// The theme's check boxes: the check mark stays inside its box and the focus shows on the box
// alone, in the window's colours.

#include "window_fixture.h"

#include <QCheckBox>
#include <QImage>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>

namespace {

// The rectangle of `box`'s indicator, in the widget's logical pixels.
QRect indicator_rect(QCheckBox& box) {
    QStyleOptionButton option;
    option.initFrom(&box);
    option.rect = box.rect();
    return box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
}

// How many pixels of `image` have a colour near `colour`, outside `inside`.
int pixels_outside(const QImage& image, const QRect& inside, QColor colour) {
    const qreal ratio = image.devicePixelRatio();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const bool near = qAbs(pixel.red() - colour.red()) < 24 &&
                              qAbs(pixel.green() - colour.green()) < 24 &&
                              qAbs(pixel.blue() - colour.blue()) < 24;
            if (near && !inside.contains(QPoint(int(x / ratio), int(y / ratio))))
                ++count;
        }
    return count;
}

} // namespace

class TestTheme final : public QObject {
    Q_OBJECT

private slots:
    void check_box_data() {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("focused");
        QTest::addColumn<QString>("colour");
        // The check mark is white on the checked box; the window's text is nearly the old mark's.
        QTest::newRow("check mark") << true << false << QStringLiteral("#147d70");
        QTest::newRow("focus, unchecked") << false << true << QStringLiteral("#2877d0");
        QTest::newRow("focus, checked") << true << true << QStringLiteral("#2877d0");
    }

    void check_box() {
        QFETCH(bool, checked);
        QFETCH(bool, focused);
        QFETCH(QString, colour);
        QWidget window;
        auto* box = new QCheckBox(QString::fromUtf8("Modo estúdio"), &window);
        box->setChecked(checked);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (focused) {
            window.activateWindow();
            box->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(box->hasFocus());
        }
        const QRect indicator = indicator_rect(*box);
        const QImage image = box->grab().toImage();
        // The colour is drawn at all, and nowhere but in the indicator.
        QVERIFY(pixels_outside(image, QRect(), QColor(colour)) > 0);
        QCOMPARE(pixels_outside(image, indicator, QColor(colour)), 0);
        if (checked) {
            // The white check mark lies inside the teal box, away from its frame.
            const QImage mark = image.copy(QRect(indicator.topLeft() * image.devicePixelRatio(),
                                                 indicator.size() * image.devicePixelRatio()));
            QVERIFY(pixels_outside(mark, QRect(), QColor("#ffffff")) > 0);
        }
    }
};

VESK_WINDOW_TEST_MAIN(TestTheme)
#include "test_theme.moc"
