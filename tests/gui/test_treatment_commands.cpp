// The window's voice treatment and silence removal against the real ffmpeg and real project
// files: what is treated and replaced, the previews through the window's player, one undo step,
// failures and cancellations changing nothing; silences found, reviewed and removed on the
// selected track only.
#include "window_fixture.h"

#include "dialogs/effects_dialog.h"
#include "project/errors.h"
#include "commands/export_steps.h"
#include "window/main_window.h"
#include "audio/player.h"
#include "project/project.h"
#include "dialogs/silence_review.h"
#include "widgets/stamp.h"
#include "widgets/timeline.h"
#include "audio/treatment.h"
#include "support/u8.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cmath>
#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

// Frames in one second. Clip positions, lengths and player bounds here are counted in frames, so 3
// * S is 144000 frames, while the view's selection and cursor take seconds as doubles.
constexpr std::int64_t S = 48000;

// Peak of the absolute sample values over the whole buffer, whatever channel a sample belongs to;
// an empty buffer gives 0.
float largest(const AudioBuffer& audio) {
    float peak = 0;
    for (float s : audio.samples)
        peak = std::max(peak, std::fabs(s));
    return peak;
}

} // namespace

// Every test works on two tracks: the first is selected and is the command's target, the second is
// a bystander. The effects dialog and the silence review are modal, so what happens inside them is
// queued on a ModalDriver before the command runs; results are checked once the dialog has closed
// and idle() reports the window's work done.
class TreatmentCommandsTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    Project& project() { return *window->project(); }
    // Looks the id up in the current state by position, so the answer follows the track order at
    // the moment of the call.
    std::string track(int index) {
        return project().state()["tracks"][std::size_t(index)]["id"].get<std::string>();
    }
    // Keeps the event loop turning while it waits, so that the work can finish and report back. It
    // gives false after 60 s rather than failing by itself, so callers wrap it in QVERIFY.
    bool idle() {
        return QTest::qWaitFor([this] { return !window->view().busy(); }, 60000);
    }
    // The dialog listens to the stretch as it opens: its answer comes before anything else.
    static bool listened(EffectsDialog* dialog) {
        return QTest::qWaitFor([dialog] { return !dialog->listening(); }, 60000);
    }
    // Returns copies in the order of the state's clip list, which stay valid when a later command
    // changes the project.
    std::vector<Json> clips_on(const std::string& id) {
        std::vector<Json> found;
        for (const Json& clip : project().state()["clips"])
            if (clip["track"] == id)
                found.push_back(clip);
        return found;
    }

private slots:
    // Qt Test calls this before each test and each data row, so no row sees clips or undo steps
    // left by another.
    void init() {
        layer->set_devices({{u8("Microfone de teste"), 0, 2, 0}, {u8("Saída de teste"), 0, 0, 2}},
                           {{u8("Teste")}}, {0, 1});
        open(false);
        // The tests need track(1) to exist as the bystander. Selecting track 0 afterwards makes
        // the first track the target, wherever adding one left the selection.
        window->run(Command::AddTrack);
        window->view().select_track(0);
    }
    // Qt Test runs this even when a check has ended the test early, so the window is closed before
    // the next init().
    void cleanup() { close(); }

    // Sets up the two ways a target could go unheard, its own mute and a solo elsewhere. The
    // result must unmute the target, mute the other track and drop the solo, since a solo left on
    // would still win over the target.
    void preview_hears_only_the_target_track() {
        ProjectState state = project().state();
        state["tracks"][0]["mute"] = true;
        state["tracks"][1]["solo"] = true;
        const ProjectState heard = preview_state(state, track(0));
        QCOMPARE(heard["tracks"][0]["mute"].get<bool>(), false);
        QCOMPARE(heard["tracks"][1]["mute"].get<bool>(), true);
        QCOMPARE(heard["tracks"][1]["solo"].get<bool>(), false);
        // The isolation comes from the mute flags alone; the clips of the other tracks stay in the
        // state.
        QVERIFY(heard["clips"] == state["clips"]);
    }

    void nothing_to_treat() {
        const test::ScriptedPrompts& boxes = script();
        // guarded() wraps the command with the window's prompts and the trailing call runs it at
        // once; the refusal must reach the user as exactly one box.
        guarded(window->prompts(), [this] { window->run(Command::Effects); })();
        QCOMPARE(int(boxes.asked.size()), 1);
        QCOMPARE(boxes.asked[0].text, u8("Grave ou importe um áudio antes de aplicar tratamento."));
    }

    void treatment_replaces_the_stretch_data() {
        QTest::addColumn<bool>("selection");
        QTest::addColumn<QString>("effect"); // "volume" or "highpass"
        QTest::newRow("a selection, 6 dB down") << true << u8("volume");
        QTest::newRow("no selection: the whole project, 6 dB down") << false << u8("volume");
        QTest::newRow("a high-pass takes a 40 Hz hum away") << false << u8("highpass");
    }
    // Applies a single known filter, then checks four things: where the new clip lies, that the
    // rest of the track is still covered, how loud the new audio is, and that one undo brings the
    // old clips back.
    void treatment_replaces_the_stretch() {
        QFETCH(bool, selection);
        QFETCH(QString, effect);
        const bool hum = effect == u8("highpass");
        if (hum)
            test::add_source_clip(project(), track(0), 0, test::sine(4 * S, 1, 40, S, 0.5));
        else
            test::add_source_clip(project(), track(0), 0, 4 * S, 0.5f);
        // Lies over the same seconds as the target clip, so a treatment that ignored the track
        // would change it. Its JSON is kept to compare field by field.
        const Json other = test::add_source_clip(project(), track(1), 0, 4 * S, 0.5f);
        // The clips were put straight into the project, so the view has to be refreshed before the
        // selection is made on it.
        window->view().refresh();
        window->view().select_track(0);
        // Equal ends make an empty selection, which the command takes as the whole project.
        window->view().set_selection(selection ? 1.0 : 0.0, selection ? 3.0 : 0.0);
        const Json before = project().state()["clips"];

        QString note;
        test::ModalDriver dialogs;
        // Queued before the button is clicked: while the modal dialog is open, the lines after the
        // click do not run.
        dialogs.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<EffectsDialog*>(modal);
            QVERIFY(dialog);
            QVERIFY(listened(dialog));
            // Clears what the automatic choice put in, so that the chain holds only the one filter
            // set next and can be compared as an exact string.
            dialog->reset();
            if (hum)
                dialog->highpass()->setChecked(true);
            else
                dialog->gain()->setValue(-6.0);
            // Read before Apply, because the dialog is only used while this step runs.
            note = dialog->filters();
            dialog->apply_button()->click();
        });
        window->button(Command::Effects)->click();
        QVERIFY(idle());
        QCOMPARE(note, hum ? u8("highpass=f=80") : u8("volume=-6.0dB"));

        // With the selection the stretch is frames 48000 to 144000; without it, 0 to 192000.
        const std::int64_t start = selection ? S : 0;
        const std::int64_t end = selection ? 3 * S : 4 * S;
        // Points into the live state, so it may be used only until the next change to the clips;
        // the uses below all come before the undo.
        const Json* treated = nullptr;
        std::int64_t covered = 0;
        for (const Json& clip : project().state()["clips"]) {
            if (clip["track"] != track(0))
                continue;
            // With a selection the sum is 1 s before, 2 s treated and 1 s after, 4 s in all;
            // without one, the treated clip alone makes up the 4 s.
            covered += frames_of(clip["length"]);
            if (clip["name"] == "Voz tratada")
                treated = &clip;
        }
        QVERIFY(treated);
        QCOMPARE(frames_of((*treated)["at"]), start);
        QCOMPARE(frames_of((*treated)["length"]), end - start);
        QCOMPARE(covered, 4 * S); // the rest of the track stays around the treated stretch
        QVERIFY(clips_on(track(1)).front() == other);
        // Leaves out half a second at each end, where a filter is still settling. For the 2 s
        // selection that reads 48000 frames starting at frame 24000 of the treated source.
        const AudioBuffer audio =
            project().read_source((*treated)["source"].get<std::string>(), S / 2, end - start - S);
        // The hum lies an octave below the 80 Hz corner. With ffmpeg's default two poles it drops
        // to about a quarter, from 0.5 to near 0.12, well under the limit. For the volume, -6 dB
        // is a factor of about 0.501, so 0.5 becomes about 0.251.
        if (hum)
            QVERIFY2(largest(audio) < 0.25f, qPrintable(QString::number(largest(audio))));
        else
            QVERIFY2(std::fabs(largest(audio) - 0.5f * std::pow(10.0f, -6.0f / 20)) < 0.01f,
                     qPrintable(QString::number(largest(audio))));
        QCOMPARE(project().undo_stack().back().label, u8("Aplicar tratamento de voz"));
        // A single undo has to restore the clips exactly, which shows that the split and the
        // replacement were stored as one step.
        window->run(Command::Undo);
        QVERIFY(project().state()["clips"] == before);
    }

    // The dialog opens on "Automático": it listens to the stretch, says what it found, and the
    // treatment it chose leaves the stretch at the target loudness, the same length.
    void automatic_listens_and_treats() {
        // At an amplitude of 0.05 the tone is far too quiet: the 0.175 expected below is 3.5 times
        // as much, about 11 dB of gain, so audio left untreated would fail the check.
        test::add_source_clip(project(), track(0), 0, test::sine(6 * S, 1, 220, S, 0.05));
        window->view().refresh();
        window->view().select_track(0);
        QString note, chain;
        test::ModalDriver dialogs;
        dialogs.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<EffectsDialog*>(modal);
            QVERIFY(dialog);
            // Compares the list index with the enum value, so the order of the presets in the box
            // and in the enum must agree.
            QCOMPARE(dialog->preset()->currentIndex(), int(EffectsDialog::Automatic));
            QVERIFY(listened(dialog));
            // The note and the chain depend on what the listening found, so they are read only
            // after it has ended.
            note = dialog->preset_note()->text();
            chain = dialog->filters();
            dialog->apply_button()->click();
        });
        window->run(Command::Effects);
        QVERIFY(idle());
        QCOMPARE(note, u8("Sua gravação está limpa: vamos só ajustar o volume."));
        // Only the start of the chain is fixed here; the limiter's numbers may change without
        // breaking the test.
        QVERIFY2(chain.startsWith(u8("VESK_LOUDNESS,alimiter=")), qPrintable(chain));
        const std::vector<Json> clips = clips_on(track(0));
        QCOMPARE(clips.size(), std::size_t(1));
        QCOMPARE(clips[0]["name"].get<std::string>(), std::string("Voz tratada"));
        QCOMPARE(frames_of(clips[0]["length"]), 6 * S);
        const AudioBuffer audio =
            project().read_source(clips[0]["source"].get<std::string>(), 0, 6 * S);
        // A steady 220 Hz tone on both channels at -16 LUFS has an amplitude near 0.175.
        QVERIFY2(std::fabs(largest(audio) - 0.175f) < 0.01f,
                 qPrintable(QString::number(largest(audio))));
    }

    void original_preview_data() {
        QTest::addColumn<int>("seconds"); // of the stretch
        QTest::addColumn<int>("heard");
        // The two rows lie on either side of the ten second cap: a longer stretch is cut to 10 s,
        // a shorter one is played to its own end.
        QTest::newRow("3 minutes: the first 10 s") << 180 << 10;
        QTest::newRow("4 seconds: all of it") << 4 << 4;
    }
    void original_preview() {
        QFETCH(int, seconds);
        QFETCH(int, heard);
        // The clips run past the stretch on both sides. For 4 seconds they last 6 s and the
        // selection covers 1 s to 5 s, so a preview that played the whole project would show wrong
        // bounds.
        test::add_source_clip(project(), track(0), 0, std::int64_t(seconds + 2) * S, 0.5f);
        test::add_source_clip(project(), track(1), 0, std::int64_t(seconds + 2) * S, 0.5f);
        project().state()["tracks"][0]["mute"] = true; // muted, and still heard in the preview
        project().save();
        window->view().refresh();
        window->view().select_track(0);
        window->view().set_selection(1.0, 1.0 + seconds);
        // The whole state is kept, not just the clips, because the preview changes mutes and none
        // of that may leak into the project.
        const Json before = project().state();
        // Set on the last line of the step. A failed check inside the lambda returns only from the
        // lambda, so this tells the test that the step ran to its end.
        bool stopped_on_close = false;
        test::ModalDriver dialogs;
        dialogs.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<EffectsDialog*>(modal);
            QVERIFY(dialog);
            QVERIFY(listened(dialog));
            dialog->original_button()->click();
            Player* player = window->transport().player();
            QVERIFY(player);
            // Checked before any event runs: the tick is what ends a player.
            QCOMPARE(player->end(), S + std::int64_t(heard) * S);
            // The original is played at its own place in the project, from frame 48000; with the
            // ten second cap it ends at 528000, and in the 4 second row at 240000.
            QCOMPARE(player->loop_start(), S);
            // The player holds a state of its own with the mutes turned round, while the project
            // still has the first track muted.
            QCOMPARE(player->state()["tracks"][0]["mute"].get<bool>(), false);
            QCOMPARE(player->state()["tracks"][1]["mute"].get<bool>(), true);
            QVERIFY(dialog->isVisible());
            dialog->cancel_button()->click();
            stopped_on_close = true;
        });
        window->run(Command::Effects);
        QVERIFY(stopped_on_close);
        QVERIFY(!window->transport().player()); // closing the dialog stopped the preview
        QVERIFY(project().state() == before);
    }

    void treated_preview_plays_the_first_seconds() {
        test::add_source_clip(project(), track(0), 0, 12 * S, 0.5f);
        window->view().refresh();
        // Has to be set before the preview opens its stream, or the audio could be played out
        // before the checks look at the player.
        layer->set_write_limit(0);
        const std::size_t history = project().undo_stack().size();
        const Json clips = project().state()["clips"];
        test::ModalDriver dialogs;
        dialogs.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<EffectsDialog*>(modal);
            QVERIFY(dialog);
            QVERIFY(listened(dialog));
            dialog->reset();
            dialog->gain()->setValue(-6.0);
            // The device holds the preview's first write, so the player stays until released.
            const std::size_t opened = layer->streams().size();
            dialog->preview_button()->click();
            // Unlike the original, the treated preview must first be rendered, so the player
            // appears some time after the click.
            QTRY_VERIFY_WITH_TIMEOUT(window->transport().player(), 30000);
            Player* player = window->transport().player();
            // The rendered audio is played as a small project of its own: one clip at frame 0,
            // wherever the stretch lies in the real one.
            const Json& played = player->state()["clips"];
            QCOMPARE(played.size(), std::size_t(1));
            QCOMPARE(played[0]["name"].get<std::string>(), std::string("Prévia"));
            QCOMPARE(frames_of(played[0]["at"]), std::int64_t(0));
            QCOMPARE(player->end(), 10 * S); // ten seconds of the twelve
            QVERIFY(dialog->isVisible());
            QTRY_COMPARE(layer->streams().size(), opened + 1); // opened on the player's thread
            // Released only once the stream is known to exist; before that, last_stream() would
            // not be the preview's.
            layer->last_stream()->set_write_limit(-1);
            // The preview's positions are its copy's: the project's cursor and clock stay.
            QTRY_VERIFY(player->position() > 0);
            // The tick is run by hand while the player's position is already above zero, the
            // moment at which a position copied from the preview would replace the 3.0.
            window->commands().transport.tick();
            QCOMPARE(window->view().cursor(), 3.0);
            QCOMPARE(window->view().clock_text(), stamp(3.0));
            dialog->cancel_button()->click();
        });
        // The step queued above runs inside the command, so the cursor and clock must be in place
        // before it starts.
        window->view().set_cursor(3.0);
        window->widgets().clock->setText(stamp(3.0));
        window->run(Command::Effects);
        QVERIFY(!window->transport().player());
        QCOMPARE(window->view().cursor(), 3.0);
        QVERIFY(project().state()["clips"] == clips);
        QCOMPARE(project().undo_stack().size(), history);
        layer->set_write_limit(-1);
    }

    void failed_treatment_changes_nothing_data() {
        QTest::addColumn<bool>("preview"); // the preview fails, else the treatment
        QTest::newRow("the treatment fails") << false;
        QTest::newRow("the preview fails: the dialog stays") << true;
    }
    // Covers both ways out of the dialog. A failed treatment is reported after the dialog has
    // closed; a failed preview is reported while it stays open. Either way there is one box, the
    // same clips and no new undo step.
    void failed_treatment_changes_nothing() {
        QFETCH(bool, preview);
        test::add_source_clip(project(), track(0), 0, 2 * S, 0.5f);
        window->view().refresh();
        const Json before = project().state()["clips"];
        const std::size_t history = project().undo_stack().size();
        // /bin/false exits at once with a failure status, so every run of ffmpeg through this
        // variable fails. It is set before the dialog opens, yet exactly one box is expected in
        // the end.
        qputenv("VESK_FFMPEG", "/bin/false");
        const test::ScriptedPrompts& boxes = script();
        bool still_open = false;
        test::ModalDriver dialogs;
        dialogs.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<EffectsDialog*>(modal);
            QVERIFY(dialog);
            QVERIFY(listened(dialog));
            if (!preview) {
                // Apply closes the dialog, so there is nothing left to inspect and still_open
                // keeps its false.
                dialog->apply_button()->click();
                return;
            }
            dialog->preview_button()->click();
            // The work must have ended and the box been shown before the dialog's visibility means
            // anything. The cancel that follows is what lets the command return.
            QTRY_VERIFY_WITH_TIMEOUT(!window->view().busy(), 30000);
            QTRY_VERIFY(!boxes.asked.empty());
            still_open = dialog->isVisible();
            dialog->cancel_button()->click();
        });
        window->run(Command::Effects);
        QVERIFY(idle());
        // The variable belongs to the whole process, so it is removed for the tests that follow,
        // but only after idle(), since the work may start ffmpeg until then.
        qunsetenv("VESK_FFMPEG");
        QTRY_COMPARE(dialogs.seen(), 1);
        QTRY_COMPARE(int(boxes.asked.size()), 1);
        QCOMPARE(boxes.asked[0].text, u8("Não foi possível concluir esta ação."));
        QCOMPARE(still_open, preview);
        QVERIFY(project().state()["clips"] == before);
        QCOMPARE(project().undo_stack().size(), history);
    }

    void silences_removed_on_the_target_track_data() {
        QTest::addColumn<bool>("tick");
        QTest::newRow("every region ticked") << true;
        QTest::newRow("nothing ticked: no step") << false;
    }
    // Finds the silences directly first, then runs the command and compares the review's entries
    // and the resulting clip positions with those regions.
    void silences_removed_on_the_target_track() {
        QFETCH(bool, tick);
        // Speech at 0-2 s, 3-5 s and 8-9 s of the first track; the second track and a marker
        // must stay where they are.
        test::add_source_clip(project(), track(0), 0, 2 * S, 0.5f);
        test::add_source_clip(project(), track(0), 3 * S, 2 * S, 0.5f);
        const Json last = test::add_source_clip(project(), track(0), 8 * S, S, 0.5f);
        // Starts after the first gap, so removing time from every track would pull it earlier. The
        // marker at 7 s, inside the second gap, would move in the same way.
        const Json other = test::add_source_clip(project(), track(1), 4 * S, S, 0.5f);
        project().state()["markers"] = Json::array({Json{{"at", 7 * S}, {"name", "Fim"}}});
        project().save();
        window->view().refresh();
        const std::size_t history = project().undo_stack().size();
        // The search takes a cancel flag by reference; this one stays false, so the search runs to
        // its end. The -40 and 0.6 must match the numbers the review opens with, or its entries
        // would differ from these regions.
        const std::atomic<bool> cancel{false};
        const auto regions = find_silences(project().path(), project().state(), 0,
                                           project().duration(), track(0), -40, 0.6, cancel, {});
        QCOMPARE(regions.size(), std::size_t(2));

        QStringList entries;
        test::ModalDriver dialogs;
        dialogs.then([&](QWidget* modal) {
            auto* review = qobject_cast<SilenceReview*>(modal);
            QVERIFY(review);
            QCOMPARE(review->windowTitle(), u8("Revisar silêncios antes de remover"));
            // The review opens on shortening pauses, so whole removal has to be chosen.
            review->remove_choice()->setChecked(true); // whole, not shortened
            RegionList& list = *review->entries();
            for (int row = 0; row < list.rowCount(); ++row) {
                const QModelIndex entry = list.index(row);
                // The text is copied out because the list belongs to the review and is not used
                // after it closes.
                entries << entry.data().toString();
                // Regions start unticked, so nothing is removed unless someone ticks it.
                QCOMPARE(entry.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
                QVERIFY(list.flags(entry) & Qt::ItemIsUserCheckable);
                if (tick)
                    QVERIFY(list.setData(entry, Qt::Checked, Qt::CheckStateRole));
            }
            // Accepts the dialog directly instead of clicking Apply, so the row with nothing
            // ticked leaves by the same way.
            review->accept();
        });
        window->run(Command::Silences);
        QVERIFY(idle());
        QTRY_COMPARE(dialogs.seen(), 1);
        QCOMPARE(entries.size(), 2);
        // The gap from 2 s to 3 s lasts a full second but is listed as 0,8 s: the region found is
        // a little shorter than the gap, which leaves some silence beside the speech.
        QCOMPARE(entries.front(), stamp(double(regions[0].first) / S) + u8(" → ") +
                                      stamp(double(regions[0].second) / S) + u8(" • 0,8 s"));
        // Accepting with nothing ticked must not leave an empty step in the history; the checks
        // below need a real removal.
        if (!tick) {
            QCOMPARE(project().undo_stack().size(), history);
            return;
        }
        QCOMPARE(project().undo_stack().size(), history + 1);
        QCOMPARE(project().undo_stack().back().label, u8("Remover silêncios revisados"));
        std::int64_t removed = 0;
        for (const auto& [a, b] : regions)
            removed += b - a;
        // Stays -1 if the clip has vanished, which then fails the comparison. The clip is
        // recognised by its source, not by its place in the list.
        std::int64_t moved = -1;
        for (const Json& clip : clips_on(track(0)))
            if (clip["source"] == last["source"])
                moved = frames_of(clip["at"]);
        // Both regions lie before this clip, so it moves earlier by their full sum.
        QCOMPARE(moved, 8 * S - removed);
        const std::vector<Json> untouched = clips_on(track(1));
        QCOMPARE(untouched.size(), std::size_t(1));
        QCOMPARE(frames_of(untouched[0]["at"]), frames_of(other["at"]));
        QCOMPARE(frames_of(project().state()["markers"][0]["at"]), 7 * S);
    }

    // Each ticked pause of a short lesson, at the start, between sentences and at the end, keeps
    // the 0,5 s chosen at first: searched again, every pause measures 0,5 s, in one undo step.
    void shortened_pauses_keep_their_length() {
        // Silence to 1 s, speech to 3 s, 1 s of silence, speech to 6 s, 3 s of silence, speech to
        // 10 s and a silent second to the end; a second track and a marker stay where they are.
        test::add_source_clip(project(), track(0), S, 2 * S, 0.5f);
        test::add_source_clip(project(), track(0), 4 * S, 2 * S, 0.5f);
        const Json last = test::add_source_clip(project(), track(0), 9 * S, S, 0.5f);
        // A clip of zeros, not an empty stretch: it carries the project on to 11 s, so there is a
        // pause after the last speech to be found.
        test::add_source_clip(project(), track(0), 10 * S, S, 0.0f);
        const Json other = test::add_source_clip(project(), track(1), 4 * S, S, 0.5f);
        project().state()["markers"] = Json::array({Json{{"at", 7 * S}, {"name", "Fim"}}});
        project().save();
        window->view().refresh();
        const Json clips = project().state()["clips"];
        const std::int64_t before = project().duration();
        const std::atomic<bool> cancel{false};
        // The pause at the end keeps its end, so what it keeps is all of its silence: searched
        // again, it is shorter than 0,6 s.
        const auto search = [&](double minimum) {
            // Reads the state and duration at each call, so the search after the command sees the
            // shortened project.
            return find_silences(project().path(), project().state(), 0, project().duration(),
                                 track(0), -40, minimum, cancel, {});
        };
        const auto pauses = search(0.6);
        // The pauses are 0 to 1 s, 3 to 4 s, 6 to 9 s and 10 to 11 s.
        QCOMPARE(pauses.size(), std::size_t(4));
        // The region begins 3840 frames, 0.08 s, into the silence, whereas the last one runs to
        // the very end of the project with no such margin.
        QCOMPARE(pauses.front().first, std::int64_t(S * 8 / 100)); // moved in from the start
        QCOMPARE(pauses.back().second, before);                    // reaching the end

        test::ModalDriver dialogs;
        dialogs.then([&](QWidget* modal) {
            auto* review = qobject_cast<SilenceReview*>(modal);
            QVERIFY(review);
            QVERIFY(review->keep_choice()->isChecked());
            QCOMPARE(review->kept(), 0.5);
            review->mark_all_button()->click();
            review->apply_button()->click();
        });
        window->run(Command::Silences);
        QVERIFY(idle());
        QTRY_COMPARE(dialogs.seen(), 1);
        QCOMPARE(project().undo_stack().back().label, u8("Encurtar pausas revisadas"));
        // The minimum has to be lower this time: pauses of 0,5 s would be passed over by a search
        // for 0,6 s.
        const auto left = search(0.2);
        QCOMPARE(left.size(), pauses.size());
        for (const auto& [a, b] : left)
            QCOMPARE(b - a, S / 2);
        // Each region gives up all but half a second of its length, so one of 48000 frames would
        // lose 24000.
        std::int64_t removed = 0;
        for (const auto& [a, b] : pauses)
            removed += b - a - S / 2;
        // The first track ends last, at 11 s, so what is cut from it shortens the whole project;
        // the second track's clip ends at 5 s and never sets the duration.
        QCOMPARE(project().duration(), before - removed);
        std::int64_t moved = -1;
        for (const Json& clip : clips_on(track(0)))
            if (clip["source"] == last["source"])
                moved = frames_of(clip["at"]);
        // Before it: the first three pauses, less what each keeps.
        QCOMPARE(moved, 9 * S - (removed - (pauses.back().second - pauses.back().first - S / 2)));
        QCOMPARE(frames_of(clips_on(track(1)).at(0)["at"]), frames_of(other["at"]));
        QCOMPARE(frames_of(project().state()["markers"][0]["at"]), 7 * S);
        // One undo must bring back the clips of all four cuts together.
        window->run(Command::Undo);
        QVERIFY(project().state()["clips"] == clips);
    }

    // Nothing found with the first numbers: the review says so and stays open for others.
    void no_silence_found() {
        test::add_source_clip(project(), track(0), 0, 3 * S, 0.5f);
        window->view().refresh();
        const std::size_t history = project().undo_stack().size();
        QString said;
        // Starts as true, so the check for false below fails if the step never read the button.
        bool can_apply = true;
        test::ModalDriver dialogs;
        dialogs.then([&](QWidget* modal) {
            auto* review = qobject_cast<SilenceReview*>(modal);
            QVERIFY(review);
            said = review->found_line()->text();
            can_apply = review->apply_button()->isEnabled();
            QVERIFY(review->threshold_box()->isEnabled());
            // Accepted even though Apply is disabled: with nothing found, this too must leave the
            // history alone.
            review->accept();
        });
        window->run(Command::Silences);
        QVERIFY(idle());
        QTRY_COMPARE(dialogs.seen(), 1);
        QCOMPARE(said, u8("Nenhum silêncio encontrado com esses parâmetros."));
        QVERIFY(!can_apply);
        QCOMPARE(project().undo_stack().size(), history);
    }

    // No question comes before the search any more: cancelling the search itself opens no review
    // and changes nothing.
    void cancelled_search_does_nothing() {
        test::add_source_clip(project(), track(0), 0, 3 * S, 0.5f);
        window->view().refresh();
        const Json before = project().state();
        // Has no step queued; it is there to count the dialogs that open.
        test::ModalDriver dialogs;
        window->run(Command::Silences);
        // The search must already be running when the command returns. Cancelling on the next
        // line, with no event loop in between, leaves no chance for a result to open the review
        // first.
        QVERIFY(window->jobs().running());
        window->jobs().cancel();
        QVERIFY(idle());
        // Gives a review that was wrongly queued time to open; counting straight after idle()
        // could miss it.
        QTest::qWait(100);
        QCOMPARE(dialogs.seen(), 0);
        QVERIFY(project().state() == before);
    }
};

// The moc output is included below because the Q_OBJECT class is declared in this .cpp; without it
// the class's meta-object code would not be built in.
VESK_WINDOW_TEST_MAIN(TreatmentCommandsTest)
#include "test_treatment_commands.moc"
