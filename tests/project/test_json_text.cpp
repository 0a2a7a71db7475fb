/*
 * Checks the project's JSON text in both directions: to_text must give one exact spelling for a
 * value, and parse_json must read it back. The tables cover number formatting, string escapes and
 * separators, while further tests feed the parser foreign layout, malformed input and texts at and
 * just past its depth and size limits. Rejection means a thrown vesk::Error.
 */
#include "project/errors.h"
#include "project/json_text.h"

#include <QTest>

using vesk::Json;

// Qt Test runs each private slot as a test and calls the slot with the same name plus _data first,
// so the columns fetched in a test must match its table in name and type.
class TestJsonText : public QObject {
    Q_OBJECT
private slots:
    void numbers_data();
    void numbers();
    void strings_data();
    void strings();
    void layout();
    void readers_accept_any_json();
    void limits_data();
    void limits();
};

void TestJsonText::numbers_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << 1.0 << "1.0";
    QTest::newRow("half") << 0.5 << "0.5";
    // Fixed notation holds from 0.0001 upwards; the next row, ten times smaller, already needs an
    // exponent of at least two digits.
    QTest::newRow("lower fixed bound") << 0.0001 << "0.0001";
    QTest::newRow("below fixed bound") << 1e-05 << "1e-05";
    QTest::newRow("small with digits") << 2.5e-07 << "2.5e-07";
    QTest::newRow("upper exponent bound") << 1e16 << "1e+16";
    // Doubles of this size are 2 apart, so this is the last one before 1e16, where the exponent
    // form starts.
    QTest::newRow("just below 1e16") << 9999999999999998.0 << "9999999999999998.0";
    QTest::newRow("many digits") << 123456789012345.6 << "123456789012345.6";
    QTest::newRow("zero") << 0.0 << "0.0";
    QTest::newRow("negative") << -0.25 << "-0.25";
    QTest::newRow("shortest of a tenth") << 0.1 << "0.1";
    // The sum is not the double nearest 0.3, so it takes 17 digits to tell the two apart.
    QTest::newRow("sum not exact") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("large exponent") << 1.5e300 << "1.5e+300";
    QTest::newRow("gain of -6 dB") << 0.5011872336272722 << "0.5011872336272722";
    QTest::newRow("integral float") << 48000.0 << "48000.0";
}

void TestJsonText::numbers() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(vesk::to_text(Json(value))), text);
    // Reads back as the same double.
    QCOMPARE(vesk::parse_json(text.toStdString()).get<double>(), value);
}

void TestJsonText::strings_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << "Aula 1"
                           << R"("Aula 1")";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Sessão") << R"("Sess\u00e3o")";
    // Needs a surrogate pair: 0x1F3A4 - 0x10000 = 0xF3A4, whose upper bits 0x3C give d83c and
    // lower ten bits 0x3A4 give dfa4.
    QTest::newRow("above U+FFFF") << QString::fromUtf8("\U0001F3A4") << R"("\ud83c\udfa4")";
    QTest::newRow("controls") << QString("a\nb\rc\td\be\ff") << R"("a\nb\rc\td\be\ff")";
    QTest::newRow("other control") << QString(QChar(0x01)) << R"("\u0001")";
    // JSON allows this character unescaped, but the writer's output must stay within 0x20 to 0x7E,
    // as strings() checks.
    QTest::newRow("delete char") << QString(QChar(0x7F)) << R"("\u007f")";
    QTest::newRow("quote and backslash") << R"(x"y\z)"
                                         << R"("x\"y\\z")";
    QTest::newRow("solidus kept") << "a/b"
                                  << R"("a/b")";
}

void TestJsonText::strings() {
    QFETCH(QString, value);
    QFETCH(QString, text);
    const std::string written = vesk::to_text(Json(value.toStdString()));
    QCOMPARE(QString::fromStdString(written), text);
    // A raw UTF-8 byte fails whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7E).
    for (const char c : written)
        QVERIFY(c >= 0x20 && c <= 0x7E);
    QCOMPARE(QString::fromStdString(vesk::parse_json(written).get<std::string>()), value);
}

void TestJsonText::layout() {
    // The input has no spaces and its keys are not in alphabetical order, so the comparison shows
    // that the writer adds its own spacing and keeps members in the order read.
    const Json doc = vesk::parse_json(
        R"({"rate":48000,"tracks":[{"id":"a","gain":1.0,"mute":false}],"zeta":{"b":1,"a":[]},"alpha":null})");
    QCOMPARE(QString::fromStdString(vesk::to_text(doc)),
             QString(R"({"rate": 48000, "tracks": [{"id": "a", "gain": 1.0, "mute": false}], )"
                     R"("zeta": {"b": 1, "a": []}, "alpha": null})"));
}

void TestJsonText::readers_accept_any_json() {
    const Json doc = vesk::parse_json("{\n  \"title\" :\t\"Sess\xc3\xa3o\",\n \"rate\": 44100 }");
    QCOMPARE(doc["title"].get<std::string>(), std::string("Sess\xc3\xa3o"));
    QVERIFY(vesk::is_integer(doc["rate"]));
    // The spelling decides, not the value: a whole number written with a fraction is no integer.
    QVERIFY(!vesk::is_integer(vesk::parse_json("48000.0")));
    QVERIFY(!vesk::is_integer(vesk::parse_json("true")));
    QVERIFY_THROWS_EXCEPTION(vesk::Error, vesk::parse_json("{\"a\": }"));
    using namespace std::string_view_literals;
    // The sv suffix keeps the embedded NUL in the length; as a plain C string the text would end
    // before it and be valid JSON.
    QVERIFY_THROWS_EXCEPTION(vesk::Error, vesk::parse_json("{\"a\": 1}\0"sv));
    QVERIFY_THROWS_EXCEPTION(vesk::Error, vesk::parse_json("{\"a\": 1}\0\xff junk"sv));
}

namespace {

// `depth` nested arrays or objects, innermost empty.
std::string nested(char open, int depth) {
    const char close = open == '[' ? ']' : '}';
    // Spaced as to_text writes it, because limits() compares the rewritten text with this one.
    const std::string inner = open == '[' ? "[" : "{\"a\": ";
    std::string text;
    text.reserve(std::size_t(depth) * inner.size() + std::size_t(depth));
    // Starts at 1 because the innermost pair is added below: '{' with depth 3 gives {"a": {"a":
    // {}}}. The depth must be at least 1, or the count of closing brackets wraps around.
    for (int i = 1; i < depth; ++i)
        text += inner;
    text += open;
    text += close;
    text.append(std::size_t(depth - 1), close);
    return text;
}

} // namespace

void TestJsonText::limits_data() {
    QTest::addColumn<QString>("shape");
    QTest::addColumn<qint64>("size"); // depth for the nested shapes, bytes for the others
    QTest::addColumn<bool>("accepted");
    QTest::newRow("array 100000 deep") << "array" << qint64(100000) << false;
    QTest::newRow("object 100000 deep") << "object" << qint64(100000) << false;
    QTest::newRow("array one past the depth limit")
        << "array" << qint64(vesk::MAX_JSON_DEPTH + 1) << false;
    QTest::newRow("array at the depth limit") << "array" << qint64(vesk::MAX_JSON_DEPTH) << true;
    QTest::newRow("object at the depth limit") << "object" << qint64(vesk::MAX_JSON_DEPTH) << true;
    // Far more brackets than the nested rows have, yet inside a string they add nothing to the
    // depth.
    QTest::newRow("brackets inside a string") << "string of brackets" << qint64(200000) << true;
    // The size includes both quotes, so limits() fills in two letters fewer.
    QTest::newRow("at the size limit") << "string" << qint64(vesk::MAX_JSON_BYTES) << true;
    QTest::newRow("one byte past the size limit")
        << "string" << qint64(vesk::MAX_JSON_BYTES + 1) << false;
}

void TestJsonText::limits() {
    QFETCH(QString, shape);
    QFETCH(qint64, size);
    QFETCH(bool, accepted);
    std::string text;
    if (shape == "array")
        text = nested('[', int(size));
    else if (shape == "object")
        text = nested('{', int(size));
    else if (shape == "string of brackets") // an escaped quote does not end the string
        text = "[\"\\\"" + std::string(std::size_t(size), '[') + "\"]";
    else
        text = "\"" + std::string(std::size_t(size) - 2, 'a') + "\"";
    if (!accepted) {
        QVERIFY_THROWS_EXCEPTION(vesk::Error, vesk::parse_json(text));
        return;
    }
    const Json doc = vesk::parse_json(text);
    // What is accepted can be copied and written again.
    const Json copy = doc;
    // Byte for byte, so each accepted shape must already be in the writer's own form.
    QVERIFY(vesk::to_text(copy) == text);
}

QTEST_GUILESS_MAIN(TestJsonText)
#include "test_json_text.moc"
