/*
 * Gives the application one look from three cooperating parts: a style sheet, a palette for what
 * Qt draws without the sheet, and a style derived from Fusion that paints the check box indicator.
 * apply_theme() installs all three on the application. The small builders below create widgets
 * whose object names select rules in the sheet, so a name changed on one side must change on the
 * other. Several colours are repeated across the sheet, the palette and the painting code, and
 * have to be kept equal by hand.
 */
#include "style/theme.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

namespace vesk {

// Rules with # match a widget's object name, and among rules of equal weight the later one wins.
// That is why QCheckBox:focus appears twice: the shared rule gives focused controls a 2px border,
// and the later one removes it from check boxes, whose indicator shows the focus instead. Styling
// a drop-down or spin button replaces its native drawing, so the arrows need images of their own.
// The :off arrows are for a spin box that has reached its limit. The check box indicator gets a
// size only; a border, background or image here would take its drawing away from ThemeStyle.
const char* const STYLE = R"(QMainWindow, QDialog { background: #f4f6fa; }
QWidget#workspaceSurface, QWidget#workspaceViewport { background-color: #f4f6fa; }
QWidget { font-family: 'Segoe UI', 'DejaVu Sans'; font-size: 14px; color: #1d2b3e; }
QLabel#brand { font-size: 22px; font-weight: 800; letter-spacing: 3px; color: #147d70; }
QLabel#heading { font-size: 28px; font-weight: 700; color: #15283c; }
QLabel#muted { color: #52657b; }
QLabel#cardTitle { font-size: 16px; font-weight: 700; }
QLabel#clock { font-family: 'Consolas', 'DejaVu Sans Mono'; font-size: 38px; color: #193449; }
QLabel#state { color: #167465; font-weight: 700; }
QFrame#card { background: white; border: 1px solid #dce3ec; border-radius: 12px; }
QFrame#guide { background: #e8f4f0; border: 1px solid #c6e5dc; border-radius: 10px; }
QPushButton { background: #ffffff; border: 1px solid #c4d0de; border-radius: 7px; padding: 9px 14px; min-height: 22px; }
QPushButton:hover { background: #eaf0f7; border-color: #8b9eb6; }
QPushButton:pressed { background: #dce7f2; }
QPushButton:disabled { color: #8290a0; background: #f2f4f7; border-color: #dce2ea; }
QPushButton#record { background: #c53950; color: white; border: 1px solid #c53950; font-weight: 700; min-height: 34px; padding: 9px 24px; }
QPushButton#record:hover { background: #ab2f44; }
QPushButton#record:disabled { background: #ead6db; color: #986673; border-color: #ead6db; }
QPushButton#export { background: #147d70; color: white; border-color: #147d70; font-weight: 700; }
QPushButton#export:hover { background: #11685d; }
QPushButton#export:disabled { background: #e0ede9; color: #6b8a81; border-color: #d3e4dd; }
QPushButton#link { color: #256785; background: transparent; border: none; padding: 4px 8px; }
QPushButton:focus, QComboBox:focus, QDoubleSpinBox:focus, QSpinBox:focus, QListWidget:focus, QCheckBox:focus, QSlider:focus { border: 2px solid #2877d0; }
QComboBox, QDoubleSpinBox, QSpinBox, QLineEdit { background: white; border: 1px solid #c5d1df; border-radius: 6px; padding: 7px; min-height: 20px; selection-background-color: #d6eae5; selection-color: #17362f; }
QComboBox QAbstractItemView { background: white; color: #1d2b3e; selection-background-color: #d6eae5; selection-color: #17362f; }
QProgressBar { background: #e7edf3; border: none; border-radius: 4px; text-align: center; }
QProgressBar::chunk { background: #218b77; border-radius: 4px; }
QListWidget { background: white; border: 1px solid #d6e0eb; border-radius: 6px; }
QListWidget::item { padding: 9px; }
QListWidget::item:selected { color: #0b5345; background: #dceee8; }
QMenuBar, QMenu { background: white; color: #23384e; }
QMenu::item { padding: 7px 22px; }
QMenu::item:selected { background: #e1eee9; }
QMenu::item:disabled { color: #98a3ae; }
QMenu::separator { height: 1px; background: #d5dde5; margin: 4px 10px; }
QStatusBar { background: #edf1f6; color: #53677d; font-size: 12px; }
QScrollArea { border: none; background: transparent; }
QToolTip { background: #21364d; color: white; border: none; padding: 7px; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 17px; height: 17px; }
QCheckBox:focus { border: none; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 22px; border: none; background: transparent; }
QComboBox::down-arrow { image: url(:/theme/arrow-down.png); width: 9px; height: 5px; }
QComboBox::down-arrow:disabled { image: url(:/theme/arrow-down-disabled.png); }
QSpinBox::up-button, QDoubleSpinBox::up-button { subcontrol-origin: border; subcontrol-position: top right; width: 22px; border: none; background: transparent; }
QSpinBox::down-button, QDoubleSpinBox::down-button { subcontrol-origin: border; subcontrol-position: bottom right; width: 22px; border: none; background: transparent; }
QSpinBox::up-button:hover, QDoubleSpinBox::up-button:hover, QSpinBox::down-button:hover, QDoubleSpinBox::down-button:hover { background: #eaf0f7; }
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { image: url(:/theme/arrow-up.png); width: 9px; height: 5px; }
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: url(:/theme/arrow-down.png); width: 9px; height: 5px; }
QSpinBox::up-arrow:disabled, QDoubleSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off, QDoubleSpinBox::up-arrow:off { image: url(:/theme/arrow-up-disabled.png); }
QSpinBox::down-arrow:disabled, QDoubleSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off, QDoubleSpinBox::down-arrow:off { image: url(:/theme/arrow-down-disabled.png); }
)";

namespace {

// Fusion's check mark touches its box and a style sheet cannot draw one without image files, so
// the check box indicator alone is drawn here, in the theme's colours; the sheet only sizes it.
// Keyboard or mouse, the focus shows as the indicator's frame. The platform's stock icons on dialog
// buttons (an arrow, a red cross) match nothing else in the theme: every button box, the message
// boxes' and the number prompts' too, shows text only.
class ThemeStyle final : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style and passes on whatever is not overridden here.
    ThemeStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // Everything but the check box indicator keeps Fusion's drawing.
        if (element != PE_IndicatorCheckBox)
            return QProxyStyle::drawPrimitive(element, option, painter, widget);
        const bool enabled = option->state & State_Enabled;
        // A partly checked box counts as on: it gets the same fill as a checked one and differs
        // only in its mark.
        const bool on = option->state & (State_On | State_NoChange);
        // A disabled box never shows the focus, whatever its state flags say.
        const bool focus = enabled && (option->state & State_HasFocus);
        // The painter belongs to the caller, so the pen, brush and render hint set below are
        // undone by the restore at the end; a return in between would leak them into later
        // drawing.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        const qreal frame = focus ? 2.0 : 1.0;
        // A pen is centred on the path it follows, so the box is inset by half the frame to keep
        // the stroke inside the option's rectangle. For a 17 pixel indicator, the plain frame of 1
        // leaves a box 16 wide starting at 0.5; the focus frame of 2 leaves one 15 wide starting
        // at 1.
        const QRectF box =
            QRectF(option->rect).adjusted(frame / 2, frame / 2, -frame / 2, -frame / 2);
        QColor fill(enabled ? "#ffffff" : "#f2f4f7");
        QColor outline(enabled ? "#8b9eb6" : "#dce2ea");
        if (on) {
            fill = QColor(enabled ? "#147d70" : "#e0ede9");
            outline = QColor(enabled ? "#147d70" : "#d3e4dd");
        }
        // Comes after the checked colours so that the focus wins over their outline; the fill
        // still tells whether the box is checked.
        if (focus)
            outline = QColor("#2877d0");
        painter->setPen(QPen(outline, frame));
        painter->setBrush(fill);
        painter->drawRoundedRect(box, 3, 3);
        if (on) {
            const qreal w = box.width(), h = box.height();
            // The mark grows with the box: 1.92 pixels thick at a width of 16. The floor of 1.5
            // takes over below a width of 12.5.
            QPen mark(QColor(enabled ? "#ffffff" : "#6b8a81"), qMax(1.5, w * 0.12));
            mark.setCapStyle(Qt::RoundCap);
            mark.setJoinStyle(Qt::RoundJoin);
            painter->setPen(mark);
            // Partly checked: a level dash over the middle half of the box, from 4.5 to 12.5 in a
            // box 16 wide that starts at 0.5.
            if (option->state & State_NoChange) {
                painter->drawLine(QPointF(box.left() + w * 0.25, box.center().y()),
                                  QPointF(box.right() - w * 0.25, box.center().y()));
            } else {
                // The tick as fractions of the box, with y growing downwards. In a 16 by 16 box at
                // 0.5 the points are about (4.0, 8.8), (7.2, 12.0) and (13.0, 5.3): down to the
                // low corner, then up to the right. The outer points stay more than a fifth of the
                // width from the sides, so the rounded ends do not touch the frame.
                const QPointF points[] = {{box.left() + w * 0.22, box.top() + h * 0.52},
                                          {box.left() + w * 0.42, box.top() + h * 0.72},
                                          {box.left() + w * 0.78, box.top() + h * 0.30}};
                painter->drawPolyline(points, 3);
            }
        }
        painter->restore();
    }
};

} // namespace

void apply_theme(QApplication& app) {
    // The application takes ownership of the style, so it is not deleted here.
    app.setStyle(new ThemeStyle);
    QPalette palette;
    const std::pair<QPalette::ColorRole, const char*> roles[] = {
        {QPalette::Window, "#f4f6fa"},
        {QPalette::WindowText, "#1d2b3e"},
        {QPalette::Base, "#ffffff"},
        {QPalette::AlternateBase, "#edf1f6"},
        {QPalette::Text, "#1d2b3e"},
        {QPalette::Button, "#ffffff"},
        {QPalette::ButtonText, "#1d2b3e"},
        {QPalette::Highlight, "#147d70"},
        {QPalette::HighlightedText, "#ffffff"},
        {QPalette::PlaceholderText, "#52657b"},
        {QPalette::ToolTipBase, "#21364d"},
        {QPalette::ToolTipText, "#ffffff"},
        {QPalette::Light, "#ffffff"},
        {QPalette::Midlight, "#edf1f6"},
        {QPalette::Mid, "#c4d0de"},
        {QPalette::Dark, "#8290a0"},
        {QPalette::Shadow, "#52657b"},
        {QPalette::Link, "#256785"},
        {QPalette::LinkVisited, "#256785"},
    };
    // Without a colour group, setColor fills the active, inactive and disabled groups alike. The
    // disabled text colours must therefore be set after this loop, or it would overwrite them.
    for (const auto& [role, colour] : roles)
        palette.setColor(role, QColor(colour));
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, QColor("#8290a0"));
    app.setPalette(palette);
    app.setStyleSheet(QString::fromUtf8(STYLE));
}

// The name does two jobs: it selects the sheet's rule and decides whether the text wraps. The
// label has no parent yet, so the caller must place it in a layout or give it an owner.
QLabel* label(const QString& text, const QString& name) {
    auto* result = new QLabel(text);
    if (!name.isEmpty())
        result->setObjectName(name);
    // Names outside this list, such as "clock" and "brand", stay on one line, as does a label
    // without a name.
    static const QStringList wrapping{QStringLiteral("heading"), QStringLiteral("cardTitle"),
                                      QStringLiteral("muted"), QStringLiteral("state")};
    result->setWordWrap(wrapping.contains(name));
    return result;
}

// Appends a framed panel to `layout` and returns it with its inner layout, where the caller puts
// the contents. The inner layout belongs to the frame, and the frame passes to the widget that
// `layout` is installed on.
std::pair<QFrame*, QVBoxLayout*> card(QBoxLayout* layout) {
    auto* frame = new QFrame;
    // Selects the sheet's white, rounded QFrame#card rule; without the name the frame would be
    // plain.
    frame->setObjectName(QStringLiteral("card"));
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(20, 16, 20, 16);
    inner->setSpacing(12);
    layout->addWidget(frame);
    return {frame, inner};
}

} // namespace vesk
