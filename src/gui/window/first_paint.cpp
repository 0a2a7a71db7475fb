#include "window/first_paint.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace vesk {

namespace {

// Watches the widget until it is shown (its native window exists from then on), then that window
// until its first expose.
class FirstPaint final : public QObject {
public:
    FirstPaint(QWidget& window, std::function<void()> then)
        : QObject(&window), window_(window), then_(std::move(then)) {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && event->type() == QEvent::Show && window_.windowHandle()) {
            window_.removeEventFilter(this);
            window_.windowHandle()->installEventFilter(this);
        } else if (event->type() == QEvent::Expose && watched == window_.windowHandle() &&
                   window_.windowHandle()->isExposed()) {
            watched->removeEventFilter(this);
            // Qt paints the window while it handles this event, after the filters.
            QTimer::singleShot(0, &window_, std::move(then_));
            deleteLater();
        }
        return false;
    }

private:
    QWidget& window_;
    std::function<void()> then_;
};

} // namespace

void after_first_paint(QWidget& window, std::function<void()> then) {
    new FirstPaint(window, std::move(then));
}

} // namespace vesk
