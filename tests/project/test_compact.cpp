// The compact copy against real project files: only the blocks the clips use, every clip
// sounding as before, the original untouched, and nothing left behind by a cancelled copy, a
// refused destination or a full disk.
#include "project/compact.h"
#include "project/numbers.h"
#include "file_system.h"
#include "fixtures.h"
#include "project/project.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

using namespace vesk;

namespace {

constexpr std::int64_t S = 48000;
constexpr std::int64_t BLOCK = S / 10;
const std::atomic<bool> NEVER{false};

// Frames that differ from each other everywhere, so an offset off by one frame shows in the mix.
AudioBuffer ramp(std::int64_t frames, int channels, float scale) {
    AudioBuffer a(frames, channels);
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            a.at(i, c) = scale * float((i * 7 + c * 3) % 1000) / 1000.0f;
    return a;
}

std::int64_t count(Database& db, const char* sql) {
    Statement q(db, sql);
    q.step();
    return q.column_int64(0);
}

// The state without the members a compact copy rewrites (each clip's source and offset).
Json without_audio_pointers(Json state) {
    for (Json& clip : state["clips"]) {
        clip.erase("source");
        clip.erase("offset");
    }
    return state;
}

// The files of `folder`, hidden ones included.
QStringList files_in(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

class TestCompact : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScratchProject> scratch;
    QString folder;
    std::string take;
    std::string treated;

    Project& project() { return *scratch->project; }
    QString copy_path() const { return QDir(folder).filePath("compacta.vesk"); }

private slots:
    void init() {
        scratch = std::make_unique<test::ScratchProject>();
        folder = scratch->dir.filePath("saida");
        QVERIFY(QDir().mkpath(folder));
        Project& p = project();
        const std::string voice = scratch->track();
        p.state()["tracks"].push_back(Project::new_track("Trilha"));
        const std::string music = p.state()["tracks"][1]["id"];

        // A minute-long take in tenth-of-a-second blocks; clips use [5 s, 9 s) (two clips that
        // overlap in the source) and [40 s, 41.05 s), which ends inside a block.
        const Json whole = test::add_source_clip(p, voice, 0, ramp(60 * S, 1, 0.6f),
                                                 {QStringLiteral("Aula"), 1.0, BLOCK});
        take = whole["source"];
        p.state()["clips"].clear();
        auto clip = [&](const std::string& source, std::int64_t offset, std::int64_t length,
                        std::int64_t at, const std::string& track, double gain) {
            Json c = whole;
            c["id"] = uid();
            c["source"] = source;
            c["offset"] = offset;
            c["length"] = length;
            c["at"] = at;
            c["track"] = track;
            c["gain"] = gain;
            p.state()["clips"].push_back(c);
        };
        clip(take, 5 * S, 3 * S, 0, voice, 1.0);
        clip(take, 7 * S, 2 * S, S, music, -0.5);
        clip(take, 40 * S, S + S / 20, 4 * S, voice, 0.8);
        // A treated stretch used whole, an unused import and an unused treatment preview.
        const Json used = test::add_source_clip(p, voice, 6 * S, ramp(2 * S, 2, 0.3f),
                                                {QStringLiteral("Tratado"), 1.0, BLOCK});
        treated = used["source"];
        test::add_source_clip(p, voice, 0, ramp(20 * S, 2, 0.2f), {QStringLiteral("x"), 1, BLOCK});
        p.state()["clips"].erase(p.state()["clips"].end() - 1);
        test::add_source_clip(p, voice, 0, ramp(3 * S, 2, 0.1f), {QStringLiteral("y"), 1, BLOCK});
        p.state()["clips"].erase(p.state()["clips"].end() - 1);
        p.change(QStringLiteral("Adicionar marcador"), [&] {
            p.state()["markers"].push_back(Json{{"at", 2 * S}, {"name", "Início"}});
            p.state()["title"] = "Aula de sábado";
            p.state()["selection"] = Json::array({1.5, 2.25});
        });
        QVERIFY(!p.undo_stack().empty());
    }
    void cleanup() { scratch.reset(); }

    void copy_holds_what_the_clips_use() {
        Project& p = project();
        const QString wal = p.path() + "-wal";
        const test::FileSnapshot before = test::FileSnapshot::of(p.path());
        const test::FileSnapshot before_wal = test::FileSnapshot::of(wal);
        QList<int> reported;
        const CompactSizes sizes = compact_copy(p.path(), p.state(), copy_path(), NEVER,
                                                [&](int percent) { reported << percent; });
        QCOMPARE(test::FileSnapshot::of(p.path()), before);
        QCOMPARE(test::FileSnapshot::of(wal), before_wal);
        QCOMPARE(files_in(folder), QStringList{"compacta.vesk"});
        QCOMPARE(reported.last(), 100);
        QVERIFY(std::is_sorted(reported.begin(), reported.end()));

        Project::validate_file(copy_path());
        QVERIFY(sizes.after < sizes.before);
        QCOMPARE(sizes.after, QFileInfo(copy_path()).size());
        Database db = open_read_only(copy_path(), 1000);
        Statement state_row(db, "SELECT value FROM meta WHERE key='state'");
        QVERIFY(state_row.step());
        const Json copied = parse_json(state_row.column_text(0));
        QVERIFY(without_audio_pointers(copied) == without_audio_pointers(p.state()));
        QVERIFY(!copied.contains("history"));

        // The take's two used stretches (40 and 11 blocks) as two new sources, the treated
        // stretch whole under its own id, nothing of the unused ones.
        QCOMPARE(count(db, "SELECT count(*) FROM sources"), std::int64_t(3));
        QCOMPARE(count(db, "SELECT count(*) FROM blocks"), std::int64_t(40 + 11 + 20));
        Statement kept(db, "SELECT id, frames FROM sources ORDER BY frames");
        QList<QPair<QString, qint64>> rows;
        while (kept.step())
            rows.append({QString::fromStdString(kept.column_text(0)), kept.column_int64(1)});
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].second, qint64(11 * BLOCK));
        QCOMPARE(rows[1].second, qint64(2 * S));
        QCOMPARE(rows[1].first.toStdString(), treated);
        QCOMPARE(rows[2].second, qint64(40 * BLOCK));
        QVERIFY(rows[0].first.toStdString() != take && rows[2].first.toStdString() != take);
        // Blocks copied byte for byte: the peaks stand as they were.
        QCOMPARE(count(db, "SELECT count(*) FROM blocks WHERE peak IS NULL OR length(data)=0"),
                 std::int64_t(0));
        db.close();

        // Every clip sounds as before, sample for sample, over the whole duration.
        Project copy = Project::view(copy_path(), copied);
        const AudioBuffer ours = copy.mix(0, p.duration() + BLOCK);
        const AudioBuffer theirs = p.mix(0, p.duration() + BLOCK);
        connection_of(copy).close();
        QCOMPARE(ours.frames, theirs.frames);
        QVERIFY(std::memcmp(ours.samples.data(), theirs.samples.data(),
                            ours.samples.size() * sizeof(float)) == 0);
        // And the copy opens as a project of its own, without a history.
        Project opened(copy_path());
        QVERIFY(opened.undo_stack().empty());
        QCOMPARE(opened.recovered(), 0);
        opened.close();
    }

    void clips_without_frames_stay_valid() {
        Project& p = project();
        Json empty = p.state()["clips"][0];
        empty["id"] = uid();
        empty["offset"] = 30 * S;
        empty["length"] = 0;
        p.state()["clips"].push_back(empty);
        p.save();
        compact_copy(p.path(), p.state(), copy_path(), NEVER, {});
        Project::validate_file(copy_path());
    }

    void unfinished_copy_leaves_nothing_data() {
        QTest::addColumn<int>("cancel_at"); // -1: the same path as the project
        QTest::newRow("cancelled before it starts") << 0;
        QTest::newRow("cancelled after the first chunk") << 1;
        QTest::newRow("the project's own path") << -1;
    }
    void unfinished_copy_leaves_nothing() {
        QFETCH(int, cancel_at);
        Project& p = project();
        // A file standing at the destination stays as it was.
        {
            QFile old(copy_path());
            QVERIFY(old.open(QIODevice::WriteOnly) && old.write("antigo") == 6);
        }
        const test::FileSnapshot destination = test::FileSnapshot::of(copy_path());
        const test::FileSnapshot original = test::FileSnapshot::of(p.path());
        std::atomic<bool> cancel{cancel_at == 0};
        int reports = 0;
        const auto progress = [&](int) {
            if (++reports >= cancel_at && cancel_at > 0)
                cancel = true;
        };
        if (cancel_at < 0) {
            try {
                compact_copy(p.path(), p.state(),
                             QDir(QFileInfo(p.path()).path()).filePath("./projeto.vesk"), cancel,
                             progress);
                QFAIL("the project's own path was accepted");
            } catch (const ValidationError& e) {
                QCOMPARE(e.message(), QStringLiteral("Escolha um arquivo diferente do projeto."));
            }
        } else {
            QVERIFY_THROWS_EXCEPTION(
                Cancelled, compact_copy(p.path(), p.state(), copy_path(), cancel, progress));
        }
        QCOMPARE(test::FileSnapshot::of(copy_path()), destination);
        QCOMPARE(test::FileSnapshot::of(p.path()), original);
        QCOMPARE(files_in(folder), QStringList{"compacta.vesk"});
        p.save(); // the project is still usable
    }

    void full_disk_leaves_nothing_data() {
        QTest::addColumn<qint64>("spare"); // free bytes beyond the audio the copy holds
        QTest::newRow("not even room for the audio") << qint64(-200000);
        QTest::newRow("room for the audio, not for the file") << qint64(8192);
    }
    void full_disk_leaves_nothing() {
        QFETCH(qint64, spare);
        const QString where = scratch->dir.filePath("disco");
        test::SmallVolume disk(where, "8m");
        if (!disk.refusal().isEmpty())
            QSKIP(qPrintable(disk.refusal()));
        Project& p = project();
        const std::int64_t audio = plan_compact(connection_of(p), p.state()).bytes;
        QVERIFY(disk.leave(audio + spare));
        const QString target = QDir(where).filePath("compacta.vesk");
        try {
            compact_copy(p.path(), p.state(), target, NEVER, {});
            QFAIL("the copy fit on the full disk");
        } catch (const Cancelled&) {
            QFAIL("not a cancellation");
        } catch (const Error& e) {
            // Said in the user's language: what ran out, or SQLite's own words after a lead.
            const QString text = e.message();
            QVERIFY2(spare < 0 ? text.startsWith(QStringLiteral("Não há espaço livre suficiente"))
                               : text.startsWith(QStringLiteral("Falha no arquivo do projeto")),
                     qPrintable(text));
        }
        QCOMPARE(files_in(where), QStringList{"filler"});
    }

    void size_texts_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        // Decimal units, as the file manager shows them: a mebibyte is more than a megabyte.
        QTest::newRow("a mebibyte less a byte") << qint64(1048575) << QStringLiteral("1,0 MB");
        QTest::newRow("a mebibyte") << qint64(1048576) << QStringLiteral("1,0 MB");
        QTest::newRow("85,3 MiB") << qint64(89443532) << QStringLiteral("89,4 MB");
        QTest::newRow("a gibibyte") << qint64(1073741824) << QStringLiteral("1,1 GB");
        QTest::newRow("1,2 GiB") << qint64(1288490189) << QStringLiteral("1,3 GB");
    }
    void size_texts() {
        QFETCH(qint64, bytes);
        QTEST(size_text(bytes), "text");
    }

    void room_refusals_data() {
        QTest::addColumn<qint64>("needed");
        QTest::addColumn<qint64>("free");
        QTest::addColumn<QString>("figures"); // from "precisa de cerca de" on
        const qint64 mb = 1000000;
        QTest::newRow("figures apart")
            << 85 * mb << 12 * mb
            << QStringLiteral("85,0 MB e há só 12,0 MB livres; libere pelo menos 73,0 MB");
        QTest::newRow("both read 4,9 MB with one decimal")
            << qint64(4.9 * mb) << qint64(4.9 * mb) - 12000
            << QStringLiteral("4,90 MB e há só 4,89 MB livres; libere pelo menos 12,0 kB");
        QTest::newRow("alike even with three decimals")
            << qint64(4.9 * mb) << qint64(4.9 * mb) - 100
            << QStringLiteral("4,900 MB e há só 4,900 MB livres; libere pelo menos 100 bytes");
        QTest::newRow("units apart")
            << mb << mb - 1000
            << QStringLiteral("1,0 MB e há só 999,0 kB livres; libere pelo menos "
                              "1,0 kB");
    }
    void room_refusals() {
        QFETCH(qint64, needed);
        QFETCH(qint64, free);
        QFETCH(QString, figures);
        QCOMPARE(room_refusal(QStringLiteral("/mnt/pendrive"), needed, free),
                 QStringLiteral("Não há espaço livre suficiente em /mnt/pendrive para a cópia "
                                "compacta: ela precisa de cerca de ") +
                     figures + QStringLiteral(" e tente de novo."));
    }
};

QTEST_GUILESS_MAIN(TestCompact)
#include "project/store_access.h"
#include "test_compact.moc"
