#pragma once
// SilenceReview: the list of silent regions found on a track, each to be ticked for removal.
// Every entry starts unticked, so nothing is removed unless the user chooses it.

#include <QAbstractListModel>
#include <QDialog>

#include <cstdint>
#include <utility>
#include <vector>

class QLabel;
class QListView;
class QPushButton;

namespace vesk {

// A length as the review reads it: whole seconds, rounded to the nearest ("12 s"), and from a
// minute up minutes with two-digit seconds ("1 min 05 s"). 59.5 s already reads "1 min 00 s".
QString pause_length(double seconds);
// What the status line says after a removal: "{k} pausas removidas • {length} a menos".
QString removed_line(int count, double seconds);

// The regions as list entries "start → end • length", tickable, with the running tally of the
// ticked ones. The texts are made only for the rows a view shows, so thousands of regions cost
// nothing to open.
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
    // Every row at once, with one change signal rather than one per row.
    void tick_all(bool on);

    int rate() const { return rate_; }
    std::int64_t total_frames() const { return total_; }
    int ticked_count() const { return ticked_count_; }
    std::int64_t ticked_frames() const { return ticked_frames_; }

signals:
    void tallyChanged();

private:
    std::vector<Region> regions_;
    int rate_;
    std::vector<char> ticked_;
    std::int64_t total_ = 0;
    int ticked_count_ = 0;
    std::int64_t ticked_frames_ = 0;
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
    // "{n} pausas encontradas • {total} no total".
    QLabel* found_line() const { return found_; }
    // "{k} marcadas • {removed} a menos", kept current as rows are ticked.
    QLabel* marked_line() const { return marked_; }
    QPushButton* mark_all_button() const { return mark_all_; }
    QPushButton* unmark_all_button() const { return unmark_all_; }
    QPushButton* listen_button() const { return listen_; }

signals:
    // A row is to be heard (double-click or "Ouvir"); the region in frames, without context.
    void listenRequested(qint64 start, qint64 end);

private:
    void show_tally();
    void listen(const QModelIndex& index);

    RegionList* entries_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* found_ = nullptr;
    QLabel* marked_ = nullptr;
    QPushButton* mark_all_ = nullptr;
    QPushButton* unmark_all_ = nullptr;
    QPushButton* listen_ = nullptr;
};

} // namespace vesk
