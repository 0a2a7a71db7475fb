// What the update controller reaches of the window (the last menu, the status bar, the project
// saved and checkpointed before the hand-over to an installer), and the start-up that reopens
// that project.
#include "main_window.h"

#include "project.h"

#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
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
    open.checkpoint();
    return open.path();
}

void resume_update(MainWindow& window, const QStringList& arguments) {
    if (!arguments.contains(QStringLiteral("--resume-update")))
        return;
    const QString key = QStringLiteral("updates/resume_project");
    const QString path = window.settings().value(key, QString()).toString();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    try {
        window.load_project(path);
        window.settings().remove(key);
    } catch (const std::exception& error) {
        QMessageBox::warning(&window, QString::fromUtf8("Retomar trabalho"),
                             QString::fromUtf8(error.what()));
    }
}

} // namespace vesk
