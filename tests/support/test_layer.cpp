/*
 * A device layer without hardware, in which the test plays the part of the sound card. Each opened
 * stream is one TestStream with two owners: the program reaches it through a TestStreamHandle, the
 * test through the layer, and both work on its fields under its own mutex. Its condition variable
 * wakes whoever waits for a hang, a write limit or a write count to change. Settings made on the
 * layer are copied into streams as they open; those for starting and stopping also reach streams
 * already open. Where both locks are needed, the layer's is taken before the stream's.
 */
#include "test_layer.h"

#include "audio/backend.h"
#include "project/errors.h"

#include <algorithm>
#include <chrono>

namespace vesk {

namespace {

// Often called with a mutex held; the lock objects release it as the exception unwinds.
[[noreturn]] void refuse(const QString& text) {
    throw AudioDeviceError(text);
}

} // namespace

// The program's handle on a test stream; the test keeps the shared TestStream.
class TestStreamHandle final : public Stream {
public:
    explicit TestStreamHandle(std::shared_ptr<TestStream> s) : s_(std::move(s)) {}
    // close() heeds neither the refusal texts nor the hang setting, so a handle can be destroyed
    // while a stop would fail or hang.
    ~TestStreamHandle() override { close(); }

    void start() override {
        std::lock_guard lock(s_->mutex_);
        // Checked before the flags change, so a refused start leaves the stream exactly as it was.
        if (!s_->refuse_start_.isEmpty())
            refuse(s_->refuse_start_);
        s_->started_ = true;
        s_->active_ = true;
        s_->changed_.notify_all();
    }
    void stop() override {
        std::unique_lock lock(s_->mutex_); // waits for a callback in progress
        // Waiting gives up the mutex, so the test can still deliver buffers and clear the hang.
        // The refusal text is read only afterwards, so one set during the hang counts. A refused
        // stop leaves the stream active.
        s_->changed_.wait(lock, [this] { return !s_->hang_stop_; });
        if (!s_->refuse_stop_.isEmpty())
            refuse(s_->refuse_stop_);
        s_->active_ = false;
        s_->changed_.notify_all();
    }
    void close() override {
        std::lock_guard lock(s_->mutex_);
        s_->active_ = false;
        s_->closed_ = true;
        s_->changed_.notify_all();
    }
    bool active() const override { return s_->active(); }
    void write(const float* samples, long frames) override {
        std::unique_lock lock(s_->mutex_);
        if (s_->kind_ != TestStream::Kind::Output)
            refuse(QStringLiteral("Not an output stream"));
        // The limit counts writes already recorded: with a limit of 2, the third write finds 2 < 2
        // false and waits. A failure text also lets it go, so that it can throw. Stopping or
        // closing the stream does not end the wait.
        const auto may_go = [&] {
            return s_->write_limit_ < 0 || long(s_->write_sizes_.size()) < s_->write_limit_ ||
                   !s_->fail_writes_.isEmpty();
        };
        if (!may_go()) {
            ++s_->held_writes_;
            s_->changed_.wait(lock, may_go);
            --s_->held_writes_;
        }
        if (!s_->fail_writes_.isEmpty())
            refuse(s_->fail_writes_);
        // Tested after the wait: a write held while the stream was stopped throws once released,
        // and its samples are not recorded.
        if (!s_->active_)
            refuse(QStringLiteral("Stream is stopped"));
        // Samples are interleaved stereo: a write of 480 frames appends 960 floats but a single
        // entry of 480 to the sizes.
        s_->written_.insert(s_->written_.end(), samples, samples + frames * 2);
        s_->write_sizes_.push_back(frames);
        s_->changed_.notify_all();
    }

private:
    std::shared_ptr<TestStream> s_;
};

TestStream::TestStream(Kind kind, int device, std::optional<int> output_device, int channels,
                       double rate, long block, StreamCallback callback)
    : kind_(kind), device_(device), output_device_(output_device), channels_(channels), rate_(rate),
      block_(block), callback_(std::move(callback)) {}

bool TestStream::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool TestStream::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool TestStream::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// The callback runs with mutex_ held, and that mutex is not recursive: a callback that starts,
// stops, writes to or queries its own stream would deadlock.
bool TestStream::deliver(const AudioBuffer& input, CallbackStatus status) {
    std::lock_guard lock(mutex_);
    if (!active_ || !callback_)
        return false;
    // Fewer frames than the block are accepted, but the channel count must match exactly. With a
    // block of 480, a buffer of 481 frames throws.
    if (input.channels != channels_ || input.frames > block_)
        throw Error("TestStream::deliver: the buffer does not fit the stream");
    // Stays null for an Input stream, whose callback must not write any output.
    float* output = nullptr;
    if (kind_ == Kind::Duplex) {
        // Garbage in the output buffer shows a callback that leaves part of it unfilled.
        last_output_ = AudioBuffer(input.frames, 2);
        std::fill(last_output_.samples.begin(), last_output_.samples.end(), 1234.5f);
        output = last_output_.samples.data();
    }
    ++callbacks_;
    if (callback_(input.samples.data(), output, long(input.frames), status) ==
        CallbackResult::Abort)
        active_ = false;
    changed_.notify_all();
    return active_;
}

AudioBuffer TestStream::last_output() const {
    std::lock_guard lock(mutex_);
    return last_output_;
}

int TestStream::callbacks() const {
    std::lock_guard lock(mutex_);
    return callbacks_;
}

AudioBuffer TestStream::written() const {
    std::lock_guard lock(mutex_);
    // Two floats make one frame, so 960 recorded floats come back as 480 frames.
    AudioBuffer out(std::int64_t(written_.size() / 2), 2);
    out.samples = written_;
    return out;
}

int TestStream::held_writes() const {
    std::lock_guard lock(mutex_);
    return held_writes_;
}

std::vector<long> TestStream::write_sizes() const {
    std::lock_guard lock(mutex_);
    return write_sizes_;
}

// `count` is a total since the stream opened, not an allowance from now: after 5 writes, a limit
// of 7 lets two more through. The notification makes held writes test the new limit.
void TestStream::set_write_limit(long count) {
    std::lock_guard lock(mutex_);
    write_limit_ = count;
    changed_.notify_all();
}

// Writes held at the limit wake as well and throw `text`; a failed write is not recorded.
void TestStream::set_fail_writes(const QString& text) {
    std::lock_guard lock(mutex_);
    fail_writes_ = text;
    changed_.notify_all();
}

// Failed and held writes do not count, as only recorded ones enter write_sizes_.
bool TestStream::wait_writes(long count, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return long(write_sizes_.size()) >= count; });
}

// With these devices check_input_settings accepts one or two channels on device 0 and refuses
// every channel count on device 1, which has no inputs.
TestLayer::TestLayer()
    : devices_{{QString::fromUtf8("Microfone de teste"), 0, 2, 0},
               {QString::fromUtf8("Saída de teste"), 0, 0, 2}},
      host_apis_{{QStringLiteral("Teste")}}, defaults_{0, 1} {}

// The loader holds a shared pointer, so the layer lives at least as long as the loader. It reads
// the refusal text each time it runs, which is why clearing the text lets a later load succeed.
std::shared_ptr<TestLayer> TestLayer::install(const QString& refuse_load) {
    auto layer = std::make_shared<TestLayer>();
    layer->set_refuse_load(refuse_load);
    AudioBackend::install(std::make_unique<AudioBackend>([layer]() -> std::shared_ptr<DeviceLayer> {
        std::lock_guard lock(layer->mutex_);
        if (!layer->refuse_load_.isEmpty())
            refuse(layer->refuse_load_);
        return layer;
    }));
    return layer;
}

void TestLayer::set_refuse_load(const QString& text) {
    std::lock_guard lock(mutex_);
    refuse_load_ = text;
}

void TestLayer::set_devices(std::vector<DeviceInfo> devices, std::vector<HostApiInfo> host_apis,
                            DefaultDevices defaults) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
    host_apis_ = std::move(host_apis);
    defaults_ = defaults;
}

void TestLayer::set_refuse_settings(const QString& text) {
    std::lock_guard lock(mutex_);
    refuse_settings_ = text;
}

void TestLayer::set_refuse_open(const QString& text) {
    std::lock_guard lock(mutex_);
    refuse_open_ = text;
}

// The layer stays locked through the loop, so a stream opened meanwhile on another thread either
// is in the list or copies the new text in open(). Taking a stream's lock waits for its running
// callback to return.
void TestLayer::set_refuse_start(const QString& text) {
    std::lock_guard lock(mutex_);
    refuse_start_ = text;
    for (auto& s : streams_) {
        std::lock_guard stream_lock(s->mutex_);
        s->refuse_start_ = text;
    }
}

void TestLayer::set_refuse_stop(const QString& text) {
    std::lock_guard lock(mutex_);
    refuse_stop_ = text;
    for (auto& s : streams_) {
        std::lock_guard stream_lock(s->mutex_);
        s->refuse_stop_ = text;
    }
}

void TestLayer::set_hang_stop(bool hang) {
    std::lock_guard lock(mutex_);
    hang_stop_ = hang;
    for (auto& s : streams_) {
        std::lock_guard stream_lock(s->mutex_);
        s->hang_stop_ = hang;
        // Without this, a stop already waiting would not notice that the hang was cleared.
        s->changed_.notify_all();
    }
}

int TestLayer::rescans() const {
    std::lock_guard lock(mutex_);
    return rescans_;
}

void TestLayer::set_rescan_devices(std::vector<DeviceInfo> devices,
                                   std::vector<HostApiInfo> host_apis, DefaultDevices defaults) {
    std::lock_guard lock(mutex_);
    // One pending set is kept: a second call before the next rescan replaces the first.
    rescan_lists_ = Lists{std::move(devices), std::move(host_apis), defaults};
}

void TestLayer::rescan() {
    std::lock_guard lock(mutex_);
    // Counted even when no new lists are pending.
    ++rescans_;
    if (!rescan_lists_)
        return;
    devices_ = std::move(rescan_lists_->devices);
    host_apis_ = std::move(rescan_lists_->host_apis);
    defaults_ = rescan_lists_->defaults;
    // The lists are used once; later rescans leave the devices alone until new ones are set.
    rescan_lists_.reset();
}

// Unlike the start and stop settings, this does not touch open streams; for those, call the
// stream's own setter.
void TestLayer::set_write_limit(long count) {
    std::lock_guard lock(mutex_);
    write_limit_ = count;
}

void TestLayer::set_fail_writes(const QString& text) {
    std::lock_guard lock(mutex_);
    fail_writes_ = text;
}

std::vector<std::shared_ptr<TestStream>> TestLayer::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<TestStream> TestLayer::last_stream() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

// Streams are not removed from the list, so this returns at once if one was opened earlier; it
// cannot be used to wait for a second one. Null on time-out.
std::shared_ptr<TestStream> TestLayer::wait_stream(int timeout_ms) const {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                     [&] { return !streams_.empty(); });
    return streams_.empty() ? nullptr : streams_.back();
}

std::vector<DeviceInfo> TestLayer::devices() {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::vector<HostApiInfo> TestLayer::host_apis() {
    std::lock_guard lock(mutex_);
    return host_apis_;
}

DefaultDevices TestLayer::default_devices() {
    std::lock_guard lock(mutex_);
    return defaults_;
}

void TestLayer::check_input_settings(int device, int channels, double rate) {
    std::lock_guard lock(mutex_);
    if (!refuse_settings_.isEmpty())
        refuse(refuse_settings_);
    // Must come before the channel check, which indexes the list with `device`.
    if (device < 0 || device >= int(devices_.size()))
        refuse(QStringLiteral("Invalid device"));
    if (channels < 1 || channels > devices_[std::size_t(device)].max_input_channels)
        refuse(QStringLiteral("Invalid number of channels"));
    // Written as a negation so that NaN is refused too.
    if (!(rate > 0))
        refuse(QStringLiteral("Invalid sample rate"));
}

// Checks neither device nor channels; a caller wanting those refusals must ask
// check_input_settings first.
std::unique_ptr<Stream> TestLayer::open(TestStream::Kind kind, int device,
                                        std::optional<int> output, int channels, double rate,
                                        long block, StreamCallback callback) {
    std::lock_guard lock(mutex_);
    if (!refuse_open_.isEmpty())
        refuse(refuse_open_);
    // The constructor is private and open to friends, so std::make_shared could not call it.
    std::shared_ptr<TestStream> s(
        new TestStream(kind, device, output, channels, rate, block, std::move(callback)));
    // Set before the stream enters the list, while no other thread can see it, so its own mutex is
    // not needed.
    s->refuse_start_ = refuse_start_;
    s->refuse_stop_ = refuse_stop_;
    s->hang_stop_ = hang_stop_;
    s->write_limit_ = write_limit_;
    s->fail_writes_ = fail_writes_;
    streams_.push_back(s);
    opened_.notify_all();
    return std::make_unique<TestStreamHandle>(std::move(s));
}

std::unique_ptr<Stream> TestLayer::open_input(int device, int channels, double rate, long block,
                                              StreamCallback callback) {
    return open(TestStream::Kind::Input, device, std::nullopt, channels, rate, block,
                std::move(callback));
}

std::unique_ptr<Stream> TestLayer::open_duplex(int input, std::optional<int> output, int channels,
                                               double rate, long block, StreamCallback callback) {
    return open(TestStream::Kind::Duplex, input, output, channels, rate, block,
                std::move(callback));
}

std::unique_ptr<Stream> TestLayer::open_output(double rate, std::optional<int> device) {
    // With no device given, device() reads -1 and output_device() is empty. There is no callback,
    // so deliver() on such a stream returns false.
    return open(TestStream::Kind::Output, device.value_or(-1), device, 2, rate, 0, {});
}

} // namespace vesk
