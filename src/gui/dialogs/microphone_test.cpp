// The dialogs folder owns the windows a command opens over the main window.
#include "microphone_test.h"

#include "level.h"
#include "player.h"
#include "project.h"
#include "recorder.h"
#include "theme.h"
#include "transport_controller.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

QString u8(const char* text) {
    return QString::fromUtf8(text);
}

const char* const READY = "Clique em “Fazer teste” e diga uma frase.";
const char* const STALL = "O microfone parou de enviar áudio. Confira a conexão.";
constexpr double LOUD = 0.99;
constexpr double QUIET = 0.015;

QString text_of(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

} // namespace

MicrophoneTest::MicrophoneTest(int device_, std::optional<int> output_, int rate_, int channels_,
                               QWidget* parent)
    : QDialog(parent), device(device_), output(output_), rate(rate_), channels(channels_) {
    build_ui();
    temp = std::make_unique<QTemporaryDir>(QDir::tempPath() + u8("/vesk-mic-test-XXXXXX"));
    if (!temp->isValid())
        throw OsError(temp->errorString());
    project = std::make_unique<Project>(temp->filePath(u8("teste.vesk")), rate);
    connect(this, &QDialog::finished, this, [this] { cleanup(); });
    timer = new QTimer(this);
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, [this] { run([this] { tick(); }); });
    timer->start();
}

MicrophoneTest::~MicrophoneTest() {
    cleanup();
}

void MicrophoneTest::build_ui() {
    setWindowTitle(u8("Vamos conferir seu microfone"));
    setMinimumWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(label(u8("Um teste rápido, sem compromisso."), u8("heading")));
    QLabel* note = label(u8("Vamos gravar 5 segundos para você ouvir.\nEste teste não entra na sua "
                            "gravação e será descartado ao fechar."));
    note->setWordWrap(true);
    column->addWidget(note);
    status = label(u8(READY));
    status->setWordWrap(true);
    column->addWidget(status);
    meter = new QProgressBar;
    meter->setRange(0, 60);
    meter->setValue(0);
    meter->setTextVisible(false);
    column->addWidget(meter);

    auto* row = new QHBoxLayout;
    record = new QPushButton(u8("Fazer teste"));
    record->setObjectName(u8("export"));
    listen = new QPushButton(u8("Ouvir o teste"));
    listen->setEnabled(false);
    ready = new QPushButton(u8("Voltar para gravar"));
    for (QPushButton* button : {record, listen, ready})
        row->addWidget(button);
    column->addLayout(row);

    connect(record, &QPushButton::clicked, this, [this] { run([this] { start(); }); });
    connect(listen, &QPushButton::clicked, this, [this] { run([this] { play(); }); });
    connect(ready, &QPushButton::clicked, this, &QDialog::accept);
}

void MicrophoneTest::run(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        status->setText(text_of(error));
    }
}

void MicrophoneTest::start() {
    if (!project || recorder)
        return;
    stop_player();
    project->state["clips"] = Json::array();
    project->save();
    peak = 0;
    try {
        const std::string track = project->state["tracks"][0]["id"].get<std::string>();
        recorder = std::make_unique<Recorder>(*project, device, channels, track);
    } catch (const std::exception& error) {
        status->setText(u8("Não conseguimos acessar o microfone. Verifique a permissão do sistema "
                           "ou escolha outro dispositivo.\n\nDetalhe: ") +
                        text_of(error));
        return;
    }
    record->setEnabled(false);
    listen->setEnabled(false);
}

void MicrophoneTest::tick() {
    if (recorder) {
        Recorder& r = *recorder;
        const double current = r.peak.load();
        peak = std::max(peak, current);
        meter->setValue(meter_value(current));
        const double left = std::max(0.0, SECONDS - double(r.frames.load()) / rate);
        status->setText(u8("Fale normalmente… faltam %1 segundos.")
                            .arg(qint64(std::nearbyint(left)))); // halves go to even
        if (take_ended(r, monotonic_seconds(), u8(STALL)) ||
            r.frames.load() >= std::int64_t(rate) * SECONDS)
            end_take();
        return;
    }
    if (player && !player->alive()) {
        const std::optional<QString> error = player->error.get();
        player.reset();
        if (error)
            status->setText(u8("Não conseguimos reproduzir. Confira o dispositivo de saída.\n") +
                            *error);
    }
}

void MicrophoneTest::end_take() {
    // Taken out first: whatever fails below, the take is over and the next tick must not stop
    // this recorder again.
    const std::unique_ptr<Recorder> r = std::move(recorder);
    std::optional<QString> failure;
    try {
        r->stop();
    } catch (const std::exception& error) {
        failure = text_of(error);
    }
    // The writer has ended even when stopping the stream failed, so what it wrote is kept.
    try {
        project->finish_source(r->source);
    } catch (const std::exception& error) {
        failure = failure.value_or(text_of(error));
    }
    if (const std::optional<QString> error = r->error.get())
        failure = error;

    meter->setValue(0); // a bar left standing would read as a live level
    record->setEnabled(true);
    record->setText(u8("Refazer teste"));
    listen->setEnabled(project->duration() > 0);
    if (failure)
        status->setText(u8("O teste foi interrompido: ") + *failure);
    else if (peak >= LOUD)
        status->setText(u8("Sua voz ficou muito alta. Afaste-se um pouco ou reduza o ganho do "
                           "microfone e refaça."));
    else if (peak < QUIET)
        status->setText(
            u8("O som ficou muito baixo. Aproxime-se e confira se este é o microfone certo."));
    else
        status->setText(
            u8("Microfone funcionando. Clique em “Ouvir o teste” e confira como ficou."));
}

void MicrophoneTest::play() {
    if (!project)
        return;
    stop_player();
    const std::int64_t length = project->duration();
    if (length <= 0)
        return;
    player = std::make_unique<Player>(*project, 0, length, 1.0, false, output);
    status->setText(u8("Ouça: sua voz está clara e sem distorção? Você pode refazer o teste."));
}

void MicrophoneTest::stop_player() {
    if (!player)
        return;
    player->stop(); // a device that does not let go keeps the player here
    player.reset();
}

void MicrophoneTest::cleanup() {
    if (timer)
        timer->stop();
    if (recorder) {
        try {
            recorder->stop(); // the test take is thrown away: its source is not finished
        } catch (const std::exception&) {
        }
        recorder.reset();
    }
    // A player whose device does not let go is released anyway: its thread finishes on its own
    // and holds the copy of the state it was given, not this project.
    player.reset();
    if (project) {
        try {
            project->close();
        } catch (const std::exception&) {
        }
        project.reset();
    }
    if (temp) {
        temp->remove();
        temp.reset();
    }
}

} // namespace vesk
