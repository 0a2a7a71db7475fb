#include "audio/recorder.h"

#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#if defined(__SSE2__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

// Static text data: publishing a pointer to one of these from the callback allocates nothing,
// and they outlive every reader.
const QString LOST_TEXT = QStringLiteral(
    "A captura perdeu amostras. A gravação foi interrompida para preservar o material válido.");
const QString FULL_TEXT =
    QStringLiteral("O disco não acompanhou a gravação. O material já salvo foi preservado.");
const char* const DISK_TEXT = "Espaço em disco insuficiente. Reserva de segurança: 100 MB.";

// The largest absolute sample of `count` samples, copying them to `copy` on the way when it is
// not null: one pass over the input serves both the level and the queue. Written with SSE where
// there is SSE, since a loop of std::max is not vectorised (its NaN rules differ from the
// instruction's); eight independent maxima keep the loop waiting on memory, not on each max.
float peak_of(const float* samples, std::size_t count, float* copy) noexcept {
    std::size_t i = 0;
    float peak = 0.0f;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 acc[8];
    for (__m128& a : acc)
        a = _mm_setzero_ps();
    for (; i + 32 <= count; i += 32)
        for (std::size_t k = 0; k < 8; ++k) {
            const __m128 v = _mm_loadu_ps(samples + i + 4 * k);
            if (copy)
                _mm_storeu_ps(copy + i + 4 * k, v);
            acc[k] = _mm_max_ps(acc[k], _mm_and_ps(v, magnitude));
        }
    for (std::size_t k = 1; k < 8; ++k)
        acc[0] = _mm_max_ps(acc[0], acc[k]);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, acc[0]);
    for (float lane : lanes)
        peak = std::max(peak, lane);
#endif
    for (; i < count; ++i) {
        if (copy)
            copy[i] = samples[i];
        peak = std::max(peak, std::fabs(samples[i]));
    }
    return peak;
}

Json pending_record(const Project& project, const std::string& track) {
    return make_pending(track, project.duration(), QStringLiteral("Gravação"));
}

} // namespace

long Recorder::block_frames(int rate, bool monitor) {
    return std::max(256L, long(rate) / (monitor ? 50 : 10));
}

Recorder::Recorder(const AudioBackend& backend, Project& project, int device, int channels,
                   const std::string& track, bool monitor, std::optional<int> output)
    : rate_(project.rate()), path_(project.path()),
      source_(project.create_source(channels, pending_record(project, track))), channels_(channels),
      queue_(QUEUE_CAPACITY, block_frames(rate_, monitor), channels),
      last_callback_(clock_seconds()) {
    thread_ = std::thread([this] { write_loop(); });
    try {
        if (monitor)
            stream_ = backend.open_duplex(
                device, output, channels_, rate_, queue_.max_frames(),
                [this](const float* in, float* out, long n, CallbackStatus status) {
                    return duplex(in, out, n, status);
                });
        else
            stream_ =
                backend.open_input(device, channels_, rate_, queue_.max_frames(),
                                   [this](const float* in, float*, long n, CallbackStatus status) {
                                       return capture(in, n, status);
                                   });
        stream_->start();
    } catch (...) {
        if (stream_) {
            try {
                stream_->close();
            } catch (...) {
                // The open or start failure is the one to report.
            }
        }
        end_writer();
        throw;
    }
}

Recorder::~Recorder() {
    if (stream_) {
        try {
            stream_->close();
        } catch (...) {
            // Nobody is left to tell; the device is released either way.
        }
    }
    end_writer();
}

void Recorder::stop() {
    std::exception_ptr failure;
    if (stream_ && !stream_closed_) {
        try {
            stream_->stop();
        } catch (const DeviceNotResponding& e) {
            // The stream was let go: the take is over all the same, and ended by its device.
            error_.set_if_absent(e.message());
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            stream_->close();
            stream_closed_ = true;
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
    stopping_.store(true, std::memory_order_release);
    if (thread_.joinable())
        thread_.join();
}

CallbackResult Recorder::capture(const float* input, long n, CallbackStatus status) noexcept {
    last_callback_.store(clock_seconds(), std::memory_order_relaxed);
    // The copy is made into the next free slot during the peak pass, and queued only once the
    // checks below have passed; a buffer that is not kept leaves the slot free.
    const bool keep = !paused_.load(std::memory_order_relaxed);
    float* slot = keep ? queue_.reserve() : nullptr;
    peak_.store(peak_of(input, std::size_t(n) * std::size_t(channels_), slot),
                std::memory_order_relaxed);
    if (status.input_overflow || status.input_underflow) {
        error_.publish(&LOST_TEXT);
        return CallbackResult::Abort;
    }
    if (error_.has())
        return CallbackResult::Abort;
    if (!keep)
        return CallbackResult::Continue;
    if (!slot) {
        error_.publish(&FULL_TEXT);
        return CallbackResult::Abort;
    }
    queue_.commit(n);
    return CallbackResult::Continue;
}

CallbackResult Recorder::duplex(const float* input, float* output, long n,
                                CallbackStatus status) noexcept {
    // Filled before any check, so monitoring goes on while paused and in the aborting buffer.
    const int right = std::min(1, channels_ - 1);
    for (long f = 0; f < n; ++f) {
        const float* frame = input + f * channels_;
        output[2 * f] = frame[0] * MONITOR_VOLUME;
        output[2 * f + 1] = frame[right] * MONITOR_VOLUME;
    }
    return capture(input, n, status);
}

void Recorder::write_loop() noexcept {
    try {
        Database db = connection(path_);
        const QString folder = QFileInfo(path_).absolutePath();
        std::optional<double> last_check; // none yet: the first buffer is always preceded by one
        AudioBuffer buffer;
        // The source is this writer's alone while the take lasts, so its length is the count of
        // frames appended here: the next block starts there.
        std::int64_t appended = 0;
        while (!(stopping_.load(std::memory_order_acquire) && queue_.size() == 0)) {
            // Short waits, so that the end of a take is seen within a few polls of the ring.
            if (!queue_.take(buffer, std::chrono::milliseconds(20)))
                continue;
            const double now = clock_seconds();
            if (!last_check || now - *last_check > 2.0) {
                const QStorageInfo storage(folder);
                if (storage.isValid() && storage.bytesAvailable() < DISK_RESERVE)
                    throw OsError(DISK_TEXT);
                last_check = now;
            }
            replace_non_finite(buffer.samples); // a driver's garbage is stored as silence
            append_block(db, source_, buffer, appended);
            appended += buffer.frames;
            frames_.store(appended, std::memory_order_release);
        }
    } catch (const std::exception& e) {
        error_.set(QString::fromUtf8(e.what()));
    } catch (...) {
        error_.set(QStringLiteral("Falha desconhecida ao gravar o bloco de áudio."));
    }
}

} // namespace vesk
