/*
 * Holds the window's commands as constant rows and decides whether one may run now. A row ties a
 * command to its texts, its guard, the ControlStates fields that enable its controls and a
 * captureless lambda that forwards to one of the parts of WindowCommands. The row's position
 * equals the numeric value of its id, so command_row() is a plain index, while command_table()
 * gives the whole list to code that walks it. allowed() combines a row's requirements with the
 * current Situation; it is separate from the enabling of controls, so a change to when a command
 * runs usually touches both the guard and the state field.
 */
#include "command_table.h"

#include "session.h"
#include "window_commands.h"

#include <QMainWindow>
#include <QPushButton>

#include <array>

namespace vesk {

namespace {

using C = Command;
using G = Guard;
using S = ControlStates;
using W = WindowWidgets;

// These three names fill the neighbouring columns needs_project, needs_audio and needs_selection,
// in that order, and a plain false there means "not required". All three are simply true, so the
// compiler does not notice one written in another's column: AUDIO in the third place would
// silently ask for a selection.
constexpr bool PROJECT = true;
// Refuses the command in allowed() while the duration is 0. Effects goes without it although its
// button follows `effect`, which needs audio: its menu entry follows `editing` and stays usable in
// an empty project.
constexpr bool AUDIO = true;
// Unlike the other two, this one is not tested by allowed(). The menu entries of these rows follow
// `editing`, which ignores the selection, so such a command can be chosen with nothing selected
// and has to be answered then.
constexpr bool RANGE = true;

// clang-format off
const CommandRow ROWS[] = {
    {C::NewProject, Menu::File, "Novo projeto", "Ctrl+N", nullptr, G::NotBusy, PROJECT, false, false,
     &S::editing, nullptr, &W::new_button, [](WindowCommands& c) { c.files.new_project(); }},
    {C::OpenProject, Menu::File, "Abrir projeto…", "Ctrl+O", nullptr, G::NotBusy, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.files.open(); }},
    {C::SaveAs, Menu::File, "Salvar cópia como…", "Ctrl+Shift+S", nullptr, G::NotBusy, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.files.save_as(); }},
    {C::SaveCompact, Menu::File, "Salvar cópia compacta…", nullptr, nullptr, G::NotBusy, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.publishing.save_compact(); }},
    {C::FreeSpace, Menu::File, "Liberar espaço…", nullptr, nullptr, G::NotBusy, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.publishing.free_space(); }},
    {C::SaveNow, Menu::File, "Salvar agora", "Ctrl+S", nullptr, G::NotBusy, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.files.save(); }},
    {C::ImportAudio, Menu::File, "Importar áudio…", "Ctrl+I", nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, &W::import_button, [](WindowCommands& c) { c.publishing.import_file(); }},
    {C::ExportAudio, Menu::File, "Exportar áudio…", "Ctrl+E", nullptr, G::Idle, PROJECT, AUDIO, false,
     &S::export_audio, nullptr, &W::export_button, [](WindowCommands& c) { c.publishing.export_file(); }},
    {C::ExportSegments, Menu::File, "Exportar trechos por marcadores…", nullptr, nullptr, G::Idle, PROJECT, AUDIO, false,
     &S::export_audio, nullptr, nullptr, [](WindowCommands& c) { c.publishing.batch_export(); }},
    {C::ExportChapters, Menu::File, "Exportar lista de capítulos…", nullptr, nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.publishing.export_chapters(); }},
    {C::OpenSessionFolder, Menu::File, "Abrir pasta de sessões", nullptr, nullptr, G::Always, false, false, false,
     nullptr, nullptr, nullptr, [](WindowCommands& c) { c.files.open_session_folder(); }},
    {C::Quit, Menu::File, "Sair", "Alt+F4; Ctrl+Q", nullptr, G::Always, false, false, false,
     nullptr, nullptr, nullptr, [](WindowCommands& c) { c.bench.window.close(); }},

    {C::Undo, Menu::Edit, "Desfazer", "Ctrl+Z", nullptr, G::Idle, PROJECT, false, false,
     &S::undo, nullptr, &W::undo_button, [](WindowCommands& c) { c.editing.undo(false); }},
    {C::Redo, Menu::Edit, "Refazer", "Ctrl+Shift+Z", nullptr, G::Idle, PROJECT, false, false,
     &S::redo, nullptr, &W::redo_button, [](WindowCommands& c) { c.editing.undo(true); }},
    {C::Copy, Menu::Edit, "Copiar seleção", "Ctrl+C", nullptr, G::Idle, PROJECT, false, RANGE,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.copy_selection(); }},
    {C::Cut, Menu::Edit, "Recortar seleção", "Ctrl+X", nullptr, G::Idle, PROJECT, false, RANGE,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.cut(); }},
    {C::Paste, Menu::Edit, "Colar no cursor", "Ctrl+V", nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.paste(); }},
    {C::SelectAll, Menu::Edit, "Selecionar tudo", "Ctrl+A", nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.select_all(); }},
    {C::RemoveClose, Menu::Edit, "Excluir e fechar espaço na faixa", "Delete",
     "Remove o trecho marcado e junta o restante. Você pode desfazer.", G::Idle, PROJECT, false, RANGE,
     &S::editing, &S::range_edits, &W::delete_button, [](WindowCommands& c) { c.editing.remove_range(true); }},
    {C::Silence, Menu::Edit, "Excluir mantendo espaço / silenciar", "Shift+Delete",
     "Retira o som sem mudar a duração.", G::Idle, PROJECT, false, RANGE,
     &S::editing, &S::range_edits, &W::silence_button, [](WindowCommands& c) { c.editing.remove_range(false); }},
    {C::Split, Menu::Edit, "Dividir no cursor", "Ctrl+B", nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.split(); }},
    {C::Trim, Menu::Edit, "Manter somente seleção na faixa", "Ctrl+T", nullptr, G::Idle, PROJECT, false, RANGE,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.trim(); }},
    {C::InsertSilence, Menu::Edit, "Inserir silêncio…", nullptr, nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.insert_silence(); }},
    {C::Move, Menu::Edit, "Mover trecho selecionado…", nullptr, nullptr, G::Idle, PROJECT, false, RANGE,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.move_range(); }},
    {C::Gain, Menu::Edit, "Ganho da seleção…", nullptr, nullptr, G::Idle, PROJECT, false, RANGE,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.gain_selection(); }},
    {C::RemoveTrack, Menu::Edit, "Remover faixa selecionada", nullptr, nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.remove_track(); }},
    {C::Silences, Menu::Edit, "Detectar e revisar silêncios…", nullptr, nullptr, G::Idle, PROJECT, AUDIO, false,
     &S::effect, nullptr, nullptr, [](WindowCommands& c) { c.treatment.silences(); }},
    {C::RenameMarker, Menu::Edit, "Renomear marcador…", nullptr, nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.rename_marker(); }},
    {C::RemoveMarker, Menu::Edit, "Remover marcador selecionado", nullptr, nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, nullptr, [](WindowCommands& c) { c.editing.remove_marker(); }},
    {C::Effects, Menu::Edit, "Tratamento de voz…", "Ctrl+F", nullptr, G::Idle, PROJECT, false, false,
     &S::editing, &S::effect, &W::effect_button, [](WindowCommands& c) { c.treatment.effects(); }},
    {C::DiscardTake, Menu::Edit, "Descartar última gravação", nullptr,
     "Tira da faixa a última gravação feita. “Desfazer” traz de volta.", G::Idle, PROJECT, false, false,
     &S::discard, nullptr, &W::discard_button, [](WindowCommands& c) { c.bench.session.discard_take(); }},

    {C::Record, Menu::Transport, "Gravar", "R", nullptr, G::IdleListed, PROJECT, false, false,
     &S::record, nullptr, &W::record_button, [](WindowCommands& c) { c.transport.record(); }},
    {C::Pause, Menu::Transport, "Pausar / retomar", "P", nullptr, G::Recording, PROJECT, false, false,
     &S::pause, nullptr, &W::pause_button, [](WindowCommands& c) { c.transport.pause(); }},
    {C::Play, Menu::Transport, "Ouvir / pausar reprodução", "Space", nullptr, G::NotBusy, PROJECT, false, false,
     &S::play, nullptr, &W::play_button, [](WindowCommands& c) { c.transport.play(); }},
    {C::Stop, Menu::Transport, "Parar", "Escape", nullptr, G::Always, PROJECT, false, false,
     nullptr, &S::stop, &W::stop_button, [](WindowCommands& c) { c.transport.stop(); }},
    {C::AddMarker, Menu::Transport, "Adicionar marcador", "M",
     "Marca este ponto sem parar. Repita a frase e corrija depois.", G::NoJobNoCountdown, PROJECT, false, false,
     &S::marker, nullptr, &W::marker_button, [](WindowCommands& c) { c.transport.marker(); }},
    {C::MeasureVolume, Menu::Transport, "Medir volume", nullptr,
     "Mede o volume da gravação (ou do trecho escolhido) como os aplicativos de podcast medem.",
     G::Idle, PROJECT, AUDIO, false,
     &S::export_audio, nullptr, &W::loudness_button, [](WindowCommands& c) { c.publishing.measure_volume(); }},

    {C::Help, Menu::Help, "Guia rápido", nullptr, nullptr, G::Always, false, false, false,
     nullptr, nullptr, &W::help_button, [](WindowCommands& c) { show_help(&c.bench.window); }},
    {C::About, Menu::Help, "Sobre e componentes", nullptr, nullptr, G::Always, false, false, false,
     nullptr, nullptr, nullptr, [](WindowCommands& c) { show_about(&c.bench.window); }},

    {C::OpenSessions, Menu::None, nullptr, nullptr, nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, &W::open_button, [](WindowCommands& c) { c.files.open_sessions(); }},
    {C::NameProject, Menu::None, nullptr, nullptr, nullptr, G::Idle, PROJECT, false, false,
     &S::editing, nullptr, &W::rename_button, [](WindowCommands& c) { c.files.name_project(); }},
    {C::RefreshDevices, Menu::None, nullptr, nullptr, nullptr, G::NotBusy, false, false, false,
     nullptr, nullptr, &W::refresh_button, [](WindowCommands& c) { c.transport.refresh_devices(); }},
    {C::TestMicrophone, Menu::None, nullptr, nullptr, nullptr, G::IdleListed, PROJECT, false, false,
     nullptr, nullptr, &W::test_button, [](WindowCommands& c) { c.transport.test_microphone(); }},
    {C::Fit, Menu::None, nullptr, nullptr, nullptr, G::Always, PROJECT, false, false,
     nullptr, nullptr, &W::fit_button, [](WindowCommands& c) { c.editing.fit(); }},
    {C::ZoomSelection, Menu::None, nullptr, nullptr, nullptr, G::Always, PROJECT, false, false,
     nullptr, nullptr, &W::zoom_button, [](WindowCommands& c) { c.editing.zoom_selection(); }},
    {C::AddTrack, Menu::None, nullptr, nullptr, nullptr, G::Idle, PROJECT, false, false,
     nullptr, nullptr, &W::add_track_button, [](WindowCommands& c) { c.editing.add_track(); }},
    {C::RenameTrack, Menu::None, nullptr, nullptr, nullptr, G::Idle, PROJECT, false, false,
     nullptr, nullptr, &W::rename_track_button, [](WindowCommands& c) { c.editing.rename_track(); }},
    {C::OpenRecent, Menu::None, nullptr, nullptr, nullptr, G::NotBusy, PROJECT, false, false,
     nullptr, nullptr, &W::open_recent_button, [](WindowCommands& c) { c.files.open_recent(); }},
    {C::TrackControls, Menu::None, nullptr, nullptr, nullptr, G::Idle, PROJECT, false, false,
     nullptr, nullptr, nullptr, [](WindowCommands& c) { c.editing.track_controls(); }},
    {C::JumpMarker, Menu::None, nullptr, nullptr, nullptr, G::Idle, PROJECT, false, false,
     nullptr, nullptr, nullptr, [](WindowCommands& c) { c.editing.jump_marker(); }},
};
// clang-format on

// Row i holds command i: a lookup is an index, and a row out of place fails to start the program
// in every test rather than running the wrong handler.
constexpr bool in_order() {
    // Two rows swapped by mistake are caught here: with Redo placed before Undo, position 12 would
    // hold id 13 and the check fails at once. A row missing from the middle shifts those after it
    // and fails the same way.
    for (std::size_t i = 0; i < std::size(ROWS); ++i)
        if (std::size_t(ROWS[i].id) != i)
            return false;
    // Rows missing at the very end leave the others in place and pass the loop, so the count is
    // compared too: JumpMarker is 49 and the table must have 50 rows. A command added after
    // JumpMarker has to replace it here and in the size of CommandControls::slots_, or that array
    // is indexed past its end.
    return std::size(ROWS) == std::size_t(Command::JumpMarker) + 1;
}

} // namespace

// The span refers to a static array, so it stays valid for the whole run and may be kept. The rows
// come in the order of the enum; to make a walk meet two commands in another order, both the enum
// and the table have to change. This path does not run the order check that command_row() makes.
std::span<const CommandRow> command_table() {
    return ROWS;
}

// Returns a reference into the static table, without a copy and without a range check: `id` must
// be one of the enumerators, since a number cast to Command beyond JumpMarker would read past the
// array.
const CommandRow& command_row(Command id) {
    // As a function-local static this is computed on the first lookup only, so later calls don't
    // walk the table again.
    static const bool ordered = in_order();
    // Q_ASSERT stops the program only in builds that have assertions on, so after editing the
    // table run one of those and look up at least one command.
    Q_ASSERT(ordered);
    return ROWS[std::size_t(id)];
}

// Tests the row's requirements first and its guard last, and all must hold. Even a command guarded
// by Always can therefore be refused: Stop needs a project and gets false without one. The result
// does not say which condition failed, and true does not promise a selection, because
// needs_selection is not read here.
bool allowed(const CommandRow& row, const Situation& s, bool has_project) {
    if (row.needs_project && !has_project)
        return false;
    // The duration is in frames, so a single frame already counts as audio.
    if (row.needs_audio && s.duration == 0)
        return false;
    // The same expression as in control_states(); if only one of them changes, controls and
    // commands disagree about when the window is busy. Playback is left out on purpose of the
    // guards: Play is guarded by NotBusy and must still get through while a player exists, to
    // pause it.
    const bool busy = s.recording || s.job || s.counting_down;
    // Take a recording that is paused: `recording` is still true, so NotBusy, Idle and IdleListed
    // refuse, while Always, Recording and NoJobNoCountdown let the command through. `paused`
    // itself is never consulted, which is what lets the Pause command also resume.
    switch (row.guard) {
    case Guard::Always:
        return true;
    case Guard::NotBusy:
        return !busy;
    case Guard::Idle:
        return !busy && !s.playing;
    // Asks only that the devices have been listed, not that one was found. With `devices` at 0
    // this still returns true for Record, although ControlStates::record is false then, so a
    // handler behind this guard cannot count on a microphone.
    case Guard::IdleListed:
        return !busy && !s.playing && s.devices_known;
    case Guard::Recording:
        return s.recording;
    // Reads neither `recording` nor `playing`, so markers can also be added with the window at
    // rest.
    case Guard::NoJobNoCountdown:
        return !s.job && !s.counting_down;
    }
    // Reached only when the guard holds a value without a case, and then the command is refused.
    // The switch has no default so that compilers which warn about unhandled enumerators can point
    // here when a Guard is added.
    return false;
}

} // namespace vesk
