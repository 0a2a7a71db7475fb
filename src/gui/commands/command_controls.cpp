/*
 * Stores widgets by command id and enables them through the table rows' member pointers.
 */
#include "commands/command_controls.h"

#include <QAction>
#include <QPushButton>

namespace vesk {

void CommandControls::set(Command id, QAction* action, QPushButton* button) {
    // Replaces both pointers, so a later call passing null drops that widget.
    slots_[index(id)] = {action, button};
}

void CommandControls::apply(const ControlStates& states) const {
    for (const CommandRow& row : command_table()) {
        const Slot& slot = slots_[index(row.id)];
        if (row.enabled && slot.action)
            slot.action->setEnabled(states.*row.enabled);
        // With both fields null, the button keeps its current state.
        bool ControlStates::*button_field = row.button_enabled ? row.button_enabled : row.enabled;
        if (button_field && slot.button)
            slot.button->setEnabled(states.*button_field);
    }
}

} // namespace vesk
