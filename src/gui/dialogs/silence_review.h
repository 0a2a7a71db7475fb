#pragma once
// SilenceReview: the list of silent regions found on a track, each to be ticked for removal or
// for shortening to a length kept. Every entry starts unticked, so nothing changes unless the
// user chooses it. The numbers of the search sit in the dialog, and changing them asks the
// command to search again.

#include "audio/pause_plan.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QStyledItemDelegate>

#include <cstdint>
#include <utility>
#include <vector>

class QDoubleSpinBox;
class QLabel;
class QListView;
class QPushButton;
class QRadioButton;
class QTimer;

namespace vesk {

// A length as the review reads it: whole seconds, rounded to the nearest ("12 s"), from a minute
// up minutes with two-digit seconds ("1 min 05 s"), from an hour hours and minutes ("1 h 02 min").
// 59.5 s already reads "1 min 00 s".
QString pause_length(double seconds);
// What the status line says after a removal: "{k} pausas removidas • {length} a menos".
QString removed_line(int count, double seconds);
// After a shortening: "{k} pausas encurtadas • {length} a menos".
QString shortened_line(int count, double seconds);

// The review's size on a screen with `available` room (its available geometry) for contents
// that need at least `least`: most of the screen's height, so that a long lesson shows many rows
// at once, a comfortable width, and never more than the screen less its title bar.
QSize review_size(const QSize& available, const QSize& least);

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
    // A new search's regions, all unticked.
    void replace(std::vector<Region> regions);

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

// Ticks a row wherever it is clicked, not only on its box. A double-click (which listens) leaves
// the tick as it was before.
class TickOnClick final : public QStyledItemDelegate {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TickOnClick)

public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    bool skip_release_ = false;     // the release that ends a double-click
    QPersistentModelIndex flipped_; // by the latest click
};

class SilenceReview final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SilenceReview)

public:
    using Region = RegionList::Region;

    // The search the command runs first, and what a shortened pause keeps.
    static constexpr double DEFAULT_THRESHOLD = -40; // dBFS
    static constexpr double DEFAULT_MINIMUM = 0.6;   // s
    static constexpr double DEFAULT_KEEP = 0.5;      // s

    // `regions` as found with the default search.
    SilenceReview(std::vector<Region> regions, int rate, QWidget* parent = nullptr);

    // The ticked regions, in list order.
    std::vector<Region> ticked() const;
    // What removing takes from the track: the ticked regions whole, or, with "Deixar pausas de",
    // their middles (pause_cuts). Ascending.
    std::vector<Region> cuts() const;
    // The length a shortened pause keeps, in seconds; 0 when the pauses go whole.
    double kept() const;

    // The search's numbers as the spin boxes hold them.
    double threshold() const;
    double minimum() const;
    // What the search with `threshold` and `minimum` found, in place of the list. When the
    // numbers changed again meanwhile, the next search is asked for.
    void show_regions(std::vector<Region> regions, double threshold, double minimum);
    // A search that ended without a result (cancelled or failed): the numbers go back to those
    // the list was found with.
    void search_ended();
    bool searching() const { return searching_; }
    // Asks at once for the search the changed numbers call for (else after a short pause, so
    // that stepping through values runs one search).
    void search_now();

    // What "Ouvir" is doing, as the command that plays reports: while playing it reads "Parar"
    // with a stop icon and stops instead.
    void set_playing(bool on);
    bool playing() const { return playing_; }

    QListView* list() const { return list_; }
    RegionList* entries() const { return entries_; }
    // "{n} pausas encontradas • {total} no total".
    QLabel* found_line() const { return found_; }
    // "{k} marcadas • {removed} a menos", kept current as rows are ticked.
    QLabel* marked_line() const { return marked_; }
    QPushButton* mark_all_button() const { return mark_all_; }
    QPushButton* unmark_all_button() const { return unmark_all_; }
    QPushButton* listen_button() const { return listen_; }
    QDoubleSpinBox* threshold_box() const { return threshold_; }
    QDoubleSpinBox* minimum_box() const { return minimum_; }
    // "Deixar pausas de [0,5] s" (chosen at first) and "Remover as pausas inteiras".
    QRadioButton* keep_choice() const { return keep_choice_; }
    QDoubleSpinBox* keep_box() const { return keep_; }
    QRadioButton* remove_choice() const { return remove_choice_; }
    // The accepting button; enabled only when accepting would change the track.
    QPushButton* apply_button() const { return apply_; }

signals:
    // A row is to be heard (double-click or "Ouvir"); the region in frames, without context.
    void listenRequested(qint64 start, qint64 end);
    // "Parar" while a pause plays.
    void stopRequested();
    // The numbers changed: the track is to be searched again with them.
    void searchRequested(double threshold, double minimum);

private:
    void show_found();
    void show_tally();
    void listen(const QModelIndex& index);
    void numbers_changed();

    RegionList* entries_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* found_ = nullptr;
    QLabel* marked_ = nullptr;
    QPushButton* mark_all_ = nullptr;
    QPushButton* unmark_all_ = nullptr;
    QPushButton* listen_ = nullptr;
    QDoubleSpinBox* threshold_ = nullptr;
    QDoubleSpinBox* minimum_ = nullptr;
    QRadioButton* keep_choice_ = nullptr;
    QDoubleSpinBox* keep_ = nullptr;
    QRadioButton* remove_choice_ = nullptr;
    QPushButton* apply_ = nullptr;
    QTimer* search_delay_ = nullptr;
    double shown_threshold_ = DEFAULT_THRESHOLD; // what the list was found with
    double shown_minimum_ = DEFAULT_MINIMUM;
    bool searching_ = false;
    bool playing_ = false;
};

} // namespace vesk
