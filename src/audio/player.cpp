/*
 * Plays a range of frames on a worker thread that shares one block of state with its owner. The
 * constructor fills that block and starts the thread, which mixes a chunk, scales it, writes it to
 * the device and then advances the position. Volume, loop and stop requests reach it through
 * atomics read between chunks. It reports back through the position, the error text and a done
 * flag, which stop() and the destructor wait on before joining.
 */
#include "audio/player.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk {

struct Player::Shared {
    Shared(const AudioBackend& b, const QString& p, const ProjectState& s, std::int64_t from,
           std::int64_t to, double v, bool l, std::optional<int> d)
        : path(p), state(s), start(from), end(to), position(from), volume(v), loop(l), device(d),
          backend(&b) {}

    const QString path;
    const ProjectState state;
    std::atomic<std::int64_t> start;
    const std::int64_t end;
    std::atomic<std::int64_t> position;
    std::atomic<double> volume;
    std::atomic<bool> loop;
    const std::optional<int> device;
    const AudioBackend* const backend;
    PublishedText error;
    std::atomic<bool> stop_event{false};

    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable finished;

    // std::thread::join has no time limit, so the wait is on `done` instead; false means the
    // thread was still running at the limit.
    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return finished.wait_for(lock, limit, [this] { return done.load(); });
    }
};

namespace {
constexpr std::chrono::seconds STOP_LIMIT{3};
}

Player::Player(const AudioBackend& backend, const QString& path, const ProjectState& state,
               std::int64_t start, std::int64_t end, double volume, bool loop,
               std::optional<int> device)
    : shared_(std::make_shared<Shared>(backend, path, state, start, end, volume, loop, device)) {
    // The lambda holds its own shared_ptr and not `this`, so a detached thread never touches a
    // destroyed Player.
    thread_ = std::thread([shared = shared_] { run(*shared); });
}

Player::Player(const AudioBackend& backend, const Project& project, std::int64_t start,
               std::int64_t end, double volume, bool loop, std::optional<int> device)
    : Player(backend, project.path(), project.state(), start, end, volume, loop, device) {}

Player::~Player() {
    shared_->stop_event.store(true);
    // Nothing is left to join after a successful stop(); otherwise the thread must be joined or
    // detached, as destroying a joinable std::thread terminates the program.
    if (!thread_.joinable())
        return;
    if (shared_->wait_done(STOP_LIMIT))
        thread_.join();
    else
        thread_.detach(); // it owns a reference to the shared state and ends when its device does
}

void Player::stop() {
    shared_->stop_event.store(true);
    if (!shared_->wait_done(STOP_LIMIT))
        throw Error(QString::fromUtf8(
            "O dispositivo de saída ainda não respondeu. Aguarde antes de fechar o projeto."));
    if (thread_.joinable())
        thread_.join();
}

bool Player::alive() const {
    return !shared_->done.load();
}

bool Player::stop_requested() const {
    return shared_->stop_event.load();
}

const ProjectState& Player::state() const {
    return shared_->state;
}

std::int64_t Player::position() const {
    return shared_->position.load();
}

std::int64_t Player::end() const {
    return shared_->end;
}

std::int64_t Player::loop_start() const {
    return shared_->start.load();
}

void Player::set_loop_start(std::int64_t frame) {
    shared_->start.store(frame);
}

void Player::set_volume(double volume) {
    shared_->volume.store(volume);
}

void Player::set_loop(bool loop) {
    shared_->loop.store(loop);
}

std::optional<QString> Player::error() const {
    return shared_->error.get();
}

void Player::run(Shared& s) noexcept {
    try {
        Project view = Project::view(s.path, s.state);
        ScopedStream out(s.backend->open_output(view.rate(), s.device));
        DuckCache ducking;
        while (!s.stop_event.load()) {
            const std::int64_t from = s.position.load();
            // With `end` 5000 and a start of 0, chunks begin at 0, 2048 and 4096, the last only
            // 904 frames long; the next count is 0.
            const std::int64_t count = std::min(CHUNK, s.end - from);
            if (count <= 0) {
                if (!s.loop.load())
                    break;
                s.position.store(s.start.load());
                continue;
            }
            AudioBuffer block = view.mix(from, count, ducking);
            const float volume = float(s.volume.load());
            for (float& sample : block.samples)
                sample = std::clamp(sample * volume, -1.0f, 1.0f);
            out->write(block.samples.data(), long(count));
            // Advanced only after the write returns, so a failed write leaves the position at that
            // chunk's start.
            s.position.store(from + count);
        }
        out.finish();
    } catch (const std::exception& e) {
        s.error.set(QString::fromUtf8(e.what()));
    } catch (...) {
        s.error.set(QStringLiteral("Falha desconhecida na reprodução."));
    }
    {
        // Set under the mutex, so a waiter between its test and its sleep cannot miss the
        // notification. The stream and any error text are settled by now.
        std::lock_guard lock(s.mutex);
        s.done.store(true);
    }
    s.finished.notify_all();
}

} // namespace vesk
