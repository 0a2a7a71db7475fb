/*
 * Records a short take into a throwaway project, judges its loudest peak and plays it back, with a
 * timer carrying on what a click began. start() creates the recorder, tick() follows it until the
 * time is up or the stream stalls, and end_take() stops it, finishes the source and picks the
 * advice. play() creates a player, which tick() releases once it is no longer alive. Whether
 * recorder_ or player_ is set is the state of the dialog; there is no separate mode flag. Clicks
 * on the test and listen buttons and timer ticks go through run(), so an exception does not escape
 * into Qt's event loop.
 */
#include "dialogs/microphone_test.h"
#include "style/u8_text.h"

#include "dialogs/dialog_layout.h"
#include "project/errors.h"
#include "project/files.h"

#include "transport/level.h"
#include "audio/player.h"
#include "project/project.h"
#include "audio/recorder.h"
#include "style/theme.h"
#include "transport/transport_controller.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

const char* const READY = "Clique em “Fazer teste” e diga uma frase.";
const char* const STALL = "O microfone parou de enviar áudio. Confira a conexão.";
constexpr double LOUD = 0.99;
constexpr double QUIET = 0.015;

} // namespace

// The backend is held by reference and must outlive the dialog. The timer starts last, when the
// widgets and the project that tick() may use exist.
MicrophoneTest::MicrophoneTest(AudioBackend& backend, int device, std::optional<int> output,
                               int rate, int channels, QWidget* parent)
    : QDialog(parent), backend_(backend), clock_(&Recorder::clock_seconds), device_(device),
      output_(output), rate_(rate), channels_(channels) {
    build_ui();
    // A work folder: a killed program's test take is removed at the next start-up.
    temp_ = std::make_unique<WorkFolder>(u8("vesk-mic-test-"));
    // The project's file lives inside the work folder, so the folder is created before it and
    // released after it.
    project_ = std::make_unique<Project>(temp_->file(u8("teste.vesk")), rate_);
    connect(this, &QDialog::finished, this, [this] { cleanup(); });
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, [this] { run([this] { tick(); }); });
    timer_->start();
}

void MicrophoneTest::set_clock(Clock clock) {
    // An empty function brings back the recorder's clock, so tick() can call clock_ without
    // checking it.
    clock_ = clock ? std::move(clock) : Clock(&Recorder::clock_seconds);
}

QString MicrophoneTest::folder() const {
    return temp_ ? temp_->path() : QString();
}

// The timer is a child object, deleted only by the base destructor, so cleanup() can still stop it
// here.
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
    status_ = label(u8(READY));
    status_->setWordWrap(true);
    column->addWidget(status_);
    meter_ = new QProgressBar;
    meter_->setRange(0, 60);
    meter_->setValue(0);
    meter_->setTextVisible(false);
    meter_->setAccessibleName(u8("Intensidade da voz no teste"));
    column->addWidget(meter_);

    auto* row = new QHBoxLayout;
    record_ = new QPushButton(u8("Fazer teste"));
    record_->setObjectName(u8("export"));
    listen_ = new QPushButton(u8("Ouvir o teste"));
    listen_->setEnabled(false);
    ready_ = new QPushButton(u8("Voltar para gravar"));
    for (QPushButton* button : {record_, listen_, ready_})
        row->addWidget(button);
    column->addLayout(row);

    connect(record_, &QPushButton::clicked, this, [this] { run([this] { start(); }); });
    connect(listen_, &QPushButton::clicked, this, [this] { run([this] { play(); }); });
    connect(ready_, &QPushButton::clicked, this, &QDialog::accept);
    fit_to_screen(*this);
}

void MicrophoneTest::run(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        status_->setText(error_text(error));
    }
}

void MicrophoneTest::start() {
    // Does nothing after cleanup() or while a take is running.
    if (!project_ || recorder_)
        return;
    stop_player();
    // Drops the clips of the previous take, so that duration() and playback cover the new one
    // alone.
    project_->doc().clips().clear();
    project_->save();
    peak_ = 0;
    // Caught here rather than in run() to add the advice about permissions. When the constructor
    // throws, recorder_ stays null and the buttons are untouched, so the user can try again.
    try {
        const std::string track = project_->doc().track(0).id();
        recorder_ = std::make_unique<Recorder>(backend_, *project_, device_, channels_, track);
    } catch (const std::exception& error) {
        status_->setText(u8("Não conseguimos acessar o microfone. Verifique a permissão do sistema "
                            "ou escolha outro dispositivo.\n\nDetalhe: ") +
                         error_text(error));
        return;
    }
    record_->setEnabled(false);
    listen_->setEnabled(false);
}

void MicrophoneTest::tick() {
    if (recorder_) {
        Recorder& r = *recorder_;
        const double current = r.peak();
        peak_ = std::max(peak_, current);
        meter_->setValue(meter_value(current));
        // The countdown follows the frames received, not the clock. At 48000 Hz, 120000 frames are
        // 2.5 s, which leaves 2.5 and shows 2; with 3.5 left it shows 4. The clamp keeps frames
        // beyond the fifth second from giving a negative number.
        const double left = std::max(0.0, SECONDS - double(r.frames()) / rate_);
        const qint64 whole = qint64(std::nearbyint(left)); // halves go to even
        status_->setText(whole == 1 ? u8("Fale normalmente… falta 1 segundo.")
                                    : u8("Fale normalmente… faltam %1 segundos.").arg(whole));
        const bool complete = r.frames() >= std::int64_t(rate_) * SECONDS;
        // take_ended() stands on the left of the ||, so it is called on each tick of a take, even
        // the one that completes it.
        if (take_ended(r, clock_(), u8(STALL)) || complete) {
            // A stream that stopped before the five seconds lost its device: a stall too.
            if (!complete)
                r.fail(u8(STALL));
            end_take();
        }
        return;
    }
    if (player_ && !player_->alive()) {
        // The error is copied out before the player that reports it is destroyed. Playback that
        // ends without one leaves the status text as it was.
        const std::optional<QString> error = player_->error();
        player_.reset();
        if (error)
            status_->setText(u8("Não conseguimos reproduzir. Confira o dispositivo de saída.\n") +
                             *error);
    }
}

void MicrophoneTest::end_take() {
    // Taken out first: whatever fails below, the take is over and the next tick must not stop
    // this recorder again.
    const std::unique_ptr<Recorder> r = std::move(recorder_);
    std::optional<QString> failure;
    try {
        r->stop();
    } catch (const std::exception& error) {
        failure = error_text(error);
    }
    // The writer has ended even when stopping the stream failed, so what it wrote is kept.
    try {
        project_->finish_source(r->source());
    } catch (const std::exception& error) {
        // Keeps the first failure: if stop() and finish_source() both throw, the text from stop()
        // stays. An error held by the recorder itself, read next, replaces either.
        failure = failure.value_or(error_text(error));
    }
    if (const std::optional<QString> error = r->error())
        failure = error;

    meter_->setValue(0); // a bar left standing would read as a live level
    record_->setEnabled(true);
    record_->setText(u8("Refazer teste"));
    // An interrupted take can still be heard if some of it reached the project.
    listen_->setEnabled(project_->duration() > 0);
    // A failure outranks the level advice. Otherwise the highest peak decides: 0.99 is too loud,
    // 0.01 too quiet, and 0.015 already counts as working.
    if (failure)
        status_->setText(u8("O teste foi interrompido: ") + *failure);
    else if (peak_ >= LOUD)
        status_->setText(u8("Sua voz ficou muito alta. Afaste-se um pouco ou reduza o ganho do "
                            "microfone e refaça."));
    else if (peak_ < QUIET)
        status_->setText(
            u8("O som ficou muito baixo. Aproxime-se e confira se este é o microfone certo."));
    else
        status_->setText(
            u8("Microfone funcionando. Clique em “Ouvir o teste” e confira como ficou."));
}

void MicrophoneTest::play() {
    if (!project_)
        return;
    stop_player();
    const std::int64_t length = project_->duration();
    if (length <= 0)
        return;
    player_ = std::make_unique<Player>(backend_, *project_, 0, length, 1.0, false, output_);
    status_->setText(u8("Ouça: sua voz está clara e sem distorção? Você pode refazer o teste."));
}

// If stop() throws, the caller is left at once: start() has not yet cleared the clips and play()
// has not created a second player.
void MicrophoneTest::stop_player() {
    if (!player_)
        return;
    player_->stop(); // a device that does not let go keeps the player here
    player_.reset();
}

// The order matters: the timer stops first so no tick meets half-released members, the recorder
// goes before the project it writes to, and the project before the folder holding its file.
// Exceptions from stop() and close() are swallowed because this also runs in the destructor, where
// one escaping would end the program.
void MicrophoneTest::cleanup() {
    if (timer_)
        timer_->stop();
    if (recorder_) {
        try {
            recorder_->stop(); // the test take is thrown away: its source is not finished
        } catch (const std::exception&) {
        }
        recorder_.reset();
    }
    // A player whose device does not let go is released anyway: its thread finishes on its own
    // and holds the copy of the state it was given, not this project.
    player_.reset();
    if (project_) {
        try {
            project_->close();
        } catch (const std::exception&) {
        }
        project_.reset();
    }
    temp_.reset();
}

} // namespace vesk
