// The main window filling the screen this run was given (ctest runs it on a laptop's, a netbook's,
// a full HD one and a full HD one at scale 2): in every state a beginner reaches, the page is no
// wider than the window and no visible control is cut at its right edge. The rows that grow (the
// transport gains "Descartar última gravação" after a take) wrap instead.
#include "window_fixture.h"

#include "feed.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace vesk;

namespace {

QString u8(const char* text) {
    return QString::fromUtf8(text);
}

// Delivering a layout request can resize children and post new events in turn, so one round may
// leave sizes half updated. Three rounds let such follow-ups arrive before the page is measured.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// The visible controls of the page whose right edge lies past the page's view.
QStringList cut_at_the_right(const QScrollArea& page) {
    QStringList found;
    QWidget* surface = page.widget();
    // The limit is the viewport, not the window, so the width a vertical scroll bar takes up is
    // already off it.
    const int right = page.viewport()->width();
    for (QWidget* w : surface->findChildren<QWidget*>()) {
        // isVisibleTo ignores whether the surface itself is on screen, and a control scrolled out
        // below still counts. A control of zero width has nothing to cut.
        if (!w->isVisibleTo(surface) || w->width() == 0)
            continue;
        // Check boxes count through QAbstractButton. Containers and labels without text are left
        // out, since only what a user reads or presses matters here.
        const bool control =
            qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
            (qobject_cast<QLabel*>(w) && !static_cast<QLabel*>(w)->text().isEmpty());
        if (!control)
            continue;
        // The point lies one pixel past the control's last column, and surface->x() adds the
        // page's scroll offset. With a viewport of 1000, a control at 900 that is 100 wide ends at
        // 1000 and passes; at 101 wide it ends at 1001 and is reported.
        const int edge = w->mapTo(surface, QPoint(w->width(), 0)).x() + surface->x();
        if (edge > right)
            found << QStringLiteral("%1 \"%2\" ends at %3 of %4")
                         .arg(QString::fromLatin1(w->metaObject()->className()),
                              w->property("text").toString())
                         .arg(edge)
                         .arg(right);
    }
    return found;
}

} // namespace

class WindowFitTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    bool feed(float level) {
        // Works on the stream opened last and the current recorder, so a take must already have
        // been started. The tick is run by hand before written() is asked.
        test::Feed buffers(layer->last_stream(), window->transport().recorder());
        buffers.level(level, 1);
        window->commands().transport.tick();
        return buffers.written();
    }

private slots:
    void initTestCase() { test::expect_screen(); }

    void init() {
        // The devices are in place before open() builds the window.
        layer->set_devices(
            {{u8("system · JACK Audio Connection Kit"), 0, 2, 0}, {u8("Fones"), 0, 0, 2}},
            {{u8("ALSA")}, {u8("JACK")}}, {0, 1});
        open(true);
    }
    void cleanup() { close(); }

    void page_fits_data() {
        // The state text picks the branches in page_fits. A name that no branch there knows would
        // still start a take and be measured like "recording".
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("studio");
        QTest::newRow("idle") << u8("idle") << false;
        QTest::newRow("idle, studio") << u8("idle") << true;
        QTest::newRow("during a take") << u8("recording") << false;
        QTest::newRow("paused") << u8("paused") << false;
        QTest::newRow("after a take") << u8("taken") << false;
        QTest::newRow("after a take, studio") << u8("taken") << true;
        QTest::newRow("listening after a take") << u8("listening") << false;
    }
    void page_fits() {
        QFETCH(QString, state);
        QFETCH(bool, studio);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Sized by the program's own rule from the space the desktop leaves free, so the page is
        // measured at the size the program would choose.
        window->resize(MainWindow::initial_window_size(area.width(), area.height()));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const WindowWidgets& w = window->widgets();
        if (studio)
            w.mode_toggle->setChecked(true);
        // The branches build on each other: "listening" records, feeds twice, stops and then
        // plays, while "paused" feeds once and pauses.
        if (state != u8("idle")) {
            window->run(Command::Record);
            QVERIFY(window->transport().recorder());
            QVERIFY(feed(0.3f));
            if (state == u8("paused"))
                window->run(Command::Pause);
            if (state == u8("taken") || state == u8("listening")) {
                QVERIFY(feed(0.3f));
                window->run(Command::Stop);
                // isHidden looks at the button's own flag. It makes sure that the longer transport
                // row is really what gets measured.
                QVERIFY(!w.discard_button->isHidden());
            }
            if (state == u8("listening")) {
                window->run(Command::Play);
                QVERIFY(window->view().playing());
            }
        }
        // Must follow the last command, whose changes to the widgets may still be waiting for a
        // layout.
        settle();
        // VESK_WINDOW_SHOTS=folder: the window in each state, to look at.
        if (const QString shots = qEnvironmentVariable("VESK_WINDOW_SHOTS"); !shots.isEmpty())
            window->grab().save(QDir(shots).filePath(
                QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_') + u8(".png")));
        const QScrollArea& page = *w.page_scroll;
        // The minimum hint is the narrowest the page's layout can go; above the viewport's width,
        // no resizing could make it fit.
        QVERIFY2(page.widget()->minimumSizeHint().width() <= page.viewport()->width(),
                 qPrintable(QStringLiteral("page %1 px, window %2 px")
                                .arg(page.widget()->minimumSizeHint().width())
                                .arg(page.viewport()->width())));
        // A maximum of 0 means there is nothing to scroll sideways, which also covers a page laid
        // out wider than its hint.
        QCOMPARE(page.horizontalScrollBar()->maximum(), 0);
        // Looks at single controls, because one placed past the edge need not widen the page.
        const QStringList cut = cut_at_the_right(page);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(u8("\n  "))));
        if (state == u8("listening"))
            window->run(Command::Stop);
    }
};

VESK_WINDOW_TEST_MAIN(WindowFitTest)
#include "test_window_fit.moc"
