#pragma once
// Which controls of the window are usable, what the changing buttons say and which guidance line
// a beginner reads, as a pure function of what the window is doing.

#include <QString>

#include <cstdint>

namespace vesk {

struct Situation {
    bool recording = false;     // a take runs (a recorder exists)
    bool paused = false;        // ... and is paused
    bool counting_down = false; // a delayed take is pending
    bool job = false;           // a background job runs
    bool playing = false;       // a player exists
    int devices = 0;            // entries of the microphone list
    bool devices_known = true;  // false until the window has first listed the devices
    std::int64_t duration = 0;  // frames of the project
    std::int64_t selection = 0; // frames of the selection, as bounds() limits it
    int rate = 48000;
    bool has_sources = false; // the project file holds audio of any kind
    bool can_undo = false;
    bool can_redo = false;
    bool can_discard = false; // the latest take's clip is as the take left it
    bool take_failed = false; // the latest take's capture broke off
    bool recorded = false;    // a take made some of the audio (else it came from files only)
};

struct ControlStates {
    bool input_panel = false;
    bool rate = false;
    bool record = false; // the button and the transport action
    bool pause = false;
    // Beside "Pausar áudio" and "Parar áudio" a grey "Pausar" only repeats them.
    bool pause_shown = true;
    // The button: a take, a countdown or listening. A job has its own "Cancelar"; Esc still
    // cancels it.
    bool stop = false;
    bool play = false;
    bool export_audio = false;
    // The edit panel, track panel and list, timeline, selection fields, the file and edit
    // actions, and the header and project buttons.
    bool editing = false;
    bool undo = false;
    bool redo = false;
    bool marker = false;
    bool range_edits = false; // removing and silencing the selection
    bool effect = false;
    bool discard = false;
    QString record_text;
    QString play_text;
    QString stop_text;
    QString state_text; // the recording card's state while idle; empty while something runs
    QString selection_text;
    QString guidance;
};

// When a command may run; elsewhere it does nothing, silently, as its disabled control would.
enum class Guard {
    Always,
    NotBusy,         // no take, countdown or job (listening may go on: the command stops it)
    Idle,            // ... and nothing playing
    IdleListed,      // ... and the devices have been listed: what opens the microphone
    Recording,       // a take runs
    NoJobNoCountdown // markers go in during a take and while listening
};

// The one rule behind both "may run" and "enabled": whether `guard` lets a command run in
// `situation`. The control states add only their few extra conditions to it.
bool guard_allows(Guard guard, const Situation& situation);

ControlStates control_states(const Situation& situation);

// Whether the status line points to "Liberar espaço…" for a project of `project_bytes`: from
// `large` on, or from three times the bytes of the files imported into it this session (once it
// holds 100 MiB).
bool suggests_freeing(std::int64_t project_bytes, std::int64_t imported_bytes, std::int64_t large);

} // namespace vesk
