#include "project.h"

#include <QTemporaryDir>
#include <QTest>

#include <set>

using namespace vesk;

namespace {

// C on T at 100 (length 50, offset 0), D on T at 200 (length 10), E on another track at 125.
Json clip(const char* id, const char* track, std::int64_t at, std::int64_t length,
          std::int64_t offset = 0) {
    return Json{{"id", id}, {"source", "s"}, {"offset", offset}, {"length", length}, {"at", at},
                {"track", track}, {"gain", 1.0}, {"name", id}, {"extra", {{"k", 1}}}};
}

Json fixture() {
    return Json::array({clip("C", "T", 100, 50), clip("D", "T", 200, 10), clip("E", "U", 125, 40)});
}

// "id:at/offset/length", with "*" for a new id, in array order; gain 0 adds "!".
QString describe(const Json& clips) {
    QStringList out;
    for (const auto& c : clips) {
        const std::string id = c["id"];
        QString s = QString("%1:%2/%3/%4")
                        .arg(id.size() == 32 ? QString("*") : QString::fromStdString(id))
                        .arg(c["at"].get<qint64>())
                        .arg(c["offset"].get<qint64>())
                        .arg(c["length"].get<qint64>());
        if (c["gain"].get<double>() == 0)
            s += "!";
        out << s;
    }
    return out.join(' ');
}

} // namespace

class TestClipOps : public QObject {
    Q_OBJECT
private slots:
    void operations_data();
    void operations();
    void portions();
    void pieces_keep_members_and_order();

private:
    QTemporaryDir dir;
};

void TestClipOps::operations_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<qint64>("a");
    QTest::addColumn<qint64>("b");
    QTest::addColumn<QString>("expected");
    QTest::newRow("remove inside, gap") << "remove" << qint64(120) << qint64(130)
        << "*:100/0/20 *:130/30/20 D:200/0/10 E:125/0/40";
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
    QTest::newRow("silence") << "silence" << qint64(120) << qint64(130)
        << "*:100/0/20 *:130/30/20 D:200/0/10 E:125/0/40 *:120/20/10!";
    QTest::newRow("gap inside C") << "gap" << qint64(120) << qint64(30)
        << "C:100/0/20 *:150/20/30 D:230/0/10 E:125/0/40";
    QTest::newRow("split at 120") << "gap" << qint64(120) << qint64(0)
        << "C:100/0/20 *:120/20/30 D:200/0/10 E:125/0/40";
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
    p.state["clips"] = fixture();
    p.state["markers"] = Json::array({Json{{"at", 140}, {"name", "M"}}});
    if (op == "remove" || op == "ripple")
        p.remove_range("T", a, b, op == "ripple");
    else if (op == "silence")
        p.silence_range("T", a, b);
    else
        p.insert_gap("T", a, b);
    QCOMPARE(describe(p.state["clips"]), expected);
    QCOMPARE(p.state["markers"][0]["at"].get<int>(), 140);
    // New ids are fresh and distinct.
    std::set<std::string> ids;
    for (const auto& c : p.state["clips"])
        QVERIFY(ids.insert(c["id"].get<std::string>()).second);
}

void TestClipOps::portions() {
    Project p(dir.filePath("portions.vesk"));
    p.state["clips"] = fixture();
    const Json before = p.state;
    QCOMPARE(describe(p.portions("T", 120, 130)), QString("*:0/20/10"));
    QCOMPARE(describe(p.portions("T", 0, 90)), QString());
    QCOMPARE(describe(p.portions("T", 140, 205)), QString("*:0/40/10 *:60/0/5"));
    QVERIFY(p.state == before);
}

void TestClipOps::pieces_keep_members_and_order() {
    Project p(dir.filePath("membros.vesk"));
    p.state["clips"] = Json::array({clip("C", "T", 100, 50, 7)});
    p.state["clips"][0]["gain"] = 0.5;
    p.remove_range("T", 120, 130);
    for (const auto& c : p.state["clips"]) {
        QStringList keys;
        for (auto it = c.begin(); it != c.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys.join(','), QString("id,source,offset,length,at,track,gain,name,extra"));
        QCOMPARE(c["extra"]["k"].get<int>(), 1);
        QCOMPARE(c["gain"].get<double>(), 0.5);
    }
    QCOMPARE(describe(p.state["clips"]), QString("*:100/7/20 *:130/37/20"));
}

QTEST_GUILESS_MAIN(TestClipOps)
#include "test_clip_ops.moc"
