// Every dialog the program opens, in the states a beginner reaches, on the screen this run was
// given (ctest runs it on a laptop's, a full HD one, a netbook's and a full HD one at scale 2):
// it lies inside the screen's available area, and no visible control covers another, is squeezed
// below the size its text needs or is cut, except by a scrolling body on a dialog that already
// takes the screen's whole height.
#include "window_fixture.h"

#include "commands/command_table.h"
#include "dialogs/effects_dialog.h"
#include "dialogs/export_dialog.h"
#include "fixtures.h"
#include "dialogs/microphone_test.h"
#include "project/project.h"
#include "dialogs/silence_review.h"
#include "support/u8.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

using namespace vesk;
using vesk::test::u8;

namespace {

// Room the window frame and a desktop panel may take: a dialog this close to the screen's
// height could not have grown to show a cut control whole.
constexpr int FULL_HEIGHT_SLACK = 64;

// Gives the export dialog the project it asks its host for: one clip of 480000 frames (8000 * 60),
// of which export_bounds() offers the first 8000. The project is a member, so it lives exactly as
// long as the host.
class Host final : public ExportHost {
public:
    Host() : scratch(QStringLiteral("projeto.vesk"), 8000) {
        test::add_source_clip(*scratch.project, scratch.track(), 0, 8000 * 60);
    }
    const Project* export_project() const override { return scratch.project.get(); }
    // With no settings to read, nothing stored by an earlier run reaches the dialog through its
    // host.
    QSettings* export_settings() const override { return nullptr; }
    std::pair<std::int64_t, std::int64_t> export_bounds() const override { return {0, 8000}; }

    test::ScratchProject scratch;
};

// Decides which widgets the geometry checks look at. A label with neither text nor picture paints
// nothing worth covering, so it is left out, as are plain containers, whose children are judged
// instead.
bool is_control(const QWidget* w) {
    if (const auto* text = qobject_cast<const QLabel*>(w))
        return !text->text().isEmpty() || !text->pixmap().isNull();
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QProgressBar*>(w);
}

// True for the inner widget through which a scroll area shows its contents, not for the scroll
// area itself. A widget without a parent gives false, because the cast of null is null.
bool is_viewport(const QWidget* w) {
    const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
    return area && area->viewport() == w;
}

// One control as measured by controls_of(). Both rectangles share the dialog's coordinates, so
// those of controls with different parents can be compared directly. The pointer is borrowed and
// good only while the dialog lives.
struct Shown {
    const QWidget* control;
    QRect whole;   // in the dialog's coordinates
    QRect part;    // what the ancestors leave of it
    bool scrolled; // cut by a scrolling viewport only
};

// Names a control in a failure message by its class and the first 40 characters of its text.
// Controls of other kinds, such as a progress bar, go by their accessible name.
QString describe(const QWidget* w) {
    QString text;
    if (const auto* l = qobject_cast<const QLabel*>(w))
        text = l->text();
    else if (const auto* b = qobject_cast<const QAbstractButton*>(w))
        text = b->text();
    else if (const auto* c = qobject_cast<const QComboBox*>(w))
        text = c->currentText();
    else
        text = w->accessibleName();
    // Both values go in by one arg() call, so a "%2" inside a control's text is not taken for a
    // placeholder.
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(w->metaObject()->className()), text.left(40));
}

// Collects the visible controls of the dialog, following each one up through its parents to find
// how much of it their edges leave in sight.
std::vector<Shown> controls_of(const QWidget& dialog) {
    std::vector<Shown> found;
    for (const QWidget* w : dialog.findChildren<QWidget*>()) {
        // findChildren() also reaches widgets inside child windows, such as the popup list of a
        // combo box; the window() test drops those, as they are not laid out in the dialog.
        if (!w->isVisibleTo(&dialog) || !is_control(w) || w->window() != &dialog)
            continue;
        bool inner = false; // the line edit of a spin box, the label a button draws
        for (const QWidget* p = w->parentWidget(); p && p != &dialog; p = p->parentWidget())
            inner = inner || is_control(p);
        // A part of another control lies on top of it by design and would be reported as an
        // overlap, so the outer control stands for both.
        if (inner)
            continue;
        const QRect whole(w->mapTo(&dialog, QPoint(0, 0)), w->size());
        QRect part = whole;
        // Starts as true and is cleared by the first ancestor other than a viewport that cuts the
        // control. For an uncut control it stays true and means nothing; problems() reads it only
        // when part and whole differ.
        bool scrolled = true;
        for (const QWidget* p = w->parentWidget(); p && p != &dialog; p = p->parentWidget()) {
            const QRect bounds(p->mapTo(&dialog, QPoint(0, 0)), p->size());
            // The test uses what the nearer ancestors have left, so it must run before the
            // intersection below. A control already trimmed by its viewport is then not blamed on
            // the containers around that viewport.
            if (!bounds.contains(part) && !is_viewport(p))
                scrolled = false;
            part &= bounds;
        }
        // The dialog's own edge is no viewport: whatever it cuts off cannot be scrolled into view.
        if (!dialog.rect().contains(part))
            scrolled = false;
        part &= dialog.rect();
        found.push_back({w, whole, part, scrolled});
    }
    return found;
}

// What a control needs: the height of its text at its width, the width of a label's or a
// button's text.
QSize needed(const QWidget* w) {
    // A wrapped label gets taller as it gets narrower, so its height is asked for at the width it
    // really has.
    const int height =
        w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->minimumSizeHint().height();
    const auto* text = qobject_cast<const QLabel*>(w);
    // Text on one line needs its full width. A wrapped label can trade width for height, and the
    // other kinds get a needed width of 0, which the width check accepts at once.
    const bool sized_by_text = (text && !text->wordWrap()) || qobject_cast<const QPushButton*>(w) ||
                               qobject_cast<const QCheckBox*>(w);
    return {sized_by_text ? w->minimumSizeHint().width() : 0, height};
}

// Returns a sentence for each fault found, or an empty list. It goes on after the first fault so
// that one run shows the whole state of the dialog.
QStringList problems(const QWidget& dialog) {
    QStringList found;
    // The available area leaves out desktop panels, and frameGeometry() includes the window's
    // frame, so a title bar pushed off the screen counts as leaving it.
    const QRect area = dialog.screen()->availableGeometry();
    if (!area.contains(dialog.frameGeometry()))
        found << QStringLiteral("the dialog %1 leaves the screen's available area %2")
                     .arg(QDebug::toString(dialog.frameGeometry()), QDebug::toString(area));
    // With an available height of 768 a dialog counts as full from 704 up (768 - 64).
    const bool full_height = dialog.frameGeometry().height() >= area.height() - FULL_HEIGHT_SLACK;
    const std::vector<Shown> shown = controls_of(dialog);
    for (const Shown& s : shown) {
        const QSize need = needed(s.control);
        // One pixel of rounding is forgiven: a control 19 high that needs 20 passes, one 18 high
        // is reported.
        if (s.whole.height() + 1 < need.height() || s.whole.width() + 1 < need.width())
            found << QStringLiteral("%1 is squeezed to %2x%3, needs %4x%5")
                         .arg(describe(s.control))
                         .arg(s.whole.width())
                         .arg(s.whole.height())
                         .arg(need.width())
                         .arg(need.height());
        // A partly hidden control is accepted when scrolling is the sole cause and the dialog has
        // no height left to grow. A part that is empty is not reported here.
        if (!s.part.isEmpty() && s.part != s.whole && !(s.scrolled && full_height))
            found << QStringLiteral("%1 is cut to %2 of %3")
                         .arg(describe(s.control), QDebug::toString(s.part),
                              QDebug::toString(s.whole));
    }
    // Starting j after i compares each pair once. The visible parts are compared, not the whole
    // rectangles, so a row scrolled behind a fixed button does not count as covering it.
    for (std::size_t i = 0; i < shown.size(); ++i)
        for (std::size_t j = i + 1; j < shown.size(); ++j)
            if (const QRect both = shown[i].part & shown[j].part; !both.isEmpty())
                found << QStringLiteral("%1 and %2 overlap in %3")
                             .arg(describe(shown[i].control), describe(shown[j].control),
                                  QDebug::toString(both));
    return found;
}

// Lets the posted layout requests and resizes run, as the event loop would before painting.
void settle() {
    // One pass is not enough: a layout request handled in the first can post a resize that must be
    // handled in the next.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Settles the layout, saves a picture if asked, and fails the running test with the faults found.
// It needs a current data row, whose tag names the picture: "export, WAV" becomes
// "export,_WAV.png". A failure returns from this function alone, not from its caller.
void check(QDialog& dialog) {
    settle();
    // VESK_DIALOG_SHOTS=folder: each dialog as checked, to look at.
    if (const QString shots = qEnvironmentVariable("VESK_DIALOG_SHOTS"); !shots.isEmpty())
        dialog.grab().save(QDir(shots).filePath(
            QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_') + u8(".png")));
    const QStringList found = problems(dialog);
    QVERIFY2(found.isEmpty(), qPrintable(dialog.windowTitle() + QStringLiteral(":\n  ") +
                                         found.join(QStringLiteral("\n  "))));
}

// Shows `dialog` as the command does, brings it to the state under test, and checks it.
void show_and_check(QDialog& dialog, const std::function<void()>& state) {
    // The state is applied to a dialog already on screen, so the check covers how it grows or
    // shrinks afterwards, not just its first layout.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The microphone row passes an empty function, and calling that would throw.
    if (state)
        state();
    check(dialog);
}

using Opener = std::function<void(const std::function<void(QDialog&)>&)>;

} // namespace

class DialogFitTest : public QObject, public test::WindowFixture {
    Q_OBJECT

private slots:
    void initTestCase() { test::expect_screen(); }

    // The state column is a list of words that dialogs() looks for one by one, so "technical wav"
    // asks for both changes. In "technical bad name" the last word has no step of its own.
    void dialogs_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("state");
        QTest::newRow("export") << u8("export") << u8("");
        QTest::newRow("export, technical") << u8("export") << u8("technical");
        QTest::newRow("export, WAV") << u8("export") << u8("wav");
        QTest::newRow("export, technical, WAV") << u8("export") << u8("technical wav");
        QTest::newRow("export, technical, then closed") << u8("export") << u8("technical closed");
        QTest::newRow("export, bad name") << u8("export") << u8("technical bad name");
        QTest::newRow("treatment") << u8("treatment") << u8("");
        QTest::newRow("treatment, manual") << u8("treatment") << u8("manual");
        QTest::newRow("treatment, manual, playing") << u8("treatment") << u8("manual playing");
        QTest::newRow("treatment, what the listening found")
            << u8("treatment") << u8("diagnosed playing");
        QTest::newRow("silence review") << u8("silences") << u8("");
        QTest::newRow("silence review, playing, whole") << u8("silences") << u8("playing whole");
        QTest::newRow("silence review, nothing found") << u8("silences") << u8("empty");
        QTest::newRow("microphone test") << u8("microphone") << u8("");
    }
    void dialogs() {
        QFETCH(QString, dialog);
        QFETCH(QString, state);
        // Skipping empty parts makes an empty state give no steps instead of one empty step.
        const QStringList steps = state.split(u' ', Qt::SkipEmptyParts);
        if (dialog == u8("export")) {
            // Declared before the dialog, which holds a pointer to it, so that it is destroyed
            // after the dialog.
            Host host;
            ExportDialog d(8000, true, nullptr, &host);
            // The order of the steps matters: "technical closed" has to open the technical part
            // before closing it, which checks the dialog after it has been larger.
            show_and_check(d, [&] {
                if (steps.contains(u8("technical")))
                    d.technical_toggle()->setChecked(true);
                if (steps.contains(u8("wav")))
                    d.purpose()->setCurrentIndex(1);
                if (steps.contains(u8("closed")))
                    d.technical_toggle()->setChecked(false);
                // CON is a device name reserved by Windows, so it cannot serve as a file name
                // there.
                if (steps.contains(u8("bad")))
                    d.filename()->setText(u8("CON"));
            });
        } else if (dialog == u8("treatment")) {
            EffectsDialog d(95.5);
            show_and_check(d, [&] {
                if (steps.contains(u8("manual")))
                    d.manual_toggle()->setChecked(true);
                // Two long sentences that wrap over several lines, to press the dialog for height.
                if (steps.contains(u8("diagnosed")))
                    d.set_automatic(
                        {u8("VESK_LOUDNESS"),
                         {u8("Encontramos: picos cortados (distorção), zumbido da rede elétrica "
                             "(60 Hz), ruído de fundo moderado, sons de “s” fortes (sibilância) "
                             "e volume baixo."),
                          u8("Vamos recuperar os picos cortados, tirar o zumbido, reduzir o "
                             "ruído, suavizar os sons de “s” e deixar o volume pronto para "
                             "publicar.")}});
                if (steps.contains(u8("playing")))
                    d.preview_playing(true, 10);
            });
        } else if (dialog == u8("silences")) {
            std::vector<SilenceReview::Region> regions;
            // Region i starts at second i and lasts half a second at 48000 frames per second:
            // region 2 runs from 96000 to 120000. 400 rows are far more than a screen shows, so
            // the list has to scroll.
            for (std::int64_t i = 0; i < 400; ++i)
                regions.emplace_back(i * 48000, i * 48000 + 24000);
            SilenceReview d(std::move(regions), 48000);
            show_and_check(d, [&] {
                if (steps.contains(u8("playing")))
                    d.set_playing(true);
                if (steps.contains(u8("whole")))
                    d.remove_choice()->setChecked(true);
                // The list is emptied after it was shown with 400 rows, so this row also covers
                // the change from full to empty.
                if (steps.contains(u8("empty")))
                    d.show_regions({}, -40, 0.6);
            });
            // Most of the screen's height for the rows of a long lesson, and resizable.
            const QRect area = d.screen()->availableGeometry();
            QCOMPARE(d.size(), review_size(area.size(), d.minimumSizeHint()));
            // For an available height of 1040 the dialog must be at least 780 high (1040 * 3 / 4).
            QVERIFY2(d.height() >= area.height() * 3 / 4 || d.height() == area.height() - 40,
                     qPrintable(QString::number(d.height())));
            // These are Qt's values for no maximum, so the user can enlarge the dialog; the next
            // line checks that it can be made smaller too.
            QVERIFY(d.maximumSize() == QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
            QVERIFY(d.minimumSizeHint().height() < d.height());
            // An empty list has no first row whose height could be the measure.
            if (!steps.contains(u8("empty"))) {
                // The viewport's height leaves out the list's header and frame, and the integer
                // division counts whole rows.
                const int rows = d.list()->viewport()->height() / d.list()->sizeHintForRow(0);
                qInfo("%d of %d rows shown", rows, d.entries()->rowCount());
                if (area.height() >= 1000)
                    QVERIFY2(rows >= 25, qPrintable(QString::number(rows)));
            }
        } else {
            // The dialog is shown and measured without starting a recording.
            MicrophoneTest d(AudioBackend::instance(), 0, std::nullopt, 48000, 1);
            show_and_check(d, {});
        }
    }

    // The number and name prompts the window's commands open, as they open them.
    void prompts_data() {
        QTest::addColumn<int>("command");
        QTest::newRow("rename track") << int(Command::RenameTrack);
        QTest::newRow("insert silence") << int(Command::InsertSilence);
    }
    void prompts() {
        QFETCH(int, command);
        // The window is opened here and not in an init(), because the rows of dialogs() do without
        // one.
        open();
        // A failed check inside the callback leaves the callback alone, so this flag tells the
        // test whether it got as far as closing the prompt.
        bool checked = false;
        {
            // The block ends the driver's life before the window is closed.
            test::ModalDriver driver;
            driver.then([&checked](QWidget* modal) {
                auto* prompt = qobject_cast<QDialog*>(modal);
                QVERIFY(prompt);
                check(*prompt);
                checked = true;
                // Closes the prompt as a cancel, so the command gets no answer to act on.
                prompt->reject();
            });
            window->run(Command(command));
            // Waits, so that a prompt which opens after run() has returned is still seen.
            QTRY_VERIFY(driver.seen() >= 1);
        }
        close();
        QVERIFY(checked);
    }
};

VESK_WINDOW_TEST_MAIN(DialogFitTest)
#include "test_dialog_fit.moc"
