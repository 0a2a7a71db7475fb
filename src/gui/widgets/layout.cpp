// The widget tree of the main window, its reflow for narrow windows and the studio-mode parts.
#include "widgets/layout.h"
#include "style/u8_text.h"

#include "project/numbers.h"
#include "style/theme.h"
#include "widgets/decimal_box.h"
#include "widgets/timeline.h"

#include <QMainWindow>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

namespace vesk {

namespace {

// Builds the main window's widgets once, hands out pointers to them in a WindowWidgets and
// afterwards changes only their properties. build_layout calls the row and card builders from top
// to bottom, each filling its own fields of the struct, then wires the panels that open and close
// and hides the studio parts. reflow and show_studio_parts later work on that same struct.
// Mnemonics go through a shared property: give_mnemonics picks letters that do not clash and
// stores them on the controls, and set_label reads them back whenever a text is set, so letters
// must be given before set_label can mark them.
constexpr int COMPACT_BELOW = 1150;
// Equal to Qt's QWIDGETSIZE_MAX, 2^24 - 1, the value a widget's maximum size has by default;
// setting it lifts an earlier limit.
constexpr int UNLIMITED = 16777215;

// A row that wraps: its items side by side while the width holds them, the rest on further lines.
// Items that expand sideways (a stretch, a list, the meter) share what their line leaves over.
// At a large scale a row of buttons would otherwise make the page wider than the window.
class FlowLayout final : public QLayout {
public:
    FlowLayout() {
        setContentsMargins(0, 0, 0, 0);
        // A style may answer -1 when its spacing depends on the neighbouring controls. arrange()
        // adds the gap as plain pixels, so a negative answer is replaced by 6.
        const int gap = QApplication::style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
        setSpacing(gap >= 0 ? gap : 6);
    }
    // A layout owns its items, so they are deleted here; the widgets that the items wrap belong to
    // their parent widget and stay. The loop ends because takeAt(0) gives null once the list is
    // empty. The qualified call says outright that no override in a subclass can run from a
    // destructor.
    ~FlowLayout() override {
        while (QLayoutItem* item = FlowLayout::takeAt(0))
            delete item;
    }
    FlowLayout(const FlowLayout&) = delete;
    FlowLayout& operator=(const FlowLayout&) = delete;

    // Takes ownership of the item. QLayout::addWidget wraps its widget in an item and ends up here
    // too, so the order of the calls is the order on screen.
    void addItem(QLayoutItem* item) override { items_.append(item); }
    void addStretch() {
        // No width of its own but expanding, so arrange() hands it a share of what the line leaves
        // over and the items after it move to the right.
        addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    }
    int count() const override { return int(items_.size()); }
    // value() gives null for an index out of range, which is how Qt's own loops over a layout find
    // the end.
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    // Hands the item over to the caller, who has to delete it; an index out of range gives null
    // and changes nothing.
    QLayoutItem* takeAt(int index) override {
        return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run with the same line breaks that setGeometry() makes later, so the height reserved
    // for a width is the height the items then take. The rectangle's own height plays no part in
    // the result.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    // All on one line.
    QSize sizeHint() const override {
        // Hidden widgets and stretches both report isEmpty(), so they add neither width nor a gap.
        // Three visible buttons 100 wide with a spacing of 6 give 312 plus the margins.
        int width = 0;
        int height = 0;
        int shown = 0;
        for (QLayoutItem* item : items_)
            if (!item->isEmpty()) {
                width += item->sizeHint().width();
                height = std::max(height, item->sizeHint().height());
                ++shown;
            }
        const QMargins m = contentsMargins();
        // With nothing visible shown - 1 would be negative and take a gap off the width, hence the
        // max.
        return {width + std::max(0, shown - 1) * spacing() + m.left() + m.right(),
                height + m.top() + m.bottom()};
    }
    // The widest item alone on its line.
    QSize minimumSize() const override {
        QSize size;
        // Only the widest item counts because a row can always break between items. This is what
        // lets the page shrink to a narrow window; the height of the extra lines comes from
        // heightForWidth().
        for (QLayoutItem* item : items_)
            if (!item->isEmpty())
                size = size.expandedTo(item->minimumSize());
        const QMargins m = contentsMargins();
        return size + QSize(m.left() + m.right(), m.top() + m.bottom());
    }

private:
    // Places the items in `rect` when `apply`; returns the height they take.
    int arrange(const QRect& rect, bool apply) const {
        // Lines fill greedily: items gather in `line` until the next one no longer fits, then
        // finish() places them and moves `top` down. In a width of 300 with a gap of 6, items of
        // 120, 100 and 90 break before the third, since 226 + 6 + 90 is more than 300.
        const QRect area = rect.marginsRemoved(contentsMargins());
        const int gap = spacing();
        std::vector<QLayoutItem*> line;
        int top = area.top();
        int used = 0; // by the line's items and the gaps between them
        // Closes the current line. It measures first, in a dry run too, because the line's height
        // decides where the next one starts; only the placing depends on `apply`. An empty line
        // adds nothing, not even a gap.
        const auto finish = [&] {
            if (line.empty())
                return;
            int height = 0;
            int expanding = 0;
            for (QLayoutItem* item : line) {
                height = std::max(height, item->sizeHint().height());
                expanding += (item->expandingDirections() & Qt::Horizontal) ? 1 : 0;
            }
            if (apply) {
                const int spare = std::max(0, area.width() - used);
                int x = area.left();
                int given = 0;
                for (QLayoutItem* item : line) {
                    int width = std::min(item->sizeHint().width(), area.width());
                    if (expanding > 0 && (item->expandingDirections() & Qt::Horizontal)) {
                        // Whole pixels only: the remainder goes one pixel each to the first
                        // expanding items, so the line is filled exactly. A spare of 10 among
                        // three items gives 4, 3 and 3.
                        const int share = spare / expanding + (given < spare % expanding ? 1 : 0);
                        ++given;
                        width += share;
                    }
                    // Items keep their own height and are centred on the tallest of the line: a
                    // label 16 high beside a button 30 high starts 7 below the line's top.
                    const int h = std::min(height, item->sizeHint().height());
                    item->setGeometry(QRect(x, top + (height - h) / 2, width, h));
                    x += width + gap;
                }
            }
            top += height + gap;
            line.clear();
            used = 0;
        };
        for (QLayoutItem* item : items_) {
            // A spacer also reports isEmpty(), so the second test keeps stretches in while hidden
            // widgets drop out and leave no gap behind.
            if (item->isEmpty() && !item->spacerItem())
                continue;
            if (item->spacerItem() && line.empty() && top > area.top())
                continue; // a stretch that wrapped would only add an empty line
            // An item wider than the row is cut to the row's width and gets a line to itself
            // instead of sticking out at the right. finish() applies the same limit, so the
            // measured and the placed width agree.
            const int width = std::min(item->sizeHint().width(), area.width());
            if (!line.empty() && used + gap + width > area.width())
                finish();
            used += (line.empty() ? 0 : gap) + width;
            line.push_back(item);
        }
        // The loop closes a line only when a further item does not fit, so the last line is still
        // open here.
        finish();
        const QMargins m = contentsMargins();
        return std::max(0, top - gap - area.top()) + m.top() + m.bottom();
    }

    // Owned by the layout, in the order they are shown.
    QList<QLayoutItem*> items_;
};

// A card of the page with its numbered title row (for more of the title's own widgets); a screen
// reader names the card by its title.
std::tuple<QFrame*, QVBoxLayout*, QHBoxLayout*> numbered_card(QVBoxLayout* page, int number,
                                                              const QString& name) {
    // The title row is returned without a place in the card: the caller first appends its own
    // widgets and then adds the row to the inner layout, before anything else, so that it comes
    // out on top. The stretch of 1 on the title pushes those widgets to the right edge.
    auto [frame, inner] = card(page);
    frame->setAccessibleName(name);
    auto* title = new QHBoxLayout;
    title->addWidget(label(QString::number(number) + u8("   ") + name, u8("cardTitle")), 1);
    return {frame, inner, title};
}

// A field's label, tied to it so that a screen reader names the field by it.
QLabel* label_for(const QString& text, QWidget* field) {
    QLabel* result = label(text);
    result->setBuddy(field);
    return result;
}

// Tooltips and shortcuts come from the command table, when the window wires its commands.
QPushButton* button(const QString& text) {
    return new QPushButton(text);
}

// The row's widgets have no parent yet. They get one when build_layout adds the row to the page's
// layout, which already sits on the surface.
QLayout* header_row(WindowWidgets& w) {
    auto* row = new FlowLayout;
    row->addWidget(label(u8("VESK"), u8("brand")));
    row->addWidget(label(u8("Seu estúdio de voz"), u8("muted")));
    row->addStretch();
    w.new_button = button(u8("Nova gravação"));
    w.open_button = button(u8("Abrir gravação"));
    w.mode_toggle = new QCheckBox(u8("Modo estúdio"));
    w.mode_toggle->setToolTip(u8("Mostrar faixas, mixagem e configurações técnicas."));
    row->addWidget(w.new_button);
    row->addWidget(w.open_button);
    row->addWidget(w.mode_toggle);
    return row;
}

// A plain row that does not wrap: the text column has the only stretch, so it takes the spare
// width and the two buttons stay at the right.
QHBoxLayout* intro_row(WindowWidgets& w) {
    auto* row = new QHBoxLayout;
    auto* column = new QVBoxLayout;
    column->addWidget(label(u8("Sua voz. Do jeito que você quer."), u8("heading")));
    column->addWidget(label(
        u8("Teste o microfone, grave e salve seu áudio. Você pode corrigir depois."), u8("muted")));
    row->addLayout(column, 1);
    // The export command arrives with the job commands.
    w.export_button = button(u8("Salvar áudio…"));
    w.export_button->setObjectName(u8("export"));
    w.export_button->setMinimumHeight(46);
    w.loudness_button = button(u8("Medir volume"));
    w.loudness_button->setMinimumHeight(46);
    row->addWidget(w.loudness_button);
    row->addWidget(w.export_button);
    return row;
}

QLayout* project_row(WindowWidgets& w) {
    auto* row = new FlowLayout;
    w.project_label = new QLabel;
    w.project_label->setToolTip(
        u8("Seu trabalho é salvo automaticamente, mesmo antes de escolher um nome."));
    w.rename_button = button(u8("Dar um nome"));
    w.rename_button->setObjectName(u8("link"));
    row->addWidget(w.project_label);
    row->addWidget(w.rename_button);
    row->addStretch();
    // One short line beside a stretch: wrapping would fold it into a narrow column.
    QLabel* autosave = label(u8("Salvamento automático no computador"), u8("muted"));
    autosave->setWordWrap(false);
    row->addWidget(autosave);
    return row;
}

// The card's technical settings are all made here but start hidden in advanced_input. Two things
// show them: the settings button, wired in build_layout, and show_studio_parts.
void input_card(WindowWidgets& w, QVBoxLayout* page) {
    auto [frame, inner, title] = numbered_card(page, 1, u8("Prepare seu microfone"));
    w.input_panel = frame;
    w.input_settings_button = button(u8("Configurações de áudio"));
    w.input_settings_button->setObjectName(u8("link"));
    title->addWidget(w.input_settings_button);
    inner->addLayout(title);

    auto* device_row = new FlowLayout;
    w.devices = new QComboBox;
    // Expanding, so FlowLayout gives the device list what its line leaves over; the buttons beside
    // it keep their own width.
    w.devices->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    device_row->addWidget(label_for(u8("Microfone"), w.devices));
    w.devices->setMinimumWidth(220);
    // The list's width must not follow its longest entry: a long device name would otherwise make
    // the row, and with it the page, wider. The minimum of 220 and the expanding policy set the
    // width instead.
    w.devices->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    w.devices->setAccessibleName(u8("Escolha seu microfone"));
    device_row->addWidget(w.devices);
    w.refresh_button = button(u8("Atualizar lista"));
    device_row->addWidget(w.refresh_button);
    w.test_button = button(u8("Testar e ouvir minha voz"));
    device_row->addWidget(w.test_button);
    inner->addLayout(device_row);

    w.advanced_input = new QWidget;
    auto* form = new QFormLayout(w.advanced_input);
    form->setContentsMargins(0, 5, 0, 0);
    auto* recording = new FlowLayout;
    w.channels = new QComboBox;
    w.channels->addItems({u8("Uma voz • mono"), u8("Dois canais • estéreo")});
    w.channels->setAccessibleName(u8("Canais de gravação"));
    w.rate = new QComboBox;
    w.rate->addItems({u8("44100 Hz"), u8("48000 Hz"), u8("96000 Hz")});
    // Selects the entry with exactly this text. The list is not editable, so a text missing from
    // it would change nothing and leave the first entry, 44100 Hz; keep the two in step.
    w.rate->setCurrentText(u8("48000 Hz"));
    w.rate->setAccessibleName(u8("Frequência do projeto"));
    w.delay = new QSpinBox;
    w.delay->setRange(0, 10);
    w.delay->setSuffix(u8(" s"));
    w.delay->setValue(0);
    w.delay->setAccessibleName(u8("Contagem antes de gravar"));
    // Screen readers on Linux name a combo box by its label, never by its accessible name.
    recording->addWidget(label_for(u8("Canais"), w.channels));
    recording->addWidget(w.channels);
    recording->addWidget(label_for(u8("Frequência"), w.rate));
    recording->addWidget(w.rate);
    recording->addWidget(label_for(u8("Começar após"), w.delay));
    recording->addWidget(w.delay);
    recording->addStretch();
    form->addRow(u8("Gravação"), recording);
    w.outputs = new QComboBox;
    // As for the microphones, long device names must not widen the form.
    w.outputs->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    w.outputs->setAccessibleName(u8("Dispositivo para ouvir"));
    form->addRow(u8("Ouvir em"), w.outputs);
    w.monitor = new QCheckBox(u8("Ouvir minha voz enquanto gravo • use fones"));
    w.monitor->setToolTip(u8("Pode haver atraso. Entrada e saída precisam usar a mesma API de "
                             "áudio. Não use junto com monitoramento direto da interface."));
    form->addRow(w.monitor);
    w.advanced_input->hide();
    inner->addWidget(w.advanced_input);
}

void transport_card(WindowWidgets& w, QVBoxLayout* page) {
    auto [frame, inner, title] = numbered_card(page, 2, u8("Grave no seu ritmo"));
    w.transport_card = frame;
    w.state_label = label(u8("Pronto para gravar"), u8("state"));
    w.clock = label(u8("00:00:00.000"), u8("clock"));
    title->addWidget(w.state_label);
    title->addWidget(w.clock);
    inner->addLayout(title);

    auto* transport = new FlowLayout;
    w.record_button = button(u8("Começar a gravar"));
    w.record_button->setObjectName(u8("record"));
    w.pause_button = button(u8("Pausar"));
    w.stop_button = button(u8("Terminar gravação"));
    w.play_button = button(u8("Ouvir gravação"));
    QStyle* style = QApplication::style();
    w.pause_button->setIcon(style->standardIcon(QStyle::SP_MediaPause));
    w.stop_button->setIcon(style->standardIcon(QStyle::SP_MediaStop));
    w.play_button->setIcon(style->standardIcon(QStyle::SP_MediaPlay));
    w.discard_button = button(u8("Descartar última gravação"));
    // Starts hidden, and show_studio_parts does not list it, so a change of mode never brings it
    // up. As a hidden widget it takes no room in the FlowLayout.
    w.discard_button->hide();
    // This list is the order on screen, from left to right.
    for (auto* b : {w.record_button, w.discard_button, w.pause_button, w.stop_button, w.play_button})
        transport->addWidget(b);
    transport->addStretch();
    inner->addLayout(transport);

    auto* level = new FlowLayout;
    w.meter = new QProgressBar;
    w.meter->setRange(0, 60);
    w.meter->setValue(0);
    w.meter->setTextVisible(false);
    // Thin on purpose, which leaves no room for the bar's own text. arrange() centres it on the
    // line, beside the taller label and button.
    w.meter->setMaximumHeight(9);
    w.meter->setAccessibleName(u8("Intensidade da voz captada"));
    w.meter->setMinimumWidth(120);
    level->addWidget(w.meter);
    w.level_label = label(u8("O nível da sua voz aparece ao gravar"), u8("muted"));
    w.level_label->setMinimumWidth(270);
    // Room for two lines whatever the advice says: a hint that changes between one and two lines
    // several times a second would move everything below it.
    w.level_label->ensurePolished();
    // The font metrics hold only once the style sheet has set the label's font, which is why it is
    // polished first. A line spacing of 17 gives a height of 36.
    w.level_label->setFixedHeight(2 * w.level_label->fontMetrics().lineSpacing() + 2);
    level->addWidget(w.level_label);
    w.marker_button = button(u8("Marcar erro"));
    level->addWidget(w.marker_button);
    inner->addLayout(level);
}

QFrame* guide_frame(WindowWidgets& w) {
    auto* frame = new QFrame;
    frame->setObjectName(u8("guide"));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(16, 10, 16, 10);
    w.guidance = new QLabel(
        u8("Primeira vez? Clique em “Testar e ouvir minha voz” para conferir o microfone."));
    // Without wrapping the longest advice would set the minimum width of the whole page.
    w.guidance->setWordWrap(true);
    row->addWidget(w.guidance, 1);
    w.help_button = button(u8("Como funciona"));
    QPushButton* how = w.help_button;
    how->setObjectName(u8("link"));
    row->addWidget(how);
    return frame;
}

QWidget* editing_pane(WindowWidgets& w) {
    auto* pane = new QWidget;
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* tools = new FlowLayout;
    QLabel* pane_title = label(u8("3   Ouça e dê os últimos ajustes"), u8("cardTitle"));
    // The expanding title does the work of a stretch: it takes the spare width and the three
    // buttons sit at the right.
    pane_title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    tools->addWidget(pane_title);
    // Import arrives with the job commands.
    w.import_button = button(u8("Trazer um áudio"));
    w.undo_button = button(u8("Desfazer"));
    w.redo_button = button(u8("Refazer"));
    tools->addWidget(w.import_button);
    tools->addWidget(w.undo_button);
    tools->addWidget(w.redo_button);
    column->addLayout(tools);

    auto* scroll = new QScrollArea;
    // The timeline is resized with the viewport and scrolls only when its own minimum is larger
    // than that.
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(220);
    w.timeline = new Timeline;
    scroll->setWidget(w.timeline);
    // The only part of the pane with a stretch, so extra height goes to the timeline and the rows
    // around it keep theirs.
    column->addWidget(scroll, 1);

    auto* view = new FlowLayout;
    w.fit_button = button(u8("Ver áudio inteiro"));
    w.zoom_button = button(u8("Ampliar trecho"));
    view->addWidget(w.fit_button);
    view->addWidget(w.zoom_button);
    w.selection_button = button(u8("Escolher trecho por tempo"));
    view->addWidget(w.selection_button);
    w.follow = new QCheckBox(u8("Acompanhar"));
    w.follow->setChecked(true);
    view->addWidget(w.follow);
    view->addStretch();
    column->addLayout(view);

    auto* listening = new QHBoxLayout;
    listening->addStretch();
    // Made before its label because label_for needs the field to tie the label to.
    w.volume = new QSlider(Qt::Horizontal);
    listening->addWidget(label_for(u8("Volume para ouvir"), w.volume));
    w.volume->setRange(0, 100);
    w.volume->setValue(80);
    w.volume->setMaximumWidth(110);
    w.volume->setAccessibleName(u8("Volume para ouvir, sem alterar o arquivo"));
    listening->addWidget(w.volume);
    column->addLayout(listening);

    w.selection_panel = new QWidget;
    auto* fields = new FlowLayout;
    // The layout goes on the panel before it is filled, so each field gets its parent as soon as
    // it is added.
    w.selection_panel->setLayout(fields);
    fields->setContentsMargins(0, 0, 0, 0);
    // Both ends of a selection are typed in seconds with three decimals, that is to the
    // millisecond, up to 604800 s or seven days. The accessible name is built from the label, for
    // example "Fim do trecho em segundos", since "Fim" alone would say little to a screen reader.
    auto seconds_field = [](const QString& name) {
        auto* box = new DecimalBox;
        box->setRange(0, 604800);
        box->setDecimals(3);
        box->setSuffix(u8(" s"));
        box->setValue(0);
        box->setAccessibleName(name + u8(" do trecho em segundos"));
        return box;
    };
    w.start = seconds_field(u8("Começo"));
    w.end = seconds_field(u8("Fim"));
    w.loop = new QCheckBox(u8("Ouvir o trecho em repetição"));
    fields->addWidget(label_for(u8("Começo"), w.start));
    fields->addWidget(w.start);
    fields->addWidget(label_for(u8("Fim"), w.end));
    fields->addWidget(w.end);
    fields->addWidget(w.loop);
    // Opened by the selection button or by studio mode.
    w.selection_panel->hide();
    column->addWidget(w.selection_panel);

    // The voice treatment arrives with its dialog.
    w.edit_panel = new QWidget;
    auto* edits = new FlowLayout;
    w.edit_panel->setLayout(edits);
    edits->setContentsMargins(0, 0, 0, 0);
    w.delete_button = button(u8("Remover trecho"));
    w.silence_button = button(u8("Deixar trecho sem som"));
    w.effect_button = button(u8("Melhorar minha voz"));
    // Shares its object name with the button that saves the audio, so a style sheet rule for that
    // name covers both. A search by that name would therefore not find a single widget.
    w.effect_button->setObjectName(u8("export"));
    w.selection_label = label(u8("Arraste sobre o áudio para escolher um trecho."), u8("muted"));
    edits->addWidget(w.delete_button);
    edits->addWidget(w.silence_button);
    edits->addWidget(w.effect_button);
    // Takes the rest of its line, so the hint has room beside the buttons before it wraps.
    w.selection_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    edits->addWidget(w.selection_label);
    column->addWidget(w.edit_panel);
    return pane;
}

QScrollArea* sidebar(WindowWidgets& w) {
    w.sidebar_scroll = new QScrollArea;
    w.sidebar_scroll->setWidgetResizable(true);
    // These limits belong to the side-by-side arrangement. reflow() sets the same numbers when it
    // comes back to it, so a change here has to be made there as well.
    w.sidebar_scroll->setMinimumWidth(300);
    w.sidebar_scroll->setMaximumWidth(350);
    auto* content = new QWidget;
    // Keeps the lists and fields from being squeezed: in a lower sidebar the content scrolls
    // instead.
    content->setMinimumHeight(620);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 0, 0, 0);

    column->addWidget(label(u8("FAIXAS E MIXAGEM"), u8("cardTitle")));
    w.track_list = new QListWidget;
    w.track_list->setMaximumHeight(130);
    w.track_list->setAccessibleName(u8("Faixas do projeto"));
    column->addWidget(w.track_list);

    auto* track_buttons = new QHBoxLayout;
    w.add_track_button = button(u8("+ Faixa"));
    w.rename_track_button = button(u8("Renomear"));
    track_buttons->addWidget(w.add_track_button);
    track_buttons->addWidget(w.rename_track_button);
    column->addLayout(track_buttons);

    w.track_panel = new QWidget;
    auto* form = new QFormLayout(w.track_panel);
    form->setContentsMargins(0, 0, 0, 0);
    w.track_gain = new DecimalBox;
    w.track_gain->setRange(-60, 12);
    w.track_gain->setSuffix(u8(" dB"));
    form->addRow(u8("Volume da faixa"), w.track_gain);
    w.pan = new DecimalBox;
    w.pan->setRange(-1, 1);
    // The range is only 2 wide, so the default step of 1 would jump from the middle straight to
    // one side.
    w.pan->setSingleStep(0.1);
    w.pan->setDecimals(2);
    form->addRow(u8("Esquerda / direita"), w.pan);
    auto* flags = new QHBoxLayout;
    w.mute = new QCheckBox(u8("Sem som"));
    w.solo = new QCheckBox(u8("Ouvir só esta"));
    flags->addWidget(w.mute);
    flags->addWidget(w.solo);
    form->addRow(flags);
    // The box and its intensity take a row each: side by side they are wider than the sidebar.
    w.background = new QCheckBox(u8("Trilha de fundo"));
    w.background->setToolTip(u8("Abaixa esta faixa enquanto outra faixa tem voz."));
    form->addRow(w.background);
    w.duck = new QComboBox;
    // Each entry carries its number as item data beside the formatted text. duck_index compares
    // these numbers, so the wording of the entries can change without breaking the choice.
    for (const double db : DUCK_STEPS_DB)
        w.duck->addItem(u8("%1 dB").arg(short_decimal_text(db, 1)), db);
    // Has to follow the loop, since duck_index can only choose among entries that exist.
    w.duck->setCurrentIndex(duck_index(*w.duck, DEFAULT_DUCK_DB));
    // Matches the unticked box above; from then on the connection in build_layout keeps the two in
    // step.
    w.duck->setEnabled(false);
    w.duck->setToolTip(u8("Quanto a trilha de fundo abaixa enquanto há voz."));
    form->addRow(label_for(u8("Intensidade"), w.duck), w.duck);
    column->addWidget(w.track_panel);

    column->addWidget(label(u8("PONTOS MARCADOS"), u8("cardTitle")));
    w.markers = new QListWidget;
    w.markers->setMaximumHeight(110);
    w.markers->setAccessibleName(u8("Pontos marcados"));
    column->addWidget(w.markers);

    QLabel* recent_title = label(u8("TRABALHOS RECENTES"), u8("cardTitle"));
    column->addWidget(recent_title);
    w.recent = new QComboBox;
    w.recent->setAccessibleName(u8("Sessões recentes"));
    // The heading doubles as the list's label. The tie is made here because the heading is created
    // before the list.
    recent_title->setBuddy(w.recent);
    column->addWidget(w.recent);
    w.open_recent_button = button(u8("Abrir trabalho"));
    column->addWidget(w.open_recent_button);
    column->addStretch();

    w.sidebar_scroll->setWidget(content);
    return w.sidebar_scroll;
}

} // namespace

// The returned pointers own nothing: the widgets belong to the window through their parents, so
// the struct must not be used after the window is gone.
WindowWidgets build_layout(QMainWindow& window) {
    WindowWidgets w;
    auto* scroll = new QScrollArea;
    // Makes the surface follow the window's width, which is what makes the wrapping rows break
    // anew on a resize. Below the surface's minimum height of 780 the page scrolls.
    scroll->setWidgetResizable(true);
    scroll->viewport()->setObjectName(u8("workspaceViewport"));
    // The page sits in the window before its parts are made: a part moved into a new parent is
    // polished again with everything under it, so a tree built bottom-up and moved up level by
    // level took the style sheet again at every level.
    window.setCentralWidget(scroll);
    auto* surface = new QWidget;
    surface->setObjectName(u8("workspaceSurface"));
    surface->setAttribute(Qt::WA_StyledBackground);
    surface->setAutoFillBackground(true);
    surface->setMinimumHeight(780);
    auto* page = new QVBoxLayout(surface);
    page->setContentsMargins(24, 12, 24, 10);
    page->setSpacing(10);
    w.page_layout = page;
    // The surface already has its layout at this point, as QScrollArea expects of a widget it is
    // given.
    scroll->setWidget(surface);

    // The calls down to the splitter run in the order of the page. The rows and the guide are
    // returned and added here, while the two cards receive the page and add themselves through
    // card().
    page->addLayout(header_row(w));
    page->addLayout(intro_row(w));
    page->addLayout(project_row(w));
    input_card(w, page);
    transport_card(w, page);
    page->addWidget(guide_frame(w));

    w.splitter = new QSplitter(Qt::Horizontal);
    page->addWidget(w.splitter, 1); // before its panes, as above
    w.splitter->addWidget(editing_pane(w));
    w.splitter->addWidget(sidebar(w));
    // Works only after both panes are in, because it looks up the pane at index 0. Extra width
    // then goes to the editing pane.
    w.splitter->setStretchFactor(0, 1);

    w.page_scroll = scroll;

    // Panels that only show or hide a part of the view need no command.
    QWidget* advanced = w.advanced_input;
    // The lambda copies the widget's pointer because `w` is a local that is returned by value; a
    // reference to it would dangle after this function. Naming the widget as context ends the
    // connection when it is destroyed.
    QObject::connect(w.input_settings_button, &QPushButton::clicked, advanced,
                     [advanced] { advanced->setVisible(!advanced->isVisible()); });
    QComboBox* duck = w.duck;
    // toggled, unlike clicked, also fires when code changes the box, so the intensity follows a
    // state set by the program as well as one set by the user.
    QObject::connect(w.background, &QCheckBox::toggled, duck,
                     [duck](bool background) { duck->setEnabled(background); });
    QWidget* fields = w.selection_panel;
    QObject::connect(w.selection_button, &QPushButton::clicked, fields, [fields, scroll] {
        // reveal() runs on closing too, but does nothing then because it checks that the part is
        // visible.
        fields->setVisible(!fields->isVisible());
        reveal(scroll, fields);
    });

    // The page starts in the simple mode, like the unticked mode box. These four and the two
    // panels their builders hid are the six that show_studio_parts switches; a new studio part
    // needs its place in both.
    w.sidebar_scroll->hide();
    w.marker_button->hide();
    w.loudness_button->hide();
    w.follow->hide();
    window.statusBar()->showMessage(u8("Seu áudio fica neste computador."));
    return w;
}

// Finds the entry nearest to `db`, so a value that is not among the steps still selects something.
// The strict comparison keeps the earlier entry on a tie: with entries of -6 and -12, a value of
// -9 selects -6. An empty list gives 0, not -1.
int duck_index(const QComboBox& duck, double db) {
    int nearest = 0;
    for (int i = 1; i < duck.count(); ++i)
        if (std::abs(duck.itemData(i).toDouble() - db) <
            std::abs(duck.itemData(nearest).toDouble() - db))
            nearest = i;
    return nearest;
}

void reflow(const WindowWidgets& w, int window_width) {
    // A width of 1149 is compact, 1150 is not.
    const bool compact = window_width < COMPACT_BELOW;
    const int side = compact ? 16 : 24;
    w.page_layout->setContentsMargins(side, 12, side, 10);
    const Qt::Orientation wanted = compact ? Qt::Vertical : Qt::Horizontal;
    // The orientation doubles as the record of the current arrangement, so a resize that does not
    // cross the limit stops here. build_layout starts with the horizontal one and its limits, so a
    // wide window needs no first change.
    if (w.splitter->orientation() == wanted)
        return;
    w.splitter->setOrientation(wanted);
    // Stacked, the sidebar lies under the editing pane: it may take the full width but at most 300
    // of height, and its content scrolls. Side by side the limits are the other way round, so all
    // three are set on each change.
    w.sidebar_scroll->setMinimumWidth(compact ? 280 : 300);
    w.sidebar_scroll->setMaximumWidth(compact ? UNLIMITED : 350);
    w.sidebar_scroll->setMaximumHeight(compact ? 300 : UNLIMITED);
}

void show_studio_parts(const WindowWidgets& w, bool studio, bool reveal_sidebar) {
    // The casts give the list a single element type; the last two fields need none. Leaving studio
    // mode also closes the two panels a user may have opened with their own buttons.
    for (QWidget* widget :
         {static_cast<QWidget*>(w.sidebar_scroll), static_cast<QWidget*>(w.marker_button),
          static_cast<QWidget*>(w.follow), static_cast<QWidget*>(w.loudness_button),
          w.selection_panel, w.advanced_input})
        widget->setVisible(studio);
    // The caller decides whether the page scrolls to the sidebar, so the mode can be switched on
    // without moving the view.
    if (studio && reveal_sidebar)
        reveal(w.page_scroll, w.sidebar_scroll);
}

// Undoes what with_mnemonic did to a text: "A && &B" becomes "A & B". set_label expects such a
// plain text.
QString plain_text(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Skips the ampersand and copies whatever follows it. One at the very end has nothing to
        // mark and is kept.
        if (text[i] == u'&' && i + 1 < text.size())
            ++i; // "&&" keeps the second, "&x" keeps x
        out += text[i];
    }
    return out;
}

namespace {

// Mnemonics are plain ASCII letters: an accented one needs a dead key on many keyboards.
bool usable(QChar c) {
    return c.unicode() < 128 && c.isLetter();
}

// Digits and accented letters count as part of a word, so a letter after either does not start
// one. The index must lie within the text.
bool word_start(const QString& text, qsizetype i) {
    return i == 0 || !text[i - 1].isLetterOrNumber();
}

// The letter a text's "&" marks, or a null one.
QChar marked(const QString& text) {
    // Steps over "&&" as a pair, so that its second ampersand is not taken for a mark: "A && &B"
    // gives b. The letter comes back in lower case, and an ampersand at the end marks nothing.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&')
            continue;
        if (text[i + 1] != u'&')
            return text[i + 1].toLower();
        ++i;
    }
    return QChar();
}

QChar letter_of(const QObject* control) {
    // A control that was given no letter has no property or an empty one; both give a null letter,
    // and with_mnemonic then leaves the text unmarked.
    const QString letter = control->property("mnemonic").toString();
    return letter.isEmpty() ? QChar() : letter[0];
}

} // namespace

QString with_mnemonic(const QString& text, QChar letter) {
    QString escaped = text;
    // Ampersands of the text itself are doubled first so that they are shown and not read as
    // marks. The text must therefore be plain: one already marked would show its ampersand.
    escaped.replace(u'&', QStringLiteral("&&"));
    if (letter.isNull())
        return escaped;
    qsizetype at = -1;
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        // A letter right after an ampersand is passed over, so the mark never runs into a doubled
        // one.
        if (escaped[i].toLower() != letter.toLower() || (i > 0 && escaped[i - 1] == u'&'))
            continue;
        // The start of a word wins at once; otherwise the first occurrence stands. For the letter
        // a in "Começar a gravar" the a inside the first word is remembered, then the word "a"
        // takes over: "Começar &a gravar".
        if (word_start(escaped, i)) {
            at = i;
            break;
        }
        if (at < 0)
            at = i;
    }
    // A text without the letter comes back escaped but unmarked.
    if (at >= 0)
        escaped.insert(at, u'&');
    return escaped;
}

// Chooses at most one letter per control, none of them twice and none from `taken`, and returns
// those given. It changes only the controls' property, not their texts: the caller has to run
// set_label afterwards.
QString give_mnemonics(const std::vector<std::pair<QObject*, QStringList>>& controls,
                       const QString& taken) {
    // Each control's candidates: the letters all its texts hold, its words' first letters first.
    std::vector<QString> candidates;
    for (const auto& [control, texts] : controls) {
        QString ordered;
        // A usable letter must be in all the texts, so walking through the first one finds them
        // all. A control without texts gets no candidates.
        const QString first = texts.isEmpty() ? QString() : texts.front();
        // The first pass takes only word starts, the second the remaining letters. With nothing
        // taken, "Ouvir gravação" and "Pausar áudio" give o, u, i, r, a: o starts a word, while g
        // and v are missing from the second text.
        for (int pass = 0; pass < 2; ++pass)
            for (qsizetype i = 0; i < first.size(); ++i) {
                const QChar c = first[i].toLower();
                if ((pass == 0 && !word_start(first, i)) || !usable(c) || ordered.contains(c) ||
                    taken.contains(c, Qt::CaseInsensitive))
                    continue;
                if (std::all_of(texts.begin(), texts.end(), [c](const QString& text) {
                        return text.contains(c, Qt::CaseInsensitive);
                    }))
                    ordered += c;
            }
        candidates.push_back(ordered);
    }
    // A matching as large as there is, the earlier controls served first: a later one may move
    // an earlier one to another of its letters, never leave it without one.
    std::map<QChar, std::size_t> owner;
    // Starts with a null letter for each control and stays so for those that get none. `owner` is
    // the same relation seen from the letter, and place() changes the two together.
    std::vector<QChar> letter(controls.size());
    // Tries to give control i a letter, moving other controls if it must. If the first can have a
    // or b and holds a, and the second can only have a, the second asks for a, the first moves to
    // b and both have one. `visited` lets each letter be tried once per attempt, which ends the
    // recursion.
    std::function<bool(std::size_t, QString&)> place = [&](std::size_t i, QString& visited) {
        for (const QChar c : candidates[i]) {
            if (visited.contains(c))
                continue;
            visited += c;
            const auto found = owner.find(c);
            // When the inner call succeeds, the former owner has already recorded its new letter,
            // so writing over owner[c] takes nothing from it. When it fails, nothing has changed
            // and the next candidate is tried.
            if (found == owner.end() || place(found->second, visited)) {
                owner[c] = i;
                letter[i] = c;
                return true;
            }
        }
        return false;
    };
    for (std::size_t i = 0; i < controls.size(); ++i) {
        // Each control starts with an empty list, since a letter that could not be freed for one
        // may be free for another. The result is ignored: a control that finds no place simply has
        // no mnemonic.
        QString visited;
        place(i, visited);
    }
    QString letters;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        // Written even without a letter, so that one left from an earlier call is cleared.
        controls[i].first->setProperty("mnemonic",
                                       letter[i].isNull() ? QString() : QString(letter[i]));
        if (!letter[i].isNull())
            letters += letter[i];
    }
    return letters;
}

// To be used instead of setText for a plain text, so that a button keeps its letter when its text
// changes.
void set_label(QAbstractButton* button, const QString& text) {
    button->setText(with_mnemonic(text, letter_of(button)));
}

void set_label(QAction* action, const QString& text) {
    action->setText(with_mnemonic(text, letter_of(action)));
}

// Each menu is handled by itself: its letters count only while it is open, so two menus may use
// the same one. A menu title without a menu behind it is passed over.
void give_menu_mnemonics(const QMenuBar& bar) {
    for (QAction* title : bar.actions()) {
        QMenu* menu = title->menu();
        if (!menu)
            continue;
        std::vector<std::pair<QObject*, QStringList>> entries;
        QString taken;
        for (QAction* entry : menu->actions()) {
            if (entry->isSeparator() || entry->menu())
                continue;
            // Entries that already have a mark keep it, and its letter is barred for the others of
            // the menu, wherever they stand in it: all are gathered before any letter is given.
            if (const QChar given = marked(entry->text()); !given.isNull())
                taken += given; // a text that brought its own
            else
                entries.emplace_back(entry, QStringList{entry->text()});
        }
        give_mnemonics(entries, taken);
        for (const auto& [entry, texts] : entries)
            set_label(static_cast<QAction*>(entry), texts.front());
    }
}

void give_button_mnemonics(const WindowWidgets& w, const QMenuBar& bar) {
    // Menu titles and buttons answer to the same Alt key, so the titles' letters are barred for
    // the buttons. The titles must have their marks before this runs.
    QString titles;
    for (const QAction* title : bar.actions())
        if (const QChar letter = marked(title->text()); !letter.isNull())
            titles += letter;
    // The buttons a beginner uses most come first; a button whose text changes gets a letter of
    // every text it shows.
    const std::vector<std::pair<QObject*, QStringList>> buttons{
        {w.record_button, {u8("Começar a gravar"), u8("Gravar mais")}},
        {w.pause_button, {u8("Pausar"), u8("Continuar gravando")}},
        {w.stop_button, {u8("Terminar gravação"), u8("Parar áudio")}},
        {w.play_button, {u8("Ouvir gravação"), u8("Pausar áudio")}},
        {w.test_button, {w.test_button->text()}},
        // What the advice without a microphone asks for.
        {w.refresh_button, {w.refresh_button->text()}},
        {w.export_button, {w.export_button->text()}},
        {w.import_button, {w.import_button->text()}},
        {w.new_button, {w.new_button->text()}},
        {w.open_button, {w.open_button->text()}},
        {w.discard_button, {w.discard_button->text()}},
        {w.effect_button, {w.effect_button->text()}},
        {w.delete_button, {w.delete_button->text()}},
        {w.silence_button, {w.silence_button->text()}},
        {w.marker_button, {w.marker_button->text()}},
        {w.mode_toggle, {w.mode_toggle->text()}},
        {w.loudness_button, {w.loudness_button->text()}},
        {w.fit_button, {w.fit_button->text()}},
        {w.zoom_button, {w.zoom_button->text()}},
        {w.selection_button, {w.selection_button->text()}},
    };
    // Hidden buttons take part as well, so none clashes with another when it is shown later.
    give_mnemonics(buttons, titles);
    // The text is read from the button because it may show any of its listed texts at the moment.
    // plain_text first takes off a mark it already has, which set_label would otherwise escape and
    // show.
    for (const auto& [button, texts] : buttons)
        set_label(static_cast<QAbstractButton*>(button),
                  plain_text(static_cast<QAbstractButton*>(button)->text()));
}

void reveal(QScrollArea* page, QWidget* part) {
    // Without a page or a part there is nothing to scroll, so callers need not check.
    if (!page || !part)
        return;
    // Once the page has laid the part out: before that it has no place to scroll to.
    QTimer::singleShot(0, page, [page, part = QPointer<QWidget>(part)] {
        // The part may have been deleted or hidden again before the timer fires: the QPointer is
        // null in the first case, and the second is tested. If the page itself is gone, the call
        // does not run, since the page is the timer's context.
        if (part && part->isVisible())
            page->ensureWidgetVisible(part, 0, 16);
    });
}

} // namespace vesk
