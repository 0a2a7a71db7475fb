#include "dialogs/dialog_layout.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace vesk {

namespace {

constexpr int TITLE_BAR = 40; // room kept for the window frame the desktop adds
const char* const BODY = "dialogBody";

QScrollArea* body_of(const QDialog& dialog) {
    return dialog.findChild<QScrollArea*>(QString::fromLatin1(BODY), Qt::FindDirectChildrenOnly);
}

int height_for(const QWidget& widget, int width) {
    const int wanted = widget.hasHeightForWidth() ? widget.heightForWidth(width) : -1;
    return wanted >= 0 ? wanted : widget.sizeHint().height();
}

// The size the dialog wants with its body unscrolled, as one without a body would take it.
QSize plain_size(QDialog& dialog, const QRect& area) {
    dialog.adjustSize();
    const QLayout* layout = dialog.layout();
    const int width = std::min(std::max(dialog.sizeHint().width(), dialog.width()), area.width());
    const int height = layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                             : dialog.sizeHint().height();
    return {width, std::max(height, dialog.height())};
}

QSize body_size(QDialog& dialog, const QScrollArea& scroll, const QRect& area) {
    const QWidget& body = *scroll.widget();
    const QLayoutItem* buttons = dialog.layout()->itemAt(1); // the rows below the body
    const int chrome = buttons ? buttons->sizeHint().height() : 0;
    const int limit = area.height() - TITLE_BAR;
    int width = std::min(std::max({body.sizeHint().width(), dialog.minimumWidth(),
                                   buttons ? buttons->sizeHint().width() : 0}),
                         area.width());
    // Measured as narrowed by the scroll bar: a bar left from a taller state narrows the body
    // until the new size takes it away, and the labels wrapped narrower must still fit.
    const int bar = scroll.verticalScrollBar()->sizeHint().width();
    int height = height_for(body, std::max(width - bar, 1)) + chrome;
    if (height > limit) {
        // The scroll bar takes its width from the body, which would then scroll sideways too.
        width = std::min(width + bar, area.width());
        height = limit;
    }
    return {width, height};
}

} // namespace

void frame_dialog(QDialog& dialog, QWidget* body, QDialogButtonBox* buttons, QWidget* footer) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QString::fromLatin1(BODY));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(body);
    auto* column = new QVBoxLayout(&dialog);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(scroll, 1);
    auto* row = new QVBoxLayout;
    row->setContentsMargins(20, 8, 20, 16);
    row->setSpacing(12);
    if (footer)
        row->addWidget(footer);
    row->addWidget(buttons);
    column->addLayout(row);
}

QWidget* foldable_section(QWidget* content, QCheckBox* toggle, QDialog* dialog) {
    content->hide();
    QObject::connect(toggle, &QCheckBox::toggled, dialog, [content, dialog](bool on) {
        QScrollArea* scroll = body_of(*dialog);
        // Back to the top while the range still holds the position: a body that shrinks under a
        // scrolled position can be left drawn a few pixels up.
        if (!on && scroll)
            scroll->verticalScrollBar()->setValue(0);
        content->setVisible(on);
        fit_to_screen(*dialog);
        if (!on || !scroll)
            return;
        // The body's geometry follows the new size only once the layouts have run.
        dialog->layout()->activate();
        scroll->widget()->layout()->activate();
        scroll->ensureWidgetVisible(content, 0, 0);
    });
    return content;
}

namespace {

void fit(QDialog& dialog, bool grow_only) {
    // Sizes taken before the style sheet reaches the controls are too small for the wrapped
    // labels, whose height depends on the theme's font.
    dialog.ensurePolished();
    const QScreen* display = dialog.screen();
    if (!display) {
        dialog.adjustSize();
        return;
    }
    const QRect area = display->availableGeometry();
    const QSize before = dialog.size();
    QScrollArea* scroll = body_of(dialog);
    QSize size = scroll ? body_size(dialog, *scroll, area) : plain_size(dialog, area);
    if (grow_only)
        size = size.expandedTo(before);
    size = size.boundedTo(screen_room(dialog));
    dialog.resize(size);
    // Unfolding grows the dialog downwards, past the bottom of a short screen.
    if (const int below = dialog.frameGeometry().bottom() - area.bottom();
        dialog.isVisible() && below > 0)
        dialog.move(dialog.pos().x(), std::max(area.top(), dialog.pos().y() - below));
}

} // namespace

void fit_to_screen(QDialog& dialog) {
    fit(dialog, false);
}

void grow_to_fit(QDialog& dialog) {
    fit(dialog, true);
}

QSize screen_room(const QWidget& widget) {
    const QScreen* display = widget.screen();
    if (!display)
        return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QRect area = display->availableGeometry();
    return {area.width(), area.height() - TITLE_BAR};
}

} // namespace vesk
