#pragma once
// AudioBackend: the program's one way to audio devices. It loads the device layer lazily and
// survives its failure: while unavailable, lists are empty, the default pair is (-1, -1) and every
// operation that needs a device raises the same AudioDeviceError.

#include "audio/device_layer.h"
#include "project/errors.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// A text that one thread publishes and others read without locks: a reader sees no text or one
// complete text. Every published string stays allocated until this object is destroyed, so a
// pointer read by another thread never dangles; set() allocates and is not for device callbacks,
// which publish() texts they own and that outlive this object.
class PublishedText {
public:
    PublishedText() = default;
    ~PublishedText();
    PublishedText(const PublishedText&) = delete;
    PublishedText& operator=(const PublishedText&) = delete;

    std::optional<QString> get() const;
    bool has() const { return current_.load(std::memory_order_acquire) != nullptr; }
    // Replaces the text. Not real-time safe.
    void set(const QString& text);
    // Publishes only when no text is there yet; true if it did. Not real-time safe.
    bool set_if_absent(const QString& text);
    // Replaces the text with one the caller keeps alive longer than this object. Lock-free and
    // allocation-free, for device callbacks.
    void publish(const QString* text) noexcept { current_.store(text, std::memory_order_release); }
    void clear() noexcept { current_.store(nullptr, std::memory_order_release); }

private:
    struct Node {
        QString text;
        Node* next;
    };
    const QString* keep(const QString& text);

    std::atomic<const QString*> current_{nullptr};
    std::atomic<Node*> kept_{nullptr};
};

// How long a stream gets to stop or to close. One that does not answer in time (its sound server
// vanished, its driver hangs) is let go: a thread of its own goes on waiting for it, its callback
// is never run again, and the caller gets DeviceNotResponding instead of waiting for ever.
inline constexpr std::chrono::milliseconds STREAM_ANSWER_LIMIT{1500};

class DeviceNotResponding : public AudioDeviceError {
public:
    DeviceNotResponding();
};

class AudioBackend {
public:
    // Makes a loaded and initialised layer, or throws; the exception's text becomes error().
    using Loader = std::function<std::shared_ptr<DeviceLayer>()>;

    // Calls retry() once.
    explicit AudioBackend(Loader loader);
    ~AudioBackend();
    AudioBackend(const AudioBackend&) = delete;
    AudioBackend& operator=(const AudioBackend&) = delete;

    // The program's instance, made with PortAudio at its first use (when the window lists the
    // devices, after its first paint). Safe to call from any thread once made.
    static AudioBackend& instance();
    // Replaces the program's instance (tests install one over a TestLayer, which lives in
    // tests/support/test_layer.h). Only while no stream of the old instance is open.
    static void install(std::unique_ptr<AudioBackend> backend);

    // Loads the layer unless it is loaded; a failure is stored in error(), never raised.
    // GUI thread only.
    void retry();
    // Before the device lists are rebuilt: retry() while unavailable; once available, the layer
    // looks for devices again when no stream is open (one let go counts as open, since its
    // layer cannot be touched under it). Returns whether devices were listed anew, after which
    // a device index known before may name another device. GUI thread only.
    bool refresh();
    // Streams opened through this instance and not yet released, including those let go.
    int open_streams() const;
    // The loaded layer, or null while unavailable. Once set it stays set.
    DeviceLayer* module() const { return module_.load(std::memory_order_acquire); }
    bool available() const { return module() != nullptr; }
    // The text of the last loading failure; absent after a success and before any attempt.
    std::optional<QString> error() const { return error_.get(); }

    // Empty while unavailable.
    std::vector<DeviceInfo> devices() const;
    std::vector<HostApiInfo> host_apis() const;
    // (-1, -1) while unavailable.
    DefaultDevices default_devices() const;
    // The operations below raise unavailable_error() while unavailable.
    void check_input_settings(int device, int channels, double rate) const;
    std::unique_ptr<Stream> open_input(int device, int channels, double rate, long block,
                                       StreamCallback callback) const;
    std::unique_ptr<Stream> open_duplex(int input, std::optional<int> output, int channels,
                                        double rate, long block, StreamCallback callback) const;
    std::unique_ptr<Stream> open_output(double rate, std::optional<int> device) const;

    // "O serviço de áudio do sistema não está disponível. ... Detalhe: " + error().
    AudioDeviceError unavailable_error() const;

    // The count of open streams and the lock that keeps opening apart from a rescan.
    struct Streams;

private:
    DeviceLayer& layer() const;

    Loader loader_;
    std::shared_ptr<Streams> streams_;
    std::shared_ptr<DeviceLayer> owned_;
    bool fresh_ = false; // loaded and not yet refreshed; GUI thread
    std::atomic<DeviceLayer*> module_{nullptr};
    PublishedText error_;
};

// Loads PortAudio: Pa_Initialize at the first call of the loader; its failure text is thrown.
AudioBackend::Loader portaudio_loader();

// Starts a stream on construction and stops and closes it when the scope ends, normally or
// through an error, so what was written still plays out.
class ScopedStream {
public:
    explicit ScopedStream(std::unique_ptr<Stream> stream);
    ~ScopedStream();
    ScopedStream(const ScopedStream&) = delete;
    ScopedStream& operator=(const ScopedStream&) = delete;
    Stream& operator*() const { return *stream_; }
    Stream* operator->() const { return stream_.get(); }
    // Stops and closes now, reporting a failure (the destructor swallows it).
    void finish();

private:
    std::unique_ptr<Stream> stream_;
};

} // namespace vesk
