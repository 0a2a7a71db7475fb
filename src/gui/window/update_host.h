#pragma once
// What the update controller reaches of the window: its last menu, its status line, its one job
// at a time, and the project saved and checkpointed before the hand-over to an installer.

#include "update_ui/update_controller.h"

class QMainWindow;

namespace vesk {

struct WindowCommands;

class WindowUpdateHost final : public UpdateHost {
public:
    WindowUpdateHost(QMainWindow& window, WindowCommands& commands);

    QWidget* update_window() override;
    QMenu* update_menu() override;
    bool update_busy() const override;
    QSettings& update_settings() override;
    QString update_data_dir() const override;
    void show_update_status(const QString& text, int milliseconds) override;
    void show_update_error(const std::exception_ptr& error) override;
    void run_update_job(const QString& title, JobOperation operation, JobDone done) override;
    QString save_project_for_update() override;
    void close_for_update() override;

private:
    QMainWindow& window_;
    WindowCommands& commands_;
};

} // namespace vesk
