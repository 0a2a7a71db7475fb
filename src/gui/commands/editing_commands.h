#pragma once
// The editing commands: undo, tracks, markers, the range edits and the view commands. Every
// change of the state goes through the session's edit; the edits themselves are the project's.

#include <cstdint>
#include <optional>

namespace vesk {

struct Workbench;

class EditingCommands {
public:
    explicit EditingCommands(Workbench& bench);

    void undo(bool redo);
    // Takes the latest take out; the cursor, the clock and the view follow the new end and the
    // status bar says how to get it back.
    void discard_take();
    void add_track();
    void rename_track();
    void remove_track();
    // The selected track's gain, pan, mute, solo and background as their fields show them.
    void track_controls();
    // Moves the cursor and the view to the marker chosen in the list.
    void jump_marker();
    // Renames the marker whose label was double-clicked (ask_marker), the one chosen in the
    // list, or else the one nearest the cursor; explains when there is none.
    void rename_marker();
    // The marker the next rename is for; nullopt forgets it.
    void ask_marker(std::optional<std::int64_t> at);
    void remove_marker();
    // The range removal, with or without closing the gap.
    void remove_range(bool ripple);
    void copy_selection();
    void cut();
    void paste();
    void select_all();
    void split();
    void trim();
    void insert_silence();
    void move_range();
    void gain_selection();
    void fit();
    void zoom_selection();

private:
    Workbench& w_;
    std::optional<std::int64_t> asked_marker_;
};

} // namespace vesk
