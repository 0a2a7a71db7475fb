#pragma once
// The one light theme of the application and the small builders every view uses.

#include <QString>

#include <utility>

class QApplication;
class QBoxLayout;
class QFrame;
class QLabel;
class QVBoxLayout;

namespace vesk {

// The application style sheet; widgets are styled by object name.
extern const char* const STYLE;

// Fusion, the light palette (also for disabled text) and STYLE, whatever the desktop's scheme.
void apply_theme(QApplication& app);

// A label named `name` (the style sheet's selector); headings and body texts wrap.
QLabel* label(const QString& text, const QString& name = QString());

// A white card frame added to `layout`, with its inner vertical layout.
std::pair<QFrame*, QVBoxLayout*> card(QBoxLayout* layout);

} // namespace vesk
