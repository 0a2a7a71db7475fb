#pragma once
// The transport folder owns what runs in time without any widget: the take (recorder), listening
// (player), the countdown before a take, what the 100 ms tick shows of them, the stall check that
// the window and the microphone test share, and the level rules of the meters.

#include "project/state.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vesk {

class AudioBackend;
class Project;
class Player;
class Recorder;

// Seconds without a callback after which a take counts as stalled.
inline constexpr double STALL_SECONDS = 4.0;

// Whether a take has ended on its own: its stream failed or stopped, or no buffer came for
// STALL_SECONDS before `now`. A stall publishes `stall_text` as the take's error unless one is
// there already; each caller words it for its own view.
bool take_ended(Recorder& recorder, double now, const QString& stall_text);

// The status line about free space: what is left above the recorder's reserve, in hours of
// 32-bit samples at this rate and channel count.
QString disk_line(std::int64_t free_bytes, int rate, int channels);

// What one tick shows of a take in progress.
struct TakeView {
    QString state;      // "Gravando sua voz" or the paused text
    double seconds = 0; // the clock: where the take's end now is on the timeline
    int meter = 0;      // 0-60
    QString level;      // the advice beside the meter
    bool loud = false;  // the advice is a warning
    Json live;          // the growing clip, drawn over its track
};

// What one tick found of listening.
struct PlaybackView {
    std::int64_t position = 0;
    bool ended = false;           // the player finished on its own and was released
    bool preview = false;         // it plays a copy of the project, not the project itself
    std::optional<QString> error; // why it ended, when it failed
};

// The settings of one take.
struct TakeSettings {
    int device = 0;
    int channels = 1;
    std::string track;
    bool monitor = false;
    std::optional<int> output;
};

class TransportController {
public:
    using Clock = std::function<double()>;
    // The devices' backend, asked for at each use: it loads the device layer when first asked,
    // which must wait until the window has been painted.
    using Backend = std::function<AudioBackend&()>;

    // `clock`: seconds on a monotonic clock (the recorder's, by default).
    explicit TransportController(Backend backend, Clock clock = {});
    ~TransportController();
    TransportController(const TransportController&) = delete;
    TransportController& operator=(const TransportController&) = delete;

    double now() const { return clock_(); }
    void set_clock(Clock clock);
    // Every take, playback and device list goes through this one.
    AudioBackend& backend() const { return backend_(); }

    Recorder* recorder() const { return recorder_.get(); }
    Player* player() const { return player_.get(); }

    // The countdown before a delayed take: a deadline on the clock, or none.
    bool counting_down() const { return countdown_ != 0; }
    void start_countdown(double seconds) { countdown_ = now() + seconds; }
    void cancel_countdown() { countdown_ = 0; }
    // Whole seconds left, rounded up and never below 0.
    std::int64_t countdown_left() const;
    bool countdown_due() const { return counting_down() && countdown_ - now() <= 0; }

    // Starts a take at the end of `project`; the pending source a failed start leaves empty is
    // finished at once, so it never turns up as a clip.
    void begin_take(Project& project, const TakeSettings& settings);
    // Where the take began, on which track, and where its end now is, in frames.
    std::int64_t capture_base() const { return capture_base_; }
    const std::string& capture_track() const { return capture_track_; }
    std::int64_t take_end() const;
    // Stops the take and hands the ended recorder over. A recorder whose stop fails stays
    // current (the next tick sees it again) and the failure is raised.
    std::shared_ptr<Recorder> end_take();
    // Whether the last take (or the one in progress) was interrupted by a failure.
    bool session_failed() const { return session_failed_; }
    void set_session_failed(bool failed) { session_failed_ = failed; }
    // The advice beside the meter judges the loudest peak of the last second, so that a pause
    // between sentences does not flip it; the meter shows the peak of this tick.
    TakeView take_view(int rate);

    // Listening from `first` to `end` of `project`; a loop returns to `loop_start`.
    void play(Project& project, std::int64_t first, std::int64_t loop_start, std::int64_t end,
              double volume, bool loop, std::optional<int> output);
    // The same over the file at `path` as `state` describes it (a preview of a project): its
    // positions are not the project's.
    void play(const QString& path, const ProjectState& state, std::int64_t first,
              std::int64_t loop_start, std::int64_t end, double volume, bool loop,
              std::optional<int> output);
    // Stops listening and returns where it stopped. A player that does not let go stays
    // current and raises.
    std::int64_t stop_playback();
    // Whether the current player plays a preview, whose positions are not the project's.
    bool previewing() const { return player_ && preview_; }
    // Passes the listening settings on and releases a player that finished on its own.
    PlaybackView playback_tick(double volume, bool loop);

private:
    Backend backend_;
    Clock clock_;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<Player> player_;
    bool preview_ = false;
    double countdown_ = 0;
    std::int64_t capture_base_ = 0;
    std::deque<std::pair<double, double>> peaks_; // (time, peak) of the last second's ticks
    std::string capture_track_;
    bool session_failed_ = false;
};

} // namespace vesk
