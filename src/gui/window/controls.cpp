// Menus, the selection, the busy test, the enabling of every control, the guidance line and the
// refresh that shows the project's state.
#include "main_window.h"
#include "u8_text.h"

#include "project.h"
#include "recorder.h"
#include "stamp.h"
#include "timeline.h"
#include "version.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace vesk {

namespace {

// The last element of the history is the newest entry, so the menu names the step that the command
// would act on next. An empty history leaves the base text alone.
QString history_text(const char* base, const std::vector<HistoryEntry>& history) {
    QString text = u8(base);
    if (!history.empty())
        text += u8(" • ") + history.back().label;
    return text;
}

// The item data of a marker list entry: the marker's position in frames and its name.
QVariantMap marker_record(MarkerView marker) {
    return {{u8("at"), qint64(marker.at())}, {u8("name"), marker.name()}};
}

} // namespace

// Besides filling the menus, this sorts the actions into the groups that update_controls() later
// enables or disables. An action kept out of those groups, such as the sessions folder, quit or
// the help entries, is not touched there.
void MainWindow::build_menu() {
    // A null shortcut leaves the entry without a key, and an empty command is not connected, since
    // calling an empty std::function would throw.
    auto add = [this](QMenu* menu, const char* text, std::function<void()> command,
                      const char* shortcut = nullptr) {
        QAction* action = menu->addAction(u8(text));
        if (shortcut)
            action->setShortcut(QKeySequence(u8(shortcut)));
        if (command)
            connect(action, &QAction::triggered, this,
                    [command = std::move(command)] { command(); });
        return action;
    };
    QMenuBar* bar = menuBar();

    QMenu* file = bar->addMenu(u8("Arquivo"));
    actions_.file_actions = {
        add(file, "Novo projeto", guarded([this] { new_project(); }), "Ctrl+N"),
        add(file, "Abrir projeto…", guarded([this] { open(); }), "Ctrl+O"),
        add(file, "Salvar cópia como…", guarded([this] { save_as(); }), "Ctrl+Shift+S"),
        add(file, "Salvar cópia compacta…", guarded([this] { save_compact(); })),
        add(file, "Salvar agora", guarded([this] { save(); }), "Ctrl+S"),
        add(file, "Importar áudio…", guarded([this] { import_file(); }), "Ctrl+I"),
        add(file, "Exportar áudio…", guarded([this] { export_file(); }), "Ctrl+E"),
        add(file, "Exportar trechos por marcadores…", guarded([this] { batch_export(); })),
        add(file, "Exportar lista de capítulos…", guarded([this] { export_chapters(); })),
    };
    add(file, "Abrir pasta de sessões",
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(data_dir_)); });
    QAction* quit = add(file, "Sair", [this] { close(); });
    quit->setShortcuts({QKeySequence(u8("Alt+F4")), QKeySequence(u8("Ctrl+Q"))});

    QMenu* editing = bar->addMenu(u8("Editar"));
    actions_.undo_action = add(editing, "Desfazer", guarded([this] { undo(false); }), "Ctrl+Z");
    actions_.redo_action = add(editing, "Refazer", guarded([this] { undo(true); }), "Ctrl+Shift+Z");
    // Undo and redo are kept as separate pointers and also sit in this group. update_controls()
    // first gives them the group's state and then their own, so the order there matters.
    actions_.edit_actions = {
        actions_.undo_action,
        actions_.redo_action,
        add(editing, "Copiar seleção", guarded([this] { copy_selection(); }), "Ctrl+C"),
        add(editing, "Recortar seleção", guarded([this] { cut(); }), "Ctrl+X"),
        add(editing, "Colar no cursor", guarded([this] { paste(); }), "Ctrl+V"),
        add(
            editing, "Selecionar tudo", [this] { select_all(); }, "Ctrl+A"),
        add(editing, "Excluir e fechar espaço na faixa", guarded([this] { delete_range(true); }),
            "Delete"),
        add(editing, "Excluir mantendo espaço / silenciar",
            guarded([this] { delete_range(false); }), "Shift+Delete"),
        add(editing, "Dividir no cursor", guarded([this] { split(); }), "Ctrl+B"),
        add(editing, "Manter somente seleção na faixa", guarded([this] { trim(); }), "Ctrl+T"),
        add(editing, "Inserir silêncio…", guarded([this] { insert_silence(); })),
        add(editing, "Mover trecho selecionado…", guarded([this] { move(); })),
        add(editing, "Ganho da seleção…", guarded([this] { gain_selection(); })),
        add(editing, "Remover faixa selecionada", guarded([this] { remove_track(); })),
        add(editing, "Detectar e revisar silêncios…", guarded([this] { silences(); })),
        add(editing, "Renomear marcador…", guarded([this] { rename_marker(); })),
        add(editing, "Remover marcador selecionado", guarded([this] { remove_marker(); })),
        add(editing, "Tratamento de voz…", guarded([this] { effects(); }), "Ctrl+F"),
    };

    QMenu* transport = bar->addMenu(u8("Transporte"));
    // The first entry names std::tuple so that the element type can be deduced; the braced entries
    // after it convert to that type. Each action is stored under its visible text, and
    // update_controls() looks it up by that same text. Renaming an entry here alone would make
    // value() return a null pointer there.
    for (const auto& [text, command, shortcut] :
         {std::tuple{"Gravar", guarded([this] { record(); }), "R"},
          {"Pausar / retomar", guarded([this] { pause(); }), "P"},
          {"Ouvir / pausar reprodução", guarded([this] { play(); }), "Space"},
          {"Parar", guarded([this] { stop(); }), "Escape"},
          {"Adicionar marcador", guarded([this] { marker(); }), "M"}})
        actions_.transport_actions.insert(u8(text), add(transport, text, command, shortcut));
    actions_.transport_actions.insert(
        u8("Medir volume"), add(transport, "Medir volume", guarded([this] { measure_volume(); })));

    // Stays the last menu: the update entries are appended to it.
    QMenu* help_menu = bar->addMenu(u8("Ajuda"));
    add(help_menu, "Guia rápido", [this] { help(); });
    add(help_menu, "Sobre e componentes", [this] { about(); });
}

void MainWindow::about() {
    QMessageBox::information(
        this, u8("VESK Vorovera"),
        u8("VESK Vorovera ") + u8(VERSION) +
            u8("\nEstúdio local de voz para Windows e Linux.\n\n") +
            u8("Qt • PortAudio • libsndfile • FFmpeg • SQLite • nlohmann/json • OpenSSL\n") +
            u8("Os componentes mantêm suas próprias licenças. Consulte THIRD_PARTY.md."));
}

// The guide quotes shortcuts and command names that build_menu() sets, so a change to one of them
// belongs in this text too.
void MainWindow::help() {
    QMessageBox::information(
        this, u8("Guia rápido"),
        u8("1. Escolha o microfone e clique em Testar e ouvir minha voz. O teste é separado e "
           "descartado ao fechar.\n"
           "2. Grave com R. Pause com P e termine com Esc. Novas tomadas entram no final do "
           "projeto.\n"
           "3. Arraste sobre a onda ou preencha Início/Fim para selecionar. O menu Editar reúne "
           "os comandos.\n"
           "4. No Modo estúdio, adicione faixas para trilha ou outra voz. Trazer um áudio importa "
           "na posição do cursor.\n"
           "5. Abra Melhorar minha voz, compare a original com a melhorada e aplique. Desfazer "
           "recupera a edição.\n"
           "6. Clique em Salvar áudio para criar um MP3, WAV ou FLAC. Seu trabalho permanece "
           "salvo para continuar editando.\n"
           "\n"
           "Projetos são salvos automaticamente na pasta de sessões. Use Salvar cópia como para "
           "nomear e transportar.\n"
           "Silenciar mantém a duração. Excluir e fechar espaço desloca somente a faixa "
           "selecionada; marcadores globais permanecem.\n"
           "Para ouvir a entrada durante a gravação, ative Ouvir microfone e use fones. Há atraso "
           "dependente do dispositivo; o monitoramento direto da interface pode ser preferível.\n"
           "Uma falha abrupta pode perder o bloco ainda não persistido. Confira sessões "
           "recuperadas antes de exportar."));
}

// Recording, a background job and the countdown before a recording count as busy; playback does
// not. Commands that must also wait for playback, such as effects() and silences(), test playing()
// as well.
bool MainWindow::busy() const {
    return transport_.recorder() || jobs_->running() || transport_.counting_down();
}

bool MainWindow::playing() const {
    return transport_.player() != nullptr;
}

TrackRef MainWindow::track() {
    return session_.track();
}

std::pair<std::int64_t, std::int64_t> MainWindow::bounds(bool require) const {
    return session_.bounds(require);
}

// This is the path for a selection set by code, while selection_fields() takes the one typed into
// the fields. Both drop the stored resume point, then bring the session, the timeline and the
// dependent controls into line.
void MainWindow::set_selection(double a, double b) {
    session_.play_resume.reset();
    {
        // Without the blockers the first setValue() would notify listeners while the fields hold
        // the new start and the old end. The inner scope ends the blocking as soon as both are
        // written.
        const QSignalBlocker block_start(ui_.start);
        const QSignalBlocker block_end(ui_.end);
        ui_.start->setValue(a);
        ui_.end->setValue(b);
    }
    // The session holds what the fields show: their three decimals and their range.
    session_.set_selection(ui_.start->value(), ui_.end->value());
    // The timeline gets the values as passed in, not as rounded by the fields. Without an open
    // project the selection is still stored and drawn, but the controls are left as they are.
    ui_.timeline->set_selection(a, b);
    if (project())
        update_selection_actions();
}

// The fields may be in reverse order while the user types. With start 5 and end 2 the session
// receives 5 and 2 as typed, while the timeline draws 2 to 5 and puts its cursor at 2. The fields
// themselves are not rewritten, so typing is not disturbed.
void MainWindow::selection_fields() {
    session_.play_resume.reset();
    const double a = ui_.start->value();
    const double b = ui_.end->value();
    session_.set_selection(a, b);
    ui_.timeline->set_selection(std::min(a, b), std::max(a, b));
    ui_.timeline->set_cursor(std::min(a, b));
    update_selection_actions();
}

// Gathers in one snapshot what control_states() needs to decide. Without a project the duration,
// selection, rate and undo values keep their defaults, so this can be called before one is open.
Situation MainWindow::situation() const {
    Situation s;
    const Recorder* recorder = transport_.recorder();
    s.recording = recorder != nullptr;
    s.paused = recorder && recorder->paused.load();
    s.counting_down = transport_.counting_down();
    s.job = jobs_->running();
    s.playing = playing();
    s.devices = ui_.devices->count();
    if (Project* p = project()) {
        s.duration = p->duration();
        const auto [a, b] = bounds();
        // A reversed selection counts as empty: bounds of 480 and 240 give max(0, -240) = 0.
        s.selection = std::max<std::int64_t>(0, b - a);
        s.rate = p->rate();
        s.can_undo = !p->undo_stack().empty();
        s.can_redo = !p->redo_stack().empty();
    }
    return s;
}

// The decisions come from control_states(); this method only carries them to the widgets and
// actions. It needs an open project, because has_sources() is called without a null test.
void MainWindow::update_controls() {
    Situation s = situation();
    // Asked here only: the selection handlers run at every move of a drag.
    s.has_sources = project()->has_sources();
    const ControlStates c = control_states(s);
    const WindowWidgets& w = ui_;
    w.input_panel->setEnabled(c.input_panel);
    w.rate->setEnabled(c.rate);
    w.record_button->setEnabled(c.record);
    w.pause_button->setEnabled(c.pause);
    w.stop_button->setEnabled(c.stop);
    w.play_button->setEnabled(c.play);
    w.export_button->setEnabled(c.export_audio);
    // The volume check measures what an export would write.
    w.loudness_button->setEnabled(c.export_audio);
    actions_.transport_actions.value(u8("Medir volume"))->setEnabled(c.export_audio);
    // The casts give the braced list a single element type, which the loop needs because the
    // widgets are of different classes.
    for (QWidget* widget :
         {w.edit_panel, w.track_panel, static_cast<QWidget*>(w.track_list),
          static_cast<QWidget*>(w.timeline), static_cast<QWidget*>(w.start),
          static_cast<QWidget*>(w.end), static_cast<QWidget*>(w.new_button),
          static_cast<QWidget*>(w.open_button), static_cast<QWidget*>(w.rename_button),
          static_cast<QWidget*>(w.import_button), static_cast<QWidget*>(w.mode_toggle)})
        widget->setEnabled(c.editing);
    for (QAction* action : actions_.edit_actions + actions_.file_actions)
        action->setEnabled(c.editing);
    // These must come after the group loop, which has just set both actions to the editing state.
    // With editing allowed and an empty undo stack, the loop enables undo and this line disables
    // it again.
    actions_.undo_action->setEnabled(c.undo);
    actions_.redo_action->setEnabled(c.redo);
    actions_.transport_actions.value(u8("Gravar"))->setEnabled(c.record);
    actions_.transport_actions.value(u8("Pausar / retomar"))->setEnabled(c.pause);
    actions_.transport_actions.value(u8("Ouvir / pausar reprodução"))->setEnabled(c.play);
    actions_.transport_actions.value(u8("Adicionar marcador"))->setEnabled(c.marker);
    w.marker_button->setEnabled(c.marker);
    w.undo_button->setEnabled(c.undo);
    w.redo_button->setEnabled(c.redo);
    w.effect_button->setEnabled(c.effect);
    w.record_button->setText(c.record_text);
    // The states already computed are passed on, so the selection controls and texts agree with
    // the rest and are not worked out a second time.
    show_selection_states(c);
}

// The light path for selection changes: has_sources keeps its default here, so only what
// show_selection_states() writes is updated. A control whose state depends on the sources belongs
// in update_controls().
void MainWindow::update_selection_actions() {
    show_selection_states(control_states(situation()));
}

void MainWindow::show_selection_states(const ControlStates& c) {
    ui_.delete_button->setEnabled(c.range_edits);
    ui_.silence_button->setEnabled(c.range_edits);
    ui_.selection_label->setText(c.selection_text);
    show_guidance(c);
}

// Renews the guidance and the play and stop button texts without enabling or disabling anything,
// so it suits changes that leave the available commands alone.
void MainWindow::update_guidance() {
    show_guidance(control_states(situation()));
}

void MainWindow::show_guidance(const ControlStates& c) {
    ui_.guidance->setText(c.guidance);
    ui_.play_button->setText(c.play_text);
    // The icon says what a press does, as the text does.
    ui_.play_button->setIcon(
        style()->standardIcon(playing() ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    ui_.stop_button->setText(c.stop_text);
}

// Rebuilds everything shown from the project, which must be open. The tracks come first, because
// select_track() needs a valid index, and update_controls() comes last, when the session and the
// widgets have settled. The stored resume point is dropped, as it may no longer fit the project.
void MainWindow::refresh() {
    session_.play_resume.reset();
    const Project& p = *project();
    const TrackList tracks = p.doc().tracks();
    // The selected track may have been removed. With index 3 selected and three tracks left,
    // min(3, 2) picks the last one; with no tracks the result is -1, which select_track() ignores.
    const int index = std::min(session_.selected_track(), int(tracks.size()) - 1);
    {
        // Clearing and refilling the list changes its current row several times. Blocked signals
        // keep those passing values, including -1, from reaching listeners as if the user had
        // chosen a track.
        const QSignalBlocker block(ui_.track_list);
        ui_.track_list->clear();
        for (const TrackView track : tracks)
            ui_.track_list->addItem(track.name());
        ui_.track_list->setCurrentRow(index);
    }
    select_track(index);

    ui_.markers->clear();
    for (const MarkerView marker : sorted_markers(p.state())) {
        // Passing the list as parent both adds the item and hands over its ownership, so it is not
        // deleted here. Positions are in frames: 96000 at a rate of 48000 is shown as 2 seconds.
        auto* item = new QListWidgetItem(
            stamp(double(marker.at()) / p.rate()) + u8("  ") + marker.name(), ui_.markers);
        // The exact frame and the bare name travel with the row, so a command can identify the
        // marker without parsing the displayed text.
        item->setData(Qt::UserRole, marker_record(marker));
    }

    const QString name = session_.title();
    ui_.project_label->setText(name);
    setWindowTitle(name + u8(" — VESK Vorovera"));

    // The height grows by 86 for each track plus 40, with a floor of 150: one track gives 126 and
    // is raised to 150, two give 212.
    ui_.timeline->setMinimumHeight(std::max(150, int(tracks.size()) * 86 + 40));
    ui_.timeline->invalidate();

    actions_.undo_action->setText(history_text("Desfazer", p.undo_stack()));
    actions_.redo_action->setText(history_text("Refazer", p.redo_stack()));
    update_controls();
}

// Makes a track current in the session, the timeline and the list, then loads its settings into
// the mixer controls. A negative index, as a list without a current row reports, is ignored. There
// is no upper check here; refresh() limits the index before it calls.
void MainWindow::select_track(int index) {
    if (!project() || index < 0)
        return;
    session_.set_selected_track(index);
    // The index is read back from the session, so the timeline follows what the session stored.
    ui_.timeline->set_selected_track(session_.selected_track());
    {
        // setCurrentRow() would otherwise announce the change and could lead back into this
        // method.
        const QSignalBlocker block(ui_.track_list);
        ui_.track_list->setCurrentRow(index);
    }
    const TrackView selected = track();
    {
        // Loading a track's values must not look like the user moving the controls, or merely
        // selecting a track could be taken for a change to its mix.
        const QSignalBlocker block_gain(ui_.track_gain);
        const QSignalBlocker block_pan(ui_.pan);
        const QSignalBlocker block_mute(ui_.mute);
        const QSignalBlocker block_solo(ui_.solo);
        // The stored gain is a linear factor and the control shows decibels: 1 gives 0 and 0.5
        // gives about -6. The floor of 0.001 keeps a gain of 0 from reaching log10() as minus
        // infinity and shows it as -60 instead.
        ui_.track_gain->setValue(20 * std::log10(std::max(selected.gain(), 0.001)));
        ui_.pan->setValue(selected.pan());
        ui_.mute->setChecked(selected.mute());
        ui_.solo->setChecked(selected.solo());
    }
}

} // namespace vesk
