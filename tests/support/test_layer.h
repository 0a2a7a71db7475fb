#pragma once
// TestLayer: a device layer for tests. Devices, defaults and refusals are whatever the test sets;
// a stream calls back only when the test delivers a buffer, on the thread the test delivers from,
// with the frame count and status flags the test chose. Output streams record what is written.
//
// Typical use:
//     auto layer = vesk::TestLayer::install();          // the program's AudioBackend now uses it
//     vesk::Recorder rec(vesk::AudioBackend::instance(), project, 0, 1, track_id);
//                                                       // opens a stream on the layer
//     auto stream = layer->last_stream();
//     stream->deliver(vesk::test::constant(4800, 1, 0.25f));                // one callback
//     stream->deliver(buffer, {.input_overflow = true});                    // lost samples
//
// Defaults: host API 0 "Teste"; device 0 "Microfone de teste" (2 inputs), device 1 "Saída de
// teste" (2 outputs); default pair (0, 1). Every setter may be called at any time from any thread.

#include "project/audio_buffer.h"
#include "audio/device_layer.h"

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vesk {

// The test's view of one opened stream; it stays readable after the program closed the stream.
class TestStream {
public:
    enum class Kind { Input, Duplex, Output };

    Kind kind() const { return kind_; }
    int device() const { return device_; } // input device (output's for Output)
    std::optional<int> output_device() const { return output_device_; } // Duplex, Output
    int channels() const { return channels_; } // input channels; 2 for Output
    double rate() const { return rate_; }
    long block() const { return block_; } // 0 for Output

    bool started() const;
    bool active() const;
    bool closed() const;

    // Runs the callback once, on the calling thread, with `input` (frames x channels(); at most
    // block() frames). Returns whether the stream is still active afterwards; does nothing and
    // returns false when it is not active (not started, stopped, or aborted by a callback).
    bool deliver(const AudioBuffer& input, CallbackStatus status = {});
    // The output buffer (frames x 2) the last Duplex callback filled.
    AudioBuffer last_output() const;
    // How many callbacks ran.
    int callbacks() const;

    // Output streams: every sample written so far (frames x 2) and each write's frame count.
    AudioBuffer written() const;
    std::vector<long> write_sizes() const;
    // Writes beyond the first `count` block until the limit is raised (-1: no limit, default).
    void set_write_limit(long count);
    // From now on every write fails with `text` (empty: writes succeed).
    void set_fail_writes(const QString& text);
    // Waits until at least `count` writes have returned; false on time-out.
    bool wait_writes(long count, int timeout_ms = 5000) const;
    // How many writes are waiting for the limit to be raised.
    int held_writes() const;

private:
    friend class TestLayer;
    friend class TestStreamHandle;
    TestStream(Kind kind, int device, std::optional<int> output_device, int channels, double rate,
               long block, StreamCallback callback);

    const Kind kind_;
    const int device_;
    const std::optional<int> output_device_;
    const int channels_;
    const double rate_;
    const long block_;
    const StreamCallback callback_;

    mutable std::mutex mutex_; // held while a callback runs, so stop() waits for it
    mutable std::condition_variable changed_;
    bool started_ = false;
    bool active_ = false;
    bool closed_ = false;
    int callbacks_ = 0;
    AudioBuffer last_output_;
    std::vector<float> written_;
    std::vector<long> write_sizes_;
    long write_limit_ = -1;
    int held_writes_ = 0;
    QString fail_writes_;
    QString refuse_start_;
    QString refuse_stop_;
    bool hang_stop_ = false;
};

class TestLayer final : public DeviceLayer {
public:
    // Makes a TestLayer and installs a new AudioBackend over it as the program's instance.
    // With `refuse_load`, loading fails with that text (see set_refuse_load).
    static std::shared_ptr<TestLayer> install(const QString& refuse_load = {});

    // While not empty, loading fails with this text; clear it and retry() to load.
    void set_refuse_load(const QString& text);
    void set_devices(std::vector<DeviceInfo> devices, std::vector<HostApiInfo> host_apis,
                     DefaultDevices defaults);
    // While not empty, check_input_settings fails with this text. Otherwise it fails with
    // "Invalid device" or "Invalid number of channels" as a real layer would.
    void set_refuse_settings(const QString& text);
    // While not empty, opening / starting / stopping a stream (also one already open) fails
    // with this text.
    void set_refuse_open(const QString& text);
    void set_refuse_start(const QString& text);
    void set_refuse_stop(const QString& text);
    // While set, stopping a stream (also one already open) does not return: a device whose
    // server has gone. Clearing it lets waiting stops return.
    void set_hang_stop(bool hang);
    // What the next rescan finds: a device plugged in, or a sound server started, since the
    // layer last looked. Until then the lists stay as they are.
    void set_rescan_devices(std::vector<DeviceInfo> devices, std::vector<HostApiInfo> host_apis,
                            DefaultDevices defaults);
    // How many times the layer was asked to look for devices again.
    int rescans() const;
    // What output streams opened from now on start with (see TestStream::set_write_limit and
    // set_fail_writes), for streams that code opens and writes on a thread of its own.
    void set_write_limit(long count);
    void set_fail_writes(const QString& text);

    // Every stream opened so far, oldest first, and the newest one (null if none).
    std::vector<std::shared_ptr<TestStream>> streams() const;
    std::shared_ptr<TestStream> last_stream() const;
    // Waits until a stream has been opened (for code that opens on another thread).
    std::shared_ptr<TestStream> wait_stream(int timeout_ms = 5000) const;

    // DeviceLayer
    std::vector<DeviceInfo> devices() override;
    std::vector<HostApiInfo> host_apis() override;
    DefaultDevices default_devices() override;
    void check_input_settings(int device, int channels, double rate) override;
    std::unique_ptr<Stream> open_input(int device, int channels, double rate, long block,
                                       StreamCallback callback) override;
    std::unique_ptr<Stream> open_duplex(int input, std::optional<int> output, int channels,
                                        double rate, long block, StreamCallback callback) override;
    std::unique_ptr<Stream> open_output(double rate, std::optional<int> device) override;
    void rescan() override;

    TestLayer();

private:
    std::unique_ptr<Stream> open(TestStream::Kind kind, int device, std::optional<int> output,
                                 int channels, double rate, long block, StreamCallback callback);

    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    QString refuse_load_;
    std::vector<DeviceInfo> devices_;
    std::vector<HostApiInfo> host_apis_;
    DefaultDevices defaults_;
    QString refuse_settings_;
    QString refuse_open_;
    QString refuse_start_;
    QString refuse_stop_;
    bool hang_stop_ = false;
    struct Lists {
        std::vector<DeviceInfo> devices;
        std::vector<HostApiInfo> host_apis;
        DefaultDevices defaults;
    };
    std::optional<Lists> rescan_lists_;
    int rescans_ = 0;
    long write_limit_ = -1;
    QString fail_writes_;
    std::vector<std::shared_ptr<TestStream>> streams_;
};

} // namespace vesk
