/*
 * Turns editing actions into changes of the project and brings the view in line with them. A
 * command reads the selection bounds, cursor frame or selected track, asks a prompt where a value
 * is missing, and returns without effect when the user cancels; then it passes a closure to the
 * session's edit, which hands it the Project to change. Range edits capture the track id and
 * frames by value. The project counts in whole frames while the view's cursor and selection are in
 * seconds, so the rate converts between them. Between calls only the marker asked for is kept
 * here, for the next rename to use up.
 */
#include "commands/editing_commands.h"
#include "commands/prompts.h"
#include "style/u8_text.h"

#include "commands/window_commands.h"
#include "commands/window_view.h"
#include "commands/workbench.h"
#include "project/errors.h"
#include "project/project.h"
#include "session/session.h"

#include <QMainWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

namespace vesk {

namespace {

// Where in the state's markers the first marker equal in position and name to a marker list
// entry stands, or -1.
std::ptrdiff_t find_marker(const ProjectState& state, const ListedMarker& listed) {
    // The entry is matched by its values, not by an index, so it is still found after the markers
    // were reordered; of two markers equal in both, the first is taken.
    const auto list = doc(state).markers();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].at() == listed.at && list[i].name() == listed.name)
            return std::ptrdiff_t(i);
    return -1;
}

} // namespace

EditingCommands::EditingCommands(Workbench& bench) : w_(bench) {}

void EditingCommands::undo(bool redo) {
    // The session returns the selection to restore, if there is one; the cursor goes to its start.
    // Without one, the view keeps its selection and cursor.
    if (const auto selection = w_.session.undo(redo)) {
        w_.view.set_selection(selection->first, selection->second);
        w_.view.set_cursor(selection->first);
    }
}

void EditingCommands::discard_take() {
    if (!w_.session.can_discard_take())
        return;
    w_.session.discard_take();
    // Measured after the discard, so this is the new end: 480000 frames at 48000 Hz give 10 s, and
    // a cursor left at 12 s is pulled back to 10 with the selection collapsed there.
    const double end = double(w_.project().duration()) / w_.project().rate();
    if (w_.view.cursor() > end) {
        w_.view.set_cursor(end);
        w_.view.set_selection(end, end);
    }
    w_.view.show_clock(w_.view.cursor());
    w_.view.fit();
    w_.view.status(u8("Gravação descartada — “Desfazer” traz de volta."), 10000);
}

void EditingCommands::add_track() {
    // Taken before the edit, the count serves twice: with two tracks the new one is called "Faixa
    // 3", and index 2 is selected afterwards, which relies on `add` appending at the end.
    const std::size_t count = w_.project().doc().tracks().size();
    w_.session.edit(u8("Adicionar faixa"), [count](Project& p) {
        p.doc().tracks().add(Project::new_track(u8("Faixa %1").arg(count + 1)));
    });
    w_.view.select_track(int(count));
}

void EditingCommands::rename_track() {
    const std::optional<QString> answer =
        w_.prompts.text(u8("Renomear faixa"), u8("Nome da faixa:"), w_.session.track().name());
    // A cancelled prompt and a name of nothing but spaces both end up empty here, and neither
    // makes an edit.
    const QString name = answer.value_or(QString()).trimmed();
    if (!answer || name.isEmpty())
        return;
    w_.session.edit(u8("Renomear faixa"),
                    [this, name](Project&) { w_.session.track().set_name(name); });
}

void EditingCommands::remove_track() {
    // A project keeps at least one track. The refusal is raised rather than ignored, and
    // show_error uses the text of a ValidationError as its main message.
    if (w_.project().doc().tracks().size() <= 1)
        throw ValidationError(u8("Mantenha ao menos uma faixa no projeto."));
    // A negative selection would wrap to a huge index when made unsigned, so it counts as the
    // first track.
    const std::size_t index = std::size_t(std::max(0, w_.session.selected_track()));
    w_.session.edit(u8("Remover faixa"), [index](Project& p) { p.remove_track(index); });
}

void EditingCommands::track_controls() {
    const TrackView selected = w_.session.track();
    // Only what the fields show differently from the track is present.
    const TrackFields fields = w_.view.track_fields();
    // Gain, pan and ducking are optional and absent when unchanged; the three switches always have
    // a value and are compared with the track's. With no difference at all, no edit is made.
    if (!fields.gain && !fields.pan && !fields.duck_db && fields.mute == selected.mute() &&
        fields.solo == selected.solo() && fields.background == selected.background())
        return;
    // Members the file lacks stay absent unless their box changed, so the record mixes as before.
    const bool background_changed = fields.background != selected.background();
    w_.session.edit(u8("Ajustar faixa"), [this, fields, background_changed](Project&) {
        // The writing goes through a TrackRef fetched inside the edit; `selected` served only for
        // the comparison above.
        const TrackRef target = w_.session.track();
        if (fields.gain)
            target.set_gain(*fields.gain);
        if (fields.pan)
            target.set_pan(*fields.pan);
        target.set_mute(fields.mute);
        target.set_solo(fields.solo);
        if (background_changed)
            target.set_background(fields.background);
        if (fields.duck_db)
            target.set_duck_db(*fields.duck_db);
    });
}

void EditingCommands::jump_marker() {
    const std::optional<ListedMarker> chosen = w_.view.chosen_marker();
    if (!chosen)
        return;
    // Frames to seconds: a marker at frame 96000 in a 48000 Hz project puts the cursor at 2 s.
    const double sec = double(chosen->at) / w_.project().rate();
    w_.view.set_cursor(sec);
    w_.view.set_selection(sec, sec);
    w_.view.show_at(sec);
}

void EditingCommands::remove_marker() {
    const std::optional<ListedMarker> chosen = w_.view.chosen_marker();
    if (!chosen)
        return;
    // The closure owns a copy of the list entry and looks the marker up in the project it is
    // given; when no marker matches, it removes nothing.
    w_.session.edit(u8("Remover marcador"), [record = *chosen](Project& p) {
        const std::ptrdiff_t index = find_marker(p.state(), record);
        if (index >= 0)
            p.doc().markers().erase(std::size_t(index));
    });
}

void EditingCommands::ask_marker(std::optional<std::int64_t> at) {
    asked_marker_ = at;
}

// The asked position is taken out of the member before any return or throw, so a double-click
// steers one rename at most: cancelling the prompt does not leave it behind for a later menu call.
void EditingCommands::rename_marker() {
    // Which marker: the one whose label was double-clicked, the one chosen in the studio's list,
    // or else the one nearest the cursor, so that the menu entry works in the simple mode too.
    const std::optional<std::int64_t> asked = std::exchange(asked_marker_, std::nullopt);
    const auto markers = w_.project().doc().markers();
    // Past this check there is at least one marker, which the search for the nearest one needs in
    // order to start at index 0.
    if (markers.size() == 0)
        throw ValidationError(u8("Ainda não há marcadores. Use “Adicionar marcador” (M) durante "
                                 "ou depois da gravação e dê um nome a cada um."));
    std::size_t index = 0;
    // A label is known by its position alone, so the first marker at that frame is meant. If none
    // stands there any more, the command ends without asking.
    if (asked) {
        while (index < markers.size() && markers[index].at() != *asked)
            ++index;
        if (index == markers.size())
            return;
    } else if (const std::optional<ListedMarker> chosen = w_.view.chosen_marker()) {
        const std::ptrdiff_t found = find_marker(w_.project().state(), *chosen);
        if (found < 0)
            return;
        index = std::size_t(found);
    } else {
        // The strict comparison keeps the earlier entry on a tie: with the cursor at frame 100 and
        // markers at 90 and 110, both 10 away, the one listed first wins.
        const std::int64_t cursor = w_.view.cursor_frame();
        for (std::size_t i = 1; i < markers.size(); ++i)
            if (std::llabs(markers[i].at() - cursor) < std::llabs(markers[index].at() - cursor))
                index = i;
    }
    // Position and name are copied out before the dialog opens; the closure finds the marker again
    // by both instead of trusting `index`.
    const std::int64_t at = markers[index].at();
    const QString old_name = markers[index].name();
    const std::optional<QString> answer =
        w_.prompts.text(u8("Renomear marcador"), u8("Nome:"), old_name);
    const QString name = answer.value_or(QString()).trimmed();
    if (!answer || name.isEmpty() || name == old_name)
        return;
    w_.session.edit(u8("Renomear marcador"), [at, old_name, name](Project& p) {
        const auto list = p.doc().markers();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].at() == at && list[i].name() == old_name) {
                // Only the first match is renamed, even if another marker has the same position
                // and name.
                list[i].set_name(name);
                return;
            }
    });
}

void EditingCommands::remove_range(bool ripple) {
    const auto [a, b] = w_.session.bounds(true);
    const std::string t = w_.session.track_id();
    w_.session.edit(ripple ? u8("Excluir e fechar espaço") : u8("Silenciar trecho"),
                    [t, a, b, ripple](Project& p) {
                        if (ripple)
                            p.remove_range(t, a, b, true);
                        else
                            p.silence_range(t, a, b);
                    });
    // What is removed or silenced begins at `a`, so that frame still marks the same place after
    // the edit, whether or not the gap was closed.
    const double at = double(a) / w_.project().rate();
    w_.view.set_selection(at, at);
    w_.view.set_cursor(at);
}

void EditingCommands::copy_selection() {
    const auto [a, b] = w_.session.bounds(true);
    // The length travels with the portions because paste needs both: a selection from frame 48000
    // to 120000 is stored with length 72000.
    w_.session.clipboard = Clipboard{w_.project().portions(w_.session.track_id(), a, b), b - a};
    w_.view.status(u8("Seleção copiada. Escolha uma posição e use Ctrl+V."));
}

void EditingCommands::cut() {
    // A copy that fails raises before anything is removed.
    copy_selection();
    // Copying leaves the selection as it was, so this reads the same bounds that were just copied.
    remove_range(true);
}

void EditingCommands::paste() {
    if (!w_.session.clipboard)
        return;
    const std::int64_t at = w_.view.cursor_frame();
    const std::string t = w_.session.track_id();
    // The closure gets its own copy of the pieces, independent of what is put on the clipboard
    // later. The clipboard itself stays filled, so pasting can be repeated.
    const Clipboard pieces = *w_.session.clipboard;
    w_.session.edit(u8("Colar seleção"), [at, t, pieces](Project& p) {
        p.paste(t, at, pieces.portions, pieces.length);
    });
}

void EditingCommands::select_all() {
    w_.view.set_selection(0, double(w_.project().duration()) / w_.project().rate());
}

void EditingCommands::split() {
    const std::int64_t at = w_.view.cursor_frame();
    const std::string t = w_.session.track_id();
    // A gap of length 0 is what divides the clip: the same call as in insert_silence, but with no
    // time added at the cursor.
    w_.session.edit(u8("Dividir clipe"), [t, at](Project& p) { p.insert_gap(t, at, 0); });
}

void EditingCommands::trim() {
    const auto [a, b] = w_.session.bounds(true);
    const std::string t = w_.session.track_id();
    w_.session.edit(u8("Aparar faixa à seleção"), [t, a, b](Project& p) { p.keep_range(t, a, b); });
}

void EditingCommands::insert_silence() {
    const std::optional<double> seconds =
        w_.prompts.number(u8("Inserir silêncio"), u8("Duração em segundos:"), 1, 0.01, 3600, 3);
    if (!seconds)
        return;
    const std::int64_t at = w_.view.cursor_frame();
    // The cast drops any fraction of a frame: 0.015 s at 44100 Hz is 661.5 frames and becomes 661.
    // The prompt's minimum of 0.01 s keeps the length above zero at audio rates.
    const auto length = std::int64_t(*seconds * w_.project().rate());
    const std::string t = w_.session.track_id();
    w_.session.edit(u8("Inserir silêncio"),
                    [t, at, length](Project& p) { p.insert_gap(t, at, length); });
}

void EditingCommands::move_range() {
    const auto [a, b] = w_.session.bounds(true);
    const double rate_hz = w_.project().rate();
    const std::optional<double> seconds = w_.prompts.number(
        u8("Mover seleção"), u8("Nova posição inicial (s):"), double(a) / rate_hz, 0, 86400, 3);
    if (!seconds)
        return;
    const std::string t = w_.session.track_id();
    const auto to = std::int64_t(std::nearbyint(*seconds * rate_hz)); // halves to even
    w_.session.edit(u8("Mover seleção"), [t, a, b, to](Project& p) { p.move_range(t, a, b, to); });
    // The selection follows the moved audio and keeps its length: frames 48000 to 96000 at 48000
    // Hz, moved to 5 s, are then selected from 5 to 6 s.
    w_.view.set_selection(*seconds, *seconds + double(b - a) / rate_hz);
}

void EditingCommands::gain_selection() {
    const auto [a, b] = w_.session.bounds(true);
    const std::optional<double> db =
        w_.prompts.number(u8("Ganho da seleção"), u8("Ajuste em dB:"), 0, -60, 24, 1);
    if (!db)
        return;
    const std::string t = w_.session.track_id();
    // Decibels to an amplitude factor: 0 dB gives 1, -20 dB gives 0.1, and the lower limit of -60
    // dB gives 0.001, so the selection is never multiplied by zero.
    const double factor = std::pow(10.0, *db / 20);
    w_.session.edit(u8("Alterar ganho da seleção"),
                    [t, a, b, factor](Project& p) { p.scale_range(t, a, b, factor); });
}

void EditingCommands::fit() {
    w_.view.fit();
}

void EditingCommands::zoom_selection() {
    // Called without the `true` that the range edits pass; an empty range is turned away here, and
    // the view stays put.
    const auto [a, b] = w_.session.bounds();
    if (b <= a)
        return;
    const double rate_hz = w_.project().rate();
    // A very short selection is shown in a quarter of a second at least: 480 frames at 48000 Hz
    // last 0.01 s, but the view spans 0.25 s.
    w_.view.show_span(double(a) / rate_hz, std::max(0.25, double(b - a) / rate_hz));
}

} // namespace vesk
