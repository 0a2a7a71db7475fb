// The transport of the window: device lists, takes with their checks and countdown, pausing and
// ending them, listening with pause-and-resume and loop, markers, and the 100 ms tick.
#include "main_window.h"
#include "u8_text.h"

#include "backend.h"
#include "microphone_test.h"
#include "player.h"
#include "project.h"
#include "recorder.h"
#include "stamp.h"
#include "timeline.h"
#include "transport_controller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QStorageInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace vesk {

namespace {

// Drives recording and listening from the window's buttons and from a repeating timer. A take
// passes its checks, may wait in a countdown, and is begun either directly or by the tick that
// finds the countdown over; from then on ticks show its level and end it if audio stops arriving.
// Stopping goes through one routine that handles a job, a countdown, a take or playback in that
// order. The transport controller holds the recorder and player, the session holds the project and
// resume point, and the widgets hold the chosen devices as indices into the backend's current
// list.
constexpr std::int64_t RECORD_RESERVE = 157286400; // free bytes a take needs to begin
constexpr double DISK_LINE_SECONDS = 5.0;

// Mappers and wrapper drivers that stand for "whatever the system picks" and only confuse a
// beginner choosing a microphone.
bool generic(const QString& name) {
    // The words in the list are lower case, so the name has to be too; a match anywhere inside it
    // is enough.
    const QString lower = name.toLower();
    for (const char* word : {"mapeador", "mapper", "driver de captura", "driver de som"})
        if (lower.contains(u8(word)))
            return true;
    return false;
}

// The index in `after` of the device that had `index` in `before`, or none.
QVariant same_device(const std::vector<DeviceInfo>& before, const std::vector<DeviceInfo>& after,
                     int index) {
    if (index < 0 || index >= int(before.size()))
        return {};
    // Compares the whole description, not the index: a microphone at 2 before another device was
    // plugged in may be found at 3. Of two equal devices the first is taken.
    const auto found = std::find(after.begin(), after.end(), before[std::size_t(index)]);
    return found == after.end() ? QVariant() : QVariant(int(found - after.begin()));
}

// Keeps the system awake during a take; only Windows is asked.
void keep_awake([[maybe_unused]] bool awake) {
#ifdef Q_OS_WIN
    // begin_recording() asks for true once a take has begun and end_take() for false; without the
    // second call the request would outlive the take.
    SetThreadExecutionState(awake ? 0x80000001 : 0x80000000);
#endif
}

} // namespace

std::int64_t folder_free_bytes(const QString& folder) {
    return QStorageInfo(folder).bytesAvailable();
}

// The "system default" entry carries an invalid QVariant, which becomes nullopt here, so no device
// index has to be reserved for it.
std::optional<int> MainWindow::output_device() const {
    const QVariant data = ui_.outputs->currentData();
    if (!data.isValid())
        return std::nullopt;
    return data.toInt();
}

// Relies on the order of the list: the first entry is one channel, the second two.
int MainWindow::channel_count() const {
    return ui_.channels->currentIndex() + 1;
}

// Rebuilds both device lists while trying to keep the user's choices. Turned away while busy,
// because indices in use could change meaning.
void MainWindow::refresh_devices() {
    if (busy())
        return;
    AudioBackend& backend = AudioBackend::instance();
    // A device plugged in since the last look is listed too. The indices are then new, so the
    // remembered microphone is looked up again in the new list.
    const std::vector<DeviceInfo> before = backend.devices();
    const bool listed_anew = backend.refresh();

    // Name and index are read before clear() wipes them. The saved setting helps when the list was
    // still empty, as on the first fill.
    QString wanted_input = ui_.devices->currentText();
    if (wanted_input.isEmpty())
        wanted_input = settings_->value(u8("microphone"), QString()).toString();
    QVariant remembered = ui_.devices->currentData();
    ui_.devices->clear();

    QString wanted_output = ui_.outputs->currentText();
    if (wanted_output.isEmpty())
        wanted_output = settings_->value(u8("output"), QString()).toString();
    ui_.outputs->clear();
    ui_.outputs->addItem(u8("Padrão do sistema"), QVariant());

    const std::vector<DeviceInfo> list = backend.devices();
    // After a new listing the old index may point to another device, so it is translated, or
    // dropped when the device is gone.
    if (listed_anew && remembered.isValid())
        remembered = same_device(before, list, remembered.toInt());
    const std::vector<HostApiInfo> apis = backend.host_apis();
    const bool studio = ui_.mode_toggle->isChecked();
    const DefaultDevices defaults = backend.default_devices();
    auto api_of = [&list](int device) -> std::optional<int> {
        if (device < 0 || device >= int(list.size()))
            return std::nullopt;
        return list[std::size_t(device)].host_api;
    };
    // The simple mode shows devices of the default device's host API, as the same hardware can be
    // listed once per API. Without a default device this stays empty and does not filter.
    const std::optional<int> input_api = api_of(defaults.input);
    const std::optional<int> output_api = api_of(defaults.output);

    for (std::size_t index = 0; index < list.size(); ++index) {
        const DeviceInfo& device = list[index];
        const bool plain = !generic(device.name);
        // An API index outside the list gives an empty name rather than a read past the end.
        const QString api = device.host_api >= 0 && device.host_api < int(apis.size())
                                ? apis[std::size_t(device.host_api)].name
                                : QString();
        const QString title = studio ? device.name + u8(" · ") + api : device.name;
        // The item data is the index in the backend's full list, not the row in the box, since
        // filtered devices leave gaps between the two.
        if (device.max_input_channels > 0 &&
            (studio || (plain && (!input_api || device.host_api == *input_api))))
            ui_.devices->addItem(title, int(index));
        if (device.max_output_channels >= 2 &&
            (studio || (plain && (!output_api || device.host_api == *output_api))))
            ui_.outputs->addItem(title, int(index));
    }

    const int output_entry =
        ui_.outputs->findText(wanted_output, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Entry 0 is the system default added above, so a vanished output falls back to it.
    ui_.outputs->setCurrentIndex(output_entry >= 0 ? output_entry : 0);

    // Four attempts in order: the same device by index, the same name, the system's default input,
    // then the first entry. With an empty list the result stays -1, which is no selection.
    int input_entry = remembered.isValid() ? ui_.devices->findData(remembered) : -1;
    if (input_entry < 0)
        input_entry =
            ui_.devices->findText(wanted_input, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (input_entry < 0 && defaults.input >= 0)
        input_entry = ui_.devices->findData(defaults.input);
    if (input_entry < 0 && ui_.devices->count() > 0)
        input_entry = 0;
    ui_.devices->setCurrentIndex(input_entry);

    if (ui_.devices->count() == 0)
        statusBar()->showMessage(
            u8("Nenhum microfone encontrado. Conecte um dispositivo e clique em Atualizar."));
    // The lists can be filled before any project is loaded.
    if (project())
        update_controls();
}

// Takes the part before the space: "48000 Hz" gives 48000. load_project() builds the same form to
// find an entry.
int MainWindow::chosen_rate() const {
    return ui_.rate->currentText().section(u8(" "), 0, 0).toInt();
}

// Two kinds of refusal: a busy or playing window returns false and the command ends quietly, while
// a missing microphone raises with the caller's own message.
bool MainWindow::input_ready(const char* no_microphone) const {
    if (busy() || playing())
        return false;
    if (ui_.devices->count() == 0)
        throw ValidationError(u8(no_microphone));
    return true;
}

void MainWindow::record() {
    if (!input_ready("Conecte um microfone e atualize a lista de dispositivos."))
        return;
    // The first take fixes the project's rate; the rate list is disabled from then on.
    session_.fix_rate(chosen_rate());
    // After fix_rate(), because the device has to support the rate the project really uses, which
    // may not be the one in the list.
    AudioBackend::instance().check_input_settings(ui_.devices->currentData().toInt(),
                                                  channel_count(), project()->rate());
    // The limit is 150 MiB (150 * 1024 * 1024), checked on the volume that holds the project.
    if (free_space_(QFileInfo(project()->path()).absolutePath()) < RECORD_RESERVE)
        throw OsError(u8("Libere espaço em disco antes de iniciar uma gravação."));
    if (ui_.delay->value() > 0) {
        // The checks above have passed by now; tick_steps() calls begin_recording() when the time
        // is up.
        transport_.start_countdown(ui_.delay->value());
        update_controls();
        return;
    }
    begin_recording();
}

void MainWindow::begin_recording() {
    try {
        // An earlier take that the disk refused goes in first: this one starts after it.
        session_.settle();
        // The device, track and channel widgets are read here, at the start of the take and not
        // when the countdown began.
        transport_.begin_take(*project(),
                              {ui_.devices->currentData().toInt(), channel_count(),
                               session_.track_id(), ui_.monitor->isChecked(), output_device()});
    } catch (...) {
        // The buttons would otherwise keep showing the countdown that has just ended.
        update_controls();
        throw;
    }
    // Stored after the take has begun, so a device that failed to open is not remembered.
    settings_->setValue(u8("microphone"), ui_.devices->currentText());
    settings_->setValue(u8("output"), ui_.outputs->currentText());
    ui_.pause_button->setText(u8("Pausar"));
    // Collapses the selection onto the first frame of the take, so that no earlier range remains
    // selected.
    const double at = double(transport_.capture_base()) / project()->rate();
    set_selection(at, at);
    keep_awake(true);
    update_controls();
}

void MainWindow::pause() {
    Recorder* recorder = transport_.recorder();
    if (!recorder)
        return;
    // The flag is shared with the capture side and therefore atomic; it is read once, and the
    // button text follows that same value.
    const bool paused = !recorder->paused.load();
    recorder->paused = paused;
    ui_.pause_button->setText(paused ? u8("Continuar gravando") : u8("Pausar"));
    update_guidance();
}

// Ends whatever is running. A job is only asked to cancel and finishes by itself, so nothing else
// is touched in that case. A countdown is dropped before looking for a recorder, or a later tick
// would still start the take.
void MainWindow::stop() {
    if (jobs_->running()) {
        jobs_->cancel();
        return;
    }
    transport_.cancel_countdown();
    if (transport_.recorder())
        end_take();
    else
        stop_playback();
    ui_.pause_button->setText(u8("Pausar"));
    // Read after end_take(), which sets this flag when the take ended with an error.
    ui_.state_label->setText(transport_.session_failed() ? u8("Captura interrompida")
                                                         : u8("Gravação salva"));
    update_controls();
}

void MainWindow::end_take() {
    // A failure leaves the recorder current; the next tick sees it again.
    const std::shared_ptr<Recorder> ended = transport_.end_take();
    ui_.timeline->set_live(std::nullopt);
    keep_awake(false);
    // The shared pointer keeps the recorder alive after the transport has let it go, so its frame
    // count, error and source can still be read. A take based at frame 48000 with 96000 frames
    // ends at 144000.
    const std::int64_t end_frame = transport_.capture_base() + ended->frames.load();
    std::optional<QString> error = ended->error.get();
    try {
        // The end frame is handed over only when the take broke off with an error; a normal end
        // passes nullopt.
        session_.finish_take(ended->source,
                             error ? std::optional<std::int64_t>(end_frame) : std::nullopt);
    } catch (...) {
        // The file refused the take's end (a full disk after a writer failure): the take is
        // over all the same, and the session finishes it before anything else is written.
        if (!error)
            error = error_text(std::current_exception());
        refresh();
    }
    Timeline& timeline = *ui_.timeline;
    timeline.set_cursor(double(end_frame) / project()->rate());
    timeline.fit();

    if (!error)
        return;
    transport_.set_session_failed(true);
    // Shown once the recorder is gone, so ticks during the box find the window idle.
    QMessageBox::warning(this, u8("Gravação interrompida"), *error);
}

// Forgets the resume point as well, so stopping for any reason makes the next play start afresh.
// play() sets it again afterwards when it is pausing.
void MainWindow::stop_playback() {
    session_.play_resume.reset();
    if (transport_.player()) {
        // One that does not let go stays current and raises.
        const std::int64_t position = transport_.stop_playback();
        ui_.timeline->set_cursor(double(position) / project()->rate());
    }
    update_controls();
}

// Starts playback, or pauses it when a player is running: the position is kept together with the
// bounds it belongs to.
void MainWindow::play() {
    if (busy())
        return;
    if (Player* player = transport_.player()) {
        const auto paused_bounds = bounds();
        // Read before stop_playback(), which lets the player go and clears the resume point;
        // setting the new one has to come after it.
        const std::int64_t position = player->position.load();
        stop_playback();
        session_.play_resume = PlayResume{paused_bounds, position};
        return;
    }
    const auto current = bounds();
    auto [a, b] = current;
    const std::int64_t duration = project()->duration();
    // Without a selection, playback runs from the cursor to the end; a cursor at or past the end
    // starts over from 0.
    if (b <= a) {
        a = std::min(cursor_frame(), duration);
        if (a >= duration)
            a = 0;
        b = duration;
    }
    // Still empty only when the project has no audio.
    if (b <= a)
        return;
    std::int64_t first = a;
    const std::optional<PlayResume>& resume = session_.play_resume;
    // Resumes only if the bounds are unchanged and the position lies inside the range. With a
    // selection of 48000 to 96000 paused at 60000, `first` is 60000 while the loop still starts at
    // 48000.
    if (resume && resume->bounds == current && a <= resume->position && resume->position < b)
        first = resume->position;
    session_.play_resume.reset();
    // A loop returns to the start of the range, never to the resume point.
    transport_.play(*project(), first, a, b, ui_.volume->value() / 100.0, ui_.loop->isChecked(),
                    output_device());
    update_controls();
}

void MainWindow::marker() {
    // busy() is not used here, since a marker can be set during a take; it then goes to the end of
    // what has been captured so far.
    if (jobs_->running() || transport_.counting_down())
        return;
    const std::int64_t at = transport_.recorder() ? transport_.take_end() : cursor_frame();
    const QString name = u8("Marcador %1").arg(project()->doc().markers().size() + 1);
    session_.change(u8("Adicionar marcador"),
                    [at, name](Project& p) { p.doc().markers().add(make_marker(at, name)); });
}

void MainWindow::test_microphone() {
    if (!input_ready("Conecte um microfone e clique em Atualizar lista."))
        return;
    // Uses the rate from the list and does not call fix_rate(), so a test leaves the project's
    // rate open.
    MicrophoneTest dialog(ui_.devices->currentData().toInt(), output_device(), chosen_rate(),
                          channel_count(), this);
    dialog.exec();
}

void MainWindow::tick() {
    try {
        tick_steps();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // The boxes below run their own event loop, in which the timer would keep firing and stack
        // up further errors. It is started again at the end, or the window would stop following
        // the transport.
        timer_->stop();
        if (transport_.recorder())
            guarded([this] { stop(); })();
        QMessageBox::critical(this, u8("Falha de operação"), error_text(error));
        timer_->start(100);
    }
}

void MainWindow::tick_steps() {
    const double now = transport_.now();

    // Comes before the display steps, so a take begun here is already shown in this same tick.
    if (transport_.counting_down()) {
        ui_.state_label->setText(u8("Começa em %1 s").arg(qint64(transport_.countdown_left())));
        if (transport_.countdown_due())
            begin_recording();
    }

    if (transport_.recorder()) {
        show_take(now);
    } else if (transport_.player()) {
        show_playback();
    } else if (!jobs_->running() && !transport_.counting_down()) {
        // Idle values; they are skipped during a job or countdown so as not to cover what those
        // show.
        ui_.clock->setText(stamp(ui_.timeline->cursor()));
        ui_.meter->setValue(0);
        ui_.level_label->setText(u8("O nível da sua voz aparece ao gravar"));
        ui_.level_label->setStyleSheet(QString());
    }

    Timeline& timeline = *ui_.timeline;
    // Once the cursor passes the right edge, the view moves so that the cursor sits a fifth of the
    // way in: origin 0, span 10 and cursor 10.5 give a new origin of 8.5. max() keeps the origin
    // from going below 0.
    if (ui_.follow->isChecked() && (transport_.recorder() || transport_.player()) &&
        timeline.cursor() > timeline.origin() + timeline.span())
        timeline.set_view(std::max(0.0, timeline.cursor() - 0.2 * timeline.span()),
                          timeline.span());
    timeline.update();

    // The tick runs far more often than free space is worth asking for, so the line is renewed
    // about every five seconds.
    if (now - last_disk_ > DISK_LINE_SECONDS) {
        statusBar()->showMessage(disk_line(free_space_(QFileInfo(project()->path()).absolutePath()),
                                           project()->rate(), channel_count()));
        last_disk_ = now;
    }
}

void MainWindow::show_take(double now) {
    const TakeView view = transport_.take_view(project()->rate());
    ui_.state_label->setText(view.state);
    ui_.clock->setText(stamp(view.seconds));
    ui_.timeline->set_cursor(view.seconds);
    ui_.meter->setValue(view.meter);
    ui_.level_label->setText(view.level);
    ui_.level_label->setStyleSheet(view.loud ? u8("color: #ff7887") : QString());
    ui_.timeline->set_live(view.live);

    const QString stalled =
        u8("O microfone deixou de enviar áudio. Verifique a conexão e as permissões.");
    Recorder& recorder = *transport_.recorder();
    if (take_ended(recorder, now, stalled)) {
        // The stall is stored on the recorder before stopping, because end_take() reads the error
        // from there to show it. An earlier error, nearer the cause, is kept.
        recorder.error.set_if_absent(stalled);
        guarded([this] { stop(); })();
    }
}

// Volume and loop are passed on every tick, so moving the slider or toggling the loop takes effect
// while listening.
void MainWindow::show_playback() {
    const PlaybackView view =
        transport_.playback_tick(ui_.volume->value() / 100.0, ui_.loop->isChecked());
    const double seconds = double(view.position) / project()->rate();
    ui_.timeline->set_cursor(seconds);
    ui_.clock->setText(stamp(seconds));
    ui_.state_label->setText(u8("Ouvindo sua gravação"));
    if (!view.ended)
        return;
    update_controls();
    // Replaces the "listening" text set a few lines above, which would otherwise stay after the
    // last tick of this playback.
    ui_.state_label->setText(u8("Gravação salva"));
    if (view.error)
        QMessageBox::warning(this, u8("Falha na reprodução"), *view.error);
}

} // namespace vesk
