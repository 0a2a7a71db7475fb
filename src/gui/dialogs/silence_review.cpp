/*
 * Lets the user pick which silent stretches to drop, without touching any audio itself. RegionList
 * holds the stretches as start and end frames with a tick for each, and keeps the count and length
 * of the ticked ones up to date as they change. Its tallyChanged signal makes SilenceReview
 * rewrite the line of totals. Listening leaves the dialog as the listenRequested signal, and the
 * caller collects the chosen stretches with ticked().
 */
#include "silence_review.h"

#include "dialog_layout.h"
#include "stamp.h"
#include "u8_text.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

// Tenths of a second, rounded half up in whole frames so that no float edge decides a digit.
QString tenths(std::int64_t frames, int rate) {
    // At 48000 Hz, 60000 frames are exactly 1.25 s: (600000 + 24000) / 48000 = 13, shown as "1.3
    // s". The rate must be above zero.
    const std::int64_t t = (frames * 10 + rate / 2) / rate;
    return QStringLiteral("%1.%2 s").arg(t / 10).arg(t % 10);
}

} // namespace

// Rounds to whole seconds before choosing the form, so 59.6 becomes "1 min 00 s" and not "60 s";
// 125 gives "2 min 05 s". Negative lengths count as zero.
QString pause_length(double seconds) {
    const long long whole = std::max(0LL, std::llround(seconds));
    if (whole < 60)
        return QStringLiteral("%1 s").arg(whole);
    return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60, 2, 10, QChar(u'0'));
}

// Zero takes the plural, as Portuguese counts are written here: 3 pauses of 75 seconds in total
// give "3 pausas removidas • 1 min 15 s a menos".
QString removed_line(int count, double seconds) {
    return (count == 1 ? u8("1 pausa removida") : u8("%1 pausas removidas").arg(count)) +
           u8(" • %1 a menos").arg(pause_length(seconds));
}

// ticked_ takes its size from the member regions_, as the parameter has been moved from by then;
// regions_ must therefore stay declared before ticked_ in the class. Every stretch starts
// unticked.
RegionList::RegionList(std::vector<Region> regions, int rate, QObject* parent)
    : QAbstractListModel(parent), regions_(std::move(regions)), rate_(rate),
      ticked_(regions_.size(), 0) {
    // Summed once here, so that tick_all can set the ticked length without walking the list.
    for (const auto& [start, end] : regions_)
        total_ += end - start;
}

int RegionList::rowCount(const QModelIndex& parent) const {
    // A flat list: Qt asks for the children of a row by passing it as parent, and rows have none.
    return parent.isValid() ? 0 : int(regions_.size());
}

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
    // Anything other than Checked, a partial state included, counts as unticked.
    const char on = value.toInt() == Qt::Checked;
    // The totals move by the difference, so they may change just when the tick really does;
    // setting the same state twice would otherwise count a stretch twice. Ticking 2 s at 48000 Hz
    // adds 96000 frames. The signals below go out in both cases.
    if (ticked_[row] != on) {
        const std::int64_t length = regions_[row].second - regions_[row].first;
        ticked_count_ += on ? 1 : -1;
        ticked_frames_ += on ? length : -length;
        ticked_[row] = on;
    }
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit tallyChanged();
    return true;
}

void RegionList::tick_all(bool on) {
    std::fill(ticked_.begin(), ticked_.end(), char(on));
    // Both totals are set outright, whatever was ticked before, and must match what setData would
    // have reached row by row.
    ticked_count_ = on ? int(regions_.size()) : 0;
    ticked_frames_ = on ? total_ : 0;
    // One signal spans all the rows. An empty list has no first or last index to name, so it is
    // skipped there.
    if (!regions_.empty())
        emit dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
    emit tallyChanged();
}

Qt::ItemFlags RegionList::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    // ItemIsUserCheckable lets the view's check box reach setData.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

SilenceReview::SilenceReview(std::vector<Region> regions, int rate, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(u8("Revisar silêncios antes de remover"));
    resize(QSize(540, 480).boundedTo(screen_room(*this)));
    auto* column = new QVBoxLayout(this);
    column->addWidget(
        new QLabel(u8("Marque os trechos que deseja excluir. A remoção fecha espaço\nsomente "
                      "nesta faixa. Use Ctrl+Z para desfazer.")));
    entries_ = new RegionList(std::move(regions), rate, this);
    found_ = new QLabel;
    marked_ = new QLabel;
    column->addWidget(found_);
    column->addWidget(marked_);

    list_ = new QListView;
    // Uniform sizes let the view measure one row for all, and batches of 200 keep the window
    // responsive with a long list. Both rely on rows of equal height, which the one-line texts
    // give.
    list_->setUniformItemSizes(true);
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(200);
    list_->setModel(entries_);
    list_->setAccessibleName(u8("Trechos de silêncio encontrados"));
    column->addWidget(list_, 1);

    auto* row = new QHBoxLayout;
    mark_all_ = new QPushButton(u8("Marcar todas"));
    unmark_all_ = new QPushButton(u8("Desmarcar todas"));
    listen_ = new QPushButton(u8("Ouvir"));
    listen_->setToolTip(u8("Toca o trecho atual com 1 s antes e 1 s depois. Clique duas vezes "
                           "em um trecho para ouvi-lo também."));
    // There is no current row yet; the currentChanged connection below turns the button on and
    // off.
    listen_->setEnabled(false);
    row->addWidget(mark_all_);
    row->addWidget(unmark_all_);
    row->addStretch(1);
    row->addWidget(listen_);
    column->addLayout(row);

    auto* buttons = new QDialogButtonBox;
    buttons->addButton(u8("Remover trechos marcados"), QDialogButtonBox::AcceptRole);
    buttons->addButton(u8("Cancelar"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);

    connect(mark_all_, &QPushButton::clicked, entries_, [this] { entries_->tick_all(true); });
    connect(unmark_all_, &QPushButton::clicked, entries_, [this] { entries_->tick_all(false); });
    connect(entries_, &RegionList::tallyChanged, this, &SilenceReview::show_tally);
    connect(list_, &QListView::doubleClicked, this, &SilenceReview::listen);
    connect(listen_, &QPushButton::clicked, this, [this] { listen(list_->currentIndex()); });
    // setModel gives the view its selection model, so this connection has to come after it.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { listen_->setEnabled(current.isValid()); });

    // The stretches stay the same while the dialog is open, so this line is written once;
    // show_tally rewrites the other one.
    const int n = entries_->rowCount();
    found_->setText(
        (n == 1 ? u8("1 pausa encontrada") : u8("%1 pausas encontradas").arg(n)) +
        u8(" • %1 no total").arg(pause_length(double(entries_->total_frames()) / rate)));
    // No tick has changed yet, so no signal has filled the line: it starts as "0 marcadas • 0 s a
    // menos".
    show_tally();
}

void SilenceReview::show_tally() {
    const int k = entries_->ticked_count();
    marked_->setText((k == 1 ? u8("1 marcada") : u8("%1 marcadas").arg(k)) +
                     u8(" • %1 a menos")
                         .arg(pause_length(double(entries_->ticked_frames()) / entries_->rate())));
}

void SilenceReview::listen(const QModelIndex& index) {
    // The button passes the view's current index, which is invalid when no row is current.
    if (!index.isValid())
        return;
    const auto& [start, end] = entries_->regions()[std::size_t(index.row())];
    // Carries the exact bounds of the stretch in frames; no margin is added here.
    emit listenRequested(start, end);
}

// Copies the ticked stretches in list order; the result is empty when none is ticked. It does not
// look at how the dialog was closed, so the caller checks that.
std::vector<SilenceReview::Region> SilenceReview::ticked() const {
    std::vector<Region> chosen;
    for (int row = 0; row < entries_->rowCount(); ++row)
        if (entries_->ticked(row))
            chosen.push_back(entries_->regions()[std::size_t(row)]);
    return chosen;
}

} // namespace vesk
