/*
 * Builds the dialog for choosing which silent pauses to cut, and keeps its list, tally and search
 * numbers in step. Clicks reach the delegate, which flips ticks through the model; the model
 * updates its running counts and signals, and the dialog then recomputes the planned cuts, the
 * tally line and the accept button. The dialog neither searches nor plays by itself: it emits
 * requests, and its owner answers through show_regions or search_ended, and set_playing. One
 * search runs at a time, and numbers changed meanwhile are compared again when its result arrives.
 */
#include "dialogs/silence_review.h"

#include "dialogs/dialog_layout.h"
#include "project/numbers.h"
#include "widgets/decimal_box.h"
#include "widgets/stamp.h"
#include "style/u8_text.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

// Tenths of a second, rounded half up in whole frames so that no float edge decides a digit.
QString tenths(std::int64_t frames, int rate) {
    // Adding half the rate before the integer division rounds half up: at 48000, 2400 frames (0.05
    // s) give (24000 + 24000) / 48000 = 1, shown as 0.1 s. The rate must not be zero.
    const std::int64_t t = (frames * 10 + rate / 2) / rate;
    return duration_text(double(t) / 10, 1);
}

constexpr int TITLE_BAR = 40;          // room kept for the window frame the desktop adds
constexpr int SEARCH_DELAY_MS = 400;   // stepping through values runs one search
constexpr int COMFORTABLE_WIDTH = 680; // the rows and the two rows of numbers unwrapped

QDoubleSpinBox* number_box(double low, double high, int decimals, double step, double value) {
    auto* box = new DecimalBox;
    // The range comes before the value: a spin box clamps to its current range, and the default
    // one starts at 0, so -40 would be lost.
    box->setRange(low, high);
    box->setDecimals(decimals);
    box->setSingleStep(step);
    box->setValue(value);
    // Typing "-35" passes through "-3": search only once the number is complete.
    box->setKeyboardTracking(false);
    return box;
}

} // namespace

// The cut to the room comes last, so it wins over `least` on a small screen. With 1920x1040
// available and a small `least` the result is 680x832; with 600x400 it is at most 600x360.
QSize review_size(const QSize& available, const QSize& least) {
    const QSize room(available.width(), available.height() - TITLE_BAR);
    const QSize wanted(std::max(least.width(), COMFORTABLE_WIDTH),
                       std::max(least.height(), available.height() * 4 / 5));
    return wanted.boundedTo(room);
}

// A double-click arrives as press, release, double-click, release: the first release flips the
// row, the double-click flips it back, and the last release is swallowed. Ticking on the release
// lets a press that is dragged off the row change nothing.
bool TickOnClick::editorEvent(QEvent* event, QAbstractItemModel* model,
                              const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Reads the state at the moment of the call and writes it through the model, so the tally
    // follows both the flip and its undoing.
    const auto flip = [&] {
        const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    };
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // A double-click released outside the row leaves the flag set; without this the next plain
        // click would be swallowed.
        skip_release_ = false;
        return false; // the view makes the row current, for "Ouvir"
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint()))
            return false;
        // Clears the flag as it reads it, so just one release is skipped.
        if (std::exchange(skip_release_, false))
            return true;
        flipped_ = index;
        return flip();
    }
    case QEvent::MouseButtonDblClick:
        // The first click of the pair ticked the row: a double-click only listens.
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        skip_release_ = true;
        // Undoes only a tick made on this same row. The index is persistent, so a model reset
        // between the two clicks makes it invalid and nothing is flipped in the new list.
        if (flipped_ == index)
            flip();
        return false; // the view still says it was double-clicked
    default:
        // Keys end up here too: the base class toggles a checkable row on space.
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
}

// Each half fills its own %1 before the two are joined; arg() on the joined text would put the
// count in both places. Only a count of exactly 1 takes the singular.
QString shortened_line(int count, double seconds) {
    return (count == 1 ? u8("1 pausa encurtada")
                       : u8("%1 pausas encurtadas").arg(whole_text(count))) +
           u8(" • %1 a menos").arg(pause_length(seconds));
}

// A negative length reads as zero.
QString pause_length(double seconds) {
    return duration_text(std::max(0.0, seconds));
}

QString removed_line(int count, double seconds) {
    return (count == 1 ? u8("1 pausa removida")
                       : u8("%1 pausas removidas").arg(whole_text(count))) +
           u8(" • %1 a menos").arg(pause_length(seconds));
}

// `ticked_` is sized from the member `regions_`, which is declared earlier and so already holds
// the moved list. The two vectors stay parallel, one flag per row.
RegionList::RegionList(std::vector<Region> regions, int rate, QObject* parent)
    : QAbstractListModel(parent), regions_(std::move(regions)), rate_(rate),
      ticked_(regions_.size(), 0) {
    for (const auto& [start, end] : regions_)
        total_ += end - start;
}

// A flat list: a valid parent is a row, and rows have no children.
int RegionList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(regions_.size());
}

// Start and end are divided as doubles for the stamps, while the length is rounded from whole
// frames: 96000 to 124800 at 48000 starts at 2 s and lasts 0.6 s.
QVariant RegionList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto& [start, end] = regions_[std::size_t(index.row())];
    if (role == Qt::DisplayRole)
        return stamp(double(start) / rate_) + u8(" → ") + stamp(double(end) / rate_) + u8(" • ") +
               tenths(end - start, rate_);
    if (role == Qt::CheckStateRole)
        return ticked(index.row()) ? Qt::Checked : Qt::Unchecked;
    return {};
}

bool RegionList::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole)
        return false;
    const std::size_t row = std::size_t(index.row());
    // Anything but Checked, a partial check included, counts as unticked.
    const char on = value.toInt() == Qt::Checked;
    // The counts move only on a real change; setting the same state twice would otherwise count
    // the region twice. Ticking 48000 to 96000 adds 1 row and 48000 frames, and unticking takes
    // the same away.
    if (ticked_[row] != on) {
        const std::int64_t length = regions_[row].second - regions_[row].first;
        ticked_count_ += on ? 1 : -1;
        ticked_frames_ += on ? length : -length;
        ticked_[row] = on;
    }
    // Both signals go out after the counts are updated, since show_tally reads the model as soon
    // as it is called.
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit tallyChanged();
    return true;
}

// Sets the counts outright from the precomputed total, whatever was ticked before.
void RegionList::tick_all(bool on) {
    std::fill(ticked_.begin(), ticked_.end(), char(on));
    ticked_count_ = on ? int(regions_.size()) : 0;
    ticked_frames_ = on ? total_ : 0;
    // An empty list has no first or last row to name in the signal.
    if (!regions_.empty())
        emit dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
    emit tallyChanged();
}

// The rate stays as it was, so the new regions must be in frames of that same rate. The tally
// signal waits until the reset has ended, when listeners may read the model again.
void RegionList::replace(std::vector<Region> regions) {
    beginResetModel();
    regions_ = std::move(regions);
    ticked_.assign(regions_.size(), 0);
    total_ = 0;
    for (const auto& [start, end] : regions_)
        total_ += end - start;
    ticked_count_ = 0;
    ticked_frames_ = 0;
    endResetModel();
    emit tallyChanged();
}

// The checkable flag is what lets the base delegate toggle a row from the keyboard.
Qt::ItemFlags RegionList::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

SilenceReview::SilenceReview(std::vector<Region> regions, int rate, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(u8("Revisar silêncios antes de remover"));
    // Widgets below are made without a parent; this layout sits on the dialog, which takes
    // ownership of what is added to it.
    auto* column = new QVBoxLayout(this);
    column->addWidget(
        new QLabel(u8("Marque as pausas que deseja encurtar ou remover. O espaço se fecha\n"
                      "somente nesta faixa. Use Ctrl+Z para desfazer.")));

    // The search's numbers, once asked before the review: changing one searches again.
    auto* search = new QHBoxLayout;
    threshold_ = number_box(-80, -10, 1, 1, DEFAULT_THRESHOLD);
    minimum_ = number_box(0.2, 10, 2, 0.1, DEFAULT_MINIMUM);
    const QString again = u8("Mudar este número procura os silêncios de novo.");
    // The boxes already hold their values when they are connected, so opening the dialog starts no
    // search.
    for (auto [text, box] : {std::pair{u8("Limite de silêncio (dBFS):"), threshold_},
                             std::pair{u8("Duração mínima (s):"), minimum_}}) {
        auto* label = new QLabel(text);
        label->setBuddy(box);
        // Drops the label's final colon from the spoken name.
        box->setAccessibleName(text.chopped(1));
        box->setToolTip(again);
        search->addWidget(label);
        search->addWidget(box);
        search->addSpacing(12);
        connect(box, &QDoubleSpinBox::valueChanged, this, &SilenceReview::numbers_changed);
    }
    search->addStretch(1);
    column->addLayout(search);
    // Starting a running timer begins its wait again, so only the last of several quick changes
    // gets through.
    search_delay_ = new QTimer(this);
    search_delay_->setSingleShot(true);
    search_delay_->setInterval(SEARCH_DELAY_MS);
    connect(search_delay_, &QTimer::timeout, this, &SilenceReview::search_now);

    entries_ = new RegionList(std::move(regions), rate, this);
    found_ = new QLabel;
    marked_ = new QLabel;
    column->addWidget(found_);
    column->addWidget(marked_);

    list_ = new QListView;
    // Rows of one height make the layout a sum, so thousands open at once, in one pass: laid out
    // in batches, every tick would lay the rows out again and a quick second click find no row.
    list_->setUniformItemSizes(true);
    list_->setModel(entries_);
    // The view does not own its delegate; the parent given here deletes it.
    list_->setItemDelegate(new TickOnClick(list_));
    list_->setAccessibleName(u8("Trechos de silêncio encontrados"));
    column->addWidget(list_, 1);

    auto* row = new QHBoxLayout;
    mark_all_ = new QPushButton(u8("Marcar todas"));
    unmark_all_ = new QPushButton(u8("Desmarcar todas"));
    listen_ = new QPushButton;
    listen_->setEnabled(false);
    row->addWidget(mark_all_);
    row->addWidget(unmark_all_);
    row->addStretch(1);
    row->addWidget(listen_);
    column->addLayout(row);

    // Shortening is the first choice: pauses taken out whole leave the sentences butting.
    auto* mode = new QHBoxLayout;
    keep_choice_ = new QRadioButton(u8("Deixar pausas de"));
    keep_choice_->setChecked(true);
    keep_ = number_box(0.1, 5, 1, 0.1, DEFAULT_KEEP);
    keep_->setAccessibleName(u8("Duração das pausas que ficam, em segundos"));
    keep_->setToolTip(u8("Cada pausa marcada fica com esta duração: sai o meio dela, e metade "
                         "do que fica permanece de cada lado. Pausas mais curtas não mudam."));
    remove_choice_ = new QRadioButton(u8("Remover as pausas inteiras"));
    mode->addWidget(keep_choice_);
    mode->addWidget(keep_);
    mode->addWidget(new QLabel(u8("s")));
    mode->addSpacing(16);
    mode->addWidget(remove_choice_);
    mode->addStretch(1);
    column->addLayout(mode);

    auto* buttons = new QDialogButtonBox;
    apply_ = buttons->addButton(u8("Encurtar pausas marcadas"), QDialogButtonBox::AcceptRole);
    buttons->addButton(u8("Cancelar"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);

    connect(mark_all_, &QPushButton::clicked, entries_, [this] { entries_->tick_all(true); });
    connect(unmark_all_, &QPushButton::clicked, entries_, [this] { entries_->tick_all(false); });
    connect(entries_, &RegionList::tallyChanged, this, &SilenceReview::show_tally);
    // Radio buttons with the same parent exclude each other, so this one signal covers both
    // choices. The box was checked before the connection, which is why the button's first text is
    // given where it is created.
    connect(keep_choice_, &QRadioButton::toggled, this, [this](bool on) {
        keep_->setEnabled(on);
        apply_->setText(on ? u8("Encurtar pausas marcadas") : u8("Remover trechos marcados"));
        show_tally();
    });
    // The length kept changes the cuts, and with them the tally and whether there is anything to
    // apply.
    connect(keep_, &QDoubleSpinBox::valueChanged, this, &SilenceReview::show_tally);
    connect(list_, &QListView::doubleClicked, this, &SilenceReview::listen);
    connect(listen_, &QPushButton::clicked, this, [this] {
        if (playing_)
            emit stopRequested();
        else
            listen(list_->currentIndex());
    });
    // Must follow setModel, which gives the view a new selection model. While something plays the
    // button stays enabled with no current row, because it then stops.
    connect(
        list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
        [this](const QModelIndex& current) { listen_->setEnabled(playing_ || current.isValid()); });

    // Gives the button its first text, icon and tooltip.
    set_playing(false);
    // The rows first: arrows browse them, space ticks one.
    list_->setFocus();
    show_found();
    show_tally();
    // Applies the style first, so that the minimum size is measured with the final fonts and
    // margins.
    ensurePolished();
    const QScreen* display = screen();
    resize(display ? review_size(display->availableGeometry().size(), minimumSizeHint())
                   : QSize(COMFORTABLE_WIDTH, 480));
}

double SilenceReview::threshold() const {
    return threshold_->value();
}

double SilenceReview::minimum() const {
    return minimum_->value();
}

// The box keeps its number while whole removal is chosen, so the choice is checked before the
// value.
double SilenceReview::kept() const {
    return keep_choice_->isChecked() ? keep_->value() : 0.0;
}

// The kept length becomes whole frames, rounded to the nearest: 0.5 s at 44100 is 22050.
std::vector<SilenceReview::Region> SilenceReview::cuts() const {
    return pause_cuts(ticked(), std::llround(kept() * entries_->rate()));
}

// During a search the timer is left alone; show_regions looks at the numbers again when the result
// comes.
void SilenceReview::numbers_changed() {
    if (!searching_)
        search_delay_->start();
}

// Numbers that went away and came back, such as -40 to -41 to -40 within the delay, ask for
// nothing. The comparison is exact, so show_regions must be given the very values searchRequested
// carried, or it would ask again.
void SilenceReview::search_now() {
    search_delay_->stop();
    if (searching_ || (threshold() == shown_threshold_ && minimum() == shown_minimum_))
        return;
    // Set before the signal: a receiver may answer within the emit, and show_regions would then
    // clear the flag before it was set.
    searching_ = true;
    emit searchRequested(threshold(), minimum());
}

// The flag and the shown numbers are updated before the closing search_now, which depends on both.
void SilenceReview::show_regions(std::vector<Region> regions, double threshold, double minimum) {
    searching_ = false;
    shown_threshold_ = threshold;
    shown_minimum_ = minimum;
    list_->clearSelection();
    entries_->replace(std::move(regions));
    // A model reset drops the current row without a currentChanged signal, so the button is set by
    // hand.
    listen_->setEnabled(playing_);
    // The tally signal refreshes only the marked line, so the found line needs its own call.
    show_found();
    search_now(); // numbers changed while this search ran
}

// Numbers typed while the search ran are dropped as well, since both boxes return to what the list
// shows.
void SilenceReview::search_ended() {
    searching_ = false;
    search_delay_->stop();
    for (auto [box, value] :
         {std::pair{threshold_, shown_threshold_}, std::pair{minimum_, shown_minimum_}}) {
        // Without the blocker, restoring a value would count as a change and start the delay
        // again.
        const QSignalBlocker quiet(box);
        box->setValue(value);
    }
}

// Only reflects the state and emits nothing; a click on the button leaves `playing_` as it is
// until this is called.
void SilenceReview::set_playing(bool on) {
    playing_ = on;
    listen_->setText(on ? u8("Parar") : u8("Ouvir"));
    listen_->setIcon(style()->standardIcon(on ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
    listen_->setToolTip(on ? u8("Para o trecho que está tocando.")
                           : u8("Toca o trecho atual com 1 s antes e 1 s depois. Clique duas "
                                "vezes em um trecho para ouvi-lo também."));
    listen_->setEnabled(on || list_->currentIndex().isValid());
}

void SilenceReview::show_found() {
    const int n = entries_->rowCount();
    if (n == 0) {
        found_->setText(u8("Nenhum silêncio encontrado com esses parâmetros."));
        return;
    }
    found_->setText(
        (n == 1 ? u8("1 pausa encontrada") : u8("%1 pausas encontradas").arg(whole_text(n))) +
        u8(" • %1 no total")
            .arg(pause_length(double(entries_->total_frames()) / entries_->rate())));
}

// Sums the planned cuts rather than the ticked lengths, since a shortened pause loses only part of
// itself: 3 s with 0.5 s kept counts as 2.5 s.
void SilenceReview::show_tally() {
    const int k = entries_->ticked_count();
    std::int64_t removed = 0;
    const std::vector<Region> planned = cuts();
    for (const auto& [a, b] : planned)
        removed += b - a;
    marked_->setText((k == 1 ? u8("1 marcada") : u8("%1 marcadas").arg(whole_text(k))) +
                     u8(" • %1 a menos").arg(pause_length(double(removed) / entries_->rate())));
    // Follows the cuts, not the count: ticked rows that yield no cut leave the button disabled.
    apply_->setEnabled(!planned.empty());
}

// A double-click comes straight here, so it asks to listen even while another region plays; only
// the button turns into a stop.
void SilenceReview::listen(const QModelIndex& index) {
    if (!index.isValid())
        return;
    const auto& [start, end] = entries_->regions()[std::size_t(index.row())];
    emit listenRequested(start, end);
}

// Walks the rows in order, so the result keeps the order the regions were given in.
std::vector<SilenceReview::Region> SilenceReview::ticked() const {
    std::vector<Region> chosen;
    for (int row = 0; row < entries_->rowCount(); ++row)
        if (entries_->ticked(row))
            chosen.push_back(entries_->regions()[std::size_t(row)]);
    return chosen;
}

} // namespace vesk
