// The window's editing commands. Every change goes through edit().
#include "main_window.h"

#include "project.h"

#include <QDoubleSpinBox>

namespace vesk {

void MainWindow::edit(const QString& label, const std::function<void()>& operation) {
    if (busy() || playing())
        return;
    // Stored before the snapshot so that undo and redo bring the selection back.
    project->state["selection"] = Json::array({start->value(), end->value()});
    project->change(label, operation);
    refresh();
}

} // namespace vesk
