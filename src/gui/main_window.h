#pragma once
// The main window: one session's project, its lock and every control of the studio. Its
// commands are split by concern over main_window.cpp (lifecycle, errors, recent work, closing),
// window_controls.cpp (menus, selection, enabling, guidance, refresh), window_transport.cpp
// (devices, takes, listening, markers, the tick), window_editing.cpp (edits, undo, tracks,
// markers, range edits, view) and layout.cpp (the widget tree, reflow and studio mode).

#include "state.h"

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QLockFile;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSettings;
class QSlider;
class QSpinBox;
class QSplitter;
class QTimer;
class QVBoxLayout;

namespace vesk {

class Project;
class Timeline;
// Built by the transport, job and update parts of the window; held here so that `busy` and the
// close sequence see them. shared_ptr lets this header leave their types incomplete.
class Recorder;
class Player;
class Worker;
class UpdateController;

// Copied portions of a track and the length they cover, in frames.
struct Clipboard {
    Json portions;
    std::int64_t length = 0;
};

// Where paused listening resumes: the selection bounds at the pause and the position, in frames.
struct PlayResume {
    std::pair<std::int64_t, std::int64_t> bounds;
    std::int64_t position = 0;
};

// The free bytes of the file system that holds `folder`.
std::int64_t folder_free_bytes(const QString& folder);

class MainWindow final : public QMainWindow {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    // `data_dir` empty: the per-user data folder. Opens a fresh session project there.
    explicit MainWindow(const QString& data_dir = QString(), QWidget* parent = nullptr);
    ~MainWindow() override;

    static QSize initial_window_size(int screen_width, int screen_height);
    // The first geometry, centred in the screen's available area, and the minimum size.
    static std::pair<QRect, QSize> initial_placement(const QRect& available);

    // The error dialog: main text and guidance chosen by the error's category.
    void show_error(const std::exception_ptr& error);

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

    // Layout.
    void build_ui();
    QPushButton* button(const QString& text, std::function<void()> command,
                        const QString& shortcut = QString());
    void apply_mode(bool enabled);

    // Menus, selection and control states.
    void build_menu();
    void about();
    void help();
    bool busy() const;
    bool playing() const;
    // The selected track record; the project must be open.
    Json& track();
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

    // Editing: the one path through which the window changes the project's state, and the
    // commands built on it.
    void edit(const QString& label, const std::function<void()>& operation);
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

    // Runs one of this window's commands; any failure is shown by show_error.
    std::function<void()> guarded(std::function<void()> handler);

    // Fields shared by every part of the window.
    QSettings* settings = nullptr;
    QString data_dir;
    std::unique_ptr<Project> project;
    std::unique_ptr<QLockFile> lock;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Player> player;
    std::shared_ptr<Worker> worker;
    std::optional<Clipboard> clipboard;
    std::optional<PlayResume> play_resume;
    double countdown = 0;
    std::int64_t capture_base = 0;
    std::string capture_track;
    bool session_failed = false;
    double last_disk = 0;
    QTimer* timer = nullptr;
    std::shared_ptr<UpdateController> updater;
    // Free bytes of the folder that holds the project; a seam for the tests.
    std::function<std::int64_t(const QString& folder)> free_space = folder_free_bytes;

    // Widgets (built by build_main_ui).
    QVBoxLayout* page_layout = nullptr;
    QPushButton* new_button = nullptr;
    QPushButton* open_button = nullptr;
    QPushButton* rename_button = nullptr;
    QPushButton* import_button = nullptr;
    QCheckBox* mode_toggle = nullptr;
    QPushButton* export_button = nullptr;
    QLabel* project_label = nullptr;
    QFrame* input_panel = nullptr;
    QPushButton* input_settings_button = nullptr;
    QComboBox* devices = nullptr;
    QPushButton* refresh_button = nullptr;
    QPushButton* test_button = nullptr;
    QWidget* advanced_input = nullptr;
    QComboBox* channels = nullptr;
    QComboBox* rate = nullptr;
    QSpinBox* delay = nullptr;
    QComboBox* outputs = nullptr;
    QCheckBox* monitor = nullptr;
    QFrame* transport_card = nullptr;
    QLabel* state_label = nullptr;
    QLabel* clock = nullptr;
    QPushButton* record_button = nullptr;
    QPushButton* pause_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* play_button = nullptr;
    QPushButton* marker_button = nullptr;
    QProgressBar* meter = nullptr;
    QLabel* level_label = nullptr;
    QLabel* guidance = nullptr;
    QSplitter* splitter = nullptr;
    QPushButton* undo_button = nullptr;
    QPushButton* redo_button = nullptr;
    Timeline* timeline = nullptr;
    QPushButton* selection_button = nullptr;
    QCheckBox* follow = nullptr;
    QSlider* volume = nullptr;
    QWidget* selection_panel = nullptr;
    QDoubleSpinBox* start = nullptr;
    QDoubleSpinBox* end = nullptr;
    QCheckBox* loop = nullptr;
    QWidget* edit_panel = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* silence_button = nullptr;
    QPushButton* effect_button = nullptr;
    QLabel* selection_label = nullptr;
    QListWidget* track_list = nullptr;
    QWidget* track_panel = nullptr;
    QDoubleSpinBox* track_gain = nullptr;
    QDoubleSpinBox* pan = nullptr;
    QCheckBox* mute = nullptr;
    QCheckBox* solo = nullptr;
    QListWidget* markers = nullptr;
    QComboBox* recent = nullptr;
    QScrollArea* sidebar_scroll = nullptr;

    // Menu actions.
    QList<QAction*> file_actions;
    QList<QAction*> edit_actions;
    QMap<QString, QAction*> transport_actions;
    QAction* undo_action = nullptr;
    QAction* redo_action = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool has_sources() const;
    // Editing.
    bool editable() const;
    std::string track_id();
    std::int64_t cursor_frame() const;
    bool copy_range();
    // Transport.
    std::optional<int> output_device() const;
    int channel_count() const;
    void end_take();
    void tick_steps();
    void show_take(double now);
    void place_window();
    QString title() const;
};

// Makes `path` absolute with links resolved; a missing file keeps its name in the resolved folder.
QString resolved_path(const QString& path);

// The process entry: the application object, the theme, the window and the command line.
int main(int argc, char** argv);

} // namespace vesk
