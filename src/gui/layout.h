#pragma once
// The widget tree of the main window, its reflow and studio mode (layout.cpp).

namespace vesk {

class MainWindow;

// Builds every widget of `window` into its fields, with their texts and connections.
void build_main_ui(MainWindow& window);

} // namespace vesk
