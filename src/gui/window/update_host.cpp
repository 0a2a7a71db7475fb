/*
 * Carries out the update controller's requests on the window and on the commands' bench, which
 * gives the view, settings, prompts, jobs and project. It keeps only two references, so both
 * objects must outlive it.
 */
#include "window/update_host.h"

#include "project/project.h"
#include "session/session.h"
#include "commands/window_commands.h"
#include "commands/window_view.h"

#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>

namespace vesk {

WindowUpdateHost::WindowUpdateHost(QMainWindow& window, WindowCommands& commands)
    : window_(window), commands_(commands) {}

QWidget* WindowUpdateHost::update_window() {
    return &window_;
}

QMenu* WindowUpdateHost::update_menu() {
    // The last menu in the bar is the one handed out, so the menus must be built before this is
    // called.
    return window_.menuBar()->actions().last()->menu();
}

bool WindowUpdateHost::update_busy() const {
    return commands_.bench.view.busy() || commands_.bench.view.playing();
}

QSettings& WindowUpdateHost::update_settings() {
    return commands_.bench.settings;
}

QString WindowUpdateHost::update_data_dir() const {
    return commands_.bench.data_dir;
}

void WindowUpdateHost::show_update_status(const QString& text, int milliseconds) {
    window_.statusBar()->showMessage(text, milliseconds);
}

void WindowUpdateHost::show_update_error(const std::exception_ptr& error) {
    show_error(commands_.bench.prompts, error);
}

void WindowUpdateHost::run_update_job(const QString& title, JobOperation operation,
                                      JobDone done) {
    commands_.bench.jobs.job(title, std::move(operation), std::move(done));
}

QString WindowUpdateHost::save_project_for_update() {
    Project& open = commands_.bench.project();
    // Saving comes before the checkpoint, so that the checkpoint covers the state just saved.
    open.save();
    open.checkpoint();
    return open.path();
}

void WindowUpdateHost::close_for_update() {
    // Goes through the window's close event, so its own closing steps run.
    window_.close();
}

} // namespace vesk
