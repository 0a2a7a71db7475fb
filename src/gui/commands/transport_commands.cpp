/*
 * Drives recording, playback, markers and the device lists, both from the window's controls and
 * from a timer. record begins a take at once or starts a countdown, and in the second case
 * tick_steps begins the take when it is due. The transport holds the current recorder or player,
 * and which of them exists decides what a button or a tick does. Ticks also show the running take
 * or playback and end a take that has stalled. A paused position passes from one play to the next
 * through the session's play_resume.
 */
#include "commands/transport_commands.h"
#include "commands/prompts.h"
#include "style/u8_text.h"

#include "audio/backend.h"
#include "project/numbers.h"
#include "commands/device_list.h"
#include "project/errors.h"
#include "jobs/job_runner.h"
#include "dialogs/microphone_test.h"
#include "audio/player.h"
#include "project/project.h"
#include "audio/recorder.h"
#include "session/session.h"
#include "widgets/stamp.h"
#include "transport/transport_controller.h"
#include "commands/window_commands.h"
#include "commands/window_view.h"
#include "commands/workbench.h"

#include <QFileInfo>
#include <QMainWindow>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace vesk {

namespace {

constexpr std::int64_t RECORD_RESERVE = 157286400; // free bytes a take needs to begin
constexpr double DISK_LINE_SECONDS = 5.0;

// Keeps the system awake during a take; only Windows is asked.
void keep_awake([[maybe_unused]] bool awake) {
#ifdef Q_OS_WIN
    // Windows keeps this request per thread, so the call that ends it has to come from the thread
    // that made it.
    SetThreadExecutionState(awake ? 0x80000001 : 0x80000000);
#endif
}

} // namespace

TransportCommands::TransportCommands(Workbench& bench) : w_(bench) {}

std::optional<int> TransportCommands::output_device() const {
    return w_.view.output_device();
}

double TransportCommands::volume() const {
    return w_.view.volume();
}

int TransportCommands::channel_count() const {
    return w_.view.channels();
}

void TransportCommands::refresh_devices() {
    // The list from before the refresh goes into the query beside the new one, so device_lists can
    // compare them. Reading before after refresh would lose the difference.
    AudioBackend& backend = w_.transport.backend();
    DeviceQuery query =
        w_.view.device_query(w_.settings.value(u8("microphone"), QString()).toString(),
                             w_.settings.value(u8("output"), QString()).toString());
    // A device plugged in since the last look is listed too.
    query.before = backend.devices();
    query.listed_anew = backend.refresh();
    query.devices = backend.devices();
    query.apis = backend.host_apis();
    query.defaults = backend.default_devices();

    const DeviceLists lists = device_lists(query);
    w_.view.show_devices(lists);

    if (lists.inputs.empty())
        w_.view.status(
            u8("Nenhum microfone encontrado. Conecte um dispositivo e clique em Atualizar."));
    w_.view.update_controls();
}

int TransportCommands::chosen_rate() const {
    return w_.view.chosen_rate();
}

void TransportCommands::require_microphone(const char* no_microphone) const {
    if (w_.view.input_count() == 0)
        throw ValidationError(u8(no_microphone));
}

void TransportCommands::record() {
    // The checks run before any countdown, so a missing microphone, refused settings or a full
    // disk is reported at once and not when the countdown ends.
    require_microphone("Conecte um microfone e atualize a lista de dispositivos.");
    // The first take fixes the project's rate; the rate list is disabled from then on.
    w_.session.fix_rate(chosen_rate());
    // Comes after fix_rate because it tests the device at the project's rate, which that call may
    // just have set.
    w_.transport.backend().check_input_settings(w_.view.input_device(), channel_count(),
                                                w_.project().rate());
    // The space is measured on the drive that holds the project. Exactly RECORD_RESERVE bytes, 150
    // MiB, is still enough.
    if (w_.free_space(QFileInfo(w_.project().path()).absolutePath()) < RECORD_RESERVE)
        throw OsError(u8("Libere espaço em disco antes de iniciar uma gravação."));
    if (w_.view.delay() > 0) {
        w_.transport.start_countdown(w_.view.delay());
        w_.view.update_controls();
        return;
    }
    begin_recording();
}

void TransportCommands::begin_recording() {
    // Reached from record or, after a countdown, from tick_steps. On failure the controls are
    // brought up to date before the error goes on to the caller.
    try {
        // An earlier take that the disk refused goes in first: this one starts after it.
        w_.session.settle();
        w_.transport.begin_take(w_.project(),
                                {w_.view.input_device(), channel_count(), w_.session.track_id(),
                                 w_.view.monitor(), output_device()});
    } catch (...) {
        w_.view.update_controls();
        throw;
    }
    // The device names are saved only once the take has begun, so a device that failed to open
    // does not replace the remembered one.
    w_.settings.setValue(u8("microphone"), w_.view.input_name());
    w_.settings.setValue(u8("output"), w_.view.output_name());
    w_.view.show_paused(false);
    // The cast keeps the fraction of a second: 72000 frames at 48000 Hz is 1.5, where whole-number
    // division would give 1. Equal ends leave a bare position instead of a range.
    const double at = double(w_.transport.capture_base()) / w_.project().rate();
    w_.view.set_selection(at, at);
    keep_awake(true);
    w_.view.update_controls();
    w_.view.show_take_card();
}

void TransportCommands::pause() {
    Recorder* recorder = w_.transport.recorder();
    if (!recorder)
        return;
    const bool paused = !recorder->paused();
    if (paused)
        recorder->pause();
    else
        recorder->resume();
    w_.view.show_paused(paused);
    w_.view.update_guidance();
}

void TransportCommands::stop() {
    // A running job takes the whole command: it is cancelled and nothing else is touched, so
    // stopping playback as well needs another call.
    if (w_.jobs.running()) {
        w_.jobs.cancel();
        return;
    }
    w_.transport.cancel_countdown();
    // Noted first, because end_take lets go of the recorder and the focus step below still needs
    // to know.
    const bool take = w_.transport.recorder() != nullptr;
    if (take)
        end_take();
    else
        stop_playback();
    w_.view.show_paused(false);
    w_.view.update_controls();
    // The keyboard goes back to where the next take starts, not to nowhere.
    if (take)
        w_.view.focus_record();
}

void TransportCommands::end_take() {
    // A failure leaves the recorder current; the next tick sees it again.
    const std::shared_ptr<Recorder> ended = w_.transport.end_take();
    w_.view.show_live(std::nullopt);
    keep_awake(false);
    // The take's place in the project: a base of 96000 and 48000 recorded frames end at 144000,
    // which is 3 s at 48000 Hz.
    const std::int64_t end_frame = w_.transport.capture_base() + ended->frames();
    std::optional<QString> error = ended->error();
    try {
        // The end frame is passed only for a take that broke off with an error; a normal end
        // passes nullopt.
        w_.session.finish_take(ended->source(),
                               error ? std::optional<std::int64_t>(end_frame) : std::nullopt);
    } catch (...) {
        // The file refused the take's end (a full disk after a writer failure): the take is
        // over all the same, and the session finishes it before anything else is written.
        if (!error)
            error = error_text(std::current_exception());
        w_.view.refresh();
    }
    w_.view.set_cursor(double(end_frame) / w_.project().rate());
    w_.view.fit();
    w_.view.show_first_track();

    if (!error)
        return;
    w_.transport.set_session_failed(true);
    // Shown once the recorder is gone, so ticks during the box find the window idle.
    w_.prompts.warn(u8("Gravação interrompida"), *error);
}

void TransportCommands::stop_playback() {
    // A plain stop forgets the paused place, so the next play starts from the range or the cursor.
    // play sets it again after calling this when it pauses.
    w_.session.play_resume.reset();
    if (w_.transport.player()) {
        // One that does not let go stays current and raises.
        const bool preview = w_.transport.previewing();
        // previewing has to be asked before the player is let go. A preview's position belongs to
        // its own audio and must not move the project's cursor.
        const std::int64_t position = w_.transport.stop_playback();
        if (!preview)
            w_.view.set_cursor(double(position) / w_.project().rate());
    }
    w_.view.update_controls();
}

void TransportCommands::play() {
    // With a player present, the same command pauses. Position and bounds are read before
    // stop_playback releases the player, and play_resume is set after it because stop_playback
    // clears it.
    if (Player* player = w_.transport.player()) {
        const auto paused_bounds = w_.session.bounds();
        const std::int64_t position = player->position();
        stop_playback();
        w_.session.play_resume = PlayResume{paused_bounds, position};
        return;
    }
    const auto current = w_.session.bounds();
    auto [a, b] = current;
    const std::int64_t duration = w_.project().duration();
    // Without a range, playback runs from the cursor to the end, and a cursor at or past the end
    // starts over: at 480000 of 480000 frames, a becomes 0. An empty project leaves both at 0 and
    // returns below.
    if (b <= a) {
        a = std::min(w_.view.cursor_frame(), duration);
        if (a >= duration)
            a = 0;
        b = duration;
    }
    if (b <= a)
        return;
    std::int64_t first = a;
    const std::optional<PlayResume>& resume = w_.session.play_resume;
    // The pause counts only if the bounds have not changed since and the position is still inside.
    // For 48000 to 96000 paused at 60000, playback resumes at 60000; a position of 96000 is
    // outside and starts again at 48000.
    if (resume && resume->bounds == current && a <= resume->position && resume->position < b)
        first = resume->position;
    w_.session.play_resume.reset();
    // A loop returns to the start of the range, never to the resume point.
    try {
        w_.transport.play(w_.project(), first, a, b, w_.view.volume(), w_.view.loop(),
                          output_device());
    } catch (const AudioDeviceError& e) {
        w_.view.update_controls();
        playback_failed(error_text(e));
        return;
    }
    w_.view.update_controls();
}

void TransportCommands::playback_failed(const QString& detail) {
    // The audio layer's own words may be English ("Device unavailable"): they go under the
    // details, below what to do.
    Message box;
    box.kind = Message::Kind::Warning;
    box.title = u8("Falha na reprodução");
    box.text = u8("Não conseguimos tocar o áudio. Conecte fones ou alto-falantes e clique em "
                  "Atualizar lista.");
    box.details = detail;
    box.buttons = {{u8("Entendi"), Message::Role::Accept}};
    w_.prompts.message(box);
}

void TransportCommands::marker() {
    if (w_.jobs.running() || w_.transport.counting_down())
        return;
    // During a take the marker lands at the end of what has been recorded so far, otherwise at the
    // cursor.
    const std::int64_t at = w_.transport.recorder() ? w_.transport.take_end() : w_.view.cursor_frame();
    // The number is the current count plus one: with three markers the next is "Marcador 4".
    const QString name = u8("Marcador %1").arg(w_.project().doc().markers().size() + 1);
    w_.session.change(u8("Adicionar marcador"),
                      [at, name](Project& p) { p.doc().markers().add(make_marker(at, name)); });
    w_.view.status(u8("%1 adicionado em %2.").arg(name, stamp(double(at) / w_.project().rate())),
                   5000);
}

void TransportCommands::test_microphone() {
    require_microphone("Conecte um microfone e clique em Atualizar lista.");
    // Uses the rate chosen in the window without fixing it for the project, as record would.
    MicrophoneTest dialog(w_.transport.backend(), w_.view.input_device(), output_device(),
                          chosen_rate(), channel_count(), &w_.window);
    dialog.exec();
}

void TransportCommands::tick() {
    try {
        tick_steps();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // No tick while the box is open: they would pile up behind it.
        w_.timer.stop();
        // The take is ended before the box opens, so that it does not go on recording while the
        // message waits for an answer.
        if (w_.transport.recorder())
            guarded(w_.prompts, [this] { stop(); })();
        w_.prompts.fail(u8("Falha de operação"), error_text(error));
        w_.timer.start(100);
    }
}

void TransportCommands::tick_steps() {
    const double now = w_.transport.now();

    if (w_.transport.counting_down()) {
        w_.view.show_state(u8("Começa em %1 s").arg(qint64(w_.transport.countdown_left())));
        if (w_.transport.countdown_due())
            begin_recording();
    }

    // Tested after the countdown step, so a take begun just above is already shown in this tick.
    // The idle clock and level appear only when no job or countdown is active either.
    if (w_.transport.recorder()) {
        show_take(now);
    } else if (w_.transport.player()) {
        show_playback();
    } else if (!w_.jobs.running() && !w_.transport.counting_down()) {
        w_.view.show_clock(w_.view.cursor());
        w_.view.show_idle_level();
    }

    w_.view.follow_cursor();

    warn_large_project();

    // The space is looked up again only after more than five seconds: with the last look at 20.0,
    // a tick at 25.0 skips it and one at 25.1 does it.
    if (now - last_disk_ > DISK_LINE_SECONDS) {
        w_.view.show_disk_line(disk_line(w_.free_space(QFileInfo(w_.project().path()).absolutePath()),
                                           w_.project().rate(), channel_count()));
        last_disk_ = now;
    }
}

void TransportCommands::warn_large_project() {
    // The suggestion is made once per session flag, and a running job only postpones it to a later
    // tick.
    if (w_.session.size_warned || w_.jobs.running())
        return;
    const QString path = w_.project().path();
    // The "-wal" file beside the project counts towards its size; QFileInfo gives 0 when there is
    // none.
    const std::int64_t size = QFileInfo(path).size() + QFileInfo(path + u8("-wal")).size();
    if (!suggests_freeing(size, w_.session.imported_bytes, w_.large_project))
        return;
    w_.session.size_warned = true;
    w_.view.status(u8("Este projeto ocupa %1. Use Arquivo → Liberar espaço…").arg(size_text(size)));
}

void TransportCommands::show_take(double now) {
    const TakeView view = w_.transport.take_view(w_.project().rate());
    w_.view.show_take(view);

    const QString stalled =
        u8("O microfone deixou de enviar áudio. Verifique a conexão e as permissões.");
    Recorder& recorder = *w_.transport.recorder();
    if (take_ended(recorder, now, stalled)) {
        // The reason is recorded before stop, since end_take reads the recorder's error to build
        // its warning. The reference must not be used after stop, which lets the recorder go.
        recorder.fail(stalled);
        guarded(w_.prompts, [this] { stop(); })();
    }
}

void TransportCommands::show_playback() {
    // Volume and loop are read from the view on every tick, so changes made while listening reach
    // the transport without a restart.
    const PlaybackView view = w_.transport.playback_tick(w_.view.volume(), w_.view.loop());
    // A preview's positions are its own copy's: the project's cursor and clock stay where they are.
    if (!view.preview) {
        const double seconds = double(view.position) / w_.project().rate();
        w_.view.set_cursor(seconds);
        w_.view.show_clock(seconds);
    }
    w_.view.show_state(u8("Ouvindo sua gravação"));
    if (!view.ended)
        return;
    // The controls are updated before any failure box, so they already show that playback is over
    // while it is open.
    w_.view.update_controls();
    if (view.error)
        playback_failed(*view.error);
}

} // namespace vesk
