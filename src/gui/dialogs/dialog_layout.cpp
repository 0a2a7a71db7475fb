#include "dialog_layout.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>

#include <algorithm>

namespace vesk {

namespace {

constexpr int TITLE_BAR = 40; // room kept for the window frame the desktop adds

} // namespace

QScrollArea* foldable_section(QWidget* content, QCheckBox* toggle, QDialog* dialog) {
    auto* section = new QScrollArea;
    section->setWidgetResizable(true);
    section->setFrameShape(QFrame::NoFrame); // a frame would take pixels from full rows
    section->setWidget(content);
    section->setMaximumHeight(340);
    section->setMinimumHeight(96); // two rows at least, where the screen is short
    section->hide();
    QObject::connect(toggle, &QCheckBox::toggled, dialog, [section, dialog](bool on) {
        section->setVisible(on);
        fit_to_screen(*dialog, *dialog->layout());
    });
    return section;
}

void fit_to_screen(QDialog& dialog, const QLayout& form) {
    // Sizes taken before the style sheet reaches the controls are too small for the wrapped
    // labels, whose height depends on the theme's font.
    dialog.ensurePolished();
    dialog.adjustSize();
    const QScreen* display = dialog.screen();
    if (!display)
        return;
    const QRect area = display->availableGeometry();
    // adjustSize stops at two thirds of the screen's width and height, which would cut button
    // texts on a small screen and squeeze an unfolded section on a screen with room for it.
    if (const int wide = std::min(dialog.sizeHint().width(), area.width()); wide > dialog.width())
        dialog.resize(wide, dialog.height());
    const int wanted = form.hasHeightForWidth() ? form.totalHeightForWidth(dialog.width())
                                                : dialog.sizeHint().height();
    if (wanted > dialog.height())
        dialog.resize(dialog.width(), std::min(wanted, area.height() - TITLE_BAR));
    // Unfolding grows the dialog downwards, past the bottom of a short screen.
    if (const int below = dialog.frameGeometry().bottom() - area.bottom();
        dialog.isVisible() && below > 0)
        dialog.move(dialog.pos().x(), std::max(area.top(), dialog.pos().y() - below));
}

} // namespace vesk
