// The theme's check boxes: the check mark stays inside its box and the focus shows on the box
// alone, in the window's colours. Combo and spin boxes show their arrows, without the dark
// corner stroke the bare style sheet left around their buttons. Dialog buttons carry no stock
// icons.

#include "window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>

#include <algorithm>
#include <memory>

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

// Of the columns of `image` from `from` to its right edge: how many hold a pixel of the arrows'
// colour in the upper and in the lower half, and the longest dark vertical run in any of them.
struct ArrowZone {
    bool upper = false;
    bool lower = false;
    int longest_run = 0;
};
ArrowZone arrow_zone(const QImage& image, int from) {
    ArrowZone zone;
    const QColor arrow("#52657b");
    for (int x = from; x < image.width(); ++x) {
        int run = 0;
        for (int y = 0; y < image.height(); ++y) {
            const QColor pixel = image.pixelColor(x, y);
            const bool dark = pixel.lightness() < 150;
            run = dark ? run + 1 : 0;
            zone.longest_run = std::max(zone.longest_run, run);
            if (qAbs(pixel.red() - arrow.red()) < 30 && qAbs(pixel.blue() - arrow.blue()) < 30 &&
                qAbs(pixel.green() - arrow.green()) < 30)
                (y < image.height() / 2 ? zone.upper : zone.lower) = true;
        }
    }
    return zone;
}

} // namespace

class TestTheme final : public QObject {
    Q_OBJECT

private slots:
    // The platform's stock icons (an arrow, a red cross) show on no dialog button: not on a
    // button box's, a message box's or a number prompt's.
    void dialog_buttons_data() {
        QTest::addColumn<QString>("dialog");
        QTest::newRow("button box") << QStringLiteral("box");
        QTest::newRow("message box") << QStringLiteral("message");
        QTest::newRow("number prompt") << QStringLiteral("prompt");
    }
    void dialog_buttons() {
        QFETCH(QString, dialog);
        std::unique_ptr<QDialog> shown;
        if (dialog == QStringLiteral("box")) {
            shown = std::make_unique<QDialog>();
            auto* buttons =
                new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel |
                                         QDialogButtonBox::Save | QDialogButtonBox::Reset,
                                     shown.get());
            buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8("Salvar áudio"));
        } else if (dialog == QStringLiteral("message")) {
            shown = std::make_unique<QMessageBox>(
                QMessageBox::Warning, QString::fromUtf8("Aviso"), QString::fromUtf8("Texto"),
                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        } else {
            auto prompt = std::make_unique<QInputDialog>();
            prompt->setInputMode(QInputDialog::DoubleInput);
            shown = std::move(prompt);
        }
        shown->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
        const auto buttons = shown->findChildren<QAbstractButton*>();
        QVERIFY(!buttons.isEmpty());
        for (const QAbstractButton* button : buttons)
            QVERIFY2(button->icon().isNull(), qPrintable(button->text()));
    }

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

    void arrows_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("combo box") << QStringLiteral("combo");
        QTest::newRow("spin box") << QStringLiteral("spin");
        QTest::newRow("decimal spin box") << QStringLiteral("decimal");
    }

    void arrows() {
        QFETCH(QString, kind);
        QWidget window;
        QWidget* field = nullptr;
        if (kind == QStringLiteral("combo")) {
            auto* combo = new QComboBox(&window);
            combo->addItems({QStringLiteral("Microfone de teste"), QStringLiteral("Outro")});
            field = combo;
        } else if (kind == QStringLiteral("spin")) {
            auto* spin = new QSpinBox(&window);
            spin->setRange(0, 10);
            spin->setValue(5); // both ways open: both arrows in their full colour
            field = spin;
        } else {
            auto* spin = new QDoubleSpinBox(&window);
            spin->setRange(-10, 10);
            field = spin;
        }
        field->resize(260, 40);
        window.resize(300, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage image = field->grab().toImage();
        // Inside the frame, where the buttons are: an arrow and no dark stroke.
        const QImage buttons = image.copy(QRect(image.width() - 26, 3, 22, image.height() - 6));
        const ArrowZone zone = arrow_zone(buttons, 0);
        if (kind == QStringLiteral("combo")) {
            QVERIFY(zone.upper || zone.lower);
        } else {
            QVERIFY(zone.upper);
            QVERIFY(zone.lower);
        }
        QVERIFY2(zone.longest_run < 8, qPrintable(QString::number(zone.longest_run)));
    }

    // A menu entry that cannot run reads lighter than one that can ("Desfazer" with nothing to
    // undo looked as usable as "Colar"), and a group separator is drawn.
    void disabled_menu_entry() {
        QMenu menu;
        QAction* usable = menu.addAction(QString::fromUtf8("Colar no cursor"));
        menu.addSeparator();
        QAction* grey = menu.addAction(QString::fromUtf8("Colar no cursor"));
        grey->setEnabled(false);
        menu.popup(QPoint(20, 20));
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        const QImage image = menu.grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        const auto darkest = [&](const QRect& logical) {
            int least = 255;
            const QRect area(logical.topLeft() * ratio, logical.size() * ratio);
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    least = std::min(least, image.pixelColor(x, y).lightness());
            return least;
        };
        const int enabled_text = darkest(menu.actionGeometry(usable));
        const int disabled_text = darkest(menu.actionGeometry(grey));
        QVERIFY2(disabled_text - enabled_text > 60,
                 qPrintable(QStringLiteral("%1 vs %2").arg(disabled_text).arg(enabled_text)));
        const QRect between(0, menu.actionGeometry(usable).bottom() + 1, menu.width(),
                            menu.actionGeometry(grey).top() - menu.actionGeometry(usable).bottom() -
                                1);
        QVERIFY(darkest(between) < 240);
    }
};

VESK_WINDOW_TEST_MAIN(TestTheme)
#include "test_theme.moc"
