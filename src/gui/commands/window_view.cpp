/*
 * Stands between the window's widgets and the session, transport and jobs. It gathers their
 * condition into a Situation, lets control_states() decide what the controls allow and say, and
 * puts the answer on the widgets. A session change runs refresh(), which rebuilds the lists and
 * titles and ends in update_controls(); selection changes take the lighter
 * update_selection_states(). The selection fields, the track list and the track settings are
 * written under signal blockers, so the program's own writes do not come back as the user's. The
 * remaining methods read choices from the widgets or show values given to them.
 */
#include "commands/window_view.h"
#include "style/u8_text.h"

#include "commands/command_table.h"
#include "commands/guard.h"
#include "jobs/job_runner.h"
#include "project/project.h"
#include "audio/recorder.h"
#include "session/session.h"
#include "widgets/stamp.h"
#include "widgets/timeline.h"
#include "transport/transport_controller.h"
#include "widgets/layout.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>

namespace vesk {

namespace {

// Calls `changed` whenever the watched widget is resized.
class ResizeWatch final : public QObject {
public:
    // The parent owns the watch. It still has to be installed as an event filter on the widget to
    // be watched.
    ResizeWatch(QObject* parent, std::function<void()> changed)
        : QObject(parent), changed_(std::move(changed)) {}

    // Returning false lets the widget handle the event as usual; the filter only observes.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            changed_();
        return false;
    }

private:
    std::function<void()> changed_;
};

// The newest entry is at the back: with the label “Aplicar tratamento de voz”, “Desfazer” becomes
// “Desfazer • Aplicar tratamento de voz”. An empty history leaves the bare word.
QString history_text(const char* base, const std::vector<HistoryEntry>& history) {
    QString text = u8(base);
    if (!history.empty())
        text += u8(" • ") + history.back().label;
    return text;
}

// What a recording names its clip (the recorder's pending name).
const QString TAKE_NAME = QStringLiteral("Gravação");

// The item data of a marker list entry: the marker's position in frames and its name.
QVariantMap marker_record(MarkerView marker) {
    // chosen_marker() reads these same two keys back, so they must change together.
    return {{u8("at"), qint64(marker.at())}, {u8("name"), marker.name()}};
}

} // namespace

WindowView::WindowView(QMainWindow& window, Session& session, TransportController& transport,
                       const WindowWidgets& widgets, const CommandControls& controls,
                       Prompts& prompts)
    : window_(window), session_(session), transport_(transport), ui_(widgets), controls_(controls),
      prompts_(prompts) {
    // The refresh reads the project file: a failure there is shown, never left in the signal.
    QObject::connect(&session, &Session::changed, &window, [this] {
        try {
            refresh();
        } catch (...) {
            show_failure(prompts_);
        }
    });
}

// A countdown counts as busy although no recorder may exist yet; playback does not. The job runner
// pointer may be null.
bool WindowView::busy() const {
    return transport_.recorder() || (jobs_ && jobs_->running()) || transport_.counting_down();
}

bool WindowView::playing() const {
    return transport_.player() != nullptr;
}

// Collects only what is cheap to ask. has_sources and recorded are left at their defaults for
// update_controls() to fill in.
Situation WindowView::situation() const {
    Situation s;
    const Recorder* recorder = transport_.recorder();
    s.recording = recorder != nullptr;
    // Paused implies a recorder; without one it stays false.
    s.paused = recorder && recorder->paused();
    s.counting_down = transport_.counting_down();
    s.job = jobs_ && jobs_->running();
    s.playing = playing();
    s.devices = ui_.devices->count();
    s.devices_known = devices_known_;
    // Without a project the duration, selection, rate and undo fields keep their defaults.
    if (Project* p = session_.project()) {
        s.duration = p->duration();
        const auto [a, b] = session_.bounds();
        // Reversed bounds count as no selection: from 5000 to 3000 gives 0, not -2000.
        s.selection = std::max<std::int64_t>(0, b - a);
        s.rate = p->rate();
        s.can_undo = !p->undo_stack().empty();
        s.can_redo = !p->redo_stack().empty();
        s.can_discard = session_.can_discard_take();
    }
    s.take_failed = transport_.session_failed();
    return s;
}

// The full update of all controls, with the two costlier questions included; without a project it
// changes nothing.
void WindowView::update_controls() {
    if (!session_.project())
        return;
    Situation s = situation();
    // Asked here only: the selection handlers run at every move of a drag.
    s.has_sources = session_.project()->has_sources();
    s.recorded = recorded();
    const ControlStates c = control_states(s);
    const WindowWidgets& w = ui_;
    w.input_panel->setEnabled(c.input_panel);
    w.rate->setEnabled(c.rate);
    for (QWidget* widget : {w.edit_panel, w.track_panel, static_cast<QWidget*>(w.track_list),
                            static_cast<QWidget*>(w.timeline), static_cast<QWidget*>(w.start),
                            static_cast<QWidget*>(w.end), static_cast<QWidget*>(w.mode_toggle)})
        widget->setEnabled(c.editing);
    controls_.apply(c);
    w.pause_button->setVisible(c.pause_shown);
    // Beside "Gravar mais" once a take has ended: what a beginner reaches for after a bad one.
    w.discard_button->setVisible(session_.took());
    // Grey, it says why: what made the take other than it was, or that something runs.
    w.discard_button->setToolTip(
        c.discard ? u8(command_row(Command::DiscardTake).tooltip)
        : s.can_discard
            ? u8("Espere terminar o que está em andamento para descartar a gravação.")
            : u8("A última gravação já foi editada ou removida; use “Desfazer” ou remova o "
                 "trecho na linha do tempo."));
    set_label(w.record_button, c.record_text);
    // An empty text means that the situation has nothing to say, so the label keeps what
    // show_state() or show_take() last wrote.
    if (!c.state_text.isEmpty())
        w.state_label->setText(c.state_text);
    show_selection_states(c);
}

bool WindowView::recorded() const {
    // The session's own answer comes first and spares the walk through the clips.
    if (session_.took())
        return true;
    // A take's clip keeps the name its recording gave it, in a later session too.
    for (const ClipView clip : std::as_const(*session_.project()).doc().clips())
        if (clip.name() == TAKE_NAME)
            return true;
    return false;
}

// Called for each change of the selection, so it touches only the range buttons, the selection
// text, the guidance and the play and stop buttons.
void WindowView::update_selection_states() {
    show_selection_states(control_states(situation()));
}

void WindowView::show_selection_states(const ControlStates& c) {
    for (const Command id : {Command::RemoveClose, Command::Silence})
        controls_.button(id)->setEnabled(c.range_edits);
    ui_.selection_label->setText(c.selection_text);
    show_guidance(c);
}

// For changes that leave the selection and the range buttons alone.
void WindowView::update_guidance() {
    show_guidance(control_states(situation()));
}

void WindowView::show_guidance(const ControlStates& c) {
    ui_.guidance->setText(c.guidance);
    set_label(ui_.play_button, c.play_text);
    // The icon says what a press does, as the text does.
    ui_.play_button->setIcon(
        window_.style()->standardIcon(playing() ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    set_label(ui_.stop_button, c.stop_text);
}

void WindowView::set_selection(double a, double b) {
    // The place where playback would resume belongs to the old selection.
    session_.play_resume.reset();
    {
        // Without the blockers, the first setValue() would signal while the start is new and the
        // end still old.
        const QSignalBlocker block_start(ui_.start);
        const QSignalBlocker block_end(ui_.end);
        ui_.start->setValue(a);
        ui_.end->setValue(b);
    }
    // The session holds what the fields show: their three decimals and their range.
    session_.set_selection(ui_.start->value(), ui_.end->value());
    // The timeline gets the values as given, not as rounded by the fields.
    ui_.timeline->set_selection(a, b);
    // The selection can be set before a project is loaded, and the states need one.
    if (session_.project())
        update_selection_states();
}

// The way back from set_selection(): the user has typed in the fields, and the session and the
// timeline follow.
void WindowView::selection_fields() {
    session_.play_resume.reset();
    const double a = ui_.start->value();
    const double b = ui_.end->value();
    session_.set_selection(a, b);
    // The end may be typed before the start: 5 and 3 reach the session as typed, while the
    // timeline shows 3 to 5 with the cursor at 3.
    ui_.timeline->set_selection(std::min(a, b), std::max(a, b));
    ui_.timeline->set_cursor(std::min(a, b));
    update_selection_states();
}

// The conversion drops the fraction of a frame: 0.5 s at 48000 Hz is frame 24000. A project must
// be loaded.
std::int64_t WindowView::cursor_frame() const {
    return std::int64_t(ui_.timeline->cursor() * session_.project()->rate());
}

// As in Qt, zero milliseconds keeps the message until another replaces or clears it.
void WindowView::status(const QString& text, int milliseconds) {
    window_.statusBar()->showMessage(text, milliseconds);
}

WindowView::~WindowView() {
    // The watch is a child of the label, which belongs to the status bar and may outlive this
    // view. Both hooks capture `this`, so they have to end here.
    delete disk_watch_;
}

void WindowView::show_disk_line(const QString& text) {
    // The label and its hooks are made at the first call; later calls only change the text.
    if (!disk_line_) {
        QStatusBar* bar = window_.statusBar();
        disk_line_ = new QLabel;
        disk_line_->setObjectName(u8("diskLine"));
        disk_line_->setAccessibleName(u8("Espaço em disco"));
        bar->addPermanentWidget(disk_line_);
        // The watch is the context of both hooks, so that deleting it ends them.
        disk_watch_ = new ResizeWatch(disk_line_, [this] { fit_disk_line(); });
        QObject::connect(bar, &QStatusBar::messageChanged, disk_watch_,
                         [this] { fit_disk_line(); });
        // Both a resize and a new message change the room left for the line, so each of them fits
        // it again.
        bar->installEventFilter(disk_watch_);
    }
    disk_text_ = text;
    // The tooltip and the accessible description keep the full text, since the label may show it
    // cut short.
    disk_line_->setToolTip(text);
    disk_line_->setAccessibleDescription(text);
    fit_disk_line();
}

void WindowView::fit_disk_line() {
    QStatusBar* bar = window_.statusBar();
    const QFontMetrics metrics = disk_line_->fontMetrics();
    // The message takes its room first and the disk line gets the rest: a bar of 800 with a
    // message of 300, a gap of 21 and a grip of 13 leaves 800 - 300 - 21 - 13 - 16 = 450.
    const QString message = bar->currentMessage();
    // The bar's margins, its grip and the gap between the two texts.
    const int room = bar->width() - bar->fontMetrics().horizontalAdvance(message) -
                     (message.isEmpty() ? 0 : 3 * metrics.averageCharWidth()) -
                     bar->style()->pixelMetric(QStyle::PM_SizeGripSize) - 16;
    if (metrics.horizontalAdvance(disk_text_) <= room) {
        // Lifts the limit that an earlier, narrower fit may have set.
        disk_line_->setMaximumWidth(QWIDGETSIZE_MAX);
        disk_line_->setText(disk_text_);
        return;
    }
    // A long message can make the room negative, and a widget's maximum width cannot be.
    const int width = std::max(0, room);
    disk_line_->setMaximumWidth(width);
    disk_line_->setText(metrics.elidedText(disk_text_, Qt::ElideRight, width));
}

// The full text, even while the label shows a shortened one.
QString WindowView::disk_line() const {
    return disk_text_;
}

void WindowView::keep_in_view(QWidget* part, QRect area) {
    // After the layout has taken in what just changed (a new track height, a grown card).
    QTimer::singleShot(0, part, [this, part, area] { scroll_to(part, area); });
}

void WindowView::scroll_to(QWidget* part, QRect area) {
    QScrollArea* page = ui_.page_scroll;
    QWidget* content = page->widget();
    // While a mouse button is down the page stays still, so that a drag does not lose its place
    // under the pointer.
    if (!content || !part->isVisible() || QApplication::mouseButtons() != Qt::NoButton)
        return;
    // An empty area stands for the whole part, which is how show_take_card() asks for the card.
    if (area.isEmpty())
        area = part->rect();
    area.moveTopLeft(part->mapTo(content, area.topLeft()));
    // The content moves up as the page scrolls: at a position of -200 the visible part begins at
    // 200.
    const QRect shown(-content->pos(), page->viewport()->size());
    if (shown.contains(area))
        return;
    // Taller than the page's view: its top, where it begins.
    const int bottom = area.top() + std::min(area.height(), shown.height()) - 1;
    // With 200 to 799 visible, an area at 900 of height 300 has its bottom at 1199, so the bar
    // moves by 400 to 600 and shows 600 to 1199. With a height of 1000 the bottom is capped at
    // 1499, and the bar lands on 900, the area's top.
    QScrollBar* bar = page->verticalScrollBar();
    if (area.top() < shown.top())
        bar->setValue(area.top());
    else if (bottom > shown.bottom())
        bar->setValue(bar->value() + bottom - shown.bottom());
}

void WindowView::show_take_card() {
    keep_in_view(ui_.transport_card);
}

void WindowView::show_first_track() {
    keep_in_view(ui_.timeline, ui_.timeline->first_track_area());
}

// Rebuilds everything that depends on the project's content, and needs a loaded project. It runs
// after each session change, so it must leave the selected track and the lists consistent with
// each other.
void WindowView::refresh() {
    // The project may have changed under the remembered place, so playback does not resume from
    // it.
    session_.play_resume.reset();
    const Project& p = *session_.project();
    const TrackList tracks = p.doc().tracks();
    // An undo can take away the selected track, so the index is held to the last one. With no
    // tracks it becomes -1, which select_track() ignores.
    const int index = std::min(session_.selected_track(), int(tracks.size()) - 1);
    {
        // Clearing and refilling would otherwise signal row changes for a list that is half built.
        const QSignalBlocker block(ui_.track_list);
        ui_.track_list->clear();
        for (const TrackView track : tracks)
            ui_.track_list->addItem(track.name());
        ui_.track_list->setCurrentRow(index);
    }
    select_track(index);

    ui_.markers->clear();
    // The entries are in sorted order, so a row number is no index into the project's markers; the
    // position and name stored with each entry identify it.
    for (const MarkerView marker : sorted_markers(p.state())) {
        auto* item = new QListWidgetItem(
            stamp(double(marker.at()) / p.rate()) + u8("  ") + marker.name(), ui_.markers);
        item->setData(Qt::UserRole, marker_record(marker));
    }

    const QString name = session_.title();
    ui_.project_label->setText(name);
    window_.setWindowTitle(name + u8(" — VESK Vorovera"));

    // One track needs 86 + 40 = 126 and gets the minimum of 150; three need 298.
    ui_.timeline->setMinimumHeight(std::max(150, int(tracks.size()) * 86 + 40));
    ui_.timeline->invalidate();

    set_label(controls_.action(Command::Undo), history_text("Desfazer", p.undo_stack()));
    set_label(controls_.action(Command::Redo), history_text("Refazer", p.redo_stack()));
    update_controls();
}

// Serves a changed selection as well as refresh(), and always fills the track's fields again from
// the project.
void WindowView::select_track(int index) {
    if (!session_.project() || index < 0)
        return;
    session_.set_selected_track(index);
    ui_.timeline->set_selected_track(session_.selected_track());
    {
        const QSignalBlocker block(ui_.track_list);
        ui_.track_list->setCurrentRow(index);
    }
    const TrackView selected = session_.track();
    {
        // Each setter below would otherwise signal as if the user had changed the track.
        const QSignalBlocker block_gain(ui_.track_gain);
        const QSignalBlocker block_pan(ui_.pan);
        const QSignalBlocker block_mute(ui_.mute);
        const QSignalBlocker block_solo(ui_.solo);
        const QSignalBlocker block_background(ui_.background);
        const QSignalBlocker block_duck(ui_.duck);
        // Turns the linear gain into decibels: 0.5 gives about -6.02. The floor of 0.001 stops at
        // -60 and keeps a gain of zero away from the logarithm.
        ui_.track_gain->setValue(20 * std::log10(std::max(selected.gain(), 0.001)));
        ui_.pan->setValue(selected.pan());
        ui_.mute->setChecked(selected.mute());
        ui_.solo->setChecked(selected.solo());
        ui_.background->setChecked(selected.background());
        ui_.duck->setCurrentIndex(duck_index(*ui_.duck, selected.duck_db()));
        // The intensity can be chosen only on a background track; the stored value is shown either
        // way.
        ui_.duck->setEnabled(selected.background());
    }
}

// An empty list also gives 0, which may be a real device number, so ask input_count() first.
int WindowView::input_device() const {
    return ui_.devices->currentData().toInt();
}

int WindowView::input_count() const {
    return ui_.devices->count();
}

QString WindowView::input_name() const {
    return ui_.devices->currentText();
}

// The first entry stands for one channel, so the count is the index plus one.
int WindowView::channels() const {
    return ui_.channels->currentIndex() + 1;
}

// Takes the part before the first space: “48000 Hz” gives 48000. show_rate() builds the same form
// to find an entry.
int WindowView::chosen_rate() const {
    return ui_.rate->currentText().section(u8(" "), 0, 0).toInt();
}

int WindowView::delay() const {
    return ui_.delay->value();
}

bool WindowView::monitor() const {
    return ui_.monitor->isChecked();
}

// An entry without data is the system's default, stored that way by show_devices().
std::optional<int> WindowView::output_device() const {
    const QVariant data = ui_.outputs->currentData();
    if (!data.isValid())
        return std::nullopt;
    return data.toInt();
}

QString WindowView::output_name() const {
    return ui_.outputs->currentText();
}

// The slider counts in hundredths: 80 gives 0.8.
double WindowView::volume() const {
    return ui_.volume->value() / 100.0;
}

bool WindowView::loop() const {
    return ui_.loop->isChecked();
}

bool WindowView::studio() const {
    return ui_.mode_toggle->isChecked();
}

// A name shown in the box wins over the remembered one, which serves only while the box is empty.
// The device number is left unset when the entry has none.
DeviceQuery WindowView::device_query(const QString& remembered_input,
                                     const QString& remembered_output) const {
    DeviceQuery query;
    query.studio = studio();
    query.wanted_input = ui_.devices->currentText();
    if (query.wanted_input.isEmpty())
        query.wanted_input = remembered_input;
    if (const QVariant shown = ui_.devices->currentData(); shown.isValid())
        query.shown_input = shown.toInt();
    query.wanted_output = ui_.outputs->currentText();
    if (query.wanted_output.isEmpty())
        query.wanted_output = remembered_output;
    return query;
}

void WindowView::show_devices(const DeviceLists& lists) {
    // An entry without a device number gets an invalid QVariant instead of a made-up number, so
    // that the readers can tell the two apart.
    const auto fill = [](QComboBox& box, const std::vector<DeviceEntry>& entries, int chosen) {
        box.clear();
        for (const DeviceEntry& entry : entries)
            box.addItem(entry.title, entry.device ? QVariant(*entry.device) : QVariant());
        box.setCurrentIndex(chosen);
    };
    fill(*ui_.devices, lists.inputs, lists.input);
    fill(*ui_.outputs, lists.outputs, lists.output);
    // "Procurando microfones…" was only for the time before the first look.
    // Clearing it on an empty box repaints nothing, so it would go on looking for ever.
    ui_.devices->setPlaceholderText(QString());
    ui_.devices->update();
    // From now on an empty list means that no device was found, not that nobody has looked yet.
    devices_known_ = true;
}

void WindowView::show_rate(int rate) {
    // A rate that is not in the list leaves the current choice as it is.
    const int entry = ui_.rate->findText(QString::number(rate) + u8(" Hz"));
    if (entry >= 0)
        ui_.rate->setCurrentIndex(entry);
}

void WindowView::show_recent(const std::vector<RecentEntry>& entries) {
    ui_.recent->clear();
    for (const RecentEntry& entry : entries)
        ui_.recent->addItem(entry.title, entry.path);
}

std::vector<RecentEntry> WindowView::recent() const {
    std::vector<RecentEntry> entries;
    for (int i = 0; i < ui_.recent->count(); ++i)
        entries.push_back({ui_.recent->itemText(i), ui_.recent->itemData(i).toString()});
    return entries;
}

// An empty text means that nothing is chosen.
QString WindowView::chosen_recent() const {
    if (ui_.recent->currentIndex() < 0)
        return {};
    return ui_.recent->currentData().toString();
}

// Leaves gain, pan and intensity unset when the user has not changed them, so that storing the
// fields does not round the track's own values.
TrackFields WindowView::track_fields() const {
    const TrackView selected = session_.track();
    const QDoubleSpinBox& gain = *ui_.track_gain;
    const QDoubleSpinBox& pan = *ui_.pan;
    TrackFields fields;
    // Compared as the box would write them: with one decimal a gain of 0.7 shows as -3.1 dB, and
    // converting that back would give about 0.69984. Equal texts mean an untouched field.
    if (gain.textFromValue(gain.value()) !=
        gain.textFromValue(20 * std::log10(std::max(selected.gain(), 0.001))))
        fields.gain = std::pow(10.0, gain.value() / 20);
    if (pan.textFromValue(pan.value()) != pan.textFromValue(selected.pan()))
        fields.pan = pan.value();
    fields.mute = ui_.mute->isChecked();
    fields.solo = ui_.solo->isChecked();
    fields.background = ui_.background->isChecked();
    // Likewise an intensity the box cannot show stays until another item is chosen.
    if (ui_.duck->currentIndex() != duck_index(*ui_.duck, selected.duck_db()))
        fields.duck_db = ui_.duck->currentData().toDouble();
    return fields;
}

std::optional<ListedMarker> WindowView::chosen_marker() const {
    const QListWidgetItem* item = ui_.markers->currentItem();
    if (!item)
        return std::nullopt;
    // The position and name come from the entry's data, not from its visible text, where the time
    // is already formatted.
    const QVariantMap record = item->data(Qt::UserRole).toMap();
    return ListedMarker{record.value(u8("at")).toLongLong(), record.value(u8("name")).toString()};
}

// For a newly opened project: the first track, no live clip and the cursor at the start.
// show_replaced() swaps the project and leaves these as they are.
void WindowView::show_project(Project* project) {
    ui_.timeline->set_project(project);
    ui_.timeline->set_selected_track(0);
    ui_.timeline->set_live(std::nullopt);
    ui_.timeline->set_cursor(0);
}

void WindowView::show_replaced(Project* project) {
    ui_.timeline->set_project(project);
}

double WindowView::cursor() const {
    return ui_.timeline->cursor();
}

void WindowView::set_cursor(double seconds) {
    ui_.timeline->set_cursor(seconds);
}

std::pair<double, double> WindowView::shown() const {
    return {ui_.timeline->origin(), ui_.timeline->span()};
}

void WindowView::show_span(double origin, double span) {
    ui_.timeline->set_view(origin, span);
}

void WindowView::fit() {
    ui_.timeline->fit();
}

void WindowView::show_at(double seconds) {
    Timeline& timeline = *ui_.timeline;
    timeline.set_cursor(seconds);
    // Puts the place a fifth of the way into the view: with a span of 10 s, second 30 gives an
    // origin of 28, while second 1 would give -1 and so starts at 0.
    timeline.set_view(std::max(0.0, seconds - 0.2 * timeline.span()), timeline.span());
}

// Turns the view like a page, and only once the cursor has passed its right edge during a take or
// playback: from 0 to 10 s, a cursor at 10.1 moves the origin to 8.1. The repaint happens in
// either case.
void WindowView::follow_cursor() {
    Timeline& timeline = *ui_.timeline;
    if (ui_.follow->isChecked() && (transport_.recorder() || transport_.player()) &&
        timeline.cursor() > timeline.origin() + timeline.span())
        timeline.set_view(std::max(0.0, timeline.cursor() - 0.2 * timeline.span()),
                          timeline.span());
    timeline.update();
}

void WindowView::show_state(const QString& text) {
    ui_.state_label->setText(text);
}

void WindowView::show_clock(double seconds) {
    ui_.clock->setText(stamp(seconds));
}

// Shows one moment of a take on all its widgets at once, so that the clock and the cursor come
// from the same time.
void WindowView::show_take(const TakeView& take) {
    ui_.state_label->setText(take.state);
    ui_.clock->setText(stamp(take.seconds));
    ui_.timeline->set_cursor(take.seconds);
    ui_.meter->setValue(take.meter);
    ui_.level_label->setText(take.level);
    // An empty style sheet takes the warning colour away again once the level drops.
    ui_.level_label->setStyleSheet(take.loud ? u8("color: #ff7887") : QString());
    ui_.timeline->set_live(take.live);
}

void WindowView::show_idle_level() {
    ui_.meter->setValue(0);
    ui_.level_label->setText(u8("O nível da sua voz aparece ao gravar"));
    ui_.level_label->setStyleSheet(QString());
}

void WindowView::show_live(std::optional<Json> clip) {
    ui_.timeline->set_live(std::move(clip));
}

void WindowView::show_paused(bool paused) {
    QPushButton& button = *ui_.pause_button;
    set_label(&button, paused ? u8("Continuar gravando") : u8("Pausar"));
    // The icon says what a press does, as the text does.
    button.setIcon(
        button.style()->standardIcon(paused ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause));
}

// A disabled button is skipped, so the focus stays where it was.
void WindowView::focus_record() {
    if (ui_.record_button->isEnabled())
        ui_.record_button->setFocus(Qt::OtherFocusReason);
}

QString WindowView::state_text() const {
    return ui_.state_label->text();
}

QString WindowView::guidance_text() const {
    return ui_.guidance->text();
}

QString WindowView::selection_text() const {
    return ui_.selection_label->text();
}

QString WindowView::title_text() const {
    return ui_.project_label->text();
}

QString WindowView::clock_text() const {
    return ui_.clock->text();
}

int WindowView::meter() const {
    return ui_.meter->value();
}

QString WindowView::level_text() const {
    return ui_.level_label->text();
}

// Reads the fields as typed, so the first value can be greater than the second.
std::pair<double, double> WindowView::selection() const {
    return {ui_.start->value(), ui_.end->value()};
}

const std::optional<Json>& WindowView::live() const {
    return ui_.timeline->live();
}

} // namespace vesk
