// The app folder owns the process: its entry with the application identity and the command
// line (the window, or the runtime self-test).
#include "app/application.h"
#include "style/u8_text.h"

#include "project/errors.h"
#include "project/numbers.h"

#include "window/main_window.h"

#include "project/files.h"
#include "app/self_test.h"
#include "style/theme.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QTranslator>

#include <chrono>
#include <cstdio>
#include <memory>

namespace vesk {

namespace {

// VESK_SCREENSHOT=file.png: once the window has started (its devices listed after its first
// paint), save it there and quit. Used to look at the window on a virtual display.
void screenshot_when_started(MainWindow& window) {
    const QString target = qEnvironmentVariable("VESK_SCREENSHOT");
    if (target.isEmpty())
        return;
    QObject::connect(&window, &MainWindow::started, &window, [&window, target] {
        bool saved = window.grab().save(target);
        // The whole scrolled page too, to see what lies below the fold.
        if (auto* page = window.findChild<QWidget*>(u8("workspaceSurface")))
            saved = page->grab().save(target + u8(".page.png")) && saved;
        QApplication::exit(saved ? 0 : 1);
    });
}

// VESK_FIRST_PAINT=file.png: right after the window's first paint, print the moment on the
// steady clock in nanoseconds, save that frame there (set but empty: save nothing) and quit. The
// end point of the start-up benchmark, which its bare peer shares.
void quit_at_first_paint(MainWindow& window) {
    if (!qEnvironmentVariableIsSet("VESK_FIRST_PAINT"))
        return;
    const QString target = qEnvironmentVariable("VESK_FIRST_PAINT");
    QObject::connect(&window, &MainWindow::painted, &window, [&window, target] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::printf("%lld\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stdout);
        QApplication::exit(target.isEmpty() || window.grab().save(target) ? 0 : 1);
    });
}

} // namespace

void resume_update(MainWindow& window, const QStringList& arguments) {
    if (!arguments.contains(QStringLiteral("--resume-update")))
        return;
    const QString key = QStringLiteral("updates/resume_project");
    const QString path = window.settings().value(key, QString()).toString();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    try {
        window.commands().files.load_project(path);
        window.settings().remove(key);
    } catch (const std::exception& error) {
        QMessageBox::warning(&window, u8("Retomar trabalho"), error_text(error));
    }
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(u8("VESK Vorovera"));
    QApplication::setOrganizationName(u8("VESK"));
    // Qt's own number fields (the input dialogs) with the decimal comma of the window's texts,
    // whatever the system's language.
    QLocale::setDefault(brazilian_locale());
    apply_theme(app);
    // Qt's own texts (standard buttons, file dialogs) in Brazilian Portuguese like the rest; where
    // the translations are not installed they stay as Qt ships them.
    QTranslator qt_texts;
    if (qt_texts.load(QStringLiteral("qtbase_pt_BR"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qt_texts);
    const QStringList arguments = QApplication::arguments();

    if (const qsizetype at = arguments.indexOf(u8("--self-test")); at >= 0) {
        if (at + 1 >= arguments.size() || arguments.at(at + 1).isEmpty()) {
            std::fputs("Falta o caminho do relatório depois de --self-test "
                       "(por exemplo: --self-test relatorio.json).\n",
                       stderr);
            return 2;
        }
        return self_test(app, arguments.at(at + 1));
    }

    const WriteRecords records(
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    records.remove_orphans();
    install_write_records(records);
    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>();
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, u8("VESK Vorovera"), error_text(error));
        return 1;
    }

    resume_update(*window, arguments);
    if (arguments.size() > 1 && arguments.at(1).toLower().endsWith(u8(".vesk"))) {
        try {
            window->commands().files.load_project(arguments.at(1));
        } catch (const std::exception& error) {
            QMessageBox::critical(window.get(), u8("Erro ao abrir"), error_text(error));
        }
    }

    screenshot_when_started(*window);
    quit_at_first_paint(*window);
    window->show();
    return QApplication::exec();
}

} // namespace vesk
