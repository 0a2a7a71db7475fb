#pragma once
// The command objects of one window, and the one place where a command's guard is checked before
// its handler runs.

#include "commands/command_table.h"
#include "commands/guard.h"
#include "commands/editing_commands.h"
#include "commands/files_commands.h"
#include "commands/publishing_commands.h"
#include "commands/transport_commands.h"
#include "commands/treatment_commands.h"
#include "commands/workbench.h"

namespace vesk {

class Prompts;

struct WindowCommands {
    explicit WindowCommands(const Workbench& bench);
    WindowCommands(const WindowCommands&) = delete;
    WindowCommands& operator=(const WindowCommands&) = delete;

    // Runs `id` when its guard allows it in the present situation; an empty selection where one
    // is needed raises ValidationError. Failures are raised.
    void run(Command id);
    // The same for a button or a menu entry: a failure is shown, and goes no further.
    void trigger(Command id) noexcept;

    Workbench bench;
    TransportCommands transport;
    FileCommands files;
    EditingCommands editing;
    PublishingCommands publishing;
    TreatmentCommands treatment;
};

void show_help(Prompts& prompts);
void show_about(Prompts& prompts);
// The list of the components' licences a user can open: the installed one, else the source's.
QString third_party_notice();

} // namespace vesk
