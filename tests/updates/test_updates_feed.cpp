// The feed without a network: versions, the canonical form, signature and field checks, trusted
// addresses and the choice of release.

#include "feed_fixture.h"
#include "updates/updates.h"

#include <QtTest>

#include <functional>

using nlohmann::json;
using namespace vesk;
using vesk::test::FeedKey;

namespace {

// Every row of refused() expects this one message, whichever check turned the feed down.
const QString FEED_MESSAGE =
    QStringLiteral("Não foi possível validar a assinatura ou os dados da atualização.");
const QString ADDRESS_MESSAGE =
    QStringLiteral("O endereço da atualização não pertence ao canal oficial.");

// Made once, on first use, and shared by the whole run. The data functions sign with it and the
// tests verify with its public half, so a new key per call would make the accepted rows fail.
const FeedKey& publisher() {
    static const FeedKey key = FeedKey::generate();
    return key;
}

QByteArray public_key() {
    return publisher().public_hex();
}

std::string base() {
    return std::string(ORIGIN) + "/downloads/apps/vesk-vorovera/";
}

// The same document with the members of every object in reverse order.
nlohmann::ordered_json reversed(const json& value) {
    // nlohmann::json keeps members sorted, so walking it backwards and inserting into an
    // ordered_json, which keeps insertion order, turns {"a":1,"b":2} into {"b":2,"a":1}.
    if (value.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = value.rbegin(); it != value.rend(); ++it)
            out[it.key()] = reversed(*it);
        return out;
    }
    // Items keep their places, since the order of a list is part of what is signed; only the
    // objects inside it are turned round.
    if (value.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const json& item : value)
            out.push_back(reversed(item));
        return out;
    }
    // The two JSON types differ, so a plain value crosses from one to the other through its text.
    return nlohmann::ordered_json::parse(value.dump());
}

// Edits the payload before signing, so the signature matches and a refusal has to come from the
// checks on the content.
QByteArray signed_with(const std::function<void(json&)>& edit) {
    json payload = vesk::test::sample_payload();
    edit(payload);
    return vesk::test::signed_feed(payload, publisher());
}

// Signs the sample, then changes the payload as it stands in the feed.
QByteArray tampered(const std::function<void(json&)>& edit) {
    json feed = json::parse(vesk::test::signed_feed(vesk::test::sample_payload(), publisher()));
    edit(feed["payload"]);
    return QByteArray::fromStdString(feed.dump());
}

// Leaves the payload alone and changes only the base64 text of its signature. For a 64-byte
// signature that text is 88 characters long and ends in "==".
QByteArray with_signature(const std::function<void(std::string&)>& edit) {
    json feed = json::parse(vesk::test::signed_feed(vesk::test::sample_payload(), publisher()));
    std::string signature = feed["signature"];
    edit(signature);
    feed["signature"] = signature;
    return QByteArray::fromStdString(feed.dump());
}

// A feed padded with an unknown envelope member to exactly `size` bytes.
QByteArray padded(qsizetype size) {
    const QByteArray feed = vesk::test::signed_feed(vesk::test::sample_payload(), publisher());
    const QByteArray head = "{\"padding\":\"";
    // mid(1) drops the feed's opening brace, because `head` already opens the object. The
    // signature covers the payload alone, so the extra member does not disturb it. `size` must be
    // at least the length of head and tail together.
    const QByteArray tail = "\"," + feed.mid(1);
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// The platforms are an explicit empty object, as a braced {} would become null.
json bare_release(const std::string& version) {
    return {{"version", version},
            {"date", "2026-01-01"},
            {"notes", {"Notas."}},
            {"platforms", json::object()}};
}

// Keeps the order of the feed, so comparisons also check that decoding does not sort the releases.
QStringList versions(const std::vector<Release>& releases) {
    QStringList out;
    for (const Release& r : releases)
        out.append(r.version);
    return out;
}

} // namespace

// Qt Test runs each slot once for every row its `_data` slot adds, and QFETCH reads the row's
// columns by name. The slots without a `_data` partner run once.
class FeedTest final : public QObject {
    Q_OBJECT

private slots:
    void versions_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("patch");
        QTest::newRow("1.2.3") << "1.2.3" << true << 1 << 2 << 3;
        QTest::newRow("0.0.0") << "0.0.0" << true << 0 << 0 << 0;
        // Six digits is the longest part accepted; 1000000.0.0 is among the refused texts below.
        QTest::newRow("999999.0.1") << "999999.0.1" << true << 999999 << 0 << 1;
        QTest::newRow("1.10.0") << "1.10.0" << true << 1 << 10 << 0;
        // Covers leading zeros, missing, extra and empty parts, signs, letters and surrounding
        // whitespace. The line feed is written as \n in the row's name so that the name stays on
        // one line.
        for (const char* bad : {"01.2.3", "1.02.3", "1.2", "1.2.3.4", "1.2.3 ", " 1.2.3", "1.2.3\n",
                                "1000000.0.0", "", "1..3", "1.2.-3", "+1.2.3", "1.2.a", "v1.2.3"})
            QTest::newRow(qPrintable(QStringLiteral("invalid \"%1\"")
                                         .arg(QString::fromLatin1(bad).replace(
                                             QStringLiteral("\n"), QStringLiteral("\\n")))))
                << bad << false << 0 << 0 << 0;
        // Digits of other scripts are not version digits.
        QTest::newRow("arabic-indic digits") << QStringLiteral("١.٢.٣") << false << 0 << 0 << 0;
    }
    void versions() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        if (!valid) {
            try {
                version_tuple(text);
                // Reached only when no exception came, which is the failure here.
                QFAIL("accepted");
            } catch (const ValidationError& e) {
                QCOMPARE(e.message(), QStringLiteral("Versão de atualização inválida."));
            }
            return;
        }
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);
        QCOMPARE(version_tuple(text), (VersionTuple{major, minor, patch}));
    }

    void ordering_data() {
        QTest::addColumn<QString>("older");
        QTest::addColumn<QString>("newer");
        // As text "1.10.0" would come first, because '1' sorts before '9'; as numbers 10 is
        // greater than 9.
        QTest::newRow("minor by number, not text") << "1.9.9"
                                                   << "1.10.0";
        QTest::newRow("major outweighs the rest") << "1.999999.999999"
                                                  << "2.0.0";
        QTest::newRow("patch") << "0.0.0"
                               << "0.0.1";
    }
    void ordering() {
        QFETCH(QString, older);
        QFETCH(QString, newer);
        QVERIFY(version_tuple(older) < version_tuple(newer));
    }

    void canonical_form_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // Members are sorted at every level and whitespace is dropped, while list items stay in
        // place and empty objects and lists are kept.
        QTest::newRow("whitespace and nesting")
            << QByteArray(R"({ "b" : [ 1 , { } , [ ] ] ,
                             "a" : { "d" : null , "c" : true } })")
            << QByteArray(R"({"a":{"c":true,"d":null},"b":[1,{},[]]})");
        // Code point order; UTF-16 order would put U+1F600 before U+FF5A.
        QTest::newRow("keys by code point")
            << QByteArray(R"({"😀":5,"ｚ":4,"é":3,"z":2,"Z":1,"":0})")
            << QByteArray(R"({"":0,"Z":1,"z":2,"é":3,"ｚ":4,"😀":5})");
        QTest::newRow("escapes")
            << QByteArray("[\"\\\" \\\\ \\/ \\b \\t \\n \\f \\r \\u0000 \\u001F \\u007f "
                          "\\u00e9 \xc3\xa9 \\ud83d\\ude00\"]")
            << QByteArray("[\"\\\" \\\\ / \\b \\t \\n \\f \\r \\u0000 \\u001f \x7f \xc3\xa9 "
                          "\xc3\xa9 \xf0\x9f\x98\x80\"]");
        QTest::newRow("control characters in keys")
            << QByteArray(R"({"a\u000bb":false})") << QByteArray(R"({"a\u000bb":false})");
        // The ends of the range are 2^64 - 1 and -2^63, the widest whole numbers the parser holds
        // exactly; -0 is written as 0.
        QTest::newRow("whole numbers")
            << QByteArray("[0, -0, 7, -42, 18446744073709551615, -9223372036854775808]")
            << QByteArray("[0,0,7,-42,18446744073709551615,-9223372036854775808]");
    }
    void canonical_form() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(canonical(json::parse(input.toStdString())), expected);
    }

    // Numbers whose text the canonical form does not fix cannot be covered by a signature.
    void canonical_refusals_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("fraction") << QByteArray(R"({"size":1.0})");
        // The parser reads 1e2 as floating point although its value is whole, so it is refused
        // like 1.0.
        QTest::newRow("exponent") << QByteArray(R"([1e2])");
        // This is 2^64, one more than fits. The parser then falls back to a double, which has lost
        // the exact digits.
        QTest::newRow("beyond 64 bits") << QByteArray(R"([18446744073709551616])");
        QTest::newRow("below 64 bits") << QByteArray(R"([-9223372036854775809])");
    }
    void canonical_refusals() {
        QFETCH(QByteArray, input);
        // json::parse reports its own errors with another exception type, so the ValidationError
        // can only come from canonical().
        QVERIFY_THROWS_EXCEPTION(ValidationError, canonical(json::parse(input.toStdString())));
    }

    void accepted_data() {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QStringList>("versions");
        const QStringList sample{"1.0.0", "1.2.0", "1.10.0"};
        const json payload = vesk::test::sample_payload();
        QTest::newRow("compact") << vesk::test::signed_feed(payload, publisher()) << sample;
        // The signature was made over the compact text, so this passes only if the decoder
        // rebuilds that text instead of verifying the bytes as received.
        QTest::newRow("re-indented") << vesk::test::signed_feed(payload, publisher(), 4) << sample;
        {
            // Signs the sorted dump but sends the signature first and the members of each payload
            // object in reverse, so the decoder has to sort them before it verifies.
            const nlohmann::ordered_json feed = {
                {"signature", publisher()
                                  .sign(QByteArray::fromStdString(payload.dump()))
                                  .toBase64()
                                  .toStdString()},
                {"payload", reversed(payload)}};
            QTest::newRow("reordered and re-indented")
                << QByteArray::fromStdString(feed.dump(2)) << sample;
        }
        // The largest feed accepted; oversized() sends one byte more.
        QTest::newRow("exactly 262144 bytes") << padded(262144) << sample;
        // Quotes, control characters, DEL and characters outside ASCII must come out of
        // canonical() exactly as nlohmann's dump wrote them, or the signature would not match.
        QTest::newRow("escaped and non-ASCII text") << signed_with([](json& p) {
            p["releases"][0]["notes"] = {"Aspas \" barra \\ tab \t controle \x01 del \x7f ção 😀"};
        }) << sample;
        // The two members are unknown to the feed, yet the signature covers them, so they must
        // survive parsing without loss at both ends of the 64-bit range.
        QTest::newRow("largest whole numbers") << signed_with([](json& p) {
            p["counter"] = std::numeric_limits<std::uint64_t>::max();
            p["offset"] = std::numeric_limits<std::int64_t>::min();
        }) << sample;
        // The highest count accepted; 201 is refused below. Repeating one release also shows that
        // equal versions may stand side by side in a feed.
        QTest::newRow("200 releases") << signed_with([](json& p) {
            const json one = p["releases"][2];
            p["releases"] = json::array();
            for (int i = 0; i < 200; ++i)
                p["releases"].push_back(one);
        }) << QStringList(QList<QString>(200, QStringLiteral("1.10.0")));
        QTest::newRow("40 notes of 1000 characters, largest size") << signed_with([](json& p) {
            json& one = p["releases"][0];
            std::string note;
            // The limit counts characters and not bytes: a check by bytes would see 2000 here and
            // refuse the note.
            for (int c = 0; c < 1000; ++c)
                note += "é"; // 2000 bytes, 1000 characters
            one["notes"] = json(std::vector<std::string>(40, note));
            one["platforms"]["windows-x64"]["size"] = MAX_PACKAGE;
        }) << sample;
        // JSON whitespace may follow the envelope; other trailing bytes, a NUL included, are
        // refused below.
        QTest::newRow("whitespace after the envelope")
            << vesk::test::signed_feed(payload, publisher()) + " \r\n\t" << sample;
        // An empty platforms object is valid, so a release may be listed with nothing to download.
        QTest::newRow("a release without platforms")
            << signed_with([](json& p) { p["releases"] = json::array({bare_release("2.0.0")}); })
            << QStringList{"2.0.0"};
    }
    void accepted() {
        QFETCH(QByteArray, feed);
        QFETCH(QStringList, versions);
        // The leading :: reaches the helper above, which the fetched list and the test slot of the
        // same name would otherwise hide.
        QCOMPARE(::versions(decode_feed(feed, public_key())), versions);
    }

    void record_fields() {
        const json payload = vesk::test::sample_payload();
        const std::vector<Release> releases =
            decode_feed(vesk::test::signed_feed(payload, publisher()), public_key());
        QCOMPARE(releases.size(), std::size_t(3));
        // The third release of the sample, 1.10.0. The expected package values below are read from
        // the payload itself, so they follow any change to the sample.
        const Release& r = releases[2];
        QCOMPARE(r.date, QStringLiteral("2026-03-01"));
        QCOMPARE(r.notes, (QStringList{"Correções de estabilidade.", "Gravação mais rápida."}));
        QCOMPARE(r.platforms.size(), std::size_t(2));
        const Package& p = r.platforms.at("windows-x64");
        const json& record = payload["releases"][2]["platforms"]["windows-x64"];
        QCOMPARE(p.url, QString::fromStdString(record["url"]));
        QCOMPARE(p.sha256, QString::fromStdString(record["sha256"]));
        QCOMPARE(p.size, 1000);
    }

    // A platform is named by its exact key: one with a byte order mark before "windows-x64" is
    // another platform, so it neither escapes the ".exe" rule nor is offered for Windows.
    void platform_names_are_exact() {
        const QByteArray feed = signed_with([](json& p) {
            json& platforms = p["releases"][2]["platforms"];
            // A copy, not a reference, because the entry it comes from is erased before the copy
            // is stored under the new name.
            json package = platforms["windows-x64"];
            package["url"] = base() + "vesk-vorovera-1.10.0.msi";
            platforms.erase("windows-x64");
            platforms[std::string("\xEF\xBB\xBFwindows-x64")] = package;
        });
        const std::vector<Release> releases = decode_feed(feed, public_key());
        const Release& r = releases[2];
        QCOMPARE(r.platforms.size(), std::size_t(2));
        QVERIFY(!r.platforms.count(QStringLiteral("windows-x64")));
        QVERIFY(r.platforms.count(QChar(0xFEFF) + QStringLiteral("windows-x64")));
        // 1.10.0 no longer has a package under the exact name, so the choice falls back to 1.2.0,
        // which is still newer than 1.1.0.
        QCOMPARE(latest_release(releases, "1.1.0", "windows-x64")->version,
                 QStringLiteral("1.2.0"));
    }

    // The rows come in groups: payloads changed after signing, broken signatures, correctly signed
    // payloads with a bad field, and raw texts that a JSON object could not hold or would tidy up.
    // A new row belongs in the group whose check it is meant to reach, or another check may refuse
    // it first.
    void refused_data() {
        QTest::addColumn<QByteArray>("feed");
        const FeedKey& key = publisher();

        // 1.2.1 is a well-formed version, so only the signature can give the change away. The
        // other tampered rows likewise use values that would pass if they had been signed.
        QTest::newRow("version changed")
            << tampered([](json& p) { p["releases"][1]["version"] = "1.2.1"; });
        QTest::newRow("size changed") << tampered(
            [](json& p) { p["releases"][1]["platforms"]["windows-x64"]["size"] = 1001; });
        QTest::newRow("address changed") << tampered([](json& p) {
            p["releases"][1]["platforms"]["windows-x64"]["url"] = base() + "other.exe";
        });
        QTest::newRow("note changed") << tampered(
            [](json& p) { p["releases"][0]["notes"][0] = "Correções de estabilidade!"; });
        // Members the decoder has no use for are still part of the signed text.
        QTest::newRow("unknown member changed") << tampered([](json& p) { p["channel"] = "beta"; });
        QTest::newRow("member added") << tampered([](json& p) { p["extra"] = 1; });
        QTest::newRow("release removed") << tampered([](json& p) { p["releases"].erase(0); });

        // The signature is correct in itself but belongs to a key made for this row, not to the
        // one refused() verifies with.
        QTest::newRow("signed by another key")
            << vesk::test::signed_feed(vesk::test::sample_payload(), FeedKey::generate());
        QTest::newRow("signature bit flipped") << with_signature([](std::string& s) {
            const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(s));
            QByteArray flipped = raw;
            // The text is still proper base64 for 64 bytes, so the refusal has to come from the
            // verification.
            flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
            s = flipped.toBase64().toStdString();
        });
        // Cuts from the first '=' to the end, leaving 86 characters.
        QTest::newRow("padding missing")
            << with_signature([](std::string& s) { s.erase(s.find('=')); });
        QTest::newRow("padding doubled") << with_signature([](std::string& s) { s += "=="; });
        // Position 4 is the border between two groups of four, so the characters after the
        // inserted padding stay aligned.
        QTest::newRow("padding inside")
            << with_signature([](std::string& s) { s.insert(4, "===="); });
        // QByteArray::fromBase64 skips characters outside the alphabet by default and would still
        // yield the right signature, so the text has to be checked strictly. The same holds for
        // the space and the trailing line break.
        QTest::newRow("line break") << with_signature([](std::string& s) { s.insert(44, "\n"); });
        QTest::newRow("space") << with_signature([](std::string& s) { s.insert(44, " "); });
        QTest::newRow("trailing line break") << with_signature([](std::string& s) { s += "\r\n"; });
        QTest::newRow("outside the alphabet") << with_signature([](std::string& s) { s[0] = '*'; });
        // Drops the last group of four. The remaining 84 characters are valid base64 but decode to
        // 63 bytes, one short of a signature.
        QTest::newRow("truncated") << with_signature([](std::string& s) { s.erase(84, 4); });
        // The lambda is called on the spot, so the row holds the finished feed.
        QTest::newRow("signature not text") << [] {
            json feed =
                json::parse(vesk::test::signed_feed(vesk::test::sample_payload(), publisher()));
            feed["signature"] = json::array({1, 2});
            return QByteArray::fromStdString(feed.dump());
        }();
        QTest::newRow("signature missing") << [] {
            json feed =
                json::parse(vesk::test::signed_feed(vesk::test::sample_payload(), publisher()));
            feed.erase("signature");
            return QByteArray::fromStdString(feed.dump());
        }();
        // The signature is right for the text [], which leaves the payload's type as the reason to
        // refuse it.
        QTest::newRow("payload not an object") << vesk::test::envelope("[]", "[]", key);

        QTest::newRow("201 releases") << signed_with([](json& p) {
            const json one = p["releases"][0];
            p["releases"] = json::array();
            for (int i = 0; i < 201; ++i)
                p["releases"].push_back(one);
        });
        // A release needs between 1 and 40 notes, each of at most 1000 characters; this row and
        // the next two step just outside those limits.
        QTest::newRow("empty notes")
            << signed_with([](json& p) { p["releases"][1]["notes"] = json::array(); });
        QTest::newRow("41 notes") << signed_with([](json& p) {
            p["releases"][1]["notes"] = json(std::vector<std::string>(41, "Nota."));
        });
        QTest::newRow("note of 1001 characters")
            << signed_with([](json& p) { p["releases"][1]["notes"][0] = std::string(1001, 'a'); });
        QTest::newRow("note not text")
            << signed_with([](json& p) { p["releases"][1]["notes"][0] = 7; });
        // Edits the Windows package of release 1.2.0 before signing, so each row below has one bad
        // field under a matching signature.
        auto package = [](const std::function<void(json&)>& edit) {
            return signed_with(
                [&](json& p) { edit(p["releases"][1]["platforms"]["windows-x64"]); });
        };
        QTest::newRow("upper-case sha256") << package([](json& r) {
            r["sha256"] = QString::fromStdString(r["sha256"]).toUpper().toStdString();
        });
        // Leaves 63 digits of the 64.
        QTest::newRow("short sha256")
            << package([](json& r) { r["sha256"] = std::string(r["sha256"]).substr(1); });
        // Sizes run from 1 to MAX_PACKAGE and must be whole JSON numbers; a fraction, a boolean or
        // digits in quotes are refused even when the value would fit.
        QTest::newRow("size 0") << package([](json& r) { r["size"] = 0; });
        QTest::newRow("size 367001601") << package([](json& r) { r["size"] = MAX_PACKAGE + 1; });
        QTest::newRow("size -1") << package([](json& r) { r["size"] = -1; });
        QTest::newRow("size 1.0") << package([](json& r) { r["size"] = 1.0; });
        QTest::newRow("size true") << package([](json& r) { r["size"] = true; });
        QTest::newRow("size as text") << package([](json& r) { r["size"] = "1000"; });
        // The address is in the official folder, so the ending is the only thing wrong with it.
        QTest::newRow("windows-x64 address ending in .msi")
            << package([](json& r) { r["url"] = base() + "vesk-vorovera-1.2.0.msi"; });
        QTest::newRow("package address over http") << package(
            [](json& r) { r["url"] = "http://localhost/downloads/apps/vesk-vorovera/vesk.exe"; });
        QTest::newRow("package address missing") << package([](json& r) { r.erase("url"); });
        // Here the Windows package is left valid, so this fails only if the addresses of the other
        // platforms are checked as well.
        QTest::newRow("linux-x64 address untrusted") << signed_with([](json& p) {
            p["releases"][1]["platforms"]["linux-x64"]["url"] =
                "https://example.org/downloads/apps/vesk-vorovera/vesk.AppImage";
        });
        QTest::newRow("version a number")
            << signed_with([](json& p) { p["releases"][1]["version"] = 120; });
        QTest::newRow("version 01.2.0")
            << signed_with([](json& p) { p["releases"][1]["version"] = "01.2.0"; });
        // The month must have two digits.
        QTest::newRow("date 2026-3-01")
            << signed_with([](json& p) { p["releases"][1]["date"] = "2026-3-01"; });
        QTest::newRow("date missing")
            << signed_with([](json& p) { p["releases"][1].erase("date"); });
        // An empty list is not taken for an empty object, although both hold nothing.
        QTest::newRow("platforms a list")
            << signed_with([](json& p) { p["releases"][1]["platforms"] = json::array(); });
        QTest::newRow("release not an object")
            << signed_with([](json& p) { p["releases"][1] = "1.2.0"; });
        QTest::newRow("releases not a list")
            << signed_with([](json& p) { p["releases"] = json::object(); });
        QTest::newRow("schema 2") << signed_with([](json& p) { p["schema"] = 2; });
        // nlohmann compares 1.0 as equal to 1, so a check by value alone would let this one
        // through.
        QTest::newRow("schema 1.0") << signed_with([](json& p) { p["schema"] = 1.0; });
        QTest::newRow("schema true") << signed_with([](json& p) { p["schema"] = true; });
        QTest::newRow("schema missing") << signed_with([](json& p) { p.erase("schema"); });

        // Raw texts: what a parser that forgives would let through.
        const std::string empty = R"({"releases":[],"schema":1})";
        const QByteArray empty_signed = QByteArray::fromStdString(empty);
        // The parser keeps one value per key, so the parsed payload would equal the signed text
        // and verify. The repetition has to be caught while parsing.
        QTest::newRow("duplicate key in the payload")
            << vesk::test::envelope(R"({"releases":[],"schema":1,"schema":1})", empty_signed, key);
        QTest::newRow("duplicate payload") << [&] {
            QByteArray feed = vesk::test::envelope(empty, empty_signed, key);
            // Removes the envelope's closing brace; the text added after it brings a second
            // payload and closes the envelope again.
            feed.chop(1);
            return feed + R"(,"payload":{"releases":[],"schema":2}})";
        }();
        {
            // 2^64 signed over its own text, so the refusal comes from the number and not from a
            // mismatch.
            const std::string big = R"({"n":18446744073709551616,"releases":[],"schema":1})";
            QTest::newRow("integer beyond 64 bits")
                << vesk::test::envelope(big, QByteArray::fromStdString(big), key);
        }
        {
            // About 200,000 bytes, below the size limit, so the depth itself must be refused.
            // Following such nesting by recursion could exhaust the stack.
            const std::string deep = R"({"n":)" + std::string(100000, '[') +
                                     std::string(100000, ']') + R"(,"releases":[],"schema":1})";
            QTest::newRow("nested 100000 deep")
                << vesk::test::envelope(deep, QByteArray::fromStdString(deep), key);
        }
        {
            // The byte 0xFF does not occur in valid UTF-8. It goes in through envelope() because
            // nlohmann's dump would throw on it.
            const std::string bad = "{\"n\":\"\xff\",\"releases\":[],\"schema\":1}";
            QTest::newRow("invalid UTF-8")
                << vesk::test::envelope(bad, QByteArray::fromStdString(bad), key);
        }
        // A high surrogate with no low half after it stands for no character and cannot be written
        // as UTF-8.
        QTest::newRow("lone surrogate") << vesk::test::envelope(
            R"({"n":"\ud800","releases":[],"schema":1})",
            QByteArray::fromStdString(R"({"n":"\ud800","releases":[],"schema":1})"), key);
        QTest::newRow("truncated JSON")
            << vesk::test::signed_feed(vesk::test::sample_payload(), key).chopped(1);
        QTest::newRow("trailing text")
            << vesk::test::signed_feed(vesk::test::sample_payload(), key) + "x";
        // The parser's end of input; what follows it must not go unread.
        QTest::newRow("trailing NUL")
            << vesk::test::signed_feed(vesk::test::sample_payload(), key) + QByteArray(1, '\0');
        // A parser that stops at the NUL would see a complete, correctly signed feed and miss the
        // bytes after it.
        QTest::newRow("NUL and unsigned junk")
            << vesk::test::signed_feed(vesk::test::sample_payload(), key) + QByteArray(1, '\0') +
                   "\xff{\"payload\":{}}";
        // A byte order mark is a character of the signed text, not something to skip.
        QTest::newRow("package address after a byte order mark")
            << package([](json& r) { r["url"] = "\xEF\xBB\xBF" + std::string(r["url"]); });
        QTest::newRow("version after a byte order mark") << signed_with(
            [](json& p) { p["releases"][1]["version"] = std::string("\xEF\xBB\xBF") + "1.2.0"; });
        QTest::newRow("a list") << QByteArray("[]");
        QTest::newRow("empty") << QByteArray();
    }
    // Only ValidationError is caught, so a JSON exception escaping from decode_feed() fails the
    // row too; parser errors must be turned into the common message.
    void refused() {
        QFETCH(QByteArray, feed);
        try {
            decode_feed(feed, public_key());
            QFAIL("accepted");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(), FEED_MESSAGE);
        }
    }

    void oversized() {
        try {
            // Apart from its length the feed is valid, and the size limit has a message of its
            // own, distinct from FEED_MESSAGE.
            decode_feed(padded(262145), public_key());
            QFAIL("accepted");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(), QStringLiteral("Lista de atualizações muito grande."));
        }
    }

    // The key built into the test library is the one whose seed the tests hold.
    void built_in_key() {
        const FeedKey key = FeedKey::from_seed(VESK_TEST_FEED_SEED);
        QCOMPARE(QByteArray(PUBLIC_KEY), key.public_hex());
        // No key is passed, so this also checks that the one decode_feed() uses by default matches
        // the seed.
        QCOMPARE(decode_feed(vesk::test::signed_feed(vesk::test::sample_payload(), key)).size(),
                 std::size_t(3));
    }

    void addresses_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("trusted");
        const QString origin = QString::fromLatin1(ORIGIN);
        const QString in = origin + "/downloads/apps/vesk-vorovera/";
        QTest::newRow("package") << in + "vesk-vorovera-1.2.0.exe" << true;
        QTest::newRow("feed") << QString::fromLatin1(FEED_URL) << true;
        QTest::newRow("deeper folder") << in + "2026/03/vesk.exe" << true;
        // mid(5) cuts off "https" and keeps the rest from "://" on. The scheme may be in any case,
        // while the host in capitals is refused below.
        QTest::newRow("scheme in capitals") << "HTTPS" + in.mid(5) + "vesk.exe" << true;

        QTest::newRow("another host")
            << "https://example.org/downloads/apps/vesk-vorovera/a.exe" << false;
        // The official name is only the beginning of this host, so comparing by prefix would
        // accept a different one.
        QTest::newRow("host as a prefix") << "https://" + QString::fromLatin1(UPDATE_HOST) +
                                                 ".example.org/downloads/apps/vesk-vorovera/a.exe"
                                          << false;
        QTest::newRow("host in capitals")
            << "https://" + QString::fromLatin1(UPDATE_HOST).toUpper() +
                   "/downloads/apps/vesk-vorovera/a.exe"
            << false;
        QTest::newRow("http") << "http" + in.mid(5) + "a.exe" << false;
        // 443 is the default port of https and leads to the same server, yet the address must not
        // spell it out.
        QTest::newRow("port") << origin + ":443/downloads/apps/vesk-vorovera/a.exe" << false;
        QTest::newRow("user name") << "https://user@" + QString::fromLatin1(UPDATE_HOST) +
                                          "/downloads/apps/vesk-vorovera/a.exe"
                                   << false;
        QTest::newRow("query") << in + "a.exe?x=1" << false;
        QTest::newRow("fragment") << in + "a.exe#top" << false;
        // %2e%2e is ".." in percent encoding and would climb out of the folder once decoded. The
        // next row shows that a harmless %20 is refused too.
        QTest::newRow("%2e") << in + "%2e%2e/a.exe" << false;
        QTest::newRow("encoded name") << in + "a%20b.exe" << false;
        QTest::newRow("/../") << in + "../other/a.exe" << false;
        QTest::newRow("/./") << in + "./a.exe" << false;
        QTest::newRow("trailing ..") << in + "sub/.." << false;
        QTest::newRow("outside the folder") << origin + "/downloads/apps/other/a.exe" << false;
        // The folder has to match up to its slash, or vesk-vorovera2 would pass for it.
        QTest::newRow("folder name as prefix")
            << origin + "/downloads/apps/vesk-vorovera2/a.exe" << false;
        QTest::newRow("origin only") << origin << false;
        QTest::newRow("space") << in + "a b.exe" << false;
        QTest::newRow("leading space") << " " + in + "a.exe" << false;
        QTest::newRow("line break") << in + "a\n.exe" << false;
        // mid(6) removes "https:" and leaves an address that starts with "//".
        QTest::newRow("no scheme") << in.mid(6) + "a.exe" << false;
        QTest::newRow("empty") << QString() << false;
    }
    void addresses() {
        QFETCH(QString, url);
        QFETCH(bool, trusted);
        if (trusted) {
            // A trusted address comes back exactly as given, even with its scheme in capitals.
            QCOMPARE(trusted_url(url), url);
            return;
        }
        try {
            trusted_url(url);
            QFAIL("trusted");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(), ADDRESS_MESSAGE);
        }
    }

    void latest_data() {
        // Each release: "version platform[,platform]"; the result is given by its index.
        QTest::addColumn<QStringList>("releases");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<int>("chosen");
        // The installed version is 1.1.0 in every row, so index 0 is not newer and 1.10.0 must win
        // over 1.2.0 by number.
        const QStringList three{"1.1.0 windows-x64", "1.2.0 windows-x64", "1.10.0 windows-x64"};
        QTest::newRow("1.10.0 is newest") << three << "windows-x64" << 2;
        QTest::newRow("order of the feed does not matter")
            << QStringList{"1.10.0 windows-x64", "1.2.0 windows-x64", "1.1.0 windows-x64"}
            << "windows-x64" << 0;
        const QStringList mixed{"1.2.0 windows-x64,linux-x64", "1.10.0 linux-x64"};
        QTest::newRow("newest lacks the platform") << mixed << "windows-x64" << 0;
        QTest::newRow("newest for linux") << mixed << "linux-x64" << 1;
        QTest::newRow("only the platform's releases")
            << QStringList{"2.0.0 linux-x64"} << "windows-x64" << -1;
        // A release equal to the installed version does not count as newer.
        QTest::newRow("nothing newer")
            << QStringList{"1.0.0 windows-x64", "1.1.0 windows-x64"} << "windows-x64" << -1;
        // Index 1 has the same version but only for Linux, so the first match for Windows is index
        // 2, and the equal release after it does not replace it.
        QTest::newRow("first of equal versions")
            << QStringList{"1.2.0 windows-x64", "1.3.0 linux-x64", "1.3.0 windows-x64",
                           "1.3.0 windows-x64"}
            << "windows-x64" << 2;
        QTest::newRow("empty feed") << QStringList{} << "windows-x64" << -1;
    }
    void latest() {
        QFETCH(QStringList, releases);
        QFETCH(QString, platform);
        QFETCH(int, chosen);
        std::vector<Release> list;
        for (const QString& spec : releases) {
            Release r;
            // "1.2.0 windows-x64,linux-x64" splits at the space into the version and the platform
            // list, which is then split at the comma.
            r.version = spec.section(u' ', 0, 0);
            r.date = QString::number(list.size()); // tells equal versions apart
            // An empty package is enough, because the choice depends on whether the platform is
            // present.
            for (const QString& name : spec.section(u' ', 1).split(u','))
                r.platforms[name] = Package{};
            list.push_back(r);
        }
        const std::optional<Release> found = latest_release(list, "1.1.0", platform);
        // -1 in the row means that no release should be offered.
        if (chosen < 0) {
            QVERIFY(!found);
            return;
        }
        QVERIFY(found);
        QCOMPARE(found->date, QString::number(chosen));
    }
};

// Runs the class under a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(FeedTest)
#include "test_updates_feed.moc"
