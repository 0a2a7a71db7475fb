/*
 * Exercises the project store on real files in one temporary folder: creating, opening, refusing,
 * changing, undoing, backing up and closing a Project, and below it the Database, Statement and
 * Transaction classes. Tests share the folder but use their own file names. Files with contents
 * Project would refuse are made by write_project and raw_sql, which edit the tables directly
 * before the code under test opens them. Where a call must leave a file alone, a snapshot taken
 * before it is compared with one taken after it, and some tests also look for the -wal and -shm
 * files SQLite keeps beside a database.
 */
#include "file_system.h"
#include "fixtures.h"
#include "project/project.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <sqlite3.h>

using namespace vesk;
using vesk::test::FileSnapshot;

namespace {

// One text for the refused files of the validation test, whatever is wrong inside. Its last
// sentence, that the file was not altered, is what the snapshot comparison there checks.
const QString INVALID = QString::fromUtf8(
    "Este arquivo não é um projeto VESK válido ou está danificado. O arquivo não foi alterado.");

// A valid state whose one clip uses the whole of source s1, 0 + 100 of its 100 frames, so one
// frame more in offset or length is out of range. The rows edit it by literal text: change its
// spacing or member order and a replacement finds nothing, which leaves the row testing the
// unmodified state.
const char* const BASE_STATE =
    R"({"rate": 48000, "tracks": [{"id": "t1", "name": "Voz", "gain": 1.0, "pan": 0.0, "mute": false, "solo": false}],)"
    R"( "clips": [{"id": "c1", "source": "s1", "offset": 0, "length": 100, "at": 0, "track": "t1", "gain": 1.0, "name": "G"}],)"
    R"( "markers": [{"at": 5, "name": "M"}]})";

// Runs SQL on a file outside the project code and leaves it self-contained (no -wal).
void raw_sql(const QString& path, const QString& sql) {
    Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec(sql.toUtf8().constData());
    // Moves what the log holds into the main file, so that a snapshot of that one file covers the
    // rows just written.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// A project file holding source s1 (100 frames) and the given state text.
void write_project(const QString& path, const QString& state, const QString& extra_sql = {}) {
    // Opening and closing a Project first lays down the tables and the version row; what follows
    // swaps in the given state text unparsed, so a broken one gets in as well.
    Project p(path);
    p.close();
    // Single quotes are doubled for the SQL literal. extra_sql comes last so that it can alter or
    // delete the rows inserted before it.
    QString sql = "DELETE FROM meta WHERE key='state'; INSERT INTO meta VALUES('state', '" +
                  QString(state).replace("'", "''") + "');" +
                  "INSERT INTO sources VALUES('s1', 1, 100, NULL);" + extra_sql;
    raw_sql(path, sql);
}

// Replaces each occurrence, so the text searched for has to be unique. A gain of 1.0 stands in
// both the track and the clip, which is why the rows search for it together with a neighbouring
// member.
QString replaced(QString text, const QString& from, const QString& to) {
    return text.replace(from, to);
}

// The base state with an unknown member holding arrays nested `depth` deep: the state itself is
// one level more.
QString deep_state(int depth) {
    return replaced(BASE_STATE, "\"rate\": 48000",
                    "\"rate\": 48000, \"futuro\": " + QString(depth, '[') + QString(depth, ']'));
}

} // namespace

// Qt Test runs the private slots in the order declared here and calls init() before each test and
// each data row. The folder outlives the single test and goes away with the object, so a test must
// pick file names no other test uses.
class TestProject : public QObject {
    Q_OBJECT
private slots:
    void init() { QVERIFY(dir.isValid()); }
    void new_project_defaults();
    void validation_data();
    void validation();
    void unknown_members_survive();
    void title_stored_as_ascii();
    void history_keeps_newest_hundred();
    void redo_cleared_by_new_change();
    void failing_change_leaves_everything();
    void failing_undo_leaves_everything();
    void duration();
    void close_leaves_one_file();
    void failed_close_keeps_the_project();
    void read_only_file_is_refused_data();
    void read_only_file_is_refused();
    void backup_replaces_destination();
    void view_reads_without_open_sequence();
    void statements_of_one_text_are_independent();
    void statement_outliving_its_connection();
    void transaction_outcomes_data();
    void transaction_outcomes();
    void read_title_data();
    void read_title();
    void holds_nothing_data();
    void holds_nothing();

private:
    QString file(const QString& name) { return dir.filePath(name); }
    QTemporaryDir dir;
};

void TestProject::new_project_defaults() {
    const QString path = file("novo.vesk");
    Project p(path, 44100);
    QCOMPARE(p.rate(), 44100);
    QCOMPARE(p.recovered(), 0);
    QCOMPARE(p.state()["tracks"].size(), std::size_t(1));
    const Json& t = p.state()["tracks"][0];
    QCOMPARE(t["name"].get<std::string>(), std::string("Voz principal"));
    QCOMPARE(t["id"].get<std::string>().size(), std::size_t(32));
    // Comparing the whole text pins the member order and the number form too: a gain of 1.0 must
    // not be written as 1.
    QCOMPARE(
        QString::fromStdString(to_text(t)),
        QString(
            R"({"id": "%1", "name": "Voz principal", "gain": 1.0, "pan": 0.0, "mute": false, "solo": false})")
            .arg(QString::fromStdString(t["id"].get<std::string>())));
    QVERIFY(p.state()["clips"].empty() && p.state()["markers"].empty());
    QCOMPARE(QString::fromStdString(to_text(p.state())).left(30),
             QString(R"({"rate": 44100, "tracks": [{"i)"));
    p.close();
    // Version row and state are durable; the default rate is 48000 for a new file.
    Project again(path);
    // Opened without a rate, whose default is 48000, so 44100 can come from nowhere but the file.
    QCOMPARE(again.rate(), 44100);
    QCOMPARE(Project(file("outro.vesk")).rate(), 48000);
}

// The kind decides how the file is made; state and sql matter just for the project kind. Rows made
// through row() count as invalid unless they say otherwise. Where one edits the base state it
// changes a single point, so a refusal can be put down to that point.
void TestProject::validation_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("valid");
    const QString base = BASE_STATE;
    auto row = [&](const char* name, const QString& state, const QString& sql = {},
                   bool valid = false) {
        QTest::newRow(name) << "project" << state << sql << valid;
    };
    QTest::newRow("zero bytes") << "empty" << QString() << QString() << false;
    QTest::newRow("text file") << "text" << QString() << QString() << false;
    QTest::newRow("other database") << "otherdb" << QString() << QString() << false;
    row("base state", base, {}, true);
    row("version 2", base, "UPDATE meta SET value='2' WHERE key='version';");
    row("no version row", base, "DELETE FROM meta WHERE key='version';");
    row("no state row", base, "DELETE FROM meta WHERE key='state';");
    row("state not JSON", "{rate: 48000");
    row("state nested 100000 deep", deep_state(100000));
    // deep_state adds the level of the state itself, so this makes MAX_JSON_DEPTH + 1 levels and
    // the next row exactly MAX_JSON_DEPTH, the deepest that is accepted.
    row("state one past the depth limit", deep_state(MAX_JSON_DEPTH));
    row("state at the depth limit", deep_state(MAX_JSON_DEPTH - 1), {}, true);
    // The string by itself is as long as the limit, so the full text is over it whatever the base
    // state measures.
    row("state past the size limit",
        replaced(base, "\"rate\": 48000",
                 "\"rate\": 48000, \"futuro\": \"" + QString(MAX_JSON_BYTES, 'a') + "\""));
    row("rate as float", replaced(base, "\"rate\": 48000", "\"rate\": 48000.0"));
    row("rate 0", replaced(base, "\"rate\": 48000", "\"rate\": 0"));
    row("rate 384001", replaced(base, "\"rate\": 48000", "\"rate\": 384001"));
    row("rate 384000", replaced(base, "\"rate\": 48000", "\"rate\": 384000"), {}, true);
    row("rate boolean", replaced(base, "\"rate\": 48000", "\"rate\": true"));
    row("no markers", replaced(base, ", \"markers\": [{\"at\": 5, \"name\": \"M\"}]", ""));
    row("empty tracks", R"({"rate": 48000, "tracks": [], "clips": [], "markers": []})");
    // The inserted text ends in the opening brace that the replacement consumed, so the original
    // track follows intact and shares its id t1 with the new one.
    row("duplicate track ids",
        replaced(
            base, "\"tracks\": [{",
            R"("tracks": [{"id": "t1", "name": "B", "gain": 1.0, "pan": 0.0, "mute": false, "solo": false}, {)"));
    row("track gain negative", replaced(base, "\"gain\": 1.0, \"pan\"", "\"gain\": -0.5, \"pan\""));
    row("track pan beyond 1", replaced(base, "\"pan\": 0.0", "\"pan\": 1.5"));
    row("mute as number", replaced(base, "\"mute\": false", "\"mute\": 0"));
    row("track name missing", replaced(base, "\"name\": \"Voz\", ", ""));
    row("clip one frame past source", replaced(base, "\"length\": 100", "\"length\": 101"));
    // Neither number is out of range alone; the sum 1 + 100 = 101 passes the 100 frames of s1.
    row("clip offset past source",
        replaced(base, "\"offset\": 0, \"length\": 100", "\"offset\": 1, \"length\": 100"));
    // Clips and tracks differ here: a negative gain is refused on a track and accepted on a clip.
    row("clip negative gain accepted",
        replaced(base, "\"track\": \"t1\", \"gain\": 1.0", "\"track\": \"t1\", \"gain\": -2.0"), {},
        true);
    row("clip unknown source", replaced(base, "\"source\": \"s1\"", "\"source\": \"s9\""));
    row("clip unknown track",
        replaced(base, "\"at\": 0, \"track\": \"t1\"", "\"at\": 0, \"track\": \"t9\""));
    row("clip fractional at", replaced(base, "\"at\": 0, \"track\"", "\"at\": 0.5, \"track\""));
    row("marker negative",
        replaced(base, "{\"at\": 5, \"name\": \"M\"}", "{\"at\": -5, \"name\": \"M\"}"));
    row("source with 3 channels", base, "UPDATE sources SET channels=3;");
    row("source frames fraction", base, "UPDATE sources SET frames=100.5;");
    // The last column of sources holds a JSON text with a position and a track, checked like the
    // state itself: here it names a track that does not exist.
    row("pending on unknown track", base,
        R"(INSERT INTO sources VALUES('s2', 1, 0, '{"at": 0, "track": "t9"}');)");
    row("pending not JSON", base, "INSERT INTO sources VALUES('s2', 1, 0, '{at');");
    row("pending nested 100000 deep", base,
        "INSERT INTO sources VALUES('s2', 1, 0, '{\"at\": 0, \"track\": \"t1\", \"x\": " +
            QString(100000, '[') + QString(100000, ']') + "}');");
    row("pending valid", base,
        R"(INSERT INTO sources VALUES('s2', 2, 0, '{"at": 10, "track": "t1"}');)", true);
    // The statements rebuild the table without its peak column, so the state is fine and the
    // refusal has to come from a check of the columns.
    row("blocks without peak", base,
        "DROP TABLE blocks; CREATE TABLE blocks (source TEXT, start INTEGER, frames INTEGER, data "
        "BLOB);");
}

// A refused file must fail the same way by both routes, validate_file alone and the constructor,
// with the same text, and come out of both unchanged.
void TestProject::validation() {
    QFETCH(QString, kind);
    QFETCH(QString, state);
    QFETCH(QString, sql);
    QFETCH(bool, valid);
    const QString path = file(QString("%1.vesk").arg(QTest::currentDataTag()));
    // SQLite accepts a file of zero bytes as an empty database, so opening one gives no error; the
    // refusal depends on the project's own checks.
    if (kind == "empty") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (kind == "text") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("isto não é um banco de dados\n");
    } else if (kind == "otherdb") {
        raw_sql(path, "CREATE TABLE contatos (nome TEXT); INSERT INTO contatos VALUES ('Ana');");
    } else {
        write_project(path, state, sql);
    }
    const FileSnapshot before = FileSnapshot::of(path);
    if (valid) {
        Project::validate_file(path);
        Project p(path);
        QCOMPARE(p.state()["tracks"][0]["id"].get<std::string>(), std::string("t1"));
        return;
    }
    try {
        Project::validate_file(path);
        QFAIL("validate_file accepted the file");
    } catch (const ValidationError& e) {
        QCOMPARE(e.message(), INVALID);
    }
    try {
        Project p(path);
        QFAIL("the open sequence accepted the file");
    } catch (const ValidationError& e) {
        QCOMPARE(e.message(), INVALID);
    }
    QCOMPARE(FileSnapshot::of(path), before);
    // SQLite makes these files beside a database it opens in WAL mode, so one left behind would
    // show that the refused file was opened and not cleaned up after.
    QVERIFY(!QFile::exists(path + "-wal"));
    QVERIFY(!QFile::exists(path + "-shm"));
}

void TestProject::unknown_members_survive() {
    const QString path = file("desconhecido.vesk");
    QString state = BASE_STATE;
    state.replace("\"rate\": 48000", "\"rate\": 48000, \"futuro\": {\"x\": [1, 2.5, \"y\"]}");
    state.replace("\"name\": \"G\"", "\"name\": \"G\", \"cor\": \"azul\"");
    write_project(path, state);
    {
        Project p(path);
        p.change("Adicionar marcador", [&] {
            p.state()["markers"].push_back(Json{{"at", 7}, {"name", "N"}});
        });
        // The range lies inside the 100-frame clip and splits it, so the unknown member cor has to
        // be copied to both pieces.
        p.remove_range("t1", 10, 20);
        p.save();
        p.close();
    }
    Project p(path);
    QCOMPARE(QString::fromStdString(to_text(p.state()["futuro"])),
             QString(R"({"x": [1, 2.5, "y"]})"));
    // The text before it, {"rate": 48000, and a space, takes 16 characters: the member keeps its
    // place right after the rate instead of moving to the end.
    QCOMPARE(QString::fromStdString(to_text(p.state())).indexOf("\"futuro\""), 16);
    for (const auto& c : p.state()["clips"])
        QCOMPARE(c["cor"].get<std::string>(), std::string("azul"));
    QCOMPARE(p.state()["clips"].size(), std::size_t(2));
}

void TestProject::title_stored_as_ascii() {
    const QString path = file("titulo.vesk");
    {
        Project p(path);
        p.change("Nomear", [&] { p.state()["title"] = "Sessão"; });
        p.close();
    }
    // Reads the row with plain SQL, since going through Project would decode the escape and hide
    // how the text is stored.
    Database db(path, SQLITE_OPEN_READONLY);
    Statement q(db, "SELECT value FROM meta WHERE key='state'");
    QVERIFY(q.step());
    QVERIFY(QString::fromStdString(q.column_text(0)).endsWith(R"("title": "Sess\u00e3o"})"));
    QCOMPARE(Project(path).state()["title"].get<std::string>(), std::string("Sess\xc3\xa3o"));
}

void TestProject::history_keeps_newest_hundred() {
    Project p(file("h.vesk"));
    for (int i = 0; i < 101; ++i)
        p.change(QString("passo %1").arg(i), [&] {
            p.state()["markers"].push_back(Json{{"at", i}, {"name", "m"}});
        });
    // The 101st change pushes out the oldest entry, passo 0, so the front is passo 1.
    QCOMPARE(p.undo_stack().size(), std::size_t(100));
    QCOMPARE(p.undo_stack().front().label, QString("passo 1"));
    // Of the 150 calls the first 100 each take back a marker; the other 50 meet an empty stack and
    // do nothing. 101 - 100 leaves the marker of passo 0.
    for (int i = 0; i < 150; ++i)
        p.undo();
    // The first change can no longer be undone.
    QCOMPARE(p.state()["markers"].size(), std::size_t(1));
    QCOMPARE(p.redo_stack().size(), std::size_t(100));
    QCOMPARE(p.redo_stack().back().label, QString("passo 1"));
    p.undo(true);
    QCOMPARE(p.state()["markers"].size(), std::size_t(2));
    p.close();
    QCOMPARE(Project(file("h.vesk")).state()["markers"].size(), std::size_t(2));
}

void TestProject::redo_cleared_by_new_change() {
    Project p(file("r.vesk"));
    p.undo(); // empty history: nothing happens
    p.undo(true);
    QVERIFY(p.state()["markers"].empty());
    p.change("a", [&] { p.state()["title"] = "A"; });
    p.change("b", [&] { p.state()["title"] = "B"; });
    p.undo();
    QCOMPARE(p.state()["title"].get<std::string>(), std::string("A"));
    QCOMPARE(p.redo_stack().size(), std::size_t(1));
    // After the undo the stack holds the entry a alone; c joins it, and b, waiting for redo, is
    // dropped because it no longer follows from the state.
    p.change("c", [&] { p.state()["title"] = "C"; });
    QVERIFY(p.redo_stack().empty());
    QCOMPARE(p.undo_stack().size(), std::size_t(2));
}

void TestProject::failing_change_leaves_everything() {
    const QString path = file("falha.vesk");
    Project p(path);
    p.change("a", [&] { p.state()["title"] = "A"; });
    const std::string before = to_text(p.state());
    // The edit has already touched the state when the exception leaves the lambda, so change() has
    // to put the old state back and let the same exception through.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, p.change("b", [&] {
        p.state()["title"] = "B";
        throw std::runtime_error("falhou");
    }));
    QCOMPARE(to_text(p.state()), before);
    QCOMPARE(p.undo_stack().size(), std::size_t(1));
    // A failing save (the state cannot be written) rolls back too.
    QVERIFY_THROWS_EXCEPTION(Error, p.change("c", [&] { p.state()["title"] = std::nan(""); }));
    // NaN can sit in the state in memory but has no form in JSON, so this failure comes after the
    // edit succeeded, when the state is written.
    QCOMPARE(to_text(p.state()), before);
    QCOMPARE(p.undo_stack().size(), std::size_t(1));
    QVERIFY(!connection_of(p).in_transaction());
    p.close();
    QCOMPARE(to_text(Project(path).state()), before);
}

void TestProject::failing_undo_leaves_everything() {
    const QString path = file("desfazer.vesk");
    Project p(path);
    p.change("a", [&] { p.state()["title"] = "A"; });
    p.change("b", [&] { p.state()["title"] = "B"; });
    // Another connection holds the write lock, so the save of the undo fails.
    Database other = connection(path);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // leave the undo free to save.
    other.exec("BEGIN IMMEDIATE");
    connection_of(p).busy_timeout(50);
    const std::string before = to_text(p.state());
    try {
        p.undo();
        QFAIL("the undo was saved past the other connection's lock");
    } catch (const Error& e) {
        QVERIFY2(e.message().startsWith("Falha no arquivo do projeto: "), e.what());
    }
    QVERIFY(!connection_of(p).in_transaction());
    QCOMPARE(to_text(p.state()), before);
    // The entry b must still be waiting to be undone; if it had moved to redo, the retry below
    // would take back a instead.
    QCOMPARE(p.undo_stack().size(), std::size_t(2));
    QCOMPARE(p.undo_stack().back().label, QString("b"));
    QVERIFY(p.redo_stack().empty());
    other.rollback();
    p.undo();
    QCOMPARE(p.state()["title"].get<std::string>(), std::string("A"));
}

void TestProject::duration() {
    write_project(file("d.vesk"), BASE_STATE, "INSERT INTO sources VALUES('s2', 1, 500, NULL);");
    Project p(file("d.vesk"));
    // Source s2 has 500 frames but no clip plays it, so the one clip ending at 100 decides the
    // length.
    QCOMPARE(p.duration(), std::int64_t(100));
    p.state()["tracks"].push_back(new_track("B"));
    const std::string b = p.state()["tracks"][1]["id"];
    p.state()["clips"] = Json::array({Json{{"id", "x"},
                                           {"source", "s2"},
                                           {"offset", 0},
                                           {"length", 300},
                                           {"at", 900},
                                           {"track", b},
                                           {"gain", 1.0},
                                           {"name", "n"}}});
    // 900 + 300: the gap before the clip counts, and so does a clip on another track than the
    // first.
    QCOMPARE(p.duration(), std::int64_t(1200));
    p.state()["clips"] = Json::array();
    // The marker at 5 is still in the state, so markers do not count toward the length.
    QCOMPARE(p.duration(), std::int64_t(0));
}

void TestProject::close_leaves_one_file() {
    const QString path = file("fechar.vesk");
    Project p(path);
    QVERIFY(!p.has_sources());
    const std::string s = p.create_source(1);
    QVERIFY(p.has_sources());
    append_block(connection_of(p), s, test::constant(4800, 1, 0.25f));
    // While the project is open the writes sit in the log beside it; close() has to bring them
    // into the main file, which the read at the end confirms.
    QVERIFY(QFile::exists(path + "-wal"));
    p.close();
    QVERIFY(!QFile::exists(path + "-wal"));
    QVERIFY(!QFile::exists(path + "-shm"));
    Project again(path);
    QCOMPARE(again.read_source(s, 0, 1).at(0, 0), 0.25f);
}

void TestProject::failed_close_keeps_the_project() {
    // The checkpoint has to grow the file by what the log holds, and the volume has no room.
    test::SmallVolume volume(file("disco"), "2m");
    if (!volume.refusal().isEmpty())
        QSKIP(qPrintable(volume.refusal()));
    const QString path = file("disco/cheio.vesk");
    Project p(path);
    const Json clip = test::add_source_clip(p, p.state()["tracks"][0]["id"], 0, 96000, 0.25f);
    // The volume is filled after the audio was written, so the log already holds it and the main
    // file has no space left to take it in.
    QVERIFY(volume.fill());
    try {
        p.close();
        QFAIL("the checkpoint fit on the full volume");
    } catch (const Error& e) {
        // The cause a user can act on, in the user's language.
        QVERIFY2(e.message().startsWith("Falha no arquivo do projeto: o disco está cheio."),
                 e.what());
    }

    // Still open: it reads, and it closes once there is room.
    QVERIFY(connection_of(p));
    const std::string source = clip["source"];
    QCOMPARE(p.read_source(source, 95999, 1).at(0, 0), 0.25f);
    volume.release();
    p.change("Adicionar marcador", [&] {
        p.state()["markers"].push_back({{"at", 10}, {"name", "Depois"}});
    });
    p.close();
    QVERIFY(!QFile::exists(path + "-wal"));
    QVERIFY(!QFile::exists(path + "-shm"));

    Project again(path);
    QVERIFY(again.state()["clips"] == Json::array({clip}));
    QCOMPARE(again.state()["markers"].size(), std::size_t(1));
    const AudioBuffer audio = again.read_source(source, 0, 96000);
    QCOMPARE(audio.frames, std::int64_t(96000));
    QCOMPARE(audio.at(95999, 0), 0.25f);
    again.close();
}

void TestProject::read_only_file_is_refused_data() {
    QTest::addColumn<bool>("immutable");
    QTest::newRow("permission bits without write") << false;
    QTest::newRow("immutable file") << true;
}

void TestProject::read_only_file_is_refused() {
    QFETCH(bool, immutable);
    // A folder of its own for the file, so that the folder snapshot sees any extra file made
    // beside it.
    const QString folder = file(immutable ? "imutavel" : "protegido");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + "/aula.vesk";
    {
        Project p(path);
        p.change("Adicionar marcador", [&] {
            p.state()["markers"].push_back({{"at", 1}, {"name", "M"}});
        });
        p.close();
    }
    std::optional<test::OrdinaryPermissions> ordinary;
    if (immutable) {
        const QString refusal = test::set_immutable(path, true);
        if (!refusal.isEmpty())
            QSKIP(qPrintable(refusal));
    } else {
        ordinary.emplace();
        if (!ordinary->refusal().isEmpty())
            QSKIP(qPrintable(ordinary->refusal()));
        QVERIFY(
            QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    const test::FolderSnapshot before = test::snapshot_folder(folder);

    QString message;
    // The outcome is stored, not checked on the spot: a failing QCOMPARE returns from the
    // function, and the file would then stay immutable and block the removal of the folder.
    try {
        Project p(path);
        message = "opened";
    } catch (const ValidationError& e) {
        message = e.message();
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    }
    ordinary.reset();
    if (immutable)
        QCOMPARE(test::set_immutable(path, false), QString());
    QCOMPARE(message, QString::fromUtf8("Este projeto está protegido contra alterações. Copie-o "
                                        "para uma pasta sua e abra a cópia."));
    const test::FolderSnapshot after = test::snapshot_folder(folder);
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(after == before);
}

void TestProject::backup_replaces_destination() {
    const QString target = file("copia.vesk");
    {
        Project old(target);
        old.change("t", [&] { old.state()["title"] = "Antigo"; });
        old.close();
    }
    Project p(file("origem.vesk"));
    const std::string s = p.create_source(2);
    append_block(connection_of(p), s, test::constant(100, 2, 0.5f));
    p.change("t", [&] { p.state()["title"] = "Novo"; });
    // The backup is taken while the project is open and onto a file that is a valid project with
    // its own title, so leftovers of the old one would show.
    p.backup(target);
    Project::validate_file(target);
    Project copy(target);
    QCOMPARE(copy.state()["title"].get<std::string>(), std::string("Novo"));
    QCOMPARE(copy.read_source(s, 99, 1).at(0, 1), 0.5f);
    Statement q(connection_of(copy), "PRAGMA journal_mode");
    QVERIFY(q.step());
    QCOMPARE(q.column_text(0), std::string("wal"));
}

void TestProject::view_reads_without_open_sequence() {
    const QString path = file("vista.vesk");
    Project p(path);
    const std::string s =
        p.create_source(1, Json{{"at", 0}, {"track", p.state()["tracks"][0]["id"]}});
    append_block(connection_of(p), s, test::constant(10, 1, 0.1f));
    ProjectState copy = p.state();
    copy["title"] = "só na vista";
    // The view gets its state as an argument and opens the file while p still has it open, so it
    // must not write what it was given or act on pending sources.
    Project v = Project::view(path, copy);
    QVERIFY(v.undo_stack().empty());
    QCOMPARE(v.recovered(), 0);
    QCOMPARE(v.read_source(s, 0, 10).at(9, 0), 0.1f);
    // The pending source was not recovered by the view and the stored state is untouched.
    QVERIFY(p.state()["clips"].empty());
    Statement q(connection_of(p), "SELECT pending IS NOT NULL FROM sources WHERE id=?");
    q.bind(1, s);
    QVERIFY(q.step());
    QCOMPARE(q.column_int64(0), std::int64_t(1));
}

void TestProject::statements_of_one_text_are_independent() {
    Database db = connection(file("cursores.vesk"));
    db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);");
    const char* const sql = "SELECT x FROM t WHERE x>=? ORDER BY x";
    // Returns the value of the next row, or -1 at the end; the table holds no negative number, so
    // the two cannot be confused.
    auto next = [](Statement& q) { return q.step() ? q.column_int64(0) : -1; };
    {
        Statement a(db, sql);
        a.bind(1, 1);
        QCOMPARE(next(a), 1);
        // A second cursor over the same text starts at its own beginning and leaves `a` alone.
        Statement b(db, sql);
        b.bind(1, 2);
        QCOMPARE(next(b), 2);
        QCOMPARE(next(a), 2);
        QCOMPARE(next(b), 3);
        // The cursor goes with the move: a had given 1 and 2, so moved goes on with 3.
        Statement moved = std::move(a);
        QCOMPARE(next(moved), 3);
        QCOMPARE(next(moved), -1);
        QCOMPARE(next(b), -1);
    }
    {
        // Both gone: the handle is lent again without the old bindings (x>=NULL: no row).
        Statement fresh(db, sql);
        QCOMPARE(next(fresh), -1);
    }
    // The same again with a handle that has been used before: c and d step in turn and keep their
    // own bindings and positions.
    Statement c(db, sql);
    c.bind(1, 2);
    Statement d(db, sql);
    d.bind(1, 1);
    QCOMPARE(next(c), 2);
    QCOMPARE(next(d), 1);
    QCOMPARE(next(d), 2);
    QCOMPARE(next(c), 3);
}

void TestProject::statement_outliving_its_connection() {
    const QString path = file("fechado.vesk");
    Project p(path);
    Statement cached(connection_of(p), "SELECT count(*) FROM sources");
    Statement own(connection_of(p), "SELECT count(*) FROM sources");
    QVERIFY(cached.step() && own.step());
    QVERIFY(!cached.step() && !own.step()); // finished, so the checkpoint is not held up
    p.close();
    // The file is closed for good, and the statements fail instead of touching freed memory.
    QVERIFY(!QFile::exists(path + "-wal"));
    QVERIFY_THROWS_EXCEPTION(Error, cached.step());
    QVERIFY_THROWS_EXCEPTION(Error, own.bind(1, 1));
}

void TestProject::transaction_outcomes_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("kept");
    QTest::newRow("committed") << "commit" << true;
    QTest::newRow("left without commit") << "leave" << false;
    QTest::newRow("an error inside") << "throw" << false;
    QTest::newRow("an error inside, then the connection closed") << "close" << false;
    QTest::newRow("a statement outside") << "none" << true;
}

void TestProject::transaction_outcomes() {
    QFETCH(QString, ending);
    QFETCH(bool, kept);
    const QString path = file(QString("transacao-%1.vesk").arg(QTest::currentDataTag()));
    Database db = connection(path);
    db.exec("CREATE TABLE t (x INTEGER)");
    // The rows are counted at the end through this second connection, which sees only committed
    // data and still works when db has been closed.
    Database other = connection(path);
    try {
        if (ending == "none") {
            Statement(db, "INSERT INTO t VALUES (1)").run();
            // Statements open no transaction of their own: another writer is not held up.
            QVERIFY(!db.in_transaction());
            Transaction theirs(other);
            theirs.commit();
        } else {
            // Leaving the block without commit() rolls back in the destructor; the leave and throw
            // rows depend on that.
            Transaction tx(db);
            QVERIFY(db.in_transaction());
            Statement(db, "INSERT INTO t VALUES (1)").run();
            // BEGIN IMMEDIATE took the write lock: another writer is refused at its begin.
            other.busy_timeout(10);
            try {
                Transaction theirs(other);
                QFAIL("two write transactions at once");
            } catch (const Error& e) {
                QVERIFY2(e.message().startsWith("Falha no arquivo do projeto: "), e.what());
            }
            if (ending == "commit")
                tx.commit();
            if (ending == "close") {
                db.close(); // the destructor then finds nothing to roll back
                throw std::runtime_error("falhou");
            }
            if (ending == "throw")
                throw std::runtime_error("falhou");
        }
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString(e.what()), QString("falhou"));
    }
    QVERIFY(!db.in_transaction());
    Statement q(other, "SELECT count(*) FROM t");
    QVERIFY(q.step());
    QCOMPARE(q.column_int64(0), std::int64_t(kept ? 1 : 0));
}

void TestProject::read_title_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title"); // a JSON value for "title", or empty for none
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("found");
    QTest::newRow("title") << "closed"
                           << R"("Sess\u00e3o")" << QString::fromUtf8("Sessão") << true;
    QTest::newRow("title of an open project") << "open"
                                              << R"("Aula")"
                                              << "Aula" << true;
    QTest::newRow("no title") << "closed" << QString() << QString() << false;
    // Quotes with nothing between them are a title of no length, while an empty column means the
    // member is absent; both give no title.
    QTest::newRow("empty title") << "closed"
                                 << R"("")" << QString() << false;
    QTest::newRow("title not a string") << "closed"
                                        << "7" << QString() << false;
    QTest::newRow("not a project") << "text" << QString() << QString() << false;
    QTest::newRow("state nested 100000 deep") << "deep" << QString() << QString() << false;
    QTest::newRow("no file") << "missing" << QString() << QString() << false;
}

void TestProject::read_title() {
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, expected);
    QFETCH(bool, found);
    const QString path = file(QString("titulo-%1.vesk").arg(QTest::currentDataTag()));
    // Lives to the end of the function so that the project stays open while its title is read.
    std::optional<Project> open;
    if (kind == "text") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("isto não é um projeto\n");
    } else if (kind == "deep") {
        // The state gets a real title, placed before the deep member, so finding none is due to
        // the depth and not to a missing title.
        write_project(path, replaced(deep_state(100000), "\"rate\": 48000",
                                     "\"rate\": 48000, \"title\": \"Fundo\""));
    } else if (kind != "missing") {
        write_project(path, title.isEmpty() ? QString(BASE_STATE)
                                            : replaced(BASE_STATE, "\"rate\": 48000",
                                                       "\"rate\": 48000, \"title\": " + title));
        if (kind == "open")
            open.emplace(path);
    }
    // Taken after the project was opened, so that what opening writes is not blamed on read_title.
    const FileSnapshot before = FileSnapshot::of(path);
    // Qualified because the slot of the same name hides the function here.
    const std::optional<QString> read = vesk::read_title(path);
    QCOMPARE(read.has_value(), found);
    if (found)
        QCOMPARE(*read, expected);
    QCOMPARE(FileSnapshot::of(path), before);
    // An open project has these files by right, so the check is left out for it.
    if (kind != "open") {
        QVERIFY(!QFile::exists(path + "-wal"));
        QVERIFY(!QFile::exists(path + "-shm"));
    }
}

void TestProject::holds_nothing_data() {
    QTest::addColumn<QString>("made"); // what the user made in it
    QTest::addColumn<bool>("empty");
    QTest::newRow("nothing") << QString() << true;
    QTest::newRow("a source, even without a clip") << "source" << false;
    QTest::newRow("a marker") << "marker" << false;
    QTest::newRow("a title") << "title" << false;
    QTest::newRow("an empty title") << "empty title" << true;
    // The two checks part here: the open project has an entry to undo, the saved file carries
    // none.
    QTest::newRow("history only, while open") << "history" << false;
}

void TestProject::holds_nothing() {
    QFETCH(QString, made);
    QFETCH(bool, empty);
    const QString path = file(QString("vazio-%1.vesk").arg(QTest::currentDataTag()));
    {
        Project p(path);
        if (made == "source")
            p.create_source(1);
        else if (made == "marker")
            p.change("m", [&p] { p.state()["markers"].push_back(Json{{"at", 0}, {"name", "M"}}); });
        else if (made == "title" || made == "empty title")
            p.state()["title"] = made == "title" ? "Aula" : "";
        else if (made == "history")
            p.change("t", [] {});
        if (made == "marker")
            p.clear_history(); // the marker alone must count
        p.save();
        QCOMPARE(p.holds_nothing(), empty);
        p.close();
    }
    // The file alone keeps no history: an edit undone to nothing leaves a file of nothing.
    const FileSnapshot before = FileSnapshot::of(path);
    QCOMPARE(vesk::holds_nothing(path), empty || made == "history");
    QCOMPARE(FileSnapshot::of(path), before);
    // A file that does not exist is not counted as an empty one.
    QVERIFY(!vesk::holds_nothing(file("nenhum.vesk")));
}

QTEST_GUILESS_MAIN(TestProject)
#include "project/store_access.h"
#include "test_project.moc"
