// The device layer over PortAudio, linked and initialised at the first load.

#include "audio/backend.h"
#include "project/errors.h"

#include <portaudio.h>
#if VESK_WITH_ALSA
#include <alsa/asoundlib.h>
#endif
#if VESK_WITH_JACK
#include <jack/jack.h>
#include <pa_jack.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk {

namespace {

// What PortAudio reports reaches the caller in its own words; the window's error dialog puts
// them under its own Portuguese heading.
void check(PaError rc) {
    if (rc < 0) // paNoError is 0; positive values are results, not errors
        throw AudioDeviceError(QString::fromUtf8(Pa_GetErrorText(rc)));
}

// A condition this layer finds itself: our words, with PortAudio's name for it as the detail.
[[noreturn]] void refuse(const QString& lead, PaError code) {
    throw AudioDeviceError(lead + QStringLiteral(" Detalhe: ") +
                           QString::fromUtf8(Pa_GetErrorText(code)));
}

// An output device that takes nothing for this long is taken for lost.
constexpr std::chrono::seconds OUTPUT_STALL{4};

[[noreturn]] void output_lost() {
    throw AudioDeviceError(QString::fromUtf8("O dispositivo de saída parou de receber áudio. "
                                             "Confira a conexão e clique em Atualizar lista."));
}

class PortAudioStream final : public Stream {
public:
    // `callback` is empty for a blocking output stream.
    explicit PortAudioStream(StreamCallback callback) : callback_(std::move(callback)) {}
    ~PortAudioStream() override {
        if (stream_)
            Pa_CloseStream(stream_);
    }

    void open(const PaStreamParameters* input, const PaStreamParameters* output, double rate,
              unsigned long block) {
        check(Pa_OpenStream(&stream_, input, output, rate, block, paNoFlag,
                            callback_ ? &PortAudioStream::trampoline : nullptr,
                            callback_ ? this : nullptr));
    }

    void start() override { check(Pa_StartStream(live())); }
    void stop() override {
        PaStream* s = live();
        // A stream that its callback aborted is inactive but not yet stopped.
        if (Pa_IsStreamStopped(s) == 0)
            check(Pa_StopStream(s));
    }
    void close() override {
        if (!stream_)
            return;
        PaStream* s = stream_;
        stream_ = nullptr;
        check(Pa_CloseStream(s));
    }
    bool active() const override { return stream_ && Pa_IsStreamActive(stream_) == 1; }
    // A blocking write to a device whose server has gone waits for ever, so only what fits now
    // is written, and a stream that stopped or took nothing for OUTPUT_STALL is a lost device.
    void write(const float* samples, long frames) override {
        PaStream* s = live();
        auto progress = std::chrono::steady_clock::now();
        while (frames > 0) {
            if (Pa_IsStreamActive(s) != 1)
                output_lost();
            const long room = Pa_GetStreamWriteAvailable(s);
            check(PaError(std::min(room, 0L)));
            if (room == 0) {
                if (std::chrono::steady_clock::now() - progress > OUTPUT_STALL)
                    output_lost();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            const long count = std::min(room, frames);
            PaError rc = Pa_WriteStream(s, samples, (unsigned long)count);
            // An underflow reported by a write only says the device starved before it; the
            // samples were taken.
            if (rc != paOutputUnderflowed)
                check(rc);
            samples += 2 * count;
            frames -= count;
            progress = std::chrono::steady_clock::now();
        }
    }

private:
    PaStream* live() const {
        if (!stream_)
            refuse(QString::fromUtf8("O fluxo de áudio já foi fechado."), paBadStreamPtr);
        return stream_;
    }

    static int trampoline(const void* input, void* output, unsigned long frames,
                          const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags,
                          void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        CallbackStatus status{(flags & paInputOverflow) != 0, (flags & paInputUnderflow) != 0};
        return self->callback_(static_cast<const float*>(input), static_cast<float*>(output),
                               long(frames), status) == CallbackResult::Abort
                   ? paAbort
                   : paContinue;
    }

    StreamCallback callback_;
    PaStream* stream_ = nullptr;
};

PaStreamParameters parameters(int device, int channels, bool input) {
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = channels;
    p.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (info)
        p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultHighOutputLatency;
    return p;
}

int default_output() {
    PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice)
        refuse(QString::fromUtf8("O sistema não tem uma saída de áudio padrão."),
               paDeviceUnavailable);
    return device;
}

#if VESK_WITH_JACK
// PortAudio's JACK client under a name of this process, so that the layer can ask the server
// whether that client is still there. PortAudio keeps the pointer, and the layer may end after
// other static objects, so the text lives in a plain array that nothing destroys.
const char* jack_client_name() {
    static char name[64] = {};
    if (!name[0])
        std::snprintf(name, sizeof name, "VESK Vorovera %ld", long(::getpid()));
    return name;
}
#endif

// Whether PortAudio's JACK client has lost its server (even a restarted server does not know the
// client). The client itself can no longer be asked, so JACK is asked by a client of our own.
bool jack_client_lost() {
#if VESK_WITH_JACK
    if (Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0)
        return false; // no JACK server was there to join
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("vesk-probe", JackNoStartServer, &status);
    if (!probe)
        return true;
    char* uuid = jack_get_uuid_for_client_name(probe, jack_client_name());
    const bool alive = uuid != nullptr;
    jack_free(uuid);
    jack_client_close(probe);
    return !alive;
#else
    return false;
#endif
}

// The audio libraries' own chatter ("cannot find card '0'", "jack server is not running") is
// printed only when asked for: the program reports what matters in its own words.
bool audio_debug() {
    static const bool on = qEnvironmentVariable("VESK_AUDIO_DEBUG") == QStringLiteral("1");
    return on;
}

#if VESK_WITH_ALSA
void alsa_message(const char* file, int line, const char* function, int err, const char* format,
                  ...) {
    if (!audio_debug())
        return;
    std::fprintf(stderr, "ALSA %s:%d (%s) ", file, line, function);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    if (err)
        std::fprintf(stderr, ": %s", snd_strerror(err));
    std::fputc('\n', stderr);
}
#endif

#if VESK_WITH_JACK
void jack_message(const char* text) {
    if (audio_debug())
        std::fprintf(stderr, "JACK %s\n", text);
}
#endif

void route_library_messages() {
#if VESK_WITH_ALSA
    snd_lib_error_set_handler(alsa_message);
#endif
#if VESK_WITH_JACK
    jack_set_error_function(jack_message);
    jack_set_info_function(jack_message);
#endif
}

// Whether PortAudio may be terminated. Its JACK part asserts, and so ends the program, when its
// client's server has gone; a PortAudio in that state is left as it is until the program ends.
bool may_terminate() {
    return !jack_client_lost();
}

// Pa_Initialize, with PortAudio's JACK client named for may_terminate().
PaError initialise() {
    route_library_messages();
#if VESK_WITH_JACK
    PaJack_SetClientName(jack_client_name());
#endif
    return Pa_Initialize();
}

// A JACK client of our own that only listens for its server's end, so that the moment the server
// goes is known at once: asking a server that has gone takes a tenth of a second or more, and a
// stream waiting for its answer holds the window that long.
class ServerWatch {
public:
    ServerWatch() {
#if VESK_WITH_JACK
        if (Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0)
            return;
        jack_status_t status{};
        client_ = jack_client_open("vesk-watch", JackNoStartServer, &status);
        if (!client_)
            return;
        jack_on_shutdown(client_, &ServerWatch::ended, this);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
#endif
    }
    ~ServerWatch() {
#if VESK_WITH_JACK
        // A client whose server has gone is left as it is, like PortAudio's own.
        if (client_ && !gone_.load())
            jack_client_close(client_);
#endif
    }
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    bool gone() const {
        return gone_.load(std::memory_order_acquire);
    }

private:
#if VESK_WITH_JACK
    static void ended(void* self) {
        static_cast<ServerWatch*>(self)->gone_.store(true, std::memory_order_release);
    }
    jack_client_t* client_ = nullptr;
#endif
    std::atomic<bool> gone_{false};
};

class PortAudioLayer final : public DeviceLayer {
public:
    PortAudioLayer() {
        check(initialise());
        initialised_ = true;
        watch_ = std::make_shared<ServerWatch>();
    }
    ~PortAudioLayer() override {
        watch_.reset();
        if (initialised_ && may_terminate())
            Pa_Terminate();
    }

    // PortAudio lists devices only when it is initialised. One whose sound server has gone
    // keeps the devices it has.
    void rescan() override {
        {
            std::lock_guard lock(mutex_);
            if (initialised_) {
                if (!may_terminate())
                    return;
                watch_.reset();
                Pa_Terminate();
                initialised_ = false;
            }
        }
        ready();
    }

    std::vector<DeviceInfo> devices() override {
        ready();
        std::vector<DeviceInfo> out;
        PaDeviceIndex count = Pa_GetDeviceCount();
        check(count);
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info)
                refuse(
                    QString::fromUtf8("Não foi possível ler os dados do dispositivo de áudio %1.")
                        .arg(i),
                    paInvalidDevice);
            out.push_back({QString::fromUtf8(info->name), info->hostApi, info->maxInputChannels,
                           info->maxOutputChannels});
        }
        return out;
    }

    std::vector<HostApiInfo> host_apis() override {
        ready();
        std::vector<HostApiInfo> out;
        PaHostApiIndex count = Pa_GetHostApiCount();
        check(count);
        for (PaHostApiIndex i = 0; i < count; ++i) {
            const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
            if (!info)
                refuse(QString::fromUtf8("Não foi possível ler os dados da interface de áudio %1.")
                           .arg(i),
                       paInvalidHostApi);
            out.push_back({QString::fromUtf8(info->name)});
        }
        return out;
    }

    bool server_gone() override {
        std::shared_ptr<ServerWatch> watch;
        {
            std::lock_guard lock(mutex_);
            watch = watch_;
        }
        return watch && watch->gone();
    }

    DefaultDevices default_devices() override {
        ready();
        return {Pa_GetDefaultInputDevice(), Pa_GetDefaultOutputDevice()};
    }

    void check_input_settings(int device, int channels, double rate) override {
        ready();
        PaStreamParameters in = parameters(device, channels, true);
        check(Pa_IsFormatSupported(&in, nullptr, rate));
    }

    std::unique_ptr<Stream> open_input(int device, int channels, double rate, long block,
                                       StreamCallback callback) override {
        ready();
        PaStreamParameters in = parameters(device, channels, true);
        auto s = std::make_unique<PortAudioStream>(std::move(callback));
        s->open(&in, nullptr, rate, (unsigned long)block);
        return s;
    }

    std::unique_ptr<Stream> open_duplex(int input, std::optional<int> output, int channels,
                                        double rate, long block, StreamCallback callback) override {
        ready();
        PaStreamParameters in = parameters(input, channels, true);
        PaStreamParameters out = parameters(output ? *output : default_output(), 2, false);
        out.suggestedLatency = Pa_GetDeviceInfo(out.device)
                                   ? Pa_GetDeviceInfo(out.device)->defaultLowOutputLatency
                                   : 0;
        auto s = std::make_unique<PortAudioStream>(std::move(callback));
        s->open(&in, &out, rate, (unsigned long)block);
        return s;
    }

    std::unique_ptr<Stream> open_output(double rate, std::optional<int> device) override {
        ready();
        PaStreamParameters out = parameters(device ? *device : default_output(), 2, false);
        auto s = std::make_unique<PortAudioStream>(StreamCallback{});
        s->open(nullptr, &out, rate, paFramesPerBufferUnspecified);
        return s;
    }

private:
    // A rescan whose initialisation failed is tried again at the next use.
    void ready() {
        std::lock_guard lock(mutex_);
        if (initialised_)
            return;
        check(initialise());
        initialised_ = true;
        watch_ = std::make_shared<ServerWatch>();
    }

    std::mutex mutex_; // the player's thread opens streams too
    bool initialised_ = false;
    std::shared_ptr<ServerWatch> watch_; // with PortAudio initialised over JACK
};

} // namespace

AudioBackend::Loader portaudio_loader() {
    return []() -> std::shared_ptr<DeviceLayer> { return std::make_shared<PortAudioLayer>(); };
}

} // namespace vesk
