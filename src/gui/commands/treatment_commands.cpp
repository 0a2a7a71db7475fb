/*
 * Runs the voice treatment and the silence removal, each as a modal dialog with background jobs
 * around it. Every step copies the state, path, track and range it needs before its job starts,
 * and the job's worker reads those copies, never the live project. Results come back in the job's
 * completion callback, which plays them, hands them to the dialog or writes them with one session
 * edit. While a dialog is open, a 200 ms timer compares the player and the job runner with what
 * the dialog shows, so that endings without a result are noticed too. Playback is stopped before
 * anything new is heard and once the dialog closes.
 */
#include "commands/treatment_commands.h"
#include "style/u8_text.h"

#include "audio/analysis.h"
#include "dialogs/effects_dialog.h"
#include "project/errors.h"
#include "commands/export_steps.h"
#include "jobs/job_runner.h"
#include "widgets/layout.h"
#include "project/project.h"
#include "session/session.h"
#include "dialogs/silence_review.h"
#include "widgets/timeline.h"
#include "commands/transport_commands.h"
#include "transport/transport_controller.h"
#include "audio/treatment.h"
#include "commands/window_commands.h"
#include "commands/window_view.h"
#include "commands/workbench.h"

#include <QEventLoop>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

// The longest stretch a preview plays or treats, in seconds.
constexpr std::int64_t PREVIEW_SECONDS = 10;

// The dialog's view of a plan: its chain and lines, and the manual settings nearest to it (the
// 80 Hz high-pass stands for the notches and the offset's filter, the gain for the loudness).
AutomaticChoice automatic_choice(const AutoTreatment& plan) {
    // The plan's chain passes through unchanged, so collapsing levels to on/off and rounding the
    // gain below touch only the manual settings.
    AutomaticChoice choice;
    choice.chain = plan.chain;
    choice.diagnosis = plan.diagnosis;
    choice.highpass = plan.dc || !plan.notches.empty();
    choice.noise = plan.noise != NoiseLevel::None;
    choice.deesser = plan.deess > 0;
    choice.limiter = plan.limiter;
    // Rounds to the nearest half, then keeps the value within -60 to 24: 3.3 doubles to 6.6,
    // rounds to 7 and gives 3.5, while 30 ends at 24.
    choice.gain = std::clamp(std::round(plan.gain * 2) / 2, -60.0, 24.0);
    return choice;
}

} // namespace

// Both references must outlive this object; WindowCommands sees to it by declaring the workbench
// and the transport before the treatment.
TreatmentCommands::TreatmentCommands(Workbench& bench, TransportCommands& transport)
    : w_(bench), transport_(transport) {}

// Runs as a job and returns at once; the sound starts in the completion callback. Each press takes
// a new copy of the state and of the range.
void TreatmentCommands::preview(EffectsDialog& dialog, const QString& chain) {
    const auto [start, end] = w_.range_or_all();
    const std::string track = w_.session.track_id();
    const ProjectState state = w_.project().state();
    const QString path = w_.project().path();
    const int rate = w_.project().rate();
    // In frames: at 48000 Hz a range from 96000 to 1000000 is cut at 96000 + 480000 = 576000,
    // while a range shorter than ten seconds keeps its own end.
    const std::int64_t preview_end = std::min(end, start + PREVIEW_SECONDS * rate);
    // The previous comparison falls silent before the dialog announces the next one, so the two
    // never overlap while the job runs.
    transport_.stop_playback();
    dialog.preview_preparing();
    // The callback keeps a plain pointer, which holds because effects() waits for a running job
    // before its dialog goes out of scope.
    EffectsDialog* shown = &dialog;
    w_.jobs.run(
        u8("Preparando prévia…"),
        [=](const std::atomic<bool>& cancel, const Progress& progress) {
            return process_audio(path, state, start, preview_end, track, chain, cancel, progress);
        },
        [=, this](const std::pair<std::string, std::int64_t>& result) {
            const auto& [source, length] = result;
            // The treated sound is heard from a private copy of the state: every clip gives way to
            // one clip at frame 0, and the project itself is not edited.
            ProjectState preview = preview_state(state, track);
            doc(preview).clips().clear();
            doc(preview).clips().add(make_clip(source, track, 0, length, u8("Prévia")));
            // Plays from 0 to the length of the result, since the clip was placed at 0; the
            // original is instead played at its own position in the project.
            w_.transport.play(path, preview, 0, 0, length, transport_.volume(), false,
                              transport_.output_device());
            w_.view.update_controls();
            shown->preview_playing(true, double(length) / rate);
        });
}

// Blocks in the dialog until it closes, then treats the whole range with the chosen chain only if
// it was accepted.
void TreatmentCommands::effects() {
    const auto [start, end] = w_.range_or_all();
    // range_or_all() already replaces an empty selection with the whole project, so this holds
    // only when the project has no duration.
    if (end <= start)
        throw ValidationError(u8("Grave ou importe um áudio antes de aplicar tratamento."));
    const std::string track = w_.session.track_id();
    const ProjectState state = w_.project().state();
    const QString path = w_.project().path();
    const int rate = w_.project().rate();
    const std::int64_t preview_end = std::min(end, start + PREVIEW_SECONDS * rate);

    EffectsDialog dialog(double(end - start) / rate, &w_.window);
    // The lambdas below capture by value, and a QObject cannot be copied, so they take this
    // pointer instead.
    EffectsDialog* shown = &dialog;
    // Stopping what plays can fail: every comparison runs through the guard.
    QObject::connect(&dialog, &EffectsDialog::originalRequested, &dialog, [=, this] {
        run_guarded(w_.prompts, [=, this] {
            transport_.stop_playback();
            // The original is limited to the same ten seconds as the preview, so both comparisons
            // cover the same stretch.
            w_.transport.play(path, preview_state(state, track), start, start, preview_end,
                              transport_.volume(), false, transport_.output_device());
            w_.view.update_controls();
            shown->preview_playing(false, double(preview_end - start) / rate);
        });
    });
    QObject::connect(&dialog, &EffectsDialog::previewRequested, &dialog,
                     [=, this](const QString& chain) {
                         // The inner lambda takes its own copy of the chain, and the guard shows a
                         // failure here instead of letting it leave the signal.
                         run_guarded(w_.prompts, [=, this] { preview(*shown, chain); });
                     });
    QObject::connect(&dialog, &EffectsDialog::stopPreviewRequested, &dialog, [=, this] {
        run_guarded(w_.prompts, [=, this] {
            transport_.stop_playback();
            shown->preview_ended();
        });
    });
    // "Automático" listens to the stretch first, once the dialog is up, so that the job's
    // progress (and its cancel button) stays above it.
    bool asked = false;
    // Becomes null when the dialog is destroyed, so a result that arrives late is dropped.
    const QPointer<EffectsDialog> open(&dialog);
    // A zero delay fires once exec() below runs its event loop. The dialog is the context, so the
    // call, which refers to a local of this method, cannot outlive it.
    QTimer::singleShot(0, &dialog, [=, &asked, this] {
        // Lets the watch tell a listening that has not begun from one that has ended; without it
        // the first ticks could report a failure.
        asked = true;
        w_.jobs.run(
            u8("Ouvindo a gravação…"),
            [=](const std::atomic<bool>& cancel, const Progress& progress) {
                // The analysis covers the whole range, not only the ten seconds that are played.
                return analyse_voice(path, state, start, end, track, cancel, progress);
            },
            [open](const VoiceMeasures& result) {
                if (open)
                    open->set_automatic(automatic_choice(plan_treatment(result)));
            });
    });
    // A comparison that plays to its end says so in the dialog too; a listening that ended
    // without a result (cancelled, failed) too.
    QTimer watch;
    watch.setInterval(200);
    QObject::connect(&watch, &QTimer::timeout, &dialog, [=, &asked, this] {
        // Both conditions are needed: while a preview is being prepared nothing plays yet, but its
        // job is running and the dialog must keep waiting.
        if (!w_.transport.player() && !w_.jobs.running())
            shown->preview_ended();
        // If the dialog still listens after the job has stopped, no result reached it.
        if (asked && !w_.jobs.running() && shown->listening())
            shown->automatic_failed();
    });
    watch.start();
    // The nested event loop keeps the timers, the job callbacks and the dialog's signals running
    // until the user closes it.
    const bool accepted = dialog.exec() == QDialog::Accepted;
    transport_.stop_playback();
    // A listening or a preview still running when the dialog closes stops before anything else.
    if (w_.jobs.running()) {
        // The cancel does not end the job on the spot. The loop below keeps events flowing and
        // checks every 20 ms, so the method goes on only when no job runs that could still use the
        // dialog.
        w_.jobs.cancel();
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, this] {
            if (!w_.jobs.running())
                loop.quit();
        });
        poll.start(20);
        loop.exec();
    }
    if (!accepted)
        return;

    // Read while the dialog still exists; the job gets a copy.
    const QString chain = dialog.filters();
    // This job can finish after the method has returned, so its callbacks hold values and `this`,
    // and nothing that belongs to the dialog.
    w_.jobs.run(
        u8("Tratando voz…"),
        [=](const std::atomic<bool>& cancel, const Progress& progress) {
            return process_audio(path, state, start, end, track, chain, cancel, progress);
        },
        [this, start, end, track](const std::pair<std::string, std::int64_t>& result) {
            const auto& [source, length] = result;
            // Removal and insertion share one edit, so a single undo brings back the untreated
            // sound. The new clip starts where the removed range began.
            w_.session.edit(u8("Aplicar tratamento de voz"), [&](Project& p) {
                p.remove_range(track, start, end);
                p.doc().clips().add(make_clip(source, track, start, length, u8("Voz tratada")));
            });
            w_.view.show_first_track();
            w_.view.status(u8("Tratamento de voz aplicado. “Desfazer” volta ao som de antes."));
        });
}

// Only starts the first search; the review opens from that job's callback, after this method may
// have returned.
void TreatmentCommands::silences() {
    const auto [start, end] = w_.range_or_all();
    const std::string track = w_.session.track_id();
    const QString path = w_.project().path();
    const ProjectState state = w_.project().state();
    // Every search, the first and those the review asks for, reads the copy taken now.
    const SilenceSearch search = [=, this](double threshold, double minimum,
                                           const SilencesFound& found) {
        // The worker gets the captured copies and the two limits; `found` is called only when a
        // result arrives, so a cancelled search needs the review's own watch.
        w_.jobs.run(
            u8("Analisando silêncios…"),
            [=](const std::atomic<bool>& cancel, const Progress& progress) {
                return find_silences(path, state, start, end, track, threshold, minimum, cancel,
                                     progress);
            },
            [found](const std::vector<SilenceReview::Region>& result) { found(result); });
    };
    // The search is handed on by value with the state inside it, so a repeated search differs from
    // this one only in threshold and minimum.
    search(SilenceReview::DEFAULT_THRESHOLD, SilenceReview::DEFAULT_MINIMUM,
           [=, this](const std::vector<SilenceReview::Region>& regions) {
               review_silences(track, regions, search);
           });
}

// Lets the user hear, tick and search again in a modal review, then removes the cuts together.
// Nothing is edited when the review is rejected or no cut remains.
void TreatmentCommands::review_silences(const std::string& track,
                                        const std::vector<SilenceReview::Region>& regions,
                                        const SilenceSearch& search) {
    const int rate = w_.project().rate();
    const QString path = w_.project().path();
    const ProjectState heard = preview_state(w_.project().state(), track);
    const std::int64_t last = w_.project().duration();
    SilenceReview review(regions, rate, &w_.window);
    // Later searches call back through this pointer, which turns null if the review has gone in
    // the meantime.
    const QPointer<SilenceReview> shown(&review);
    // A pause is judged by what surrounds it: a second of context each side, within the project.
    QObject::connect(
        &review, &SilenceReview::listenRequested, &review, [=, this](qint64 start, qint64 end) {
            run_guarded(w_.prompts, [=, this] {
                transport_.stop_playback();
                // At 48000 Hz a pause from 24000 to 72000 would begin at -24000 and so plays from
                // 0, up to 120000 or the project's end if that comes first.
                const std::int64_t first = std::max<std::int64_t>(0, start - rate);
                w_.transport.play(path, heard, first, first,
                                  std::min(last, std::int64_t(end) + rate), transport_.volume(),
                                  false, transport_.output_device());
                w_.view.update_controls();
                // Asks the transport whether a player exists instead of assuming that the playback
                // started.
                shown->set_playing(w_.transport.player() != nullptr);
            });
        });
    QObject::connect(&review, &SilenceReview::stopRequested, &review, [=, this] {
        run_guarded(w_.prompts, [=, this] {
            transport_.stop_playback();
            shown->set_playing(false);
        });
    });
    QObject::connect(
        &review, &SilenceReview::searchRequested, &review, [=](double threshold, double minimum) {
            // The limits travel with the result, so the review knows which settings produced the
            // regions it is given.
            search(threshold, minimum, [=](const std::vector<SilenceReview::Region>& found) {
                if (shown)
                    shown->show_regions(found, threshold, minimum);
            });
        });
    // A pause that plays to its end, and a search that ends without a result (cancelled, failed
    // or never started), show in the review too.
    QTimer watch;
    watch.setInterval(200);
    QObject::connect(&watch, &QTimer::timeout, &review, [=, this] {
        if (shown->playing() && !w_.transport.player())
            shown->set_playing(false);
        if (shown->searching() && !w_.jobs.running())
            shown->search_ended();
    });
    watch.start();
    const bool accepted = review.exec() == QDialog::Accepted;
    // The review has closed, so its state needs no more updates during the edit below.
    watch.stop();
    transport_.stop_playback();
    if (!accepted)
        return;
    const std::vector<SilenceReview::Region> cuts = review.cuts();
    if (cuts.empty())
        return;
    // Added up in frames and turned into seconds for the status line: cuts 100–300 and 500–600
    // remove 300 frames.
    std::int64_t removed = 0;
    for (const auto& [a, b] : cuts)
        removed += b - a;
    // A kept remainder means that pauses were shortened, not removed, which changes both the undo
    // label and the status line.
    const bool shortened = review.kept() > 0;
    // From the last cut to the first: removing one never moves those before it.
    w_.session.edit(shortened ? u8("Encurtar pausas revisadas") : u8("Remover silêncios revisados"),
                    [&](Project& p) {
                        // Relies on cuts in ascending order. With 100–300 and 500–600, taking the
                        // first one out first would move the second to 300–400, and its stored
                        // positions would hit the wrong audio.
                        for (auto cut = cuts.rbegin(); cut != cuts.rend(); ++cut)
                            p.remove_range(track, cut->first, cut->second, true);
                    });
    // The project has become shorter, so the view is fitted again.
    w_.view.fit();
    w_.view.show_first_track();
    const double seconds = double(removed) / rate;
    w_.view.status(shortened ? shortened_line(int(cuts.size()), seconds)
                             : removed_line(int(cuts.size()), seconds));
}

} // namespace vesk
