// The feed and the installer over real HTTPS: a server on 127.0.0.1:443 with a certificate for
// "localhost" from an authority that only this process trusts. The library under test is built
// with "localhost" as its update host. Every call runs on a worker thread, as in the program.

#include "feed_fixture.h"
#include "loopback_server.h"
#include "updates/updates.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QThread>

#include <sys/stat.h>

using namespace vesk;
using vesk::test::LoopbackServer;
using vesk::test::Reply;

namespace {

// The trailing slash matters, as names are appended to FOLDER directly. FEED_PATH is built from it
// during static initialisation, which runs in order of definition within a file, so FOLDER has to
// stay first.
const QByteArray FOLDER = "/downloads/apps/vesk-vorovera/";
const QByteArray FEED_PATH = FOLDER + "updates.json";
const QString ADDRESS_MESSAGE =
    QStringLiteral("O endereço da atualização não pertence ao canal oficial.");

// The kind starts as ok and changes when the body throws. The message stays empty for both ok and
// Cancelled, so a test that must tell these apart has to look at the kind.
struct Outcome {
    QString kind = QStringLiteral("ok"); // ok, Cancelled, ValidationError, Error
    QString message;
};

// Runs `body` on a thread of its own, with its own event dispatcher, and reports how it ended.
Outcome off_thread(const std::function<void()>& body) {
    // The test could not catch an exception thrown on the other thread, so the handled kinds are
    // turned into data here. ValidationError is caught ahead of Error so that the narrower kind is
    // recorded. wait() blocks until the body has ended, so the outcome and the variables the body
    // filled can then be read without a lock.
    Outcome outcome;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            body();
        } catch (const Cancelled&) {
            outcome.kind = QStringLiteral("Cancelled");
        } catch (const ValidationError& e) {
            outcome = {QStringLiteral("ValidationError"), e.message()};
        } catch (const Error& e) {
            outcome = {QStringLiteral("Error"), e.message()};
        }
    }));
    thread->start();
    thread->wait();
    return outcome;
}

Reply ok(const QByteArray& body) {
    Reply reply;
    reply.body = body;
    return reply;
}

QByteArray feed() {
    return vesk::test::signed_feed(vesk::test::sample_payload(),
                                   vesk::test::FeedKey::from_seed(VESK_TEST_FEED_SEED));
}

QStringList leftover_names(const QString& directory) {
    return QDir(directory).entryList({QStringLiteral("vesk-update-*.exe")}, QDir::Files);
}

} // namespace

// The tests share one server and one process-wide TLS default. initTestCase() sets both up, init()
// resets the server before each test function or data row, and a test that changes the default has
// to put it back before it can return.
class HttpsTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<LoopbackServer> server;
    // The default as it was before the test authority was added; untrusted_certificate() switches
    // back to it for one call.
    QSslConfiguration system_tls;

    QStringList requested() const {
        QStringList out;
        for (const auto& r : server->requests())
            out.append(QString::fromLatin1(r.target));
        return out;
    }

    // A release whose "windows-x64" package is served at FOLDER + name.
    static Release release_for(const QByteArray& name, const QByteArray& bytes) {
        // Size and digest describe the given bytes, not what the server sends, so a test can route
        // a different body under the same name and have it refused.
        Release release;
        release.version = QStringLiteral("1.2.0");
        release.platforms[QStringLiteral("windows-x64")] =
            Package{QString::fromLatin1(ORIGIN + FOLDER + name),
                    QString::fromLatin1(vesk::test::sha256_hex(bytes)), bytes.size()};
        return release;
    }

private slots:
    void initTestCase() {
        server = std::make_unique<LoopbackServer>();
        QString error;
        // A skip in initTestCase() skips every test function of the class, so a machine that may
        // not bind the port reports a skip and not a row of failures.
        if (!server->listen(error))
            QSKIP(qPrintable(QStringLiteral("127.0.0.1:443 cannot be bound (%1); the HTTPS tests "
                                            "need root or CAP_NET_BIND_SERVICE")
                                 .arg(error)));
        system_tls = QSslConfiguration::defaultConfiguration();
        // The authority is added to a copy of the system's settings. The copy has to become the
        // default because the tests hand check_release() and download_release() no TLS settings.
        QSslConfiguration trusting = system_tls;
        trusting.addCaCertificate(server->authority());
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    // The dot resets the pointer and destroys the server; the arrow in init() calls the server's
    // own reset() and keeps it. Checks such as exactly one request rely on starting each test from
    // a clean record.
    void cleanupTestCase() { server.reset(); }
    void init() { server->reset(); }

    void request_headers() {
        server->route(FEED_PATH, ok(feed()));
        std::optional<Release> found;
        QCOMPARE(off_thread([&] { found = check_release(); }).message, QString());
        QVERIFY(found);
        QCOMPARE(found->version, QStringLiteral("1.10.0"));

        const QList<vesk::test::Request> requests = server->requests();
        QCOMPARE(requests.size(), 1);
        const vesk::test::Request& r = requests[0];
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.target, FEED_PATH);
        // No port is expected because 443 is the default for https. The values are compared as a
        // list of one, so a header sent twice would fail too.
        QCOMPARE(r.values("Host"), QList<QByteArray>{"localhost"});
        QCOMPARE(r.values("User-Agent"), QList<QByteArray>{"VESK-Vorovera/1.1.0"});
        QCOMPARE(r.values("Cache-Control"), QList<QByteArray>{"no-cache"});
    }

    // Without the test's authority the same server is refused: certificates are checked.
    void untrusted_certificate() {
        server->route(FEED_PATH, ok(feed()));
        const QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(system_tls);
        const Outcome outcome = off_thread([] { check_release(); });
        // Restored before the checks: a failed QCOMPARE returns at once and would leave the later
        // tests without the test authority.
        QSslConfiguration::setDefaultConfiguration(trusting);
        QCOMPARE(outcome.kind, QStringLiteral("Error"));
        QVERIFY(server->requests().isEmpty());
    }

    void redirects_data() {
        // Each hop: "path -> Location"; FEED_PATH is the first, the feed is served at `served`.
        QTest::addColumn<QStringList>("hops");
        QTest::addColumn<QString>("served");
        QTest::addColumn<bool>("followed");
        QTest::addColumn<QStringList>("requests");
        const QString feed_path = QString::fromLatin1(FEED_PATH);
        const QString folder = QString::fromLatin1(FOLDER);
        const QString a = folder + "a/updates.json";
        const QString b = folder + "b/updates.json";
        QTest::newRow("relative, trusted")
            << QStringList{feed_path + " -> " + a} << a << true << QStringList{feed_path, a};
        // The second Location is relative to the page that sent it: from a/updates.json,
        // ../b/updates.json leads to b/updates.json in the same folder.
        QTest::newRow("absolute then relative, trusted")
            << QStringList{feed_path + " -> https://localhost" + a, a + " -> ../b/updates.json"}
            << b << true << QStringList{feed_path, a, b};
        // The server answers for any host name: had the client gone there, it would show.
        QTest::newRow("another host") << QStringList{feed_path + " -> https://127.0.0.1" + a} << a
                                      << false << QStringList{feed_path};
        // The first hop is allowed and fetched and the refusal comes at the second, so checking
        // just the first redirect would not be enough.
        QTest::newRow("another host at the second hop")
            << QStringList{feed_path + " -> " + a, a + " -> https://127.0.0.1" + b} << b << false
            << QStringList{feed_path, a};
        QTest::newRow("out of the folder")
            << QStringList{feed_path + " -> /downloads/apps/other/updates.json"}
            << "/downloads/apps/other/updates.json" << false << QStringList{feed_path};
        QTest::newRow("a query") << QStringList{feed_path + " -> " + a + "?x=1"} << a << false
                                 << QStringList{feed_path};
        // 443 is the port https uses anyway, so this leads to the same server and page, yet the
        // address is refused for naming it.
        QTest::newRow("a port") << QStringList{feed_path + " -> https://localhost:443" + a} << a
                                << false << QStringList{feed_path};
        QTest::newRow("down to http") << QStringList{feed_path + " -> http://localhost" + a} << a
                                      << false << QStringList{feed_path};
    }
    void redirects() {
        QFETCH(QStringList, hops);
        QFETCH(QString, served);
        QFETCH(bool, followed);
        QFETCH(QStringList, requests);
        for (const QString& hop : hops)
            server->route(hop.section(" -> ", 0, 0).toLatin1(),
                          Reply::redirect(hop.section(" -> ", 1).toLatin1()));
        // Routed for the refused rows too, so that a client that went on to the target would find
        // a good feed there and not a missing page.
        server->route(served.toLatin1(), ok(feed()));

        std::optional<Release> found;
        const Outcome outcome = off_thread([&] { found = check_release(); });
        if (followed) {
            QCOMPARE(outcome.message, QString());
            QVERIFY(found);
        } else {
            QCOMPARE(outcome.kind, QStringLiteral("ValidationError"));
            QCOMPARE(outcome.message, ADDRESS_MESSAGE);
        }
        QCOMPARE(requested(), requests);
        // Redirects answer with "Connection: close": one connection per request, none to a
        // refused target.
        QCOMPARE(server->connections(), requests.size());
    }

    void error_status_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("404") << 404 << QByteArray("Not Found");
        QTest::newRow("503") << 503 << QByteArray("Service Unavailable");
    }
    void error_status() {
        QFETCH(int, status);
        QFETCH(QByteArray, reason);
        // The body is not a feed, yet the message expected is about the status, so the status has
        // to be judged before the body.
        Reply reply = ok("<html>erro</html>");
        reply.status = status;
        reply.reason = reason;
        server->route(FEED_PATH, reply);
        const Outcome outcome = off_thread([] { check_release(); });
        QCOMPARE(outcome.kind, QStringLiteral("Error"));
        QCOMPARE(outcome.message,
                 QStringLiteral("O servidor de atualizações respondeu com o erro HTTP %1 %2.")
                     .arg(status)
                     .arg(QString::fromLatin1(reason)));
    }

    void oversized_feed() {
        server->route(FEED_PATH, ok(QByteArray(300000, ' ') + feed()));
        const Outcome outcome = off_thread([] { check_release(); });
        QCOMPARE(outcome.message, QStringLiteral("Lista de atualizações muito grande."));
    }

    void stalled_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("no answer at all") << false;
        QTest::newRow("body stops halfway") << true;
    }
    void stalled() {
        QFETCH(bool, answers);
        // At most 100 bytes are sent while 5000 are announced, so the client is left waiting for
        // the rest. In the silent row not even a header arrives.
        Reply reply = ok(feed().left(100));
        reply.silent = !answers;
        reply.stall = true;
        reply.content_length = 5000;
        server->route(FEED_PATH, reply);
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = off_thread([] { check_release(); });
        QCOMPARE(outcome.kind, QStringLiteral("Error"));
        QCOMPARE(outcome.message,
                 QStringLiteral("O servidor de atualizações não respondeu em 20 segundos."));
        // The lower bound allows for a timer that fires a little before 20 seconds; the upper one
        // fails if the limit is waited out twice. With two rows the test takes about 40 seconds.
        QVERIFY2(clock.elapsed() >= 19000 && clock.elapsed() < 40000,
                 qPrintable(QString::number(clock.elapsed())));
    }

    void download_data() {
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<qint64>("announced"); // Content-Length; -1 for the body's own
        QTest::addColumn<int>("cancel_at");    // a progress value that sets the flag; -1 for none
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        // Several download blocks and an odd tail.
        const QByteArray bytes = vesk::test::package_bytes(3 * DOWNLOAD_BLOCK + 4321);
        QTest::newRow("verified") << bytes << qint64(-1) << -1 << "ok" << QString();
        // The extra byte is followed by silence: only a download that stops at once ends fast.
        QTest::newRow("one byte longer than announced")
            << bytes + 'x' << qint64(bytes.size() + 1000000) << -1 << "ValidationError"
            << QStringLiteral("O instalador excede o tamanho publicado.");
        // Content-Length fits the shortened body, so as HTTP the transfer is complete; comparing
        // with the size in the release is what finds the missing 1000 bytes.
        QTest::newRow("short body")
            << bytes.chopped(1000) << qint64(-1) << -1 << "ValidationError"
            << QStringLiteral("O tamanho do instalador não corresponde à versão publicada.");
        QByteArray changed = bytes;
        // Changes the first byte of the second block and keeps the length, so the size check
        // passes and the digest has to catch it.
        changed.data()[DOWNLOAD_BLOCK] ^= 0x01;
        QTest::newRow("wrong digest")
            << changed << qint64(-1) << -1 << "ValidationError"
            << QStringLiteral("O instalador falhou na verificação de integridade.");
        QTest::newRow("cancelled after the first block")
            << bytes << qint64(-1) << 1 << "Cancelled" << QString();
        // Progress has already reached its end here, yet the cancellation must still win and leave
        // no file behind.
        QTest::newRow("cancelled at 100 %")
            << bytes << qint64(-1) << 100 << "Cancelled" << QString();
    }
    void download() {
        QFETCH(QByteArray, served);
        QFETCH(qint64, announced);
        QFETCH(int, cancel_at);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        // Must stay the same expression as in download_data(): the release is described by these
        // bytes, while the server sends the served column.
        const QByteArray bytes = vesk::test::package_bytes(3 * DOWNLOAD_BLOCK + 4321);
        Reply reply = ok(served);
        if (announced >= 0) {
            reply.content_length = announced;
            reply.stall = true;
        }
        server->route(FOLDER + "vesk-vorovera-1.2.0.exe", reply);
        QTemporaryDir data;
        const QString directory = data.filePath("updates");
        const Release release = release_for("vesk-vorovera-1.2.0.exe", bytes);

        std::atomic<bool> cancel{false};
        QList<int> progress;
        QString path;
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = off_thread([&] {
            path = download_release(release, directory, cancel, [&](int percent) {
                progress.append(percent);
                // Without the first condition, a cancel_at of -1 would cancel at the very first
                // report, since 0 >= -1.
                if (cancel_at >= 0 && percent >= cancel_at)
                    cancel = true;
            });
        });
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.message, message);
        // Below the 20 seconds that stalled() measures, so a row that ends by waiting for the
        // silent server fails.
        QVERIFY2(clock.elapsed() < 10000, "waited for the network time-out");
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(server->requests()[0].values("User-Agent"),
                 QList<QByteArray>{"VESK-Vorovera/1.1.0"});
        QVERIFY(!progress.isEmpty());
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        if (kind != u"ok") {
            QCOMPARE(leftover_names(directory), QStringList());
            return;
        }
        QCOMPARE(progress.last(), 100);
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(directory).absoluteFilePath());
        QVERIFY(QRegularExpression("^vesk-update-[^/]+\\.exe$")
                    .match(QFileInfo(path).fileName())
                    .hasMatch());
        QCOMPARE(leftover_names(directory), QStringList{QFileInfo(path).fileName()});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == bytes);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask drops the file type: a regular file's 0100600 becomes 0600, readable and
        // writable by the owner and not executable.
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
    }

    void leftovers() {
        const QByteArray bytes = vesk::test::package_bytes(1000);
        server->route(FOLDER + "vesk.exe", ok(bytes));
        QTemporaryDir data;
        const QString directory = data.filePath("updates");
        QVERIFY(QDir().mkpath(directory));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The second value is the age in days. Eight and six lie on either side of the age limit,
        // and other-eight.exe is old enough but has a name that the clean-up must leave alone.
        const QList<QPair<QString, int>> files{
            {"vesk-update-eight.exe", 8}, {"vesk-update-six.exe", 6}, {"other-eight.exe", 8}};
        for (const auto& [name, days] : files) {
            QFile file(QDir(directory).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("old");
            QVERIFY(file.flush()); // closing must not write, or the time would be now again
            QVERIFY(file.setFileTime(now.addDays(-days), QFileDevice::FileModificationTime));
        }
        std::atomic<bool> cancel{false};
        QString path;
        QCOMPARE(off_thread([&] {
                     path = download_release(release_for("vesk.exe", bytes), directory, cancel, {});
                 }).message,
                 QString());
        // Sorted, so the order does not depend on the file system. The new download is taken out
        // because its name varies, and vesk-update-eight.exe is the one that has to be gone.
        QStringList left = QDir(directory).entryList(QDir::Files, QDir::Name);
        left.removeOne(QFileInfo(path).fileName());
        QCOMPARE(left, (QStringList{"other-eight.exe", "vesk-update-six.exe"}));
    }

    // Checked before anything is created or requested.
    void untrusted_package_address() {
        QTemporaryDir data;
        const QString directory = data.filePath("updates");
        Release release = release_for("vesk.exe", "x");
        release.platforms["windows-x64"].url =
            QStringLiteral("https://127.0.0.1/downloads/apps/vesk-vorovera/vesk.exe");
        std::atomic<bool> cancel{false};
        const Outcome outcome =
            off_thread([&] { download_release(release, directory, cancel, {}); });
        QCOMPARE(outcome.message, ADDRESS_MESSAGE);
        QVERIFY(!QFileInfo::exists(directory));
        QCOMPARE(server->connections(), 0);
    }
};

QTEST_GUILESS_MAIN(HttpsTest)
#include "test_updates_https.moc"
