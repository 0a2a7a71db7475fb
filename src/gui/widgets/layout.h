#pragma once
// The widget tree of the main window: every control, with its texts, names and tooltips. Wiring
// the controls to their commands is the window's; the layout only makes and places them.

#include <QChar>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

class QAbstractButton;
class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QListWidget;
class QMainWindow;
class QMenuBar;
class QObject;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QSpinBox;
class QSplitter;
class QVBoxLayout;
class QWidget;

namespace vesk {

class Timeline;

struct WindowWidgets {
    QScrollArea* page_scroll = nullptr;
    QVBoxLayout* page_layout = nullptr;
    // Header, introduction and project rows.
    QPushButton* new_button = nullptr;
    QPushButton* open_button = nullptr;
    QCheckBox* mode_toggle = nullptr;
    QPushButton* export_button = nullptr;
    QPushButton* loudness_button = nullptr; // studio mode
    QLabel* project_label = nullptr;
    QPushButton* rename_button = nullptr;
    // Card 1: the microphone.
    QFrame* input_panel = nullptr;
    QPushButton* input_settings_button = nullptr;
    QComboBox* devices = nullptr;
    QPushButton* refresh_button = nullptr;
    QPushButton* test_button = nullptr;
    QWidget* advanced_input = nullptr;
    QComboBox* channels = nullptr;
    QComboBox* rate = nullptr;
    QSpinBox* delay = nullptr;
    QComboBox* outputs = nullptr;
    QCheckBox* monitor = nullptr;
    // Card 2: the transport.
    QFrame* transport_card = nullptr;
    QLabel* state_label = nullptr;
    QLabel* clock = nullptr;
    QPushButton* record_button = nullptr;
    QPushButton* pause_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* play_button = nullptr;
    QPushButton* discard_button = nullptr; // once a take has ended
    QProgressBar* meter = nullptr;
    QLabel* level_label = nullptr;
    QPushButton* marker_button = nullptr;
    // The guide.
    QLabel* guidance = nullptr;
    QPushButton* help_button = nullptr;
    // The editing pane.
    QSplitter* splitter = nullptr;
    QPushButton* import_button = nullptr;
    QPushButton* undo_button = nullptr;
    QPushButton* redo_button = nullptr;
    Timeline* timeline = nullptr;
    QPushButton* fit_button = nullptr;
    QPushButton* zoom_button = nullptr;
    QPushButton* selection_button = nullptr;
    QCheckBox* follow = nullptr;
    QSlider* volume = nullptr;
    QWidget* selection_panel = nullptr;
    QDoubleSpinBox* start = nullptr;
    QDoubleSpinBox* end = nullptr;
    QCheckBox* loop = nullptr;
    QWidget* edit_panel = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* silence_button = nullptr;
    QPushButton* effect_button = nullptr;
    QLabel* selection_label = nullptr;
    // The sidebar (studio mode).
    QScrollArea* sidebar_scroll = nullptr;
    QListWidget* track_list = nullptr;
    QPushButton* add_track_button = nullptr;
    QPushButton* rename_track_button = nullptr;
    QWidget* track_panel = nullptr;
    QDoubleSpinBox* track_gain = nullptr;
    QDoubleSpinBox* pan = nullptr;
    QCheckBox* mute = nullptr;
    QCheckBox* solo = nullptr;
    QCheckBox* background = nullptr;
    QComboBox* duck = nullptr; // the intensity, its items' data in dB
    QListWidget* markers = nullptr;
    QComboBox* recent = nullptr;
    QPushButton* open_recent_button = nullptr;
};

// The item of the intensity box nearest to `db`: a file may hold an intensity the box lacks.
int duck_index(const QComboBox& duck, double db);

// Builds the widget tree as the central widget of `window`, in its beginner's form (studio-mode
// parts hidden).
WindowWidgets build_layout(QMainWindow& window);

// Lays the page out for the window's width: below a threshold the sidebar goes under the
// editing pane and the margins narrow.
void reflow(const WindowWidgets& widgets, int window_width);

// Shows or hides the parts only studio mode has; shown by the user (`reveal_sidebar`), they are
// scrolled into view. A mode remembered from before opens the page at its top.
void show_studio_parts(const WindowWidgets& widgets, bool studio, bool reveal_sidebar);

// Scrolls `page` so that `part`, just shown, is in view: what a toggle reveals below the fold
// would otherwise go unseen, and a second click would hide it again.
void reveal(QScrollArea* page, QWidget* part);

// Mnemonics: the letter that Alt reaches a control by. A control keeps its letter in the property
// "mnemonic", so that a text set later (set_label) is marked with it again.
//
// `text` as the user reads it: "&&" is "&", a single "&" marks the next letter and goes.
QString plain_text(const QString& text);
// `text` with "&" before `letter` (case aside) where a word starts with it, else at its first
// place; without it, or for a null `letter`, only escaped.
QString with_mnemonic(const QString& text, QChar letter);
// Gives each control in `controls` (in order of importance, each with every text it may show) a
// letter that none of the others and none of `taken` has and that all its texts hold: a word's
// first letter where one is free. A control with no such letter gets none. Returns the letters.
QString give_mnemonics(const std::vector<std::pair<QObject*, QStringList>>& controls,
                       const QString& taken = QString());
// The text with the control's own letter.
void set_label(QAbstractButton* button, const QString& text);
void set_label(QAction* action, const QString& text);
// Each menu's entries get letters of their own; the menus' titles already have theirs.
void give_menu_mnemonics(const QMenuBar& bar);
// The page's main buttons get letters unlike each other and the menus' titles.
void give_button_mnemonics(const WindowWidgets& widgets, const QMenuBar& bar);

} // namespace vesk
