#pragma once
// What the dialogs share so that they fit any screen: a body that scrolls above buttons that
// stay in view, a section to unfold inside that body, and the sizing that keeps the whole
// dialog within the screen's available area.

class QCheckBox;
class QDialog;
class QDialogButtonBox;
class QSize;
class QWidget;

namespace vesk {

// Lays `dialog` out as `body` (its form, owned from here on) in a frameless scroll area above
// `buttons`: on a short screen the form scrolls and the buttons never cover it. A `footer` stays
// in view above the buttons too, for what must be seen while it works.
void frame_dialog(QDialog& dialog, QWidget* body, QDialogButtonBox* buttons,
                  QWidget* footer = nullptr);

// `content`, hidden until `toggle` shows it; `dialog` is refitted then and the opened section
// scrolled into view. Returns `content`, to be added to the body's form.
QWidget* foldable_section(QWidget* content, QCheckBox* toggle, QDialog* dialog);

// Sizes `dialog` to its contents within the screen's available area: as wide and tall as the
// contents need where the screen has room (Qt's own sizing stops at two thirds of it), scrolling
// the body where it has not, and moved up when growing would run it off the bottom.
void fit_to_screen(QDialog& dialog);

// fit_to_screen for a change while the user works in the dialog: it only grows, so a size the user
// chose is kept where the contents still fit it.
void grow_to_fit(QDialog& dialog);

// The largest size a dialog on `widget`'s screen may take, its frame included.
QSize screen_room(const QWidget& widget);

} // namespace vesk
