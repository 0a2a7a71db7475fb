// The window's editing commands offscreen on a real project file with two tracks and markers:
// every range edit with what moves, what stays, which ids change, and undo and redo bringing the
// selection back; the clipboard; tracks and their controls; markers; the view commands; and the
// busy-or-playing guard that comes before everything else.
#include "window_fixture.h"

#include "window/main_window.h"
#include "audio/player.h"
#include "project/project.h"
#include "audio/recorder.h"
#include "test_layer.h"
#include "style/theme.h"
#include "widgets/timeline.h"
#include "support/u8.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

constexpr std::int64_t S = 48000; // frames per second
// The message shown by commands that need a range when the selection is empty once limited to the
// project's length.
const QString NO_SELECTION =
    u8("Selecione um trecho na linha do tempo ou pelos campos Início e Fim.");

// What a clip of the edited track should be after an edit; `from` names the fixture clip whose id
// it keeps ("" for a new id).
struct Expected {
    // Position on the timeline in frames. The offset below counts frames into the clip's source
    // instead, so a piece cut from the middle of a clip differs in both.
    std::int64_t at;
    std::int64_t offset;
    std::int64_t length;
    // A factor, not decibels: 1.0 leaves the sound as it is and 0.0 is silence.
    double gain = 1.0;
    QString from = {};
};
using Layout = QList<Expected>;

// The clips of one track, ordered by position, then offset.
std::vector<Json> clips_of(const ProjectState& state, const Json& track) {
    std::vector<Json> result;
    for (const Json& clip : state["clips"])
        if (clip["track"] == track["id"])
            result.push_back(clip);
    // Edits may leave the clips in any order in the state, and the order is not what the tests are
    // about. Sorting by time lets an expected layout be written from left to right.
    std::stable_sort(result.begin(), result.end(), [](const Json& x, const Json& y) {
        return std::pair(frames_of(x["at"]), frames_of(x["offset"])) <
               std::pair(frames_of(y["at"]), frames_of(y["offset"]));
    });
    return result;
}

} // namespace

// Lets a Layout be a test data column, stored by addColumn() and read back by QFETCH. It must
// stand at global scope and before the first such use.
Q_DECLARE_METATYPE(Layout)

class EditingTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    // Fixture clips by name: on "Voz principal" C (1-3 s) and D (4-5 s); on "Faixa 2" E (0-2 s)
    // and F (3-4 s). Markers at 1 s and 3.5 s.
    std::map<QString, Json> clip;

    // The live state, not a copy: a test that writes through it changes the project without an
    // undo step, and a test that wants to compare later has to copy what it needs first.
    ProjectState& state() { return window->project()->state(); }
    const Json& tracks(int index) { return state()["tracks"][std::size_t(index)]; }

    // All three are in seconds. The cursor is set last, so it ends up where the test asked
    // whatever setting the selection does to it.
    void select(double a, double b, double cursor) {
        window->view().set_selection(a, b);
        window->view().set_cursor(cursor);
    }

    // Compares clips from clips_of() with the expected ones in order. A failure leaves this helper
    // but not the test that called it, which is marked as failed and runs on.
    void compare_layout(const std::vector<Json>& clips, const Layout& expected) {
        // Checked first, so the loop below can index both lists with the same number.
        QCOMPARE(int(clips.size()), int(expected.size()));
        for (std::size_t i = 0; i < clips.size(); ++i) {
            const Expected& e = expected[int(i)];
            const Json& c = clips[i];
            const QString where = u8("clip %1").arg(i);
            QVERIFY2(frames_of(c["at"]) == e.at, qPrintable(where));
            QVERIFY2(frames_of(c["offset"]) == e.offset, qPrintable(where));
            QVERIFY2(frames_of(c["length"]) == e.length, qPrintable(where));
            // Gains that come from decibels are not round numbers, and the tables hold them to
            // seven decimals, hence a tolerance.
            QVERIFY2(std::abs(number_of(c["gain"]) - e.gain) < 1e-6, qPrintable(where));
            if (e.from.isEmpty()) {
                // A new id must differ from those of all four fixture clips, not just from the one
                // the piece was cut from.
                for (const auto& [name, original] : clip)
                    QVERIFY2(c["id"] != original["id"], qPrintable(where + u8(" kept an id")));
            } else {
                QVERIFY2(c["id"] == clip[e.from]["id"], qPrintable(where + u8(" lost its id")));
            }
        }
    }

private slots:
    // Builds the project that the tests start from: two tracks, four clips and two markers, saved,
    // with an empty history and the first track selected.
    void init() {
        open();
        window->run(Command::AddTrack);
        // The ids are copied to strings because the calls below change the state they are read
        // from.
        const std::string first = tracks(0)["id"].get<std::string>();
        const std::string second = tracks(1)["id"].get<std::string>();
        clip.clear();
        // The clip is kept as it was added, so that compare_layout() can tell a kept id from a new
        // one after an edit.
        clip[u8("C")] =
            test::add_source_clip(*window->project(), first, 1 * S, 2 * S, 0.5f, {.name = u8("C")});
        clip[u8("D")] =
            test::add_source_clip(*window->project(), first, 4 * S, 1 * S, 0.5f, {.name = u8("D")});
        clip[u8("E")] =
            test::add_source_clip(*window->project(), second, 0, 2 * S, 0.5f, {.name = u8("E")});
        clip[u8("F")] = test::add_source_clip(*window->project(), second, 3 * S, 1 * S, 0.5f,
                                              {.name = u8("F")});
        // 7 * S / 2 is 168000 frames, that is 3.5 s: in the gap between C and D on the first
        // track, and inside F on the second.
        state()["markers"] = Json::array(
            {Json{{"at", 1 * S}, {"name", "Início"}}, Json{{"at", 7 * S / 2}, {"name", "Erro"}}});
        window->project()->save();
        // Adding the track left an undo step. Clearing it lets the tests count steps from zero.
        window->project()->clear_history();
        window->view().refresh();
        // Adding a track selects it, so the first one has to be chosen again.
        window->view().select_track(0);
    }

    void cleanup() { close(); }

    void range_edits_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("track");
        QTest::addColumn<double>("a");
        QTest::addColumn<double>("b");
        QTest::addColumn<double>("cursor");
        QTest::addColumn<QVariant>("value"); // answer of the number dialog
        QTest::addColumn<Layout>("layout");  // of the selected track afterwards
        QTest::addColumn<QString>("label");
        QTest::addColumn<double>("after_a"); // the selection afterwards
        QTest::addColumn<double>("after_b");

        // An invalid value marks a row whose command must not open a number dialog.
        const QVariant none;
        // C runs from 1 to 3 s. Taking out 2.0 to 2.5 leaves its first second, and its last half
        // second, which starts 72000 frames into the source and moves up to 2 s. D moves from 4 to
        // 3.5 s and keeps its id, while both pieces of C get new ones.
        QTest::newRow("remove and close the gap")
            << u8("delete ripple") << 0 << 2.0 << 2.5 << 0.0 << none
            << Layout{{S, 0, S}, {2 * S, 3 * S / 2, S / 2}, {7 * S / 2, 0, S, 1.0, u8("D")}}
            << u8("Excluir e fechar espaço") << 2.0 << 2.0;
        // The selection typed backwards acts as the same range.
        QTest::newRow("remove on the second track, typed backwards")
            << u8("delete ripple") << 1 << 1.0 << 0.5 << 0.0 << none
            << Layout{{0, 0, S / 2}, {S / 2, S, S}, {5 * S / 2, 0, S, 1.0, u8("F")}}
            << u8("Excluir e fechar espaço") << 0.5 << 0.5;
        // The silenced half second stays as a clip of its own with gain 0, so D does not move. The
        // selection collapses to its start, as it does after a removal.
        QTest::newRow("silence keeps the layout") << u8("delete") << 0 << 2.0 << 2.5 << 0.0 << none
                                                  << Layout{{S, 0, S},
                                                            {2 * S, S, S / 2, 0.0},
                                                            {5 * S / 2, 3 * S / 2, S / 2},
                                                            {4 * S, 0, S, 1.0, u8("D")}}
                                                  << u8("Silenciar trecho") << 2.0 << 2.0;
        // The same layout and the same undo label as the first row: what sets a cut apart is the
        // clipboard, which other tests look at.
        QTest::newRow("cut") << u8("cut") << 0 << 2.0 << 2.5 << 0.0 << none
                             << Layout{{S, 0, S},
                                       {2 * S, 3 * S / 2, S / 2},
                                       {7 * S / 2, 0, S, 1.0, u8("D")}}
                             << u8("Excluir e fechar espaço") << 2.0 << 2.0;
        // Works at the cursor without a selection. The left half keeps C's id and the right half
        // gets a new one, unlike a removal, which renews both.
        QTest::newRow("split at the cursor")
            << u8("split") << 0 << 0.0 << 0.0 << 2.0 << none
            << Layout{{S, 0, S, 1.0, u8("C")}, {2 * S, S, S}, {4 * S, 0, S, 1.0, u8("D")}}
            << u8("Dividir clipe") << 0.0 << 0.0;
        // Nothing moves: C loses its first second and so starts at 2 s with an offset of 48000,
        // and D keeps its first 24000 frames. The selection stays, since the kept audio is still
        // inside it.
        QTest::newRow("trim to the selection") << u8("trim") << 0 << 2.0 << 4.5 << 0.0 << none
                                               << Layout{{2 * S, S, S}, {4 * S, 0, S / 2}}
                                               << u8("Aparar faixa à seleção") << 2.0 << 4.5;
        // C is split at 2 s and its second half goes to 3.5 s (168000 frames); D goes from 4 to
        // 5.5 s (264000 frames).
        QTest::newRow("insert silence at the cursor")
            << u8("insert_silence") << 0 << 0.0 << 0.0 << 2.0 << QVariant(1.5)
            << Layout{{S, 0, S, 1.0, u8("C")}, {7 * S / 2, S, S}, {11 * S / 2, 0, S, 1.0, u8("D")}}
            << u8("Inserir silêncio") << 0.0 << 0.0;
        // Of the range from 2 to 4 s only C's last second holds audio, and it lands at 10 s. The
        // place it left is not closed. D starts exactly where the range ends, so it is untouched
        // and keeps its id. The selection follows with its full length of 2 s.
        QTest::newRow("move to 10 s")
            << u8("move") << 0 << 2.0 << 4.0 << 0.5 << QVariant(10.0)
            << Layout{{S, 0, S}, {4 * S, 0, S, 1.0, u8("D")}, {10 * S, S, S}} << u8("Mover seleção")
            << 10.0 << 12.0;
        // 6 dB is a factor of 10^(6 / 20) = 1.9952623. C is cut into three pieces so that just the
        // middle one carries it.
        QTest::newRow("+6 dB") << u8("gain") << 0 << 2.0 << 2.5 << 0.0 << QVariant(6.0)
                               << Layout{{S, 0, S},
                                         {2 * S, S, S / 2, 1.9952623},
                                         {5 * S / 2, 3 * S / 2, S / 2},
                                         {4 * S, 0, S, 1.0, u8("D")}}
                               << u8("Alterar ganho da seleção") << 2.0 << 2.5;
        // The lowest value the dialog takes gives 10^(-60 / 20) = 0.001, still not the 0 that
        // silencing stores.
        QTest::newRow("-60 dB") << u8("gain") << 0 << 2.0 << 2.5 << 0.0 << QVariant(-60.0)
                                << Layout{{S, 0, S},
                                          {2 * S, S, S / 2, 0.001},
                                          {5 * S / 2, 3 * S / 2, S / 2},
                                          {4 * S, 0, S, 1.0, u8("D")}}
                                << u8("Alterar ganho da seleção") << 2.0 << 2.5;
    }

    // Runs one row: edit, compare the whole result, undo, redo. What must come back or stay is
    // copied before the edit and compared as complete JSON, ids included.
    void range_edits() {
        QFETCH(QString, command);
        QFETCH(int, track);
        QFETCH(double, a);
        QFETCH(double, b);
        QFETCH(double, cursor);
        QFETCH(QVariant, value);
        QFETCH(Layout, layout);
        QFETCH(QString, label);
        QFETCH(double, after_a);
        QFETCH(double, after_b);

        window->view().select_track(track);
        select(a, b, cursor);
        const Json before = state()["clips"];
        // With two tracks, 1 - track is the index of the other one.
        const Json other = Json(clips_of(state(), tracks(1 - track)));
        const Json markers = state()["markers"];

        test::ScriptedPrompts& asked = script();
        // The answer has to be waiting before the command runs, since the command asks for it on
        // the way.
        if (value.isValid())
            asked.answer(value);
        const std::map<QString, std::function<void()>> commands{
            {u8("delete ripple"), [this] { window->run(Command::RemoveClose); }},
            {u8("delete"), [this] { window->run(Command::Silence); }},
            {u8("cut"), [this] { window->run(Command::Cut); }},
            {u8("split"), [this] { window->run(Command::Split); }},
            {u8("trim"), [this] { window->run(Command::Trim); }},
            {u8("insert_silence"), [this] { window->run(Command::InsertSilence); }},
            {u8("move"), [this] { window->run(Command::Move); }},
            {u8("gain"), [this] { window->run(Command::Gain); }},
        };
        // at() throws on a name missing from the map, so a misspelt row fails instead of calling
        // an empty function.
        commands.at(command)();
        QCOMPARE(int(asked.asked.size()), value.isValid() ? 1 : 0);
        // No answer may be left over: the command must have taken the one that was queued.
        QCOMPARE(asked.left(), 0);

        compare_layout(clips_of(state(), tracks(track)), layout);
        QVERIFY(Json(clips_of(state(), tracks(1 - track))) == other);
        // Markers belong to the project, not to the track: in the first row D moves from 4 to 3.5
        // s while the marker at 3.5 s stays.
        QVERIFY(state()["markers"] == markers);
        QCOMPARE(window->project()->undo_stack().back().label, label);
        QCOMPARE(window->view().selection().first, after_a);
        QCOMPARE(window->view().selection().second, after_b);
        const Json after = state()["clips"];

        window->run(Command::Undo);
        QVERIFY(state()["clips"] == before);
        // Undo brings back the selection as it was typed, even backwards: the second track's row
        // returns to 1.0 and 0.5, not to the ordered pair.
        QCOMPARE(window->view().selection().first, a);
        QCOMPARE(window->view().selection().second, b);
        // The cursor goes to the selection's start, not to where it was: the split row began with
        // it at 2 s and ends at 0.
        QCOMPARE(window->view().cursor(), a);
        // Cleared so that the checks after the redo cannot pass on what the undo left behind.
        window->view().set_selection(0, 0);
        window->run(Command::Redo);
        QVERIFY(state()["clips"] == after);
        // Redo restores the selection the edit was made with, not the one it produced: the move
        // row gives 2 to 4 s again, not 10 to 12.
        QCOMPARE(window->view().selection().first, a);
        QCOMPARE(window->view().selection().second, b);
    }

    void range_edits_need_a_selection_data() {
        QTest::addColumn<QString>("command");
        for (const char* command : {"delete", "copy", "trim", "move", "gain"})
            QTest::newRow(command) << u8(command);
    }

    void range_edits_need_a_selection() {
        QFETCH(QString, command);
        // Entirely after the end: limited to (duration, duration), so no selection.
        select(9.0, 12.0, 0.0);
        // A copy of the whole state, so later changes to the project do not reach it.
        const Json before = state();
        const test::ScriptedPrompts& boxes = script();
        const std::map<QString, std::function<void()>> commands{
            {u8("delete"), [this] { window->run(Command::Silence); }},
            {u8("copy"), [this] { window->run(Command::Copy); }},
            {u8("trim"), [this] { window->run(Command::Trim); }},
            {u8("move"), [this] { window->run(Command::Move); }},
            {u8("gain"), [this] { window->run(Command::Gain); }},
        };
        // run() lets the command's error out, as track_commands() shows; guarded() catches it and
        // puts it to the user as a message.
        guarded(window->prompts(), commands.at(command))();
        // The message, and no number dialog before it.
        QCOMPARE(int(boxes.asked.size()), 1);
        QVERIFY(boxes.asked[0].kind == test::Asked::Kind::Message);
        QCOMPARE(boxes.asked[0].text, NO_SELECTION);
        QVERIFY(state()["clips"] == before["clips"]);
        QVERIFY(window->project()->undo_stack().empty());
        // Removing has a button in the window, which must be disabled while there is no range to
        // remove.
        QVERIFY(!window->button(Command::RemoveClose)->isEnabled());
    }

    // A cut fills the clipboard and then removes the range. When it is refused, it must not have
    // replaced what an earlier copy put there.
    void cut_without_selection_keeps_the_clipboard() {
        select(2.0, 2.5, 0.0);
        window->run(Command::Copy);
        QCOMPARE(window->statusBar()->currentMessage(),
                 u8("Seleção copiada. Escolha uma posição e use Ctrl+V."));
        const Json copied = window->session().clipboard->portions;
        select(1.0, 1.0, 1.0);
        const Json before = state();
        const test::ScriptedPrompts& boxes = script();
        guarded(window->prompts(), [this] { window->run(Command::Cut); })();
        QCOMPARE(int(boxes.asked.size()), 1);
        QCOMPARE(boxes.asked[0].text, NO_SELECTION);
        QVERIFY(window->session().clipboard->portions == copied);
        // The length is kept beside the pieces, in frames: 2.0 to 2.5 s is 24000.
        QCOMPARE(window->session().clipboard->length, S / 2);
        QVERIFY(state()["clips"] == before["clips"]);
    }

    void paste() {
        select(2.0, 2.5, 0.0);
        window->run(Command::Copy);
        select(1.5, 1.5, 1.5);
        window->run(Command::Paste);
        // C is split at the cursor, its remainder pushed right by the clipboard's length, and
        // the piece fills the gap.
        compare_layout(clips_of(state(), tracks(0)), {{S, 0, S / 2, 1.0, u8("C")},
                                                      {3 * S / 2, S, S / 2},
                                                      {2 * S, S / 2, 3 * S / 2},
                                                      {9 * S / 2, 0, S, 1.0, u8("D")}});
        QCOMPARE(window->project()->undo_stack().back().label, u8("Colar seleção"));

        // Onto the other track, twice: the pieces are that track's, with fresh ids each time.
        window->view().select_track(1);
        // F ends at 4 s, so a cursor at 5 s pastes past the last clip of the track and nothing has
        // to move aside.
        select(0.0, 0.0, 5.0);
        window->run(Command::Paste);
        // The second paste lands half a second after the first, so pasting leaves the cursor at
        // the end of what it put down.
        window->run(Command::Paste);
        const std::vector<Json> second = clips_of(state(), tracks(1));
        // E, F and the two pieces.
        QCOMPARE(second.size(), std::size_t(4));
        QCOMPARE(frames_of(second[2]["at"]), 5 * S);
        QCOMPARE(frames_of(second[3]["at"]), 5 * S + S / 2);
        QVERIFY(second[2]["id"] != second[3]["id"]);
        // The piece still plays its source from one second in, wherever it is pasted.
        QCOMPARE(frames_of(second[2]["offset"]), S);
        // Three pastes are three steps; copying adds none.
        QCOMPARE(window->project()->undo_stack().size(), std::size_t(3));

        // A range without audio on the track still has a length: pasting it opens a silent gap.
        window->view().select_track(0);
        // After the first paste C's remainder ends at 3.5 s and D starts at 4.5 s, so this range
        // lies in the gap between them.
        select(3.5, 4.0, 0.0);
        window->run(Command::Copy);
        QVERIFY(window->session().clipboard->portions.empty());
        select(4.4, 4.4, 4.4);
        window->run(Command::Paste);
        // The cursor at 4.4 s is ahead of D, so D moves from 4.5 to 5 s by the half second on the
        // clipboard.
        QCOMPARE(frames_of(clips_of(state(), tracks(0)).back()["at"]), 5 * S);
    }

    // Without anything copied, pasting returns quietly: no error reaches the test and no undo step
    // appears.
    void paste_without_clipboard_does_nothing() {
        select(1.5, 1.5, 1.5);
        window->run(Command::Paste);
        QVERIFY(window->project()->undo_stack().empty());
    }

    void move_rounds_halves_to_even_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<std::int64_t>("at");
        // At 44100 Hz a thousandth of a second is 44.1 frames, so these land on halves.
        QTest::newRow("220.5 goes down to 220") << 0.005 << std::int64_t(220);
        // Both rows are needed: rounding halves up would turn 220.5 into 221, and cutting the
        // fraction off would turn 661.5 into 661.
        QTest::newRow("661.5 goes up to 662") << 0.015 << std::int64_t(662);
    }

    void move_rounds_halves_to_even() {
        QFETCH(double, seconds);
        QFETCH(std::int64_t, at);
        // The clips keep their frame numbers, so the same frames now stand for other times: C
        // starts at 48000, which is no longer 1 s.
        state()["rate"] = 44100;
        window->project()->save();
        select(2.0, 4.0, 0.0);
        script().answer(seconds);
        window->run(Command::Move);
        // C's part from 88200 (2 s) to its end at 144000.
        const std::vector<Json> moved = clips_of(state(), tracks(0));
        // So close to the start, the moved piece comes first in time, ahead of what is left of C.
        QCOMPARE(frames_of(moved[0]["at"]), at);
        // The range starts 40200 frames into C (88200 - 48000), and that becomes the piece's
        // offset.
        QCOMPARE(frames_of(moved[0]["offset"]), std::int64_t(88200 - S));
        // The range reaches to 176400, but C ends at 144000, so the piece is 55800 frames long.
        QCOMPARE(frames_of(moved[0]["length"]), std::int64_t(144000 - 88200));
        // The selection takes the seconds as typed, not the rounded frame turned back into
        // seconds.
        QCOMPARE(window->view().selection().first, seconds);
        QCOMPARE(window->view().selection().second, seconds + 2.0);
    }

    void select_all_and_zoom() {
        window->run(Command::SelectAll);
        QCOMPARE(window->view().selection().first, 0.0);
        // D ends last, at 5 s, and gives the project its length, although the marker list and the
        // second track end earlier.
        QCOMPARE(window->view().selection().second, 5.0);
        // The timeline widget must hold the same end as the view, not just show the old one.
        QCOMPARE(window->widgets().timeline->b(), 5.0);

        select(2.0, 2.1, 0.0);
        window->run(Command::ZoomSelection);
        QCOMPARE(window->view().shown().first, 2.0);
        // A selection of 0.1 s is widened to a quarter of a second, the least the zoom shows here;
        // the one of 2 s below is shown at exactly its own length.
        QCOMPARE(window->view().shown().second, 0.25);
        select(1.0, 3.0, 0.0);
        window->run(Command::ZoomSelection);
        QCOMPARE(window->view().shown().second, 2.0);
        select(3.0, 3.0, 0.0);
        window->run(Command::ZoomSelection);
        // An empty selection gives nothing to zoom to, so the view stays where the zoom before
        // left it.
        QCOMPARE(window->view().shown().first, 1.0);
        // Selecting and zooming change the view and not the project, so they leave no undo step.
        QVERIFY(window->project()->undo_stack().empty());
    }

    void track_commands() {
        window->run(Command::AddTrack);
        // The default name carries the new track's number, the third here, and the new track
        // becomes the selected one.
        QCOMPARE(tracks(2)["name"].get<std::string>(), std::string("Faixa 3"));
        QCOMPARE(window->widgets().timeline->selected_track(), 2);
        QCOMPARE(window->project()->undo_stack().back().label, u8("Adicionar faixa"));

        test::ScriptedPrompts& dialogs = script();
        // Two answers for two renames: the first is stored without the blanks around it, the
        // second is nothing but blanks and must be refused.
        dialogs.answer(u8("  Trilha  ")).answer(u8("   "));
        window->run(Command::RenameTrack);
        QCOMPARE(dialogs.asked[0].title, u8("Renomear faixa"));
        QCOMPARE(dialogs.asked[0].text, u8("Nome da faixa:"));
        // The prompt opens with the current name filled in.
        QCOMPARE(dialogs.asked[0].value, u8("Faixa 3"));
        QCOMPARE(tracks(2)["name"].get<std::string>(), std::string("Trilha"));
        // Counted after the accepted rename, so that the refused one can be shown to add no step.
        const std::size_t steps = window->project()->undo_stack().size();
        window->run(Command::RenameTrack); // blanks only
        QCOMPARE(tracks(2)["name"].get<std::string>(), std::string("Trilha"));
        QCOMPARE(window->project()->undo_stack().size(), steps);

        // Removing the last track selects the new last one; its clips go, markers stay.
        window->view().select_track(1);
        window->run(Command::RemoveTrack);
        QCOMPARE(state()["tracks"].size(), std::size_t(2));
        // The former third track has moved up to index 1, so the selection keeps its index; after
        // the next removal that index is gone and it falls back to 0.
        QCOMPARE(window->widgets().timeline->selected_track(), 1);
        window->run(Command::RemoveTrack);
        QCOMPARE(window->widgets().timeline->selected_track(), 0);
        QCOMPARE(window->widgets().track_list->currentRow(), 0);
        // C and D remain: E and F went with the second track.
        QCOMPARE(state()["clips"].size(), std::size_t(2));
        QCOMPARE(state()["markers"].size(), std::size_t(2));
        QCOMPARE(window->project()->undo_stack().back().label, u8("Remover faixa"));
        // Called without guarded(), so the error comes out here and its message can be read. If
        // nothing is thrown, QFAIL ends the test.
        try {
            window->run(Command::RemoveTrack);
            QFAIL("the only track was removed");
        } catch (const ValidationError& error) {
            QCOMPARE(error.message(), u8("Mantenha ao menos uma faixa no projeto."));
        }
    }

    void track_controls_data() {
        QTest::addColumn<double>("gain"); // stored
        QTest::addColumn<double>("pan");  // stored
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<double>("gain_after");
        QTest::addColumn<double>("pan_after");
        // 0.5 is -6.0206 dB. Reading the rounded -6.02 back would store about 0.50003, a change
        // the user did not make.
        QTest::newRow("leaving -6.02 dB untouched") << 0.5 << 0.0 << u8("") << false << 0.5 << 0.0;
        QTest::newRow("leaving a pan of 0.333 untouched")
            << 1.0 << 0.333 << u8("") << false << 1.0 << 0.333;
        QTest::newRow("only mute changes") << 0.5 << 0.333 << u8("mute") << true << 0.5 << 0.333;
        // A gain of 0 has no value in decibels, so the box shows its lowest one. Reading that back
        // would give 0.001 and make a silent track faintly audible.
        QTest::newRow("a gain of 0 shown as -60 dB stays 0")
            << 0.0 << 0.0 << u8("solo") << true << 0.0 << 0.0;
        // -12 dB is 10^(-12 / 20) = 0.25118864.
        QTest::newRow("a new gain") << 0.5 << 0.0 << u8("gain") << true << 0.25118864 << 0.0;
        QTest::newRow("a new pan") << 0.5 << 0.0 << u8("pan") << true << 0.5 << -0.5;
    }

    void track_controls() {
        QFETCH(double, gain);
        QFETCH(double, pan);
        QFETCH(QString, change);
        QFETCH(bool, recorded);
        QFETCH(double, gain_after);
        QFETCH(double, pan_after);
        state()["tracks"][0]["gain"] = gain;
        state()["tracks"][0]["pan"] = pan;
        window->project()->save();
        window->view().select_track(0);
        if (change == u8("mute"))
            window->widgets().mute->setChecked(true);
        else if (change == u8("solo"))
            window->widgets().solo->setChecked(true);
        else if (change == u8("gain"))
            window->widgets().track_gain->setValue(-12);
        else if (change == u8("pan"))
            window->widgets().pan->setValue(-0.5);
        // Run for the rows without a change too: the command must notice that nothing differs and
        // record no step.
        window->run(Command::TrackControls);
        QCOMPARE(window->project()->undo_stack().size(), std::size_t(recorded ? 1 : 0));
        if (recorded)
            QCOMPARE(window->project()->undo_stack().back().label, u8("Ajustar faixa"));
        // Read again after the command, not held from before it.
        const Json& track = tracks(0);
        QVERIFY(std::abs(number_of(track["gain"]) - gain_after) < 1e-6);
        QCOMPARE(number_of(track["pan"]), pan_after);
        if (!recorded)
            QCOMPARE(number_of(track["gain"]), gain); // exactly, not read back from the box
        // These two are false in every row but their own, so a change to one control must not
        // switch another.
        QCOMPARE(track["mute"].get<bool>(), change == u8("mute"));
        QCOMPARE(track["solo"].get<bool>(), change == u8("solo"));
    }

    void background_controls_data() {
        QTest::addColumn<QString>("stored"); // members of the track before, as JSON
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("after"); // the members after, absent ones left out
        QTest::addColumn<int>("shown");     // the intensity's item before the change
        // A track without these members counts as no background track, and the intensity's list
        // stands at item 1.
        QTest::newRow("ticking the box")
            << u8("{}") << u8("tick") << u8(R"({"background":true})") << 1;
        // Unticking stores false; the member is not removed.
        QTest::newRow("unticking the box")
            << u8(R"({"background":true})") << u8("tick") << u8(R"({"background":false})") << 1;
        // A chosen intensity is stored as a number with a fraction, 18.0, and not as the text in
        // the list.
        QTest::newRow("choosing 18 dB") << u8(R"({"background":true})") << u8("18 dB")
                                        << u8(R"({"background":true,"duck_db":18.0})") << 1;
        // 16 must come out as the same whole number: what the list shows in its place must not be
        // written back because mute was clicked.
        QTest::newRow("an intensity the box lacks stays while another control changes")
            << u8(R"({"background":true,"duck_db":16})") << u8("mute")
            << u8(R"({"background":true,"duck_db":16})") << 2;
        QTest::newRow("a damaged intensity shows 12 dB and stays")
            << u8(R"({"background":true,"duck_db":"alto"})") << u8("mute")
            << u8(R"({"background":true,"duck_db":"alto"})") << 1;
    }

    // Runs one row: put the members in the track, compare what the controls show, change one
    // control as a user would, then compare the state, the file and the result of an undo.
    void background_controls() {
        QFETCH(QString, stored);
        QFETCH(QString, change);
        QFETCH(QString, after);
        QFETCH(int, shown);
        Json& track = state()["tracks"][0];
        // A member that no control here touches; the edit has to carry it along unchanged.
        track["cor"] = "azul";
        const Json members = parse_json(stored.toStdString());
        for (const auto& [key, value] : members.items())
            track[key] = value;
        window->project()->save();
        window->view().refresh();
        // A copy, because the reference above follows the live track.
        const Json before = track;
        const WindowWidgets& w = window->widgets();
        QCOMPARE(w.background->isChecked(), TrackView(track).background());
        // The intensity can be chosen only while the track is a background track.
        QCOMPARE(w.duck->isEnabled(), TrackView(track).background());
        QCOMPARE(w.duck->currentIndex(), shown);

        if (change == u8("tick")) {
            w.background->click();
        } else if (change == u8("mute")) {
            w.mute->click();
        } else {
            w.duck->setCurrentIndex(w.duck->findText(change));
            // Setting the index from code does not emit activated(), which Qt keeps for a user's
            // choice, so the signal is sent by hand.
            emit w.duck->activated(w.duck->currentIndex());
        }
        QCOMPARE(window->project()->undo_stack().size(), std::size_t(1));
        QCOMPARE(window->project()->undo_stack().back().label, u8("Ajustar faixa"));
        // Fetched again, since the edit may have replaced the object the earlier reference names.
        const Json& edited = tracks(0);
        const Json expected = parse_json(after.toStdString());
        // Compared as text, because 16 and 16.0 are equal as numbers. An absent member becomes an
        // empty string, which no stored value gives.
        for (const char* key : {"background", "duck_db"})
            QCOMPARE(edited.contains(key) ? edited[key].dump() : std::string(),
                     expected.contains(key) ? expected[key].dump() : std::string());
        QCOMPARE(edited["cor"].dump(), std::string(R"("azul")"));
        QCOMPARE(w.duck->isEnabled(), TrackView(edited).background());
        // What the file holds opens as it was edited.
        const ProjectState opened = Project::validate_file(window->project()->path());
        QCOMPARE(opened["tracks"][0].dump(), edited.dump());

        window->run(Command::Undo);
        QCOMPARE(tracks(0).dump(), before.dump());
        QCOMPARE(w.background->isChecked(), TrackView(before).background());
        // The control has to follow the undo as well as the state.
        QCOMPARE(w.duck->currentIndex(), shown);
    }

    void markers() {
        // 95 s with a 30 s view: the marker lands a fifth of the way in.
        state()["markers"].push_back(Json{{"at", 95 * S}, {"name", "Erro"}});
        window->project()->save();
        window->view().refresh();
        // Sets the width of the view to 30 s and leaves its start alone, so the jump below has a
        // known span to work with.
        window->view().show_span(window->view().shown().first, 30);
        QListWidgetItem* far = window->widgets().markers->item(2);
        // The list's signal is sent directly, with the item of the marker at 95 s.
        emit window->widgets().markers->itemDoubleClicked(far);
        QCOMPARE(window->view().cursor(), 95.0);
        QCOMPARE(window->view().selection().first, 95.0);
        QCOMPARE(window->view().selection().second, 95.0);
        // 95 - 30 / 5 = 89.
        QCOMPARE(window->view().shown().first, 89.0);

        // Two markers named "Erro": the one of the item goes.
        window->widgets().markers->setCurrentRow(2);
        window->run(Command::RemoveMarker);
        // Removal goes by the chosen item and not by its name: the marker at 3.5 s has the same
        // name and must be the one left.
        QCOMPARE(state()["markers"].size(), std::size_t(2));
        QCOMPARE(frames_of(state()["markers"][1]["at"]), 7 * S / 2);
        QCOMPARE(window->project()->undo_stack().back().label, u8("Remover marcador"));

        test::ScriptedPrompts& dialogs = script();
        // The blanks around the name are dropped before it is stored.
        dialogs.answer(u8(" Abertura "));
        window->widgets().markers->setCurrentRow(0);
        window->run(Command::RenameMarker);
        QCOMPARE(dialogs.asked[0].title, u8("Renomear marcador"));
        QCOMPARE(dialogs.asked[0].text, u8("Nome:"));
        QCOMPARE(dialogs.asked[0].value, u8("Início"));
        QCOMPARE(state()["markers"][0]["name"].get<std::string>(), std::string("Abertura"));
        QCOMPARE(window->project()->undo_stack().back().label, u8("Renomear marcador"));

        window->widgets().markers->setCurrentRow(-1);
        window->run(Command::RemoveMarker);
        // With no item chosen, removing does nothing, unlike renaming below.
        QCOMPARE(state()["markers"].size(), std::size_t(2));
        // With none chosen the entry still asks: for the marker nearest the cursor (at 95 s,
        // past the later one).
        dialogs.cancel();
        window->run(Command::RenameMarker);
        QCOMPARE(int(dialogs.asked.size()), 2);
        QCOMPARE(dialogs.asked[1].value,
                 QString::fromStdString(state()["markers"][1]["name"].get<std::string>()));

        // A double-click on a marker's label renames that one, in the simple mode too.
        window->widgets().timeline->fit();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // repaint() paints at once instead of posting a request, so the labels read on the next
        // line belong to the view just set.
        window->widgets().timeline->repaint();
        const auto& labels = window->widgets().timeline->marker_labels();
        QVERIFY(!labels.empty());
        dialogs.answer(u8("Boas-vindas"));
        QTest::mouseDClick(window->widgets().timeline, Qt::LeftButton, {},
                           labels.front().second.center());
        // Waits, as the prompt may open after the double-click has been delivered.
        QTRY_COMPARE(int(dialogs.asked.size()), 3);
        QCOMPARE(dialogs.asked[2].value, u8("Abertura"));
        QCOMPARE(state()["markers"][0]["name"].get<std::string>(), std::string("Boas-vindas"));
    }

    void entries_reach_their_commands_data() {
        // The second column is the label of the undo step, which shows which command the entry
        // really ran. Two entries may share one: cutting and removing do.
        QTest::addColumn<QString>("entry"); // a menu entry or a button
        QTest::addColumn<QString>("label");
        const std::pair<const char*, const char*> rows[] = {
            {"Excluir e fechar espaço na faixa", "Excluir e fechar espaço"},
            {"Excluir mantendo espaço / silenciar", "Silenciar trecho"},
            {"Recortar seleção", "Excluir e fechar espaço"},
            {"Colar no cursor", "Colar seleção"},
            {"Dividir no cursor", "Dividir clipe"},
            {"Manter somente seleção na faixa", "Aparar faixa à seleção"},
            {"Inserir silêncio…", "Inserir silêncio"},
            {"Mover trecho selecionado…", "Mover seleção"},
            {"Ganho da seleção…", "Alterar ganho da seleção"},
            {"Remover faixa selecionada", "Remover faixa"},
            {"Renomear marcador…", "Renomear marcador"},
            {"Remover marcador selecionado", "Remover marcador"},
            {"Remover trecho", "Excluir e fechar espaço"},
            {"Deixar trecho sem som", "Silenciar trecho"},
            {"+ Faixa", "Adicionar faixa"},
            {"Renomear", "Renomear faixa"},
        };
        for (const auto& [entry, label] : rows)
            QTest::newRow(entry) << u8(entry) << u8(label);
    }

    // Finds the entry by its visible text, first in the Edit menu and then among the buttons, sets
    // it off and reads the undo history to see what ran.
    void entries_reach_their_commands() {
        QFETCH(QString, entry);
        QFETCH(QString, label);
        // Prepares what the different commands need at once: a range, a cursor inside C, a filled
        // clipboard and a chosen marker.
        select(2.0, 2.5, 1.5);
        window->run(Command::Copy);
        window->widgets().markers->setCurrentRow(0);
        test::ModalDriver dialogs;
        dialogs.then([](QWidget* widget) {
            // One callback serves both kinds of prompt. 1.0 is accepted by all three number
            // dialogs and changes something in each: a second of silence, a move to 1 s, or 1 dB
            // more.
            if (auto* number = widget->findChild<QDoubleSpinBox*>(u8("numberPromptBox"))) {
                number->setValue(1.0);
                qobject_cast<QDialog*>(widget)->accept();
                return;
            }
            auto* dialog = qobject_cast<QInputDialog*>(widget);
            QVERIFY(dialog);
            // Differs from the names in the project, so that a rename is a real change and leaves
            // a step.
            dialog->setTextValue(u8("Outro nome"));
            dialog->accept();
        });
        QAction* action = nullptr;
        // Rows of other menus are passed over, so a text that is also used elsewhere does not lead
        // to the wrong action.
        for (const CommandRow& row : command_table())
            if (row.menu == Menu::Edit && u8(row.text) == entry)
                action = window->action(row.id);
        if (action) {
            action->trigger();
        } else {
            QPushButton* button = nullptr;
            for (QPushButton* candidate : window->findChildren<QPushButton*>())
                if (plain_text(candidate->text()) == entry)
                    button = candidate;
            QVERIFY(button);
            button->click();
        }
        // Exactly one step: the copy made above adds none, and an entry wired to two commands
        // would add two.
        QTRY_COMPARE(window->project()->undo_stack().size(), std::size_t(1));
        QCOMPARE(window->project()->undo_stack().back().label, label);
    }

    void dialogs_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("label");
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("minimum");
        QTest::addColumn<double>("maximum");
        QTest::addColumn<int>("decimals");
        QTest::newRow("insert silence") << u8("insert_silence") << u8("Inserir silêncio")
                                        << u8("Duração em segundos:") << 1.0 << 0.01 << 3600.0 << 3;
        // The default of 2.0 is the start of the selection that dialogs() makes, so accepting it
        // as it stands would move nothing.
        QTest::newRow("move") << u8("move") << u8("Mover seleção")
                              << u8("Nova posição inicial (s):") << 2.0 << 0.0 << 86400.0 << 3;
        // The one row with a negative minimum, and so the one in which the minus sign check of
        // dialogs() has something to find.
        QTest::newRow("gain") << u8("gain") << u8("Ganho da seleção") << u8("Ajuste em dB:") << 0.0
                              << -60.0 << 24.0 << 1;
    }

    void dialogs() {
        QFETCH(QString, command);
        QFETCH(QString, title);
        QFETCH(QString, label);
        QFETCH(double, value);
        QFETCH(double, minimum);
        QFETCH(double, maximum);
        QFETCH(int, decimals);
        select(2.0, 2.5, 1.0);
        // The whole state is copied, so a cancelled dialog is shown to change nothing at all, not
        // just no clip.
        const Json before = state();
        test::ModalDriver dialogs;
        dialogs.then([&](QWidget* widget) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), title);
            auto* box = dialog->findChild<QDoubleSpinBox*>(u8("numberPromptBox"));
            QVERIFY(box);
            QCOMPARE(dialog->findChild<QLabel*>()->text(), label);
            QCOMPARE(box->value(), value);
            QCOMPARE(box->minimum(), minimum);
            QCOMPARE(box->maximum(), maximum);
            QCOMPARE(box->decimals(), decimals);
            // The same minus sign and comma as every other number the window shows.
            box->setValue(minimum);
            QVERIFY(!box->text().contains(u'-'));
            dialog->reject(); // cancel changes nothing
        });
        const std::map<QString, std::function<void()>> commands{
            {u8("insert_silence"), [this] { window->run(Command::InsertSilence); }},
            {u8("move"), [this] { window->run(Command::Move); }},
            {u8("gain"), [this] { window->run(Command::Gain); }},
        };
        commands.at(command)();
        // Shows that the callback ran: without this, a command that opened no dialog would pass
        // the checks below.
        QCOMPARE(dialogs.seen(), 1);
        QVERIFY(state() == before);
        QVERIFY(window->project()->undo_stack().empty());
    }

    // The two states in which editing is refused: a countdown before a recording, and playback.
    void busy_or_playing_comes_first_data() {
        QTest::addColumn<bool>("playing");
        QTest::newRow("counting down") << false;
        QTest::newRow("playing") << true;
    }

    void busy_or_playing_comes_first() {
        QFETCH(bool, playing);
        select(9.0, 12.0, 1.5); // no selection: a guard after the selection check would show it
        // Gives Paste something to do, so that it is the guard that stops it and not an empty
        // clipboard.
        window->session().clipboard = Clipboard{Json::array(), S};
        const std::size_t opened = layer->streams().size();
        if (playing) {
            // Set before Play and lifted after the checks, so that playback is still going while
            // the commands are tried.
            layer->set_write_limit(0);
            window->run(Command::Play);
            QVERIFY(window->transport().player());
        } else {
            window->transport().start_countdown(100);
        }
        const Json before = state();
        const test::ScriptedPrompts& boxes = script();
        // Each command goes through guarded(), so an error raised behind the guard would show up
        // as a message in the list checked below.
        for (const auto& command : std::vector<std::function<void()>>{
                 [this] { window->run(Command::RemoveClose); }, [this] { window->run(Command::Silence); },
                 [this] { window->run(Command::Cut); }, [this] { window->run(Command::Copy); },
                 [this] { window->run(Command::Paste); }, [this] { window->run(Command::Split); },
                 [this] { window->run(Command::Trim); }, [this] { window->run(Command::InsertSilence); },
                 [this] { window->run(Command::Move); }, [this] { window->run(Command::Gain); },
                 [this] { window->run(Command::AddTrack); }, [this] { window->run(Command::RenameTrack); },
                 [this] { window->run(Command::RemoveTrack); }, [this] { window->run(Command::TrackControls); },
                 [this] { window->run(Command::Undo); }, [this] { window->run(Command::RemoveMarker); },
                 [this] { window->run(Command::RenameMarker); }, [this] { window->run(Command::SelectAll); }})
            guarded(window->prompts(), command)();
        window->widgets().markers->setCurrentRow(0);
        window->widgets().markers->setCurrentRow(0);
        // Without the guard this would move the cursor from 1.5 s to the first marker at 1 s.
        window->run(Command::JumpMarker);
        // The guard refuses silently: neither a message about the missing selection nor a prompt
        // may appear.
        QVERIFY(boxes.asked.empty());
        QVERIFY(state() == before);
        // Selecting the whole project would have brought the end to 5 s.
        QCOMPARE(window->view().selection().second, 12.0);
        QCOMPARE(window->view().cursor(), 1.5);
        if (playing) {
            QTRY_COMPARE(layer->streams().size(), opened + 1); // opened on the player's thread
            // Lets the stream take audio again before the stop, so the player is not stopped while
            // held.
            layer->last_stream()->set_write_limit(-1);
            window->run(Command::Stop);
        }
        window->transport().cancel_countdown();
    }
};

VESK_WINDOW_TEST_MAIN(EditingTest)

#include "test_editing.moc"
