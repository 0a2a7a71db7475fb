// The typed views of the state document: what each accessor reads from the JSON forms a valid
// file may hold, setters that keep unknown members and member order, the document's optional
// members, the record builders, and markers in time order.

#include "project/state.h"

#include <QTest>

using namespace vesk;

namespace {

// The accessors of a record in one line, so that a row states every reading at once.
QString read_track(const Json& record) {
    // Each later arg() call fills the lowest-numbered place left, so the calls must stand in the
    // order of the readings. Flags print as 1 or 0, and a gain of 2.0 prints as 2.
    const TrackView t(record);
    return QString("%1|%2|%3|%4|%5|%6")
        .arg(QString::fromStdString(t.id()), t.name())
        .arg(t.gain())
        .arg(t.pan())
        .arg(t.mute())
        .arg(t.solo());
}

// The frames stand together as at/offset/length/end, where end is at plus length and the offset
// plays no part. The name goes last, so a clip without one ends in a bare bar.
QString read_clip(const Json& record) {
    const ClipView c(record);
    return QString("%1|%2|%3|%4/%5/%6/%7|%8|%9")
        .arg(QString::fromStdString(c.id()), QString::fromStdString(c.track()),
             QString::fromStdString(c.source()))
        .arg(c.at())
        .arg(c.offset())
        .arg(c.length())
        .arg(c.end())
        .arg(c.gain())
        .arg(c.name());
}

QString read_marker(const Json& record) {
    const MarkerView m(record);
    return QString("%1|%2").arg(m.at()).arg(m.name());
}

QString read_pending(const Json& record) {
    const PendingView p(record);
    return QString("%1|%2|%3")
        .arg(QString::fromStdString(p.track()))
        .arg(p.at())
        .arg(p.name().value_or("(none)"));
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data builds the rows for
// the slot it is named after. The two must agree on the names and types of the columns.
class TestState : public QObject {
    Q_OBJECT

private slots:
    void readers_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("read");
        QTest::newRow("track, fractions") << "track"
                                          << R"({"id": "t1", "name": "Voz", "gain": 0.5, )"
                                             R"("pan": -0.25, "mute": true, "solo": false})"
                                          << "t1|Voz|0.5|-0.25|1|0";
        QTest::newRow("track, integer gain and pan")
            << "track"
            << R"({"id": "t1", "name": "Voz", "gain": 2, "pan": -1, "mute": false, )"
               R"("solo": true})"
            << "t1|Voz|2|-1|0|1";
        QTest::newRow("track, name beyond ASCII")
            << "track"
            << R"({"id": "t", "name": "Canção 🎙", "gain": 1.0, "pan": 0.0, )"
               R"("mute": false, "solo": false})"
            << u8"t|Canção 🎙|1|0|0|0";
        QTest::newRow("clip, integers")
            << "clip"
            << R"({"id": "c", "track": "t", "source": "s", "at": 10, "offset": 2, )"
               R"("length": 5, "gain": 1, "name": "Fala"})"
            << "c|t|s|10/2/5/15|1|Fala";
        // 5.9 must read as 5, not 6: frames are cut, not rounded, while the gain keeps its
        // fraction. The end follows as 10 + 5 = 15.
        QTest::newRow("clip, fractional frames are cut to whole frames")
            << "clip"
            << R"({"id": "c", "track": "t", "source": "s", "at": 10.0, "offset": 2.5, )"
               R"("length": 5.9, "gain": 0.25, "name": "Fala"})"
            << "c|t|s|10/2/5/15|0.25|Fala";
        // The values are 2^33 and 2^32, which a 32-bit integer would cut to 0. Their sum,
        // 12884901888, checks that end() adds in 64 bits too.
        QTest::newRow("clip, beyond 32 bits")
            << "clip"
            << R"({"id": "c", "track": "t", "source": "s", "at": 8589934592, )"
               R"("offset": 0, "length": 4294967296, "gain": 1.0, "name": ""})"
            << "c|t|s|8589934592/0/4294967296/12884901888|1|";
        // A clip may lack its name, which then reads as empty text, unlike its length, whose
        // absence is an error in missing_member_throws.
        QTest::newRow("clip without a name")
            << "clip"
            << R"({"id": "c", "track": "t", "source": "s", "at": 0, "offset": 0, )"
               R"("length": 1, "gain": 1.0})"
            << "c|t|s|0/0/1/1|1|";
        QTest::newRow("marker, integer")
            << "marker"
            << R"({"at": 48000, "name": "Início"})" << u8"48000|Início";
        QTest::newRow("marker, fraction") << "marker"
                                          << R"({"at": 48000.0, "name": "m"})"
                                          << "48000|m";
        QTest::newRow("pending take")
            << "pending"
            << R"({"at": 96000, "track": "t", "name": "Gravação"})" << u8"t|96000|Gravação";
        QTest::newRow("pending take with an empty name") << "pending"
                                                         << R"({"at": 0, "track": "t", "name": ""})"
                                                         << "t|0|";
        // "(none)" marks an absent name, so this row and the one before it, where the name is
        // there but empty, must give different lines.
        QTest::newRow("pending take without a name") << "pending"
                                                     << R"({"at": 5.0, "track": "t"})"
                                                     << "t|5|(none)";
        // A name of the wrong type counts as no name rather than as an error, so the rest of the
        // record can still be read.
        QTest::newRow("pending take whose name is not a text")
            << "pending"
            << R"({"at": 5, "track": "t", "name": 3})"
            << "t|5|(none)";
    }
    void readers() {
        QFETCH(QString, kind);
        QFETCH(QString, record);
        const Json json = parse_json(record.toStdString());
        // A kind that matches none of the three comparisons is read as a marker, so a new kind
        // needs a branch here as well as its rows.
        const QString read = kind == "track"     ? read_track(json)
                             : kind == "clip"    ? read_clip(json)
                             : kind == "pending" ? read_pending(json)
                                                 : read_marker(json);
        QTEST(read, "read");
    }

    // A member the record lacks reads as an error, never as a value slipped into the document.
    void missing_member_throws() {
        // The record has neither a length nor a gain, so both views must throw. The size is still
        // 2 afterwards, which shows that the failed lookups added no empty members.
        const Json record = parse_json(R"({"id": "c", "track": "t"})");
        QVERIFY_THROWS_EXCEPTION(std::exception, ClipView(record).length());
        QVERIFY_THROWS_EXCEPTION(std::exception, TrackView(record).gain());
        QCOMPARE(record.size(), std::size_t(2));
    }

    void writers_keep_unknown_members_and_order_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("setter");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        // The unknown members x and y stand at the two ends of the record, so a setter that
        // rebuilt or reordered it would show in the text.
        const QString track = R"({"x": {"k": [1]}, "id": "t", "name": "A", "gain": 1.0, )"
                              R"("pan": 0.0, "mute": false, "solo": false, "y": "z"})";
        QTest::newRow("track name") << "track"
                                    << "name" << track
                                    << R"({"x": {"k": [1]}, "id": "t", "name": "B", "gain": 1.0, )"
                                       R"("pan": 0.0, "mute": false, "solo": false, "y": "z"})";
        // set_gain(2) must write 2.0: the member keeps the form of a fraction even when its value
        // is whole.
        QTest::newRow("track gain stays a fraction")
            << "track"
            << "gain" << track
            << R"({"x": {"k": [1]}, "id": "t", "name": "A", "gain": 2.0, "pan": 0.0, )"
               R"("mute": false, "solo": false, "y": "z"})";
        QTest::newRow("track mute and solo")
            << "track"
            << "mute solo" << track
            << R"({"x": {"k": [1]}, "id": "t", "name": "A", "gain": 1.0, "pan": 0.0, )"
               R"("mute": true, "solo": true, "y": "z"})";
        const QString clip = R"({"id": "c", "source": "s", "offset": 0, "length": 10.0, )"
                             R"("at": 5, "track": "t", "gain": 1, "extra": null})";
        // 10.0 gives way to 4, not 4.0, and the members keep the clip's own order although the
        // setters run as at, offset, length.
        QTest::newRow("clip frames become integers")
            << "clip"
            << "at offset length" << clip
            << R"({"id": "c", "source": "s", "offset": 3, "length": 4, "at": 7, "track": "t", )"
               R"("gain": 1, "extra": null})";
        QTest::newRow("clip source, track and gain")
            << "clip"
            << "source track gain" << clip
            << R"({"id": "c", "source": "s2", "offset": 0, "length": 10.0, "at": 5, "track": )"
               R"("t2", "gain": 0.5, "extra": null})";
        // A new member is appended after the last one, here after the unknown extra, instead of
        // taking a fixed place.
        QTest::newRow("clip name it lacked goes last")
            << "clip"
            << "name" << clip
            << R"({"id": "c", "source": "s", "offset": 0, "length": 10.0, "at": 5, "track": "t", )"
               R"("gain": 1, "extra": null, "name": "N"})";
        QTest::newRow("marker") << "marker"
                                << "at name"
                                << R"({"name": "m", "at": 1.0, "k": 0})"
                                << R"({"name": "Fim", "at": 96000, "k": 0})";
    }
    // A row chooses the setters, but the values they write are fixed below, so a row's expected
    // text has to be built from those values.
    void writers_keep_unknown_members_and_order() {
        QFETCH(QString, kind);
        QFETCH(QString, setter);
        QFETCH(QString, before);
        QFETCH(QString, after);
        Json record = parse_json(before.toStdString());
        const QStringList setters = setter.split(' ');
        if (kind == "track") {
            const TrackRef t(record);
            if (setters.contains("name"))
                t.set_name("B");
            if (setters.contains("gain"))
                t.set_gain(2);
            if (setters.contains("mute"))
                t.set_mute(true);
            if (setters.contains("solo"))
                t.set_solo(true);
        } else if (kind == "clip") {
            const ClipRef c(record);
            if (setters.contains("at"))
                c.set_at(7);
            if (setters.contains("offset"))
                c.set_offset(3);
            if (setters.contains("length"))
                c.set_length(4);
            if (setters.contains("source"))
                c.set_source("s2");
            if (setters.contains("track"))
                c.set_track("t2");
            if (setters.contains("gain"))
                c.set_gain(0.5);
            if (setters.contains("name"))
                c.set_name("N");
        } else {
            // Markers ignore the setter column: both setters run for every marker row.
            const MarkerRef m(record);
            m.set_at(96000);
            m.set_name(u8"Fim");
        }
        // Comparing text rather than parsed values makes member order and the difference between 2
        // and 2.0 count.
        QCOMPARE(QString::fromStdString(to_text(record)), after);
    }

    void document_members_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("selection");
        QTest::newRow("both") << R"({"title": "Aula", "selection": [1.5, 0]})"
                              << "Aula"
                              << "1.5-0";
        QTest::newRow("neither") << "{}"
                                 << "-"
                                 << "-";
        // An empty title counts as no title, so a caller has one case to handle instead of two.
        QTest::newRow("empty title") << R"({"title": ""})"
                                     << "-"
                                     << "-";
        QTest::newRow("title not text") << R"({"title": 3})"
                                        << "-"
                                        << "-";
        // A list of three is refused as a whole; its first two numbers are not taken as a
        // selection.
        QTest::newRow("selection of three") << R"({"selection": [1, 2, 3]})"
                                            << "-"
                                            << "-";
        QTest::newRow("selection not a list") << R"({"selection": 2})"
                                              << "-"
                                              << "-";
    }
    void document_members() {
        QFETCH(QString, document);
        const ProjectState state = parse_json(document.toStdString());
        QTEST(doc(state).title().value_or("-"), "title");
        const auto selection = doc(state).selection();
        QTEST(selection ? QString("%1-%2").arg(selection->first).arg(selection->second)
                        : QString("-"),
              "selection");
    }

    // Setting the document's members keeps the others where they stood.
    void document_setters() {
        // The rate and title change in place, z and tracks stay where they are, and the selection,
        // which the document lacked, goes to the end.
        ProjectState state = parse_json(R"({"rate": 44100, "z": 1, "tracks": [], "title": "a"})");
        doc(state).set_rate(48000);
        doc(state).set_title("b");
        // The two ends are given in descending order and are stored just so, as [2.0, 1.5], with 2
        // written as a fraction.
        doc(state).set_selection(2, 1.5);
        QCOMPARE(QString::fromStdString(to_text(state)),
                 QString(R"({"rate": 48000, "z": 1, "tracks": [], "title": "b", )"
                         R"("selection": [2.0, 1.5]})"));
        QCOMPARE(doc(state).rate(), 48000);
    }

    void lists_edit_the_document() {
        ProjectState state = default_state(48000);
        const StateRef d = doc(state);
        const std::string first = d.track(0).id();
        const std::string second = d.tracks().add(new_track("B")).id();
        d.markers().add(make_marker(10, "m"));
        d.clips().add(make_clip("s", second, 0, 5, "c"));
        QCOMPARE(d.tracks().size(), std::size_t(2));
        QVERIFY(d.find_track(second).has_value());
        QCOMPARE(d.find_track(second)->name(), QString("B"));
        QVERIFY(!d.find_track("none").has_value());
        // Erasing index 0 moves B down to it, so a track must be found again by its identifier,
        // not by an index kept from before.
        d.tracks().erase(0);
        QCOMPARE(d.track(0).id(), second);
        QVERIFY(!d.find_track(first));
        // Clearing empties the list but leaves the clips member in the document as an empty array.
        d.clips().clear();
        QVERIFY(state["clips"].is_array() && state["clips"].empty());
        QCOMPARE(StateView(state).markers()[0].at(), std::int64_t(10));
        // Only one marker was added, so index 1 is past the end and must throw.
        QVERIFY_THROWS_EXCEPTION(std::exception, d.markers()[1]);
    }

    void make_clip_members() {
        const Json a = make_clip("s", "t", 100, 50, u8"Voz tratada");
        const Json b = make_clip("s", "t", 100, 50, u8"Voz tratada", 7, 0.5);
        QCOMPARE(ClipView(a).id().size(), std::size_t(32));
        QVERIFY(ClipView(a).id() != ClipView(b).id());
        // The identifier differs from clip to clip, so a fixed one takes its place before the text
        // is compared. Assigning to a member that exists keeps its position, so id still comes
        // first.
        Json shown = a;
        shown["id"] = "i";
        QCOMPARE(
            QString::fromStdString(to_text(shown)),
            QString::fromUtf8(R"({"id": "i", "source": "s", "offset": 0, "length": 50, )"
                              R"("at": 100, "track": "t", "gain": 1.0, "name": "Voz tratada"})"));
        // section() drops the first three fields, identifier, track and source, and keeps the
        // rest. The end is 100 + 50 = 150; the offset of 7 does not move it.
        QCOMPARE(read_clip(b).section('|', 3), QString("100/7/50/150|0.5|Voz tratada"));
        QCOMPARE(QString::fromStdString(to_text(make_marker(5, "m"))),
                 QString(R"({"at": 5, "name": "m"})"));
    }

    void sorted_markers_data() {
        QTest::addColumn<QString>("markers");
        QTest::addColumn<QString>("order");
        // The frames are 10, 5, 10 and 5: a and d tie at 5, b and c at 10, and each pair keeps its
        // order in the document.
        QTest::newRow("equal times keep document order")
            << R"([{"at": 10, "name": "b"}, {"at": 5, "name": "a"}, {"at": 10, "name": "c"}, )"
               R"({"at": 5.0, "name": "d"}])"
            << "a d b c";
        QTest::newRow("integer and fraction forms compare as frames")
            << R"([{"at": 2.0, "name": "x"}, {"at": 1, "name": "y"}, {"at": 2, "name": "z"}])"
            << "y x z";
        QTest::newRow("none") << "[]"
                              << "";
        // Enough markers that a sort for short ranges alone cannot hide an unstable order.
        QStringList many, odd, even;
        // Odd numbers get time 1 and even ones time 2, so the order must be 1, 3 up to 39, then 0,
        // 2 up to 38.
        for (int i = 0; i < 40; ++i) {
            many << QString(R"({"at": %1, "name": "%2"})").arg(i % 2 ? 1 : 2).arg(i);
            (i % 2 ? odd : even) << QString::number(i);
        }
        QTest::newRow("forty at two times")
            << "[" + many.join(", ") + "]" << (odd + even).join(' ');
    }
    void sorted_markers() {
        QFETCH(QString, markers);
        ProjectState state = default_state(48000);
        state["markers"] = parse_json(markers.toStdString());
        QStringList names;
        // The vesk:: is needed: inside this slot the plain name means the slot itself, which takes
        // no state.
        for (const MarkerView m : vesk::sorted_markers(state))
            names << m.name();
        QTEST(names.join(' '), "order");
    }
};

// The test needs no display, so it runs without a GUI application. The moc file is included below
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestState)
#include "test_state.moc"
