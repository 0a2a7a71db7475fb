#pragma once
// The device layer: the few operations of an audio device library the program uses. PortAudio
// implements it for real use; the tests' TestLayer (tests/support/test_layer.h, library
// vesk_test_devices) lets tests drive callbacks themselves.
// Every sample is a 32-bit float, interleaved; failures are AudioDeviceError with the layer's text.

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// One device; its position in devices() is its device index.
struct DeviceInfo {
    QString name;
    int host_api = 0; // index into host_apis()
    int max_input_channels = 0;
    int max_output_channels = 0;
    bool operator==(const DeviceInfo&) const = default;
};

struct HostApiInfo {
    QString name;
    bool operator==(const HostApiInfo&) const = default;
};

// Each is -1 when the system has no device of that direction.
struct DefaultDevices {
    int input = -1;
    int output = -1;
    bool operator==(const DefaultDevices&) const = default;
};

struct CallbackStatus {
    bool input_overflow = false;
    bool input_underflow = false;
};

// A callback tells the layer to abort the stream by returning Abort: the layer then stops the
// stream without calling back again and its active flag turns false. (A return value rather than
// an exception: throwing allocates, which the device thread must never do.)
enum class CallbackResult { Continue, Abort };

// Runs on the layer's own thread. `input` holds frames x input channels; `output` is null for an
// input stream and frames x 2 for a full-duplex one, to be filled completely before returning.
using StreamCallback = std::function<CallbackResult(const float* input, float* output, long frames,
                                                    CallbackStatus status)>;

// An opened stream. Destroying it closes it (errors ignored); close() reports them.
class Stream {
public:
    virtual ~Stream() = default;
    // Begins the flow of audio and of callbacks.
    virtual void start() = 0;
    // Returns after the last callback has run and everything written has been played.
    virtual void stop() = 0;
    // Releases the device. Idempotent.
    virtual void close() = 0;
    // True from start() until stop() or until the callback aborted the stream.
    virtual bool active() const = 0;
    // Output streams only: returns when the layer has taken all `frames` x 2 samples; fails when
    // the device stopped or took nothing for seconds, so a lost device never holds the writer.
    virtual void write(const float* samples, long frames) = 0;
};

class DeviceLayer {
public:
    virtual ~DeviceLayer() = default;
    virtual std::vector<DeviceInfo> devices() = 0;
    virtual std::vector<HostApiInfo> host_apis() = 0;
    // Read afresh at every call.
    virtual DefaultDevices default_devices() = 0;
    // Returns if an input stream with exactly these settings can be opened; throws otherwise.
    virtual void check_input_settings(int device, int channels, double rate) = 0;
    // Opened, not started. Callbacks deliver exactly `block` frames.
    virtual std::unique_ptr<Stream> open_input(int device, int channels, double rate, long block,
                                               StreamCallback callback) = 0;
    // Input on `input` with `channels`, 2 output channels on `output` (absent: system default).
    virtual std::unique_ptr<Stream> open_duplex(int input, std::optional<int> output, int channels,
                                                double rate, long block,
                                                StreamCallback callback) = 0;
    // 2 channels fed by blocking writes, on `device` (absent: system default output).
    virtual std::unique_ptr<Stream> open_output(double rate, std::optional<int> device) = 0;
    // Looks for devices again, so that one plugged in (or a sound server started) since the
    // layer was made is listed. Only called while no stream of the layer is open.
    virtual void rescan() {}
    // Whether the sound server the layer's streams hang on is known to have gone, so that a
    // stream that does not answer is let go at once rather than waited for. Any thread.
    virtual bool server_gone() { return false; }
};

} // namespace vesk
