#include "widgets/wheel_rule.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <cstdlib>

namespace vesk {

namespace {

QWidget* chooser(QObject* watched) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractSpinBox*>(widget))
        return widget;
    return nullptr;
}

class WheelRule final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        QWidget* widget = nullptr;
        if (event->type() == QEvent::Polish) {
            // The default wheel focus would hand the box the focus on the first turn, and the
            // rule would then let it change.
            if ((widget = chooser(watched)) && widget->focusPolicy() == Qt::WheelFocus)
                widget->setFocusPolicy(Qt::StrongFocus);
        } else if (event->type() == QEvent::Wheel && (widget = chooser(watched)) &&
                   !widget->hasFocus() && widget->parentWidget()) {
            // Handed to the page that holds the box, as if the pointer were over the page.
            for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget())
                if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
                    const auto* wheel = static_cast<QWheelEvent*>(event);
                    const bool across =
                        std::abs(wheel->angleDelta().x()) > std::abs(wheel->angleDelta().y());
                    QCoreApplication::sendEvent(across ? area->horizontalScrollBar()
                                                       : area->verticalScrollBar(),
                                                event);
                    break;
                }
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void install_wheel_rule(QApplication& app) {
    const auto name = QStringLiteral("veskWheelRule");
    if (app.findChild<QObject*>(name, Qt::FindDirectChildrenOnly))
        return;
    auto* rule = new WheelRule(&app);
    rule->setObjectName(name);
    app.installEventFilter(rule);
}

} // namespace vesk
