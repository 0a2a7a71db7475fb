// The transport of the window: device lists, takes with their checks and countdown, pausing and
// ending them, listening with pause-and-resume and loop, markers, and the 100 ms tick.
#include "main_window.h"

#include "backend.h"
#include "level.h"
#include "microphone_test.h"
#include "player.h"
#include "project.h"
#include "recorder.h"
#include "stamp.h"
#include "timeline.h"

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

// Turns UTF-8 literals into QString, so accented interface texts keep their letters. The
// parenthesis after the name makes this a function call and not the u8 literal prefix.
QString u8(const char* text) {
    return QString::fromUtf8(text);
}

// 150 MiB, tested once in record() before any countdown starts.
constexpr std::int64_t RECORD_RESERVE = 157286400; // free bytes a take needs to begin
// Longest gap between audio callbacks that show_take() accepts before it ends the take.
constexpr double STALL_SECONDS = 4.0;
// Shortest time between two refreshes of the free-space line, so the disk is not asked on each
// tick.
constexpr double DISK_LINE_SECONDS = 5.0;

// Mappers and wrapper drivers that stand for "whatever the system picks" and only confuse a
// beginner choosing a microphone.
bool generic(const QString& name) {
    // The words below are in lower case, so the name is lowered first: "Sound Mapper" then
    // contains "mapper".
    const QString lower = name.toLower();
    for (const char* word : {"mapeador", "mapper", "driver de captura", "driver de som"})
        if (lower.contains(u8(word)))
            return true;
    return false;
}

// Keeps the system awake during a take; only Windows is asked.
void keep_awake([[maybe_unused]] bool awake) {
#ifdef Q_OS_WIN
    // The high bit makes the request last until the next call, and the low bit asks the system to
    // stay awake. The high bit alone withdraws the request. Windows keeps this state per thread,
    // so both calls must come from the same one.
    SetThreadExecutionState(awake ? 0x80000001 : 0x80000000);
#endif
}

// The status line about free space: what is left above the recorder's reserve, in hours of
// 32-bit samples at this rate and channel count.
QString disk_line(std::int64_t free_bytes, int rate, int channels) {
    // At 48000 Hz with one channel an hour takes 48000 * 4 * 3600 = 691,200,000 bytes, so that
    // much above the reserve shows as 1.0 hours, and two channels halve it. Free space below the
    // reserve counts as zero, not as negative hours.
    const double hours = double(std::max<std::int64_t>(0, free_bytes - Recorder::DISK_RESERVE)) /
                         (double(rate) * channels * 4) / 3600;
    return u8("Tudo fica neste computador  •  %1 GB livres  •  Espaço estimado para %2 horas de "
              "gravação")
        .arg(QString::number(double(free_bytes) / 1073741824.0, 'f', 1),
             QString::number(hours, 'f', 1));
}

} // namespace

// Counts what the current user may write. Qt gives -1 for a folder it cannot resolve to a volume.
std::int64_t folder_free_bytes(const QString& folder) {
    return QStorageInfo(folder).bytesAvailable();
}

// The first entry of the output list carries an invalid QVariant, which becomes nullopt here and
// stands for the system's default output.
std::optional<int> MainWindow::output_device() const {
    const QVariant data = outputs->currentData();
    if (!data.isValid())
        return std::nullopt;
    return data.toInt();
}

// The list is ordered by channel count: index 0 means one channel, index 1 means two.
int MainWindow::channel_count() const {
    return channels->currentIndex() + 1;
}

// Rebuilds both device lists and tries to keep the user's choices. Does nothing while busy()
// holds, since the entries carry the device numbers that takes and playback are opened with.
void MainWindow::refresh_devices() {
    if (busy())
        return;
    AudioBackend& backend = AudioBackend::instance();
    backend.retry();

    // The current choice must be read before clear() wipes it. An empty list, as on the first
    // fill, falls back to the name saved by the last take that started.
    QString wanted_input = devices->currentText();
    if (wanted_input.isEmpty())
        wanted_input = settings->value(u8("microphone"), QString()).toString();
    const QVariant remembered = devices->currentData();
    devices->clear();

    QString wanted_output = outputs->currentText();
    if (wanted_output.isEmpty())
        wanted_output = settings->value(u8("output"), QString()).toString();
    outputs->clear();
    // Stays at index 0, which is also the fallback when the wanted output is gone.
    outputs->addItem(u8("Padrão do sistema"), QVariant());

    const std::vector<DeviceInfo> list = backend.devices();
    const std::vector<HostApiInfo> apis = backend.host_apis();
    const bool studio = mode_toggle->isChecked();
    const DefaultDevices defaults = backend.default_devices();
    // Host API of a default device, or nullopt when the system names none or the number is out of
    // range. The filter below then accepts devices of any host API.
    auto api_of = [&list](int device) -> std::optional<int> {
        if (device < 0 || device >= int(list.size()))
            return std::nullopt;
        return list[std::size_t(device)].host_api;
    };
    const std::optional<int> input_api = api_of(defaults.input);
    const std::optional<int> output_api = api_of(defaults.output);

    for (std::size_t index = 0; index < list.size(); ++index) {
        const DeviceInfo& device = list[index];
        const bool plain = !generic(device.name);
        const QString api = device.host_api >= 0 && device.host_api < int(apis.size())
                                ? apis[std::size_t(device.host_api)].name
                                : QString();
        const QString title = studio ? device.name + u8(" · ") + api : device.name;
        // Studio mode lists every input. Otherwise a device needs a name that is not generic and
        // the default input's host API, which keeps one microphone from showing up once per API.
        // The item data is the index in the unfiltered list, because that number is later passed
        // on as the device.
        if (device.max_input_channels > 0 &&
            (studio || (plain && (!input_api || device.host_api == *input_api))))
            devices->addItem(title, int(index));
        // Outputs need at least two channels, in studio mode too.
        if (device.max_output_channels >= 2 &&
            (studio || (plain && (!output_api || device.host_api == *output_api))))
            outputs->addItem(title, int(index));
    }

    const int output_entry =
        outputs->findText(wanted_output, Qt::MatchExactly | Qt::MatchCaseSensitive);
    outputs->setCurrentIndex(output_entry >= 0 ? output_entry : 0);

    int input_entry = remembered.isValid() ? devices->findData(remembered) : -1;
    if (input_entry < 0)
        input_entry = devices->findText(wanted_input, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // With no match so far, the system default is taken if it passed the filter, then the first
    // entry. An empty list leaves -1, which selects nothing.
    if (input_entry < 0 && defaults.input >= 0)
        input_entry = devices->findData(defaults.input);
    if (input_entry < 0 && devices->count() > 0)
        input_entry = 0;
    devices->setCurrentIndex(input_entry);

    if (devices->count() == 0)
        statusBar()->showMessage(
            u8("Nenhum microfone encontrado. Conecte um dispositivo e clique em Atualizar."));
    // The lists can be filled before a project is set.
    if (project)
        update_controls();
}

// Makes every check first, then either starts the take or only sets the countdown, which
// tick_steps() later turns into a take.
void MainWindow::record() {
    if (busy() || player)
        return;
    if (devices->count() == 0)
        throw ValidationError(u8("Conecte um microfone e atualize a lista de dispositivos."));
    // The first take fixes the project's rate; the rate list is disabled from then on.
    if (!has_sources()) {
        // Takes the text before the first space, so "48000 Hz" gives 48000.
        project->state["rate"] = rate->currentText().section(u8(" "), 0, 0).toInt();
        project->save();
    }
    // Checked before the countdown, so that unsuitable settings show up now and not after the
    // wait.
    AudioBackend::instance().check_input_settings(devices->currentData().toInt(), channel_count(),
                                                  project->rate());
    if (free_space(QFileInfo(project->path).absolutePath()) < RECORD_RESERVE)
        throw OsError(u8("Libere espaço em disco antes de iniciar uma gravação."));
    if (delay->value() > 0) {
        // Holds the moment the take is due on the monotonic clock, not the seconds left. Zero
        // means no countdown, which is how stop() cancels one.
        countdown = monotonic_seconds() + delay->value();
        update_controls();
        return;
    }
    begin_recording();
}

void MainWindow::begin_recording() {
    // Cleared before anything can throw; otherwise each later tick would find the countdown
    // expired and try to start again.
    countdown = 0;
    // The take is placed after everything already in the project, and its frame counts are
    // relative to this point.
    capture_base = project->duration();
    session_failed = false;
    const std::string target = track_id();
    try {
        recorder =
            std::make_shared<Recorder>(*project, devices->currentData().toInt(), channel_count(),
                                       target, monitor->isChecked(), output_device());
    } catch (...) {
        // The empty pending source the recorder made must not turn up as a clip later.
        try {
            project->recover();
        } catch (const std::exception&) {
            // Still pending: the next opening of the project finishes it.
        }
        update_controls();
        throw;
    }
    // Saved only once the recorder exists, so a device that failed to open is not remembered.
    settings->setValue(u8("microphone"), devices->currentText());
    settings->setValue(u8("output"), outputs->currentText());
    capture_track = target;
    pause_button->setText(u8("Pausar"));
    const double at = double(capture_base) / project->rate();
    // Collapses the selection to the point where the take begins.
    set_selection(at, at);
    keep_awake(true);
    update_controls();
}

// Switches between pause and continue by a flag on the recorder. The recorder stays current, so
// the take remains one source.
void MainWindow::pause() {
    if (!recorder)
        return;
    const bool paused = !recorder->paused.load();
    recorder->paused = paused;
    pause_button->setText(paused ? u8("Continuar gravando") : u8("Pausar"));
    update_guidance();
}

// Ends whatever runs: a countdown, a take or playback. Besides the user's own stop, tick() and
// show_take() come here when something fails.
void MainWindow::stop() {
    if (worker)
        return; // setting the job's cancellation flag arrives with the job runner
    countdown = 0;
    if (recorder)
        end_take();
    else
        stop_playback();
    pause_button->setText(u8("Pausar"));
    state_label->setText(session_failed ? u8("Captura interrompida") : u8("Gravação salva"));
    update_controls();
}

// Closes the take in a fixed order: stop the recorder, release it, finish the source, then report
// an error if there was one.
void MainWindow::end_take() {
    recorder->stop(); // a failure leaves the recorder current; the next tick sees it again
    // Empties the member at once, so code that runs from here on sees no take, while the local
    // pointer keeps the source, frame count and error readable.
    const std::shared_ptr<Recorder> ended = std::move(recorder);
    timeline->live.reset();
    keep_awake(false);
    project->finish_source(ended->source);
    // No undo or redo step may lead back across a take, so both histories start afresh.
    project->undo_stack.clear();
    project->redo_stack.clear();
    // With a base of 96000 and 48000 recorded frames at 48000 Hz, the take ends at frame 144000
    // and the cursor lands on 3.0 seconds.
    const std::int64_t end_frame = capture_base + ended->frames.load();
    timeline->cursor = double(end_frame) / project->rate();
    refresh();
    timeline->fit();

    const std::optional<QString> error = ended->error.get();
    if (!error)
        return;
    // Read by stop() after this returns, to choose the state text.
    session_failed = true;
    project->change(u8("Marcar falha"), [this, end_frame] {
        project->state["markers"].push_back(
            Json{{"at", end_frame}, {"name", "Interrupção da captura"}});
    });
    refresh();
    // Shown once the recorder is gone, so ticks during the box find the window idle.
    QMessageBox::warning(this, u8("Gravação interrompida"), *error);
}

void MainWindow::stop_playback() {
    // An ordinary stop forgets the resume point. play() sets it again after this call when it
    // means to pause.
    play_resume.reset();
    if (player) {
        player->stop(); // one that does not let go stays current and raises
        timeline->cursor = double(player->position.load()) / project->rate();
        player.reset();
    }
    update_controls();
}

// Starts listening, or pauses it when a player is already there. Pausing discards the player and
// keeps only the bounds and the position for the next call.
void MainWindow::play() {
    if (busy())
        return;
    if (player) {
        // Both values are read first, because stop_playback() drops the player and clears
        // play_resume.
        const auto paused_bounds = bounds();
        const std::int64_t position = player->position.load();
        stop_playback();
        play_resume = PlayResume{paused_bounds, position};
        return;
    }
    const auto current = bounds();
    auto [a, b] = current;
    const std::int64_t duration = project->duration();
    // With no selection, playback runs from the cursor to the end of the project, or from the
    // beginning if the cursor is at or past the end.
    if (b <= a) {
        a = std::min(std::int64_t(timeline->cursor * project->rate()), duration);
        if (a >= duration)
            a = 0;
        b = duration;
    }
    // Reached only when the project is empty, as the range then still has no length.
    if (b <= a)
        return;
    std::int64_t first = a;
    // Resumes only if the bounds are the same as at the pause and the position lies inside the
    // range. Paused at frame 30000 in 0 to 96000, it goes on at 30000; with another selection it
    // begins at that selection's start.
    if (play_resume && play_resume->bounds == current && a <= play_resume->position &&
        play_resume->position < b)
        first = play_resume->position;
    play_resume.reset();
    player = std::make_shared<Player>(*project, first, b, volume->value() / 100.0,
                                      loop->isChecked(), output_device());
    // A loop returns to the start of the range, never to the resume point.
    player->start = a;
    update_controls();
}

// Works during a take as well, where the position comes from the recorder's frame count and not
// from the cursor, which is only as fresh as the last tick.
void MainWindow::marker() {
    if (worker || countdown != 0)
        return;
    const std::int64_t at = recorder ? capture_base + recorder->frames.load()
                                     : std::int64_t(timeline->cursor * project->rate());
    const auto name = u8("Marcador %1").arg(project->state["markers"].size() + 1).toStdString();
    project->change(u8("Adicionar marcador"), [this, at, name] {
        project->state["markers"].push_back(Json{{"at", at}, {"name", name}});
    });
    refresh();
}

void MainWindow::test_microphone() {
    if (busy() || player)
        return;
    if (devices->count() == 0)
        throw ValidationError(u8("Conecte um microfone e clique em Atualizar lista."));
    // Uses the rate chosen in the list, not the project's, so a test does not fix the rate of a
    // project without takes. exec() returns when the dialog closes.
    MicrophoneTest dialog(devices->currentData().toInt(), output_device(),
                          rate->currentText().section(u8(" "), 0, 0).toInt(), channel_count(),
                          this);
    dialog.exec();
}

// Runs the periodic work and keeps exceptions from leaving the timer's slot, which Qt does not
// support.
void MainWindow::tick() {
    try {
        tick_steps();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // The message box runs its own event loop. With the timer still on, ticks would go on
        // failing behind it and pile up boxes.
        timer->stop();
        // Ends the take before the box appears, so that it does not go on recording while the box
        // waits for an answer.
        if (recorder)
            guarded([this] { stop(); })();
        // Stays empty for anything not derived from std::exception.
        QString text;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = QString::fromUtf8(e.what());
        } catch (...) {
        }
        QMessageBox::critical(this, u8("Falha de operação"), text);
        timer->start(100);
    }
}

void MainWindow::tick_steps() {
    const double now = monotonic_seconds();
    const double rate_hz = project->rate();

    if (countdown != 0) {
        const double remaining = countdown - now;
        // Rounded up, so 2.3 seconds left reads as 3; a late tick shows 0 and not a negative
        // number.
        state_label->setText(u8("Começa em %1 s").arg(qint64(std::max(0.0, std::ceil(remaining)))));
        // On success the recorder is set, so the same tick goes straight on to show_take().
        if (remaining <= 0)
            begin_recording();
    }

    if (recorder) {
        show_take(now);
    } else if (player) {
        // Volume and loop are handed over on each tick, so moving the controls acts on playback
        // already running.
        player->volume = volume->value() / 100.0;
        player->loop = loop->isChecked();
        timeline->cursor = double(player->position.load()) / rate_hz;
        clock->setText(stamp(timeline->cursor));
        state_label->setText(u8("Ouvindo sua gravação"));
        // Playback ended by itself. The error is copied before the player goes, and the box comes
        // last so that ticks during it find no player.
        if (!player->alive()) {
            const std::optional<QString> error = player->error.get();
            player.reset();
            update_controls();
            state_label->setText(u8("Gravação salva"));
            if (error)
                QMessageBox::warning(this, u8("Falha na reprodução"), *error);
        }
    } else if (!worker && countdown == 0) {
        clock->setText(stamp(timeline->cursor));
        meter->setValue(0);
        level_label->setText(u8("O nível da sua voz aparece ao gravar"));
        level_label->setStyleSheet(QString());
    }

    // Scrolls only once the cursor leaves the right edge. With a 10 second view from 0, a cursor
    // just past 10 moves the origin to about 8, a fifth of the view behind it.
    if (follow->isChecked() && (recorder || player) &&
        timeline->cursor > timeline->origin + timeline->span)
        timeline->origin = std::max(0.0, timeline->cursor - 0.2 * timeline->span);
    timeline->update();

    if (now - last_disk > DISK_LINE_SECONDS) {
        statusBar()->showMessage(disk_line(free_space(QFileInfo(project->path).absolutePath()),
                                           project->rate(), channel_count()));
        last_disk = now;
    }
}

// Shows the running take on the clock, meter and timeline, then checks that audio still arrives.
void MainWindow::show_take(double now) {
    Recorder& r = *recorder;
    const double rate_hz = project->rate();
    state_label->setText(r.paused.load() ? u8("Pausado • não está gravando")
                                         : u8("Gravando sua voz"));
    const std::int64_t frames = r.frames.load();
    const double seconds = double(capture_base + frames) / rate_hz;
    clock->setText(stamp(seconds));
    timeline->cursor = seconds;

    const double peak = r.peak.load();
    meter->setValue(meter_value(peak));
    const bool loud = peak >= 0.99;
    if (loud)
        level_label->setText(u8("Muito alto — afaste-se um pouco"));
    else if (level_db(peak) < -38)
        level_label->setText(u8("Voz baixa — aproxime-se do microfone"));
    else
        level_label->setText(u8("Volume da voz está bom"));
    level_label->setStyleSheet(loud ? u8("color: #ff7887") : QString());

    timeline->live =
        Json{{"id", "live"},       {"source", r.source},     {"offset", 0}, {"length", frames},
             {"at", capture_base}, {"track", capture_track}, {"gain", 1},   {"name", "Gravando…"}};
    // The live clip grows from tick to tick, so drawings cached under its id no longer fit it.
    std::erase_if(timeline->cache,
                  [](const auto& entry) { return std::get<0>(entry.first) == "live"; });

    // A take ends on an error from the recorder, a stream that is no longer active, or callbacks
    // missing for too long. set_if_absent() keeps an earlier, more exact error over this general
    // text.
    if (r.error.has() || !r.stream->active() || now - r.last_callback.load() > STALL_SECONDS) {
        r.error.set_if_absent(
            u8("O microfone deixou de enviar áudio. Verifique a conexão e as permissões."));
        // Must stay last: stop() can release the recorder that r refers to.
        guarded([this] { stop(); })();
    }
}

} // namespace vesk
