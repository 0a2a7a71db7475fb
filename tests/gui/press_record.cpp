// Preloaded (LD_PRELOAD) into the real program by the crash test, which cannot reach the window of
// another process: once the main window shows an enabled record button it clicks it once and
// prints "recording", and it prints the title and text of every message box and answers it.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

void poll() {
    static bool pressed = false;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible()) {
            std::printf("box\t%s\t%s\n", qPrintable(box->windowTitle()), qPrintable(box->text()));
            std::fflush(stdout);
            box->done(QMessageBox::Ok);
            return;
        }
    }
    if (pressed)
        return;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->inherits("vesk::MainWindow") || !widget->isVisible())
            continue;
        auto* record = widget->findChild<QPushButton*>(QStringLiteral("record"));
        if (record && record->isEnabled()) {
            record->click();
            pressed = true;
            std::printf("recording\n");
            std::fflush(stdout);
        }
    }
}

void install() {
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, &poll);
    timer->start(50);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install)
