#include "audio/mp3_parts.h"

#include "audio/cores.h"
#include "audio/process_pool.h"
#include "project/errors.h"
#include "project/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>

namespace vesk {

namespace {

constexpr int MOST_PROCESSES = 8;

// Parts near a minute in whole rounds of the processes, as the treatment's segments: an ffmpeg
// starts in a few hundredths of a second and a part's lead-in and lead-out are under 2 s, so any
// part past half a minute costs under 5 % more work, and whole rounds keep a short last round
// from leaving processes idle. The file is measured as its parts land, so the last round's audio
// is what the decoder still has to do once the parts are done: over an hour on 8 processes
// (the whole export, 3 runs each in turn) parts of 120 s left 31 to 42 % of the decoding for
// after the parts and took 4.2 to 5.3 s, parts of 60 s left 10 to 33 % and took 4.0 to 5.5 s
// (median 4.04 against 4.41), parts of 30 s spent more on their lead-ins than they saved.
constexpr double LENGTH_SECONDS = 60;
constexpr double SHORTEST_SECONDS = 20;
// Measured on 3 minutes of speech over tones in 9 parts (test_mp3_parts), against the one-pass
// encode: with no lead-in or one frame, the first kept frame's block type differs from the
// one-pass frame's and the error around each seam is 7 to 8 dB above; from 2 frames on every
// frame's block types are the one-pass ones and the worst seam is 0.04 to 0.15 dB above the
// file's median, the whole error within 0.01 dB. 8 frames is four times the need, and its
// reservoir is still filling at the cut, so that the cut rarely has to move.
constexpr std::int64_t LEAD_IN_FRAMES = 8;
// A cut moves off its planned frame until the next part's first kept frame finds room for the
// reservoir it reads in the previous part's unused tail (see join_parts): a few frames earlier,
// or later into the lead-out. The encoder looks about a frame ahead, so a kept frame that far
// from a part's end is not one of its flush frames.
constexpr std::int64_t LEAD_OUT_FRAMES = 64;
constexpr std::int64_t LEAD_OUT_GUARD = 4;
constexpr std::int64_t MOST_EARLIER_CUT = 4;

constexpr int KBPS[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int RATES[4] = {44100, 48000, 32000, 0};

Mp3PartTuning& tuning() {
    static Mp3PartTuning value;
    return value;
}

std::uint32_t get_u32(const QByteArray& b, qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData() + at);
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

void set_u32(QByteArray& b, qsizetype at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (24 - 8 * i));
}

// Where the Xing/Info fields start in an Info frame, and their flags; -1 when it is none.
qsizetype xing_at(const QByteArray& frame) {
    const std::optional<Mp3Frame> f = mp3_frame_at(frame, 0);
    if (!f || frame.size() < f->size || f->head + 8 > f->size)
        return -1;
    const QByteArray id = frame.mid(f->head, 4);
    return id == "Info" || id == "Xing" ? f->head : -1;
}

// Where the LAME tag starts in an Info frame that has all four Xing fields; -1 otherwise.
qsizetype lame_at(const QByteArray& frame) {
    const qsizetype x = xing_at(frame);
    if (x < 0 || (get_u32(frame, x + 4) & 0x0F) != 0x0F)
        return -1;
    const qsizetype tag = x + 8 + 4 + 4 + 100 + 4;
    return tag + 36 <= frame.size() ? tag : -1;
}

// Where the samples of a WAV start: at its "data" chunk.
qint64 wav_data_offset(const QString& wav) {
    QFile file(wav);
    if (!file.open(QIODevice::ReadOnly))
        throw OsError(
            QStringLiteral("Não foi possível ler o áudio preparado: %1").arg(file.errorString()));
    const QByteArray head = file.read(1 << 16);
    qsizetype at = 12;
    while (at + 8 <= head.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, head.constData() + at + 4, 4);
        if (head.mid(at, 4) == "data")
            return at + 8;
        at += 8 + qsizetype(size) + (size & 1);
    }
    throw Error(QStringLiteral("O áudio preparado não tem um cabeçalho WAV válido."));
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OsError(
            QStringLiteral("Não foi possível ler um trecho do MP3: %1").arg(file.errorString()));
    return file.readAll();
}

// One encoded part: its file, read where it is needed so that memory stays the same for any
// length, the index of its frames, and the bytes that replace some of its own where it is cut.
struct EncodedPart {
    std::unique_ptr<QFile> file;
    std::vector<Mp3Frame> frames;
    std::vector<std::pair<qint64, QByteArray>> patches;

    QByteArray read(qint64 at, qint64 count) const {
        QByteArray bytes;
        if (file->seek(at))
            bytes = file->read(count);
        if (bytes.size() != count)
            throw OsError(QStringLiteral("Não foi possível ler um trecho do MP3: %1")
                              .arg(file->errorString()));
        return bytes;
    }
};

EncodedPart load_part(const QString& path, std::size_t least) {
    EncodedPart part;
    part.file = std::make_unique<QFile>(path);
    if (!part.file->open(QIODevice::ReadOnly))
        throw OsError(QStringLiteral("Não foi possível ler um trecho do MP3: %1")
                          .arg(part.file->errorString()));
    const qint64 size = part.file->size();
    qint64 offset = id3v2_size(part.file->read(10));
    // The headers are read through a window of the file that moves along with them.
    constexpr qint64 WINDOW = 1 << 16;
    QByteArray window;
    qint64 window_at = 0;
    for (;;) {
        if (offset + 64 > window_at + window.size() && window_at + window.size() < size) {
            window = part.read(offset, std::min(WINDOW, size - offset));
            window_at = offset;
        }
        std::optional<Mp3Frame> f = mp3_frame_at(window, offset - window_at);
        if (!f || offset + f->size > size)
            break;
        // A constant bitrate: the frames differ by their padding byte at most, so the index takes
        // its room once instead of growing to twice what it holds.
        if (part.frames.empty() && f->size > 1)
            part.frames.reserve(std::size_t((size - offset) / (f->size - 1) + 1));
        f->offset = offset;
        part.frames.push_back(*f);
        offset += f->size;
    }
    if (part.frames.size() < least)
        throw Error(QStringLiteral("O FFmpeg devolveu um trecho de MP3 incompleto. Tente "
                                   "exportar de novo."));
    return part;
}

// The main data of `part`'s frames before frame `before`, walked back from its end: calls
// `visit(offset, count)` for each stretch until `bytes` bytes are covered; false if they are not.
template <typename Visit>
bool main_data_before(const EncodedPart& part, std::size_t before, int bytes, Visit visit) {
    int left = bytes;
    for (std::size_t i = before; i-- > 0 && left > 0;) {
        const Mp3Frame& f = part.frames[i];
        const int data = f.size - f.head;
        const int take = std::min(left, data);
        visit(f.offset + f.size - take, take);
        left -= take;
    }
    return left == 0;
}

// Moves the reservoir bytes that `next`'s frame `cut_in_next` reads from its lead-in into the
// end of `part`'s main data before its frame `cut_in_part`, which that frame's own reservoir
// says no kept frame uses. False when they do not fit there.
bool splice_reservoir(EncodedPart& part, std::size_t cut_in_part, const EncodedPart& next,
                      std::size_t cut_in_next) {
    const int needed = next.frames[cut_in_next].main_data_begin;
    const int unused = part.frames[cut_in_part].main_data_begin;
    if (needed > unused)
        return false;
    QByteArray carried;
    if (!main_data_before(next, cut_in_next, needed,
                          [&](qint64 at, int count) { carried.prepend(next.read(at, count)); }))
        return false;
    qsizetype from = carried.size();
    return main_data_before(part, cut_in_part, needed, [&](qint64 at, int count) {
        from -= count;
        part.patches.emplace_back(at, carried.mid(from, count));
    });
}

// The kbit/s of an ffmpeg bitrate such as "192k" or "192000"; 0 for anything else.
int kbps_of(const QString& bitrate) {
    QString text = bitrate.trimmed().toLower();
    int scale = 1000;
    if (text.endsWith(u'k')) {
        text.chop(1);
        scale = 1;
    }
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value <= 0 || (scale == 1000 && value % 1000 != 0))
        return 0;
    return scale == 1 ? value : value / 1000;
}

} // namespace

std::vector<Mp3Part> plan_mp3_parts(std::int64_t samples, std::int64_t length, std::int64_t lead_in,
                                    std::int64_t lead_out, int processes) {
    std::vector<Mp3Part> plan;
    const std::int64_t frames = (samples + MP3_FRAME_SAMPLES - 1) / MP3_FRAME_SAMPLES;
    if (processes < 2 || length <= 0 || frames < 2 * length)
        return plan;
    for (std::int64_t at = 0; at < frames; at += length) {
        const std::int64_t stop = std::min(frames, at + length);
        plan.push_back(
            {std::max<std::int64_t>(0, at - lead_in), at, stop, std::min(frames, stop + lead_out)});
    }
    return plan;
}

Mp3PartFigures mp3_part_figures(int rate, std::int64_t samples) {
    const Mp3PartTuning& t = tuning();
    const double frame_rate = double(rate) / MP3_FRAME_SAMPLES;
    Mp3PartFigures f;
    f.processes = t.processes > 0 ? t.processes : spare_cores(MOST_PROCESSES);
    f.lead_in = t.lead_in >= 0 ? t.lead_in : LEAD_IN_FRAMES;
    f.lead_out = t.lead_out > 0 ? t.lead_out : LEAD_OUT_FRAMES;
    if (t.length > 0) {
        f.length = std::max<std::int64_t>(1, std::llround(t.length * frame_rate));
    } else {
        // Parts in whole rounds of the processes, as the voice treatment's segments.
        const double seconds = double(samples) / rate;
        const double rounds = std::max(1.0, std::round(seconds / (LENGTH_SECONDS * f.processes)));
        f.length =
            std::llround(std::max(SHORTEST_SECONDS, seconds / (rounds * f.processes)) * frame_rate);
    }
    return f;
}

void set_mp3_part_tuning(const Mp3PartTuning& value) {
    tuning() = value;
}

std::optional<Mp3Frame> mp3_frame_at(const QByteArray& bytes, qint64 offset) {
    if (offset < 0 || offset + 4 > bytes.size())
        return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.constData() + offset);
    // Sync, MPEG-1, Layer III.
    if (h[0] != 0xFF || (h[1] & 0xFE) != 0xFA)
        return std::nullopt;
    Mp3Frame f;
    f.kbps = KBPS[h[2] >> 4];
    f.rate = RATES[(h[2] >> 2) & 3];
    if (f.kbps == 0 || f.rate == 0)
        return std::nullopt;
    f.offset = offset;
    f.size = 144000 * f.kbps / f.rate + ((h[2] >> 1) & 1);
    f.channels = (h[3] >> 6) == 3 ? 1 : 2;
    const int crc = (h[1] & 1) ? 0 : 2;
    f.head = 4 + crc + (f.channels == 1 ? 17 : 32);
    if (offset + f.head > bytes.size())
        return std::nullopt;
    f.main_data_begin = h[4 + crc] << 1 | h[5 + crc] >> 7;
    return f;
}

std::vector<Mp3Frame> mp3_frames(const QByteArray& bytes, qint64 offset) {
    std::vector<Mp3Frame> frames;
    while (const std::optional<Mp3Frame> f = mp3_frame_at(bytes, offset)) {
        if (offset + f->size > bytes.size())
            break;
        frames.push_back(*f);
        offset += f->size;
    }
    return frames;
}

qint64 id3v2_size(const QByteArray& bytes) {
    if (bytes.size() < 10 || !bytes.startsWith("ID3"))
        return 0;
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qint64 size = qint64(h[6] & 0x7F) << 21 | qint64(h[7] & 0x7F) << 14 |
                        qint64(h[8] & 0x7F) << 7 | qint64(h[9] & 0x7F);
    return 10 + size + ((h[5] & 0x10) ? 10 : 0); // a footer follows when the flag says so
}

std::uint16_t lame_crc(const char* data, std::size_t size, std::uint16_t crc) {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
            t[i] = std::uint16_t(c);
        }
        return t;
    }();
    for (std::size_t i = 0; i < size; ++i)
        crc = std::uint16_t((crc >> 8) ^ table[(crc ^ std::uint8_t(data[i])) & 0xFF]);
    return crc;
}

std::optional<LameTag> read_lame_tag(const QByteArray& frame) {
    const qsizetype x = xing_at(frame);
    const qsizetype tag = lame_at(frame);
    if (tag < 0)
        return std::nullopt;
    const auto byte = [&frame](qsizetype at) { return std::uint8_t(frame[at]); };
    LameTag t;
    t.label = frame.mid(tag, 9);
    t.frames = get_u32(frame, x + 8);
    t.bytes = get_u32(frame, x + 12);
    for (int i = 0; i < 100; ++i)
        t.toc[std::size_t(i)] = byte(x + 16 + i);
    t.delay = byte(tag + 21) << 4 | byte(tag + 22) >> 4;
    t.padding = (byte(tag + 22) & 0x0F) << 8 | byte(tag + 23);
    t.music_length = get_u32(frame, tag + 28);
    t.music_crc = std::uint16_t(byte(tag + 32) << 8 | byte(tag + 33));
    t.tag_crc = std::uint16_t(byte(tag + 34) << 8 | byte(tag + 35));
    t.tag_crc_matches = lame_crc(frame.constData(), std::size_t(tag + 34)) == t.tag_crc;
    return t;
}

void describe_stream(QByteArray& frame, std::uint32_t frames, std::uint32_t bytes,
                     const std::array<std::int64_t, 100>& toc_offsets, std::int64_t samples,
                     int delay, std::uint16_t music_crc) {
    const qsizetype x = xing_at(frame);
    const qsizetype tag = lame_at(frame);
    const std::int64_t padding = std::int64_t(frames) * MP3_FRAME_SAMPLES - samples - delay;
    if (tag < 0 || padding < 0 || padding > 0xFFF || delay < 0 || delay > 0xFFF)
        throw Error(QStringLiteral("O MP3 juntado não pôde ser descrito no seu quadro de "
                                   "informações. Tente exportar de novo."));
    set_u32(frame, x + 8, frames);
    set_u32(frame, x + 12, bytes);
    for (int i = 0; i < 100; ++i)
        frame[x + 16 + i] = char(std::min<std::int64_t>(255, 256 * toc_offsets[std::size_t(i)] /
                                                                 std::max<std::int64_t>(1, bytes)));
    frame[tag + 21] = char(delay >> 4);
    frame[tag + 22] = char((delay & 0x0F) << 4 | int(padding >> 8));
    frame[tag + 23] = char(padding & 0xFF);
    set_u32(frame, tag + 28, bytes);
    frame[tag + 32] = char(music_crc >> 8);
    frame[tag + 33] = char(music_crc & 0xFF);
    const std::uint16_t crc = lame_crc(frame.constData(), std::size_t(tag + 34));
    frame[tag + 34] = char(crc >> 8);
    frame[tag + 35] = char(crc & 0xFF);
}

bool mp3_in_parts(std::int64_t samples, int mix_rate, int rate, int channels,
                  const QString& bitrate, const QString& filter) {
    if (!filter.trimmed().isEmpty() || rate != mix_rate || (channels != 1 && channels != 2))
        return false;
    if (rate != 32000 && rate != 44100 && rate != 48000)
        return false;
    const int kbps = kbps_of(bitrate.isEmpty() ? QStringLiteral("192k") : bitrate);
    if (std::find(std::begin(KBPS) + 1, std::end(KBPS) - 1, kbps) == std::end(KBPS) - 1)
        return false;
    const Mp3PartFigures f = mp3_part_figures(rate, samples);
    return !plan_mp3_parts(samples, f.length, f.lead_in, f.lead_out, f.processes).empty();
}

namespace {

// No frame near a cut leaves room for the reservoir the next part reads there.
struct Unjoinable {};

// The cut between `part` (planned as `p`, its first kept frame `cut`) and `next` (planned as
// `q`), in frames of the stream, with the reservoir carried over: the planned cut first, then a
// frame later, earlier, two later, ... and then only later (earlier would shorten the next part's
// lead-in). Throws Unjoinable when no frame there has room.
std::int64_t splice_cut(EncodedPart& part, const Mp3Part& p, std::int64_t cut,
                        const EncodedPart& next, const Mp3Part& q, Mp3PartsResult& result) {
    const std::int64_t latest = p.to - LEAD_OUT_GUARD;
    for (std::int64_t shift = 0; shift <= latest - p.end + 2 * MOST_EARLIER_CUT; ++shift) {
        const std::int64_t c = shift <= 2 * MOST_EARLIER_CUT
                                   ? p.end + (shift % 2 ? (shift + 1) / 2 : -(shift / 2))
                                   : p.end + shift - MOST_EARLIER_CUT;
        if (c <= cut || c - q.from < 1 || c > latest)
            continue;
        if (splice_reservoir(part, std::size_t(c - p.from), next, std::size_t(c - q.from))) {
            result.moved_cuts += shift > 0;
            result.cuts.push_back(c);
            return c;
        }
    }
    throw Unjoinable();
}

// Joins the encoded parts into the destination as they land, in order: the tag run's ID3v2 tag
// and Info frame first, each part's kept frames once the part after it is there to cut against,
// and the Info frame filled in for the whole stream last. So the joined file grows while later
// parts are still encoding, and a reader of it can follow.
class Joiner {
public:
    Joiner(const std::vector<Mp3Part>& plan, const QStringList& files, const QString& tag_file,
           const QString& destination)
        : plan_(plan), files_(files), tag_file_(tag_file), out_(destination),
          landed_(std::make_unique<std::atomic<bool>[]>(plan.size() + 1)) {
        if (!out_.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail();
    }

    // Job 0 (the tag's run) or part j − 1 has been encoded.
    void landed(std::size_t job) { landed_[job] = true; }

    // Joins every part that can be: each whose next part has landed, the last once it has.
    void advance(Mp3PartsResult& result) {
        if (!landed_[0])
            return;
        if (!begun_)
            begin();
        while (next_ < plan_.size() && landed_[next_ + 1] &&
               (next_ + 1 == plan_.size() || landed_[next_ + 2]))
            join_next(result);
    }

    // Once every part is joined: the Info frame for the whole stream of `samples` samples.
    void finish(std::int64_t samples) {
        describe_stream(info_, std::uint32_t(frame_), std::uint32_t(written_), seek_table(),
                        samples, delay_, crc_);
        if (!out_.seek(id3_))
            fail();
        write(info_.constData(), info_.size());
        out_.close();
        if (out_.error() != QFileDevice::NoError)
            fail();
    }

private:
    [[noreturn]] void fail() {
        throw OsError(QStringLiteral("Não foi possível gravar o MP3: %1").arg(out_.errorString()));
    }

    void write(const char* data, qint64 size) {
        if (out_.write(data, size) != size)
            fail();
    }

    // The frames a part has at least: all it was given but the last's flush.
    std::size_t least(std::size_t k) const {
        return std::size_t(k + 1 < plan_.size() ? plan_[k].to - plan_[k].from : 1);
    }

    // The tag and the Info frame of the tag's run, to be filled in at the end.
    void begin() {
        const QByteArray tagged = read_all(tag_file_);
        id3_ = id3v2_size(tagged);
        const std::optional<Mp3Frame> info_frame = mp3_frame_at(tagged, id3_);
        info_ = info_frame ? tagged.mid(id3_, info_frame->size) : QByteArray();
        const std::optional<LameTag> tag = read_lame_tag(info_);
        if (!tag)
            throw Error(QStringLiteral("O FFmpeg não escreveu o quadro de informações do MP3. "
                                       "Tente exportar de novo."));
        delay_ = tag->delay;
        write(tagged.constData(), id3_);
        write(info_.constData(), info_.size());
        written_ = info_.size();
        begun_ = true;
    }

    // Writes part `next_`'s kept frames, up to the cut before the next part.
    void join_next(Mp3PartsResult& result) {
        const std::size_t k = next_;
        const Mp3Part& p = plan_[k];
        if (k == 0) // the parts after it were loaded as the next one
            part_ = load_part(files_[0], least(0));
        std::int64_t next_cut = p.from + std::int64_t(part_.frames.size());
        EncodedPart next;
        if (k + 1 < plan_.size()) {
            next = load_part(files_[qsizetype(k + 1)], least(k + 1));
            next_cut = splice_cut(part_, p, cut_, next, plan_[k + 1], result);
        }
        starts_.push_back({cut_, written_});
        for (std::int64_t g = cut_; g < next_cut; ++g)
            write_frame(part_.frames[std::size_t(g - p.from)]);
        frame_ = next_cut;
        // What is joined is there for a reader at once.
        if (!out_.flush())
            fail();
        part_ = std::move(next);
        cut_ = next_cut;
        ++next_;
    }

    // One kept frame, with the bytes that replace its own where the reservoir was carried over.
    void write_frame(const Mp3Frame& f) {
        QByteArray bytes = part_.read(f.offset, f.size);
        for (const auto& [at, patch] : part_.patches)
            if (at >= f.offset && at + patch.size() <= f.offset + f.size)
                std::memcpy(bytes.data() + (at - f.offset), patch.constData(),
                            std::size_t(patch.size()));
        write(bytes.constData(), bytes.size());
        crc_ = lame_crc(bytes.constData(), std::size_t(bytes.size()), crc_);
        written_ += f.size;
    }

    // Where each hundredth of the stream's frames starts, from the Info frame's first byte: the
    // parts' frame sizes are read again, since only the last part tells how many frames there are.
    std::array<std::int64_t, 100> seek_table() const {
        std::array<std::int64_t, 100> toc{};
        std::size_t k = 0;
        std::optional<EncodedPart> part;
        for (std::size_t i = 0; i < toc.size(); ++i) {
            const std::int64_t frame = std::int64_t(i) * frame_ / 100;
            std::size_t here = k;
            while (here + 1 < starts_.size() && starts_[here + 1].first <= frame)
                ++here;
            if (!part || here != k)
                part = load_part(files_[qsizetype(here)], 0);
            k = here;
            toc[i] = offset_in(*part, k, frame);
        }
        return toc;
    }

    // The offset of stream frame `frame`, in part `k` (loaded as `part`).
    std::int64_t offset_in(const EncodedPart& part, std::size_t k, std::int64_t frame) const {
        std::int64_t offset = starts_[k].second;
        for (std::int64_t g = starts_[k].first; g < frame; ++g)
            offset += part.frames[std::size_t(g - plan_[k].from)].size;
        return offset;
    }

    const std::vector<Mp3Part>& plan_;
    const QStringList& files_;
    const QString tag_file_;
    QFile out_;
    std::unique_ptr<std::atomic<bool>[]> landed_;
    bool begun_ = false;
    qint64 id3_ = 0;
    QByteArray info_;
    int delay_ = 0;
    std::size_t next_ = 0; // the next part to join
    EncodedPart part_;     // that part, loaded once it is joined
    std::int64_t cut_ = 0; // its first kept frame, in frames of the stream
    std::int64_t frame_ = 0;
    std::int64_t written_ = 0; // from the Info frame's first byte
    std::uint16_t crc_ = 0;
    // Each joined part's first kept frame and its offset from the Info frame's first byte.
    std::vector<std::pair<std::int64_t, std::int64_t>> starts_;
};

// Encodes part `i` of `count` into `file` from `input`, raw stereo floats at `rate`.
void encode_part(std::size_t i, std::size_t count, const QString& file, int rate, int channels,
                 const QString& kbps, const std::atomic<bool>& stop, const InputFeed& input) {
    try {
        ffmpeg({QStringLiteral("-f"),
                QStringLiteral("f32le"),
                QStringLiteral("-ar"),
                QString::number(rate),
                QStringLiteral("-ac"),
                QStringLiteral("2"),
                QStringLiteral("-i"),
                QStringLiteral("pipe:0"),
                QStringLiteral("-ac"),
                QString::number(channels),
                QStringLiteral("-c:a"),
                QStringLiteral("libmp3lame"),
                QStringLiteral("-b:a"),
                kbps,
                QStringLiteral("-write_xing"),
                QStringLiteral("0"),
                QStringLiteral("-id3v2_version"),
                QStringLiteral("0"),
                QStringLiteral("-f"),
                QStringLiteral("mp3"),
                file},
               stop, input);
    } catch (const Cancelled&) {
        throw;
    } catch (const Error& e) {
        throw Error(QStringLiteral("A codificação do trecho %1 de %2 do MP3 falhou; tente "
                                   "exportar de novo. O FFmpeg informou: %3")
                        .arg(i + 1)
                        .arg(count)
                        .arg(QString::fromStdString(e.what())));
    }
}

} // namespace

Mp3PartsResult encode_mp3_in_parts(const SegmentInput& input_of, const InputFeed& tag_input,
                                   std::int64_t samples, int rate, int channels,
                                   const QString& bitrate, const QStringList& tag_args,
                                   const QString& destination, const std::atomic<bool>& cancel,
                                   const Progress& progress,
                                   const std::function<void()>& restarted) {
    bound_allocator();
    const Mp3PartFigures figures = mp3_part_figures(rate, samples);
    std::vector<Mp3Part> plan = plan_mp3_parts(samples, figures.length, figures.lead_in,
                                               figures.lead_out, figures.processes);
    Mp3PartsResult result;
    if (plan.empty()) // one part from the start to the end: the one-pass encode
        plan.push_back({0, 0, 0, 0});
    const WorkFolder folder(QStringLiteral("vesk-export-"));
    const QString tag_file = folder.file(QStringLiteral("tag.mp3"));
    const QString kbps = bitrate.isEmpty() ? QStringLiteral("192k") : bitrate;
    const double bytes_per_sample = double(kbps_of(kbps)) * 125.0 / rate;

    const auto encode = [&](const std::vector<Mp3Part>& parts, int processes) {
        QStringList files;
        for (std::size_t i = 0; i < parts.size(); ++i)
            files << folder.file(QStringLiteral("part-%1.mp3").arg(i, 4, 10, QLatin1Char('0')));
        const auto input = [&](std::size_t i) {
            const Mp3Part& p = parts[i];
            const std::int64_t to =
                i + 1 < parts.size() ? std::min(samples, p.to * MP3_FRAME_SAMPLES) : samples;
            return std::pair(p.from * MP3_FRAME_SAMPLES, to);
        };
        Joiner joiner(parts, files, tag_file, destination);
        // Job 0 is the tag's short run, the parts follow.
        const auto job = [&](std::size_t j, const std::atomic<bool>& stop) {
            if (j == 0) {
                // The first input (the mix) is cut short: a short output would lose the
                // chapters past its end.
                const QStringList args = QStringList{QStringLiteral("-t"), QStringLiteral("0.05")} +
                                         tag_args + QStringList{tag_file};
                if (tag_input)
                    ffmpeg(args, stop, tag_input);
                else
                    ffmpeg(args, stop);
                joiner.landed(0);
                return;
            }
            const std::size_t i = j - 1;
            const auto [from, to] = input(i);
            encode_part(i, parts.size(), files[qsizetype(i)], rate, channels, kbps, stop,
                        input_of(from, to));
            joiner.landed(j);
        };
        std::int64_t expected = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto [from, to] = input(i);
            expected += to - from;
        }
        int reported = -1;
        // Every 50 ms: the parts' bytes so far against their length, and what can be joined.
        const auto tick = [&] {
            double done = 0;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const auto [from, to] = input(i);
                done += std::min(double(to - from),
                                 double(QFileInfo(files[qsizetype(i)]).size()) / bytes_per_sample);
            }
            const int percent =
                int(std::min(99.0, 100 * done / double(std::max<std::int64_t>(1, expected))));
            if (percent > reported) {
                reported = percent;
                report(progress, percent);
            }
            joiner.advance(result);
        };
        run_all(parts.size() + 1, std::clamp(processes, 1, int(parts.size()) + 1), cancel, job,
                tick);
        joiner.advance(result);
        joiner.finish(samples);
        return files;
    };

    result.parts = int(plan.size());
    result.processes = std::clamp(figures.processes, 1, int(plan.size()));
    // A file the joining made goes with a failure; one the caller made is the caller's.
    const bool existed = QFileInfo::exists(destination);
    try {
        try {
            encode(plan, figures.processes);
        } catch (const Unjoinable&) {
            // Rare: no frame near a cut could take the reservoir over. One part is the serial
            // encode, written over what was joined so far.
            for (const QString& name : QDir(folder.path()).entryList({QStringLiteral("part-*")}))
                QFile::remove(folder.file(name));
            if (QFile emptied(destination);
                !emptied.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw OsError(
                    QStringLiteral("Não foi possível gravar o MP3: %1").arg(emptied.errorString()));
            if (restarted)
                restarted();
            plan = {{0, 0, 0, 0}};
            result = {1, 1, 0, {}, true};
            encode(plan, 2);
        }
        if (cancel.load())
            throw Cancelled();
    } catch (...) {
        if (!existed)
            QFile::remove(destination);
        throw;
    }
    report(progress, 100);
    return result;
}

Mp3PartsResult encode_mp3_in_parts(const QString& wav, std::int64_t samples, int rate, int channels,
                                   const QString& bitrate, const QStringList& tag_args,
                                   const QString& destination, const std::atomic<bool>& cancel,
                                   const Progress& progress) {
    const qint64 data = wav_data_offset(wav);
    const SegmentInput stretch = [wav, data](std::int64_t from, std::int64_t to) -> InputFeed {
        return [wav, data, from, to](const InputSink& write) {
            QFile file(wav);
            const qint64 frame = 2 * sizeof(float);
            if (!file.open(QIODevice::ReadOnly) || !file.seek(data + from * frame))
                throw OsError(QStringLiteral("Não foi possível ler o áudio preparado: %1")
                                  .arg(file.errorString()));
            for (qint64 left = (to - from) * frame; left > 0;) {
                const QByteArray bytes = file.read(std::min<qint64>(left, 1 << 20));
                if (bytes.isEmpty())
                    throw Error(QStringLiteral("O áudio preparado terminou antes do esperado."));
                write(std::span<const char>(bytes.constData(), std::size_t(bytes.size())));
                left -= bytes.size();
            }
        };
    };
    return encode_mp3_in_parts(stretch, {}, samples, rate, channels, bitrate, tag_args, destination,
                               cancel, progress, {});
}

} // namespace vesk
