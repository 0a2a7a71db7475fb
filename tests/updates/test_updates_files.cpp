// Installer files on disk: the size and digest check, and the hand-over to the installer.

#include "feed_fixture.h"
#include "updates/updates.h"

#include <QtTest>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vesk;

namespace {

// The QFile closes when it goes out of scope, so callers can open or run the file straight
// afterwards. A failed check in here leaves just this helper, and the calling test goes on.
void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Size and digest come from the same bytes, so a file with exactly these contents matches on both
// counts. The first field is a filler, as nothing in these tests downloads.
Package package_of(const QByteArray& bytes) {
    return Package{QStringLiteral("unused"), QString::fromLatin1(vesk::test::sha256_hex(bytes)),
                   bytes.size()};
}

} // namespace

class FilesTest final : public QObject {
    Q_OBJECT

private slots:
    // The size and digest_of columns stand apart from contents so that a row can describe one file
    // and put another on disk. An empty message means the file has to be accepted.
    void verify_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("digest_of");
        QTest::addColumn<QString>("message");
        // Spans several hash blocks.
        const QByteArray bytes = vesk::test::package_bytes(2 * HASH_BLOCK + 12345);
        const QString size =
            QStringLiteral("O tamanho do instalador não corresponde à versão publicada.");
        const QString digest = QStringLiteral("O instalador falhou na verificação de integridade.");
        QTest::newRow("matches") << bytes << qint64(bytes.size()) << bytes << QString();
        // Both size and digest are wrong here and in the next row; the expected message shows that
        // the size is judged first.
        QTest::newRow("one byte short")
            << bytes.chopped(1) << qint64(bytes.size()) << bytes << size;
        QTest::newRow("one byte long") << bytes + 'x' << qint64(bytes.size()) << bytes << size;
        QByteArray changed = bytes;
        // Flips one bit in the second hash block and keeps the length, so a check that hashed just
        // the first block would miss it.
        changed.data()[HASH_BLOCK + 7] ^= 0x20;
        QTest::newRow("one byte changed") << changed << qint64(bytes.size()) << bytes << digest;
    }
    void verify() {
        QFETCH(QByteArray, contents);
        QFETCH(qint64, size);
        QFETCH(QByteArray, digest_of);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.filePath("vesk-update-test.exe");
        write_file(path, contents);
        Package package = package_of(digest_of);
        package.size = size;
        try {
            verify_package(path, package);
            QVERIFY2(message.isEmpty(), "accepted");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(), message);
        }
    }

    // Only a regular file is ever opened. A link could point anywhere after the check and is
    // refused even to a matching file; a named pipe without a writer must not block the call.
    void not_a_regular_file_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symbolic link to a matching file") << "link";
        QTest::newRow("named pipe without a writer") << "pipe";
        QTest::newRow("folder") << "folder";
    }
    void not_a_regular_file() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QByteArray bytes = vesk::test::package_bytes(5000);
        // The link's target holds exactly the bytes the package describes, so neither its size nor
        // its digest can explain a refusal.
        write_file(dir.filePath("real.exe"), bytes);
        const QString path = dir.filePath("vesk-update-other.exe");
        if (kind == "link")
            QVERIFY(QFile::link(dir.filePath("real.exe"), path));
        else if (kind == "pipe")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QDir().mkdir(path));

        // A blocking open would hang the test itself, so the call runs on another thread and its
        // result comes back as text. The captured references stay valid because this function does
        // not return before that thread has ended.
        auto outcome = std::async(std::launch::async, [&] {
            try {
                verify_package(path, package_of(bytes));
                return QStringLiteral("accepted");
            } catch (const Error& e) {
                return e.message();
            }
        });
        // The future from std::async waits for its thread when destroyed, so returning with the
        // open still blocked would hang here all the same.
        if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Give the blocked open a writer so that the thread can end, then fail.
            const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK, opening a pipe for writing fails at once if no reader is there, so
            // this rescue cannot block in turn.
            if (writer >= 0)
                ::close(writer);
            outcome.wait();
            QFAIL("verify_package blocked on a file that is not a regular file");
        }
        QCOMPARE(outcome.get(),
                 QStringLiteral("O tamanho do instalador não corresponde à versão publicada."));
    }

    void missing_file() {
        QTemporaryDir dir;
        // A missing file has to surface as an OsError, not as the size mismatch that the other
        // unusable paths report.
        QVERIFY_THROWS_EXCEPTION(OsError,
                                 verify_package(dir.filePath("absent.exe"), package_of("x")));
    }

    void not_installed_here() { QVERIFY(!installed_directory()); }

    // A stand-in installer that records its arguments shows the exact command line; it has to
    // outlive the QProcess that started it.
    void installer_command_line() {
        QTemporaryDir dir;
        const QString installer = dir.filePath("vesk-update-abc123.exe");
        const QString record = dir.filePath("arguments");
        // "$@" keeps each argument whole and printf writes one per line. The list is built under a
        // .part name and then renamed, so once the record exists it is complete and the wait below
        // cannot lead to reading half of it.
        const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.toUtf8() +
                                  ".part'\nmv '" + record.toUtf8() + ".part' '" + record.toUtf8() +
                                  "'\n";
        write_file(installer, script);
        QVERIFY(QFile::setPermissions(installer,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The space in the folder name shows whether the path arrives as one argument: if it were
        // split, the record would have an extra line.
        const QString target = dir.filePath("Programas/VESK Vorovera");
        const QString receipt = dir.filePath("updates/installation.log");
        const std::int64_t pid = launch_installer(installer, package_of(script), target, receipt);
        QVERIFY(pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList arguments =
            QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(arguments, (QStringList{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
                                         "/CLOSEAPPLICATIONS", "/NOFORCECLOSEAPPLICATIONS",
                                         "/NORESTARTAPPLICATIONS", "/VESKUPDATE=1",
                                         "/DIR=" + QDir::toNativeSeparators(target),
                                         "/LOG=" + QDir::toNativeSeparators(receipt)}));
    }

    void installer_changed_after_download() {
        QTemporaryDir dir;
        const QString installer = dir.filePath("vesk-update-abc123.exe");
        const QByteArray script = "#!/bin/sh\ntouch '" + dir.filePath("started").toUtf8() + "'\n";
        write_file(installer, script);
        const Package package = package_of(script);
        // Swapping two letters keeps the length, so the size still agrees with the package and the
        // digest has to catch the change.
        write_file(installer, QByteArray(script).replace("touch", "tuoch"));
        QFile::setPermissions(installer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        try {
            launch_installer(installer, package, dir.filePath("target"), dir.filePath("log"));
            QFAIL("started");
        } catch (const ValidationError& e) {
            QCOMPARE(e.message(),
                     QStringLiteral("O instalador falhou na verificação de integridade."));
        }
    }
};

QTEST_GUILESS_MAIN(FilesTest)
#include "test_updates_files.moc"
