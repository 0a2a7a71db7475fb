// The start-up peer: a bare application showing an empty main window. With VESK_FIRST_PAINT it
// ends as the program does: right after the window's first paint it prints the moment on the
// steady clock in nanoseconds, saves that frame there (set but empty: saves nothing) and quits.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdio>

namespace {

// The first expose of the native window paints and flushes it before the event loop runs the
// zero timer started here.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(QMainWindow& window) : window_(window) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, &window_, [this] { done(); });
        }
        return false;
    }

private:
    void done() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::printf("%lld\n", static_cast<long long>(
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stdout);
        const QString target = qEnvironmentVariable("VESK_FIRST_PAINT");
        QApplication::exit(target.isEmpty() || window_.grab().save(target) ? 0 : 1);
    }

    QMainWindow& window_;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1320, 960);
    FirstPaint first_paint(window);
    if (qEnvironmentVariableIsSet("VESK_FIRST_PAINT")) {
        window.winId(); // the native window, to watch before it is shown
        window.windowHandle()->installEventFilter(&first_paint);
    }
    window.show();
    return QApplication::exec();
}
