// The timeline widget over a real project file, and the time text.
#include "fixtures.h"
#include "stamp.h"
#include "timeline.h"
#include "window_fixture.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <memory>

using namespace vesk;

namespace {

// A project with `tracks` tracks in a temporary folder, shown in a timeline of the given size.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<Project> project;
    Timeline timeline;

    explicit Fixture(int tracks = 1, QSize size = {900, 300}) {
        project = std::make_unique<Project>(dir.filePath(QStringLiteral("t.vesk")), 8000);
        for (int i = 1; i < tracks; ++i)
            project->state["tracks"].push_back(Project::new_track(QStringLiteral("Faixa")));
        project->save();
        timeline.setMinimumHeight(0);
        timeline.resize(size);
        timeline.set_project(project.get());
    }
    std::string track(int i) const {
        return project->state["tracks"][std::size_t(i)]["id"].get<std::string>();
    }
};

void press(Timeline& t, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent event(QEvent::MouseButtonPress, at, t.mapToGlobal(at), button, button,
                      Qt::NoModifier);
    QApplication::sendEvent(&t, &event);
}

void drag(Timeline& t, QPointF at) {
    QMouseEvent event(QEvent::MouseMove, at, t.mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&t, &event);
}

bool wheel(Timeline& t, int delta, Qt::KeyboardModifiers modifiers) {
    const QPointF at(400, 100);
    QWheelEvent event(at, t.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&t, &event);
    return event.isAccepted();
}

// Whether any pixel of `colour` lies inside `area` of the painted widget.
bool shows(Timeline& t, QColor colour, QRect area) {
    const QImage image = t.grab().toImage();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

} // namespace

class TimelineTest : public QObject {
    Q_OBJECT

private slots:
    void stamp_text_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << -3.0 << "00:00:00.000";
        QTest::newRow("zero") << 0.0 << "00:00:00.000";
        QTest::newRow("hours") << 3725.5 << "01:02:05.500";
        QTest::newRow("hundred hours") << 360000.0 << "100:00:00.000";
        QTest::newRow("carry into minutes") << 59.9996 << "00:01:00.000";
        QTest::newRow("carry into hours") << 3599.9996 << "01:00:00.000";
        QTest::newRow("just below") << 59.9994 << "00:00:59.999";
    }
    void stamp_text() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(stamp(seconds), text);
    }

    void row_height_data() {
        QTest::addColumn<int>("tracks");
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("row");
        QTest::newRow("one track, 150 px") << 1 << 150 << 110.0;
        QTest::newRow("three tracks at their refresh height") << 3 << 3 * 86 + 40 << 86.0;
        QTest::newRow("five tracks at their refresh height") << 5 << 5 * 86 + 40 << 86.0;
        QTest::newRow("never below 78 px") << 3 << 150 << 78.0;
    }
    void row_height() {
        QFETCH(int, tracks);
        QFETCH(int, height);
        QFETCH(double, row);
        Fixture f(tracks, {900, height});
        QCOMPARE(f.timeline.row(), row);
    }

    void press_data() {
        QTest::addColumn<QPointF>("at");
        QTest::addColumn<int>("track");
        QTest::addColumn<bool>("moves_cursor");
        // Three tracks in 300 px: rows of 86.67 px from y = 36.
        QTest::newRow("label column, second row") << QPointF(60, 36 + 100) << 1 << false;
        QTest::newRow("below the last row") << QPointF(60, 299) << 2 << false;
        QTest::newRow("above the first row") << QPointF(300, 10) << 0 << true;
        QTest::newRow("waveform area, third row") << QPointF(500, 36 + 180) << 2 << true;
    }
    void press() {
        QFETCH(QPointF, at);
        QFETCH(int, track);
        QFETCH(bool, moves_cursor);
        Fixture f(3, {900, 300});
        f.timeline.setMinimumHeight(0);
        f.timeline.resize(900, 300);
        f.timeline.set_selection(1, 2);
        f.timeline.set_cursor(1);
        QSignalSpy tracks(&f.timeline, &Timeline::trackChanged);
        QSignalSpy selections(&f.timeline, &Timeline::selectionChanged);
        ::press(f.timeline, at);
        QCOMPARE(f.timeline.selected_track(), track);
        QCOMPARE(tracks.count(), 1);
        QCOMPARE(tracks.first().first().toInt(), track);
        if (moves_cursor) {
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
        f.timeline.set_view(0, 75); // 750 px of scale: 10 px per second
        ::press(f.timeline, QPointF(330, 100));
        drag(f.timeline, QPointF(230, 100));
        QCOMPARE(f.timeline.a(), 10.0);
        QCOMPARE(f.timeline.b(), 20.0);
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
        QCOMPARE(tracks.count(), 0);
        const QImage image = t.grab().toImage();
        for (QPoint p : {QPoint(0, 0), QPoint(200, 100), QPoint(399, 199)})
            QCOMPARE(image.pixelColor(p), QColor("#0c131e"));
    }

    void wheel_data() {
        QTest::addColumn<bool>("ctrl");
        QTest::addColumn<int>("delta");
        QTest::addColumn<double>("span");
        QTest::addColumn<double>("origin");
        QTest::addColumn<double>("new_span");
        QTest::addColumn<double>("new_origin");
        QTest::newRow("zoom in stops at 0.25 s") << true << 120 << 0.3 << 5.0 << 0.25 << 5.0;
        QTest::newRow("zoom out stops at 86400 s")
            << true << -120 << 80000.0 << 0.0 << 86400.0 << 0.0;
        QTest::newRow("zero delta zooms out") << true << 0 << 10.0 << 0.0 << 12.5 << 0.0;
        QTest::newRow("zoom in after a long fit")
            << true << 120 << 200000.0 << 0.0 << 86400.0 << 0.0;
        QTest::newRow("forward at the start") << false << 120 << 30.0 << 0.0 << 30.0 << 0.0;
        QTest::newRow("backward at the start") << false << -120 << 30.0 << 0.0 << 30.0 << 3.0;
        QTest::newRow("forward later") << false << 120 << 30.0 << 10.0 << 30.0 << 7.0;
    }
    void wheel() {
        QFETCH(bool, ctrl);
        QFETCH(int, delta);
        QFETCH(double, span);
        QFETCH(double, origin);
        QFETCH(double, new_span);
        QFETCH(double, new_origin);
        Fixture f;
        f.timeline.set_view(origin, span);
        QVERIFY(::wheel(f.timeline, delta, ctrl ? Qt::ControlModifier : Qt::NoModifier));
        QCOMPARE(f.timeline.span(), new_span);
        QCOMPARE(f.timeline.origin(), new_origin);
    }

    void fit_spans_the_audio() {
        Fixture f;
        Timeline empty;
        empty.fit();
        QCOMPARE(empty.span(), 30.0);
        f.timeline.fit();
        QCOMPARE(f.timeline.span(), 10.0);
        test::add_source_clip(*f.project, f.track(0), 8000 * 100, 8000 * 60);
        f.timeline.set_view(4, f.timeline.span());
        f.timeline.fit();
        QCOMPARE(f.timeline.origin(), 0.0);
        QCOMPARE(f.timeline.span(), 160 * 1.05);
    }

    void empty_message_until_a_clip_or_live_clip() {
        Fixture f;
        const QRect message(160, 90, 900 - 180, 120);
        const QColor grey("#91a2b8");
        QVERIFY(shows(f.timeline, grey, message));
        f.timeline.set_live(Json{{"id", "live"},
                                 {"source", "none"},
                                 {"offset", 0},
                                 {"length", 0},
                                 {"at", 0},
                                 {"track", f.track(0)},
                                 {"gain", 1},
                                 {"name", "Gravando…"}});
        QVERIFY(!shows(f.timeline, grey, message));
        f.timeline.set_live(std::nullopt);
        test::add_source_clip(*f.project, f.track(0), 0, 800);
        QVERIFY(!shows(f.timeline, grey, message));
    }

    void waveform_of_the_visible_part_only() {
        Fixture f;
        test::add_source_clip(*f.project, f.track(0), 0, 8000 * 20, 0.5f);
        f.timeline.set_view(5, 10);
        f.timeline.grab();
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(1));
        const Timeline::CacheKey key = f.timeline.cached_parts().front();
        const auto& [id, offset, length, gain] = key;
        QCOMPARE(offset, 8000 * 5);
        QCOMPARE(length, 8000 * 10);
        QCOMPARE(gain, 1.0);
        QCOMPARE(f.timeline.cached_peaks(key)->front(), 0.5f);
        // The waveform itself is drawn in its colour around the row's centre line.
        const int centre = int(36 + f.timeline.row() * 0.6);
        QVERIFY(shows(f.timeline, QColor("#4bd5bd"), QRect(140, centre - 3, 600, 6)));
        // Scrolling makes a new key: new peaks for the new visible part.
        f.timeline.set_view(6, f.timeline.span());
        f.timeline.grab();
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(2));
    }

    void unreadable_file_does_not_stop_painting() {
        Fixture f;
        test::add_source_clip(*f.project, f.track(0), 0, 8000 * 5);
        f.project->db.close();
        f.timeline.grab();
        QVERIFY(f.timeline.cached_parts().empty());
        // The next repaint tries again and succeeds once the file can be read.
        f.project->db = connection(f.project->path);
        f.timeline.grab();
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(1));
    }

    void cache_keeps_one_paint_of_many_clips() {
        // 230 one-second clips on one track, all visible: more than the 201 entries a cache of
        // earlier views may keep.
        Fixture f;
        const std::string source = f.project->create_source(1);
        append_block(f.project->db, source, test::constant(8000, 1, 0.25f));
        for (int i = 0; i < 230; ++i)
            f.project->state["clips"].push_back(Json{{"id", uid()},
                                                     {"source", source},
                                                     {"offset", 0},
                                                     {"length", 8000},
                                                     {"at", i * 8000},
                                                     {"track", f.track(0)},
                                                     {"gain", 1.0},
                                                     {"name", "c"}});
        f.project->save();
        f.timeline.fit();
        f.timeline.grab();
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(230));
        // A second paint reads nothing: it works even with the file closed.
        f.project->db.close();
        f.timeline.grab();
        QCOMPARE(f.timeline.cached_parts().size(), std::size_t(230));
        f.project->db = connection(f.project->path);
        // A new view drops the entries of the old one at its first miss.
        f.timeline.set_view(f.timeline.origin(), f.timeline.span() * 0.9);
        f.timeline.grab();
        QVERIFY(f.timeline.cached_parts().size() <= 231);
    }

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
        QCOMPARE(f.timeline.grab().toImage(), before);
        Json& stored = f.project->state["clips"][0];
        if (change == "gain")
            stored["gain"] = 0.25;
        else if (change == "name")
            stored["name"] = "Outro nome";
        else if (change == "at")
            stored["at"] = 8000 * 2;
        else if (change == "mute")
            f.project->state["tracks"][0]["mute"] = true;
        else if (change == "marker")
            f.project->state["markers"].push_back(Json{{"at", 8000 * 3}, {"name", "M"}});
        else if (change == "live") {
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

    void markers_and_cursor_left_of_the_view_are_not_drawn() {
        Fixture f;
        f.project->state["markers"] = Json::array({Json{{"at", 8000}, {"name", "m"}}});
        f.timeline.set_view(4, f.timeline.span());
        f.timeline.set_cursor(3);
        const QRect area(120, 40, 900 - 120, 200);
        QVERIFY(!shows(f.timeline, QColor("#f5bc68"), area));
        QVERIFY(!shows(f.timeline, QColor("#f4f8fc"), area));
        f.timeline.set_view(0, f.timeline.span());
        QVERIFY(shows(f.timeline, QColor("#f5bc68"), area));
        QVERIFY(shows(f.timeline, QColor("#f4f8fc"), area));
    }
};

int main(int argc, char** argv) {
    vesk::test::scratch_home();
    QApplication app(argc, argv);
    TimelineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_timeline.moc"
