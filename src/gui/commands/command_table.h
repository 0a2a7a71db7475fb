#pragma once
// Every command of the window, declared once: its id, menu entry, shortcut, tooltip, the
// situations it runs in, the control-state field that enables it, its button and its handler.
// Menu entries and buttons are both built from these rows; nothing is found by its label.

#include "commands/control_states.h"
#include "widgets/layout.h"

#include <QString>

#include <cstddef>
#include <span>

class QPushButton;

namespace vesk {

struct WindowCommands;

enum class Command {
    // Arquivo
    NewProject,
    OpenProject,
    SaveAs,
    SaveCompact,
    FreeSpace,
    SaveNow,
    ImportAudio,
    ExportAudio,
    ExportSegments,
    ExportChapters,
    OpenSessionFolder,
    Quit,
    // Editar
    Undo,
    Redo,
    Copy,
    Cut,
    Paste,
    SelectAll,
    RemoveClose,
    Silence,
    Split,
    Trim,
    InsertSilence,
    Move,
    Gain,
    RemoveTrack,
    RenameMarker,
    RemoveMarker,
    Silences,
    Effects,
    DiscardTake,
    // Transporte
    Record,
    Pause,
    Play,
    Stop,
    AddMarker,
    MeasureVolume,
    // Ajuda
    Help,
    About,
    // Buttons only
    OpenSessions,
    NameProject,
    RefreshDevices,
    TestMicrophone,
    Fit,
    ZoomSelection,
    AddTrack,
    RenameTrack,
    OpenRecent,
    // Neither: events of the track panel and the marker list
    TrackControls,
    JumpMarker,
};

enum class Menu { None, File, Edit, Transport, Help };


// A row names only what differs from the defaults (designated initializers, in this order).
struct CommandRow {
    Command id;
    Menu menu = Menu::None;
    bool starts_group = false;      // a separator above its menu entry
    const char* text = nullptr;     // the menu entry; nullptr for a command that only has a button
    const char* shortcut = nullptr; // QKeySequence text, several separated by "; "
    const char* tooltip = nullptr;  // nullptr: the button's text with its shortcut, when it has one
    Guard guard = Guard::Always;
    bool needs_project = false;
    bool needs_audio = false;     // does nothing while the project holds no audio
    bool needs_selection = false; // an empty selection is explained, not ignored
    bool ControlStates::*enabled = nullptr;        // nullptr: always enabled
    bool ControlStates::*button_enabled = nullptr; // nullptr: as `enabled`
    QPushButton* WindowWidgets::*button = nullptr; // nullptr: no button
    void (*handler)(WindowCommands&) = nullptr;
};

std::span<const CommandRow> command_table();
const CommandRow& command_row(Command id);

// Whether a command's guard lets it run in `situation` (the project, its audio and its selection
// are read from the situation's duration and selection).
bool allowed(const CommandRow& row, const Situation& situation, bool has_project);

} // namespace vesk
