#pragma once
// The main window: a shell that builds the widgets (layout.cpp) and wires them to the objects
// that hold the logic: the Session (project, lock, selection, clipboard, the edit path), the
// TransportController (takes, listening, countdown) and the control states. Its commands are
// split by concern: commands_files.cpp (lifecycle, errors, recent work, closing), controls.cpp
// (menus, selection, enabling, guidance, refresh), commands_transport.cpp and
// commands_editing.cpp, commands_export.cpp and commands_publish.cpp.

#include "control_states.h"
#include "export_dialog.h"
#include "job_runner.h"
#include "layout.h"
#include "session.h"
#include "transport_controller.h"
#include "update_controller.h"

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QAction;
class QListWidgetItem;
class QSettings;
class QTimer;

namespace vesk {

class Project;
class Timeline;

// The text of an error, or empty for one that carries none.
QString error_text(const std::exception_ptr& error);

// The free bytes of the file system that holds `folder`.
std::int64_t folder_free_bytes(const QString& folder);

// The menu actions whose states and texts the window sets.
struct WindowActions {
    QList<QAction*> file_actions;
    QList<QAction*> edit_actions;
    QMap<QString, QAction*> transport_actions;
    QAction* undo_action = nullptr;
    QAction* redo_action = nullptr;
};

class MainWindow final : public QMainWindow, public ExportHost, public UpdateHost {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    using FreeSpace = std::function<std::int64_t(const QString& folder)>;

    // `data_dir` empty: the per-user data folder. Opens a fresh session project there.
    explicit MainWindow(const QString& data_dir = QString(), QWidget* parent = nullptr);
    ~MainWindow() override;

    static QSize initial_window_size(int screen_width, int screen_height);
    // The first geometry, centred in the screen's available area, and the minimum size.
    static std::pair<QRect, QSize> initial_placement(const QRect& available);

    // What the window is made of, for the program's entry, its tests and later parts.
    Session& session() { return session_; }
    TransportController& transport() { return transport_; }
    JobRunner& jobs() { return *jobs_; }
    const WindowWidgets& widgets() const { return ui_; }
    const WindowActions& actions() const { return actions_; }
    Project* project() const { return session_.project(); }
    QSettings& settings() const { return *settings_; }
    QTimer* timer() const { return timer_; }
    const QString& data_dir() const { return data_dir_; }
    UpdateController& updater() { return *updater_; }
    // The free-space query used before and during a take; a seam for the tests.
    void set_free_space(FreeSpace query) { free_space_ = std::move(query); }

    // The error dialog: main text and guidance chosen by the error's category.
    void show_error(const std::exception_ptr& error);
    // Runs one of this window's commands; any failure is shown by show_error.
    std::function<void()> guarded(std::function<void()> handler);

    // Session and project lifecycle.
    void load_project(const QString& path);
    void refresh_recent();
    QString session_path() const;
    void new_project();
    void open();
    void open_recent();
    void save();
    void save_as();
    void open_sessions();
    void name_project();

    // Menus, selection and control states.
    void about();
    void help();
    bool busy() const;
    bool playing() const;
    // The selected track record; the project must be open.
    TrackRef track();
    // The selection in frames, ascending and limited to the project's duration. With `require`,
    // an empty selection raises ValidationError.
    std::pair<std::int64_t, std::int64_t> bounds(bool require = false) const;
    void set_selection(double a, double b);
    void selection_fields();
    void update_controls();
    void update_selection_actions();
    void update_guidance();
    void refresh();
    void select_track(int index);
    void apply_mode(bool enabled);

    // Editing: every change of the state goes through edit.
    void edit(const QString& label, const std::function<void(Project&)>& operation);
    void undo(bool redo = false);
    void add_track();
    void rename_track();
    void remove_track();
    void track_controls();
    void jump_marker(QListWidgetItem* item);
    void rename_marker();
    void remove_marker();
    // The range removal, with or without closing the gap (`delete` is taken by the language).
    void delete_range(bool ripple);
    void copy_selection();
    void cut();
    void paste();
    void select_all();
    void split();
    void trim();
    void insert_silence();
    // The command below would hide the widget's own move overloads.
    using QMainWindow::move;
    void move();
    void gain_selection();
    void fit();
    void zoom_selection();

    // Background jobs: one at a time, with a progress dialog; `done` runs on the GUI thread with
    // the result unless the job failed or was cancelled.
    void job(const QString& title, JobOperation operation, JobDone done);
    void import_file();
    // `export` is taken by the language.
    void export_file();
    void export_chapters();
    void batch_export();
    // Publishing: a copy with only the audio the clips use, and the volume check.
    void save_compact();
    // Asks for a project file to write; the resolved path, or empty when the user gave none.
    QString ask_project_file(const QString& title);
    void measure_volume();
    // Voice treatment with its previews, and the removal of reviewed silences.
    void effects();
    void silences();

    // What the export dialog reads of this window.
    const Project* export_project() const override { return project(); }
    QSettings* export_settings() const override { return settings_; }
    std::pair<std::int64_t, std::int64_t> export_bounds() const override { return bounds(); }

    // What the update controller reaches of this window.
    QWidget* update_window() override { return this; }
    QMenu* update_menu() override;
    bool update_busy() const override { return busy() || playing(); }
    QSettings& update_settings() override { return *settings_; }
    QString update_data_dir() const override { return data_dir_; }
    void show_update_status(const QString& text, int milliseconds) override;
    void show_update_error(const std::exception_ptr& error) override { show_error(error); }
    void run_update_job(const QString& title, JobOperation operation, JobDone done) override {
        job(title, std::move(operation), std::move(done));
    }
    QString save_project_for_update() override;
    void close_for_update() override { close(); }

    // Transport.
    void refresh_devices();
    void record();
    void begin_recording();
    void pause();
    void stop();
    void stop_playback();
    void play();
    void marker();
    void tick();
    void test_microphone();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build_menu();
    void wire();
    void place_window();
    Situation situation() const;
    void show_selection_states(const ControlStates& states);
    void show_guidance(const ControlStates& states);
    // The selection in frames, or the whole project when nothing is selected.
    std::pair<std::int64_t, std::int64_t> range_or_all() const;
    // Editing.
    bool editable() const;
    std::int64_t cursor_frame() const;
    bool copy_range();
    // Transport.
    // The guard of the commands that open the microphone: false while busy or playing; no
    // microphone at all is an error, worded by the command.
    bool input_ready(const char* no_microphone) const;
    std::optional<int> output_device() const;
    int channel_count() const;
    int chosen_rate() const;
    void end_take();
    void tick_steps();
    void show_take(double now);
    void show_playback();

    QSettings* settings_ = nullptr;
    QString data_dir_;
    Session session_;
    TransportController transport_;
    WindowWidgets ui_;
    WindowActions actions_;
    QTimer* timer_ = nullptr;
    JobRunner* jobs_ = nullptr;
    // Made last, as a child of the window; closing shuts it down.
    UpdateController* updater_ = nullptr;
    FreeSpace free_space_ = folder_free_bytes;
    double last_disk_ = 0;
};

// The start-up after an update: with "--resume-update" among `arguments`, reopens the project
// that the hand-over remembered and forgets it; one that cannot be opened is reported and stays
// remembered.
void resume_update(MainWindow& window, const QStringList& arguments);

// The process entry: the application object, the theme, the window and the command line.
int main(int argc, char** argv);

} // namespace vesk
