// The window's editing commands: undo, tracks, markers, the range edits and the view commands.
// Every change of the state goes through edit(); the edits themselves are the project's.
#include "main_window.h"
#include "u8_text.h"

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

// Where in the state's markers the first marker equal in position and name to a marker list
// entry's record stands, or -1.
std::ptrdiff_t find_marker(const ProjectState& state, const QVariant& record) {
    // The record is a map whose "at" is a frame position. A field it lacks reads as 0 or as an
    // empty name, so a malformed record simply finds no marker unless one has exactly those
    // values.
    const QVariantMap fields = record.toMap();
    const std::int64_t at = fields.value(u8("at")).toLongLong();
    const QString name = fields.value(u8("name")).toString();
    const auto list = doc(state).markers();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].at() == at && list[i].name() == name)
            return std::ptrdiff_t(i);
    return -1;
}

} // namespace

// The gate shared by the commands that change the project, the selection or the clipboard. They
// return silently while it is false.
bool MainWindow::editable() const {
    return !busy() && !playing();
}

// Truncates to the frame the cursor stands in: 0.99999 s at 48000 frames a second is 47999.52, so
// frame 47999.
std::int64_t MainWindow::cursor_frame() const {
    return std::int64_t(ui_.timeline->cursor() * project()->rate());
}

void MainWindow::edit(const QString& label, const std::function<void(Project&)>& operation) {
    // Checked again although the callers check first: an input dialog runs its own event loop, so
    // playback or a job may have begun between their check and this call.
    if (!editable())
        return;
    session_.edit(label, operation);
}

void MainWindow::undo(bool redo) {
    if (!editable())
        return;
    // An empty result leaves selection and cursor alone. Otherwise the pair is in seconds and the
    // cursor goes to its first value.
    if (const auto selection = session_.undo(redo)) {
        set_selection(selection->first, selection->second);
        ui_.timeline->set_cursor(selection->first);
    }
}

void MainWindow::add_track() {
    if (!editable())
        return;
    // Read before the edit, because the old count is also the index of the track added at the end:
    // with two tracks the new one is "Faixa 3" at index 2.
    const std::size_t count = project()->doc().tracks().size();
    edit(u8("Adicionar faixa"), [count](Project& p) {
        p.doc().tracks().add(Project::new_track(u8("Faixa %1").arg(count + 1)));
    });
    select_track(int(count));
}

void MainWindow::rename_track() {
    if (!editable())
        return;
    bool confirmed = false;
    const QString name = QInputDialog::getText(this, u8("Renomear faixa"), u8("Nome da faixa:"),
                                               QLineEdit::Normal, track().name(), &confirmed)
                             .trimmed();
    // The name is already trimmed, so one made only of spaces counts as empty and leaves the track
    // as it was.
    if (!confirmed || name.isEmpty())
        return;
    edit(u8("Renomear faixa"), [this, name](Project&) { track().set_name(name); });
}

void MainWindow::remove_track() {
    if (!editable())
        return;
    if (project()->doc().tracks().size() <= 1)
        throw ValidationError(u8("Mantenha ao menos uma faixa no projeto."));
    // A negative selected index would turn into a huge number when cast to size_t, so it is raised
    // to the first track.
    const std::size_t index = std::size_t(std::max(0, session_.selected_track()));
    edit(u8("Remover faixa"), [index](Project& p) { p.remove_track(index); });
}

void MainWindow::track_controls() {
    if (!editable())
        return;
    const TrackView selected = track();
    const double stored_gain = selected.gain();
    const double stored_pan = selected.pan();
    // The boxes round what they show, so the stored value stays unless what they show differs
    // from what the track would show: leaving a field untouched changes nothing.
    const QDoubleSpinBox* gain_box = ui_.track_gain;
    const QDoubleSpinBox* pan_box = ui_.pan;
    // The stored gain is a linear factor and the box shows dB. The floor of 0.001 keeps log10 away
    // from zero and corresponds to -60 dB. For example, a stored 0.5 is -6.02 dB; a box with one
    // decimal shows -6.0 for both, the texts match and 0.5 stays instead of becoming 0.5012.
    const bool gain_changed =
        gain_box->textFromValue(gain_box->value()) !=
        gain_box->textFromValue(20 * std::log10(std::max(stored_gain, 0.001)));
    const bool pan_changed =
        pan_box->textFromValue(pan_box->value()) != pan_box->textFromValue(stored_pan);
    const bool muted = ui_.mute->isChecked();
    const bool soloed = ui_.solo->isChecked();
    if (!gain_changed && !pan_changed && muted == selected.mute() && soloed == selected.solo())
        return;
    const double gain = gain_changed ? std::pow(10.0, gain_box->value() / 20) : stored_gain;
    const double pan_value = pan_changed ? pan_box->value() : stored_pan;
    edit(u8("Ajustar faixa"),
         [this, gain, pan_value, muted, soloed, gain_changed, pan_changed](Project&) {
             // Looked up when the operation runs, so the write doesn't go through the view read
             // before the edit.
             const TrackRef target = track();
             if (gain_changed)
                 target.set_gain(gain);
             if (pan_changed)
                 target.set_pan(pan_value);
             target.set_mute(muted);
             target.set_solo(soloed);
         });
}

void MainWindow::jump_marker(QListWidgetItem* item) {
    if (!editable() || !item)
        return;
    const double sec =
        double(item->data(Qt::UserRole).toMap().value(u8("at")).toLongLong()) / project()->rate();
    Timeline& timeline = *ui_.timeline;
    timeline.set_cursor(sec);
    set_selection(sec, sec);
    // Puts the marker a fifth of the way into the view and keeps the zoom: with a 30 s span, a
    // marker at 60 s gives an origin of 54 s, while one at 3 s would give -3 s and is held at 0.
    timeline.set_view(std::max(0.0, sec - 0.2 * timeline.span()), timeline.span());
}

void MainWindow::remove_marker() {
    QListWidgetItem* item = ui_.markers->currentItem();
    if (!editable() || !item)
        return;
    const QVariant record = item->data(Qt::UserRole);
    edit(u8("Remover marcador"), [record](Project& p) {
        // Found by value inside the operation, not by list row; if no marker matches, nothing is
        // erased.
        const std::ptrdiff_t index = find_marker(p.state(), record);
        if (index >= 0)
            p.doc().markers().erase(std::size_t(index));
    });
}

void MainWindow::rename_marker() {
    QListWidgetItem* item = ui_.markers->currentItem();
    if (!editable() || !item)
        return;
    // Copied before the dialog opens, so the list item is not touched again after the dialog's
    // event loop, during which the list could be refilled.
    const QVariant record = item->data(Qt::UserRole);
    bool confirmed = false;
    const QString name =
        QInputDialog::getText(this, u8("Renomear marcador"), u8("Nome:"), QLineEdit::Normal,
                              record.toMap().value(u8("name")).toString(), &confirmed)
            .trimmed();
    if (!confirmed || name.isEmpty())
        return;
    edit(u8("Renomear marcador"), [record, name](Project& p) {
        const std::ptrdiff_t index = find_marker(p.state(), record);
        if (index >= 0)
            p.doc().markers()[std::size_t(index)].set_name(name);
    });
}

void MainWindow::delete_range(bool ripple) {
    if (!editable())
        return;
    const auto [a, b] = bounds(true);
    const std::string t = session_.track_id();
    edit(ripple ? u8("Excluir e fechar espaço") : u8("Silenciar trecho"),
         [t, a, b, ripple](Project& p) {
             if (ripple)
                 p.remove_range(t, a, b, true);
             else
                 p.silence_range(t, a, b);
         });
    // Both variants collapse the selection to the start of the range, a position that stays valid
    // even when the material after it has moved up.
    const double at = double(a) / project()->rate();
    set_selection(at, at);
    ui_.timeline->set_cursor(at);
}

bool MainWindow::copy_range() {
    if (!editable())
        return false;
    const auto [a, b] = bounds(true);
    session_.clipboard = Clipboard{project()->portions(session_.track_id(), a, b), b - a};
    statusBar()->showMessage(u8("Seleção copiada. Escolha uma posição e use Ctrl+V."));
    return true;
}

void MainWindow::copy_selection() {
    copy_range();
}

void MainWindow::cut() {
    // The copy reports its own failure, once; only a copy that set the clipboard goes on.
    bool copied = false;
    // guarded() gives back a callable, hence the trailing call. The flag stays false both when the
    // copy fails and when it returns early, so nothing is deleted without having been copied.
    guarded([this, &copied] { copied = copy_range(); })();
    if (copied)
        delete_range(true);
}

void MainWindow::paste() {
    if (!editable() || !session_.clipboard)
        return;
    const std::int64_t at = cursor_frame();
    const std::string t = session_.track_id();
    // The operation gets its own copy and the session's clipboard stays filled, so the same pieces
    // can be pasted again.
    const Clipboard pieces = *session_.clipboard;
    edit(u8("Colar seleção"),
         [at, t, pieces](Project& p) { p.paste(t, at, pieces.portions, pieces.length); });
}

void MainWindow::select_all() {
    if (!editable())
        return;
    set_selection(0, double(project()->duration()) / project()->rate());
}

void MainWindow::split() {
    if (!editable())
        return;
    const std::int64_t at = cursor_frame();
    const std::string t = session_.track_id();
    // A gap of zero length cuts at the cursor without shifting what follows.
    edit(u8("Dividir clipe"), [t, at](Project& p) { p.insert_gap(t, at, 0); });
}

void MainWindow::trim() {
    if (!editable())
        return;
    const auto [a, b] = bounds(true);
    const std::string t = session_.track_id();
    edit(u8("Aparar faixa à seleção"), [t, a, b](Project& p) { p.keep_range(t, a, b); });
}

void MainWindow::insert_silence() {
    if (!editable())
        return;
    bool confirmed = false;
    const double seconds = QInputDialog::getDouble(
        this, u8("Inserir silêncio"), u8("Duração em segundos:"), 1, 0.01, 3600, 3, &confirmed);
    if (!confirmed)
        return;
    // Read after the dialog closes, so the silence goes where the cursor stands at that moment.
    // The dialog's minimum of 0.01 s is 480 frames at 48000, which keeps this apart from the
    // zero-length gap split() uses.
    const std::int64_t at = cursor_frame();
    const auto length = std::int64_t(seconds * project()->rate());
    const std::string t = session_.track_id();
    edit(u8("Inserir silêncio"), [t, at, length](Project& p) { p.insert_gap(t, at, length); });
}

void MainWindow::move() {
    if (!editable())
        return;
    const auto [a, b] = bounds(true);
    const double rate_hz = project()->rate();
    bool confirmed = false;
    const double seconds =
        QInputDialog::getDouble(this, u8("Mover seleção"), u8("Nova posição inicial (s):"),
                                double(a) / rate_hz, 0, 86400, 3, &confirmed);
    if (!confirmed)
        return;
    const std::string t = session_.track_id();
    // Rounded, because a product a hair below a whole number would lose a frame if truncated. At
    // 44100, 0.005 s is 220.5 and becomes 220.
    const auto to = std::int64_t(std::nearbyint(seconds * rate_hz)); // halves to even
    edit(u8("Mover seleção"), [t, a, b, to](Project& p) { p.move_range(t, a, b, to); });
    // The selection follows the moved range and keeps its length.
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
    const std::string t = session_.track_id();
    // Turns dB into a linear factor: 0 dB gives 1, -60 gives 0.001 and 24 gives about 15.85.
    const double factor = std::pow(10.0, db / 20);
    edit(u8("Alterar ganho da seleção"),
         [t, a, b, factor](Project& p) { p.scale_range(t, a, b, factor); });
}

void MainWindow::fit() {
    ui_.timeline->fit();
}

void MainWindow::zoom_selection() {
    // Changes only the view, so it works during playback too. An empty selection is turned away
    // here, and a short one still gets a quarter of a second: 0.1 s is shown at the left of a 0.25
    // s view.
    const auto [a, b] = bounds();
    if (b <= a)
        return;
    const double rate_hz = project()->rate();
    ui_.timeline->set_view(double(a) / rate_hz, std::max(0.25, double(b - a) / rate_hz));
}

} // namespace vesk
