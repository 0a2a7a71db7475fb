// Installer handling at package scale: hashing against sha256sum, and a download from a local
// HTTPS server (openssl s_server) against curl. Peak memory must not grow with the package size.
#include "harness.h"
#include "updates/updates.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QThread>

#include <cstdio>

using namespace vesk;
using namespace vesk::bench;

namespace {

// Set once by main before either benchmark runs; the packages, certificate, downloads and curl's
// copy go under it.
QString work;
constexpr qint64 MIB = 1024 * 1024;

// Writes `size` bytes in 1 MiB pieces, so that making the file costs no memory.
Package write_package(const QString& path, qint64 size, const QByteArray& head = {}) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    // The head goes in before hashing starts and is not counted in the size, so the returned
    // package describes only the body, which is what a client keeps once the HTTP headers are
    // read.
    file.write(head);
    QByteArray block(MIB, Qt::Uninitialized);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Whole blocks only, so `size` has to be a multiple of 1 MiB for the file to match the size
    // returned: 32 MiB takes 32 turns.
    for (qint64 done = 0; done < size; done += block.size()) {
        // One byte in 64 is changed, enough to make neighbouring blocks differ at little cost:
        // block 0 gets 0, 64, 128, 192 and so on, block 1 gets 1, 65, 129, 193.
        for (qsizetype i = 0; i < block.size(); i += 64)
            block[i] = char(done / MIB + i);
        file.write(block);
        hash.addData(block);
    }
    // The address stays empty: bench_verify needs none, and bench_download fills it in afterwards.
    return Package{QString(), QString::fromLatin1(hash.result().toHex()), size};
}

void bench_verify() {
    for (const qint64 size : {32 * MIB, 256 * MIB}) {
        const QString path = QDir(work).filePath("vesk-update-bench.exe");
        const Package package = write_package(path, size);
        // Read after the package is written, so that making the file does not count as growth.
        const long long before = peak_rss_bytes();
        alternate(("verify_package " + std::to_string(size / MIB) + " MiB vs sha256sum").c_str(), 3,
                  [&] { return best_seconds([&] { verify_package(path, package); }, 1); },
                  [&] {
                      return command_seconds({"sha256sum", path}, 1);
                  },
                  "<= 1.5");
        // 16384 KiB is 16 MiB, half the smaller package: holding even that one whole in memory
        // would miss the target.
        std::printf("%-58s %lld KiB  (target: < 16384, not growing with the size)\n",
                    "  peak memory growth", (peak_rss_bytes() - before) / 1024);
        QFile::remove(path);
    }
}

// Tries to bind the port and lets it go again on return. False means either that this user may not
// bind it or that something already listens there; bench_download relies on the first meaning
// before starting its server and on the second while waiting for it.
bool port_443_free() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 443);
}

void bench_download() {
    if (!port_443_free()) {
        std::printf("download: skipped, 127.0.0.1:443 cannot be bound (needs root)\n");
        return;
    }
    const QString site = QDir(work).filePath("site");
    // Mirrors the path in the package's URL, because the server maps request paths to files under
    // its working directory.
    const QString folder = site + "/downloads/apps/vesk-vorovera";
    QDir().mkpath(folder);
    const QString cert = QDir(work).filePath("localhost.pem");
    const QString key = QDir(work).filePath("localhost.key");
    // A self-signed certificate valid for one day. Clients match the host name against
    // subjectAltName, so the common name alone would not do. A negative time means the command
    // failed.
    if (command_seconds({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                         "-days", "1", "-subj", "/CN=localhost", "-addext",
                         "subjectAltName=DNS:localhost"},
                        1) < 0) {
        std::printf("download: skipped, openssl could not make a certificate\n");
        return;
    }
    // download_release takes no certificate, so the trust is added to the process-wide default,
    // which must happen before the first download; curl is given the same file by --cacert.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(cert));
    QSslConfiguration::setDefaultConfiguration(tls);

    for (const qint64 size : {32 * MIB, 256 * MIB}) {
        // s_server -HTTP serves each file as a complete response, headers included.
        const QByteArray head = "HTTP/1.0 200 ok\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Length: " +
                                QByteArray::number(size) + "\r\n\r\n";
        Package package = write_package(folder + "/vesk.exe", size, head);
        package.url = QString::fromLatin1(ORIGIN) + "/downloads/apps/vesk-vorovera/vesk.exe";
        QProcess server;
        server.setWorkingDirectory(site);
        // Output left on QProcess's pipes would be buffered in this process and could count in the
        // peak memory measured below.
        server.setStandardOutputFile(QProcess::nullDevice());
        server.setStandardErrorFile(QProcess::nullDevice());
        server.start("openssl",
                     {"s_server", "-accept", "443", "-HTTP", "-quiet", "-cert", cert, "-key", key});
        server.waitForStarted();
        // The port stops being free once the server listens. The wait is at most 50 pauses of 100
        // ms, five seconds.
        for (int i = 0; i < 50 && port_443_free(); ++i)
            QThread::msleep(100);

        Release release;
        release.version = "9.9.9";
        release.platforms["windows-x64"] = package;
        const QString updates = QDir(work).filePath("updates");
        const long long before = peak_rss_bytes();
        const QString copy = QDir(work).filePath("curl.out");
        // Ours forces the file to disk and checks its hash; the peer does the same in
        // three steps: curl, sha256sum, then sync of the file.
        const auto figure = [&](const char* suffix) {
            alternate(("download_release " + std::to_string(size / MIB) +
                       " MiB vs curl + sha256sum + sync" + suffix)
                          .c_str(),
                      3,
                      [&] {
                          std::atomic<bool> cancel{false};
                          QElapsedTimer t;
                          t.start();
                          try {
                              // The downloaded file is removed at once, so that each run starts
                              // without the previous one's result.
                              QFile::remove(download_release(release, updates, cancel, {}));
                          } catch (const Error& e) {
                              std::printf("download failed: %s\n", e.what());
                              // A negative time marks a failed run, as command_seconds does for
                              // the peer.
                              return -1.0;
                          }
                          return double(t.nsecsElapsed()) / 1e9;
                      },
                      [&] {
                          QElapsedTimer t;
                          t.start();
                          // One timer covers all three steps, and a failing step skips the rest.
                          // With -f, curl reports an HTTP error as a failure instead of saving the
                          // error page as the package.
                          const bool ok = command_seconds({"curl", "-sf", "--cacert", cert, "-o",
                                                           copy, package.url},
                                                          1) >= 0 &&
                                          command_seconds({"sha256sum", copy}, 1) >= 0 &&
                                          command_seconds({"sync", copy}, 1) >= 0;
                          const double seconds = double(t.nsecsElapsed()) / 1e9;
                          QFile::remove(copy);
                          return ok ? seconds : -1.0;
                      },
                      "<= 1.2");
        };
        figure("");
        // Printed before the loaded runs, so it covers only the quiet ones.
        std::printf("%-58s %lld KiB  (target: < 16384, not growing with the size)\n",
                    "  peak memory growth", (peak_rss_bytes() - before) / 1024);
        if (size == 256 * MIB) {
            // Lives until the end of this block, around the second figure only.
            const Load load(work);
            figure(", under load");
        }
        // The server does not end by itself, and port 443 has to be free again before the next
        // size starts its own.
        server.kill();
        server.waitForFinished();
        QFile::remove(folder + "/vesk.exe");
    }
}

} // namespace

int main(int argc, char** argv) {
    // QProcess and Qt's networking need an application object, so it comes before both benchmarks.
    QCoreApplication app(argc, argv);
    work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    bench_verify();
    bench_download();
    return 0;
}
