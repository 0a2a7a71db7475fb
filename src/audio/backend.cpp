#include "audio/backend.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace vesk {

PublishedText::~PublishedText() {
    Node* node = kept_.load(std::memory_order_acquire);
    while (node) {
        Node* next = node->next;
        delete node;
        node = next;
    }
}

std::optional<QString> PublishedText::get() const {
    const QString* text = current_.load(std::memory_order_acquire);
    if (!text)
        return std::nullopt;
    return *text;
}

const QString* PublishedText::keep(const QString& text) {
    auto* node = new Node{text, kept_.load(std::memory_order_relaxed)};
    while (!kept_.compare_exchange_weak(node->next, node, std::memory_order_acq_rel))
        ;
    return &node->text;
}

void PublishedText::set(const QString& text) {
    // A failing retry stores the same text again and again: keep one copy.
    const QString* now = current_.load(std::memory_order_acquire);
    if (now && *now == text)
        return;
    current_.store(keep(text), std::memory_order_release);
}

bool PublishedText::set_if_absent(const QString& text) {
    if (has())
        return false;
    const QString* expected = nullptr;
    return current_.compare_exchange_strong(expected, keep(text), std::memory_order_acq_rel);
}

namespace {

std::atomic<AudioBackend*> the_instance{nullptr};
std::unique_ptr<AudioBackend> the_owner; // written only on the GUI thread

QString failure_text(std::exception_ptr failure) {
    const QString text = error_text(failure);
    return text.isEmpty() ? QString::fromUtf8("Falha desconhecida ao carregar a biblioteca de áudio.")
                          : text;
}

} // namespace

struct AudioBackend::Streams {
    std::atomic<int> open{0};
    std::shared_mutex rescan; // shared while a stream opens, exclusive while the layer rescans
};

namespace {

// How often a stream that has not answered yet asks whether its server is still there.
constexpr std::chrono::milliseconds SERVER_CHECK{20};

// Stands between the layer and a stream's callback: once the stream is let go the callback is
// never entered again, so its owner may go away although the layer still holds the stream.
struct CallbackGate {
    std::atomic<int> inside{0};
    std::atomic<bool> closed{false};

    void shut() noexcept {
        closed.store(true);
        // A callback never waits, so one that is running ends soon.
        while (inside.load() != 0)
            std::this_thread::yield();
    }
};

StreamCallback gated(std::shared_ptr<CallbackGate> gate, StreamCallback callback) {
    return [gate = std::move(gate),
            callback = std::move(callback)](const float* input, float* output, long frames,
                                            CallbackStatus status) -> CallbackResult {
        gate->inside.fetch_add(1);
        CallbackResult result = CallbackResult::Abort;
        if (!gate->closed.load())
            result = callback(input, output, frames, status);
        else if (output)
            std::fill(output, output + 2 * frames, 0.0f);
        gate->inside.fetch_sub(1);
        return result;
    };
}

// The layer's stream with what must outlive it: its layer, and its place in the count of open
// streams. Shared by the program's handle and by a thread still waiting on a stream let go.
struct Held {
    Held(std::unique_ptr<Stream> s, std::shared_ptr<DeviceLayer> l,
         std::shared_ptr<AudioBackend::Streams> c)
        : stream(std::move(s)), layer(std::move(l)), count(std::move(c)) {
        count->open.fetch_add(1);
    }
    ~Held() {
        stream.reset(); // closes it, before its layer can go
        count->open.fetch_sub(1);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    std::unique_ptr<Stream> stream;
    std::shared_ptr<DeviceLayer> layer;
    std::shared_ptr<AudioBackend::Streams> count;
};

// The program's handle on a stream: stop and close are given STREAM_ANSWER_LIMIT, after which
// the stream is let go and DeviceNotResponding raised.
class GuardedStream final : public Stream {
public:
    GuardedStream(std::shared_ptr<Held> held, std::shared_ptr<CallbackGate> gate)
        : held_(std::move(held)), gate_(std::move(gate)) {}
    ~GuardedStream() override {
        try {
            close();
        } catch (...) {
            // Released or let go either way.
        }
    }

    void start() override { live().start(); }
    void stop() override {
        answer([](Stream& s) { s.stop(); });
    }
    void close() override {
        if (!held_)
            return;
        answer([](Stream& s) { s.close(); });
        held_.reset();
    }
    bool active() const override { return held_ && held_->stream->active(); }
    void write(const float* samples, long frames) override { live().write(samples, frames); }

private:
    Stream& live() const {
        if (!held_)
            throw AudioDeviceError(QString::fromUtf8("O fluxo de áudio já foi fechado."));
        return *held_->stream;
    }

    void answer(void (*operation)(Stream&)) {
        if (!held_)
            return;
        struct Call {
            std::mutex mutex;
            std::condition_variable answered;
            bool done = false;
            std::exception_ptr failure;
        };
        auto call = std::make_shared<Call>();
        std::thread worker([call, held = held_, operation] {
            std::exception_ptr failure;
            try {
                operation(*held->stream);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(call->mutex);
            call->failure = failure;
            call->done = true;
            call->answered.notify_all();
        });
        std::unique_lock lock(call->mutex);
        if (!await(call->answered, lock, [&] { return call->done; })) {
            lock.unlock();
            worker.detach(); // it keeps the stream and its layer until the device answers
            gate_->shut();
            held_.reset();
            throw DeviceNotResponding();
        }
        lock.unlock();
        worker.join();
        if (call->failure)
            std::rethrow_exception(call->failure);
    }

    // Waits for `done` up to STREAM_ANSWER_LIMIT, or until the layer knows its server is gone:
    // a stream of a vanished server never answers, and waiting out the limit held the window.
    template <typename Done>
    bool await(std::condition_variable& answered, std::unique_lock<std::mutex>& lock, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + STREAM_ANSWER_LIMIT;
        while (!answered.wait_for(lock, SERVER_CHECK, done)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            lock.unlock();
            const bool gone = held_->layer->server_gone();
            lock.lock();
            if (gone && !done())
                return false;
        }
        return true;
    }

    std::shared_ptr<Held> held_; // null once closed or let go
    std::shared_ptr<CallbackGate> gate_;
};

} // namespace

DeviceNotResponding::DeviceNotResponding()
    : AudioDeviceError(QString::fromUtf8("O dispositivo de áudio parou de responder. Confira a "
                                         "conexão e clique em Atualizar lista.")) {}

AudioBackend::AudioBackend(Loader loader)
    : loader_(std::move(loader)), streams_(std::make_shared<Streams>()) {
    retry();
}

AudioBackend::~AudioBackend() = default;

AudioBackend& AudioBackend::instance() {
    if (AudioBackend* backend = the_instance.load(std::memory_order_acquire))
        return *backend;
    install(std::make_unique<AudioBackend>(portaudio_loader()));
    return *the_instance.load(std::memory_order_acquire);
}

void AudioBackend::install(std::unique_ptr<AudioBackend> backend) {
    the_instance.store(backend.get(), std::memory_order_release);
    the_owner = std::move(backend);
}

void AudioBackend::retry() {
    if (available())
        return;
    try {
        std::shared_ptr<DeviceLayer> layer = loader_();
        if (!layer)
            throw AudioDeviceError(QString::fromUtf8("A biblioteca de áudio não foi carregada."));
        owned_ = std::move(layer);
        fresh_ = true;
        error_.clear();
        module_.store(owned_.get(), std::memory_order_release);
    } catch (...) {
        error_.set(failure_text(std::current_exception()));
    }
}

bool AudioBackend::refresh() {
    if (!available()) {
        retry();
        return available();
    }
    if (std::exchange(fresh_, false))
        return false; // loaded a moment ago: it has just looked
    std::unique_lock lock(streams_->rescan);
    if (streams_->open.load() != 0)
        return false;
    module()->rescan();
    return true;
}

int AudioBackend::open_streams() const {
    return streams_->open.load();
}

AudioDeviceError AudioBackend::unavailable_error() const {
    return AudioDeviceError(
        QString::fromUtf8("O serviço de áudio do sistema não está disponível. "
                          "Você ainda pode editar e salvar arquivos. Detalhe: ") +
        error().value_or(QString()));
}

DeviceLayer& AudioBackend::layer() const {
    DeviceLayer* layer = module();
    if (!layer)
        throw unavailable_error();
    return *layer;
}

std::vector<DeviceInfo> AudioBackend::devices() const {
    DeviceLayer* layer = module();
    return layer ? layer->devices() : std::vector<DeviceInfo>{};
}

std::vector<HostApiInfo> AudioBackend::host_apis() const {
    DeviceLayer* layer = module();
    return layer ? layer->host_apis() : std::vector<HostApiInfo>{};
}

DefaultDevices AudioBackend::default_devices() const {
    DeviceLayer* layer = module();
    return layer ? layer->default_devices() : DefaultDevices{};
}

void AudioBackend::check_input_settings(int device, int channels, double rate) const {
    layer().check_input_settings(device, channels, rate);
}

std::unique_ptr<Stream> AudioBackend::open_input(int device, int channels, double rate, long block,
                                                 StreamCallback callback) const {
    std::shared_lock lock(streams_->rescan);
    auto gate = std::make_shared<CallbackGate>();
    std::unique_ptr<Stream> stream =
        layer().open_input(device, channels, rate, block, gated(gate, std::move(callback)));
    return std::make_unique<GuardedStream>(
        std::make_shared<Held>(std::move(stream), owned_, streams_), gate);
}

std::unique_ptr<Stream> AudioBackend::open_duplex(int input, std::optional<int> output,
                                                  int channels, double rate, long block,
                                                  StreamCallback callback) const {
    std::shared_lock lock(streams_->rescan);
    auto gate = std::make_shared<CallbackGate>();
    std::unique_ptr<Stream> stream =
        layer().open_duplex(input, output, channels, rate, block, gated(gate, std::move(callback)));
    return std::make_unique<GuardedStream>(
        std::make_shared<Held>(std::move(stream), owned_, streams_), gate);
}

std::unique_ptr<Stream> AudioBackend::open_output(double rate, std::optional<int> device) const {
    std::shared_lock lock(streams_->rescan);
    std::unique_ptr<Stream> stream = layer().open_output(rate, device);
    return std::make_unique<GuardedStream>(
        std::make_shared<Held>(std::move(stream), owned_, streams_),
        std::make_shared<CallbackGate>());
}

ScopedStream::ScopedStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {
    stream_->start();
}

ScopedStream::~ScopedStream() {
    try {
        finish();
    } catch (...) {
        // Already leaving through another error, or nobody asked: the device is released anyway.
    }
}

void ScopedStream::finish() {
    if (!stream_)
        return;
    std::unique_ptr<Stream> stream = std::move(stream_);
    try {
        stream->stop();
    } catch (...) {
        try {
            stream->close();
        } catch (...) {
            // The stop failure is the one to report.
        }
        throw;
    }
    stream->close();
}

} // namespace vesk
