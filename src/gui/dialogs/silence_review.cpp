#include "silence_review.h"

#include "stamp.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesk {

SilenceReview::SilenceReview(const std::vector<Region>& regions, int rate, QWidget* parent)
    : QDialog(parent), regions_(regions) {
    setWindowTitle(QString::fromUtf8("Revisar silêncios antes de remover"));
    resize(540, 440);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(
        QString::fromUtf8("Marque os trechos que deseja excluir. A remoção fecha espaço\nsomente "
                          "nesta faixa. Use Ctrl+Z para desfazer.")));
    list_ = new QListWidget;
    // Thousands of regions must open at once: the entries are made without a relayout each.
    list_->setUniformItemSizes(true);
    for (const auto& [start, end] : regions_) {
        auto* item = new QListWidgetItem(stamp(double(start) / rate) + QString::fromUtf8(" → ") +
                                         stamp(double(end) / rate));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        list_->addItem(item);
    }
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
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->checkState() == Qt::Checked)
            chosen.push_back(regions_[std::size_t(i)]);
    return chosen;
}

} // namespace vesk
