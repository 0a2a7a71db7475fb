#pragma once
// What the window shows of the work: the situation the control states are computed from, the
// enabling of every control in one pass, the selection with its fields and timeline, the track
// and marker lists, the title and the guidance line. The commands read the user's choices here as
// values and show their results through it, so that none of them touches a widget. No command
// lives here.

#include "commands/command_controls.h"
#include "commands/control_states.h"
#include "commands/device_list.h"
#include "project/json_text.h"
#include "session/session.h"
#include "widgets/layout.h"

#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QMainWindow;
class QWidget;

namespace vesk {

class JobRunner;
class Project;
class Prompts;
struct TakeView;
class Session;
class TransportController;

// What the track fields ask of the selected track. The boxes round what they show, so a value is
// present only where what a box shows differs from what the track would show: leaving a field
// untouched changes nothing.
struct TrackFields {
    std::optional<double> gain; // a factor
    std::optional<double> pan;
    bool mute = false;
    bool solo = false;
    bool background = false;
    std::optional<double> duck_db;
};

// A marker as the studio's list holds it: where it is and what it was called when listed.
struct ListedMarker {
    std::int64_t at = 0;
    QString name;
};

class WindowView {
public:
    WindowView(QMainWindow& window, Session& session, TransportController& transport,
               const WindowWidgets& widgets, const CommandControls& controls, Prompts& prompts);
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
    // What the user chose in the microphone card: the device of the microphone shown (0 when the
    // list is empty), how many are listed, the channels, the rate, the countdown in seconds and
    // whether the microphone is heard while recording.
    int input_device() const;
    int input_count() const;
    QString input_name() const;
    int channels() const;
    int chosen_rate() const;
    int delay() const;
    bool monitor() const;
    // The chosen output, or nullopt for the system's default.
    std::optional<int> output_device() const;
    QString output_name() const;
    // The listening volume, 0-1, and whether listening loops.
    double volume() const;
    bool loop() const;
    bool studio() const;
    // The query of a device listing as far as the lists shown decide it; `remembered_*` stand in
    // for a list that shows nothing yet.
    DeviceQuery device_query(const QString& remembered_input,
                             const QString& remembered_output) const;
    // The lists a listing found; "Procurando microfones…" goes with the first.
    void show_devices(const DeviceLists& lists);
    // The rate list follows the project's rate, when it has an entry for it.
    void show_rate(int rate);
    // The recent work list, and the path of the entry chosen in it (empty for none).
    void show_recent(const std::vector<RecentEntry>& entries);
    std::vector<RecentEntry> recent() const;
    QString chosen_recent() const;
    // The selected track's fields.
    TrackFields track_fields() const;
    // The marker chosen in the studio's list, if any.
    std::optional<ListedMarker> chosen_marker() const;

    // The timeline shows `project` from its start, its first track selected and no take drawn.
    void show_project(Project* project);
    // The same work from a file that took its place: the timeline reads it, the rest stays.
    void show_replaced(Project* project);
    // The timeline's cursor in seconds.
    double cursor() const;
    void set_cursor(double seconds);
    // The part of the timeline shown: its start and length in seconds.
    std::pair<double, double> shown() const;
    void show_span(double origin, double span);
    void fit();
    // The cursor shown with a fifth of the view before it.
    void show_at(double seconds);
    // While a take or listening runs with "Acompanhar" on, the view scrolls once the cursor
    // passes its end; then the timeline is drawn again.
    void follow_cursor();
    // The state line of the transport card and its clock.
    void show_state(const QString& text);
    void show_clock(double seconds);
    // What a tick of a take shows: state, clock, cursor, meter, advice and the growing clip.
    void show_take(const TakeView& take);
    // The meter at rest with its advice.
    void show_idle_level();
    // The take drawn over its track; nullopt: none.
    void show_live(std::optional<Json> clip);
    // The pause button's text for a take that is paused or not.
    void show_paused(bool paused);
    // The keyboard goes back to where the next take starts, when it can start.
    void focus_record();

    // What the transport card and the selection fields show: the state line, the clock, the
    // meter with its advice, and the selection in seconds; the guidance, the selection's line and
    // the project's title beside them.
    QString state_text() const;
    QString guidance_text() const;
    QString selection_text() const;
    QString title_text() const;
    QString clock_text() const;
    int meter() const;
    QString level_text() const;
    std::pair<double, double> selection() const;
    // The take drawn over its track, if one is.
    const std::optional<Json>& live() const;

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
    Prompts& prompts_;
    const JobRunner* jobs_ = nullptr;
    QLabel* disk_line_ = nullptr;
    QPointer<QObject> disk_watch_;
    QString disk_text_;
    bool devices_known_ = false;
};

} // namespace vesk
