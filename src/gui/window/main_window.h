#pragma once
// The main window: a shell. It builds the widgets, builds every menu entry and button from the
// command table and wires them to the command objects, and receives the events Qt sends it. What
// it shows is the view's; what it does is the commands'.

#include "commands/command_table.h"
#include "jobs/job_runner.h"
#include "widgets/layout.h"
#include "session/session.h"
#include "transport/transport_controller.h"
#include "commands/window_commands.h"
#include "commands/window_view.h"
#include "window/qt_prompts.h"

#include <QMainWindow>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>
#include <utility>

class QAction;
class QPushButton;
class QSettings;
class QTimer;

namespace vesk {

class Project;
class UpdateController;
class WindowUpdateHost;

class MainWindow final : public QMainWindow {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    // `data_dir` empty: the per-user data folder. Opens a fresh session project there. The
    // devices are listed after the window's first paint; until then no take can start. A window
    // that is never shown lists them with run(Command::RefreshDevices).
    explicit MainWindow(const QString& data_dir = QString(), QWidget* parent = nullptr);
    ~MainWindow() override;

    static QSize initial_window_size(int screen_width, int screen_height);
    // The first geometry, centred in the screen's available area, and the minimum size.
    static std::pair<QRect, QSize> initial_placement(const QRect& available);

    // What the window is made of, for the program's entry, its tests and the update controller.
    Session& session() { return session_; }
    TransportController& transport() { return transport_; }
    JobRunner& jobs() { return *jobs_; }
    const WindowWidgets& widgets() const { return ui_; }
    WindowView& view() { return view_; }
    WindowCommands& commands() { return *commands_; }
    Project* project() const { return session_.project(); }
    // What the commands ask the user through; install() puts another answerer in the dialogs'
    // place, dialogs() are the window's own.
    InstalledPrompts& prompts() { return prompts_; }
    Prompts& dialogs() { return dialogs_; }
    QSettings& settings() const { return *settings_; }
    QTimer* timer() const { return timer_; }
    UpdateController& updater() { return *updater_; }

    // Runs a command as its button and menu entry do, but raises what it raises.
    void run(Command id) { commands_->run(id); }
    // The menu entry of a command, or null for one that has none.
    QAction* action(Command id) const { return controls_.action(id); }
    // The button of a command, or null for one that has none.
    QPushButton* button(Command id) const { return controls_.button(id); }

signals:
    // Right after the first paint on screen, before the work left for after it.
    void painted();
    // Once that work is done.
    void started();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void place_window();
    // Menu entries and buttons from the command table, then the widgets' own events.
    void build_commands();
    void wire_events();
    void apply_mode(bool studio);
    void start_after_paint();

    QSettings* settings_ = nullptr;
    QString data_dir_;
    QtPrompts dialogs_{this};
    InstalledPrompts prompts_{dialogs_};
    Session session_;
    TransportController transport_;
    WindowWidgets ui_;
    CommandControls controls_;
    WindowView view_;
    QTimer* timer_ = nullptr;
    JobRunner* jobs_ = nullptr;
    std::unique_ptr<WindowCommands> commands_;
    std::unique_ptr<WindowUpdateHost> update_host_;
    // Made last, as a child of the window; closing shuts it down.
    UpdateController* updater_ = nullptr;
};

} // namespace vesk
