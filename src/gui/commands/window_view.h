#pragma once
// What the window shows of the work: the situation the control states are computed from, the
// enabling of every control in one pass, the selection with its fields and timeline, the track
// and marker lists, the title and the guidance line. No command lives here.

#include "commands/command_controls.h"
#include "commands/control_states.h"
#include "widgets/layout.h"

#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <utility>

class QLabel;
class QMainWindow;
class QWidget;

namespace vesk {

class JobRunner;
class Project;
class Session;
class TransportController;

class WindowView {
public:
    WindowView(QMainWindow& window, Session& session, TransportController& transport,
               const WindowWidgets& widgets, const CommandControls& controls);
    // The status bar outlives the view: its hooks into the view go first.
    ~WindowView();
    WindowView(const WindowView&) = delete;
    WindowView& operator=(const WindowView&) = delete;

    // Set once the runner exists: it is made after the view, with the view's update as a hook.
    void set_jobs(const JobRunner* jobs) { jobs_ = jobs; }

    // A take, a countdown or a job runs.
    bool busy() const;
    bool playing() const;
    // Until the first listing the microphone list is empty only because nobody has looked.
    bool devices_known() const { return devices_known_; }
    void set_devices_known() { devices_known_ = true; }
    Situation situation() const;
    // A take made some of the project's audio, in this session or an earlier one.
    bool recorded() const;

    // Every control from the control states.
    void update_controls();
    // Only what the selection changes: it runs at every move of a drag.
    void update_selection_states();
    void update_guidance();
    // Shows the project's state: tracks, markers, title, history texts, then the controls.
    void refresh();
    void select_track(int index);
    // The selection in seconds, shown in the fields and on the timeline and held by the session.
    void set_selection(double a, double b);
    // The selection the user typed into the fields.
    void selection_fields();
    // The timeline's cursor in frames.
    std::int64_t cursor_frame() const;
    void status(const QString& text, int milliseconds = 0);
    // The free-space line: a lasting part of the status bar, so that a message keeps its time.
    // Where both do not fit, the line gives way to the message, shortened with its whole text as
    // the tip.
    void show_disk_line(const QString& text);
    QString disk_line() const;
    // Scrolls the page so that `area` of `part` (all of it when empty) is wholly in view, unless it
    // is already or the user is dragging.
    void keep_in_view(QWidget* part, QRect area = QRect());
    // The recording card with its state, clock and meter, when a take starts.
    void show_take_card();
    // The timeline's first track, when a take or a job that changed the audio ends.
    void show_first_track();

private:
    void show_selection_states(const ControlStates& states);
    void show_guidance(const ControlStates& states);
    void scroll_to(QWidget* part, QRect area);
    void fit_disk_line();

    QMainWindow& window_;
    Session& session_;
    TransportController& transport_;
    const WindowWidgets& ui_;
    const CommandControls& controls_;
    const JobRunner* jobs_ = nullptr;
    QLabel* disk_line_ = nullptr;
    QPointer<QObject> disk_watch_;
    QString disk_text_;
    bool devices_known_ = false;
};

} // namespace vesk
