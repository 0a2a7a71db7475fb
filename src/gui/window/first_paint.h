#pragma once
// The moment a window has been painted on screen for the first time: what the user need not wait
// for starts there, so that the window appears first.

#include <functional>

class QWidget;

namespace vesk {

// Runs `then` once, from the event loop, after the first paint of `window` on screen. Call before
// the window is shown. The first expose of its native window paints and flushes it before the
// event loop runs anything else, so a zero timer started at that expose comes after the paint;
// a window never shown never runs `then`.
void after_first_paint(QWidget& window, std::function<void()> then);

} // namespace vesk
