// The start-up peer: a bare application showing an empty main window, saved as the program
// saves its first frame (VESK_SCREENSHOT), then quitting.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1320, 960);
    window.show();
    const QString target = qEnvironmentVariable("VESK_SCREENSHOT");
    QTimer::singleShot(
        0, &window, [&window, target] { QApplication::exit(window.grab().save(target) ? 0 : 1); });
    return QApplication::exec();
}
