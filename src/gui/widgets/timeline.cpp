#include "timeline.h"

#include "project.h"
#include "stamp.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <set>

namespace vesk {

namespace {

constexpr double LABEL_WIDTH = 125;
constexpr double AREA_LEFT = 130;
constexpr double TOP = 36;
constexpr std::size_t CACHE_LIMIT = 200;

// What painting needs of one clip, read once per paint from the state document.
struct ClipView {
    const Json* record;
    std::string_view track;
    std::int64_t at;
    std::int64_t length;
    std::int64_t offset;
    double gain;
};

ClipView view_of(const Json& clip) {
    const auto& track = clip.at("track").get_ref<const std::string&>();
    return {&clip,
            track,
            frames_of(clip.at("at")),
            frames_of(clip.at("length")),
            frames_of(clip.at("offset")),
            number_of(clip.at("gain"))};
}

QString short_stamp(double seconds, bool hours) {
    const QString text = stamp(seconds);
    return hours ? text : text.mid(3);
}

} // namespace

Timeline::Timeline(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(150);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QString::fromUtf8(
        "Linha do tempo. Use os campos Início e Fim para selecionar pelo teclado."));
    setAttribute(Qt::WA_OpaquePaintEvent);
}

double Timeline::x(double sec) const {
    return AREA_LEFT + (sec - origin_) / span_ * std::max(1, width() - 150);
}

double Timeline::seconds(double px) const {
    return std::max(0.0, origin_ + (px - AREA_LEFT) / std::max(1, width() - 150) * span_);
}

double Timeline::row() const {
    const auto tracks = project_ ? project_->state.at("tracks").size() : std::size_t(0);
    return std::max(78.0, double(height() - 40) / double(std::max<std::size_t>(1, tracks)));
}

void Timeline::fit() {
    origin_ = 0;
    span_ =
        project_ ? std::max(10.0, double(project_->duration()) / project_->rate() * 1.05) : 30.0;
    update();
}

void Timeline::invalidate() {
    cache_.clear();
    update();
}

void Timeline::set_project(Project* project) {
    project_ = project;
    cache_.clear();
    update();
}

void Timeline::set_selected_track(int index) {
    selected_track_ = index;
    update();
}

void Timeline::set_selection(double a, double b) {
    a_ = a;
    b_ = b;
    update();
}

void Timeline::set_cursor(double seconds) {
    cursor_ = seconds;
    update();
}

void Timeline::set_view(double origin, double span) {
    origin_ = origin;
    span_ = span;
    update();
}

void Timeline::set_live(std::optional<Json> clip) {
    live_ = std::move(clip);
    std::erase_if(cache_, [](const auto& entry) { return std::get<0>(entry.first) == "live"; });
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
    const auto found = cache_.find(part);
    return found == cache_.end() ? nullptr : &found->second;
}

double Timeline::tick_step() const {
    const double end = origin_ + span_;
    const QString sample = short_stamp(end, end >= 3600);
    const double spacing = fontMetrics().horizontalAdvance(sample) + 16;
    const double minimum = span_ * spacing / std::max(1, width() - 150);
    static constexpr std::array<double, 21> candidates{
        0.1, 0.2, 0.5, 1,    2,    5,    10,    15,    30,    60,    120,
        300, 600, 900, 1800, 3600, 7200, 14400, 28800, 86400, 172800};
    for (double c : candidates)
        if (c >= minimum)
            return c;
    return std::max(172800.0, minimum);
}

const std::vector<float>* Timeline::peaks(const Json& clip, std::int64_t offset,
                                          std::int64_t length) {
    const auto& id = clip.at("id").get_ref<const std::string&>();
    const double gain = number_of(clip.at("gain"));
    const std::tuple<std::string_view, std::int64_t, std::int64_t, double> wanted{id, offset,
                                                                                  length, gain};
    if (auto found = cache_.find(wanted); found != cache_.end()) {
        painting_.push_back(&found->first);
        return &found->second;
    }
    if (cache_.size() > CACHE_LIMIT) {
        std::set<const CacheKey*> keep(painting_.begin(), painting_.end());
        std::erase_if(cache_, [&keep](const auto& entry) { return !keep.contains(&entry.first); });
    }
    Json part = clip;
    part["offset"] = offset;
    part["length"] = length;
    auto values = project_->overview(part);
    auto stored =
        cache_.insert_or_assign(CacheKey{id, offset, length, gain}, std::move(values)).first;
    painting_.push_back(&stored->first);
    return &stored->second;
}

namespace {

struct Digest {
    std::uint64_t value = 1469598103934665603ull;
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
        add(std::uint64_t(record.size()));
        for (auto it = record.begin(); it != record.end(); ++it)
            add(*it);
    }
};

} // namespace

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
    d.add(std::uint64_t(cache_.size()));
    if (!project_)
        return d.value;
    const ProjectState& state = project_->state;
    d.add(state.value("rate", Json(0)));
    for (const char* list : {"tracks", "clips", "markers"}) {
        const Json& records = state.at(list);
        d.add(std::uint64_t(records.size()));
        for (const Json& record : records)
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
    layer_key_.reset();
    if (layer_.size() != pixels) {
        layer_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        layer_.setDevicePixelRatio(ratio);
    }
    paint_failed_ = false;
    {
        QPainter painter(&layer_);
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
    if (!project_)
        return;
    painting_.clear();

    const double end = origin_ + span_;
    const bool hours = end >= 3600;
    const QFontMetrics metrics = fontMetrics();

    // Ruler.
    const double step = tick_step();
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

    const ProjectState& state = project_->state;
    const double rate = project_->rate();
    std::vector<ClipView> clips;
    clips.reserve(state.at("clips").size() + 1);
    for (const Json& clip : state.at("clips"))
        clips.push_back(view_of(clip));
    if (live_)
        clips.push_back(view_of(*live_));

    const double height_of_row = row();
    const auto& tracks = state.at("tracks");
    const std::int64_t view_a = std::int64_t(origin_ * rate);
    const std::int64_t view_b = std::int64_t(end * rate);
    QPen wave(QColor("#4bd5bd"));
    wave.setWidthF(1.3);
    std::vector<QLineF> lines;

    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Json& track = tracks[i];
        const double y = TOP + double(i) * height_of_row;
        const bool selected = int(i) == selected_track_;
        painter.fillRect(QRectF(0, y, LABEL_WIDTH, height_of_row - 5),
                         QColor(selected ? "#1c3040" : "#121e2c"));
        painter.setPen(QColor("#dce8f3"));
        painter.drawText(QRectF(12, y + 12, 108, 45), Qt::TextWordWrap,
                         QString::fromStdString(track.at("name").get<std::string>()));
        const char* status = track.value("mute", false)   ? "MUDO"
                             : track.value("solo", false) ? "SOLO"
                                                          : "ÁUDIO";
        painter.setPen(QColor("#8195ab"));
        painter.drawText(QPointF(12, int(y + height_of_row - 17)), QString::fromUtf8(status));

        const auto& id = track.at("id").get_ref<const std::string&>();
        painter.setClipRect(QRectF(AREA_LEFT, y, w - 135, height_of_row - 5));
        for (const ClipView& clip : clips) {
            if (clip.track != id || clip.length <= 0)
                continue;
            const double left = x(double(clip.at) / rate);
            const double right = x(double(clip.at + clip.length) / rate);
            if (right < AREA_LEFT || left > w)
                continue;
            painter.fillRect(QRectF(left, y + 3, std::max(2.0, right - left), height_of_row - 12),
                             QColor("#123b43"));
            // A name box narrower than a glyph would show nothing but a sliver.
            if (right - left - 12 >= 4) {
                painter.setPen(QColor("#78ddd0"));
                painter.drawText(QRectF(left + 8, y + 5, right - left - 12, 20), 0,
                                 QString::fromStdString(clip.record->value("name", std::string())));
            }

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
            const double n = double(values->size());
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
                    const double bound = (column + 0.5 - wave_left) / pitch - 0.5;
                    last = std::clamp<std::size_t>(std::size_t(std::max(0.0, std::ceil(bound))),
                                                   p + 1, count);
                    while (last > p + 1 &&
                           std::floor(wave_left + (double(last - 1) + 0.5) * pitch + 0.5) != column)
                        --last;
                    while (last < count &&
                           std::floor(wave_left + (double(last) + 0.5) * pitch + 0.5) == column)
                        ++last;
                } else {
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
                p = std::max(q, p + 1);
                if (q < last)
                    break;
            }
            painter.setPen(wave);
            painter.drawLines(lines.data(), int(lines.size()));
        }
        painter.setClipping(false);

        if (selected && b_ > a_) {
            const double from = std::max(AREA_LEFT, x(a_));
            painter.fillRect(QRectF(from, y, std::max(0.0, x(b_) - from), height_of_row - 5),
                             QColor(104, 174, 255, 55));
        }
    }

    for (const Json& marker : state.at("markers")) {
        const int mx = int(x(double(frames_of(marker.at("at"))) / rate));
        if (mx < AREA_LEFT)
            continue;
        painter.setPen(QColor("#f5bc68"));
        painter.drawLine(mx, 30, mx, h);
        painter.drawText(mx + 3, 33,
                         QString::fromStdString(marker.at("name").get<std::string>()).left(20));
    }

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

void Timeline::mousePressEvent(QMouseEvent* event) {
    if (!isEnabled() || !project_)
        return;
    const QPointF at = event->position();
    const int tracks = int(project_->state.at("tracks").size());
    const int pressed = int((at.y() - TOP) / row());
    selected_track_ = std::clamp(pressed, 0, std::max(0, tracks - 1));
    emit trackChanged(selected_track_);
    if (at.x() >= AREA_LEFT) {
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
    a_ = std::min(*anchor_, to);
    b_ = std::max(*anchor_, to);
    emit selectionChanged(a_, b_);
    update();
}

void Timeline::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (event->modifiers() & Qt::ControlModifier)
        span_ = std::clamp(span_ * (delta > 0 ? 0.8 : 1.25), 0.25, 86400.0);
    else
        origin_ = std::max(0.0, origin_ - delta / 120.0 * span_ * 0.1);
    update();
    event->accept();
}

} // namespace vesk
