#include "audio/mp3_tag.h"

#include "project/errors.h"

#include <QFile>

#include <algorithm>
#include <cstdint>

namespace vesk {

namespace {

// libmp3lame is the encoder the export uses; readers only look at the first four letters.
constexpr char LAME_LABEL[] = "LAME3.100";
constexpr int LABEL_BYTES = 9;
constexpr int CRC_AT = 34; // from the LAME tag's start: the check sum of all the frame before it

// CRC-16 with the polynomial 0x8005, bits reflected, as the LAME tag uses.
std::uint16_t crc16(const QByteArray& data, qsizetype from, qsizetype to) {
    std::uint16_t crc = 0;
    for (qsizetype i = from; i < to; ++i) {
        crc ^= quint8(data[i]);
        for (int b = 0; b < 8; ++b)
            crc = std::uint16_t(crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1);
    }
    return crc;
}

OsError failed(const QFile& file) {
    return OsError(
        QStringLiteral("Não foi possível completar o arquivo MP3: %1").arg(file.errorString()));
}

} // namespace

void label_lame_tag(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        throw failed(file);
    QByteArray head = file.read(10);
    qint64 frame = 0;
    if (head.size() == 10 && head.startsWith("ID3")) {
        const auto syncsafe = [&](int at) {
            return qint64(head[at] & 0x7f) << 21 | qint64(head[at + 1] & 0x7f) << 14 |
                   qint64(head[at + 2] & 0x7f) << 7 | qint64(head[at + 3] & 0x7f);
        };
        frame = 10 + syncsafe(6) + ((head[5] & 0x10) ? 10 : 0);
    }
    if (!file.seek(frame))
        throw failed(file);
    const QByteArray data = file.read(512);
    if (data.size() < 200 || quint8(data[0]) != 0xff || (quint8(data[1]) & 0xe0) != 0xe0)
        return;
    // Where the Info tag sits depends on the MPEG version and on mono.
    const bool mpeg1 = (quint8(data[1]) & 0x18) == 0x18;
    const bool mono = (quint8(data[3]) >> 6) == 3;
    const qsizetype xing = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (data.mid(xing, 4) != "Info" && data.mid(xing, 4) != "Xing")
        return;
    const std::uint32_t flags =
        std::uint32_t(quint8(data[xing + 7])) | std::uint32_t(quint8(data[xing + 6])) << 8;
    qsizetype lame = xing + 8;
    lame += (flags & 1) ? 4 : 0;   // frames
    lame += (flags & 2) ? 4 : 0;   // bytes
    lame += (flags & 4) ? 100 : 0; // table of contents
    lame += (flags & 8) ? 4 : 0;   // quality
    if (lame + CRC_AT + 2 > data.size() || data.mid(lame, 4) == "LAME")
        return;
    const std::uint16_t stored =
        std::uint16_t(quint8(data[lame + CRC_AT]) << 8 | quint8(data[lame + CRC_AT + 1]));
    // ffmpeg sums 190 bytes with the field zeroed, which for a mono frame runs past the tag;
    // LAME sums what comes before the field, and so does the label written here.
    QByteArray zeroed = data.left(std::max<qsizetype>(190, lame + CRC_AT + 2));
    zeroed[lame + CRC_AT] = 0;
    zeroed[lame + CRC_AT + 1] = 0;
    if (crc16(data, 0, lame + CRC_AT) != stored && crc16(zeroed, 0, 190) != stored)
        return; // not a tag as this expects
    QByteArray changed = data.left(lame + CRC_AT + 2);
    changed.replace(lame, LABEL_BYTES, QByteArray(LAME_LABEL, LABEL_BYTES));
    const std::uint16_t crc = crc16(changed, 0, lame + CRC_AT);
    changed[lame + CRC_AT] = char(crc >> 8);
    changed[lame + CRC_AT + 1] = char(crc & 0xff);
    if (!file.seek(frame) || file.write(changed) != changed.size() || !file.flush())
        throw failed(file);
}

} // namespace vesk
