#include "window_fixture.h"

#include "fixtures.h"
#include "audio/player.h"
#include "style/theme.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

namespace vesk::test {

ModalDriver::ModalDriver() : timer_(new QTimer) {
    timer_->setInterval(10);
    QObject::connect(timer_, &QTimer::timeout, [this] { poll(); });
    timer_->start();
}

ModalDriver::~ModalDriver() {
    delete timer_;
}

ModalDriver& ModalDriver::then(std::function<void(QWidget*)> handler) {
    handlers_.push_back(std::move(handler));
    return *this;
}

void ModalDriver::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    // A job's progress dialog is the job's to close, not a question to answer.
    if (!modal || qobject_cast<QProgressDialog*>(modal))
        return;
    // Compared through guarded pointers: a new dialog may reuse a deleted one's address.
    for (const QPointer<QWidget>& seen : handled_)
        if (seen == modal)
            return;
    handled_.append(modal);
    ++seen_;
    if (handlers_.empty()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        return;
    }
    // Run outside this timer's slot: the handler may open a nested dialog of its own.
    QTimer::singleShot(0, modal, [this, modal, handler = std::move(handlers_.front())] {
        handler(modal);
        watch(modal);
    });
    handlers_.pop_front();
}

void ModalDriver::watch(QWidget* modal) {
    // A handler that failed a check leaves its dialog open: close it rather than hang.
    QTimer::singleShot(1000, [dialog = QPointer<QWidget>(modal)] {
        if (dialog && dialog->isVisible()) {
            if (auto* d = qobject_cast<QDialog*>(dialog.data()))
                d->reject();
            else
                dialog->close();
        }
    });
}

std::function<void(QWidget*)> note(SeenBox& seen) {
    return [&seen](QWidget* widget) {
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            seen = {box->windowTitle(), box->text(), box->detailedText()};
            box->accept();
        }
    };
}

std::function<void(QWidget*)> choose_file(const QString& name) {
    return [name](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit);
        edit->setText(name);
        static_cast<QDialog*>(dialog)->accept();
    };
}

WindowFixture::WindowFixture() : layer(TestLayer::install()) {}

void WindowFixture::open(bool own_ticks, const QString& subfolder) {
    QSettings(QStringLiteral("VESK"), QStringLiteral("Vorovera")).clear();
    for (auto refuse :
         {&TestLayer::set_refuse_settings, &TestLayer::set_refuse_open,
          &TestLayer::set_refuse_start, &TestLayer::set_refuse_stop, &TestLayer::set_fail_writes})
        (layer.get()->*refuse)({});
    layer->set_write_limit(-1);
    layer->set_hang_stop(false);
    dir = std::make_unique<QTemporaryDir>();
    window =
        std::make_unique<MainWindow>(subfolder.isEmpty() ? dir->path() : dir->filePath(subfolder));
    // Never shown, the window would not list them on its own.
    window->run(Command::RefreshDevices);
    if (own_ticks)
        window->timer()->stop();
}

void WindowFixture::close() {
    window.reset();
    dir.reset();
}

void WindowFixture::release_on_stop(const std::function<void()>& command) {
    const Player* player = window->transport().player();
    std::shared_ptr<TestStream> output = layer->last_stream();
    // The player lives until its thread has ended, which needs the release first.
    std::thread releaser([player, output] {
        while (!player->stop_requested())
            std::this_thread::yield();
        output->set_write_limit(-1);
    });
    command();
    releaser.join();
}

void scratch_home() {
    static QTemporaryDir home;
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    qputenv("XDG_RUNTIME_DIR", root + "/runtime");
    QDir().mkpath(home.path() + "/runtime");
    QFile::setPermissions(home.path() + "/runtime",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

int run_window_test(QObject& test, int argc, char** argv) {
    QApplication::setApplicationName(QStringLiteral("VESK Vorovera"));
    QApplication::setOrganizationName(QStringLiteral("VESK"));
    apply_theme(*qApp);
    return QTest::qExec(&test, argc, argv);
}

} // namespace vesk::test
