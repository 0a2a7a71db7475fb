// The window's voice treatment with its before/after previews, and the removal of reviewed
// silences; both capture what they work on when they start and apply the result in one edit.
#include "main_window.h"
#include "u8_text.h"

#include "effects_dialog.h"
#include "errors.h"
#include "export_steps.h"
#include "project.h"
#include "silence_review.h"
#include "timeline.h"
#include "treatment.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QSlider>

#include <algorithm>

namespace vesk {

namespace {

// The longest stretch a preview plays or treats, in seconds.
constexpr std::int64_t PREVIEW_SECONDS = 10;

} // namespace

// The state arrives by value, so the mute and solo changes stay in this copy and the caller's
// state is untouched. Clearing solo on every track leaves mute as the only switch: the named track
// becomes audible even if it was muted, and an id that matches no track silences them all.
ProjectState preview_state(ProjectState state, const std::string& track) {
    for (const TrackRef record : doc(state).tracks()) {
        record.set_mute(record.id() != track);
        record.set_solo(false);
    }
    return state;
}

// An empty or reversed selection falls back to the whole project. With an empty project the result
// is {0, 0}, so a caller has to rule that out itself: effects() tests end <= start and silences()
// returns early on a zero duration.
std::pair<std::int64_t, std::int64_t> MainWindow::range_or_all() const {
    auto [start, end] = bounds();
    if (end <= start) {
        start = 0;
        end = project()->duration();
    }
    return {start, end};
}

void MainWindow::effects() {
    if (busy() || playing())
        return;
    const auto [start, end] = range_or_all();
    if (end <= start)
        throw ValidationError(u8("Grave ou importe um áudio antes de aplicar tratamento."));
    // These values are copied before the dialog opens, and the lambdas below capture the copies.
    // Both previews and the final job therefore work on the same track, range and state.
    const std::string track = session_.track_id();
    const ProjectState state = project()->state();
    const QString path = project()->path();
    const int rate = project()->rate();
    // At a rate of 48000, a range from 96000 to 960000 previews up to 96000 + 480000 = 576000. A
    // range shorter than ten seconds ends at its own end.
    const std::int64_t preview_end = std::min(end, start + PREVIEW_SECONDS * rate);

    EffectsDialog dialog(double(end - start) / rate, this);
    connect(&dialog, &EffectsDialog::originalRequested, this, [=, this] {
        stop_playback();
        transport_.play(path, preview_state(state, track), start, start, preview_end,
                        ui_.volume->value() / 100.0, false, output_device());
        update_controls();
    });
    connect(&dialog, &EffectsDialog::previewRequested, this, [=, this](const QString& chain) {
        stop_playback();
        job(
            u8("Preparando prévia…"),
            [=](const std::atomic<bool>& cancel, const Progress& progress) {
                return std::any(
                    process_audio(path, state, start, preview_end, track, chain, cancel, progress));
            },
            [=, this](const std::any& result) {
                // The cast needs the exact type that process_audio() returned into std::any;
                // changing one side alone makes it throw std::bad_any_cast.
                const auto [source, length] =
                    std::any_cast<std::pair<std::string, std::int64_t>>(result);
                // The preview state holds just the treated audio, placed at 0, so playback runs
                // from 0 to length instead of from start. The project is not edited.
                ProjectState preview = preview_state(state, track);
                doc(preview).clips().clear();
                doc(preview).clips().add(make_clip(source, track, 0, length, u8("Prévia")));
                transport_.play(path, preview, 0, 0, length, ui_.volume->value() / 100.0, false,
                                output_device());
                update_controls();
            });
    });
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // Either kind of preview can still be sounding when the dialog closes, so playback stops on
    // cancel as well as on accept.
    stop_playback();
    if (!accepted)
        return;

    const QString chain = dialog.filters();
    // The whole range is processed again from the original audio: a preview covers ten seconds at
    // most and may have used another chain.
    job(
        u8("Tratando voz…"),
        [=](const std::atomic<bool>& cancel, const Progress& progress) {
            return std::any(process_audio(path, state, start, end, track, chain, cancel, progress));
        },
        [this, start, end, track](const std::any& result) {
            const auto [source, length] =
                std::any_cast<std::pair<std::string, std::int64_t>>(result);
            // Removal and insertion share one edit. The new clip begins at start and takes the
            // length that process_audio() reported, not end - start.
            edit(u8("Aplicar tratamento de voz"), [&](Project& p) {
                p.remove_range(track, start, end);
                p.doc().clips().add(make_clip(source, track, start, length, u8("Voz tratada")));
            });
        });
}

void MainWindow::silences() {
    if (busy() || playing() || project()->duration() == 0)
        return;
    // On cancel getDouble() returns its default value, so this flag is what tells a cancelled
    // dialog from an accepted default.
    bool confirmed = false;
    const double threshold =
        QInputDialog::getDouble(this, u8("Detectar silêncios"), u8("Limite de silêncio (dBFS):"),
                                -40, -80, -10, 1, &confirmed);
    if (!confirmed)
        return;
    const double minimum = QInputDialog::getDouble(
        this, u8("Detectar silêncios"), u8("Duração mínima (s):"), 0.6, 0.2, 10, 2, &confirmed);
    if (!confirmed)
        return;
    const auto [start, end] = range_or_all();
    const std::string track = session_.track_id();
    const QString path = project()->path();
    const ProjectState state = project()->state();
    job(
        u8("Analisando silêncios…"),
        [=](const std::atomic<bool>& cancel, const Progress& progress) {
            return std::any(find_silences(path, state, start, end, track, threshold, minimum,
                                          cancel, progress));
        },
        [this, track](const std::any& result) {
            const auto regions = std::any_cast<std::vector<SilenceReview::Region>>(result);
            if (regions.empty()) {
                QMessageBox::information(this, u8("Silêncios"),
                                         u8("Nenhum silêncio encontrado com esses parâmetros."));
                return;
            }
            SilenceReview review(regions, project()->rate(), this);
            if (review.exec() != QDialog::Accepted)
                return;
            const std::vector<SilenceReview::Region> chosen = review.ticked();
            if (chosen.empty())
                return;
            // From the last region to the first: removing one never moves those before it.
            edit(u8("Remover silêncios revisados"), [&](Project& p) {
                // With 100–200 and 500–600 chosen, 500–600 goes first and 100–200 keeps its place;
                // the other way round, the later region would have moved to 400–500. This relies
                // on ticked() returning the regions in ascending order.
                for (auto region = chosen.rbegin(); region != chosen.rend(); ++region)
                    p.remove_range(track, region->first, region->second, true);
            });
        });
}

} // namespace vesk
