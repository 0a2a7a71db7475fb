#pragma once
// Player: plays a range of a project's mix through an output device on a thread of its own,
// optionally in a loop. The thread reads the file through its own connection and a copy of the
// state; the owner polls the position, may change the volume, the loop and where it returns to,
// and stops it.

#include "audio/backend.h"
#include "project/project.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace vesk {

class Player {
    struct Shared;
    std::shared_ptr<Shared> shared_; // outlives a thread that has not returned

public:
    static constexpr std::int64_t CHUNK = 2048;

    // Copies the path and the state and starts playing at once on `backend`, which outlives
    // the thread; callers pass start < end.
    Player(const AudioBackend& backend, const QString& path, const ProjectState& state,
           std::int64_t start, std::int64_t end, double volume = 1.0, bool loop = false,
           std::optional<int> device = std::nullopt);
    Player(const AudioBackend& backend, const Project& project, std::int64_t start,
           std::int64_t end, double volume = 1.0, bool loop = false,
           std::optional<int> device = std::nullopt);
    // Sets the stop flag and waits up to 3 s; a thread still held by its device is let go and
    // finishes on its own.
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Sets the stop flag and waits for the thread at most 3 s; raises if it is still running,
    // and the player stays as it was.
    void stop();
    // Whether the playing thread is still running: how the owner learns that playback ended.
    bool alive() const;
    // Whether stop() (or the destructor) has asked the thread to end. Any thread.
    bool stop_requested() const;

    // The copy of the state being played.
    const ProjectState& state() const;
    // The next frame to play; `end` once a range without a loop is done.
    std::int64_t position() const;
    // Exclusive.
    std::int64_t end() const;
    // Where a loop returns to; the pass under way still runs to the end.
    std::int64_t loop_start() const;
    void set_loop_start(std::int64_t frame);
    // Taken at the next chunk.
    void set_volume(double volume);
    void set_loop(bool loop);
    // Why playback ended, when it failed.
    std::optional<QString> error() const;

private:
    static void run(Shared& shared) noexcept;
    std::thread thread_;
};

} // namespace vesk
