#include "recorder.h"

#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace vesk {

namespace {

// Static text data: publishing a pointer to one of these from the callback allocates nothing,
// and they outlive every reader.
const QString LOST_TEXT = QStringLiteral(
    "A captura perdeu amostras. A gravação foi interrompida para preservar o material válido.");
const QString FULL_TEXT =
    QStringLiteral("O disco não acompanhou a gravação. O material já salvo foi preservado.");
const char* const DISK_TEXT = "Espaço em disco insuficiente. Reserva de segurança: 100 MB.";

// Eight independent maxima let the compiler keep the loop in vector registers.
float peak_of(const float* samples, std::size_t count) noexcept {
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 8; ++k)
            lanes[k] = std::max(lanes[k], std::fabs(samples[i + std::size_t(k)]));
    float peak = 0.0f;
    for (float lane : lanes)
        peak = std::max(peak, lane);
    for (; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

Json pending_record(const Project& project, const std::string& track) {
    Json record = Json::object();
    record["at"] = project.duration();
    record["track"] = track;
    record["name"] = "Gravação";
    return record;
}

} // namespace

double monotonic_seconds() noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long Recorder::block_frames(int rate, bool monitor) {
    return std::max(256L, long(rate) / (monitor ? 50 : 10));
}

Recorder::Recorder(Project& project, int device, int channels_, const std::string& track,
                   bool monitor, std::optional<int> output)
    : rate(project.rate()), path(project.path),
      source(project.create_source(channels_, pending_record(project, track))),
      channels(channels_), queue(QUEUE_CAPACITY, block_frames(rate, monitor), channels_),
      last_callback(monotonic_seconds()) {
    thread_ = std::thread([this] { write_loop(); });
    try {
        const AudioBackend& backend = AudioBackend::instance();
        if (monitor)
            stream = backend.open_duplex(
                device, output, channels, rate, queue.max_frames(),
                [this](const float* in, float* out, long n, CallbackStatus status) {
                    return duplex(in, out, n, status);
                });
        else
            stream = backend.open_input(device, channels, rate, queue.max_frames(),
                                        [this](const float* in, float*, long n,
                                               CallbackStatus status) {
                                            return capture(in, n, status);
                                        });
        stream->start();
    } catch (...) {
        if (stream) {
            try {
                stream->close();
            } catch (...) {
                // The open or start failure is the one to report.
            }
        }
        end_writer();
        throw;
    }
}

Recorder::~Recorder() {
    if (stream) {
        try {
            stream->close();
        } catch (...) {
            // Nobody is left to tell; the device is released either way.
        }
    }
    end_writer();
}

void Recorder::stop() {
    std::exception_ptr failure;
    if (stream) {
        try {
            stream->stop();
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            stream->close();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    end_writer();
    if (failure)
        std::rethrow_exception(failure);
}

void Recorder::end_writer() noexcept {
    stopping.store(true, std::memory_order_release);
    if (thread_.joinable())
        thread_.join();
}

CallbackResult Recorder::capture(const float* input, long n, CallbackStatus status) noexcept {
    last_callback.store(monotonic_seconds(), std::memory_order_relaxed);
    peak.store(peak_of(input, std::size_t(n) * std::size_t(channels)), std::memory_order_relaxed);
    if (status.input_overflow || status.input_underflow) {
        error.publish(&LOST_TEXT);
        return CallbackResult::Abort;
    }
    if (error.has())
        return CallbackResult::Abort;
    if (paused.load(std::memory_order_relaxed))
        return CallbackResult::Continue;
    if (!queue.push(input, n)) {
        error.publish(&FULL_TEXT);
        return CallbackResult::Abort;
    }
    return CallbackResult::Continue;
}

CallbackResult Recorder::duplex(const float* input, float* output, long n,
                                CallbackStatus status) noexcept {
    // Filled before any check, so monitoring goes on while paused and in the aborting buffer.
    const float volume = monitor_volume.load(std::memory_order_relaxed);
    const int right = std::min(1, channels - 1);
    for (long f = 0; f < n; ++f) {
        const float* frame = input + f * channels;
        output[2 * f] = frame[0] * volume;
        output[2 * f + 1] = frame[right] * volume;
    }
    return capture(input, n, status);
}

void Recorder::write_loop() noexcept {
    try {
        Database db = connection(path);
        const QString folder = QFileInfo(path).absolutePath();
        std::optional<double> last_check; // none yet: the first buffer is always preceded by one
        AudioBuffer buffer;
        while (!(stopping.load(std::memory_order_acquire) && queue.size() == 0)) {
            if (!queue.take(buffer, std::chrono::milliseconds(100)))
                continue;
            const double now = monotonic_seconds();
            if (!last_check || now - *last_check > 2.0) {
                const QStorageInfo storage(folder);
                if (storage.isValid() && storage.bytesAvailable() < DISK_RESERVE)
                    throw OsError(DISK_TEXT);
                last_check = now;
            }
            append_block(db, source, buffer);
            frames.fetch_add(buffer.frames, std::memory_order_release);
        }
    } catch (const std::exception& e) {
        error.set(QString::fromUtf8(e.what()));
    } catch (...) {
        error.set(QStringLiteral("Falha desconhecida ao gravar o bloco de áudio."));
    }
}

} // namespace vesk
