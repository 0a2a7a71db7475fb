#include "audio/flac_seek.h"

#include "project/errors.h"

#include <QFile>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vesk {

namespace {

constexpr int STREAMINFO = 0;
constexpr int PADDING = 1;
constexpr int SEEKTABLE = 3;
constexpr std::size_t POINT_BYTES = 18;
constexpr std::int64_t SPACING_SECONDS = 10;

std::uint8_t crc8(const std::uint8_t* p, std::size_t n) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = std::uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

std::uint64_t big_endian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

void put_big_endian(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = std::uint8_t(v);
}

// The frame number of a fixed-block-size frame header at `p` (its CRC checked), or -1.
std::int64_t frame_number(const std::uint8_t* p, std::size_t left) {
    if (left < 6 || p[0] != 0xff || p[1] != 0xf8)
        return -1;
    const int block_code = p[2] >> 4, rate_code = p[2] & 15;
    if (block_code == 0 || rate_code == 15 || (p[3] & 1) != 0)
        return -1;
    // The number in the UTF-8-like code of the format.
    int extra = 0;
    std::uint64_t number = p[4];
    if (p[4] >= 0x80) {
        int ones = 0;
        while (ones < 8 && (p[4] & (0x80 >> ones)))
            ++ones;
        if (ones < 2 || ones > 7)
            return -1;
        extra = ones - 1;
        number = p[4] & (0xff >> (ones + 1));
    }
    std::size_t at = 5;
    if (left < at + std::size_t(extra) + 5)
        return -1;
    for (int i = 0; i < extra; ++i, ++at) {
        if ((p[at] & 0xc0) != 0x80)
            return -1;
        number = number << 6 | (p[at] & 0x3f);
    }
    at += block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
    at += rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
    if (crc8(p, at) != p[at])
        return -1;
    return std::int64_t(number);
}

// Where a FLAC's metadata blocks put what the seek table needs.
struct FlacLayout {
    std::size_t frames_start = 0;
    std::size_t padding = 0; // the padding block's offset, 0 for none
    std::size_t padding_bytes = 0;
    std::uint64_t block = 0; // samples a frame
    std::uint64_t total = 0; // samples
    std::uint64_t rate = 0;
    bool has_table = false;
};

[[noreturn]] void cannot_complete(const QFile& file) {
    throw OsError(
        QStringLiteral("Não foi possível completar o arquivo FLAC: %1").arg(file.errorString()));
}

// Takes one metadata block of `type` into `layout`; false for variable block sizes, whose frames
// are not numbered by block.
bool take_block(FlacLayout& layout, int type, std::size_t at, const std::uint8_t* body,
                std::size_t bytes) {
    if (type == STREAMINFO && bytes >= 18) {
        layout.block = big_endian(body, 2);
        if (big_endian(body + 2, 2) != layout.block)
            return false;
        layout.rate = big_endian(body + 10, 3) >> 4;
        layout.total = big_endian(body + 13, 5) & 0xfffffffffULL;
    } else if (type == PADDING) {
        layout.padding = at;
        layout.padding_bytes = bytes;
    } else if (type == SEEKTABLE) {
        layout.has_table = true;
    }
    return true;
}

// The metadata blocks of the FLAC in `data`; nullopt when it is not one this can complete.
std::optional<FlacLayout> read_layout(const std::uint8_t* data, std::size_t length) {
    if (length < 42 || std::memcmp(data, "fLaC", 4) != 0)
        return std::nullopt;
    FlacLayout layout;
    std::size_t at = 4;
    for (bool last = false; !last;) {
        if (at + 4 > length)
            return std::nullopt;
        last = data[at] & 0x80;
        const std::size_t bytes = std::size_t(big_endian(data + at + 1, 3));
        if (at + 4 + bytes > length ||
            !take_block(layout, data[at] & 0x7f, at, data + at + 4, bytes))
            return std::nullopt;
        at += 4 + bytes;
    }
    layout.frames_start = at;
    return layout;
}

// Whether a seek table can go in the padding: none yet, a known length, room for a point.
bool table_fits(const FlacLayout& l) {
    return !l.has_table && l.padding != 0 && l.block != 0 && l.rate != 0 && l.total != 0 &&
           l.padding_bytes >= POINT_BYTES + 4;
}

// The seek points, each the first frame at or after its place, found by walking the frames in
// order: a header counts only with its CRC and the next number, so audio that looks like one
// does not.
std::vector<std::uint8_t> seek_points(const std::uint8_t* data, std::size_t length,
                                      const FlacLayout& l) {
    const std::size_t room = (l.padding_bytes - 4) / POINT_BYTES;
    const std::uint64_t wanted =
        (l.total + SPACING_SECONDS * l.rate - 1) / (SPACING_SECONDS * l.rate);
    const std::size_t points = std::size_t(std::min<std::uint64_t>(wanted, room));
    const std::uint64_t spacing =
        std::max<std::uint64_t>(SPACING_SECONDS * l.rate, (l.total + room - 1) / room);
    std::vector<std::uint8_t> table;
    table.reserve(points * POINT_BYTES);
    std::int64_t next = 0;
    std::uint64_t target = 0;
    for (std::size_t i = l.frames_start; i + 1 < length && table.size() < points * POINT_BYTES;) {
        const void* found = std::memchr(data + i, 0xff, length - i);
        if (!found)
            break;
        i = std::size_t(static_cast<const std::uint8_t*>(found) - data);
        if (frame_number(data + i, length - i) != next) {
            ++i;
            continue;
        }
        const std::uint64_t first = std::uint64_t(next) * l.block;
        if (first >= target) {
            std::uint8_t point[POINT_BYTES];
            put_big_endian(point, first, 8);
            put_big_endian(point + 8, i - l.frames_start, 8);
            put_big_endian(point + 16, std::min<std::uint64_t>(l.block, l.total - first), 2);
            table.insert(table.end(), point, point + POINT_BYTES);
            target = first + spacing;
        }
        ++next;
        i += 6;
    }
    return table;
}

// The table and what is left of the padding take the padding's place exactly; the padding's
// header tells whether it is the last block, and the table comes before it.
void write_table(QFile& file, const FlacLayout& l, const std::vector<std::uint8_t>& table) {
    const std::size_t rest = l.padding_bytes - table.size() - 4;
    std::vector<std::uint8_t> out(4 + table.size() + 4);
    if (!file.seek(qint64(l.padding)) || file.read(reinterpret_cast<char*>(out.data()), 1) != 1)
        cannot_complete(file);
    const std::uint8_t flag = out[0] & 0x80;
    out[0] = SEEKTABLE;
    put_big_endian(out.data() + 1, table.size(), 3);
    std::copy(table.begin(), table.end(), out.begin() + 4);
    out[4 + table.size()] = std::uint8_t(flag | PADDING);
    put_big_endian(out.data() + 4 + table.size() + 1, rest, 3);
    if (!file.seek(qint64(l.padding)) ||
        file.write(reinterpret_cast<const char*>(out.data()), qint64(out.size())) !=
            qint64(out.size()) ||
        !file.flush())
        cannot_complete(file);
}

} // namespace

void add_flac_seek_table(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        cannot_complete(file);
    const qint64 size = file.size();
    uchar* map = size > 0 ? file.map(0, size) : nullptr;
    if (!map)
        cannot_complete(file);
    const std::size_t length = std::size_t(size);
    const std::optional<FlacLayout> layout = read_layout(map, length);
    if (!layout || !table_fits(*layout))
        return;
    const std::vector<std::uint8_t> table = seek_points(map, length, *layout);
    file.unmap(map);
    if (!table.empty())
        write_table(file, *layout, table);
}

} // namespace vesk
