#pragma once
// The menu entry and the button built for each command of the table, and their enabling from the
// control states in one pass.

#include "commands/command_table.h"

#include <cstddef>

class QAction;
class QPushButton;

namespace vesk {

class CommandControls {
public:
    void set(Command id, QAction* action, QPushButton* button);
    QAction* action(Command id) const { return slots_[index(id)].action; }
    QPushButton* button(Command id) const { return slots_[index(id)].button; }
    // Enables every entry and button from `states`, in one pass over the table.
    void apply(const ControlStates& states) const;

private:
    static std::size_t index(Command id) { return std::size_t(id); }
    struct Slot {
        QAction* action = nullptr;
        QPushButton* button = nullptr;
    };
    Slot slots_[std::size_t(Command::JumpMarker) + 1];
};

} // namespace vesk
