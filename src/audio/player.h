#pragma once
// Player: plays a range of a project's mix through an output device on a thread of its own,
// optionally in a loop. The thread reads the file through its own connection and a copy of the
// state; the owner polls `position`, may change `volume`, `loop` and `start`, and stops it.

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

    // Copies the path and the state and starts playing at once; callers pass start < end.
    Player(const QString& path, const ProjectState& state, std::int64_t start, std::int64_t end,
           double volume = 1.0, bool loop = false, std::optional<int> device = std::nullopt);
    Player(const Project& project, std::int64_t start, std::int64_t end, double volume = 1.0,
           bool loop = false, std::optional<int> device = std::nullopt);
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

    const QString& path;
    const ProjectState& state;
    std::atomic<std::int64_t>& start; // where a loop returns to
    const std::int64_t end;           // exclusive
    std::atomic<std::int64_t>& position;
    std::atomic<double>& volume;
    std::atomic<bool>& loop;
    const std::optional<int> device;
    PublishedText& error;
    std::atomic<bool>& stop_event;

private:
    static void run(Shared& shared) noexcept;
    std::thread thread_;
};

} // namespace vesk
