#pragma once
// The widget in the middle of the window: tracks, clips with their waveforms, markers, the
// cursor and the selection. It shows a project it does not own and never changes it; the user's
// choices leave it only through its two signals.

#include "state.h"

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class QPainter;

namespace vesk {

class Project;

class Timeline final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Timeline)

public:
    // (clip id, visible offset, visible length, clip gain) of a visible part of a clip.
    using CacheKey = std::tuple<std::string, std::int64_t, std::int64_t, double>;

    explicit Timeline(QWidget* parent = nullptr);

    double x(double sec) const;
    double seconds(double x) const;
    // Height of one track row in pixels.
    double row() const;
    void fit();
    void invalidate();
    // The ruler's label interval in seconds.
    double tick_step() const;

    Project* project = nullptr;
    int selected_track = 0;
    double a = 0.0;
    double b = 0.0;
    double cursor = 0.0;
    double origin = 0.0;
    double span = 30.0;
    std::map<CacheKey, std::vector<float>, std::less<>> cache;
    std::optional<Json> live;
    std::optional<double> anchor;

signals:
    void selectionChanged(double a, double b);
    void trackChanged(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    const std::vector<float>* peaks(const Json& clip, std::int64_t offset, std::int64_t length);
    void draw(QPainter& painter);
    // A digest of everything a paint shows: view, selection, cursor, the tracks, clips, markers
    // and live clip it reads, and the state of the peak cache.
    std::uint64_t paint_key() const;

    // Entries used by the paint in progress; they survive when the cache is emptied at a miss,
    // so a view with more visible clips than the cache limit does not re-read them every paint.
    std::vector<const CacheKey*> painting_;
    // The last complete paint. A repaint of an unchanged view (the 100 ms tick, an exposure)
    // shows it again instead of drawing every clip's waveform anew.
    QImage layer_;
    std::optional<std::uint64_t> layer_key_;
    bool paint_failed_ = false;
};

} // namespace vesk
