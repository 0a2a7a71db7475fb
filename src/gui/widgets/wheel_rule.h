#pragma once
// Combo boxes and number boxes take the wheel only when they have keyboard focus; otherwise the
// wheel scrolls what holds them. A wheel passing over the microphone list while the user scrolls
// the page must never switch the device the next take records from.

class QApplication;

namespace vesk {

// Installs the rule for every widget of the application; a second call does nothing.
void install_wheel_rule(QApplication& app);

} // namespace vesk
