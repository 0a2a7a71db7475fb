// The update controller in a real window against the real HTTPS server of the feed tests on
// 127.0.0.1:443: what a check shows, results that wait for an idle window, the download as the
// window's job, the hand-over to an installer through a stand-in of the installer's platform,
// the start-up that reopens the project, and closing during a check that never gets an answer.
#include "window_fixture.h"

#include "app/application.h"
#include "window/main_window.h"
#include "audio/player.h"
#include "project/project.h"
#include "update_ui/update_controller.h"
#include "window/update_host.h"
#include "updates/updates.h"
#include "updates/feed_fixture.h"
#include "updates/loopback_server.h"
#include "support/u8.h"

#include <QAction>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QSslConfiguration>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>
#include <thread>

using namespace vesk;
using vesk::test::u8;
using vesk::test::LoopbackServer;
using vesk::test::Reply;
using vesk::test::SeenBox;

namespace {

const QByteArray FOLDER = "/downloads/apps/vesk-vorovera/";
const QByteArray FEED_PATH = FOLDER + "updates.json";
// The newest release of the sample feed and its installer.
const QString NEWEST = u8("1.10.0");
const QByteArray PACKAGE_PATH = FOLDER + "vesk-vorovera-1.10.0.exe";
const QString RESUME_KEY = u8("updates/resume_project");

Reply ok(const QByteArray& body) {
    Reply reply;
    reply.body = body;
    return reply;
}

enum class Offer { Older, Newer, NewerForWindows };

// The sample feed; or only its release older than the running version; or its newer releases
// for Windows alone.
QByteArray feed(Offer offer = Offer::Newer) {
    nlohmann::json payload = vesk::test::sample_payload();
    nlohmann::json kept = nlohmann::json::array();
    for (nlohmann::json release : payload["releases"]) {
        const bool older = release["version"] == "1.0.0";
        if (offer == Offer::Older && !older)
            continue;
        if (offer == Offer::NewerForWindows && !older)
            release["platforms"].erase("linux-x64");
        kept.push_back(release);
    }
    payload["releases"] = kept;
    return vesk::test::signed_feed(payload, vesk::test::FeedKey::from_seed(VESK_TEST_FEED_SEED));
}

// The desktop's handler of web addresses.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// The installer's platform for a copy that the installer registered in `folder`: nothing is run,
// the start is recorded with what the disk held at that moment.
class RegisteredCopy final : public InstallerPlatform {
public:
    explicit RegisteredCopy(QString folder) : folder_(std::move(folder)) {}

    std::optional<QString> registered_folder() const override { return folder_; }
    QString program_folder() const override { return folder_; }
    std::int64_t start_detached(const QString& program, const QStringList& arguments) override {
        started.append(program);
        last_arguments = arguments;
        if (on_start)
            on_start();
        if (!refusal.isEmpty())
            throw OsError(refusal);
        return 4242;
    }

    QStringList started;
    QStringList last_arguments;
    std::function<void()> on_start;
    QString refusal;

private:
    QString folder_;
};

enum class Work { Take, Playback, Dialog };
enum class DownloadEnd { NotFound, Corrupt, Cancelled };

} // namespace

Q_DECLARE_METATYPE(Work)
Q_DECLARE_METATYPE(Offer)
Q_DECLARE_METATYPE(DownloadEnd)

class UpdateControllerTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    std::unique_ptr<LoopbackServer> server;
    UrlCatcher urls;
    QTemporaryDir program_dir;
    std::unique_ptr<RegisteredCopy> registered;

    UpdateController& updater() { return window->updater(); }

    int requests_for(const QByteArray& path) const {
        int count = 0;
        for (const auto& request : server->requests())
            count += request.target == path;
        return count;
    }

    // Starts a check and waits until its result has been handled.
    void check(bool manual) {
        updater().check(manual);
        QTRY_VERIFY_WITH_TIMEOUT(!updater().checker(), 10000);
    }

    // Runs the installer's platform of a registered copy for the rest of the test.
    RegisteredCopy& register_copy() {
        registered = std::make_unique<RegisteredCopy>(program_dir.path());
        set_installer_platform(registered.get());
        return *registered;
    }

    QStringList downloads() const {
        return QDir(dir->filePath("updates"))
            .entryList({QStringLiteral("vesk-update-*.exe")}, QDir::Files);
    }

private slots:
    void initTestCase() {
        server = std::make_unique<LoopbackServer>();
        QString error;
        if (!server->listen(error))
            QSKIP(qPrintable(u8("127.0.0.1:443 cannot be bound (%1); the update tests need root "
                                "or CAP_NET_BIND_SERVICE")
                                 .arg(error)));
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(server->authority());
        QSslConfiguration::setDefaultConfiguration(trusting);
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "open");
    }

    void cleanupTestCase() {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        server.reset();
    }

    void init() {
        server->reset();
        urls.opened.clear();
        layer->set_devices({{u8("Microfone de teste"), 0, 2, 0}, {u8("Saída de teste"), 0, 0, 2}},
                           {{u8("Teste")}}, {0, 1});
        open();
        window->commands().bench.free_space = ([](const QString&) { return std::int64_t(1) << 40; });
    }

    void cleanup() {
        close();
        set_installer_platform(nullptr);
        registered.reset();
    }

    // A developer's build never checks on its own, however long it runs; a packaged one does.
    // The entries are there, after the help menu's own.
    void menu_entries_and_schedule() {
        QMenu* last = window->menuBar()->actions().last()->menu();
        QCOMPARE(last->title().remove(u'&'), u8("Ajuda"));
        QStringList texts;
        for (QAction* action : last->actions())
            texts.append(action->isSeparator() ? u8("—") : plain_text(action->text()));
        QCOMPARE(texts, (QStringList{u8("Guia rápido"), u8("Sobre e componentes"), u8("—"),
                                     u8("Verificar atualizações…"), u8("Atualizar automaticamente"),
                                     u8("O que mudou nesta versão")}));
        QCOMPARE(updater().check_action(), last->actions().at(3));
        QVERIFY(updater().auto_action()->isCheckable());
        QVERIFY(updater().timer()->isActive());
        QCOMPARE(updater().timer()->interval(), 5000);

        server->route(FEED_PATH, ok(feed(Offer::Newer)));
        double now = 0;
        updater().set_clock([&now] { return now; });
        now = 1e6;
        updater().tick();
        const bool packaged = UpdateController::packaged_schedule();
        QCOMPARE(bool(updater().checker()), packaged);
        QTRY_VERIFY_WITH_TIMEOUT(!updater().checker(), 10000);
        QCOMPARE(server->requests().size(), packaged ? 1 : 0);

        last->actions().at(5)->trigger();
        QCOMPARE(urls.opened, QList<QUrl>{QUrl(QString::fromLatin1(RELEASES_PAGE))});
    }

    void periodic_check_data() {
        QTest::addColumn<bool>("failed_download");
        QTest::newRow("nothing found before") << false;
        QTest::newRow("after a failed download") << true;
    }

    // Its 6-hour rule in a build that checks on its own, measured from the latest check. A
    // version whose download failed does not stop the periodic checks that may find a newer one.
    void periodic_check() {
        QFETCH(bool, failed_download);
        // A second controller over the same window, as a packaged build has it.
        WindowUpdateHost host(*window, window->commands());
        UpdateController scheduled(host, true);
        double now = 100;
        scheduled.set_clock([&now] { return now; });
        int feeds = 0;
        if (failed_download) {
            register_copy();
            server->route(FEED_PATH, ok(feed(Offer::Newer)));
            test::ModalDriver modals;
            scheduled.check(true);
            QTRY_VERIFY_WITH_TIMEOUT(!scheduled.checker(), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(requests_for(PACKAGE_PATH) == 1, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!window->jobs().running(), 10000);
            QTRY_COMPARE(modals.seen(), 1); // the package was not found
            QCOMPARE(scheduled.failed_version(), std::optional<QString>(NEWEST));
            feeds = 1;
        } else {
            server->route(FEED_PATH, ok(feed(Offer::Older)));
        }
        now += 21600;
        scheduled.tick();
        QVERIFY(!scheduled.checker());
        now += 1;
        {
            test::ModalDriver modals;
            scheduled.tick();
            QVERIFY(scheduled.checker());
            QTRY_VERIFY_WITH_TIMEOUT(!scheduled.checker(), 10000);
            QCOMPARE(modals.seen(), 0);
        }
        QCOMPARE(requests_for(FEED_PATH), feeds + 1);
        QCOMPARE(requests_for(PACKAGE_PATH), feeds);
        QCOMPARE(scheduled.last_check(), 21701.0);

        // Not with automatic off.
        scheduled.auto_action()->setChecked(false);
        now += 30000;
        scheduled.tick();
        QVERIFY(!scheduled.checker());
        QCOMPARE(requests_for(FEED_PATH), feeds + 1);
    }

    void automatic_setting_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("on");
        QTest::newRow("missing") << QVariant() << true;
        QTest::newRow("true") << QVariant(u8("true")) << true;
        QTest::newRow("TRUE") << QVariant(u8("TRUE")) << true;
        QTest::newRow("True") << QVariant(u8("True")) << true;
        QTest::newRow("boolean true") << QVariant(true) << true;
        QTest::newRow("boolean false") << QVariant(false) << false;
        QTest::newRow("false") << QVariant(u8("false")) << false;
        QTest::newRow("1") << QVariant(u8("1")) << false;
        QTest::newRow("yes") << QVariant(u8("yes")) << false;
        QTest::newRow("empty") << QVariant(u8("")) << false;
    }

    // Through the settings' storage, as the next start reads it; toggling writes it.
    void automatic_setting() {
        QFETCH(QVariant, stored);
        QFETCH(bool, on);
        close();
        {
            QSettings settings(u8("VESK"), u8("Vorovera"));
            settings.clear();
            if (stored.isValid())
                settings.setValue(u8("updates/automatic"), stored);
        }
        dir = std::make_unique<QTemporaryDir>();
        window = std::make_unique<MainWindow>(dir->path());
        QCOMPARE(updater().auto_action()->isChecked(), on);
        QCOMPARE(updater().automatic(), on);

        updater().auto_action()->setChecked(!on);
        window->settings().sync();
        QCOMPARE(QSettings(u8("VESK"), u8("Vorovera")).value(u8("updates/automatic")).toString(),
                 on ? u8("false") : u8("true"));
    }

    void check_outcome_data() {
        QTest::addColumn<bool>("manual");
        QTest::addColumn<Offer>("offer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("opens_page");
        const QString latest = u8("Você está na versão mais recente: 1.1.0");
        QTest::newRow("manual, nothing newer")
            << true << Offer::Older << u8("Atualizações") << latest << false;
        QTest::newRow("manual, newer for Windows only")
            << true << Offer::NewerForWindows << u8("Atualizações") << latest << false;
        QTest::newRow("manual, newer for this platform")
            << true << Offer::Newer << u8("Nova versão disponível")
            << u8("A versão 1.10.0 está disponível. Instale pelo site oficial para habilitar as "
                  "atualizações automáticas no Windows.")
            << true;
        QTest::newRow("automatic, nothing newer")
            << false << Offer::Older << QString() << QString() << false;
        QTest::newRow("automatic, newer for this platform")
            << false << Offer::Newer << QString() << QString() << false;
    }

    // On Linux the feed is asked for "linux-x64"; no copy here is registered by an installer.
    void check_outcome() {
        QFETCH(bool, manual);
        QFETCH(Offer, offer);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, opens_page);
        server->route(FEED_PATH, ok(feed(offer)));
        SeenBox seen;
        test::ModalDriver modals;
        modals.then(test::note(seen));
        check(manual);
        QCOMPARE(requests_for(FEED_PATH), 1);
        QCOMPARE(seen.title, title);
        QCOMPARE(seen.text, text);
        QCOMPARE(modals.seen(), title.isEmpty() ? 0 : 1);
        QCOMPARE(urls.opened.isEmpty(), !opens_page);
        if (opens_page)
            QCOMPARE(urls.opened, QList<QUrl>{QUrl(QString::fromLatin1(RELEASES_PAGE))});
        QCOMPARE(updater().release().has_value(), offer == Offer::Newer);
        QVERIFY(updater().check_action()->isEnabled());
        QVERIFY(downloads().isEmpty());
    }

    void failed_check_data() {
        QTest::addColumn<bool>("manual");
        QTest::newRow("manual") << true;
        QTest::newRow("automatic") << false;
    }

    // Only a manual check tells of a failure, with the server's answer in the message.
    void failed_check() {
        QFETCH(bool, manual);
        Reply refused;
        refused.status = 503;
        refused.reason = "Service Unavailable";
        server->route(FEED_PATH, refused);
        SeenBox seen;
        test::ModalDriver modals;
        modals.then(test::note(seen));
        check(manual);
        QCOMPARE(modals.seen(), manual ? 1 : 0);
        if (manual)
            QCOMPARE(seen.text, u8("Não foi possível consultar atualizações. Sua gravação continua "
                                   "disponível.\nO servidor de atualizações respondeu com o erro "
                                   "HTTP 503 Service Unavailable.\nConfira a conexão com a "
                                   "internet e tente de novo mais tarde."));
        QVERIFY(!updater().release());
    }

    void result_waits_for_idle_data() {
        QTest::addColumn<Work>("work");
        QTest::newRow("during a take") << Work::Take;
        QTest::newRow("during playback") << Work::Playback;
        QTest::newRow("while a dialog is open") << Work::Dialog;
    }

    // A result that arrives while the user works is shown at the first idle tick after the work
    // ends, not before; a manual check asked for meanwhile only says why it cannot run.
    void result_waits_for_idle() {
        QFETCH(Work, work);
        server->route(FEED_PATH, ok(feed(Offer::Older)));
        const std::string track = window->project()->state()["tracks"][0]["id"].get<std::string>();
        test::add_source_clip(*window->project(), track, 0, 48000, 0.5f);
        window->view().refresh();
        SeenBox seen;
        test::ModalDriver modals;
        // The user's own dialog is left to the test to close.
        const int own = work == Work::Dialog ? 1 : 0;
        if (own)
            modals.then([](QWidget*) {});
        modals.then(test::note(seen));
        QDialog dialog(window.get());

        // The work begins before control returns to the event loop, so before the check's
        // result can arrive.
        updater().check(true);
        QVERIFY(updater().checker());
        switch (work) {
        case Work::Take:
            window->run(Command::Record);
            QVERIFY(window->transport().recorder());
            break;
        case Work::Playback:
            layer->set_write_limit(1);
            window->run(Command::Play);
            QVERIFY(window->view().playing());
            break;
        case Work::Dialog:
            dialog.setModal(true);
            dialog.show();
            break;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!updater().checker(), 10000);
        QVERIFY(updater().has_pending_check());
        updater().tick();
        QVERIFY(updater().has_pending_check());
        if (work == Work::Take) {
            updater().check(true);
            QVERIFY(!updater().checker());
            QCOMPARE(window->statusBar()->currentMessage(),
                     u8("Aguarde terminar a gravação ou operação para verificar atualizações."));
        }
        QCOMPARE(requests_for(FEED_PATH), 1);

        switch (work) {
        case Work::Take:
            window->run(Command::Stop);
            QVERIFY(!window->transport().recorder());
            break;
        case Work::Playback:
            release_on_stop([this] { window->commands().transport.stop_playback(); });
            QVERIFY(!window->view().playing());
            break;
        case Work::Dialog:
            dialog.close();
            break;
        }
        QTest::qWait(50);
        QCOMPARE(modals.seen(), own);
        updater().tick();
        QVERIFY(!updater().has_pending_check());
        QTRY_COMPARE(modals.seen(), own + 1);
        QCOMPARE(seen.text, u8("Você está na versão mais recente: 1.1.0"));
    }

    // With the entry unticked nothing checks on its own; a manual check still downloads.
    void automatic_off() {
        RegisteredCopy& copy = register_copy();
        server->route(FEED_PATH, ok(feed(Offer::Newer)));
        server->route(PACKAGE_PATH, ok(vesk::test::package_bytes(1000)));
        updater().auto_action()->setChecked(false);
        double now = 0;
        updater().set_clock([&now] { return now; });
        now = 1e6;
        updater().check(false);
        QVERIFY(!updater().checker());
        updater().tick();
        QCOMPARE(server->requests().size(), 0);

        window->show();
        check(true);
        QTRY_VERIFY_WITH_TIMEOUT(!copy.started.isEmpty(), 10000);
        QCOMPARE(requests_for(PACKAGE_PATH), 1);
    }

    void download_not_repeated_data() {
        QTest::addColumn<DownloadEnd>("end");
        QTest::addColumn<bool>("reported");
        QTest::newRow("not found") << DownloadEnd::NotFound << true;
        QTest::newRow("fails its check") << DownloadEnd::Corrupt << true;
        QTest::newRow("cancelled") << DownloadEnd::Cancelled << false;
    }

    // A download that failed or was cancelled is not tried again by the scheduler; a manual
    // check tries it again. Nothing is left in the download folder.
    void download_not_repeated() {
        QFETCH(DownloadEnd, end);
        QFETCH(bool, reported);
        register_copy();
        server->route(FEED_PATH, ok(feed(Offer::Newer)));
        Reply package;
        switch (end) {
        case DownloadEnd::NotFound:
            package.status = 404;
            package.reason = "Not Found";
            break;
        case DownloadEnd::Corrupt:
            package.body = vesk::test::package_bytes(1000);
            package.body[500] = char(package.body[500] ^ 1);
            break;
        case DownloadEnd::Cancelled:
            // Half the installer, then silence: only the cancel button ends the wait.
            package.body = vesk::test::package_bytes(500);
            package.content_length = 1000;
            package.stall = true;
            break;
        }
        server->route(PACKAGE_PATH, package);

        for (int attempt = 1; attempt <= 2; ++attempt) {
            SeenBox seen;
            test::ModalDriver modals;
            modals.then(test::note(seen));
            check(true);
            QTRY_VERIFY_WITH_TIMEOUT(requests_for(PACKAGE_PATH) == attempt, 10000);
            if (end == DownloadEnd::Cancelled) {
                QVERIFY(window->jobs().running());
                QElapsedTimer clock;
                clock.start();
                window->jobs().cancel();
                QTRY_VERIFY_WITH_TIMEOUT(!window->jobs().running(), 5000);
                QVERIFY2(clock.elapsed() < 2000, "the cancel waited for the network time-out");
            }
            QTRY_VERIFY_WITH_TIMEOUT(!window->jobs().running(), 10000);
            QTRY_COMPARE(modals.seen(), reported ? 1 : 0);
            if (reported)
                QCOMPARE(seen.title, u8("Vamos resolver isso"));
            QCOMPARE(updater().failed_version(), std::optional<QString>(NEWEST));
            QVERIFY(!updater().downloaded());
            QVERIFY(downloads().isEmpty());
            for (int tick = 0; tick < 3; ++tick)
                updater().tick();
            updater().check(false);
            QTRY_VERIFY_WITH_TIMEOUT(!updater().checker(), 10000);
            QCOMPARE(requests_for(PACKAGE_PATH), attempt);
            QVERIFY(!window->jobs().running());
        }
        QVERIFY(registered->started.isEmpty());
    }

    void hand_over_data() {
        QTest::addColumn<QString>("refusal");
        QTest::newRow("the installer starts") << QString();
        QTest::newRow("the installer cannot start") << u8("Falha simulada ao iniciar");
    }

    // A manual check on a registered copy downloads and hands over at once: the project is saved
    // and checkpointed and remembered before the installer starts, then the window closes. When
    // the installer cannot start, the error is shown and the window stays as it was.
    void hand_over() {
        QFETCH(QString, refusal);
        RegisteredCopy& copy = register_copy();
        copy.refusal = refusal;
        const QByteArray installer = vesk::test::package_bytes(1000);
        server->route(FEED_PATH, ok(feed(Offer::Newer)));
        server->route(PACKAGE_PATH, ok(installer));
        window->show();
        const QString path = window->project()->path();
        // Not saved yet: the hand-over saves it.
        window->project()->state()["title"] = "Antes da atualização";

        QTemporaryDir seen_dir;
        QString remembered;
        std::optional<QString> title_on_disk;
        QByteArray started_bytes;
        copy.on_start = [&] {
            remembered = QSettings(u8("VESK"), u8("Vorovera")).value(RESUME_KEY).toString();
            // The file alone, without its write-ahead log, holds the project.
            const QString alone = seen_dir.filePath("alone.vesk");
            QFile::copy(path, alone);
            title_on_disk = read_title(alone);
            QFile file(copy.started.last());
            if (file.open(QIODevice::ReadOnly))
                started_bytes = file.readAll();
        };

        SeenBox seen;
        test::ModalDriver modals;
        modals.then(test::note(seen));
        check(true);
        QTRY_VERIFY_WITH_TIMEOUT(!copy.started.isEmpty(), 10000);
        QCOMPARE(copy.started.size(), 1);
        QCOMPARE(remembered, path);
        QCOMPARE(title_on_disk, std::optional<QString>(u8("Antes da atualização")));
        QCOMPARE(started_bytes, installer);
        QCOMPARE(QFileInfo(copy.started.last()).absolutePath(), dir->filePath("updates"));
        QCOMPARE(copy.last_arguments.mid(8),
                 (QStringList{u8("/DIR=") + QDir::toNativeSeparators(
                                                QFileInfo(program_dir.path()).canonicalFilePath()),
                              u8("/LOG=") + QDir::toNativeSeparators(
                                                dir->filePath("updates/installation.log"))}));
        QVERIFY(!updater().downloaded());

        if (refusal.isEmpty()) {
            QTRY_VERIFY(!window->isVisible());
            QVERIFY(!updater().release());
            QVERIFY(!updater().timer()->isActive());
            QCOMPARE(modals.seen(), 0);
            QCOMPARE(QSettings(u8("VESK"), u8("Vorovera")).value(RESUME_KEY).toString(), path);
            return;
        }
        QTRY_COMPARE(modals.seen(), 1);
        QCOMPARE(seen.title, u8("Vamos resolver isso"));
        QCOMPARE(seen.details, refusal);
        QVERIFY(window->isVisible());
        QCOMPARE(window->project()->path(), path);
        QVERIFY(!QSettings(u8("VESK"), u8("Vorovera")).contains(RESUME_KEY));
        QVERIFY(downloads().isEmpty());
        // Not tried again on its own.
        updater().tick();
        QCOMPARE(requests_for(PACKAGE_PATH), 1);
        QCOMPARE(copy.started.size(), 1);
    }

    void resume_after_update_data() {
        QTest::addColumn<QString>("remembered"); // "saved", "missing", "damaged" or empty
        QTest::addColumn<bool>("flag");
        QTest::addColumn<bool>("reopened");
        QTest::addColumn<bool>("forgotten");
        QTest::addColumn<QString>("warning");
        QTest::newRow("the saved project") << u8("saved") << true << true << true << QString();
        QTest::newRow("without the flag") << u8("saved") << false << false << false << QString();
        QTest::newRow("a missing file") << u8("missing") << true << false << false << QString();
        QTest::newRow("nothing remembered") << QString() << true << false << false << QString();
        QTest::newRow("a file that is no project")
            << u8("damaged") << true << false << false << u8("Retomar trabalho");
    }

    // The next start with "--resume-update" reopens the remembered project and forgets it.
    void resume_after_update() {
        QFETCH(QString, remembered);
        QFETCH(bool, flag);
        QFETCH(bool, reopened);
        QFETCH(bool, forgotten);
        QFETCH(QString, warning);
        // Beside the sessions: the folder outlives the window that locks the project.
        const QDir elsewhere(dir->filePath("elsewhere"));
        QVERIFY(elsewhere.mkpath("."));
        QString path;
        if (remembered == u8("saved")) {
            path = elsewhere.filePath(u8("antes.vesk"));
            Project(path).close();
        } else if (remembered == u8("missing")) {
            path = elsewhere.filePath(u8("sumiu.vesk"));
        } else if (remembered == u8("damaged")) {
            path = elsewhere.filePath(u8("estragado.vesk"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("isto não é um projeto");
        }
        if (!remembered.isEmpty())
            window->settings().setValue(RESUME_KEY, path);
        const QString session = window->project()->path();

        SeenBox seen;
        test::ModalDriver modals;
        modals.then(test::note(seen));
        QStringList arguments{u8("vesk-vorovera")};
        if (flag)
            arguments.append(u8("--resume-update"));
        resume_update(*window, arguments);
        QCOMPARE(window->project()->path(), reopened ? path : session);
        QCOMPARE(window->settings().contains(RESUME_KEY), !remembered.isEmpty() && !forgotten);
        QCOMPARE(seen.title, warning);
    }

    // The button is off while a check runs, and the check itself refuses a second one.
    void second_press_while_checking() {
        Reply silent;
        silent.silent = true;
        server->route(FEED_PATH, silent);
        updater().check_action()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(requests_for(FEED_PATH) == 1, 10000);
        QVERIFY(!updater().check_action()->isEnabled());
        CheckThread* running = updater().checker();
        updater().check_action()->trigger();
        updater().check(true);
        QCOMPARE(updater().checker(), running);
        QTest::qWait(300);
        QCOMPARE(server->connections(), 1);
        updater().shutdown();
    }

    // Closing while the server never answers gives the check up at once and drops its result.
    void closing_during_a_stalled_check() {
        Reply silent;
        silent.silent = true;
        server->route(FEED_PATH, silent);
        window->show();
        test::ModalDriver modals;
        updater().check(true);
        QTRY_VERIFY_WITH_TIMEOUT(requests_for(FEED_PATH) == 1, 10000);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(window->close());
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!updater().checker());
        QTest::qWait(200);
        QCOMPARE(modals.seen(), 0);
        QVERIFY(!updater().has_pending_check());
    }
};

VESK_WINDOW_TEST_MAIN(UpdateControllerTest)

#include "test_update_controller.moc"
