/*
 * Draws a project as a time ruler, track rows with clips and waveforms, markers and a cursor, and
 * turns mouse, wheel and key input into changes of view, selection and cursor. Painting and input
 * share one scale: x() and seconds() convert between time and pixels from origin_ and span_. A
 * paint reuses the kept image while paint_key() stays the same; otherwise draw() rebuilds it, with
 * peaks cached per clip part. The setters store values and ask for a repaint without a signal,
 * while presses, drags and cursor keys also emit one. draw_markers() leaves behind the label boxes
 * that double clicks are tested against.
 */
#include "widgets/timeline.h"

#include "project/project.h"
#include "widgets/stamp.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace vesk {

namespace {

constexpr double LABEL_WIDTH = 125;
// The audio area starts here. The time scale is width() - 150 pixels long, which leaves 20 pixels
// free at the right edge.
constexpr double AREA_LEFT = 130;
constexpr double TOP = 36;
// Not a hard cap: peaks() tests it before inserting, and entries used by the current paint stay
// even above it.
constexpr std::size_t CACHE_LIMIT = 200;

// What painting needs of one clip, read once per paint from the state document.
struct ClipSpan {
    // Borrowed, like `track`: both point into the project's state or live_, so a span must not
    // outlive the paint that made it.
    const Json* record;
    std::string_view track;
    std::int64_t at;
    std::int64_t length;
    std::int64_t offset;
    double gain;
};

ClipSpan span_of(const Json& record) {
    const ClipView clip(record);
    return {&record, clip.track(), clip.at(), clip.length(), clip.offset(), clip.gain()};
}

// Without hours the leading "HH:" is cut: 75.5 s gives "00:01:15.500" and shows as "01:15.500".
// Callers pass `hours` once the view's end reaches 3600 s, so that all labels of one ruler have
// the same form.
QString short_stamp(double seconds, bool hours) {
    const QString text = stamp(seconds);
    return hours ? text : text.mid(3);
}

// Where one clip's waveform goes: its x range, centre line and amplitude, and the widget's width.
struct WaveBox {
    double left;
    double right;
    double centre;
    double amplitude;
    double width;
};

// Peaks spread wider than the pen are drawn as bars over their own share of the width, so the
// same audio looks the same at any clip width (and both pieces of a cut take like the whole).
// The bar edges come from frame positions, so pieces of one take share the whole's edges.
void draw_bars(QPainter& painter, const std::vector<float>& values, const WaveBox& box,
               std::int64_t first, std::int64_t last, double rate, const Timeline& timeline) {
    // Must not be zero, as it divides below; draw_waveform() returns early for empty peaks.
    const std::size_t n = values.size();
    const double frames = double(std::max<std::int64_t>(1, last - first));
    // Left edge of bar i as a whole pixel. With 4 values over frames 0 to 48000 at 48000 Hz, edge
    // 2 is the pixel of 0.5 s.
    const auto edge = [&](std::size_t i) {
        return std::floor(timeline.x((double(first) + double(i) * frames / double(n)) / rate));
    };
    const QColor colour("#4bd5bd");
    const double pitch = (box.right - box.left) / double(n);
    // Only the bars that reach the area are visited: a paint costs pixels, not peaks.
    const std::size_t from =
        std::size_t(std::clamp(std::floor((AREA_LEFT - box.left) / pitch) - 1, 0.0, double(n)));
    // Each bar begins at the floored edge where the one before it ended, so rounding leaves
    // neither gaps nor overlaps between neighbours.
    double bar_left = edge(from);
    for (std::size_t i = from; i < n && bar_left <= box.width; ++i) {
        const double bar_right = edge(i + 1);
        const double h = std::min(1.0f, values[i]) * box.amplitude;
        if (h > 0 && bar_right > bar_left && bar_right > AREA_LEFT) {
            // Flooring both ends and adding one pixel keeps a very quiet bar visible: centre 50.5
            // with h 0.2 still fills the row at 50.
            const double top = std::floor(box.centre - h);
            painter.fillRect(
                QRectF(bar_left, top, bar_right - bar_left, std::floor(box.centre + h) + 1 - top),
                colour);
        }
        bar_left = bar_right;
    }
}

// Draws one visible part of a clip, as bars when its peaks are spread out and as vertical lines
// when they are dense. `lines` is the caller's scratch buffer, cleared here and reused from clip
// to clip to save allocations.
void draw_waveform(QPainter& painter, const std::vector<float>& peaks, const WaveBox& box,
                   std::int64_t first, std::int64_t last, double rate, const Timeline& timeline,
                   std::vector<QLineF>& lines) {
    if (peaks.empty())
        return;
    const double wave_left = box.left;
    const double wave_right = box.right;
    const double centre = box.centre;
    const double amplitude = box.amplitude;
    const double w = box.width;
    const std::vector<float>* values = &peaks;
    const double n = double(values->size());
    // The limit equals the pen width set below. 800 peaks over 1600 pixels are 2 pixels apart and
    // become bars; over 800 pixels they are 1 apart and become lines.
    if ((wave_right - wave_left) / n > 1.3) {
        draw_bars(painter, peaks, box, first, last, rate, timeline);
        return;
    }
    // Peaks that land on the same pixel column are drawn as one line of their maximum.
    // Peak p sits at wave_left + (p + 0.5) * pitch; walking columns rather than peaks keeps
    // a paint proportional to pixels, not to the number of clips times their peaks.
    lines.clear();
    const std::size_t count = values->size();
    const double pitch = (wave_right - wave_left) / n;
    std::size_t p = 0;
    while (p < count) {
        const double px = wave_left + (double(p) + 0.5) * pitch;
        if (px < AREA_LEFT || px > w) {
            ++p;
            continue;
        }
        const double column = std::floor(px + 0.5);
        // The peaks of this column: those whose position rounds to it.
        std::size_t last = p + 1;
        if (pitch > 0) {
            // Solves the position formula for the first peak that rounds to the next column. With
            // wave_left 130 and pitch 0.25, column 130 gives 1.5, rounded up to 2: peaks 0 and 1
            // (130.125 and 130.375) belong here, and peak 2 (130.625) goes to column 131.
            const double bound = (column + 0.5 - wave_left) / pitch - 0.5;
            last =
                std::clamp<std::size_t>(std::size_t(std::max(0.0, std::ceil(bound))), p + 1, count);
            // The division above can be off by a rounding error, so the two loops move the bound
            // until it agrees with the rounding that chose `column`. Otherwise a peak at the
            // border could be counted in the wrong column.
            while (last > p + 1 &&
                   std::floor(wave_left + (double(last - 1) + 0.5) * pitch + 0.5) != column)
                --last;
            while (last < count &&
                   std::floor(wave_left + (double(last) + 0.5) * pitch + 0.5) == column)
                ++last;
        } else {
            // Without a positive pitch there is no next column to solve for, so all remaining
            // peaks form one group.
            last = count;
        }
        float tallest = 0;
        std::size_t q = p;
        for (; q < last; ++q) {
            const double qx = wave_left + (double(q) + 0.5) * pitch;
            if (qx > w)
                break;
            tallest = std::max(tallest, (*values)[q]);
        }
        const double height = std::min(1.0f, tallest) * amplitude;
        lines.emplace_back(px, centre - height, px, centre + height);
        // At least one peak is consumed each time, so the walk always ends. Stopping short of
        // `last` means a peak lay past the right edge, and the loop is left.
        p = std::max(q, p + 1);
        if (q < last)
            break;
    }
    QPen wave(QColor("#4bd5bd"));
    wave.setWidthF(1.3);
    painter.setPen(wave);
    painter.drawLines(lines.data(), int(lines.size()));
}

} // namespace

Timeline::Timeline(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(150);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QString::fromUtf8(
        "Linha do tempo. Use as setas para mover o cursor e Shift com as setas para escolher "
        "um trecho."));
    // Qt then does not clear the background before a paint, so each paint has to cover the whole
    // widget; draw() begins by filling all of it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// At width 1150 the scale is 1000 pixels: with origin_ 10 and span_ 20, second 15 lands at 130 +
// 0.25 * 1000 = 380. Times outside the view give positions outside the area, which callers must
// clip. span_ must not be zero.
double Timeline::x(double sec) const {
    return AREA_LEFT + (sec - origin_) / span_ * std::max(1, width() - 150);
}

// The inverse of x(), held at 0 on the left but not at the audio's end on the right.
double Timeline::seconds(double px) const {
    return std::max(0.0, origin_ + (px - AREA_LEFT) / std::max(1, width() - 150) * span_);
}

// Tracks share the height but never get less than 78 pixels: 2 tracks at height 440 get 200 each,
// while 8 would get 50 and so take 78, running past the bottom edge. No project counts as one
// track.
double Timeline::row() const {
    const auto tracks = project_ ? project_->doc().tracks().size() : std::size_t(0);
    return std::max(78.0, double(height() - 40) / double(std::max<std::size_t>(1, tracks)));
}

QRect Timeline::first_track_area() const {
    return QRect(0, 0, width(), int(TOP + row()));
}

void Timeline::fit() {
    origin_ = 0;
    // A 60 s project shows 63 s, leaving 5% free at the end; one of 4 s still shows 10 s.
    span_ =
        project_ ? std::max(10.0, double(project_->duration()) / project_->rate() * 1.05) : 30.0;
    update();
}

void Timeline::invalidate() {
    // Emptying a filled cache also changes its size, which is part of paint_key(), so the next
    // paint redraws even if the document has not changed.
    cache_.clear();
    update();
}

void Timeline::set_project(Project* project) {
    // Kept as a plain pointer and read on every redraw, so the project must stay alive until
    // another one, or null, is set here. The peaks go because their keys name clips by id only and
    // could match a clip of the new project.
    project_ = project;
    cache_.clear();
    update();
}

void Timeline::set_selected_track(int index) {
    selected_track_ = index;
    update();
}

void Timeline::set_selection(double a, double b) {
    // Taken as given, without sorting: painting shows a selection only when b_ is greater than a_.
    a_ = a;
    b_ = b;
    update();
}

void Timeline::set_cursor(double seconds) {
    // A cursor moved from outside (playback, an edit) starts any later Shift selection anew.
    if (seconds != cursor_)
        key_anchor_.reset();
    cursor_ = seconds;
    update();
}

void Timeline::set_view(double origin, double span) {
    // Neither value is clamped here, unlike in the wheel and zoom paths, so the caller must pass a
    // span above zero.
    origin_ = origin;
    span_ = span;
    update();
}

double Timeline::clamped_origin(double origin) const {
    // The view may pan until the audio's end reaches its right edge, with the margin fit()
    // leaves, and no further: a view past the end shows nothing to find the way back from.
    const double duration = project_ ? double(project_->duration()) / project_->rate() : 0.0;
    // For 100 s of audio and a span of 20 s the origin stops at 105 - 20 = 85. When the span
    // covers everything the upper limit is 0 and the view stays at the start.
    return std::clamp(origin, 0.0, std::max(0.0, duration * 1.05 - span_));
}

void Timeline::set_live(std::optional<Json> clip) {
    live_ = std::move(clip);
    // A key holds only id, offset, length and gain, so peaks cached for the live clip would still
    // match after its audio had changed. Dropping them makes the next redraw read them anew.
    std::erase_if(cache_,
                  [](const auto& entry) { return std::get<0>(entry.first) == LIVE_CLIP_ID; });
    update();
}

std::vector<Timeline::CacheKey> Timeline::cached_parts() const {
    std::vector<CacheKey> keys;
    keys.reserve(cache_.size());
    for (const auto& entry : cache_)
        keys.push_back(entry.first);
    return keys;
}

const std::vector<float>* Timeline::cached_peaks(const CacheKey& part) const {
    // Only looks: a missing part is not computed. The pointer holds until the entry is erased.
    const auto found = cache_.find(part);
    return found == cache_.end() ? nullptr : &found->second;
}

double Timeline::tick_step() const {
    const double end = origin_ + span_;
    // The label at the view's right edge stands for the width of all labels. If it and its 16
    // pixels of air take 80 of 1000 pixels in a 20 s view, ticks must be at least 1.6 s apart, and
    // the step becomes 2.
    const QString sample = short_stamp(end, end >= 3600);
    const double spacing = fontMetrics().horizontalAdvance(sample) + 16;
    const double minimum = span_ * spacing / std::max(1, width() - 150);
    static constexpr std::array<double, 21> candidates{
        0.1, 0.2, 0.5, 1,    2,    5,    10,    15,    30,    60,    120,
        300, 600, 900, 1800, 3600, 7200, 14400, 28800, 86400, 172800};
    for (double c : candidates)
        if (c >= minimum)
            return c;
    // Past the table the needed minimum itself is the step, so labels still do not run into each
    // other.
    return std::max(172800.0, minimum);
}

// Returns the peaks of one part of a clip, computing them on a miss. The pointer belongs to the
// cache. A failed read throws before anything is stored, and draw_project() catches it.
const std::vector<float>* Timeline::peaks(const Json& clip, std::int64_t offset,
                                          std::int64_t length) {
    const auto& id = ClipView(clip).id();
    const double gain = ClipView(clip).gain();
    // Looks up with a view of the id, so a hit copies no string; the owning key is built only on a
    // miss.
    const std::tuple<std::string_view, std::int64_t, std::int64_t, double> wanted{id, offset,
                                                                                  length, gain};
    if (auto found = cache_.find(wanted); found != cache_.end()) {
        painting_.push_back(&found->first);
        return &found->second;
    }
    if (cache_.size() > CACHE_LIMIT) {
        // Panning makes new keys for partly visible clips, so the cache grows until it is trimmed
        // here. Entries already used in this paint are kept; they are recognised by the address of
        // their key.
        std::set<const CacheKey*> keep(painting_.begin(), painting_.end());
        std::erase_if(cache_, [&keep](const auto& entry) { return !keep.contains(&entry.first); });
    }
    // A copy is narrowed to the wanted part, so the project's own record stays untouched.
    Json part = clip;
    ClipRef(part).set_offset(offset);
    ClipRef(part).set_length(length);
    auto values = project_->overview(ClipView(part));
    auto stored =
        cache_.insert_or_assign(CacheKey{id, offset, length, gain}, std::move(values)).first;
    painting_.push_back(&stored->first);
    return &stored->second;
}

namespace {

struct Digest {
    std::uint64_t value = 1469598103934665603ull;
    // Exclusive-or followed by a multiplication makes the result depend on the order of the
    // values, so swapping two of them changes the digest.
    void add(std::uint64_t v) { value = (value ^ v) * 1099511628211ull; }
    void add(std::string_view s) { add(std::hash<std::string_view>{}(s)); }
    void add(double d) { add(std::bit_cast<std::uint64_t>(d)); }
    void add(const Json& v) {
        if (v.is_string())
            add(std::string_view(v.get_ref<const std::string&>()));
        else if (v.is_boolean())
            add(std::uint64_t(v.get<bool>() ? 3 : 2));
        else if (v.is_number_float())
            add(v.get<double>());
        else if (v.is_number_integer())
            add(std::uint64_t(v.get<std::int64_t>()));
        else
            add(std::uint64_t(v.type()));
    }
    // Every member's value, in order; nested values count by their type only, as painting
    // reads none of them.
    void add_record(const Json& record) {
        // The count goes in first, so a member added or removed is noticed as well as a changed
        // value.
        add(std::uint64_t(record.size()));
        for (auto it = record.begin(); it != record.end(); ++it)
            add(*it);
    }
};

} // namespace

// Digest of what draw() depends on. Anything new that affects the picture must be added here, or
// paintEvent() will go on showing the old image.
std::uint64_t Timeline::paint_key() const {
    Digest d;
    d.add(std::uint64_t(reinterpret_cast<std::uintptr_t>(project_)));
    d.add(std::uint64_t(width()));
    d.add(std::uint64_t(height()));
    d.add(devicePixelRatioF());
    d.add(std::string_view(font().key().toStdString()));
    for (double v : {origin_, span_, a_, b_, cursor_})
        d.add(v);
    d.add(std::uint64_t(selected_track_));
    d.add(std::uint64_t(hasFocus() ? 1 : 0));
    // draw() itself may add entries, which is why paintEvent() takes the key again after drawing
    // instead of keeping the one it compared.
    d.add(std::uint64_t(cache_.size()));
    if (!project_)
        return d.value;
    const StateView state = project_->doc();
    d.add(std::uint64_t(state.rate()));
    for (const Json* records :
         {&state.tracks().json(), &state.clips().json(), &state.markers().json()}) {
        d.add(std::uint64_t(records->size()));
        for (const Json& record : *records)
            d.add_record(record);
    }
    d.add(std::uint64_t(live_ ? 1 : 0));
    if (live_)
        d.add_record(*live_);
    return d.value;
}

void Timeline::paintEvent(QPaintEvent*) {
    QPainter widget(this);
    const double ratio = devicePixelRatioF();
    const QSize pixels = size() * ratio;
    if (layer_key_ && layer_.size() == pixels && *layer_key_ == paint_key()) {
        widget.drawImage(0, 0, layer_);
        return;
    }
    // Forgotten before drawing starts, so that an exception in draw() cannot leave a half-drawn
    // layer marked as current.
    layer_key_.reset();
    if (layer_.size() != pixels) {
        layer_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        layer_.setDevicePixelRatio(ratio);
    }
    paint_failed_ = false;
    {
        // The inner block ends this painter before the layer is copied to the widget.
        QPainter painter(&layer_);
        // A painter on an image does not take the widget's font by itself, and the text positions
        // are measured with the widget's metrics.
        painter.setFont(font());
        draw(painter);
    }
    widget.drawImage(0, 0, layer_);
    // A paint that could not read some waveform is not kept: the next repaint tries again.
    if (!paint_failed_)
        layer_key_ = paint_key();
}

void Timeline::draw(QPainter& painter) {
    const int w = width();
    const int h = height();
    painter.fillRect(rect(), QColor("#0c131e"));
    if (project_)
        draw_project(painter);
    if (hasFocus()) {
        // The theme's focus frame, as its other controls show it.
        const QColor focus("#2877d0");
        painter.fillRect(QRect(0, 0, w, 2), focus);
        painter.fillRect(QRect(0, h - 2, w, 2), focus);
        painter.fillRect(QRect(0, 0, 2, h), focus);
        painter.fillRect(QRect(w - 2, 0, 2, h), focus);
    }
}

void Timeline::draw_overview(QPainter& painter) {
    // Where the view lies in the whole take, once it shows only part of it.
    const double whole = double(project_->duration()) / project_->rate();
    // An empty project leaves here too, before the divisions by `whole`.
    if (whole <= 0 || (origin_ <= 0 && origin_ + span_ >= whole))
        return;
    const double left = AREA_LEFT;
    const double length = std::max(1.0, width() - AREA_LEFT - 8);
    const double from = std::clamp(origin_ / whole, 0.0, 1.0);
    const double to = std::clamp((origin_ + span_) / whole, from, 1.0);
    painter.fillRect(QRectF(left, 26, length, 4), QColor("#1b2838"));
    // With 100 s of audio and a view from 25 to 75 s, the bright part covers the middle half of
    // the strip. It is at least 6 pixels wide, so a deep zoom does not make it vanish.
    painter.fillRect(QRectF(left + from * length, 26, std::max(6.0, (to - from) * length), 4),
                     QColor("#5d7c9c"));
}

void Timeline::draw_project(QPainter& painter) {
    const int w = width();
    const int h = height();
    // Has to happen before the first peaks() call: the list still holds key addresses from the
    // last redraw, whose entries may be gone by now.
    painting_.clear();

    const double end = origin_ + span_;
    const bool hours = end >= 3600;
    const QFontMetrics metrics = fontMetrics();

    // Ruler.
    const double step = tick_step();
    // Starts at the first multiple of the step inside the view: origin 7.3 with step 2 begins at
    // 8. Ticks therefore stay on round times while the view pans.
    for (double t = std::ceil(origin_ / step) * step; t <= end; t += step) {
        const int tx = int(x(t));
        painter.setPen(QColor("#202e40"));
        painter.drawLine(tx, 30, tx, h);
        const QString text = short_stamp(t, hours);
        if (tx + 4 + metrics.horizontalAdvance(text) < w) {
            painter.setPen(QColor("#8b9cb2"));
            painter.drawText(tx + 4, 20, text);
        }
    }

    draw_overview(painter);

    const ProjectState& state = project_->state();
    const double rate = project_->rate();
    std::vector<ClipSpan> clips;
    clips.reserve(doc(state).clips().size() + 1);
    for (const ClipView clip : doc(state).clips())
        clips.push_back(span_of(clip.record()));
    // The live clip is drawn like the others, on the track whose id it carries.
    if (live_)
        clips.push_back(span_of(*live_));

    const double height_of_row = row();
    const auto tracks = doc(state).tracks();
    const std::int64_t view_a = std::int64_t(origin_ * rate);
    const std::int64_t view_b = std::int64_t(end * rate);
    std::vector<QLineF> lines;

    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const TrackView track = tracks[i];
        const double y = TOP + double(i) * height_of_row;
        const bool selected = int(i) == selected_track_;
        painter.fillRect(QRectF(0, y, LABEL_WIDTH, height_of_row - 5),
                         QColor(selected ? "#1c3040" : "#121e2c"));
        painter.setPen(QColor("#dce8f3"));
        painter.drawText(QRectF(12, y + 12, 108, 45), Qt::TextWordWrap, track.name());
        // Only one state fits, and the first match wins: a track both muted and solo reads "MUDO".
        const char* status = track.mute()         ? "MUDO"
                             : track.solo()       ? "SOLO"
                             : track.background() ? "FUNDO"
                                                  : "ÁUDIO";
        painter.setPen(QColor("#8195ab"));
        painter.drawText(QPointF(12, int(y + height_of_row - 17)), QString::fromUtf8(status));

        const auto& id = track.id();
        // Keeps clips and waveforms off the track labels. It is lifted again after the row, since
        // the markers and the cursor start above it.
        painter.setClipRect(QRectF(AREA_LEFT, y, w - 135, height_of_row - 5));
        for (const ClipSpan& clip : clips) {
            if (clip.track != id || clip.length <= 0)
                continue;
            const double left = x(double(clip.at) / rate);
            const double right = x(double(clip.at + clip.length) / rate);
            if (right < AREA_LEFT || left > w)
                continue;
            painter.fillRect(QRectF(left, y + 3, std::max(2.0, right - left), height_of_row - 12),
                             QColor("#123b43"));
            if (const QString label =
                    clip_label(painter.fontMetrics(),
                               ClipView(*clip.record).name(),
                               int(right - left - 12));
                !label.isEmpty()) {
                painter.setPen(QColor("#78ddd0"));
                painter.drawText(QRectF(left + 8, y + 5, right - left - 12, 20), 0, label);
            }

            // Only the visible frames are asked for. A clip at frame 48000 with offset 1000, seen
            // from frame 96000, is read from 1000 + 96000 - 48000 = 49000.
            const std::int64_t visible_a = std::max(clip.at, view_a);
            const std::int64_t visible_b = std::min(clip.at + clip.length, view_b);
            const std::vector<float>* values = nullptr;
            try {
                values = peaks(*clip.record, clip.offset + visible_a - clip.at,
                               std::max<std::int64_t>(1, visible_b - visible_a));
            } catch (const std::exception&) {
                // An unreadable file must not stop painting; the next repaint tries again.
                paint_failed_ = true;
                continue;
            }
            const double wave_left = x(double(visible_a) / rate);
            const double wave_right = x(double(visible_b) / rate);
            const double centre = y + height_of_row * 0.6;
            const double amplitude = height_of_row * 0.25;
            draw_waveform(painter, *values, {wave_left, wave_right, centre, amplitude, double(w)},
                          visible_a, visible_b, rate, *this, lines);
        }
        painter.setClipping(false);

        if (selected && b_ > a_) {
            // Clipping is off by now, so this bound is what keeps the tint off the labels; a
            // selection wholly left of the area gets width 0.
            const double from = std::max(AREA_LEFT, x(a_));
            painter.fillRect(QRectF(from, y, std::max(0.0, x(b_) - from), height_of_row - 5),
                             QColor(104, 174, 255, 55));
        }
    }

    draw_markers(painter);

    const int cx = int(x(cursor_));
    if (cx >= AREA_LEFT) {
        QPen pen(QColor("#f4f8fc"));
        pen.setWidth(2);
        painter.setPen(pen);
        painter.drawLine(cx, 30, cx, h);
    }

    if (clips.empty()) {
        painter.setPen(QColor("#91a2b8"));
        painter.drawText(QRectF(160, 90, w - 180, 120), Qt::AlignCenter,
                         QString::fromUtf8("Este espaço vai mostrar sua voz.\n"
                                           "Clique em “Começar a gravar” quando estiver pronto."));
    }
}

void Timeline::draw_markers(QPainter& painter) {
    // Both lists are filled side by side, so one index names a label's box and its marker's frame.
    // A paint that reuses the layer leaves them as they are, matching the picture shown.
    marker_labels_.clear();
    label_frames_.clear();
    const double rate = project_->rate();
    const QFontMetrics metrics = fontMetrics();
    struct Drawn {
        int x;
        QString name;
        std::int64_t at;
    };
    std::vector<Drawn> drawn;
    for (const MarkerView marker : std::as_const(*project_).doc().markers()) {
        const int mx = int(x(double(marker.at()) / rate));
        if (mx < AREA_LEFT || mx >= width()) // a label left of a line past the edge would show
            continue;
        QString name = marker.name();
        if (name.size() > 20)
            name = name.left(20) + QString::fromUtf8("…");
        drawn.push_back({mx, std::move(name), marker.at()});
    }
    // A label keeps to the room before the next marker's line, so labels never overlap; of
    // markers on one line only the last in the project's order shows its label. A label the
    // right edge would cut goes left of its line, where the previous label left room for it.
    std::vector<std::size_t> order(drawn.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The stable sort keeps markers on the same pixel in the project's order, which the choice of
    // the last one below relies on.
    std::stable_sort(order.begin(), order.end(),
                     [&drawn](std::size_t l, std::size_t r) { return drawn[l].x < drawn[r].x; });

    painter.setPen(QColor("#f5bc68"));
    const int edge = width() - 2;
    int taken = AREA_LEFT; // where the lines and labels met so far end
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Drawn& marker = drawn[order[k]];
        painter.drawLine(marker.x, 30, marker.x, height());
        // Free room left of the line, less a gap of 3 pixels. It must be read before `taken` moves
        // past this line.
        const int left = marker.x - 3 - taken;
        taken = std::max(taken, marker.x + 3);
        const bool last = k + 1 == order.size();
        if (!last && drawn[order[k + 1]].x == marker.x)
            continue;
        const int next = last ? edge : std::min(drawn[order[k + 1]].x, edge);
        const int right = next - (marker.x + 3);
        const int full = metrics.horizontalAdvance(marker.name);
        // At width 1000 the edge is 998. A last marker at 950 has 45 pixels on its right; if its
        // name needs 80 and earlier marks end at 400, the label goes left, starting at 950 - 3 -
        // 80 = 867.
        const bool leftwards = next == edge && full > right && left > right;
        const int room = leftwards ? left : right;
        QString label = marker.name;
        if (full > room)
            label = room > 0 ? metrics.elidedText(label, Qt::ElideRight, room) : QString();
        const int advance = metrics.horizontalAdvance(label);
        // Even a shortened name can be wider than the room, so the width is checked once more; the
        // line then stands without a label or a clickable box.
        if (label.isEmpty() || advance > room)
            continue;
        const int at = leftwards ? marker.x - 3 - advance : marker.x + 3;
        painter.drawText(at, 33, label);
        marker_labels_.emplace_back(label,
                                    QRect(at, 33 - metrics.ascent(), advance, metrics.height()));
        label_frames_.push_back(marker.at);
        taken = at + advance + 3;
    }
}

void Timeline::mouseDoubleClickEvent(QMouseEvent* event) {
    // A label is where a beginner names a chapter, without the studio's marker list.
    for (std::size_t i = 0; i < marker_labels_.size(); ++i)
        if (marker_labels_[i].second.adjusted(-2, -2, 2, 2).contains(event->position().toPoint())) {
            emit markerActivated(qint64(label_frames_[i]));
            event->accept();
            return;
        }
    // Qt's default handler passes the event on to mousePressEvent(), so a double click elsewhere
    // acts as another press.
    QWidget::mouseDoubleClickEvent(event);
}

void Timeline::mousePressEvent(QMouseEvent* event) {
    if (!isEnabled() || !project_)
        return;
    const QPointF at = event->position();
    const int tracks = int(project_->doc().tracks().size());
    // With rows of 200 pixels, y 250 gives (250 - 36) / 200, row 1. The clamp below sends presses
    // on the ruler to the first track and presses under the rows to the last.
    const int pressed = int((at.y() - TOP) / row());
    selected_track_ = std::clamp(pressed, 0, std::max(0, tracks - 1));
    emit trackChanged(selected_track_);
    // A press on the labels only chooses the track; cursor and selection stay.
    if (at.x() >= AREA_LEFT) {
        key_anchor_.reset();
        anchor_ = seconds(at.x());
        a_ = b_ = cursor_ = *anchor_;
        emit selectionChanged(a_, b_);
    }
    update();
}

void Timeline::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || !anchor_)
        return;
    const double to = seconds(event->position().x());
    // The anchor stays fixed and the pointer may cross it, so the ends are sorted on every move.
    // The cursor remains where the press put it.
    a_ = std::min(*anchor_, to);
    b_ = std::max(*anchor_, to);
    emit selectionChanged(a_, b_);
    update();
}

void Timeline::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (event->modifiers() & Qt::ControlModifier)
        span_ = zoomed(delta > 0 ? 0.8 : 1.25);
    else
        origin_ = origin_ - delta / 120.0 * span_ * 0.1;
    // Runs after either change because the limit depends on span_. Zooming with the wheel keeps
    // the left edge in place where this limit allows, unlike zoom_around_cursor().
    origin_ = clamped_origin(origin_);
    update();
    // An ignored wheel event would go on to the parent widget, which could scroll as well.
    event->accept();
}

double Timeline::zoomed(double factor) const {
    return std::clamp(span_ * factor, 0.25, 86400.0);
}

void Timeline::zoom_around_cursor(double factor) {
    const double span = zoomed(factor);
    // Keeps the cursor at the same pixel: origin 10, span 20 and cursor 15 with factor 0.8 give
    // span 16 and origin 15 - 5 * 16 / 20 = 11, a quarter of the way in as before. The clamp may
    // still shift it near the ends.
    const double origin = cursor_ - (cursor_ - origin_) * span / span_;
    // Set after the old span was used above and before clamped_origin(), which reads the new one.
    span_ = span;
    origin_ = clamped_origin(origin);
    update();
}

// Needs a project, which keyPressEvent() checks. With `extend` the selection runs from where the
// cursor stood at the first such step: from 5 to 7 it is 5 to 7, and on back to 4 it is 4 to 5.
void Timeline::move_cursor(double to, bool extend) {
    const double duration = double(project_->duration()) / project_->rate();
    to = std::clamp(to, 0.0, duration);
    if (extend && !key_anchor_)
        key_anchor_ = cursor_;
    if (!extend)
        key_anchor_.reset();
    // Stored before the signal goes out, so a listener that hands the same value back through
    // set_cursor() does not drop the key anchor.
    cursor_ = to;
    a_ = extend ? std::min(*key_anchor_, to) : to;
    b_ = extend ? std::max(*key_anchor_, to) : to;
    // The view moves just far enough to bring the cursor to the nearer edge.
    if (cursor_ < origin_)
        origin_ = cursor_;
    else if (cursor_ > origin_ + span_)
        origin_ = cursor_ - span_;
    emit selectionChanged(a_, b_);
    update();
}

void Timeline::keyPressEvent(QKeyEvent* event) {
    if (!isEnabled() || !project_) {
        QWidget::keyPressEvent(event);
        return;
    }
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right: {
        // One arrow press moves by one ruler tick, so the step follows the zoom; with Ctrl it is a
        // tenth, 0.2 s for ticks of 2 s.
        const double step = tick_step() / (ctrl ? 10 : 1);
        move_cursor(cursor_ + (event->key() == Qt::Key_Left ? -step : step), shift);
        break;
    }
    case Qt::Key_Home:
        move_cursor(0, shift);
        break;
    case Qt::Key_End:
        move_cursor(double(project_->duration()) / project_->rate(), shift);
        break;
    case Qt::Key_Plus:
    // On many keyboards plus is the shifted equals key, so Ctrl with the bare key zooms in too.
    case Qt::Key_Equal:
    case Qt::Key_Minus:
        if (!ctrl) {
            QWidget::keyPressEvent(event);
            return;
        }
        zoom_around_cursor(event->key() == Qt::Key_Minus ? 1.25 : 0.8);
        break;
    default:
        // The base class ignores keys it does not use, so they can still reach the parent widget.
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

QString clip_label(const QFontMetrics& metrics, const QString& name, int width) {
    if (width <= 0 || name.isEmpty())
        return QString();
    if (metrics.horizontalAdvance(name) <= width)
        return name;
    // The longest start that fits with the ellipsis; three letters of it, or nothing.
    const QString ellipsis(QChar(0x2026));
    qsizetype kept = 0;
    while (kept < name.size() && metrics.horizontalAdvance(name.left(kept + 1) + ellipsis) <= width)
        ++kept;
    // Trimming keeps a space from standing before the ellipsis: if "Voz " is what fits of "Voz
    // principal", the label is "Voz…". The three letters are counted after the trim.
    const QString start = name.left(kept).trimmed();
    return start.size() >= 3 ? start + ellipsis : QString();
}

} // namespace vesk
