// The update controller: the menu entries, the 5 s scheduler, checks on a thread of their own,
// the download as the window's job and the hand-over to the installer.
#include "update_ui/update_controller.h"
#include "style/u8_text.h"

#include "project/errors.h"
#include "version.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <chrono>

namespace vesk {

namespace {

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

QString platform_name() {
#ifdef Q_OS_WIN
    return u8("windows-x64");
#else
    return u8("linux-x64");
#endif
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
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

bool UpdateController::packaged_schedule() {
    return scheduled_checks();
}

UpdateController::UpdateController(UpdateHost& host, bool scheduled)
    : QObject(host.update_window()), host_(host), scheduled_(scheduled), clock_(steady_seconds),
      last_check_(clock_()) {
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
    connect(notes, &QAction::triggered, this, [this] { show_release_notes(); });

    timer_ = new QTimer(this);
    timer_->setInterval(TICK_MS);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();

    if (scheduled_)
        QTimer::singleShot(FIRST_CHECK_MS, this, [this] { check(false); });
}

void UpdateController::show_release_notes() {
    // Where no browser opens, the entry must not seem to do nothing: it says where the notes are.
    if (QDesktopServices::openUrl(QUrl(QString::fromUtf8(RELEASES_PAGE))))
        return;
    QMessageBox::information(host_.update_window(), u8("O que mudou nesta versão"),
                             u8("Não foi possível abrir o navegador. As novidades de cada versão "
                                "estão em %1")
                                 .arg(QString::fromUtf8(RELEASES_PAGE)));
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

void UpdateController::set_clock(std::function<double()> clock) {
    clock_ = std::move(clock);
    last_check_ = clock_();
}

void UpdateController::check(bool manual) {
    if (checker_ || (!manual && !automatic()))
        return;
    if (manual)
        failed_version_.reset(); // the user may try a failed or cancelled version again
    if (host_.update_busy()) {
        if (manual)
            host_.show_update_status(u8("Aguarde terminar a gravação ou operação para verificar "
                                        "atualizações."),
                                     10000);
        return;
    }
    manual_ = manual;
    last_check_ = clock_();
    check_action_->setEnabled(false);
    auto* thread = new CheckThread(this);
    checker_ = thread;
    // Both arrive queued, `completed` first: it is emitted before the thread ends.
    connect(thread, &CheckThread::completed, this,
            [this](const std::optional<Release>& release, const QString& error) {
                checked(release, error);
            });
    connect(thread, &QThread::finished, this, [this, thread] {
        if (checker_ == thread)
            checker_ = nullptr;
        if (!checker_)
            check_action_->setEnabled(true);
        thread->deleteLater();
    });
    thread->start();
}

void UpdateController::checked(const std::optional<Release>& release, const QString& error) {
    if (!idle()) {
        pending_check_.emplace(release, error);
        return;
    }
    release_ = release;
    if (!error.isEmpty()) {
        if (manual_)
            host_.show_update_error(std::make_exception_ptr(
                ValidationError(u8("Não foi possível consultar atualizações. Sua gravação continua "
                                   "disponível.\n") +
                                error + u8("\nConfira a conexão com a internet e tente de novo "
                                           "mais tarde."))));
        return;
    }
    if (!release_) {
        if (manual_)
            QMessageBox::information(host_.update_window(), u8("Atualizações"),
                                     u8("Você está na versão mais recente: ") + u8(VERSION));
        return;
    }
    if (!installed_directory()) {
        if (manual_) {
            QMessageBox::information(
                host_.update_window(), u8("Nova versão disponível"),
                u8("A versão %1 está disponível. Instale pelo site oficial para habilitar as "
                   "atualizações automáticas no Windows.")
                    .arg(release_->version));
            QDesktopServices::openUrl(QUrl(QString::fromUtf8(RELEASES_PAGE)));
        }
        return;
    }
    if (manual_ || automatic())
        prepare();
}

void UpdateController::prepare() {
    if (!release_ || downloaded_ || !idle())
        return;
    if (failed_version_ == release_->version)
        return; // each version is tried once until the user asks for a check
    failed_version_ = release_->version;
    const Release release = *release_;
    const QString folder = QDir(host_.update_data_dir()).filePath(u8("updates"));
    host_.run_update_job(
        u8("Baixando atualização %1… Seus projetos serão preservados.").arg(release.version),
        [release, folder](const std::atomic<bool>& cancel, const Progress& progress) {
            // The download polls the flag between blocks only; the interruption also ends a
            // wait for the server, so that the cancel button does not wait for its time-out.
            QTimer watch;
            watch.setInterval(INTERRUPT_POLL_MS);
            QObject::connect(&watch, &QTimer::timeout, [&cancel] {
                if (cancel.load())
                    QThread::currentThread()->requestInterruption();
            });
            watch.start();
            return std::any(download_release(release, folder, cancel, progress));
        },
        [this, release](const std::any& result) {
            downloaded_ = std::any_cast<QString>(result);
            downloaded_package_ = release.platforms.at(u8("windows-x64"));
            tick();
        });
}

void UpdateController::tick() {
    if (!idle())
        return;
    if (pending_check_) {
        const auto [release, error] = std::move(*pending_check_);
        pending_check_.reset();
        checked(release, error);
        return;
    }
    const bool allowed = manual_ || automatic();
    if (downloaded_ && allowed) {
        install();
        return;
    }
    // Only while a download would start: a version already tried must not keep the periodic
    // check from finding a newer one.
    if (release_ && failed_version_ != release_->version && installed_directory() && allowed) {
        prepare();
        return;
    }
    if (scheduled_ && clock_() - last_check_ > CHECK_INTERVAL_S)
        check(false);
}

void UpdateController::install() {
    const std::optional<QString> directory = installed_directory();
    if (!directory || !downloaded_)
        return;
    QSettings& settings = host_.update_settings();
    const QString installer = *downloaded_;
    try {
        const QString project = host_.save_project_for_update();
        settings.setValue(u8(RESUME_KEY), project);
        settings.sync();
        if (settings.status() != QSettings::NoError)
            throw OsError(u8("Não foi possível gravar as configurações antes da atualização."));
        launch_installer(installer, downloaded_package_, *directory,
                         QDir(host_.update_data_dir()).filePath(u8("updates/installation.log")));
    } catch (...) {
        // Nothing was handed over: no start-up is to reopen the project, and the installer that
        // failed is not kept.
        downloaded_.reset();
        settings.remove(u8(RESUME_KEY));
        settings.sync();
        QFile::remove(installer);
        host_.show_update_error(std::current_exception());
        return;
    }
    downloaded_.reset();
    release_.reset();
    timer_->stop();
    host_.close_for_update();
}

void UpdateController::shutdown() {
    if (timer_)
        timer_->stop();
    if (!checker_)
        return;
    // Its result is dropped, and its request given up rather than left to run into the network
    // time-outs, which a chain of redirects multiplies.
    disconnect(checker_, &CheckThread::completed, this, nullptr);
    checker_->requestInterruption();
    checker_->wait();
    checker_ = nullptr;
}

} // namespace vesk
