#include "backend.h"

#include <exception>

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
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString::fromUtf8("Falha desconhecida ao carregar a biblioteca de áudio.");
    }
}

} // namespace

AudioBackend::AudioBackend(Loader loader) : loader_(std::move(loader)) {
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
        error_.clear();
        module_.store(owned_.get(), std::memory_order_release);
    } catch (...) {
        error_.set(failure_text(std::current_exception()));
    }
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
    return layer().open_input(device, channels, rate, block, std::move(callback));
}

std::unique_ptr<Stream> AudioBackend::open_duplex(int input, std::optional<int> output,
                                                  int channels, double rate, long block,
                                                  StreamCallback callback) const {
    return layer().open_duplex(input, output, channels, rate, block, std::move(callback));
}

std::unique_ptr<Stream> AudioBackend::open_output(double rate, std::optional<int> device) const {
    return layer().open_output(rate, device);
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
