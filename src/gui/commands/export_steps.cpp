#include "export_steps.h"
#include "u8_text.h"

#include "paths.h"
#include "render.h"
#include "stamp.h"

#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QStringList>

#include <algorithm>
#include <set>

namespace vesk {

std::vector<std::int64_t> segment_cuts(std::int64_t duration, MarkerList markers) {
    std::set<std::int64_t> cuts{0, duration};
    for (const MarkerView marker : markers) {
        const std::int64_t at = marker.at();
        if (at > 0 && at < duration)
            cuts.insert(at);
    }
    return {cuts.begin(), cuts.end()};
}

int overall_progress(std::size_t segment, std::size_t segments, int percent) {
    // (segment + percent / 100) / segments x 100, in whole numbers: in floating point 0.57 x 100
    // would truncate to 56.
    return int((std::int64_t(segment) * 100 + percent) / std::int64_t(segments));
}

QString chapter_text(MarkerList markers, int rate) {
    QStringList lines;
    for (const MarkerView marker : sorted_markers(markers))
        lines << stamp(double(marker.at()) / rate) + u8(" ") + marker.name();
    return lines.join(u8("\n")) + u8("\n");
}

QString cover_problem(const QString& cover) {
    constexpr int LARGEST_SIDE = 3000;
    if (const QString refusal = cover_refusal(cover); !refusal.isEmpty())
        return refusal;
    QImageReader reader(cover);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    const QString not_an_image = u8("A capa precisa ser uma imagem PNG ou JPEG.");
    if (format != "png" && format != "jpeg")
        return not_an_image;
    const QSize size = reader.size();
    if (size.width() > LARGEST_SIDE || size.height() > LARGEST_SIDE)
        return u8("A capa pode ter no máximo 3000 × 3000 pixels; esta tem %1 × %2. Escolha uma "
                  "imagem menor.")
            .arg(size.width())
            .arg(size.height());
    // A damaged file can hold a good header: only decoding it shows the picture is whole.
    if (reader.read().isNull())
        return not_an_image;
    return QString();
}

QString cover_key(const QString& path) {
    const QByteArray digest =
        QCryptographicHash::hash(resolved_path(path).toUtf8(), QCryptographicHash::Sha1);
    return u8("export/covers/") + QString::fromLatin1(digest.toHex());
}

ProjectState preview_state(ProjectState state, const std::string& track) {
    for (const TrackRef record : doc(state).tracks()) {
        record.set_mute(record.id() != track);
        record.set_solo(false);
    }
    return state;
}

} // namespace vesk
