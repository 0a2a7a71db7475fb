#pragma once
// The transport commands: device lists, takes with their checks and countdown, pausing and ending
// them, listening with pause-and-resume and loop, markers, and the 100 ms tick.

#include <QString>

#include <optional>

namespace vesk {

struct Workbench;

class TransportCommands {
public:
    explicit TransportCommands(Workbench& bench);

    void refresh_devices();
    void record();
    void begin_recording();
    void pause();
    void stop();
    void stop_playback();
    void play();
    void marker();
    void test_microphone();
    // The 100 ms tick: the countdown, the take's or playback's view, the disk line.
    void tick();

    // The chosen output, or the system's default.
    std::optional<int> output_device() const;
    double volume() const;

private:
    // The guard of the commands that open the microphone: no microphone at all is an error,
    // worded by the command.
    void require_microphone(const char* no_microphone) const;
    int channel_count() const;
    int chosen_rate() const;
    void end_take();
    void tick_steps();
    void show_take(double now);
    void show_playback();
    // The box of a playback that could not start or broke off, with `detail` below it.
    void playback_failed(const QString& detail);
    // Once per opening of the project, when it has grown past Workbench::large_project or to
    // three times the files imported into it (suggests_freeing).
    void warn_large_project();

    Workbench& w_;
    double last_disk_ = 0;
};

} // namespace vesk
