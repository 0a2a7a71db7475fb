#pragma once
// SilenceReview: the list of silent regions found on a track, each to be ticked for removal.
// Every entry starts unticked, so nothing is removed unless the user chooses it.

#include <QDialog>

#include <cstdint>
#include <utility>
#include <vector>

class QListWidget;

namespace vesk {

class SilenceReview final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SilenceReview)

public:
    using Region = std::pair<std::int64_t, std::int64_t>; // frames

    SilenceReview(const std::vector<Region>& regions, int rate, QWidget* parent = nullptr);

    // The ticked regions, in list order.
    std::vector<Region> ticked() const;
    QListWidget* list() const { return list_; }

private:
    std::vector<Region> regions_;
    QListWidget* list_ = nullptr;
};

} // namespace vesk
