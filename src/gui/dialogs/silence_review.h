#pragma once
// SilenceReview: the list of silent regions found on a track, each to be ticked for removal.
// Every entry starts unticked, so nothing is removed unless the user chooses it.

#include <QAbstractListModel>
#include <QDialog>

#include <cstdint>
#include <utility>
#include <vector>

class QListView;

namespace vesk {

// The regions as list entries "start → end", tickable. The texts are made only for the rows a
// view shows, so thousands of regions cost nothing to open.
class RegionList final : public QAbstractListModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RegionList)

public:
    using Region = std::pair<std::int64_t, std::int64_t>; // frames

    RegionList(std::vector<Region> regions, int rate, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const std::vector<Region>& regions() const { return regions_; }
    bool ticked(int row) const { return ticked_[std::size_t(row)] != 0; }

private:
    std::vector<Region> regions_;
    int rate_;
    std::vector<char> ticked_;
};

class SilenceReview final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SilenceReview)

public:
    using Region = RegionList::Region;

    SilenceReview(std::vector<Region> regions, int rate, QWidget* parent = nullptr);

    // The ticked regions, in list order.
    std::vector<Region> ticked() const;
    QListView* list() const { return list_; }
    RegionList* entries() const { return entries_; }

private:
    RegionList* entries_ = nullptr;
    QListView* list_ = nullptr;
};

} // namespace vesk
