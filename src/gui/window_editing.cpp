// The window's editing commands: undo, tracks, markers, the range edits and the view commands.
// Every change of the state goes through edit().
#include "main_window.h"

#include "project.h"
#include "timeline.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QStatusBar>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

QString u8(const char* text) {
    return QString::fromUtf8(text);
}

// Where in the state's markers the first marker equal in position and name to a marker list
// entry's record stands, or -1.
std::ptrdiff_t find_marker(const ProjectState& state, const QVariant& record) {
    const QVariantMap fields = record.toMap();
    // Compared in whole frames, the unit of the state, so no rounding can miss the marker.
    const std::int64_t at = fields.value(u8("at")).toLongLong();
    const std::string name = fields.value(u8("name")).toString().toStdString();
    const Json& list = state.at("markers");
    for (std::size_t i = 0; i < list.size(); ++i)
        if (frames_of(list[i].at("at")) == at && list[i].at("name").get<std::string>() == name)
            return std::ptrdiff_t(i);
    return -1;
}

// Places copies of `parts` (as portions returns them, relative to the range start) at `base`
// on their own track, each through `adjust`.
void place(ProjectState& state, const Json& parts, std::int64_t base,
           const std::function<void(Json&)>& adjust = {}) {
    // Taken by value, so `parts` stays as it was. Pieces at 0 and 4800 placed at 96000 land at
    // 96000 and 100800; what already lies there is not moved.
    for (Json part : parts) {
        part["at"] = frames_of(part.at("at")) + base;
        if (adjust)
            adjust(part);
        state["clips"].push_back(std::move(part));
    }
}

} // namespace

// Commands that change the project return silently when this is false, so a shortcut pressed while
// recording changes nothing.
bool MainWindow::editable() const {
    return !busy() && !playing();
}

std::string MainWindow::track_id() {
    return track().at("id").get<std::string>();
}

// Drops the fraction of a frame and does not stop at the project's end.
std::int64_t MainWindow::cursor_frame() const {
    return std::int64_t(timeline->cursor * project->rate());
}

// Checks again that nothing runs, since the callers' input boxes run an event loop after their own
// check. If change throws, the refresh is skipped and the exception goes on to the caller. The
// refresh rebuilds the marker list, so callers copy what they need from its items beforehand.
void MainWindow::edit(const QString& label, const std::function<void()>& operation) {
    if (!editable())
        return;
    // Stored before the snapshot so that undo and redo bring the selection back.
    project->state["selection"] = Json::array({start->value(), end->value()});
    project->change(label, operation);
    refresh();
}

void MainWindow::undo(bool redo) {
    if (!editable())
        return;
    project->undo(redo);
    refresh();
    const Json& state = project->state;
    // Read after the undo, so this is the selection of the state just put in place. A state
    // without a stored pair leaves the fields as they are. The cursor is set separately because
    // set_selection does not move it.
    if (state.contains("selection") && state["selection"].is_array() &&
        state["selection"].size() == 2) {
        const double a = number_of(state["selection"][0]);
        set_selection(a, number_of(state["selection"][1]));
        timeline->cursor = a;
        timeline->update();
    }
}

void MainWindow::add_track() {
    if (!editable())
        return;
    // The old count is used twice: with two tracks the new one is named Faixa 3 and has index 2,
    // which is selected after the edit because refresh keeps the earlier selection.
    const std::size_t count = project->state.at("tracks").size();
    edit(u8("Adicionar faixa"), [this, count] {
        project->state["tracks"].push_back(Project::new_track(u8("Faixa %1").arg(count + 1)));
    });
    select_track(int(count));
}

void MainWindow::rename_track() {
    if (!editable())
        return;
    bool confirmed = false;
    const QString name =
        QInputDialog::getText(this, u8("Renomear faixa"), u8("Nome da faixa:"), QLineEdit::Normal,
                              QString::fromStdString(track().at("name").get<std::string>()),
                              &confirmed)
            .trimmed();
    if (!confirmed || name.isEmpty())
        return;
    edit(u8("Renomear faixa"), [this, name] { track()["name"] = name.toStdString(); });
}

void MainWindow::remove_track() {
    if (!editable())
        return;
    Json& tracks = project->state.at("tracks");
    // track() reads an element of this list, so the list must not become empty.
    if (tracks.size() <= 1)
        throw ValidationError(u8("Mantenha ao menos uma faixa no projeto."));
    // Index and identifier are both taken before the edit: the index finds the track in the list,
    // the identifier finds its clips, which would otherwise be left naming a track that is gone.
    const std::size_t index = std::size_t(std::max(0, timeline->selected_track));
    const std::string id = track_id();
    edit(u8("Remover faixa"), [this, index, id] {
        Json& list = project->state["tracks"];
        list.erase(list.begin() + std::ptrdiff_t(index));
        Json& clips = project->state["clips"];
        Json kept = Json::array();
        for (Json& clip : clips)
            if (clip.at("track").get<std::string>() != id)
                kept.push_back(std::move(clip));
        clips = std::move(kept);
    });
}

void MainWindow::track_controls() {
    if (!editable())
        return;
    const Json& selected = track();
    const double stored_gain = number_of(selected.at("gain"));
    const double stored_pan = number_of(selected.at("pan"));
    // The boxes round what they show, so the stored value stays unless what they show differs
    // from what the track would show: leaving a field untouched changes nothing.
    const bool gain_changed =
        track_gain->textFromValue(track_gain->value()) !=
        track_gain->textFromValue(20 * std::log10(std::max(stored_gain, 0.001)));
    const bool pan_changed = pan->textFromValue(pan->value()) != pan->textFromValue(stored_pan);
    const bool muted = mute->isChecked();
    const bool soloed = solo->isChecked();
    // editingFinished also comes when a field merely loses focus, so without this return such a
    // visit would add an undo step.
    if (!gain_changed && !pan_changed && muted == selected.at("mute").get<bool>() &&
        soloed == selected.at("solo").get<bool>())
        return;
    // Back from decibels to a factor: -6 gives about 0.5. A stored 0.7 shown as -3.1 in a box with
    // one decimal would come back as 0.69984, so an untouched field keeps the stored value.
    const double gain = gain_changed ? std::pow(10.0, track_gain->value() / 20) : stored_gain;
    const double pan_value = pan_changed ? pan->value() : stored_pan;
    edit(u8("Ajustar faixa"), [this, gain, pan_value, muted, soloed, gain_changed, pan_changed] {
        Json& target = track();
        if (gain_changed)
            target["gain"] = gain;
        if (pan_changed)
            target["pan"] = pan_value;
        target["mute"] = muted;
        target["solo"] = soloed;
    });
}

void MainWindow::jump_marker(QListWidgetItem* item) {
    if (!editable() || !item)
        return;
    const double sec =
        double(item->data(Qt::UserRole).toMap().value(u8("at")).toLongLong()) / project->rate();
    timeline->cursor = sec;
    set_selection(sec, sec);
    // Puts the marker a fifth of the way into the view: at 30 s with a span of 10 s the view
    // starts at 28 s. Near the beginning it stops at 0.
    timeline->origin = std::max(0.0, sec - 0.2 * timeline->span);
    timeline->update();
}

void MainWindow::remove_marker() {
    QListWidgetItem* item = markers->currentItem();
    if (!editable() || !item)
        return;
    const QVariant record = item->data(Qt::UserRole);
    edit(u8("Remover marcador"), [this, record] {
        const std::ptrdiff_t index = find_marker(project->state, record);
        Json& list = project->state["markers"];
        if (index >= 0)
            list.erase(list.begin() + index);
    });
}

void MainWindow::rename_marker() {
    QListWidgetItem* item = markers->currentItem();
    if (!editable() || !item)
        return;
    // Copied before the input box opens, because the item would not survive a rebuild of the list
    // while the box waits.
    const QVariant record = item->data(Qt::UserRole);
    bool confirmed = false;
    const QString name =
        QInputDialog::getText(this, u8("Renomear marcador"), u8("Nome:"), QLineEdit::Normal,
                              record.toMap().value(u8("name")).toString(), &confirmed)
            .trimmed();
    if (!confirmed || name.isEmpty())
        return;
    edit(u8("Renomear marcador"), [this, record, name] {
        const std::ptrdiff_t index = find_marker(project->state, record);
        if (index >= 0)
            project->state["markers"][std::size_t(index)]["name"] = name.toStdString();
    });
}

// With `ripple` the later audio of the track moves up to the start of the range; without it the
// range falls silent and the length stays. In both cases the selection collapses to the point
// where the range began.
void MainWindow::delete_range(bool ripple) {
    if (!editable())
        return;
    const auto [a, b] = bounds(true);
    const std::string t = track_id();
    edit(ripple ? u8("Excluir e fechar espaço") : u8("Silenciar trecho"), [this, t, a, b, ripple] {
        if (ripple)
            project->remove_range(t, a, b, true);
        else
            project->silence_range(t, a, b);
    });
    const double at = double(a) / project->rate();
    set_selection(at, at);
    timeline->cursor = at;
    timeline->update();
}

bool MainWindow::copy_range() {
    if (!editable())
        return false;
    const auto [a, b] = bounds(true);
    // The length is kept beside the pieces because a range may begin or end in silence, which no
    // piece records; paste opens room for the full range.
    clipboard = Clipboard{project->portions(track_id(), a, b), b - a};
    statusBar()->showMessage(u8("Seleção copiada. Escolha uma posição e use Ctrl+V."));
    return true;
}

void MainWindow::copy_selection() {
    copy_range();
}

void MainWindow::cut() {
    // The copy reports its own failure, once; only a copy that set the clipboard goes on.
    bool copied = false;
    // The wrapper is called at once, and `copied` stays false when the copy throws or is refused.
    guarded([this, &copied] { copied = copy_range(); })();
    if (copied)
        delete_range(true);
}

void MainWindow::paste() {
    if (!editable() || !clipboard)
        return;
    const std::int64_t at = cursor_frame();
    const std::string t = track_id();
    const Clipboard pieces = *clipboard;
    edit(u8("Colar seleção"), [this, at, t, pieces] {
        // Room is made first, so later audio on the track moves on instead of overlapping: pasting
        // 48000 frames at 96000 sends what stood there to 144000.
        project->insert_gap(t, at, pieces.length);
        // Fresh identifiers on every paste, so one clipboard can be pasted many times.
        place(project->state, pieces.portions, at, [&t](Json& piece) {
            piece["id"] = uid();
            // The pieces go to the track selected now, not to the one they were copied from.
            piece["track"] = t;
        });
    });
}

void MainWindow::select_all() {
    if (!editable())
        return;
    set_selection(0, double(project->duration()) / project->rate());
    timeline->update();
}

void MainWindow::split() {
    if (!editable())
        return;
    const std::int64_t at = cursor_frame();
    const std::string t = track_id();
    // A gap of length 0 cuts the clip at the cursor and moves nothing.
    edit(u8("Dividir clipe"), [this, t, at] { project->insert_gap(t, at, 0); });
}

void MainWindow::trim() {
    if (!editable())
        return;
    const auto [a, b] = bounds(true);
    const std::string t = track_id();
    // Must be read before the edit removes the track's clips. The pieces return at the range's
    // start, so a selection from 2 s to 5 s still plays from 2 s to 5 s.
    const Json parts = project->portions(t, a, b);
    edit(u8("Aparar faixa à seleção"), [this, t, a, parts] {
        Json& clips = project->state["clips"];
        Json kept = Json::array();
        for (Json& clip : clips)
            if (clip.at("track").get<std::string>() != t)
                kept.push_back(std::move(clip));
        clips = std::move(kept);
        place(project->state, parts, a);
    });
}

void MainWindow::insert_silence() {
    if (!editable())
        return;
    bool confirmed = false;
    const double seconds = QInputDialog::getDouble(
        this, u8("Inserir silêncio"), u8("Duração em segundos:"), 1, 0.01, 3600, 3, &confirmed);
    if (!confirmed)
        return;
    const std::int64_t at = cursor_frame();
    const auto length = std::int64_t(seconds * project->rate());
    const std::string t = track_id();
    edit(u8("Inserir silêncio"), [this, t, at, length] { project->insert_gap(t, at, length); });
}

void MainWindow::move() {
    if (!editable())
        return;
    const auto [a, b] = bounds(true);
    const double rate_hz = project->rate();
    bool confirmed = false;
    const double seconds =
        QInputDialog::getDouble(this, u8("Mover seleção"), u8("Nova posição inicial (s):"),
                                double(a) / rate_hz, 0, 86400, 3, &confirmed);
    if (!confirmed)
        return;
    const std::string t = track_id();
    const Json parts = project->portions(t, a, b);
    // Rounded to the nearest frame: 0.001 s at 44100 frames a second is 44.1 and becomes 44.
    const auto at = std::int64_t(std::nearbyint(seconds * rate_hz)); // halves to even
    edit(u8("Mover seleção"), [this, t, a, b, at, parts] {
        // No ripple is asked for, so the old place becomes silence and the rest of the track keeps
        // its time. place makes no room at the target either: the pieces lie over whatever is
        // there.
        project->remove_range(t, a, b);
        place(project->state, parts, at);
    });
    set_selection(seconds, seconds + double(b - a) / rate_hz);
}

void MainWindow::gain_selection() {
    if (!editable())
        return;
    const auto [a, b] = bounds(true);
    bool confirmed = false;
    const double db = QInputDialog::getDouble(this, u8("Ganho da seleção"), u8("Ajuste em dB:"), 0,
                                              -60, 24, 1, &confirmed);
    if (!confirmed)
        return;
    const std::string t = track_id();
    const Json parts = project->portions(t, a, b);
    // 6 dB is a factor of about 2 and -60 dB is 0.001. It multiplies the gain a piece already has,
    // so differences between clips remain.
    const double factor = std::pow(10.0, db / 20);
    edit(u8("Alterar ganho da seleção"), [this, t, a, b, parts, factor] {
        // Taking the range out and putting its pieces back at the same start confines the new gain
        // to the range, even where a clip reaches beyond it.
        project->remove_range(t, a, b);
        place(project->state, parts, a,
              [factor](Json& part) { part["gain"] = number_of(part.at("gain")) * factor; });
    });
}

void MainWindow::fit() {
    timeline->fit();
}

void MainWindow::zoom_selection() {
    // Needs no editable(): the view changes, the project does not. An empty selection is ignored
    // without an error.
    const auto [a, b] = bounds();
    if (b <= a)
        return;
    const double rate_hz = project->rate();
    timeline->origin = double(a) / rate_hz;
    // A selection of 0.1 s still gets a view of 0.25 s.
    timeline->span = std::max(0.25, double(b - a) / rate_hz);
    timeline->update();
}

} // namespace vesk
