#include "silence_review.h"

#include "dialog_layout.h"
#include "stamp.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesk {

RegionList::RegionList(std::vector<Region> regions, int rate, QObject* parent)
    : QAbstractListModel(parent), regions_(std::move(regions)), rate_(rate),
      ticked_(regions_.size(), 0) {}

int RegionList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(regions_.size());
}

QVariant RegionList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto& [start, end] = regions_[std::size_t(index.row())];
    if (role == Qt::DisplayRole)
        return stamp(double(start) / rate_) + QString::fromUtf8(" → ") + stamp(double(end) / rate_);
    if (role == Qt::CheckStateRole)
        return ticked(index.row()) ? Qt::Checked : Qt::Unchecked;
    return {};
}

bool RegionList::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole)
        return false;
    ticked_[std::size_t(index.row())] = value.toInt() == Qt::Checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags RegionList::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

SilenceReview::SilenceReview(std::vector<Region> regions, int rate, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("Revisar silêncios antes de remover"));
    resize(QSize(540, 440).boundedTo(screen_room(*this)));
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(
        QString::fromUtf8("Marque os trechos que deseja excluir. A remoção fecha espaço\nsomente "
                          "nesta faixa. Use Ctrl+Z para desfazer.")));
    entries_ = new RegionList(std::move(regions), rate, this);
    list_ = new QListView;
    list_->setUniformItemSizes(true);
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(200);
    list_->setModel(entries_);
    list_->setAccessibleName(QString::fromUtf8("Trechos de silêncio encontrados"));
    column->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(QString::fromUtf8("Remover trechos marcados"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QString::fromUtf8("Cancelar"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
}

std::vector<SilenceReview::Region> SilenceReview::ticked() const {
    std::vector<Region> chosen;
    for (int row = 0; row < entries_->rowCount(); ++row)
        if (entries_->ticked(row))
            chosen.push_back(entries_->regions()[std::size_t(row)]);
    return chosen;
}

} // namespace vesk
