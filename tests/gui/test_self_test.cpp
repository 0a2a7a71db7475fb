// The runtime self-test, run as the installed program runs it: the real program with --self-test,
// offscreen, over a home of its own, with the real ffmpeg and the devices PortAudio finds. The
// report's exact text, the screenshot beside it, the failure report, and that neither the user's
// settings nor the data folder are touched.

#include "audio/backend.h"
#include "window/main_window.h"
#include "app/self_test.h"
#include "version.h"
#include "support/u8.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPalette>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using vesk::test::u8;

namespace {

// Every file and folder below `root` with its contents and modification time, apart from the
// caches that fontconfig and Qt keep for themselves.
QMap<QString, QString> tree(const QString& root) {
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (relative == u8(".cache") || relative.startsWith(u8(".cache/")))
            continue;
        const QFileInfo info(path);
        QString description = info.isDir() ? u8("folder") : u8("file");
        if (info.isFile()) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                description +=
                    u8(" ") + QString::fromLatin1(QCryptographicHash::hash(
                                                      file.readAll(), QCryptographicHash::Sha256)
                                                      .toHex());
            description += u8(" ") + info.lastModified().toString(Qt::ISODateWithMs);
        }
        entries.insert(relative, description);
    }
    return entries;
}

// Gives the user of `home` real settings and a project in the program's data folder.
void make_user_files(const QString& home) {
    QSettings settings(home + u8("/.config/VESK/Vorovera.conf"), QSettings::IniFormat);
    settings.setValue(u8("studio_mode"), u8("true"));
    settings.setValue(u8("recent"), QStringList{home + u8("/Aula.vesk")});
    settings.sync();
    const QString data = home + u8("/.local/share/VESK/VESK Vorovera");
    QVERIFY(QDir().mkpath(data));
    QFile project(data + u8("/Sessão-20250314-093005-3fa9c1.vesk"));
    QVERIFY(project.open(QIODevice::WriteOnly));
    project.write("not looked at by the self-test");
}

// The window's first size on the test's own screen, which the program's offscreen screen matches.
QSize initial_size() {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    return vesk::MainWindow::initial_placement(available).first.size();
}

struct Outcome {
    int status = -1;
    QByteArray error_output;
};

} // namespace

class SelfTestTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    QString file(const QString& name) const { return dir->filePath(name); }

    // The program's environment: its own home with the XDG folders at their usual places in it,
    // and its own temporary folder.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = file(u8("home"));
        env.insert(u8("HOME"), home);
        env.insert(u8("XDG_CONFIG_HOME"), home + u8("/.config"));
        env.insert(u8("XDG_DATA_HOME"), home + u8("/.local/share"));
        env.insert(u8("XDG_CACHE_HOME"), home + u8("/.cache"));
        env.insert(u8("XDG_RUNTIME_DIR"), file(u8("runtime")));
        env.insert(u8("TMPDIR"), file(u8("tmp")));
        env.insert(u8("QT_QPA_PLATFORM"), u8("offscreen"));
        return env;
    }

    Outcome run(const QStringList& arguments, const QProcessEnvironment& env) const {
        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(file(u8("work")));
        program.start(QStringLiteral(VESK_PROGRAM), arguments);
        if (!program.waitForFinished(120000) || program.exitStatus() != QProcess::NormalExit)
            return {};
        return {program.exitCode(), program.readAllStandardError()};
    }

    // Nothing of the program's own stays in its temporary folder: no "vesk-runtime-test-"
    // folder, no ffmpeg log.
    void verify_no_leftovers() const {
        QCOMPARE(
            QDir(file(u8("tmp")))
                .entryList({u8("vesk-*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
    }

private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        for (const char* folder : {"home", "tmp", "work", "runtime"})
            QVERIFY(QDir().mkpath(file(u8(folder))));
        QFile::setPermissions(file(u8("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void cleanup() { dir.reset(); }

    void success_data() {
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("screenshot");
        QTest::addColumn<bool>("user_files");
        QTest::newRow("json report, first run")
            << u8("relatorio.json") << u8("relatorio.png") << false;
        QTest::newRow("no extension, existing user")
            << u8("relatorio") << u8("relatorio.png") << true;
        QTest::newRow("missing folders")
            << u8("saída/a/b/relatorio.json") << u8("saída/a/b/relatorio.png") << true;
        QTest::newRow("dot in a folder only")
            << u8("execução.d/relatorio") << u8("execução.d/relatorio.png") << false;
    }
    void success() {
        QFETCH(QString, report);
        QFETCH(QString, screenshot);
        QFETCH(bool, user_files);
        const QString home = file(u8("home"));
        if (user_files)
            make_user_files(home);
        const auto before = tree(home);

        const Outcome outcome = run({u8("--self-test"), report}, environment());
        QVERIFY2(outcome.status == 0, outcome.error_output.constData());

        QFile stored(file(u8("work/") + report));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray text = stored.readAll();
        const auto devices = vesk::AudioBackend::instance().devices().size();
        const QByteArray expected = "{\n"
                                    "  \"ok\": true,\n"
                                    "  \"version\": \"" +
                                    QByteArray(vesk::VERSION) +
                                    "\",\n"
                                    "  \"formats\": [\n"
                                    "    \"wav\",\n"
                                    "    \"mp3\",\n"
                                    "    \"flac\"\n"
                                    "  ],\n"
                                    "  \"devices\": " +
                                    QByteArray::number(qsizetype(devices)) +
                                    ",\n"
                                    "  \"updates_menu\": true\n"
                                    "}";
        QCOMPARE(text, expected);

        const QImage shot(file(u8("work/") + screenshot));
        QVERIFY(!shot.isNull());
        QCOMPARE(shot.size() / shot.devicePixelRatio(), initial_size());
        // The report and its screenshot are all that the run leaves.
        QCOMPARE(QFileInfo(stored).dir().entryList(QDir::Files),
                 QStringList({QFileInfo(report).fileName(), QFileInfo(screenshot).fileName()}));
        verify_no_leftovers();
        QCOMPARE(tree(home), before);
    }

    void failure_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("screen");
        // Whether the window was shown before the failure; before that its sizes are as built.
        QTest::addColumn<bool>("shown");
        // Accented text comes out as \u escapes.
        QTest::newRow("no ffmpeg") << u8("O programa FFmpeg (ffmpeg) n\\u00e3o foi encontrado. "
                                         "Instale o FFmpeg ou indique "
                                         "o caminho dele em VESK_FFMPEG.")
                                   << QString() << false;
        // The rows wrap down to about 520 px; below that the page scrolls sideways.
        QTest::newRow("screen too small")
            << u8("Initial interface overflows horizontally") << u8("480x360") << true;
    }
    void failure() {
        QFETCH(QString, error);
        QFETCH(QString, screen);
        QFETCH(bool, shown);
        QProcessEnvironment env = environment();
        QSize size = initial_size();
        if (screen.isEmpty()) {
            // Nothing on PATH, none beside the program, none named.
            env.insert(u8("PATH"), file(u8("tmp")));
            env.remove(u8("VESK_FFMPEG"));
        } else {
            const QStringList sides = screen.split(u8("x"));
            QFile config(file(u8("screen.json")));
            QVERIFY(config.open(QIODevice::WriteOnly));
            config.write(QStringLiteral("{\"screens\": [{\"name\": \"small\", \"x\": 0, \"y\": 0, "
                                        "\"width\": %1, \"height\": %2, \"logicalDpi\": 96}]}")
                             .arg(sides[0], sides[1])
                             .toUtf8());
            config.close();
            env.insert(u8("QT_QPA_PLATFORM"), u8("offscreen:configfile=") + config.fileName());
            size =
                vesk::MainWindow::initial_placement(QRect(0, 0, sides[0].toInt(), sides[1].toInt()))
                    .first.size();
        }

        // An earlier run's screenshot does not pass for this one's.
        QFile stale(file(u8("work/relatorio.png")));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();

        const Outcome outcome = run({u8("--self-test"), u8("relatorio.json")}, env);
        QCOMPARE(outcome.status, 1);
        QFile stored(file(u8("work/relatorio.json")));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray text = stored.readAll();
        const QJsonObject parsed = QJsonDocument::fromJson(text).object();
        const int scroll = parsed.value(u8("horizontal_scroll")).toInt(-1);
        const int minimum = parsed.value(u8("minimum_content_width")).toInt(-1);
        // The content that does not fit is what the scroll bar reaches.
        if (shown)
            QVERIFY2(scroll > 0 && minimum > size.width(), text.constData());
        const QString expected = u8("{\"ok\": false, \"error\": \"%1\", \"width\": %2, \"height\": "
                                    "%3, \"horizontal_scroll\": %4, "
                                    "\"minimum_content_width\": %5}")
                                     .arg(error)
                                     .arg(size.width())
                                     .arg(size.height())
                                     .arg(scroll)
                                     .arg(minimum);
        QCOMPARE(text, expected.toLatin1());
        QCOMPARE(!QImage(file(u8("work/relatorio.png"))).isNull(), shown);
        QCOMPARE(QFile::exists(file(u8("work/relatorio.png"))), shown);
        verify_no_leftovers();
    }

    // The desktop's palette comes first; the theme still sets the page background itself.
    void dark_palette() {
        QPalette dark;
        for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
            dark.setColor(role, QColor("#202124"));
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            dark.setColor(role, QColor("#e8eaed"));
        qApp->setStyleSheet(QString());
        QApplication::setPalette(dark);
        const QString report = file(u8("escuro/relatorio.json"));
        QCOMPARE(vesk::self_test(*qApp, report), 0);
        QFile stored(report);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(QJsonDocument::fromJson(stored.readAll()).object().value(u8("ok")).toBool());
    }

    // A folder stands where the report should go: no report, a failing status, nothing left in
    // the temporary folder.
    void unwritable_report() {
        QVERIFY(QDir().mkpath(file(u8("work/relatorio.json"))));
        const Outcome outcome = run({u8("--self-test"), u8("relatorio.json")}, environment());
        QCOMPARE(outcome.status, 1);
        QVERIFY2(QString::fromUtf8(outcome.error_output).contains(u8("relatório")),
                 outcome.error_output.constData());
        QVERIFY(QFileInfo(file(u8("work/relatorio.json"))).isDir());
        verify_no_leftovers();
    }

    void missing_report_path_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("last argument") << QStringList{u8("--self-test")};
        QTest::newRow("empty path") << QStringList{u8("--self-test"), QString()};
    }
    void missing_report_path() {
        QFETCH(QStringList, arguments);
        const Outcome outcome = run(arguments, environment());
        QCOMPARE(outcome.status, 2);
        QVERIFY2(QString::fromUtf8(outcome.error_output).contains(u8("--self-test")),
                 outcome.error_output.constData());
        QCOMPARE(QDir(file(u8("work"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
        QCOMPARE(tree(file(u8("home"))), (QMap<QString, QString>()));
    }

    // Escapes that a failure's text can call for (ffmpeg's log carries line breaks and quotes).
    void report_text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("accents") << u8("Não é") << QByteArray("\"N\\u00e3o \\u00e9\"");
        QTest::newRow("quote and backslash") << u8("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
        QTest::newRow("line breaks and tab") << u8("1\r\n2\t3") << QByteArray("\"1\\r\\n2\\t3\"");
        QTest::newRow("control characters")
            << QString::fromUtf8("\x01\x1f\x7f") << QByteArray("\"\\u0001\\u001f\\u007f\"");
        QTest::newRow("beyond the basic plane") << u8("🎙") << QByteArray("\"\\ud83c\\udf99\"");
        QTest::newRow("en dash") << u8("–") << QByteArray("\"\\u2013\"");
    }
    void report_text() {
        QFETCH(QString, text);
        QFETCH(QByteArray, written);
        const vesk::ReportItems items{{u8("ok"), false}, {u8("error"), text}};
        const QByteArray line = vesk::report_text(items, false);
        QCOMPARE(line, "{\"ok\": false, \"error\": " + written + "}");
        QCOMPARE(QJsonDocument::fromJson(line).object().value(u8("error")).toString(), text);
    }

    void screenshot_path_data() {
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("screenshot");
        // The forms the program's runs above do not show.
        QTest::newRow("two dots") << u8("r.v1.json") << u8("r.v1.png");
        QTest::newRow("hidden file") << u8("a/.r") << u8("a/.r.png");
    }
    void screenshot_path() {
        QFETCH(QString, report);
        QFETCH(QString, screenshot);
        QCOMPARE(vesk::screenshot_path(report), screenshot);
    }
};

int main(int argc, char** argv) {
    // The test's own home, so that the in-process run cannot reach a real user's either.
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qunsetenv(variable);
    QApplication app(argc, argv);
    QApplication::setApplicationName(u8("VESK Vorovera"));
    QApplication::setOrganizationName(u8("VESK"));
    SelfTestTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_self_test.moc"
