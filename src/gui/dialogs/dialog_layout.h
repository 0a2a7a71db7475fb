#pragma once
// What the dialogs with a section to unfold share: the section itself and the sizing that keeps
// the whole dialog on the screen.

class QCheckBox;
class QDialog;
class QLayout;
class QScrollArea;
class QWidget;

namespace vesk {

// A hidden, frameless scroll area around `content`, at most 340 px high and at least two rows
// (96 px) where the screen is short; `toggle` shows and hides it, and `dialog` is refitted then.
QScrollArea* foldable_section(QWidget* content, QCheckBox* toggle, QDialog* dialog);

// Sizes `dialog` to its contents (`form` is its main layout) within the screen's available
// area: wider and taller than Qt's two-thirds limit where the contents need it, and moved up when
// growing would run it off the bottom of the screen.
void fit_to_screen(QDialog& dialog, const QLayout& form);

} // namespace vesk
