// What the update controller reaches of the window: the last menu, the status bar, and the
// project saved and checkpointed before the hand-over to an installer.
#include "main_window.h"

#include "project.h"

#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>

namespace vesk {

QMenu* MainWindow::update_menu() {
    const QList<QAction*> menus = menuBar()->actions();
    return menus.last()->menu();
}

void MainWindow::show_update_status(const QString& text, int milliseconds) {
    statusBar()->showMessage(text, milliseconds);
}

QString MainWindow::save_project_for_update() {
    Project& open = *project();
    open.save();
    open.db.exec("PRAGMA wal_checkpoint(FULL)");
    return open.path;
}

} // namespace vesk
