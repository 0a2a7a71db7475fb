// The timeline widget over a real project file, and the time text.
#include "fixtures.h"
#include "widgets/stamp.h"
#include "widgets/timeline.h"
#include "window_fixture.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <map>
#include <memory>

using namespace vesk;

namespace {

// Turns UTF-8 literals into QString, so accented letters and "…" in the expected texts keep their
// meaning whatever the system's own 8-bit encoding is.
QString u8(const char* text) {
    return QString::fromUtf8(text);
}

// A project with `tracks` tracks in a temporary folder, shown in a timeline of the given size.
struct Fixture {
    // Member order sets the order of teardown: the timeline, which is given a plain pointer to the
    // project, goes first, then the project, and last the folder that holds its file.
    QTemporaryDir dir;
    std::unique_ptr<Project> project;
    Timeline timeline;

    // The loop starts at 1 because it counts on a new project already holding one track: `tracks`
    // = 3 adds two. The sample rate is 8000, so frame numbers in these tests are seconds times
    // 8000.
    explicit Fixture(int tracks = 1, QSize size = {900, 300}) {
        project = std::make_unique<Project>(dir.filePath(QStringLiteral("t.vesk")), 8000);
        for (int i = 1; i < tracks; ++i)
            project->state()["tracks"].push_back(Project::new_track(QStringLiteral("Faixa")));
        project->save();
        // A widget's resize() is bounded by its minimum height, so the minimum goes first;
        // otherwise a small test height such as 150 px could be raised unnoticed.
        timeline.setMinimumHeight(0);
        timeline.resize(size);
        timeline.set_project(project.get());
    }
    // The id, not the index, is what a clip's "track" field holds, so tests that place clips by
    // hand go through here.
    std::string track(int i) const {
        return project->state()["tracks"][std::size_t(i)]["id"].get<std::string>();
    }
};

// Delivers a left press straight to the timeline, with no window shown. The button is passed
// twice: once as the cause of the event and once as the set of buttons now held.
void press(Timeline& t, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent event(QEvent::MouseButtonPress, at, t.mapToGlobal(at), button, button,
                      Qt::NoModifier);
    // sendEvent handles the event before it returns and does not take ownership, so an event on
    // the stack will do and the caller can check the result on its next line.
    QApplication::sendEvent(&t, &event);
}

// A move names no button as its cause but reports the left one as held, as Qt does for a real
// drag. It makes sense only after press(), which sets the point the selection grows from.
void drag(Timeline& t, QPointF at) {
    QMouseEvent event(QEvent::MouseMove, at, t.mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&t, &event);
}

// Turns the wheel by `delta` (120 is one notch) at a fixed point over the waveform area. The
// result is the event's accepted flag after delivery, which a widget that ignores the event
// clears.
bool wheel(Timeline& t, int delta, Qt::KeyboardModifiers modifiers) {
    const QPointF at(400, 100);
    QWheelEvent event(at, t.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&t, &event);
    return event.isAccepted();
}

// Whether any pixel of `colour` lies inside `area` of the painted widget.
bool shows(Timeline& t, QColor colour, QRect area) {
    // Painting happens here, through grab(), so the answer is for the state at this moment. `area`
    // is used directly as image pixels, with no device pixel ratio applied, and a colour must
    // match exactly: a blended edge pixel does not count.
    const QImage image = t.grab().toImage();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

// Sends keys written as "Right S+Right C+Left CS+Left Home End C+Plus C+Equal C+Minus"
// (C: Ctrl, S: Shift).
void keys(Timeline& t, const QString& script) {
    // The plus key is spelled "Plus" because '+' separates modifiers from the key. A word that is
    // not in this table makes at() throw, so a misspelt script cannot pass as a key that did
    // nothing.
    static const std::map<QString, Qt::Key> names{
        {"Left", Qt::Key_Left},   {"Right", Qt::Key_Right}, {"Home", Qt::Key_Home},
        {"End", Qt::Key_End},     {"Plus", Qt::Key_Plus},   {"Equal", Qt::Key_Equal},
        {"Minus", Qt::Key_Minus},
    };
    // Words are sent in order, each as a full press and release: "S+Right Right" is one step with
    // Shift and then one without.
    for (const QString& word : script.split(u' ', Qt::SkipEmptyParts)) {
        const auto parts = word.split(u'+');
        Qt::KeyboardModifiers modifiers;
        // Only the part before '+' is searched for C and S, so "CS+Left" gives both modifiers
        // while the letters of the key's own name are not read as modifiers.
        if (parts.size() == 2) {
            if (parts[0].contains(u'C'))
                modifiers |= Qt::ControlModifier;
            if (parts[0].contains(u'S'))
                modifiers |= Qt::ShiftModifier;
        }
        // The click goes to the widget itself, so the tests that use scripts do not have to show
        // the timeline or focus it first.
        QTest::keyClick(&t, names.at(parts.last()), modifiers);
    }
}

// The columns of `band` holding any pixel of `colour`.
std::vector<int> lit_columns(const QImage& image, QColor colour, QRect band) {
    // Columns come out in rising order and without repeats, since the scan leaves a column at its
    // first hit. Two results can therefore be compared directly as lists.
    std::vector<int> columns;
    for (int x = band.left(); x <= band.right(); ++x)
        for (int y = band.top(); y <= band.bottom(); ++y)
            if (image.pixelColor(x, y) == colour) {
                columns.push_back(x);
                break;
            }
    return columns;
}

// Shows the timeline in a window of its own and gives it the keyboard focus.
bool focus(Timeline& t) {
    // Keyboard focus needs a visible widget in an active window, hence this order. The wait comes
    // before hasFocus() because activation is up to the window system and may arrive late; false
    // means that it did not come in time.
    t.show();
    QApplication::setActiveWindow(&t);
    t.setFocus();
    return QTest::qWaitForWindowActive(&t) && t.hasFocus();
}

} // namespace

// Each slot with a matching `_data` slot runs once per row of that table, and the rows hold both
// input and expected result. Most tests build a Fixture, set view, cursor or project state, send
// an event or grab the widget, and then read the timeline's getters. Grabbing is also what fills
// the peak cache and the list of marker labels, so tests that read those must paint first. Several
// slots share their name with a helper function and hide it inside the class, which is why the
// helpers are called with a leading `::`.
class TimelineTest : public QObject {
    Q_OBJECT

private slots:
    // The text is expected to come from one rounding to whole milliseconds, done before the split
    // into fields. 59.9996 s is 59999.6 ms, which rounds to 60000 and carries into the minutes;
    // rounding the seconds field by itself would show 60.000 seconds.
    void stamp_text_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // A time before the start reads as zero, without a minus sign.
        QTest::newRow("negative") << -3.0 << "00:00:00.000";
        QTest::newRow("zero") << 0.0 << "00:00:00.000";
        QTest::newRow("hours") << 3725.5 << "01:02:05.500";
        // Hours have at least two digits but no upper limit: 360000 / 3600 = 100 neither wraps nor
        // loses a digit.
        QTest::newRow("hundred hours") << 360000.0 << "100:00:00.000";
        QTest::newRow("carry into minutes") << 59.9996 << "00:01:00.000";
        QTest::newRow("carry into hours") << 3599.9996 << "01:00:00.000";
        // The other side of the carry: 59999.4 ms rounds down to 59999, so the seconds stay at 59.
        QTest::newRow("just below") << 59.9994 << "00:00:59.999";
        // 1.0005 is stored a little below 1.0005; its product with 1000 rounds up to 1000.5.
        QTest::newRow("below the half stays") << 1.0005 << "00:00:01.000";
        QTest::newRow("above the half rounds up") << 1.0015 << "00:00:01.002";
        // The same fraction as in the row above it rounds the other way here: 3661.0015 is stored
        // slightly below the written value, and 1.0015 slightly above. The digits follow the
        // stored double, not the number as typed.
        QTest::newRow("below the half in the hours") << 3661.0015 << "01:01:01.001";
        // 3000 frames at 48 kHz: an exact tie goes to the even digit, as a decimal text does.
        QTest::newRow("exact tie") << 0.0625 << "00:00:00.062";
    }
    void stamp_text() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(stamp(seconds), text);
    }

    // The room is given as a text and not in pixels, because letter widths depend on the font
    // installed. Measuring that text makes the expected labels hold for any font.
    void clip_label_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("room"); // the box is as wide as this text; empty: 0 px
        QTest::addColumn<QString>("label");
        const QString name = u8("aula de química");
        QTest::newRow("room for all") << name << name << name;
        QTest::newRow("the start and an ellipsis") << name << u8("aula…") << u8("aula…");
        QTest::newRow("three letters still") << name << u8("aul…") << u8("aul…");
        // The box has room for the space as well, yet the label drops it, so the ellipsis touches
        // the last letter.
        QTest::newRow("no space before the ellipsis") << name << u8("aula …") << u8("aula…");
        // One cut-off letter read as the piece's name.
        QTest::newRow("one letter: nothing") << name << u8("a…") << QString();
        QTest::newRow("no room") << name << QString() << QString();
        // The rule against a single letter is about cut names only. A name that is one letter long
        // and fits is shown whole.
        QTest::newRow("a short name that fits") << u8("a") << u8("a") << u8("a");
        QTest::newRow("no name") << QString() << name << QString();
    }
    // A short piece shows no cut-off letter of its clip's name.
    void clip_label() {
        QFETCH(QString, name);
        QFETCH(QString, room);
        QFETCH(QString, label);
        // The text for the box width and the label must be measured with the same font, or "fits
        // exactly" would mean two different things.
        const QFontMetrics metrics(QApplication::font());
        QCOMPARE(vesk::clip_label(metrics, name, metrics.horizontalAdvance(room)), label);
    }

    // The expected heights follow (height - 40) / tracks: 36 px above the first row and 4 px below
    // the last. One track in 150 px gives 110; three in 298 px give 258 / 3 = 86.
    void row_height_data() {
        QTest::addColumn<int>("tracks");
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("row");
        QTest::newRow("one track, 150 px") << 1 << 150 << 110.0;
        QTest::newRow("three tracks at their refresh height") << 3 << 3 * 86 + 40 << 86.0;
        QTest::newRow("five tracks at their refresh height") << 5 << 5 * 86 + 40 << 86.0;
        // Dividing would give 110 / 3, about 36.7 px, so the lower bound of 78 applies and the
        // three rows together are taller than the widget.
        QTest::newRow("never below 78 px") << 3 << 150 << 78.0;
    }
    void row_height() {
        QFETCH(int, tracks);
        QFETCH(int, height);
        QFETCH(double, row);
        // The height reaches the widget through the fixture's constructor, and row() is read
        // without painting.
        Fixture f(tracks, {900, height});
        QCOMPARE(f.timeline.row(), row);
    }

    // Presses left of x = 130 choose a track and leave the cursor alone; presses in the scale area
    // do both. The row is (y - 36) / 86.67 cut to a whole number, so y = 136 gives 1.15 and with
    // it track 1.
    void press_data() {
        QTest::addColumn<QPointF>("at");
        QTest::addColumn<int>("track");
        QTest::addColumn<bool>("moves_cursor");
        // Three tracks in 300 px: rows of 86.67 px from y = 36.
        QTest::newRow("label column, second row") << QPointF(60, 36 + 100) << 1 << false;
        // (299 - 36) / 86.67 is 3.03, which would be a fourth row; the result is held at the last
        // track, 2.
        QTest::newRow("below the last row") << QPointF(60, 299) << 2 << false;
        // Above the rows the track is held at 0, but x = 300 lies in the scale area, so the cursor
        // still moves.
        QTest::newRow("above the first row") << QPointF(300, 10) << 0 << true;
        QTest::newRow("waveform area, third row") << QPointF(500, 36 + 180) << 2 << true;
    }
    void press() {
        QFETCH(QPointF, at);
        QFETCH(int, track);
        QFETCH(bool, moves_cursor);
        Fixture f(3, {900, 300});
        f.timeline.setMinimumHeight(0);
        // The rows in the table are worked out for exactly 300 px, so the size is set once more
        // after the fixture has handed the project to the timeline.
        f.timeline.resize(900, 300);
        // A selection and a cursor that no press in the table would produce, so the label column
        // rows can tell "left alone" from "set again".
        f.timeline.set_selection(1, 2);
        f.timeline.set_cursor(1);
        // The spies are made after the setup, so the signals counted are those of the press alone.
        QSignalSpy tracks(&f.timeline, &Timeline::trackChanged);
        QSignalSpy selections(&f.timeline, &Timeline::selectionChanged);
        ::press(f.timeline, at);
        QCOMPARE(f.timeline.selected_track(), track);
        // One signal is expected for each press, also for the one that picks track 0.
        QCOMPARE(tracks.count(), 1);
        QCOMPARE(tracks.first().first().toInt(), track);
        if (moves_cursor) {
            // The expected time comes from the timeline's own conversion of x, so the comparison
            // can be exact. A press empties the selection: both ends land on the cursor.
            const double expected = f.timeline.seconds(at.x());
            QCOMPARE(f.timeline.cursor(), expected);
            QCOMPARE(f.timeline.a(), expected);
            QCOMPARE(f.timeline.b(), expected);
            QCOMPARE(selections.count(), 1);
        } else {
            QCOMPARE(f.timeline.cursor(), 1.0);
            QCOMPARE(f.timeline.a(), 1.0);
            QCOMPARE(f.timeline.b(), 2.0);
            QCOMPARE(selections.count(), 0);
        }
    }

    void drag_extends_from_the_anchor() {
        Fixture f;
        // The scale starts at x = 130 and is 750 px wide in a 900 px widget, so x = 330 stands for
        // (330 - 130) / 10 = 20 s.
        f.timeline.set_view(0, 75); // 750 px of scale: 10 px per second
        ::press(f.timeline, QPointF(330, 100));
        // Dragging left to 10 s puts the anchor at the right end: the selection is kept in order,
        // a before b, whichever way the mouse goes.
        drag(f.timeline, QPointF(230, 100));
        QCOMPARE(f.timeline.a(), 10.0);
        QCOMPARE(f.timeline.b(), 20.0);
        // Going on to 40 s without a new press shows that the anchor is still 20 s, where the
        // button went down, and not the 10 s the last move reached.
        drag(f.timeline, QPointF(530, 100));
        QCOMPARE(f.timeline.a(), 20.0);
        QCOMPARE(f.timeline.b(), 40.0);
        // Neither press nor drag stops at the project's end (it has no audio at all).
        QCOMPARE(f.timeline.project()->duration(), 0);
    }

    void without_project_is_a_plain_rectangle() {
        Timeline t;
        t.resize(400, 200);
        QSignalSpy tracks(&t, &Timeline::trackChanged);
        ::press(t, QPointF(300, 100));
        // With no tracks to choose from, the press must be ignored without a signal.
        QCOMPARE(tracks.count(), 0);
        const QImage image = t.grab().toImage();
        // Two opposite corners and the middle stand for the whole area: no ruler, label column or
        // message is painted over the background there.
        for (QPoint p : {QPoint(0, 0), QPoint(200, 100), QPoint(399, 199)})
            QCOMPARE(image.pixelColor(p), QColor("#0c131e"));
    }

    // One notch scrolls by a tenth of the span or zooms by 1.25: 30 s moves by 3 s, 10 s becomes
    // 12.5 s, and zooming in multiplies by 0.8. Spans are then held between 0.25 s and 86400 s,
    // and the origin between 0 and the end limit.
    void wheel_data() {
        QTest::addColumn<bool>("ctrl");
        QTest::addColumn<int>("delta");
        QTest::addColumn<double>("span");
        QTest::addColumn<double>("origin");
        QTest::addColumn<double>("new_span");
        QTest::addColumn<double>("new_origin");
        // 0.3 x 0.8 = 0.24 falls below the limit, so the span becomes 0.25. The origin stays at 5
        // although the pointer is at x = 400: here the wheel zooms around the left edge of the
        // view.
        QTest::newRow("zoom in stops at 0.25 s") << true << 120 << 0.3 << 5.0 << 0.25 << 5.0;
        QTest::newRow("zoom out stops at 86400 s")
            << true << -120 << 80000.0 << 0.0 << 86400.0 << 0.0;
        QTest::newRow("zero delta zooms out") << true << 0 << 10.0 << 0.0 << 12.5 << 0.0;
        // set_view takes a span above the limit as it is. One step in would give 160000 s, still
        // too long, so the limit applies when zooming in as well.
        QTest::newRow("zoom in after a long fit")
            << true << 120 << 200000.0 << 0.0 << 86400.0 << 0.0;
        QTest::newRow("forward at the start") << false << 120 << 30.0 << 0.0 << 30.0 << 0.0;
        QTest::newRow("backward at the start") << false << -120 << 30.0 << 0.0 << 30.0 << 3.0;
        QTest::newRow("forward later") << false << 120 << 30.0 << 10.0 << 30.0 << 7.0;
        // 100 s of audio: the view stops once the end (and fit's 5 % margin) reaches its edge.
        QTest::newRow("backward near the end") << false << -120 << 30.0 << 70.0 << 30.0 << 73.0;
        // The end limit is 100 x 1.05 = 105 s, so a 30 s view may start at 75 at the latest; 74 +
        // 3 is cut back to that.
        QTest::newRow("backward stops at the end") << false << -120 << 30.0 << 74.0 << 30.0 << 75.0;
        QTest::newRow("many turns stay at the end")
            << false << -1200 << 30.0 << 74.0 << 30.0 << 75.0;
        QTest::newRow("zoom out near the end keeps the end in view")
            << true << -120 << 40.0 << 65.0 << 50.0 << 55.0;
    }
    void wheel() {
        QFETCH(bool, ctrl);
        QFETCH(int, delta);
        QFETCH(double, span);
        QFETCH(double, origin);
        QFETCH(double, new_span);
        QFETCH(double, new_origin);
        Fixture f;
        // 800000 frames at 8000 per second make the 100 s the table counts on. The clip has to be
        // there before the wheel turns, since the end of the audio limits how far the view goes.
        test::add_source_clip(*f.project, f.track(0), 0, 8000 * 100);
        f.timeline.set_view(origin, span);
        // The event must be accepted in each row, also where the view is at its limit and does not
        // move; otherwise the turn could pass on to whatever holds the timeline.
        QVERIFY(::wheel(f.timeline, delta, ctrl ? Qt::ControlModifier : Qt::NoModifier));
        QCOMPARE(f.timeline.span(), new_span);
        QCOMPARE(f.timeline.origin(), new_origin);
    }

    // Zoomed in, a strip above the tracks shows where the view lies in the whole take; with
    // everything in view it is not drawn.
    void overview_strip() {
        // The strip spans x = 130 to 891, 762 px for the whole take. A view from 50 s to 60 s of
        // 100 s belongs near its middle, so the block after the midpoint must show the colour and
        // the first third must not.
        Fixture f;
        test::add_source_clip(*f.project, f.track(0), 0, 8000 * 100);
        const QColor view("#5d7c9c");
        const QRect strip(130, 26, 900 - 138, 4);
        f.timeline.fit();
        QVERIFY(!shows(f.timeline, view, strip));
        f.timeline.set_view(50, 10);
        QVERIFY(shows(f.timeline, view, QRect(130 + 762 / 2, 26, 762 / 10, 4)));
        QVERIFY(!shows(f.timeline, view, QRect(130, 26, 762 / 3, 4)));
    }

    void fit_spans_the_audio() {
        Fixture f;
        Timeline empty;
        empty.fit();
        // Without a project there is nothing to fit, and the span stays at its starting value of
        // 30 s.
        QCOMPARE(empty.span(), 30.0);
        f.timeline.fit();
        // A project without audio gets a fixed 10 s, so the span does not become zero.
        QCOMPARE(f.timeline.span(), 10.0);
        // The clip starts at 100 s and lasts 60 s. What counts is where the audio ends, 160 s, not
        // how much of it there is; the margin makes that 168 s.
        test::add_source_clip(*f.project, f.track(0), 8000 * 100, 8000 * 60);
        // Moves the origin away from 0 first, so that the check after fit() shows the view being
        // taken back to the start.
        f.timeline.set_view(4, f.timeline.span());
        f.timeline.fit();
        QCOMPARE(f.timeline.origin(), 0.0);
        QCOMPARE(f.timeline.span(), 160 * 1.05);
    }

    void empty_message_until_a_clip_or_live_clip() {
        Fixture f;
        // The middle of the waveform area, where the message stands. The check relies on nothing
        // else there using this exact grey.
        const QRect message(160, 90, 900 - 180, 120);
        const QColor grey("#91a2b8");
        QVERIFY(shows(f.timeline, grey, message));
        // The live clip has length 0 and names a source that does not exist: its mere presence
        // hides the message, before any audio has arrived.
        f.timeline.set_live(Json{{"id", "live"},
                                 {"source", "none"},
                                 {"offset", 0},
                                 {"length", 0},
                                 {"at", 0},
                                 {"track", f.track(0)},
                                 {"gain", 1},
                                 {"name", "Gravando…"}});
        QVERIFY(!shows(f.timeline, grey, message));
        // The live clip goes first, so that the stored clip alone must keep the message away.
        f.timeline.set_live(std::nullopt);
        test::add_source_clip(*f.project, f.track(0), 0, 800);
        QVERIFY(!shows(f.timeline, grey, message));
    }

    void waveform_of_the_visible_part_only() {
        Fixture f;
        test::add_source_clip(*f.project, f.track(0), 0, 8000 * 20, 0.5f);
        // The view covers 5 s to 15 s of a 20 s clip, so the peaks are needed for frames 40000 to
        // 120000 only.
        f.timeline.set_view(5, 10);
        // Peaks are read while painting, so the cache has nothing to show before this grab.
        f.timeline.grab();
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(1));
        const Timeline::CacheKey key = f.timeline.cached_parts().front();
        // The key is made of the clip's id, the first frame and number of frames in view, and the
        // gain. A change to one of them asks for new peaks instead of finding old ones.
        const auto& [id, offset, length, gain] = key;
        QCOMPARE(offset, 8000 * 5);
        QCOMPARE(length, 8000 * 10);
        QCOMPARE(gain, 1.0);
        // The clip is a constant 0.5 at gain 1, so the peak must be exactly that.
        QCOMPARE(f.timeline.cached_peaks(key)->front(), 0.5f);
        // The waveform itself is drawn in its colour around the row's centre line.
        const int centre = int(36 + f.timeline.row() * 0.6);
        QVERIFY(shows(f.timeline, QColor("#4bd5bd"), QRect(140, centre - 3, 600, 6)));
        // Scrolling makes a new key: new peaks for the new visible part.
        f.timeline.set_view(6, f.timeline.span());
        f.timeline.grab();
        // The part of the earlier view is still there beside the new one: a small cache keeps old
        // parts, so scrolling back need not read again.
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(2));
    }

    void unreadable_file_does_not_stop_painting() {
        Fixture f;
        test::add_source_clip(*f.project, f.track(0), 0, 8000 * 5);
        // With the store's connection closed, reading peaks fails during the paint. The grab must
        // still finish.
        connection_of(*f.project).close();
        f.timeline.grab();
        // A failed read leaves no entry. An empty one stored under this key would be found by
        // later paints, and the waveform would stay missing after the file is back.
        QVERIFY(f.timeline.cached_parts().empty());
        // The next repaint tries again and succeeds once the file can be read.
        connection_of(*f.project) = connection(f.project->path());
        f.timeline.grab();
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(1));
    }

    void cache_keeps_one_paint_of_many_clips() {
        // 230 one-second clips on one track, all visible: more than the 201 entries a cache of
        // earlier views may keep.
        Fixture f;
        // One source is enough for all the clips: every clip below gets an id of its own, and the
        // id is part of the cache key, so they still need 230 entries.
        const std::string source = f.project->create_source(1);
        append_block(connection_of(*f.project), source, test::constant(8000, 1, 0.25f));
        for (int i = 0; i < 230; ++i)
            f.project->state()["clips"].push_back(Json{{"id", uid()},
                                                       {"source", source},
                                                       {"offset", 0},
                                                       {"length", 8000},
                                                       {"at", i * 8000},
                                                       {"track", f.track(0)},
                                                       {"gain", 1.0},
                                                       {"name", "c"}});
        f.project->save();
        // The clips lie end to end, one second each, so fitting 230 s brings all of them into one
        // view.
        f.timeline.fit();
        f.timeline.grab();
        // Entries the current paint uses must not be dropped to meet the limit; if they were, each
        // repaint of this view would read the file again.
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(230));
        // A second paint reads nothing: it works even with the file closed.
        connection_of(*f.project).close();
        f.timeline.grab();
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(230));
        // The next view has parts that are not cached, so painting it needs the file open again.
        connection_of(*f.project) = connection(f.project->path());
        // A new view drops the entries of the old one at its first miss.
        f.timeline.set_view(f.timeline.origin(), f.timeline.span() * 0.9);
        f.timeline.grab();
        QVERIFY(f.timeline.cached_parts().size() <= 231);
    }

    // Each row changes one thing that the picture depends on. Something newly drawn by the
    // timeline needs a row here, or a stale image could go unnoticed.
    void repaint_shows_every_change_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("clip gain edited in place") << "gain";
        QTest::newRow("clip renamed") << "name";
        QTest::newRow("clip moved") << "at";
        QTest::newRow("track muted") << "mute";
        QTest::newRow("marker added") << "marker";
        QTest::newRow("live clip grown") << "live";
        QTest::newRow("selection dragged") << "selection";
        QTest::newRow("cursor moved") << "cursor";
        QTest::newRow("scrolled") << "origin";
        QTest::newRow("resized") << "size";
    }
    void repaint_shows_every_change() {
        // An unchanged view repaints from its last image; any change to what it shows must not.
        QFETCH(QString, change);
        Fixture f;
        // The clip lies from 1 s to 5 s and the live one from 6 s to 7 s, so both are inside the
        // 10 s view and a change to either can be seen.
        Json clip = test::add_source_clip(*f.project, f.track(0), 8000, 8000 * 4, 0.5f);
        f.timeline.set_live(Json{{"id", "live"},
                                 {"source", clip["source"]},
                                 {"offset", 0},
                                 {"length", 8000},
                                 {"at", 8000 * 6},
                                 {"track", f.track(0)},
                                 {"gain", 1.0},
                                 {"name", "Gravando…"}});
        f.timeline.set_view(f.timeline.origin(), 10);
        const QImage before = f.timeline.grab().toImage();
        // Two paints with nothing changed must match to the pixel. Without this, the difference
        // checked at the end could come from the painting itself.
        QCOMPARE(f.timeline.grab().toImage(), before);
        // A reference into the project's own state: the edits below go past the timeline and no
        // call tells it of them, so the next paint has to notice by itself.
        Json& stored = f.project->state()["clips"][0];
        if (change == "gain")
            stored["gain"] = 0.25;
        else if (change == "name")
            stored["name"] = "Outro nome";
        else if (change == "at")
            stored["at"] = 8000 * 2;
        else if (change == "mute")
            f.project->state()["tracks"][0]["mute"] = true;
        else if (change == "marker")
            f.project->state()["markers"].push_back(Json{{"at", 8000 * 3}, {"name", "M"}});
        else if (change == "live") {
            // A copy is grown and handed back through set_live, because the live clip belongs to
            // the timeline and is not part of the project's state.
            Json grown = *f.timeline.live();
            grown["length"] = 8000 * 2;
            f.timeline.set_live(grown);
        } else if (change == "selection")
            f.timeline.set_selection(2, 4);
        else if (change == "cursor")
            f.timeline.set_cursor(3);
        else if (change == "origin")
            f.timeline.set_view(1, f.timeline.span());
        else
            f.timeline.resize(800, 300);
        QVERIFY(f.timeline.grab().toImage() != before);
    }

    void same_audio_same_waveform_at_any_clip_width() {
        // 20 s of one take, loud and silent by turns every second, once as one clip and once cut
        // in two clips of 10 s: each clip has its own 400 peaks, spread over different widths.
        const auto take = [] {
            // Seconds 0, 2, 4 and so on are loud, the odd ones silent, which makes ten loud
            // stretches with edges at whole seconds. If a peak were drawn too wide or in the wrong
            // place, those edges would move.
            AudioBuffer audio(8000 * 20, 1);
            for (std::int64_t i = 0; i < audio.frames; ++i)
                audio.at(i, 0) = (i / 8000) % 2 ? 0.0f : 0.6f;
            return audio;
        }();
        const QColor wave("#4bd5bd");
        std::vector<std::vector<int>> shown;
        for (bool cut : {false, true}) {
            // 1800 px leave 1650 px of scale, so 21 s give about 78.6 px per second. The 400 peaks
            // of the whole clip are then about 3.9 px apart, those of a 10 s half about 2 px.
            Fixture f(1, {1800, 300});
            Json clip = test::add_source_clip(*f.project, f.track(0), 0, take);
            if (cut) {
                // The second half starts 10 s into the source and 10 s along the timeline, so
                // together the two clips play the same audio as the uncut one. It needs its own
                // id, or both would share one identity.
                Json second = clip;
                second["id"] = uid();
                second["offset"] = 8000 * 10;
                second["at"] = 8000 * 10;
                second["length"] = 8000 * 10;
                f.project->state()["clips"][0]["length"] = 8000 * 10;
                f.project->state()["clips"].push_back(second);
                f.project->save();
            }
            f.timeline.set_view(0, 21);
            const double row = f.timeline.row();
            // The band covers 0.4 to 0.8 of the row's height, around the centre line at 0.6, which
            // leaves out the ruler and the top of the row.
            const QRect band(130, int(36 + row * 0.4), 1800 - 130, int(row * 0.4));
            shown.push_back(lit_columns(f.timeline.grab().toImage(), wave, band));
            // Runs in the second pass, when both lists are present, and removes the boundary
            // column and its neighbours from both, so that they stay comparable.
            if (cut) {
                // The boundary column between the two clips may differ.
                const int boundary = int(f.timeline.x(10));
                for (auto& columns : shown)
                    std::erase_if(columns,
                                  [boundary](int x) { return std::abs(x - boundary) <= 1; });
            }
        }
        // Guards the comparison after it: two empty lists would be equal too, for instance if the
        // waveform were not drawn in this colour at all.
        QVERIFY(shown[0].size() > 700); // ten loud seconds of 78 px
        QCOMPARE(shown[1], shown[0]);
    }

    // The gap between the lines decides: 60 s leaves 500 px, enough for 20 letters and an
    // ellipsis; 14 s leaves 40 px, where the name is cut to the room; 10 s leaves none.
    void marker_labels_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("next");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("elided");
        QTest::addColumn<int>("labels");
        // Ten pixels per second; the first marker's line at 10 s, the second's at `next`.
        QTest::newRow("short name") << "Intro" << 60.0 << "Intro" << false << 2;
        QTest::newRow("long name cut at 20")
            << QString::fromUtf8("Capítulo um da história completa") << 60.0
            << QString::fromUtf8("Capítulo um da histó…") << false << 2;
        // How many letters fit in 40 px depends on the font, so this row gives no text and asks
        // only for a shortened form.
        QTest::newRow("close markers")
            << QString::fromUtf8("Capítulo um da história") << 14.0 << QString() << true << 2;
        QTest::newRow("same place") << "Intro" << 10.0 << QString() << false << 1;
    }
    void marker_labels() {
        QFETCH(QString, name);
        QFETCH(double, next);
        QFETCH(QString, label);
        QFETCH(bool, elided);
        QFETCH(int, labels);
        Fixture f;
        // Marker positions are frames, so the table's seconds are multiplied by 8000; names go in
        // as UTF-8.
        f.project->state()["markers"] =
            Json::array({Json{{"at", 8000 * 10}, {"name", name.toStdString()}},
                         Json{{"at", std::int64_t(8000 * next)}, {"name", "Fim"}}});
        f.timeline.set_view(0, 75);
        // The list of labels describes the last paint, so it is read only after one.
        f.timeline.grab();
        const auto& drawn = f.timeline.marker_labels();
        QCOMPARE(int(drawn.size()), labels);
        // With a single label left this may be the end of the list; it is not dereferenced before
        // the check below the early return.
        const auto first = std::find_if(drawn.begin(), drawn.end(),
                                        [](const auto& l) { return l.first != "Fim"; });
        if (labels == 1) {
            // Not even "…" fits before a line on the same place: the label is left out.
            QCOMPARE(drawn.front().first, QString("Fim"));
            return;
        }
        QVERIFY(first != drawn.end());
        if (elided) {
            QVERIFY(first->first.endsWith(QString::fromUtf8("…")));
            // Without its ellipsis the label must be the beginning of the name, and shorter than
            // the full name: cut at the end, with no letter changed.
            QVERIFY(name.startsWith(first->first.chopped(1)));
            QVERIFY(first->first.size() < name.size());
        } else {
            QCOMPARE(first->first, label);
        }
        // A label ends before the next marker's line, so never reaches its label.
        QVERIFY(first->second.right() < int(f.timeline.x(next)));
        // Boxes that only keep clear of the line could still meet if the second label were moved
        // to the left of its marker, so the two are compared directly as well.
        QVERIFY(!first->second.intersects(drawn.back().second) || drawn.size() == 1);
    }

    // Labels near the right edge: each stays inside the timeline, crosses no marker's line and
    // meets no other label; the last goes left of its line when it has no room on the right.
    void edge_labels_data() {
        // Names and positions are matched by index, and the last of them is the marker under test.
        // At 73 s its line is at x = 860, with 40 px left in the widget: too little for
        // "Encerramento", so it belongs on the left. At 80 s the line would be at 930, outside the
        // widget.
        QTest::addColumn<QList<double>>("at");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("last"); // where the last marker's label is: right, left, none
        // About ten pixels per second; the right edge falls at 75 s.
        QTest::newRow("room on the right")
            << QList<double>{10, 40} << QStringList{"Intro", "Fim"} << "right";
        QTest::newRow("at the edge")
            << QList<double>{10, 73} << QStringList{"Intro", QString::fromUtf8("Encerramento")}
            << "left";
        QTest::newRow("at the edge, after a long label")
            << QList<double>{50, 73}
            << QStringList{QString::fromUtf8("Capítulo um"), "Encerramento"} << "left";
        QTest::newRow("past the edge")
            << QList<double>{10, 80} << QStringList{"Intro", "Fim"} << "none";
        // The lines are 10 px apart, so on the left the label would cross the other markers' lines
        // and on the right it does not fit. It is left out or shortened.
        QTest::newRow("crowded at the edge")
            << QList<double>{71, 72, 73} << QStringList{"Um", "Dois", "Encerramento"} << "none";
    }
    void edge_labels() {
        QFETCH(QList<double>, at);
        QFETCH(QStringList, names);
        QFETCH(QString, last);
        Fixture f;
        Json markers = Json::array();
        for (qsizetype i = 0; i < at.size(); ++i)
            markers.push_back(
                Json{{"at", std::int64_t(8000 * at[i])}, {"name", names[i].toStdString()}});
        f.project->state()["markers"] = markers;
        f.timeline.set_view(0, 75);
        f.timeline.grab();
        const auto& drawn = f.timeline.marker_labels();
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            const QRect box = drawn[i].second;
            // These checks hold for each label drawn in each row, whatever the row expects of the
            // last one. They also pass for an empty list, so the search after the loop has to ask
            // for the label itself.
            QVERIFY2(f.timeline.rect().contains(box), qPrintable(drawn[i].first));
            // Only a line strictly inside the box counts as crossed. A label may begin or end
            // right at a line.
            for (double s : at)
                QVERIFY(!(box.left() < int(f.timeline.x(s)) && int(f.timeline.x(s)) < box.right()));
            for (std::size_t j = i + 1; j < drawn.size(); ++j)
                QVERIFY(!box.intersects(drawn[j].second));
        }
        const QString name = names.back();
        // Finds the last marker's label even when it was cut: chopped() takes 1 when the text ends
        // with an ellipsis and 0 otherwise, and what remains must begin the name.
        const auto label = std::find_if(drawn.begin(), drawn.end(), [&name](const auto& l) {
            return name.startsWith(l.first.chopped(l.first.endsWith(QString::fromUtf8("…"))));
        });
        if (last == "none") {
            // "none" means that the full name is not shown; a shortened label is allowed.
            QVERIFY(label == drawn.end() || label->first != name);
            return;
        }
        QVERIFY(label != drawn.end());
        // On either side the name has to appear whole. Moving a label to the left is no reason to
        // cut it.
        QCOMPARE(label->first, name);
        const int line = int(f.timeline.x(at.back()));
        // The whole box must lie on the expected side, so the edge nearest the line is the one
        // compared.
        QCOMPARE(last == "left" ? label->second.right() < line : label->second.left() > line, true);
    }

    // Arrow keys move by one ruler step, 5 s in this view, and with Ctrl by a tenth of it, 0.5 s.
    // Each key that moves the cursor sends one selection signal, while zooming sends none.
    void keys_data() {
        QTest::addColumn<double>("cursor");
        QTest::addColumn<double>("origin");
        QTest::addColumn<double>("span");
        QTest::addColumn<QString>("script");
        QTest::addColumn<double>("new_cursor");
        QTest::addColumn<double>("a");
        QTest::addColumn<double>("b");
        QTest::addColumn<double>("new_origin");
        QTest::addColumn<double>("new_span");
        QTest::addColumn<int>("emitted");
        // 60 s of audio; a 30 s view over 750 px has a ruler step of 5 s. Zooming moves neither
        // cursor nor selection, which stay at (1, 2).
        QTest::newRow("right") << 10.0 << 0.0 << 30.0 << "Right" << 15.0 << 15.0 << 15.0 << 0.0
                               << 30.0 << 1;
        QTest::newRow("left") << 10.0 << 0.0 << 30.0 << "Left" << 5.0 << 5.0 << 5.0 << 0.0 << 30.0
                              << 1;
        QTest::newRow("ctrl: a tenth of a step")
            << 10.0 << 0.0 << 30.0 << "C+Right C+Right" << 11.0 << 11.0 << 11.0 << 0.0 << 30.0 << 2;
        QTest::newRow("stops at the start")
            << 2.0 << 0.0 << 30.0 << "Left" << 0.0 << 0.0 << 0.0 << 0.0 << 30.0 << 1;
        QTest::newRow("stops at the end")
            << 58.0 << 40.0 << 30.0 << "Right" << 60.0 << 60.0 << 60.0 << 40.0 << 30.0 << 1;
        // The anchor is the cursor at the first Shift step, 10 s, and not the selection (1, 2) set
        // beforehand: two steps give 10 to 20.
        QTest::newRow("shift extends from the anchor")
            << 10.0 << 0.0 << 30.0 << "S+Right S+Right" << 20.0 << 10.0 << 20.0 << 0.0 << 30.0 << 2;
        // 10 goes to 15, back to 10 and on to 5. The anchor stays at 10 and changes from the left
        // end to the right one.
        QTest::newRow("shift back across the anchor")
            << 10.0 << 0.0 << 30.0 << "S+Right S+Left S+Left" << 5.0 << 5.0 << 10.0 << 0.0 << 30.0
            << 3;
        QTest::newRow("ctrl shift")
            << 10.0 << 0.0 << 30.0 << "CS+Left" << 9.5 << 9.5 << 10.0 << 0.0 << 30.0 << 1;
        QTest::newRow("a plain move collapses")
            << 10.0 << 0.0 << 30.0 << "S+Right Right" << 20.0 << 20.0 << 20.0 << 0.0 << 30.0 << 2;
        // The plain step to 20 drops the old anchor at 10, so the Shift step back to 15 selects 15
        // to 20.
        QTest::newRow("a new anchor after a plain move")
            << 10.0 << 0.0 << 30.0 << "S+Right Right S+Left" << 15.0 << 15.0 << 20.0 << 0.0 << 30.0
            << 3;
        QTest::newRow("home") << 10.0 << 5.0 << 30.0 << "Home" << 0.0 << 0.0 << 0.0 << 0.0 << 30.0
                              << 1;
        // The view moves just far enough to hold the cursor: 60 - 30 = 30, without the margin that
        // the wheel allows after the end.
        QTest::newRow("end scrolls to the end")
            << 10.0 << 0.0 << 30.0 << "End" << 60.0 << 60.0 << 60.0 << 30.0 << 30.0 << 1;
        QTest::newRow("shift end")
            << 10.0 << 0.0 << 30.0 << "S+End" << 60.0 << 10.0 << 60.0 << 30.0 << 30.0 << 1;
        // 33 s is past the right edge at 30 s, so the origin becomes 33 - 30 = 3, the smallest
        // move that brings the cursor back into view.
        QTest::newRow("right past the view scrolls it")
            << 28.0 << 0.0 << 30.0 << "Right" << 33.0 << 33.0 << 33.0 << 3.0 << 30.0 << 1;
        QTest::newRow("left before the view scrolls it")
            << 12.0 << 10.0 << 30.0 << "Left" << 7.0 << 7.0 << 7.0 << 7.0 << 30.0 << 1;
        // The cursor is a third of the way into the view, (15 - 5) / 30. With a span of 24 s that
        // third is 8 s, so the origin becomes 15 - 8 = 7.
        QTest::newRow("ctrl plus zooms in around the cursor")
            << 15.0 << 5.0 << 30.0 << "C+Plus" << 15.0 << 1.0 << 2.0 << 7.0 << 24.0 << 0;
        QTest::newRow("ctrl equal zooms in too")
            << 15.0 << 5.0 << 30.0 << "C+Equal" << 15.0 << 1.0 << 2.0 << 7.0 << 24.0 << 0;
        QTest::newRow("ctrl shift plus, as typed on most keyboards")
            << 15.0 << 5.0 << 30.0 << "CS+Plus" << 15.0 << 1.0 << 2.0 << 7.0 << 24.0 << 0;
        QTest::newRow("ctrl minus zooms out around the cursor")
            << 15.0 << 5.0 << 30.0 << "C+Minus" << 15.0 << 1.0 << 2.0 << 2.5 << 37.5 << 0;
        // Keeping the cursor in place would need an origin of 15 - 13 x 1.25 = -1.25. The view
        // cannot begin before 0, so the cursor shifts on screen instead.
        QTest::newRow("zoom out stops the view at the start")
            << 15.0 << 2.0 << 30.0 << "C+Minus" << 15.0 << 1.0 << 2.0 << 0.0 << 37.5 << 0;
        // The span shrinks by 0.25 / 0.3 and not by the usual 0.8, so the cursor's distance from
        // the left edge, 0.1 s, has to shrink by that same limited ratio.
        QTest::newRow("zoom in stops at 0.25 s") << 15.0 << 14.9 << 0.3 << "C+Plus" << 15.0 << 1.0
                                                 << 2.0 << 15.0 - 0.1 * 0.25 / 0.3 << 0.25 << 0;
        QTest::newRow("zoom out stops at 86400 s")
            << 0.0 << 0.0 << 80000.0 << "C+Minus" << 0.0 << 1.0 << 2.0 << 0.0 << 86400.0 << 0;
        QTest::newRow("minus without ctrl does nothing")
            << 15.0 << 5.0 << 30.0 << "Minus" << 15.0 << 1.0 << 2.0 << 5.0 << 30.0 << 0;
    }
    void keys() {
        QFETCH(double, cursor);
        QFETCH(double, origin);
        QFETCH(double, span);
        QFETCH(QString, script);
        QFETCH(double, new_cursor);
        QFETCH(double, a);
        QFETCH(double, b);
        QFETCH(double, new_origin);
        QFETCH(double, new_span);
        QFETCH(int, emitted);
        Fixture f;
        test::add_source_clip(*f.project, f.track(0), 0, 8000 * 60);
        f.timeline.set_view(0, 30);
        // The arrow rows rest on a step of 5 s, so it is checked first; a different ruler fails
        // here and not as a list of odd cursor positions.
        QCOMPARE(f.timeline.tick_step(), 5.0);
        f.timeline.set_view(origin, span);
        f.timeline.set_cursor(cursor);
        // Set after the cursor, so that the selection stays at (1, 2) and zoom rows can show that
        // they leave it alone.
        f.timeline.set_selection(1, 2);
        // The cursor's place on screen has to be taken before the keys change the view, for the
        // comparison after zooming in.
        const double cursor_x = f.timeline.x(cursor);
        QSignalSpy selections(&f.timeline, &Timeline::selectionChanged);
        ::keys(f.timeline, script);
        QCOMPARE(f.timeline.cursor(), new_cursor);
        QCOMPARE(f.timeline.a(), a);
        QCOMPARE(f.timeline.b(), b);
        QCOMPARE(f.timeline.origin(), new_origin);
        QCOMPARE(f.timeline.span(), new_span);
        QCOMPARE(selections.count(), emitted);
        if (emitted) {
            // The last signal must carry the same ends as the getters, so a listener that reads
            // only the signal ends up with the right selection.
            QCOMPARE(selections.last().at(0).toDouble(), a);
            QCOMPARE(selections.last().at(1).toDouble(), b);
        }
        // Zooming keeps the cursor in its place on screen unless the view would pass its start.
        if (script.contains("Plus") || script.contains("Equal"))
            QCOMPARE(f.timeline.x(new_cursor), cursor_x);
        // The cursor stays in view.
        QVERIFY(f.timeline.origin() <= new_cursor);
        // Holds for each row, zooming included: no key may leave the cursor outside the view.
        QVERIFY(new_cursor <= f.timeline.origin() + f.timeline.span());
    }

    void keys_need_a_project_and_an_enabled_widget() {
        Timeline bare;
        bare.resize(400, 200);
        QSignalSpy bare_signals(&bare, &Timeline::selectionChanged);
        ::keys(bare, "Right End C+Plus");
        // No signal, and cursor and span still at their starting values: the keys must not reach
        // for audio or a ruler step when there is no project.
        QCOMPARE(bare_signals.count(), 0);
        QCOMPARE(bare.cursor(), 0.0);
        QCOMPARE(bare.span(), 30.0);

        Fixture f;
        test::add_source_clip(*f.project, f.track(0), 0, 8000 * 60);
        // The project has 60 s of audio, so each of these keys would have an effect. Only being
        // disabled keeps them from it.
        f.timeline.setEnabled(false);
        QSignalSpy selections(&f.timeline, &Timeline::selectionChanged);
        ::keys(f.timeline, "Right S+End C+Plus");
        QCOMPARE(selections.count(), 0);
        QCOMPARE(f.timeline.cursor(), 0.0);
        QCOMPARE(f.timeline.span(), 30.0);
    }

    void focus_frame() {
        Fixture f;
        const QColor blue("#2877d0");
        const QRect whole(0, 0, 900, 300);
        // The frame's colour must be absent before focus is given, or finding it later would prove
        // nothing.
        QVERIFY(!shows(f.timeline, blue, whole));
        QVERIFY(focus(f.timeline));
        // The four sides of a 2 px frame in a 900 x 300 widget. Both corners and the middle of
        // each strip are sampled, which shows that the frame runs along the whole side and has its
        // full width.
        for (QRect edge : {QRect(0, 0, 900, 2), QRect(0, 298, 900, 2), QRect(0, 0, 2, 300),
                           QRect(898, 0, 2, 300)}) {
            const QImage image = f.timeline.grab().toImage();
            for (QPoint p : {edge.topLeft(), edge.center(), edge.bottomRight()})
                QCOMPARE(image.pixelColor(p), blue);
        }
        // Inside the frame the colour must not appear at all, so the frame is no thicker than 2
        // px.
        QVERIFY(!shows(f.timeline, blue, QRect(2, 2, 896, 296)));
        // The frame goes with the focus, though nothing else in the view changed.
        f.timeline.clearFocus();
        // Confirms that the focus is really gone, so the picture checked next is one without it.
        // If focus were left out of what decides on a repaint, the old image with its frame would
        // come back.
        QVERIFY(!f.timeline.hasFocus());
        QVERIFY(!shows(f.timeline, blue, whole));
    }

    void markers_and_cursor_left_of_the_view_are_not_drawn() {
        Fixture f;
        // The marker is at 1 s and the cursor at 3 s, both before a view that starts at 4 s. Drawn
        // without a check they would land left of the scale, over the track labels.
        f.project->state()["markers"] = Json::array({Json{{"at", 8000}, {"name", "m"}}});
        f.timeline.set_view(4, f.timeline.span());
        f.timeline.set_cursor(3);
        const QRect area(120, 40, 900 - 120, 200);
        QVERIFY(!shows(f.timeline, QColor("#f5bc68"), area));
        QVERIFY(!shows(f.timeline, QColor("#f4f8fc"), area));
        // The same items with the view back at the start must show, which proves that the colours
        // and the area are the right ones for the two checks before.
        f.timeline.set_view(0, f.timeline.span());
        QVERIFY(shows(f.timeline, QColor("#f5bc68"), area));
        QVERIFY(shows(f.timeline, QColor("#f4f8fc"), area));
    }
};

// Written out in full so that scratch_home() can run before the application object exists. The
// test object comes after QApplication, which has to be there before any widget is made. qExec
// returns the number of failed tests, so the process ends with 0 only when all pass.
int main(int argc, char** argv) {
    vesk::test::scratch_home();
    QApplication app(argc, argv);
    TimelineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "project/store_access.h"
#include "test_timeline.moc"
