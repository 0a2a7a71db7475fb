/*
 * Runs the project's clip edits on a small fixed list of clips and compares the outcome, written
 * as one line of text, with the expected line. Qt Test calls the private slots in turn and repeats
 * a test for each row its _data slot adds. The tests write clips straight into p.state(), call the
 * edit and read the list back through describe(), so positions, offsets, lengths, gains and array
 * order are checked together. New ids cannot be written into a table, so they are checked apart,
 * for being distinct. Ranges are half-open: one that ends at 100 leaves a clip starting at 100
 * alone.
 */
#include "project/project.h"

#include <QTemporaryDir>
#include <QTest>

#include <set>

using namespace vesk;

namespace {

// C on T at 100 (length 50, offset 0), D on T at 200 (length 10), E on another track at 125.
Json clip(const char* id, const char* track, std::int64_t at, std::int64_t length,
          std::int64_t offset = 0) {
    // The order of the members matters: pieces_keep_members_and_order() expects both pieces of a
    // cut clip to list their keys in this order, and to carry the nested "extra" along.
    return Json{{"id", id}, {"source", "s"}, {"offset", offset}, {"length", length}, {"at", at},
                {"track", track}, {"gain", 1.0}, {"name", id}, {"extra", {{"k", 1}}}};
}

Json fixture() {
    return Json::array({clip("C", "T", 100, 50), clip("D", "T", 200, 10), clip("E", "U", 125, 40)});
}

// "id:at/offset/length", with "*" for a new id, in array order; gain 0 adds "!", any other gain
// than 1 adds "~gain"; `tracks` puts each clip's track in front ("U:E:125/0/40").
QString describe(const Json& clips, bool tracks = false) {
    QStringList out;
    for (const auto& c : clips) {
        const std::string id = c["id"];
        // The fixture's ids are single letters, so a 32-character id is taken as one made during
        // the test and shown as "*".
        QString s = QString("%1:%2/%3/%4")
                        .arg(id.size() == 32 ? QString("*") : QString::fromStdString(id))
                        .arg(c["at"].get<qint64>())
                        .arg(c["offset"].get<qint64>())
                        .arg(c["length"].get<qint64>());
        const double gain = c["gain"].get<double>();
        if (gain == 0)
            s += "!";
        else if (gain != 1)
            s += "~" + QString::number(gain);
        if (tracks)
            s.prepend(QString::fromStdString(c["track"].get<std::string>()) + ":");
        out << s;
    }
    return out.join(' ');
}

// A set drops duplicates, so a result smaller than the clip list means that two clips share an id.
std::set<std::string> ids_of(const Json& clips) {
    std::set<std::string> ids;
    for (const auto& c : clips)
        ids.insert(c["id"].get<std::string>());
    return ids;
}

} // namespace

class TestClipOps : public QObject {
    Q_OBJECT
private slots:
    void operations_data();
    void operations();
    void portions();
    void pieces_keep_members_and_order();
    void compound_data();
    void compound();
    void remove_track_data();
    void remove_track();

private:
    // Shared by all the tests and deleted with its files when the test object goes; each test
    // function uses a file name of its own in it.
    QTemporaryDir dir;
};

void TestClipOps::operations_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<qint64>("a");
    // The end of the range for remove, ripple and silence. For gap it is the length to insert at
    // a, where 0 splits the clip and moves nothing.
    QTest::addColumn<qint64>("b");
    QTest::addColumn<QString>("expected");
    QTest::newRow("remove inside, gap") << "remove" << qint64(120) << qint64(130)
        << "*:100/0/20 *:130/30/20 D:200/0/10 E:125/0/40";
    // The right piece starts 30 frames into C, hence offset 30, and closes up from 130 to 120. D
    // follows by the same 10 frames, while E stays because it is on another track.
    QTest::newRow("remove inside, ripple") << "ripple" << qint64(120) << qint64(130)
        << "*:100/0/20 *:120/30/20 D:190/0/10 E:125/0/40";
    QTest::newRow("ripple over a whole clip") << "ripple" << qint64(90) << qint64(160)
        << "D:130/0/10 E:125/0/40";
    QTest::newRow("remove the tail") << "remove" << qint64(130) << qint64(160)
        << "*:100/0/30 D:200/0/10 E:125/0/40";
    QTest::newRow("range ending where C starts") << "remove" << qint64(80) << qint64(100)
        << "C:100/0/50 D:200/0/10 E:125/0/40";
    QTest::newRow("ripple from C's end moves D") << "ripple" << qint64(150) << qint64(200)
        << "C:100/0/50 D:150/0/10 E:125/0/40";
    // The silenced stretch is not dropped: it returns at the end of the list with gain 0, still
    // pointing at offset 20 of its source.
    QTest::newRow("silence") << "silence" << qint64(120) << qint64(130)
        << "*:100/0/20 *:130/30/20 D:200/0/10 E:125/0/40 *:120/20/10!";
    // Here the left piece keeps the id C and only the right one gets a new id, whereas remove
    // renames both. The right piece goes from 120 to 150 and D from 200 to 230.
    QTest::newRow("gap inside C") << "gap" << qint64(120) << qint64(30)
        << "C:100/0/20 *:150/20/30 D:230/0/10 E:125/0/40";
    QTest::newRow("split at 120") << "gap" << qint64(120) << qint64(0)
        << "C:100/0/20 *:120/20/30 D:200/0/10 E:125/0/40";
    // A gap exactly at a clip's start moves the clip whole, with its id, and must not leave an
    // empty left piece behind.
    QTest::newRow("gap at C's start moves it") << "gap" << qint64(100) << qint64(30)
        << "C:130/0/50 D:230/0/10 E:125/0/40";
    QTest::newRow("gap at C's end") << "gap" << qint64(150) << qint64(30)
        << "C:100/0/50 D:230/0/10 E:125/0/40";
}

void TestClipOps::operations() {
    QFETCH(QString, op);
    QFETCH(qint64, a);
    QFETCH(qint64, b);
    QFETCH(QString, expected);
    Project p(dir.filePath("ops.vesk"));
    // The rows share one file, so clips and markers are both set anew and no row depends on what
    // an earlier one left.
    p.state()["clips"] = fixture();
    p.state()["markers"] = Json::array({Json{{"at", 140}, {"name", "M"}}});
    if (op == "remove" || op == "ripple")
        p.remove_range("T", a, b, op == "ripple");
    else if (op == "silence")
        p.silence_range("T", a, b);
    else
        p.insert_gap("T", a, b);
    QCOMPARE(describe(p.state()["clips"]), expected);
    // The marker lies after the edited ranges that ripple or open a gap at 120, so this fails if
    // an edit of one track shifts the markers too.
    QCOMPARE(p.state()["markers"][0]["at"].get<int>(), 140);
    // New ids are fresh and distinct.
    std::set<std::string> ids;
    for (const auto& c : p.state()["clips"])
        QVERIFY(ids.insert(c["id"].get<std::string>()).second);
}

void TestClipOps::portions() {
    Project p(dir.filePath("portions.vesk"));
    p.state()["clips"] = fixture();
    const Json before = p.state();
    // Positions come back relative to the start of the range: the part of D at 200 is at 60 in a
    // range from 140.
    QCOMPARE(describe(p.portions("T", 120, 130)), QString("*:0/20/10"));
    QCOMPARE(describe(p.portions("T", 0, 90)), QString());
    QCOMPARE(describe(p.portions("T", 140, 205)), QString("*:0/40/10 *:60/0/5"));
    QVERIFY(p.state() == before);
}

void TestClipOps::pieces_keep_members_and_order() {
    Project p(dir.filePath("membros.vesk"));
    // An offset other than 0 shows whether a cut adds to the clip's own offset: the right piece
    // starts 30 frames in, so it must read from 7 + 30 = 37.
    p.state()["clips"] = Json::array({clip("C", "T", 100, 50, 7)});
    p.state()["clips"][0]["gain"] = 0.5;
    p.remove_range("T", 120, 130);
    for (const auto& c : p.state()["clips"]) {
        QStringList keys;
        for (auto it = c.begin(); it != c.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys.join(','), QString("id,source,offset,length,at,track,gain,name,extra"));
        QCOMPARE(c["extra"]["k"].get<int>(), 1);
        QCOMPARE(c["gain"].get<double>(), 0.5);
    }
    QCOMPARE(describe(p.state()["clips"]), QString("*:100/7/20~0.5 *:130/37/20~0.5"));
}

void TestClipOps::compound_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<qint64>("a");
    QTest::addColumn<qint64>("b");
    QTest::addColumn<qint64>("to"); // place, paste, move: the target position
    QTest::addColumn<double>("factor");
    QTest::addColumn<QString>("expected"); // with tracks
    const QString rest = "T:D:200/0/10 U:E:125/0/40";
    QTest::newRow("place one part") << "place" << qint64(120) << qint64(130) << qint64(300) << 1.0
                                    << "T:C:100/0/50 " + rest + " T:*:300/20/10";
    QTest::newRow("place two parts") << "place" << qint64(140) << qint64(205) << qint64(0) << 1.0
                                     << "T:C:100/0/50 " + rest + " T:*:0/40/10 T:*:60/0/5";
    // The range is 65 frames long, so a 65-frame gap opens at 130 on U: E keeps 5 frames and its
    // other 35 go to 195. The parts land at 130 + 0 and 130 + 60, on U although they were taken
    // from T.
    QTest::newRow("paste onto another track splits its clip")
        << "paste" << qint64(140) << qint64(205) << qint64(130) << 1.0
        << "T:C:100/0/50 T:D:200/0/10 U:E:125/0/5 U:*:195/5/35 U:*:130/40/10 U:*:190/0/5";
    // The second paste pushes the first from 0 to 10, and E moves by 10 each time, from 125 to
    // 145.
    QTest::newRow("paste twice, fresh ids each time")
        << "paste twice" << qint64(120) << qint64(130) << qint64(0) << 1.0
        << "T:C:100/0/50 T:D:200/0/10 U:E:145/0/40 U:*:10/20/10 U:*:0/20/10";
    QTest::newRow("move out of C") << "move" << qint64(120) << qint64(130) << qint64(300) << 1.0
                                   << "T:*:100/0/20 T:*:130/30/20 " + rest + " T:*:300/20/10";
    // The target overlaps the range, so the old place must be cleared before the clip lands: the
    // other order would cut 120 to 150 out of the moved clip.
    QTest::newRow("move C onto itself")
        << "move" << qint64(100) << qint64(150) << qint64(120) << 1.0 << rest + " T:*:120/0/50";
    QTest::newRow("trim to parts of C and D") << "keep" << qint64(120) << qint64(205) << qint64(0)
                                              << 1.0 << "U:E:125/0/40 T:*:120/20/30 T:*:200/0/5";
    QTest::newRow("trim to an empty range")
        << "keep" << qint64(0) << qint64(90) << qint64(0) << 1.0 << "U:E:125/0/40";
    QTest::newRow("gain inside C") << "scale" << qint64(120) << qint64(130) << qint64(0) << 0.5
                                   << "T:*:100/0/20 T:*:130/30/20 " + rest + " T:*:120/20/10~0.5";
    // Only the stretch inside the range changes gain. C and D are cut at 140 and 205, the outer
    // pieces keep gain 1, and the scaled ones go to the end of the list.
    QTest::newRow("gain across C and D")
        << "scale" << qint64(140) << qint64(205) << qint64(0) << 2.0
        << "T:*:100/0/40 T:*:205/5/5 U:E:125/0/40 T:*:140/40/10~2 T:*:200/0/5~2";
}

void TestClipOps::compound() {
    QFETCH(QString, op);
    QFETCH(qint64, a);
    QFETCH(qint64, b);
    QFETCH(qint64, to);
    QFETCH(double, factor);
    QFETCH(QString, expected);
    Project p(dir.filePath("compostas.vesk"));
    p.state()["clips"] = fixture();
    // Taken before the edit, while the range still holds its clips. The operations that don't use
    // the parts still have their ids compared below.
    const Json parts = p.portions("T", a, b);
    if (op == "place") {
        p.place(parts, to);
    } else if (op == "paste") {
        // The length is passed apart from the parts because they may end before the range does,
        // and the gap must span the whole range.
        p.paste("U", to, parts, b - a);
    } else if (op == "paste twice") {
        p.paste("U", to, parts, b - a);
        p.paste("U", to, parts, b - a);
    } else if (op == "move") {
        p.move_range("T", a, b, to);
    } else if (op == "keep") {
        p.keep_range("T", a, b);
    } else {
        p.scale_range("T", a, b, factor);
    }
    const Json& clips = p.state()["clips"];
    QCOMPARE(describe(clips, true), expected);
    const std::set<std::string> ids = ids_of(clips);
    QCOMPARE(ids.size(), clips.size());
    // place keeps the ids portions() gave; a paste never reuses the clipboard's.
    for (const auto& id : ids_of(parts))
        QCOMPARE(ids.count(id), std::size_t(op == "place" ? 1 : 0));
}

void TestClipOps::remove_track_data() {
    QTest::addColumn<int>("tracks");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("clips");
    QTest::addColumn<QString>("remaining");
    QTest::newRow("first of three") << 3 << 0 << "U:E:125/0/40"
                                    << "U,V";
    QTest::newRow("middle of three") << 3 << 1 << "T:C:100/0/50 T:D:200/0/10"
                                     << "T,V";
    QTest::newRow("a track without clips") << 3 << 2 << "T:C:100/0/50 T:D:200/0/10 U:E:125/0/40"
                                           << "T,U";
    // This removal must be refused, so the test returns before it would compare the two empty
    // texts.
    QTest::newRow("the only track") << 1 << 0 << QString() << QString();
}

void TestClipOps::remove_track() {
    QFETCH(int, tracks);
    QFETCH(int, index);
    QFETCH(QString, clips);
    QFETCH(QString, remaining);
    Project p(dir.filePath("faixas.vesk"));
    p.state()["tracks"] = Json::array();
    for (const char* id : {"T", "U", "V"}) {
        if (int(p.state()["tracks"].size()) == tracks)
            break;
        Json t = new_track(id);
        // Replaces the id from new_track(), so that the fixture's clips, which name T and U,
        // belong to these tracks.
        t["id"] = id;
        p.state()["tracks"].push_back(std::move(t));
    }
    p.state()["clips"] = fixture();
    if (tracks == 1) {
        const Json before = p.state();
        try {
            p.remove_track(std::size_t(index));
            QFAIL("the only track was removed");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(), QString::fromUtf8("Mantenha ao menos uma faixa no projeto."));
        }
        // A refused removal must leave the whole state as it was, clips included.
        QVERIFY(p.state() == before);
        return;
    }
    p.remove_track(std::size_t(index));
    QCOMPARE(describe(p.state()["clips"], true), clips);
    QStringList ids;
    for (const auto& t : p.state()["tracks"])
        ids << QString::fromStdString(t["id"].get<std::string>());
    QCOMPARE(ids.join(','), remaining);
}

QTEST_GUILESS_MAIN(TestClipOps)
#include "test_clip_ops.moc"
