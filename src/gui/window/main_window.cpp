/*
 * Builds the application's main window and connects what the user does in it to the commands, the
 * view and the session. The constructor works in dependency order: settings and data folder, job
 * runner, layout, commands, menus and signals, then the project. Menu entries and buttons both
 * come from the command table and end in `commands_`, while selections made in the timeline, the
 * fields and the track list go to `view_`. Work on the audio devices waits for the first paint.
 * Closing can be refused at several points, and the window then stays open.
 */
#include "window/main_window.h"
#include "style/u8_text.h"

#include "audio/backend.h"
#include "project/errors.h"
#include "window/first_paint.h"
#include "project/project.h"
#include "widgets/timeline.h"
#include "update_ui/update_controller.h"
#include "window/update_host.h"
#include "widgets/wheel_rule.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QKeySequence>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace vesk {

MainWindow::MainWindow(const QString& folder, QWidget* parent)
    : QMainWindow(parent), transport_(&AudioBackend::instance),
      view_(*this, session_, transport_, ui_, controls_, prompts_) {
    settings_ = new QSettings(QSettings::defaultFormat(), QSettings::UserScope, u8("VESK"),
                              u8("Vorovera"), this);
    // An empty `folder` selects the user's local data location; any other value is used as given.
    data_dir_ = folder.isEmpty()
                    ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                    : folder;
    // mkpath also succeeds when the folder already exists, so only a real failure throws, and then
    // no window is constructed.
    if (!QDir().mkpath(data_dir_))
        throw PermissionDenied(u8("Não foi possível criar a pasta de sessões: ") + data_dir_);
    session_.set_session_folder(data_dir_);
    setWindowTitle(u8("VESK Vorovera"));
    place_window();
    install_wheel_rule(*qApp);

    timer_ = new QTimer(this);
    timer_->setInterval(100);
    // These callbacks reach `commands_`, which is created only further down because the Workbench
    // needs `*jobs_`. No job may therefore start before that assignment.
    jobs_ = new JobRunner(
        this, {[this] { return view_.busy(); }, [this] { commands_->transport.stop_playback(); },
               guarded(prompts_, [this] { view_.update_controls(); }),
               [this](const std::exception_ptr& error) { show_error(prompts_, error); }});
    view_.set_jobs(jobs_);
    ui_ = build_layout(*this);
    commands_ = std::make_unique<WindowCommands>(Workbench{
        *this, *settings_, data_dir_, session_, transport_, *jobs_, view_, *timer_, prompts_});
    build_commands();
    wire_events();
    // Listing the devices starts the audio layer, which probes every sound system: it waits for
    // the first paint, and no take can start before it.
    ui_.devices->setPlaceholderText(u8("Procurando microfones…"));
    after_first_paint(*this, [this] {
        emit painted();
        start_after_paint();
    });

    // Loaded after wire_events, so signals set off by the loading already have their handlers, and
    // before the timer starts, so no tick runs ahead of it.
    commands_->files.load_project(commands_->files.session_path());

    connect(timer_, &QTimer::timeout, this, [this] { commands_->transport.tick(); });
    timer_->start();

    commands_->files.refresh_recent();
    // Compared as text because a settings backend may return a stored boolean as a string. A
    // missing key gives an empty string and leaves the mode off.
    if (settings_->value(u8("studio_mode")).toString().toLower() == u8("true")) {
        // A remembered mode shows its parts, but the page opens at its top: the brand, the
        // first buttons and the microphone stay in view.
        const QSignalBlocker quiet(ui_.mode_toggle);
        // Unblocked, this would emit toggled and run apply_mode, which writes the setting again
        // and passes true as the last argument of show_studio_parts.
        ui_.mode_toggle->setChecked(true);
        show_studio_parts(ui_, true, false);
    }
    // Made last: it appends its entries to the last menu.
    update_host_ = std::make_unique<WindowUpdateHost>(*this, *commands_);
    updater_ = new UpdateController(*update_host_);
    // Once every entry is there, the update ones too.
    give_menu_mnemonics(*menuBar());
    give_button_mnemonics(ui_, *menuBar());
}

void MainWindow::start_after_paint() {
    // Asked directly, past the command's guard: whatever runs, the devices must become known.
    if (!view_.devices_known())
        run_guarded(prompts_, [this] { commands_->transport.refresh_devices(); });
    // A beginner's first key press records: focus starts on the first take's button.
    if (ui_.record_button->isEnabled())
        ui_.record_button->setFocus(Qt::OtherFocusReason);
    emit started();
}

// The timeline does not own its project, and as a child widget it is deleted by the base class
// after this window's members are gone. Detaching it here keeps it from holding a pointer to a
// destroyed project.
MainWindow::~MainWindow() {
    if (ui_.timeline)
        ui_.timeline->set_project(nullptr);
}

// Works in two passes over the command table: the first creates the menu actions, the second
// connects the buttons and registers each one beside the action already stored for its id.
void MainWindow::build_commands() {
    QMenuBar* bar = menuBar();
    const std::pair<Menu, const char*> menus[] = {{Menu::File, "&Arquivo"},
                                                  {Menu::Edit, "&Editar"},
                                                  {Menu::Transport, "&Transporte"},
                                                  // Stays last: the update entries go there.
                                                  {Menu::Help, "Aj&uda"}};
    for (const auto& [menu, title] : menus) {
        QMenu* entries = bar->addMenu(u8(title));
        // The table is scanned once per menu, so entries keep the table's order within their menu.
        for (const CommandRow& row : command_table()) {
            if (row.menu != menu)
                continue;
            if (row.starts_group)
                entries->addSeparator();
            QAction* action = entries->addAction(u8(row.text));
            // One row may give several shortcuts, separated by semicolons.
            if (row.shortcut)
                action->setShortcuts(QKeySequence::listFromString(u8(row.shortcut)));
            if (row.tooltip)
                action->setToolTip(u8(row.tooltip));
            // The id is copied into the lambda, which outlives the loop's `row` reference.
            connect(action, &QAction::triggered, this,
                    [this, id = row.id] { commands_->trigger(id); });
            controls_.set(row.id, action, nullptr);
        }
    }
    for (const CommandRow& row : command_table()) {
        if (!row.button)
            continue;
        QPushButton* button = ui_.*row.button;
        // A row's own tooltip wins; otherwise the shortcut is appended to the button's text, as in
        // "Text (Ctrl+S)". With neither, the tooltip is left alone.
        if (row.tooltip)
            button->setToolTip(u8(row.tooltip));
        else if (row.shortcut)
            button->setToolTip(button->text() + u8(" (") + u8(row.shortcut) + u8(")"));
        connect(button, &QPushButton::clicked, this,
                [this, id = row.id] { commands_->trigger(id); });
        controls_.set(row.id, controls_.action(row.id), button);
    }
}

void MainWindow::wire_events() {
    const WindowWidgets& w = ui_;
    connect(w.timeline, &Timeline::selectionChanged, this,
            [this](double a, double b) { view_.set_selection(a, b); });
    connect(w.timeline, &Timeline::trackChanged, this,
            [this](int index) { view_.select_track(index); });
    // The command id carries no argument, so the marker's frame is handed over through ask_marker
    // before the command runs.
    connect(w.timeline, &Timeline::markerActivated, this, [this](qint64 at) {
        commands_->editing.ask_marker(at);
        run_guarded(prompts_, [this] { run(Command::RenameMarker); });
        commands_->editing.ask_marker(std::nullopt); // not left for a later menu entry
    });
    for (QDoubleSpinBox* box : {w.start, w.end})
        connect(box, &QDoubleSpinBox::valueChanged, this, [this] { view_.selection_fields(); });
    // The row is -1 when the list has no current item, so select_track must cope with that value.
    connect(w.track_list, &QListWidget::currentRowChanged, this,
            [this](int row) { view_.select_track(row); });
    const std::function<void()> controls =
        guarded(prompts_, [this] { run(Command::TrackControls); });
    // editingFinished comes on Enter or loss of focus, so typing a number does not run the command
    // at every digit.
    connect(w.track_gain, &QDoubleSpinBox::editingFinished, this, controls);
    connect(w.pan, &QDoubleSpinBox::editingFinished, this, controls);
    // clicked, like activated below, is not emitted by setChecked or setCurrentIndex, so code that
    // fills these controls does not run the command.
    connect(w.mute, &QCheckBox::clicked, this, [controls] { controls(); });
    connect(w.solo, &QCheckBox::clicked, this, [controls] { controls(); });
    connect(w.background, &QCheckBox::clicked, this, [controls] { controls(); });
    connect(w.duck, &QComboBox::activated, this, [controls] { controls(); });
    connect(w.markers, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        ui_.markers->setCurrentItem(item);
        run_guarded(prompts_, [this] { run(Command::JumpMarker); });
    });
    connect(w.mode_toggle, &QCheckBox::toggled, this, [this](bool studio) { apply_mode(studio); });
}

// Leaves a margin of 48 by 72 pixels, within 320 to 1320 wide and 320 to 960 high. A 1366x768 area
// gives 1318x696; a 1920x1080 one gives 1320x960.
QSize MainWindow::initial_window_size(int screen_width, int screen_height) {
    return {std::min(1320, std::max(320, screen_width - 48)),
            std::min(960, std::max(320, screen_height - 72))};
}

std::pair<QRect, QSize> MainWindow::initial_placement(const QRect& available) {
    const QSize size = initial_window_size(available.width(), available.height());
    // Halves rounded down: a window wider than a small screen overhangs by one pixel more on the
    // left, never less (division of a negative number rounds toward zero).
    const auto half_down = [](int length) {
        // For -19 this gives -(20 / 2) = -10, where plain division would give -9.
        return length >= 0 ? length / 2 : -((1 - length) / 2);
    };
    const QPoint corner(available.left() + half_down(available.width() - size.width()),
                        available.top() + half_down(available.height() - size.height()));
    // The minimum never exceeds the initial size. An 800x600 area gives a 752x528 window with that
    // same minimum, since a fixed 980x640 would force it past the screen.
    return {QRect(corner, size), QSize(std::min(980, size.width()), std::min(640, size.height()))};
}

void MainWindow::place_window() {
    const auto [geometry, minimum] = initial_placement(screen()->availableGeometry());
    setMinimumSize(minimum);
    resize(geometry.size());
    move(geometry.topLeft());
}

// place_window resizes the window before build_layout has filled `ui_`, so reflow depends on the
// splitter being there.
void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (ui_.splitter)
        reflow(ui_, width());
}

void MainWindow::apply_mode(bool studio) {
    show_studio_parts(ui_, studio, true);
    settings_->setValue(u8("studio_mode"), studio);
    // Before the first listing the mode is only remembered: that listing reads it.
    if (view_.devices_known())
        run_guarded(prompts_, [this] { run(Command::RefreshDevices); });
}

// Each check that fails ignores the event and returns, leaving the window usable. A running job
// comes first and cannot be overridden; a take or countdown can be stopped with the user's
// consent.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (jobs_->running()) {
        prompts_.inform(u8("Operação em andamento"),
                        u8("Cancele ou aguarde a operação antes de fechar."));
        event->ignore();
        return;
    }
    if (transport_.recorder() || transport_.counting_down()) {
        if (!prompts_.confirm(u8("Gravação em andamento"), u8("Parar, salvar e fechar?"))) {
            event->ignore();
            return;
        }
        run_guarded(prompts_, [this] { run(Command::Stop); });
        if (transport_.recorder()) { // stopping failed and was reported
            event->ignore();
            return;
        }
    }
    try {
        updater_->shutdown();
        commands_->transport.stop_playback();
        session_.close();
    } catch (...) {
        prompts_.fail(u8("Não foi possível fechar"), error_text(std::current_exception()));
        event->ignore();
        return;
    }
    // Stopped only once closing is certain, so a refused close keeps its ticks.
    timer_->stop();
    event->accept();
}

} // namespace vesk
