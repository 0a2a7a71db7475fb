// The main window offscreen: size and reflow, studio mode, the look, the enabling of controls,
// guidance, the lists and titles that refresh rebuilds, the device lists (also after a device is
// plugged in) and the error dialog.
#include "window_fixture.h"

#include "project/errors.h"
#include "window/main_window.h"
#include "widgets/stamp.h"
#include "test_layer.h"
#include "style/theme.h"
#include "widgets/timeline.h"
#include "commands/window_commands.h"
#include "support/u8.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cstdlib>
#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

// The guidance expected when the list of input devices is empty and the project holds no audio.
// The texts here are written out in full, so a changed word in the window fails the tests that
// compare them.
const QString NO_MICROPHONE = u8("Não encontramos um microfone. Conecte um, confira a permissão no "
                                 "sistema e clique em “Atualizar lista”.");
// Expected with a microphone and no audio, and also while the devices are still being looked for,
// when it is not yet known whether there is a microphone.
const QString FIRST_TIME =
    u8("Primeira vez? Clique em “Testar e ouvir minha voz” para conferir o microfone.");
// Audio in the project outranks a missing microphone: the row "audio without devices" expects this
// text and not NO_MICROPHONE.
const QString WITH_AUDIO = u8("Sua gravação está salva como trabalho. Ouça, faça os ajustes que "
                              "quiser e clique em “Salvar áudio” para criar o arquivo final.");
// Takes the place of WITH_AUDIO once a stretch of that audio is selected.
const QString WITH_SELECTION = u8("Trecho escolhido. Você pode remover, deixar sem som ou melhorar "
                                  "só esta parte. “Desfazer” recupera a edição.");

// The fields are the name, the index of the host API, the input channels and the output channels.
// Entry 0 can only record and entry 1 can only play, which is why the default devices that go with
// this list are {0, 1}.
std::vector<DeviceInfo> one_microphone() {
    return {{u8("Microfone USB"), 0, 1, 0}, {u8("Fones"), 0, 0, 2}};
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and around each data row, so rows
// don't share a window. A test that needs other devices changes the layer first and then has the
// window look again.
class WindowTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    void set_devices(std::vector<DeviceInfo> list, DefaultDevices defaults = {0, 1}) {
        // The host API list is fixed: 0 is ALSA and 1 is JACK, which is what the second field of a
        // DeviceInfo points into. This changes what the layer reports and not what an open window
        // shows, so callers with a window open run RefreshDevices next. In the defaults, -1 means
        // that there is none.
        layer->set_devices(std::move(list), {{u8("ALSA")}, {u8("JACK")}}, defaults);
    }

private slots:
    // The devices are set before the window opens, so that it finds this test's list and not the
    // one left by the test before.
    void init() {
        set_devices(one_microphone());
        open(false);
    }

    // Qt Test calls this after a failed check too, because a failing QVERIFY or QCOMPARE just
    // returns from the test function.
    void cleanup() { close(); }

    // A button or menu entry never lets a failure out of its slot: the one guard shows it.
    void trigger_shows_what_a_command_raises() {
        // The scripted prompts stand in for real dialogs and keep what was asked, so a command
        // that would open a box doesn't block the test.
        const test::ScriptedPrompts& boxes = script();
        window->commands().trigger(Command::Trim); // nothing selected
        QCOMPARE(int(boxes.asked.size()), 1);
        const test::Asked& seen = boxes.asked[0];
        QCOMPARE(seen.title, u8("Vamos resolver isso"));
        QCOMPARE(seen.text,
                 u8("Selecione um trecho na linha do tempo ou pelos campos Início e Fim."));
        // run() is the unguarded way in: the same failure reaches the caller as an exception. The
        // other tests use run() for this reason, as a command that fails there ends the test and
        // does not turn into a recorded box.
        QVERIFY_THROWS_EXCEPTION(ValidationError, window->run(Command::Trim));
    }

    // Turning the wheel over a list or number box while scrolling the page scrolls the page; the
    // box changes only when it has the keyboard focus.
    void wheel_scrolls_the_page_data() {
        // The row carries a name and not a widget, because the data function's rows are built
        // before the window for the row exists.
        QTest::addColumn<QString>("box");
        QTest::newRow("the microphone list") << u8("devices");
        QTest::newRow("the countdown") << u8("delay");
    }
    void wheel_scrolls_the_page() {
        QFETCH(QString, box);
        // Three microphones give the list an entry on either side of the chosen one. The defaults
        // name entry 1 as input and entry 3, the headphones, as output.
        set_devices({{u8("Microfone A"), 0, 1, 0}, {u8("Microfone B"), 0, 1, 0},
                     {u8("Microfone C"), 0, 1, 0}, {u8("Fones"), 0, 0, 2}},
                    {1, 3});
        window->run(Command::RefreshDevices);
        // A low window makes the page taller than its viewport; without that there would be
        // nothing to scroll.
        window->resize(1024, 600);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const WindowWidgets& w = window->widgets();
        // The casts give both arms of the conditional the same type, which C++ needs here since
        // neither widget class derives from the other.
        QWidget* target = box == u8("devices") ? static_cast<QWidget*>(w.devices)
                                               : static_cast<QWidget*>(w.delay);
        // Reads whichever box the row is about, so the checks below are the same for the list's
        // index and the countdown's number.
        const auto value = [&] {
            return box == u8("devices") ? w.devices->currentIndex() : w.delay->value();
        };
        // Index 1 of three can move either way. From the last entry a turn downwards would change
        // nothing, and the test would pass for the wrong reason.
        w.devices->setCurrentIndex(1);
        w.delay->setValue(3);
        QScrollBar* page = w.page_scroll->verticalScrollBar();
        QVERIFY(page->maximum() > 0); // the page is taller than this window
        // Half way down, the page has room to move on, so the turn has to show as a larger scroll
        // value.
        page->setValue(page->maximum() / 2);
        // Puts the focus on a widget that is neither of the two boxes, since showing a window may
        // give the focus to one of them.
        w.new_button->setFocus();
        // An angle of -120 is one notch of an ordinary wheel, turned towards the user, which
        // scrolls down. sendEvent delivers it before it returns, so the values can be compared at
        // once. A wheel event that a widget ignores is offered to its parents, and the scroll area
        // is one of them.
        const auto turn = [target] {
            const QPointF at(target->width() / 2.0, target->height() / 2.0);
            QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(target, &wheel);
        };
        const int before = value();
        const int scrolled = page->value();
        turn();
        QCOMPARE(value(), before);
        QVERIFY(page->value() > scrolled);
        target->setFocus();
        // setFocus() takes effect only in an active window. Checking it here separates a missing
        // focus from a box that ignores the wheel.
        QVERIFY(target->hasFocus());
        turn();
        // Only the fact of a change is checked, because the same notch moves the list and the
        // number box by steps of their own.
        QVERIFY(value() != before);
    }

    // A take brings its card with the clock and the meter into view; its end brings the first
    // track, where the new audio is.
    void take_and_its_end_in_view() {
        // At this height the transport card and the first track have to be scrolled to; on a tall
        // window both checks would hold without any scrolling.
        window->resize(1024, 600);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const WindowWidgets& w = window->widgets();
        QScrollBar* page = w.page_scroll->verticalScrollBar();
        // Says whether the whole area lies in the visible part of the page. Both are put into the
        // coordinates of the scrolled content: with the page 300 pixels down the content sits at y
        // = -300, so the visible part starts at y = 300. The area is taken by value because it is
        // moved.
        const auto shown = [&w](QWidget* part, QRect area) {
            QWidget* content = w.page_scroll->widget();
            area.moveTopLeft(part->mapTo(content, area.topLeft()));
            return QRect(-content->pos(), w.page_scroll->viewport()->size()).contains(area);
        };
        page->setValue(page->maximum());
        // Makes sure that the card is out of view to begin with; otherwise the check after Record
        // would prove nothing.
        QVERIFY(!shown(w.transport_card, w.transport_card->rect()));
        window->run(Command::Record);
        // The transport holds a recorder while a take runs, so this shows that recording has
        // really begun.
        QVERIFY(window->transport().recorder());
        // QTRY_VERIFY runs the event loop while it waits, so the page may scroll after run() has
        // returned.
        QTRY_VERIFY(shown(w.transport_card, w.transport_card->rect()));
        // The same trick from the other end: at the top of the page the first track is below the
        // visible part, so ending the take has to scroll down.
        page->setValue(0);
        QVERIFY(!shown(w.timeline, w.timeline->first_track_area()));
        window->run(Command::Stop);
        QTRY_VERIFY(shown(w.timeline, w.timeline->first_track_area()));
        // Already in view: nothing moves.
        const int still = page->value();
        // Asks for the track again while it is visible. The short wait that follows gives a
        // delayed scroll time to happen before the position is compared.
        window->view().show_first_track();
        QTest::qWait(20);
        QCOMPARE(page->value(), still);
    }

    // The rows give the usable screen area, the rectangle expected for the window and the minimum
    // size it may insist on. The margins are 48 pixels in width and 72 in height, half on either
    // side.
    void first_placement_fits_the_screen_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        QTest::addColumn<QSize>("minimum");
        // The size stops at 1320 by 960 on a large screen. Centred, that leaves (1920 - 1320) / 2
        // = 300 and (1040 - 960) / 2 = 40.
        QTest::newRow("1920x1040")
            << QRect(0, 0, 1920, 1040) << QRect(300, 40, 1320, 960) << QSize(980, 640);
        // Here the margins decide: 1366 - 48 = 1318 and 728 - 72 = 656. The panel's 40 pixels are
        // added to the top offset, 40 + 36 = 76, so the window stays below it.
        QTest::newRow("1366x728 below a top panel")
            << QRect(0, 40, 1366, 728) << QRect(24, 76, 1318, 656) << QSize(980, 640);
        // The room left, 976 by 528, is less than the usual minimum of 980 by 640, so the minimum
        // shrinks to the window's own size.
        QTest::newRow("1024x600") << QRect(0, 0, 1024, 600) << QRect(24, 36, 976, 528)
                                  << QSize(976, 528);
        // The odd pixel goes into the size, 1025 - 48 = 977 and 601 - 72 = 529, and the offsets
        // stay at 24 and 36.
        QTest::newRow("odd remainder")
            << QRect(0, 0, 1025, 601) << QRect(24, 36, 977, 529) << QSize(977, 529);
        // The size doesn't go below 320 by 320, even where the screen is smaller. Centring then
        // gives negative offsets: (300 - 320) / 2 = -10 and (200 - 320) / 2 = -60.
        QTest::newRow("tiny") << QRect(0, 0, 300, 200) << QRect(-10, -60, 320, 320)
                              << QSize(320, 320);
        // The overhang of 19 by 119 pixels halves to -9.5 and -59.5, rounded down.
        QTest::newRow("tiny with an odd overhang")
            << QRect(100, 0, 301, 201) << QRect(90, -60, 320, 320) << QSize(320, 320);
    }
    void first_placement_fits_the_screen() {
        // The first window lies inside the usable area with a margin for the frame, centred
        // with the halves rounded down, and never insists on more than it was given.
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        QFETCH(QSize, minimum);
        // The result is a pair: the rectangle for the window and the minimum size that suits it.
        const auto [placed, least] = MainWindow::initial_placement(available);
        QCOMPARE(placed, expected);
        QCOMPARE(least, minimum);
        // 368 is 320 + 48 and 392 is 320 + 72, the smallest area that holds both the least window
        // and its margins. Below that the window has to overhang, as in the two tiny rows, and
        // these checks can't apply.
        if (available.width() >= 368 && available.height() >= 392) {
            QVERIFY(available.contains(placed));
            QVERIFY(placed.width() <= available.width() - 48);
            QVERIFY(placed.height() <= available.height() - 72);
        }
        // The function that gives the size alone has to agree with the full placement, as other
        // callers use it by itself.
        QCOMPARE(MainWindow::initial_window_size(available.width(), available.height()),
                 placed.size());
    }

    void reflow_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("compact");
        // The rows at 1149 and 1150 pin the exact width at which the arrangement turns; the outer
        // two show that it holds well away from that edge.
        QTest::newRow("1024 px: the sidebar goes below") << 1024 << true;
        QTest::newRow("1149 px: still below") << 1149 << true;
        QTest::newRow("1150 px: beside") << 1150 << false;
        QTest::newRow("1920 px: beside") << 1920 << false;
    }
    void reflow() {
        // In studio mode the sidebar stands beside the editing pane on a wide window and below
        // it on a narrow one, where it takes the whole width.
        QFETCH(int, width);
        QFETCH(bool, compact);
        // Outside studio mode the sidebar is hidden and would have no geometry worth comparing.
        window->widgets().mode_toggle->setChecked(true);
        window->show();
        // Start from the other arrangement so that the arrangement changes.
        window->resize(compact ? 1300 : 1000, 700);
        // Lets the first width be laid out before the second is set, so that the window really
        // passes from one arrangement to the other.
        QApplication::processEvents();
        window->resize(width, 700);
        QApplication::processEvents();
        const QWidget* sidebar = window->widgets().sidebar_scroll;
        // The editing pane is the splitter's first widget.
        const QWidget* pane = window->widgets().splitter->widget(0);
        QTRY_VERIFY(sidebar->isVisible() && sidebar->width() > 0);
        if (compact) {
            // QRect's bottom() and right() give the last pixel inside the rectangle, not the edge
            // after it, so these comparisons also hold for neighbours that touch.
            QVERIFY(sidebar->geometry().top() >= pane->geometry().bottom());
            QCOMPARE(sidebar->width(), pane->width());
        } else {
            QVERIFY(sidebar->geometry().left() >= pane->geometry().right());
            QVERIFY(sidebar->width() <= pane->width());
        }
        // The page's side margins narrow on a narrow window.
        const QMargins margins = window->widgets().page_layout->contentsMargins();
        // One comparison covers both cases: the left margin has to be below 24 when compact and at
        // least 24 otherwise.
        QCOMPARE(margins.left() < 24, compact);

        // Within one arrangement a resize leaves the sidebar's limits alone.
        window->widgets().sidebar_scroll->setMinimumWidth(123);
        // Both widths stay on their side of 1150. The 123 set just before is a value that setting
        // up an arrangement would overwrite, so finding it again shows that the limits weren't set
        // anew.
        window->resize(compact ? 1000 : 1400, 700);
        QApplication::processEvents();
        QCOMPARE(window->widgets().sidebar_scroll->minimumWidth(), 123);
    }

    // The mode is followed through the toggle, the stored setting and a second window that starts
    // from that setting.
    void studio_mode() {
        window->show();
        // The five widgets that the mode shows and hides together. They are checked with
        // isHidden(), which tells whether a widget itself was hidden; isVisible() would also be
        // false in a window not yet shown, such as the second one below.
        const QList<QWidget*> studio{window->widgets().sidebar_scroll,
                                     window->button(Command::AddMarker), window->widgets().follow,
                                     window->widgets().selection_panel,
                                     window->widgets().advanced_input};
        for (QWidget* w : studio)
            QVERIFY(w->isHidden());
        // The track and editing panels belong to the plain mode too and must not go away with the
        // five.
        QVERIFY(!window->widgets().track_panel->isHidden());
        QVERIFY(!window->widgets().edit_panel->isHidden());

        window->widgets().mode_toggle->setChecked(true);
        for (QWidget* w : studio)
            QVERIFY(!w->isHidden());
        // The toggle stores the mode at once, without waiting for the window to close.
        QCOMPARE(window->settings().value("studio_mode").toBool(), true);

        // Off hides all five, also a panel closed and reopened by its own button.
        window->widgets().selection_button->click();
        // Studio mode has opened the panel, so the first click closed it and this one opens it
        // again.
        window->widgets().selection_button->click();
        QVERIFY(!window->widgets().selection_panel->isHidden());
        window->widgets().mode_toggle->setChecked(false);
        for (QWidget* w : studio)
            QVERIFY(w->isHidden());
        // Compared as text because a missing key would also read as false through toBool(); the
        // text shows that the value was written.
        QCOMPARE(window->settings().value("studio_mode").toString(), u8("false"));

        // The panel buttons work in either mode and leave the mode alone.
        window->widgets().input_settings_button->click();
        // In plain mode the button opens a panel that studio mode would show, and the next check
        // makes sure that this did not switch the mode on.
        QVERIFY(!window->widgets().advanced_input->isHidden());
        QVERIFY(!window->view().studio());

        // A stored true starts the next window in studio mode.
        window->settings().setValue("studio_mode", u8("True"));
        // Writes the value to storage before the second window reads it. The capital in "True"
        // differs from the lower case that the window writes itself, so reading must accept both.
        window->settings().sync();
        MainWindow next(dir->path());
        QVERIFY(next.view().studio());
        QVERIFY(!next.widgets().sidebar_scroll->isHidden());
        // ... opened at the top of its page on a short screen, not scrolled down to the sidebar.
        next.resize(1024, 600);
        next.show();
        QVERIFY(QTest::qWaitForWindowExposed(&next));
        // Gives a delayed scroll the time to happen. Without the wait the value could be 0 just
        // because the scroll was still to come.
        QTest::qWait(50);
        QCOMPARE(next.widgets().page_scroll->verticalScrollBar()->value(), 0);
        // The user's own toggle still brings the sidebar into view.
        next.widgets().mode_toggle->setChecked(false);
        // The mode was on from the start, and setting a checked toggle to checked again sends no
        // signal. It therefore has to go off first.
        next.widgets().mode_toggle->setChecked(true);
        QTRY_VERIFY(next.widgets().page_scroll->verticalScrollBar()->value() > 0);
    }

    // The About box names a list of the components' licences that exists where it says.
    void about_points_to_a_file() {
        const test::ScriptedPrompts& boxes = script();
        window->run(Command::About);
        QCOMPARE(int(boxes.asked.size()), 1);
        const test::Asked& seen = boxes.asked[0];
        QCOMPARE(seen.title, u8("VESK Vorovera"));
        // The test asks the same function for the path as it then looks for in the box, so it
        // holds wherever the program is installed or built.
        const QString notice = third_party_notice();
        QVERIFY2(QFileInfo(notice).isFile(), qPrintable(notice));
        QVERIFY2(seen.text.contains(notice), qPrintable(seen.text));
    }

    void light_theme_under_a_dark_desktop() {
        // The dark palette is on the application before apply_theme() runs, the order in which a
        // dark desktop and the program's own theme meet. The theme has to win over it.
        QPalette dark;
        dark.setColor(QPalette::Window, QColor("#202020"));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Base, QColor("#101010"));
        QApplication::setPalette(dark);
        apply_theme(*qApp);
        MainWindow themed(dir->path());
        // By the placement rows above, a screen of 1024 by 600 gives a window of 976 by 528, a
        // narrow case for the horizontal scroll check below.
        const QSize size = MainWindow::initial_window_size(1024, 600);
        themed.resize(size);
        themed.show();
        QApplication::processEvents();
        auto* surface = themed.findChild<QWidget*>(u8("workspaceSurface"));
        QVERIFY(surface);
        // Reads a pixel that was really painted, close to the corner and so on the background. A
        // check of the palette alone would miss a style that paints something else.
        QCOMPARE(surface->grab().toImage().pixelColor(4, 4), QColor("#f4f6fa"));
        auto* page = qobject_cast<QScrollArea*>(themed.centralWidget());
        QVERIFY(page);
        // A maximum of 0 means that the page fits the width and can't be scrolled sideways.
        QCOMPARE(page->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(page->viewport()->objectName(), u8("workspaceViewport"));
    }

    // The first three columns set the scene and the rest are expected. One column may stand for
    // several controls: "record" for the button and the menu entry, "play" also for export and
    // effects, "range_edits" for removing and silencing. In these rows the sample rate can be
    // changed exactly while there is no audio.
    void controls_data() {
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("audio");
        QTest::addColumn<bool>("selection");
        QTest::addColumn<QString>("guidance");
        QTest::addColumn<QString>("record_text");
        QTest::addColumn<bool>("record");
        QTest::addColumn<bool>("play");
        QTest::addColumn<bool>("range_edits");
        QTest::addColumn<bool>("rate");
        QTest::addColumn<QString>("selection_text");
        const QString drag = u8("Arraste sobre o áudio para escolher um trecho.");
        QTest::newRow("idle without devices")
            << false << false << false << NO_MICROPHONE << u8("Começar a gravar") << false << false
            << false << true << drag;
        QTest::newRow("idle with one device")
            << true << false << false << FIRST_TIME << u8("Começar a gravar") << true << false
            << false << true << drag;
        QTest::newRow("with audio") << true << true << false << WITH_AUDIO << u8("Gravar mais")
                                    << true << true << false << false << drag;
        // Together with the row before, this separates the two conditions: recording needs a
        // microphone, and playing needs audio.
        QTest::newRow("audio without devices")
            << false << true << false << WITH_AUDIO << u8("Gravar mais") << false << true << false
            << false << drag;
        // The selection set below runs from 1.0 to 1.5 seconds, hence the length of 0,50 s,
        // written with a decimal comma.
        QTest::newRow("with a selection")
            << true << true << true << WITH_SELECTION << u8("Gravar mais") << true << true << true
            << false << u8("Trecho de 0,50 s escolhido.");
    }
    void controls() {
        QFETCH(bool, microphone);
        QFETCH(bool, audio);
        QFETCH(bool, selection);
        // Leaves only headphones, so there is no default input (-1) and the default output is
        // entry 0. The window learns of it through the refresh.
        if (!microphone) {
            set_devices({{u8("Fones"), 0, 0, 2}}, {-1, 0});
            window->run(Command::RefreshDevices);
        }
        if (audio) {
            auto& project = *window->project();
            // Puts a clip of two seconds, rate * 2 frames, at the start of the track. This goes
            // straight into the project, past the window's commands, which is why refresh()
            // follows.
            test::add_source_clip(project, window->session().track().id(), 0, project.rate() * 2);
            window->view().refresh();
        }
        // The end is given before the start, as when dragging leftwards. The length shown must
        // still be 0,50 and not negative.
        if (selection)
            window->view().set_selection(1.5, 1.0);

        // QTEST compares a value with the column of that name in the current row.
        QTEST(window->view().guidance_text(), "guidance");
        QTEST(plain_text(window->button(Command::Record)->text()), "record_text");
        QTEST(window->button(Command::Record)->isEnabled(), "record");
        QTEST(window->action(Command::Record)->isEnabled(), "record");
        QTEST(window->button(Command::Play)->isEnabled(), "play");
        QTEST(window->button(Command::ExportAudio)->isEnabled(), "play");
        QTEST(window->button(Command::Effects)->isEnabled(), "play");
        QTEST(window->button(Command::RemoveClose)->isEnabled(), "range_edits");
        QTEST(window->button(Command::Silence)->isEnabled(), "range_edits");
        QTEST(window->widgets().rate->isEnabled(), "rate");
        QTEST(window->view().selection_text(), "selection_text");
        // Idle: nothing is busy, so everything else is usable.
        QVERIFY(!window->button(Command::Pause)->isEnabled());
        QVERIFY(!window->button(Command::Stop)->isEnabled());
        QVERIFY(window->widgets().input_panel->isEnabled());
        QVERIFY(window->button(Command::AddMarker)->isEnabled());
        // The menu entry for stopping stays enabled while idle although the button does not, so
        // the two have to be checked apart.
        QVERIFY(window->action(Command::Stop)->isEnabled());
        // plain_text() takes out the mark for the Alt letter, so these checks stay the same when a
        // letter moves.
        QCOMPARE(plain_text(window->button(Command::Play)->text()), u8("Ouvir gravação"));
        QCOMPARE(plain_text(window->button(Command::Stop)->text()), u8("Terminar gravação"));
    }

    void tooltips_keep_the_built_texts() {
        // The button changes its text as the project gains audio, but the tooltip keeps the text
        // and the shortcut it was built with: after "Gravar mais" it still reads "Começar a gravar
        // (R)".
        window->button(Command::Record)->setText(u8("Gravar mais"));
        QCOMPARE(window->button(Command::Record)->toolTip(), u8("Começar a gravar (R)"));
        QCOMPARE(window->button(Command::Pause)->toolTip(), u8("Pausar (P)"));
        QCOMPARE(window->button(Command::ExportAudio)->toolTip(), u8("Salvar áudio… (Ctrl+E)"));
        QVERIFY(!window->button(Command::AddMarker)->toolTip().contains(u8("(M)")));
    }

    void undo_and_redo_entries() {
        // With nothing to undo the entry shows the bare word, without the bullet and the name of
        // an edit.
        QCOMPARE(plain_text(window->action(Command::Undo)->text()), u8("Desfazer"));
        QVERIFY(!window->action(Command::Undo)->isEnabled());
        QVERIFY(!window->button(Command::Undo)->isEnabled());
        auto& project = *window->project();
        // change() records the edit under the label given, and that label is what the menu entry
        // shows after the bullet.
        project.change(u8("Adicionar faixa"), [&project] {
            project.state()["tracks"].push_back(Project::new_track(u8("Faixa 2")));
        });
        // The edit was made on the project itself, so the window is told to rebuild its texts.
        window->view().refresh();
        QCOMPARE(plain_text(window->action(Command::Undo)->text()),
                 u8("Desfazer • Adicionar faixa"));
        QVERIFY(window->action(Command::Undo)->isEnabled());
        QVERIFY(window->button(Command::Undo)->isEnabled());
        // Only the menu entry names the edit; the button keeps its short text.
        QCOMPARE(plain_text(window->button(Command::Undo)->text()), u8("Desfazer"));
        QCOMPARE(plain_text(window->action(Command::Redo)->text()), u8("Refazer"));
        // Undoing moves the label over: Undo has nothing left and loses its suffix, and Redo now
        // names the edit.
        project.undo();
        window->view().refresh();
        QCOMPARE(plain_text(window->action(Command::Undo)->text()), u8("Desfazer"));
        QCOMPARE(plain_text(window->action(Command::Redo)->text()),
                 u8("Refazer • Adicionar faixa"));
        QVERIFY(window->button(Command::Redo)->isEnabled());
    }

    void titles_data() {
        // A null value in this column means that the test leaves the project's title alone; the
        // other rows write theirs into the state.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << QString() << u8("Gravação sem título");
        QTest::newRow("empty") << u8("") << u8("Gravação sem título");
        QTest::newRow("named") << u8("Aula de violão") << u8("Aula de violão");
    }
    void titles() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        if (!stored.isNull())
            window->project()->state()["title"] = stored.toStdString();
        window->view().refresh();
        QCOMPARE(window->view().title_text(), shown);
        QCOMPARE(window->windowTitle(), shown + u8(" — VESK Vorovera"));
    }

    void naming_is_an_undoable_edit() {
        // The spaces around the scripted answer have to be trimmed before the name is stored.
        test::ScriptedPrompts& asked = script().answer(u8("  Entrevista  "));
        // The selection is part of the project's state, so an edit could disturb it. It is set
        // before naming and compared afterwards.
        window->view().set_selection(0.25, 0.5);
        window->run(Command::NameProject);
        QCOMPARE(asked.asked.at(0).title, u8("Dê um nome à gravação"));
        QCOMPARE(asked.asked.at(0).text, u8("Como você quer chamar este trabalho?"));
        QCOMPARE(window->project()->state()["title"].get<std::string>(), "Entrevista");
        QCOMPARE(plain_text(window->action(Command::Undo)->text()),
                 u8("Desfazer • Nomear gravação"));
        QVERIFY(window->project()->state()["selection"] == Json::array({0.25, 0.5}));
        QCOMPARE(window->windowTitle(), u8("Entrevista — VESK Vorovera"));

        // Blank names change nothing.
        asked.answer(u8("   "));
        window->run(Command::NameProject);
        // The second prompt offers the current name as its starting value.
        QCOMPARE(asked.asked.at(1).value, u8("Entrevista"));
        // Still the one step from the first naming: the blank answer recorded no edit.
        QCOMPARE(window->project()->undo_stack().size(), std::size_t(1));
    }

    void marker_list_in_position_order() {
        auto& state = window->project()->state();
        const int rate = window->project()->rate();
        // Positions are in frames: 2 * rate is two seconds and rate * 3 / 2 is one and a half.
        // They are stored out of order, and two share a position, so the list has to sort them and
        // keep the stored order for equals: "Segundo" before "Empate".
        state["markers"] = Json::array({Json{{"at", 2 * rate}, {"name", "Segundo"}},
                                        Json{{"at", rate * 3 / 2}, {"name", "Primeiro"}},
                                        Json{{"at", 2 * rate}, {"name", "Empate"}}});
        window->view().refresh();
        QCOMPARE(window->widgets().markers->count(), 3);
        QCOMPARE(window->widgets().markers->item(0)->text(), stamp(1.5) + u8("  Primeiro"));
        QCOMPARE(window->widgets().markers->item(1)->text(), stamp(2.0) + u8("  Segundo"));
        QCOMPARE(window->widgets().markers->item(2)->text(), stamp(2.0) + u8("  Empate"));
        // The item carries the marker itself, because after sorting its row no longer says where
        // the marker stands in the project. Row 0 here is the second marker stored.
        const QVariantMap record = window->widgets().markers->item(0)->data(Qt::UserRole).toMap();
        QCOMPARE(record.value(u8("at")).toLongLong(), qint64(rate * 3 / 2));
        QCOMPARE(record.value(u8("name")).toString(), u8("Primeiro"));
    }

    void track_controls_show_the_selected_track() {
        // A reference to the live state: what is written here changes the project at once, without
        // an undo step.
        auto& state = window->project()->state();
        Json second = Project::new_track(u8("Trilha"));
        // The stored gain is a linear factor. Zero has no finite value in decibels, so the box has
        // to show the lowest it can, -60.
        second["gain"] = 0.0;
        second["pan"] = -0.5;
        second["mute"] = true;
        state["tracks"].push_back(second);
        window->view().refresh();
        QCOMPARE(window->widgets().track_list->count(), 2);
        // Choosing a row in the list also selects the track in the timeline; the next check
        // follows that.
        window->widgets().track_list->setCurrentRow(1);
        QCOMPARE(window->widgets().timeline->selected_track(), 1);
        // If showing this value wrote it back, the gain would become 10^(-60/20) = 0.001 and no
        // longer be silent. The check of the stored gain further down guards against that.
        QCOMPARE(window->widgets().track_gain->value(), -60.0);
        QCOMPARE(window->widgets().pan->value(), -0.5);
        // With the comma and the minus sign of every other number shown.
        QCOMPARE(window->widgets().track_gain->text(), u8("−60,00 dB"));
        QCOMPARE(window->widgets().pan->text(), u8("−0,50"));
        QVERIFY(window->widgets().mute->isChecked());
        QVERIFY(!window->widgets().solo->isChecked());
        // Showing a track never changes it or records an edit.
        QCOMPARE(state["tracks"][1]["gain"].get<double>(), 0.0);
        QVERIFY(window->project()->undo_stack().empty());

        // When the selected last track goes away, refresh selects the new last one.
        state["tracks"].erase(1);
        // Row 1 is gone, so the timeline and the list both have to fall back to row 0. An index
        // left at 1 would point past the end.
        window->view().refresh();
        QCOMPARE(window->widgets().timeline->selected_track(), 0);
        QCOMPARE(window->widgets().track_list->currentRow(), 0);
    }

    void selection_fields_drive_the_timeline() {
        window->widgets().mode_toggle->setChecked(true);
        // The end is set first and the start then goes beyond it, to 5. The timeline puts the two
        // in order, 3 to 5, and the cursor goes to the earlier one.
        window->widgets().end->setValue(3);
        window->widgets().start->setValue(5);
        QCOMPARE(window->widgets().timeline->a(), 3.0);
        QCOMPARE(window->widgets().timeline->b(), 5.0);
        QCOMPARE(window->view().cursor(), 3.0);
        window->view().set_selection(1.25, 0.5);
        // Set from code, the pair is kept in the order given, and the cursor stays at 3.0. Whoever
        // reads it must therefore put it in order, as bounds() does in the next test.
        QCOMPARE(window->view().selection().first, 1.25);
        QCOMPARE(window->view().selection().second, 0.5);
        QCOMPARE(window->view().cursor(), 3.0);
    }

    // Seconds become frames here: in order, cut to whole frames and kept within the audio.
    void bounds_in_frames() {
        auto& project = *window->project();
        const int rate = project.rate();
        test::add_source_clip(project, window->session().track().id(), 0, rate * 4);
        window->view().set_selection(6.0, 1.00001);
        const auto [a, b] = window->session().bounds();
        // The fraction is dropped, not rounded up: at a rate of 48000, for example, 1.00001 s is
        // 48000.48 and becomes frame 48000. The other end was given as 6.0 s and is held to the
        // clip's end at 4 s.
        QCOMPARE(a, std::int64_t(1.00001 * rate));
        QCOMPARE(b, std::int64_t(rate * 4));
        window->view().set_selection(2, 2);
        // A try block and not the throwing macro, because the text of the message matters as well
        // as the type. The argument true asks bounds() to refuse an empty selection.
        try {
            window->session().bounds(true);
            QFAIL("an empty selection was accepted");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(),
                     u8("Selecione um trecho na linha do tempo ou pelos campos Início e Fim."));
        }
    }

    void device_lists_data() {
        QTest::addColumn<bool>("studio");
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QStringList>("outputs");
        // Host API 0 holds both default devices, so the plain list leaves out those of API 1, and
        // also the two generic entries of API 0.
        QTest::newRow("plain: default host API, no generic devices")
            << false << QStringList{u8("Microfone USB")}
            << QStringList{u8("Padrão do sistema"), u8("Alto-falantes")};
        // The host API only where one name is listed twice: "system" reads the same as in the
        // beginner's list.
        QTest::newRow("studio: every device, the API telling twins apart")
            << true
            << QStringList{u8("Mapeador de som da Microsoft - Input"), u8("Microfone USB · ALSA"),
                           u8("Microfone USB · JACK")}
            << QStringList{u8("Padrão do sistema"), u8("Alto-falantes"),
                           u8("Driver de som primário"), u8("system")};
    }
    void device_lists() {
        QFETCH(bool, studio);
        QFETCH(QStringList, inputs);
        QFETCH(QStringList, outputs);
        // The list holds a case for each rule: two generic entries, one name under both host APIs,
        // a device found only under JACK, and an output with a single channel. That last one,
        // "Mono", appears in neither expected list.
        set_devices({{u8("Mapeador de som da Microsoft - Input"), 0, 2, 0},
                     {u8("Microfone USB"), 0, 1, 0},
                     {u8("Alto-falantes"), 0, 0, 2},
                     {u8("Driver de som primário"), 0, 0, 2},
                     {u8("Microfone USB"), 1, 2, 0},
                     {u8("system"), 1, 0, 8},
                     {u8("Mono"), 0, 0, 1}},
                    {1, 2});
        // The mode is set before the refresh, so the lists are built for it.
        window->widgets().mode_toggle->setChecked(studio);
        window->run(Command::RefreshDevices);
        QStringList shown_inputs, shown_outputs;
        for (int i = 0; i < window->view().input_count(); ++i)
            shown_inputs << window->widgets().devices->itemText(i);
        for (int i = 0; i < window->widgets().outputs->count(); ++i)
            shown_outputs << window->widgets().outputs->itemText(i);
        QCOMPARE(shown_inputs, inputs);
        QCOMPARE(shown_outputs, outputs);
        // The entry for the system's default carries no device, unlike one that stands for a
        // listed device.
        QVERIFY(!window->widgets().outputs->itemData(0).isValid());
    }

    void refresh_finds_a_device_plugged_in_later() {
        set_devices({{u8("A"), 0, 1, 0}, {u8("B"), 0, 1, 0}}, {0, -1});
        window->run(Command::RefreshDevices);
        // Chooses B, which is not the default, so that keeping it can't be mistaken for falling
        // back to the default A.
        window->widgets().devices->setCurrentIndex(1);
        // A device that comes before the chosen one: the chosen one's index changes with it.
        layer->set_rescan_devices({{u8("Novo"), 0, 1, 0}, {u8("A"), 0, 1, 0}, {u8("B"), 0, 1, 0}},
                                  {{u8("ALSA")}}, {0, -1});
        // This refresh makes the layer look again, and only then does it report the list set as
        // the result of a rescan.
        window->run(Command::RefreshDevices);
        QCOMPARE(window->view().input_count(), 3);
        QCOMPARE(window->widgets().devices->itemText(0), u8("Novo"));
        // B has moved from index 1 to index 2. A choice kept by index alone would now be A.
        QCOMPARE(window->view().input_name(), u8("B"));
        QCOMPARE(window->view().input_device(), 2);

        // While a stream is open the layer is not asked to look again.
        layer->set_rescan_devices({{u8("Outro"), 0, 1, 0}}, {{u8("ALSA")}}, {0, -1});
        // The layer counts its rescans, so the test can see that none took place and doesn't have
        // to judge by the list alone.
        const int rescans = layer->rescans();
        {
            // The stream lives until the end of this block, so it is open throughout the refresh.
            auto open = AudioBackend::instance().open_output(48000, std::nullopt);
            window->run(Command::RefreshDevices);
        }
        QCOMPARE(layer->rescans(), rescans);
        // The list still has its three entries; a rescan would have left just "Outro".
        QCOMPARE(window->view().input_count(), 3);
    }

    void device_choice_order() {
        // The three differ from the default used with them, so each result tells which rule chose
        // it. C also has outputs, which the check of the saved output needs.
        const std::vector<DeviceInfo> list{
            {u8("A"), 0, 1, 0}, {u8("B"), 0, 1, 0}, {u8("C"), 0, 1, 2}};
        // Gives the layer a list, refreshes and returns the chosen microphone. The window stays
        // the same from call to call, so each call starts from the choice the last one left.
        auto current_after = [&](std::vector<DeviceInfo> devices, DefaultDevices defaults) {
            set_devices(std::move(devices), defaults);
            window->run(Command::RefreshDevices);
            return window->view().input_name();
        };
        // The entry chosen before ("Microfone USB", index 0) is remembered by its index.
        QCOMPARE(current_after(list, {2, 2}), u8("A"));
        // An empty list also clears the remembered choice, which the checks below use to start
        // afresh.
        QCOMPARE(current_after({}, {-1, -1}), QString());
        QCOMPARE(window->statusBar()->currentMessage(),
                 u8("Nenhum microfone encontrado. Conecte um dispositivo e clique em Atualizar."));
        // Nothing remembered: the default input.
        QCOMPARE(current_after(list, {2, 2}), u8("C"));
        window->widgets().devices->setCurrentIndex(1);
        // The default is C, index 2, so B shows that a choice made before comes ahead of the
        // default.
        QCOMPARE(current_after(list, {2, 2}), u8("B"));
        // The index wins over the text: index 1 is now A.
        QCOMPARE(
            current_after({{u8("X"), 0, 1, 0}, {u8("A"), 0, 1, 0}, {u8("B"), 0, 1, 0}}, {0, -1}),
            u8("A"));
        // With an empty list, the saved settings name the wanted entries; text beats default.
        window->settings().setValue("microphone", u8("B"));
        window->settings().setValue("output", u8("C"));
        // Empties the lists once more, so that no current entry hides what the settings ask for.
        QCOMPARE(current_after({}, {-1, -1}), QString());
        QCOMPARE(current_after(list, {0, -1}), u8("B"));
        // A new window has made no choice of its own and has to take both names from the settings.
        MainWindow next(dir->path());
        next.run(Command::RefreshDevices);
        QCOMPARE(next.view().input_name(), u8("B"));
        QCOMPARE(next.view().output_name(), u8("C"));
        // First entry when nothing else matches.
        window->settings().remove("microphone");
        // Forgets B, which was still the current entry after the saved name was removed.
        QCOMPARE(current_after({}, {-1, -1}), QString());
        QCOMPARE(current_after(list, {-1, -1}), u8("A"));
    }

    // The window appears before the devices are looked for: its first paint shows the session's
    // title and the recent work, the microphone list says it is looking, and no take or
    // microphone test can start by any path (the test's button stays as it always is: a press
    // does nothing yet). The listing comes once the event loop has run the
    // paint, in the mode the settings remember.
    void devices_listed_after_the_first_paint_data() {
        // A window can't be shared between rows, so each row names the devices that the test gives
        // the layer before it builds its own window.
        QTest::addColumn<std::vector<DeviceInfo>>("devices");
        QTest::addColumn<bool>("studio");
        QTest::addColumn<QString>("listed"); // the microphone chosen once listed; empty: none
        QTest::newRow("one microphone") << one_microphone() << false << u8("Microfone USB");
        QTest::newRow("studio mode remembered") << one_microphone() << true << u8("Microfone USB");
        QTest::newRow("no device") << std::vector<DeviceInfo>{} << false << QString();
    }
    void devices_listed_after_the_first_paint() {
        QFETCH(std::vector<DeviceInfo>, devices);
        QFETCH(bool, studio);
        QFETCH(QString, listed);
        // A session that holds something: the recent work of the next window.
        window->run(Command::AddMarker);
        // The old window goes before the new one opens on the same folder, and the devices are
        // changed while neither exists.
        window.reset();
        set_devices(devices, devices.empty() ? DefaultDevices{-1, -1} : DefaultDevices{0, 1});
        // There is no window whose settings() could be used here. The temporary object writes its
        // value out when it is destroyed, at the end of the statement, in time for the constructor
        // below.
        QSettings(u8("VESK"), u8("Vorovera")).setValue("studio_mode", studio);
        window = std::make_unique<MainWindow>(dir->path());
        // Keeps the window's timer from firing between the checks.
        window->timer()->stop();
        const WindowWidgets& w = window->widgets();
        // Counted beforehand, so that a stream opened by a refused command shows up as a
        // difference.
        const std::size_t streams = layer->streams().size();

        // Tries each way to start a take or a microphone test and checks that it has no effect. It
        // runs twice: before the window is shown and from within the first paint.
        const auto refused = [&] {
            QVERIFY(!w.record_button->isEnabled());
            QVERIFY(!window->action(Command::Record)->isEnabled());
            QCOMPARE(w.devices->count(), 0);
            QCOMPARE(w.devices->placeholderText(), u8("Procurando microfones…"));
            QCOMPARE(w.guidance->text(), FIRST_TIME);
            const test::ScriptedPrompts& boxes = script();
            // The prompts are counted as well, since a refused command must stay quiet and not put
            // up an error box.
            const std::size_t asked = boxes.asked.size();
            window->run(Command::Record);
            window->run(Command::TestMicrophone);
            w.test_button->click();
            // What the shortcut and the menu entry call, even were the entry enabled.
            window->action(Command::Record)->setEnabled(true);
            // A disabled QAction ignores trigger(), so without enabling it first this would not
            // reach the command's own check.
            window->action(Command::Record)->trigger();
            QTest::keyClick(window.get(), Qt::Key_R);
            QVERIFY(!window->transport().recorder());
            QVERIFY(!window->transport().counting_down());
            QCOMPARE(layer->streams().size(), streams);
            QCOMPARE(boxes.asked.size(), asked);
            // Puts the entry's state back after it was enabled by force, so the next run starts
            // from what the window itself decides.
            window->view().update_controls();
        };
        refused();
        // A failed check inside the lambda returns only from the lambda. Without this line the
        // test would go on.
        QVERIFY(!QTest::currentTestFailed());

        bool painted = false;
        QString title;
        int recent = 0;
        // Connected before show(), or the first paint could be missed. The title and the number of
        // recent works are copied inside the slot, because by the time the test continues the
        // window may have moved on.
        connect(window.get(), &MainWindow::painted, this, [&] {
            painted = true;
            title = w.project_label->text();
            recent = w.recent->count();
            refused();
        });
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_VERIFY(painted);
        QVERIFY(!QTest::currentTestFailed());
        // Compared with the session's own title, so the first paint can't have shown a
        // placeholder.
        QCOMPARE(title, window->session().title());
        // The marker added at the start is what made the previous session count as recent work.
        QVERIFY(recent > 0);

        // The placeholder goes away when the listing is done, which makes it the sign to wait for.
        QTRY_VERIFY(w.devices->placeholderText().isEmpty());
        QCOMPARE(w.devices->currentText(), listed);
        QCOMPARE(w.record_button->isEnabled(), !listed.isEmpty());
        QCOMPARE(w.guidance->text(), listed.isEmpty() ? NO_MICROPHONE : FIRST_TIME);
        if (listed.isEmpty()) {
            QCOMPARE(window->statusBar()->currentMessage(),
                     u8("Nenhum microfone encontrado. Conecte um dispositivo e clique em "
                        "Atualizar."));
            return;
        }
        // The commands refused before now work: a take starts and, once stopped, leaves no
        // recorder behind.
        window->run(Command::Record);
        QVERIFY(window->transport().recorder());
        window->run(Command::Stop);
        QVERIFY(!window->transport().recorder());
    }

    void error_dialog_data() {
        // A column can't hold exceptions of different types, so a number picks the one to throw in
        // the switch below.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("informative");
        QTest::addColumn<QString>("details");
        QTest::newRow("device") << 0 << u8("Não conseguimos usar este dispositivo de áudio.")
                                << u8("Confira se o microfone está conectado e permitido nas "
                                      "configurações do sistema. Depois atualize a lista ou "
                                      "escolha outro dispositivo. Se ativou ouvir enquanto grava, "
                                      "confira também a saída.")
                                << u8("Invalid device");
        QTest::newRow("permission") << 1 << u8("Não temos permissão para usar esta pasta.")
                                    << u8("Escolha uma pasta em que você possa salvar arquivos, "
                                          "como Documentos.")
                                    << u8("/media/cd");
        // The message of a validation error is itself the text to show, with neither advice nor
        // details.
        QTest::newRow("validation")
            << 2 << u8("Mantenha ao menos uma faixa no projeto.") << QString() << QString();
        QTest::newRow("other") << 3 << u8("Não foi possível concluir esta ação.")
                               << u8("O material já salvo continua na pasta de sessões. Confira o "
                                     "espaço em disco e tente novamente. Você pode abrir os "
                                     "detalhes abaixo para identificar o problema.")
                               << u8("disk I/O error");
        QTest::newRow("other without text") << 4 << u8("Não foi possível concluir esta ação.")
                                            << u8("O material já salvo continua na pasta de "
                                                  "sessões. Confira o espaço em disco e tente "
                                                  "novamente. Você pode abrir os detalhes abaixo "
                                                  "para identificar o problema.")
                                            << QString();
    }
    void error_dialog() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(QString, informative);
        QFETCH(QString, details);
        // Filled while the box is open and compared after it has closed, when its widgets may no
        // longer exist.
        QString title, shown, advice, detail, button;
        test::ModalDriver driver;
        // The driver is given its work before the failure is raised: the box is modal, and
        // guarded() doesn't return until someone closes it.
        driver.then([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            title = box->windowTitle();
            shown = box->text();
            advice = box->informativeText();
            detail = box->detailedText();
            // Just one button may accept. Its role finds it, so its text can be checked afterwards
            // and is not needed to find it.
            QList<QAbstractButton*> accepting;
            for (QAbstractButton* b : box->buttons())
                if (box->buttonRole(b) == QMessageBox::AcceptRole)
                    accepting << b;
            QCOMPARE(accepting.size(), 1);
            button = accepting.front()->text();
            // Closes the box, which lets the guarded call return.
            accepting.front()->click();
        });
        // guarded() wraps the function and returns another; the empty parentheses after it make
        // the call.
        guarded(window->prompts(), [kind] {
            switch (kind) {
            case 0:
                throw AudioDeviceError("Invalid device");
            case 1:
                throw PermissionDenied("/media/cd");
            case 2:
                throw ValidationError(u8("Mantenha ao menos uma faixa no projeto."));
            case 3:
                throw Error("disk I/O error");
            default:
                // Something that is no exception class at all. The guard has to catch it too and
                // show the general text, and there is no message to put into the details.
                throw 42;
            }
        })();
        // One failure gives one box, and none would leave the texts above empty.
        QCOMPARE(driver.seen(), 1);
        QCOMPARE(title, u8("Vamos resolver isso"));
        QCOMPARE(shown, text);
        QCOMPARE(advice, informative.isNull() ? QString() : informative);
        QCOMPARE(detail, details.isNull() ? QString() : details);
        QCOMPARE(button, u8("Entendi"));
    }

    // The two rows differ in the clip's name alone, so that name decides whether the audio counts
    // as a take.
    void what_made_the_audio_data() {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("state");
        QTest::newRow("a take, from an earlier session")
            << u8("Gravação") << u8("Gravar mais") << u8("Gravação salva");
        QTest::newRow("an imported lesson only")
            << u8("aula de química") << u8("Começar a gravar") << u8("Nada gravado ainda");
    }
    // The recording card tells a take from an import: nothing is "more" or "saved" of a
    // recording never made.
    void what_made_the_audio() {
        QFETCH(QString, clip);
        // No recording is made in this window, so what it shows has to come from the project, as
        // after opening an earlier session.
        test::add_source_clip(*window->project(), window->project()->doc().track(0).id(), 0, 48000,
                              0.5f, {.name = clip});
        window->view().refresh();
        // Reads the button's text without its Alt mark; a project with just an import still offers
        // to begin recording.
        QTEST(plain_text(window->button(Command::Record)->text()), "record");
        QTEST(window->view().state_text(), "state");
    }

    void mnemonics_data() {
        QTest::addColumn<QString>("state");
        // The three states change the texts: history adds the name of an edit to the Undo entry,
        // and listening turns the play button into one that pauses.
        QTest::newRow("a new project") << u8("new");
        QTest::newRow("audio with history") << u8("history");
        QTest::newRow("listening") << u8("listening");
    }
    // Alt and a letter reaches each menu entry and main button; within a menu no two entries
    // share a letter, and on the page no two buttons, nor a button and a menu's title. The
    // changing texts keep their button's letter.
    void mnemonics() {
        QFETCH(QString, state);
        const WindowWidgets& w = window->widgets();
        if (state != u8("new")) {
            test::add_source_clip(*window->project(), window->project()->doc().track(0).id(), 0,
                                  48000);
            // The edit goes through the session, which records the step that the Undo entry names.
            // Its title holds an ampersand, the very character that marks an Alt letter in menu
            // and button texts.
            window->session().edit(u8("Nomear gravação"),
                                   [](Project& p) { p.state()["title"] = "Aula & prova"; });
            w.mode_toggle->setChecked(true); // its buttons too
        }
        if (state == u8("listening")) {
            window->run(Command::Play);
            QVERIFY(window->view().playing());
        }
        // Gives the shortcut made by the marked letter, such as "Alt+A" for "&Arquivo", or an
        // empty string for a text without a mark.
        const auto letter = [](const QString& text) {
            const QKeySequence key = QKeySequence::mnemonic(text);
            return key.isEmpty() ? QString() : key.toString();
        };
        QStringList titles;
        for (QAction* title : window->menuBar()->actions()) {
            titles << letter(title->text());
            // Started anew for each menu: two menus may use the same letter, as only one of them
            // is open at a time.
            QStringList seen;
            for (QAction* entry : title->menu()->actions()) {
                if (entry->isSeparator())
                    continue;
                const QString key = letter(entry->text());
                // The entry's text goes into the failure message, so it tells which entry has no
                // letter.
                QVERIFY2(!key.isEmpty(), qPrintable(entry->text()));
                QVERIFY2(!seen.contains(key), qPrintable(entry->text() + u8(" ") + key));
                seen << key;
            }
        }
        QCOMPARE(plain_text(window->action(Command::Undo)->text()),
                 state == u8("new") ? u8("Desfazer") : u8("Desfazer • Nomear gravação"));
        // Starts from the menu titles, because Alt and a letter reaches them from the page as well
        // and would clash with a button.
        QStringList seen = titles;
        // Hidden buttons are found too, so a clash shows up even if one of the two is out of sight
        // in this state.
        for (QAbstractButton* button : w.page_scroll->widget()->findChildren<QAbstractButton*>()) {
            const QString key = letter(button->text());
            // A small button may do without a letter here. The main ones may not, and the list
            // below checks them by name.
            if (key.isEmpty())
                continue;
            QVERIFY2(!seen.contains(key), qPrintable(button->text() + u8(" ") + key));
            seen << key;
        }
        for (QPushButton* button :
             {w.record_button, w.pause_button, w.stop_button, w.play_button, w.test_button,
              w.refresh_button, w.export_button, w.import_button, w.new_button, w.open_button,
              w.discard_button, w.effect_button})
            QVERIFY2(!letter(button->text()).isEmpty(), qPrintable(button->text()));
        // The changed text still has its letter, as the loop above has checked. Playback is
        // stopped before the window closes.
        if (state == u8("listening")) {
            QCOMPARE(plain_text(w.play_button->text()), u8("Pausar áudio"));
            window->run(Command::Stop);
        }
    }

    void menus_end_with_help() {
        const QList<QAction*> menus = window->menuBar()->actions();
        QStringList titles;
        QStringList keys;
        for (QAction* m : menus) {
            // Removes the Alt mark directly, leaving the title as the user reads it.
            titles << QString(m->text()).remove(u'&');
            keys << QKeySequence::mnemonic(m->text()).toString();
        }
        // The extra parentheses keep the commas in the braces from being taken as separators
        // between the macro's arguments.
        QCOMPARE(titles, (QStringList{u8("Arquivo"), u8("Editar"), u8("Transporte"), u8("Ajuda")}));
        // Alt and a letter opens each, and no two share one.
        QCOMPARE(keys, (QStringList{u8("Alt+A"), u8("Alt+E"), u8("Alt+T"), u8("Alt+U")}));
        QCOMPARE(
            window->action(Command::Play)->shortcut(),
            QKeySequence(Qt::Key_Space));
        QCOMPARE(window->action(Command::Redo)->shortcut(), QKeySequence(u8("Ctrl+Shift+Z")));
        // Leaving is Alt+F4 and Ctrl+Q, as on either desktop.
        QAction* quit = nullptr;
        // Looked up by its text in the first menu. The order of its two shortcuts matters, as
        // QAction treats the first as the primary one.
        for (QAction* action : menus.front()->menu()->actions())
            if (plain_text(action->text()) == u8("Sair"))
                quit = action;
        QVERIFY(quit);
        QCOMPARE(quit->shortcuts(),
                 (QList<QKeySequence>{QKeySequence(u8("Alt+F4")), QKeySequence(u8("Ctrl+Q"))}));
    }

    void labels_name_their_fields() {
        // A screen reader names each field by its label, and each numbered card by its title.
        const WindowWidgets& w = window->widgets();
        // Maps the text of each label to the field it must name. An entry is taken out when its
        // label is found.
        QMap<QString, QWidget*> fields{{u8("Microfone"), w.devices},
                                       {u8("Começar após"), w.delay},
                                       {u8("Volume para ouvir"), w.volume},
                                       {u8("Começo"), w.start},
                                       {u8("Fim"), w.end}};
        // take() removes the entry as it compares, so a later label with the same text is passed
        // over.
        for (QLabel* label : window->findChildren<QLabel*>())
            if (fields.contains(label->text()))
                QCOMPARE(label->buddy(), fields.take(label->text()));
        // What is left are labels that the window doesn't have; their names go into the failure
        // message.
        QVERIFY2(fields.isEmpty(), qPrintable(fields.keys().join(u8(", "))));
        // The cards have no label as a buddy, so their title is set as the accessible name.
        QCOMPARE(w.input_panel->accessibleName(), u8("Prepare seu microfone"));
        QCOMPARE(w.transport_card->accessibleName(), u8("Grave no seu ritmo"));
    }

    void revealed_rows_come_into_view_data() {
        QTest::addColumn<bool>("studio"); // else "Escolher trecho por tempo"
        QTest::newRow("the time fields") << false;
        QTest::newRow("studio mode's sidebar") << true;
    }
    void revealed_rows_come_into_view() {
        QFETCH(bool, studio);
        window->resize(1000, 560); // a small screen: the revealed rows start below the fold
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const WindowWidgets& w = window->widgets();
        // The cast is needed for the common type: the sidebar's scroll area and the panel are of
        // different classes.
        QWidget* revealed = studio ? static_cast<QWidget*>(w.sidebar_scroll) : w.selection_panel;
        if (studio)
            w.mode_toggle->setChecked(true);
        else
            w.selection_button->click();
        // Shown is not yet in view: a widget below the fold of a scroll area also counts as
        // visible. The position check that follows settles that.
        QVERIFY(revealed->isVisible());
        QWidget* viewport = w.page_scroll->viewport();
        // The area is mapped into the viewport's coordinates. Overlapping is enough, because a
        // revealed part may be taller than this small window.
        QTRY_VERIFY(viewport->rect().intersects(
            QRect(revealed->mapTo(viewport, QPoint(0, 0)), revealed->size())));
    }
};

// Qt Test finds the slots, and the data function that goes with each, by name through the class's
// meta-object. As the class is declared in a .cpp file, that code comes from the .moc file
// included below.
VESK_WINDOW_TEST_MAIN(WindowTest)

#include "test_window.moc"
