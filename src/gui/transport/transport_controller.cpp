/*
 * Runs one recording and one playback at a time, each held by a shared pointer that is null when
 * there is none. A take goes from begin_take through repeated take_view calls to end_take;
 * playback goes from play through playback_tick until it ends or stop_playback is called. The
 * per-tick calls and both stop calls dereference their pointer, so they need a current recorder or
 * player.
 */
#include "transport/transport_controller.h"
#include "style/u8_text.h"

#include "audio/player.h"
#include "audio/recorder.h"
#include "project/numbers.h"
#include "project/project.h"
#include "transport/level.h"

#include <algorithm>
#include <cmath>

namespace vesk {

bool take_ended(Recorder& recorder, double now, const QString& stall_text) {
    // `now` must come from the same clock as last_callback; a gap of exactly STALL_SECONDS is not
    // yet a stall.
    if (now - recorder.last_callback() > STALL_SECONDS) {
        recorder.fail(stall_text);
        return true;
    }
    return recorder.failed() || !recorder.streaming();
}

QString disk_line(std::int64_t free_bytes, int rate, int channels) {
    if (free_bytes < 0)
        return u8("Tudo fica neste computador");
    // At 48000 Hz mono a second takes 192000 bytes, so 6912000000 bytes above the reserve give
    // 10.0 hours. Below the reserve the result is 0, not negative.
    const double hours = double(std::max<std::int64_t>(0, free_bytes - Recorder::DISK_RESERVE)) /
                         (double(rate) * channels * 4) / 3600;
    return u8("Tudo fica neste computador  •  %1 livres  •  Espaço estimado para %2 horas de "
              "gravação")
        .arg(size_text(free_bytes), decimal_text(hours, 1));
}

TransportController::TransportController(Backend backend, Clock clock)
    : backend_(std::move(backend)) {
    set_clock(std::move(clock));
}

TransportController::~TransportController() = default;

void TransportController::set_clock(Clock clock) {
    // An empty std::function would throw when called, so the recorder's clock replaces it.
    clock_ = clock ? std::move(clock) : Clock(&Recorder::clock_seconds);
}

std::int64_t TransportController::countdown_left() const {
    // With 2.3 s left this gives 3.
    return std::int64_t(std::max(0.0, std::ceil(countdown_ - now())));
}

void TransportController::begin_take(Project& project, const TakeSettings& settings) {
    countdown_ = 0;
    // Read before the recorder exists; its frame count is added to this base to place the take's
    // end.
    capture_base_ = project.duration();
    session_failed_ = false;
    peaks_.clear();
    try {
        recorder_ =
            std::make_shared<Recorder>(backend(), project, settings.device, settings.channels,
                                       settings.track, settings.monitor, settings.output);
    } catch (...) {
        try {
            project.recover();
        } catch (const std::exception&) {
            // Still pending: the next opening of the project finishes it.
        }
        // Rethrows the start failure, not the recovery error swallowed above.
        throw;
    }
    capture_track_ = settings.track;
}

std::int64_t TransportController::take_end() const {
    return capture_base_ + (recorder_ ? recorder_->frames() : 0);
}

std::shared_ptr<Recorder> TransportController::end_take() {
    recorder_->stop();
    // The move also empties recorder_, so the take is no longer current.
    return std::move(recorder_);
}

TakeView TransportController::take_view(int rate) {
    const Recorder& r = *recorder_;
    TakeView view;
    const bool paused = r.paused();
    view.state = paused ? u8("Pausado • não está gravando") : u8("Gravando sua voz");
    // Read once, so the clock and the live clip agree on the length.
    const std::int64_t frames = r.frames();
    view.seconds = double(capture_base_ + frames) / rate;
    // Paused, nothing is kept: a meter held at the last peak would say the voice goes in.
    const double peak = paused ? 0.0 : r.peak();
    view.meter = meter_value(peak);
    const double at = now();
    // Entries are in time order, so trimming stops at the first one younger than a second.
    while (!peaks_.empty() && peaks_.front().first <= at - 1.0)
        peaks_.pop_front();
    peaks_.emplace_back(at, peak);
    double loudest = 0;
    for (const auto& [when, value] : peaks_)
        loudest = std::max(loudest, value);
    view.loud = !paused && loudest >= 0.99;
    // Checked first because peaks from before the pause may still be in the window.
    if (paused)
        view.level = u8("Em pausa: o nível volta quando você continuar");
    else if (view.loud)
        view.level = u8("Muito alto — afaste-se um pouco");
    else if (level_db(loudest) < -38)
        view.level = u8("Voz baixa — aproxime-se do microfone");
    else
        view.level = u8("Volume da voz está bom");
    Json live = make_clip(r.source(), capture_track_, capture_base_, frames, u8("Gravando…"));
    // One fixed id: the timeline tells the growing clip from the stored ones by it.
    ClipRef(live).set_id(LIVE_CLIP_ID);
    view.live = std::move(live);
    return view;
}

void TransportController::play(Project& project, std::int64_t first, std::int64_t loop_start,
                               std::int64_t end, double volume, bool loop,
                               std::optional<int> output) {
    play(project.path(), project.state(), first, loop_start, end, volume, loop, output);
    // The overload above marks every playback as a preview, so this must follow it.
    preview_ = false;
}

void TransportController::play(const QString& path, const ProjectState& state, std::int64_t first,
                               std::int64_t loop_start, std::int64_t end, double volume, bool loop,
                               std::optional<int> output) {
    player_ = std::make_shared<Player>(backend(), path, state, first, end, volume, loop, output);
    player_->set_loop_start(loop_start);
    preview_ = true;
}

std::int64_t TransportController::stop_playback() {
    player_->stop();
    // Read after the stop and before the release.
    const std::int64_t position = player_->position();
    player_.reset();
    return position;
}

PlaybackView TransportController::playback_tick(double volume, bool loop) {
    PlaybackView view;
    player_->set_volume(volume);
    player_->set_loop(loop);
    view.position = player_->position();
    // Copied before the release below, after which previewing() is false.
    view.preview = preview_;
    if (!player_->alive()) {
        view.error = player_->error();
        view.ended = true;
        player_.reset();
    }
    return view;
}

} // namespace vesk
