// The update controller: the menu entries, the 5 s scheduler, checks on a thread of their own,
// the download as the window's job and the hand-over to the installer.
#include "update_controller.h"

#include "errors.h"
#include "version.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <chrono>

namespace vesk {

namespace {

QString u8(const char* text) {
    return QString::fromUtf8(text);
}

const char* const AUTOMATIC_KEY = "updates/automatic";
const char* const RESUME_KEY = "updates/resume_project";
constexpr int TICK_MS = 5000;
constexpr int FIRST_CHECK_MS = 12000;
constexpr double CHECK_INTERVAL_S = 21600;

// Only the installed program checks on its own, and never while it tests itself.
bool scheduled_checks() {
#ifdef VESK_PACKAGED
    return !QCoreApplication::arguments().contains(u8("--self-test"));
#else
    return false;
#endif
}

// Seconds on the monotonic clock.
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString platform_name() {
#ifdef Q_OS_WIN
    return u8("windows-x64");
#else
    return u8("linux-x64");
#endif
}

} // namespace

CheckThread::CheckThread(QObject* parent) : QThread(parent) {}

void CheckThread::run() {
    try {
        const std::optional<Release> found =
            check_release(QString::fromUtf8(VERSION), platform_name());
        emit completed(found, QString());
    } catch (const std::exception& error) {
        emit completed(std::nullopt, QString::fromUtf8(error.what()));
    } catch (...) {
        emit completed(std::nullopt, u8("Erro desconhecido."));
    }
}

bool UpdateController::automatic_setting(const QVariant& value) {
    return !value.isValid() || value.toString().toLower() == u8("true");
}

UpdateController::UpdateController(UpdateHost& host)
    : QObject(host.update_window()), host_(host), last_check_(monotonic_now()) {
    QMenu* menu = host_.update_menu();
    menu->addSeparator();
    check_action_ = menu->addAction(u8("Verificar atualizações…"));
    connect(check_action_, &QAction::triggered, this, [this] { check(true); });
    auto_action_ = menu->addAction(u8("Atualizar automaticamente"));
    auto_action_->setCheckable(true);
    auto_action_->setChecked(automatic_setting(host_.update_settings().value(u8(AUTOMATIC_KEY))));
    connect(auto_action_, &QAction::toggled, this,
            [this](bool on) { host_.update_settings().setValue(u8(AUTOMATIC_KEY), on); });
    QAction* notes = menu->addAction(u8("O que mudou nesta versão"));
    connect(notes, &QAction::triggered, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(RELEASES_PAGE))); });

    timer_ = new QTimer(this);
    timer_->setInterval(TICK_MS);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();

    if (scheduled_checks())
        QTimer::singleShot(FIRST_CHECK_MS, this, [this] { check(false); });
}

UpdateController::~UpdateController() {
    shutdown();
}

bool UpdateController::automatic() const {
    return auto_action_->isChecked();
}

bool UpdateController::idle() const {
    return !host_.update_busy() && QApplication::activeModalWidget() == nullptr;
}

void UpdateController::check(bool manual) {
    // TODO
    (void)manual;
}

void UpdateController::checked(const std::optional<Release>& release, const QString& error) {
    (void)release;
    (void)error;
}

void UpdateController::prepare() {}

void UpdateController::tick() {}

void UpdateController::install() {}

void UpdateController::shutdown() {
    if (timer_)
        timer_->stop();
}

} // namespace vesk
