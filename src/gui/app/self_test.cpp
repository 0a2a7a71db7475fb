#include "app/self_test.h"
#include "style/u8_text.h"

#include "audio/backend.h"
#include "project/errors.h"
#include "audio/ffmpeg.h"
#include "project/files.h"
#include "window/main_window.h"
#include "project/project.h"
#include "style/theme.h"
#include "widgets/timeline.h"
#include "update_ui/update_controller.h"
#include "version.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>

namespace vesk {

namespace {

void say(const QString& text) {
    std::fputs(text.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
}

constexpr int RATE = 48000;
constexpr int BLOCKS = 10;
constexpr int BLOCK_FRAMES = 4800;

// Frames [start, start + BLOCK_FRAMES) of one second of a 440 Hz sine at amplitude 0.2, mono.
AudioBuffer test_signal_block(std::int64_t start) {
    AudioBuffer block(BLOCK_FRAMES, 1);
    for (std::int64_t i = 0; i < BLOCK_FRAMES; ++i) {
        const double n = double(start + i);
        block.at(i, 0) = float(0.2 * std::sin(2.0 * std::numbers::pi * 440.0 * n / RATE));
    }
    return block;
}

// Everything outside printable ASCII becomes an escape, characters beyond the basic plane as
// their UTF-16 surrogate pair, so the report reads the same in any encoding.
void append_string(QByteArray& out, const QString& text) {
    out += '"';
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        switch (code) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        default:
            if (code >= 0x20 && code <= 0x7e)
                out += char(code);
            else
                out += "\\u" + QByteArray::number(code, 16).rightJustified(4, '0');
        }
    }
    out += '"';
}

void append_value(QByteArray& out, const ReportValue& value, const QByteArray& newline,
                  const QByteArray& indent) {
    if (const bool* flag = std::get_if<bool>(&value)) {
        out += *flag ? "true" : "false";
    } else if (const long long* number = std::get_if<long long>(&value)) {
        out += QByteArray::number(*number);
    } else if (const QString* text = std::get_if<QString>(&value)) {
        append_string(out, *text);
    } else {
        const QStringList& list = std::get<QStringList>(value);
        if (list.isEmpty()) {
            out += "[]";
            return;
        }
        const bool indented = !newline.isEmpty();
        out += '[';
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i > 0)
                out += indented ? "," : ", ";
            out += newline + indent + indent;
            append_string(out, list.at(i));
        }
        out += newline + indent + ']';
    }
}

void write_report(const QString& path, const ReportItems& items, bool indented) {
    try {
        write_file(path, report_text(items, indented));
    } catch (const std::exception& error) {
        throw OsError(u8("Não foi possível gravar o relatório do autoteste em %1: %2")
                          .arg(QDir::toNativeSeparators(path), QString::fromUtf8(error.what())));
    }
}

// The window's sizes that explain a failed layout check.
ReportItems window_sizes(const MainWindow& window) {
    const QScrollArea* scroll = window.widgets().page_scroll;
    const QWidget* content = scroll ? scroll->widget() : nullptr;
    ReportItems items{{u8("width"), (long long)window.width()},
                      {u8("height"), (long long)window.height()}};
    if (scroll)
        items.emplace_back(u8("horizontal_scroll"),
                           (long long)scroll->horizontalScrollBar()->maximum());
    if (content)
        items.emplace_back(u8("minimum_content_width"),
                           (long long)content->minimumSizeHint().width());
    return items;
}

// Everything from the fonts to the update menu, ending in the success report's items. Throws on
// the first failure; an error without text stands for a check that has no message.
ReportItems run_steps(QApplication& app, const QString& folder, std::unique_ptr<MainWindow>& window,
                      const QString& screenshot) {
#ifdef Q_OS_WIN
    const QString fonts = qEnvironmentVariable("WINDIR") + u8("/Fonts/");
    for (const char* font : {"segoeui.ttf", "segoeuib.ttf", "consola.ttf"})
        QFontDatabase::addApplicationFont(fonts + u8(font));
#endif
    apply_theme(app);

    // The window reads and writes its settings in a fresh place, never in the user's. On Linux
    // the native format is an INI file too, with a path of its own.
    const QString settings = folder + u8("/settings");
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings);

    window = std::make_unique<MainWindow>(folder);
    // Now rather than after the first paint: the screenshot shows the listed microphone.
    window->run(Command::RefreshDevices);
    Project& project = *window->project();

    const std::string source = project.create_source(1);
    for (int i = 0; i < BLOCKS; ++i)
        project.append_block(source, test_signal_block(std::int64_t(i) * BLOCK_FRAMES));
    project.doc().clips().add(make_clip(source, project.doc().track(0).id(), 0,
                                        BLOCKS * BLOCK_FRAMES, u8("Teste sintético")));
    project.save();
    window->view().refresh();
    window->widgets().timeline->fit();

    const std::atomic<bool> cancel{false};
    const Progress ignore = [](int) {};
    QStringList formats;
    for (const char* format : {"wav", "mp3", "flac"}) {
        const QString file = folder + u8("/Minha narração – revisão.") + u8(format);
        export_audio(project.path(), project.state(), file, 0, BLOCKS * BLOCK_FRAMES,
                     ExportOptions(1, RATE), cancel, ignore);
        const std::int64_t length =
            import_audio(project.path(), project.state(), file, cancel, ignore).second;
        if (std::llabs(length - BLOCKS * BLOCK_FRAMES) >= 100)
            throw Error(std::string());
        formats << u8(format);
    }

    window->show();
    for (int i = 0; i < 4; ++i)
        QApplication::processEvents();

    if (!window->grab().save(screenshot, "PNG"))
        throw OsError(u8("Não foi possível salvar a captura da janela em %1.")
                          .arg(QDir::toNativeSeparators(screenshot)));

    QWidget* surface = window->findChild<QWidget*>(u8("workspaceSurface"));
    if (!surface ||
        surface->grab().toImage().pixelColor(4, 4).name(QColor::HexRgb) != u8("#f4f6fa"))
        throw Error("Workspace background differs from light theme");
    if (window->widgets().page_scroll->horizontalScrollBar()->maximum() != 0)
        throw Error("Initial interface overflows horizontally");

    const long long devices = (long long)window->transport().backend().devices().size();
    const QAction* check = window->updater().check_action();
    if (!check || plain_text(check->text()) != u8("Verificar atualizações…"))
        throw Error(std::string());

    return {{u8("ok"), true},
            {u8("version"), u8(VERSION)},
            {u8("formats"), formats},
            {u8("devices"), devices},
            {u8("updates_menu"), true}};
}

} // namespace

QString screenshot_path(const QString& report) {
    const QString name = QFileInfo(report).fileName();
    const QString folder = report.left(report.size() - name.size());
    // A leading dot names a hidden file, not an extension; a trailing one ends no extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const bool has_extension = dot > 0 && dot < name.size() - 1;
    return folder + (has_extension ? name.left(dot) : name) + u8(".png");
}

QByteArray report_text(const ReportItems& items, bool indented) {
#ifdef Q_OS_WIN
    const QByteArray newline = indented ? "\r\n" : "";
#else
    const QByteArray newline = indented ? "\n" : "";
#endif
    const QByteArray indent = indented ? "  " : "";
    QByteArray out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += indented ? "," : ", ";
        out += newline + indent;
        append_string(out, items[i].first);
        out += ": ";
        append_value(out, items[i].second, newline, indent);
    }
    out += newline + '}';
    return out;
}

int self_test(QApplication& app, const QString& report) {
    const QString report_folder = QFileInfo(report).absolutePath();
    if (!QDir().mkpath(report_folder)) {
        say(u8("Não foi possível criar a pasta do relatório do autoteste: ") +
            QDir::toNativeSeparators(report_folder));
        return 1;
    }
    // What an earlier run left at these paths would pass for this run's: a screenshot exists only
    // when this run took it, and a report that cannot be written leaves none.
    const QString screenshot = screenshot_path(report);
    QFile::remove(report);
    QFile::remove(screenshot);
    // Removed with everything in it when the function ends, after the window (declared below);
    // after a kill, by the next start-up.
    std::unique_ptr<WorkFolder> folder;
    try {
        folder = std::make_unique<WorkFolder>(u8("vesk-runtime-test-"));
    } catch (const std::exception& error) {
        say(u8("Não foi possível criar a pasta temporária do autoteste: ") +
            QString::fromUtf8(error.what()));
        return 1;
    }

    std::unique_ptr<MainWindow> window;
    try {
        const ReportItems success = run_steps(app, folder->path(), window, screenshot);
        window->close();
        window.reset();
        write_report(report, success, true);
        return 0;
    } catch (...) {
        ReportItems failure{{u8("ok"), false}, {u8("error"), error_text(std::current_exception())}};
        if (window) {
            for (auto& item : window_sizes(*window))
                failure.push_back(std::move(item));
            try {
                window->close();
            } catch (...) {
            }
            window.reset();
        }
        try {
            write_report(report, failure, false);
        } catch (const std::exception& error) {
            say(QString::fromUtf8(error.what()));
        }
        return 1;
    }
}

} // namespace vesk
