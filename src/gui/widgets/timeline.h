#pragma once
// The widgets folder owns the window's own drawn widgets and the time text they show.
//
// The widget in the middle of the window: tracks, clips with their waveforms, markers, the
// cursor and the selection. It shows a project it does not own and never changes it; the user's
// choices leave it only through its two signals.

#include "project/state.h"

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class QFontMetrics;
class QPainter;

namespace vesk {

class Project;

// What a clip's box `width` px wide shows of its `name`: the whole name, else its start with "…"
// while at least three letters of it fit, else nothing (a short piece after a silence removal
// read "a", a cut-off name taken for a label).
QString clip_label(const QFontMetrics& metrics, const QString& name, int width);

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
    // Shows the whole project with some room after its end.
    void fit();
    // Drops every cached waveform: the project's clips changed.
    void invalidate();
    // The ruler's label interval in seconds.
    double tick_step() const;

    // The project shown; null shows nothing. Not owned.
    void set_project(Project* project);
    Project* project() const { return project_; }
    int selected_track() const { return selected_track_; }
    // The ruler and the first track, in the timeline's coordinates: what shows that audio is there.
    QRect first_track_area() const;
    void set_selected_track(int index);
    // The selection in seconds, as the window holds it (not reordered).
    double a() const { return a_; }
    double b() const { return b_; }
    void set_selection(double a, double b);
    double cursor() const { return cursor_; }
    void set_cursor(double seconds);
    // The visible range: its first second and its length in seconds.
    double origin() const { return origin_; }
    double span() const { return span_; }
    void set_view(double origin, double span);
    // The clip of a take in progress, drawn over its track; its waveform is read anew at every
    // change, since the take grows between ticks.
    const std::optional<Json>& live() const { return live_; }
    void set_live(std::optional<Json> clip);
    // The parts whose waveforms are cached, for tests and diagnostics.
    std::vector<CacheKey> cached_parts() const;
    // The cached peaks of one part, or null.
    const std::vector<float>* cached_peaks(const CacheKey& part) const;
    // The marker labels of the last paint, as drawn (cut or elided), with their boxes.
    const std::vector<std::pair<QString, QRect>>& marker_labels() const { return marker_labels_; }

signals:
    void selectionChanged(double a, double b);
    void trackChanged(int index);
    // A double-click on a marker's label: the marker at frame `at` is to be renamed.
    void markerActivated(qint64 at);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    const std::vector<float>* peaks(const Json& clip, std::int64_t offset, std::int64_t length);
    void draw(QPainter& painter);
    void draw_project(QPainter& painter);
    void draw_overview(QPainter& painter);
    void draw_markers(QPainter& painter);
    // Span after one zoom step in (factor < 1) or out, within the wheel's limits.
    double zoomed(double factor) const;
    double clamped_origin(double origin) const;
    void zoom_around_cursor(double factor);
    // Moves the cursor by key, extending the selection from its anchor or collapsing onto it.
    void move_cursor(double to, bool extend);
    // A digest of everything a paint shows: view, selection, cursor, the tracks, clips, markers
    // and live clip it reads, and the state of the peak cache.
    std::uint64_t paint_key() const;

    Project* project_ = nullptr;
    int selected_track_ = 0;
    double a_ = 0.0;
    double b_ = 0.0;
    double cursor_ = 0.0;
    double origin_ = 0.0;
    double span_ = 30.0;
    std::map<CacheKey, std::vector<float>, std::less<>> cache_;
    std::optional<Json> live_;
    std::optional<double> anchor_;
    // Where a Shift+key selection started; a plain move or a press forgets it.
    std::optional<double> key_anchor_;
    std::vector<std::pair<QString, QRect>> marker_labels_;
    std::vector<std::int64_t> label_frames_; // the frame of each of marker_labels_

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
