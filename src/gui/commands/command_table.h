#pragma once
// Every command of the window, declared once: its id, menu entry, shortcut, tooltip, the
// situations it runs in, the control-state field that enables it, its button and its handler.
// Menu entries and buttons are both built from these rows; nothing is found by its label.

#include "control_states.h"
#include "layout.h"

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
    Silences,
    RenameMarker,
    RemoveMarker,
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

// When a command may run; elsewhere it does nothing, silently, as its disabled control would.
enum class Guard {
    Always,
    NotBusy,         // no take, countdown or job (listening may go on: the command stops it)
    Idle,            // ... and nothing playing
    IdleListed,      // ... and the devices have been listed: what opens the microphone
    Recording,       // a take runs
    NoJobNoCountdown // markers go in during a take and while listening
};

struct CommandRow {
    Command id;
    Menu menu;
    const char* text;     // the menu entry; nullptr for a command that only has a button
    const char* shortcut; // QKeySequence text, several separated by "; "; nullptr for none
    const char* tooltip;  // nullptr: the button's text with its shortcut, when it has one
    Guard guard;
    bool needs_project;
    bool needs_audio;     // does nothing while the project holds no audio
    bool needs_selection; // an empty selection is explained, not ignored
    bool ControlStates::*enabled;        // nullptr: always enabled
    bool ControlStates::*button_enabled; // nullptr: as `enabled`
    QPushButton* WindowWidgets::*button; // nullptr: no button
    void (*handler)(WindowCommands&);
};

std::span<const CommandRow> command_table();
const CommandRow& command_row(Command id);

// Whether a command's guard lets it run in `situation` (the project, its audio and its selection
// are read from the situation's duration and selection).
bool allowed(const CommandRow& row, const Situation& situation, bool has_project);

} // namespace vesk
