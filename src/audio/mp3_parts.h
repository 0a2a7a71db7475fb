#pragma once
// An MP3 export on several cores: the mix is cut into parts, each encoded by its own ffmpeg from a
// lead-in of whole frames before its first kept frame (so that its frames fall where the one-pass
// encoder's fall, with the same analysis behind them), and the kept frames are joined in order
// into one stream behind one ID3v2 tag and one Info frame that describes the whole file.

#include "audio/ffmpeg_runner.h"
#include "audio/segments.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vesk {

// Samples per channel in one MPEG-1 Layer III frame (32, 44.1 and 48 kHz).
constexpr std::int64_t MP3_FRAME_SAMPLES = 1152;

// One part, in frames of the one-pass stream (frame n takes the input from sample n × 1152 on):
// ffmpeg reads frames [from, to) of the mix, and frames [start, end) are kept. `from` is `start`
// less the lead-in (not before the mix), `to` is `end` plus the lead-out (not past the mix).
struct Mp3Part {
    std::int64_t from = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t to = 0;
    bool operator==(const Mp3Part&) const = default;
};

// Parts of `length` frames over a mix of `samples` samples, the last one taking the remainder
// (and the encoder's end). Empty (the encode runs whole) when fewer than 2 processes can run or
// the mix is shorter than two parts.
std::vector<Mp3Part> plan_mp3_parts(std::int64_t samples, std::int64_t length, std::int64_t lead_in,
                                    std::int64_t lead_out, int processes);

// The measured figures of the parts of `samples` samples at `rate` (see mp3_parts.cpp).
struct Mp3PartFigures {
    std::int64_t length = 0; // frames
    std::int64_t lead_in = 0;
    std::int64_t lead_out = 0;
    int processes = 1;
};
Mp3PartFigures mp3_part_figures(int rate, std::int64_t samples);

// A seam for the tests and benches: fields above 0 (lead_in: 0 or above) replace the measured
// figures, the length in seconds taken as it is; the default restores them.
struct Mp3PartTuning {
    double length = 0;
    int lead_in = -1; // frames
    int processes = 0;
    int lead_out = 0; // frames
};
void set_mp3_part_tuning(const Mp3PartTuning& tuning);

// One MPEG-1 Layer III frame of a stream. Its main data starts `main_data_begin` bytes before
// the end of its side information, in the main data of the frames before it (the bit
// reservoir); `head` is the header, CRC and side information, the rest of `size` is main data.
struct Mp3Frame {
    qint64 offset = 0;
    int size = 0;
    int head = 0;
    int main_data_begin = 0;
    int rate = 0;
    int kbps = 0;
    int channels = 0;
};

// The frame whose header is at `offset` of `bytes`; nullopt where there is none.
std::optional<Mp3Frame> mp3_frame_at(const QByteArray& bytes, qint64 offset);
// The frames that follow each other from `offset` to the end or the first thing that is not one.
std::vector<Mp3Frame> mp3_frames(const QByteArray& bytes, qint64 offset = 0);
// The size of the ID3v2 tag at the start of `bytes` (0 without one).
qint64 id3v2_size(const QByteArray& bytes);

// CRC-16 as the LAME tag takes it (polynomial 0x8005, reflected, from 0).
std::uint16_t lame_crc(const char* data, std::size_t size, std::uint16_t crc = 0);

// The Xing/Info frame's fields and its LAME tag, as readers use them.
struct LameTag {
    QByteArray label; // "Lavc..." or "LAME..."
    std::uint32_t frames = 0;
    std::uint32_t bytes = 0;
    std::array<std::uint8_t, 100> toc{};
    int delay = 0;
    int padding = 0;
    std::uint32_t music_length = 0;
    std::uint16_t music_crc = 0;
    std::uint16_t tag_crc = 0;
    bool tag_crc_matches = false;
};
std::optional<LameTag> read_lame_tag(const QByteArray& info_frame);

// Rewrites an Info frame with a LAME tag (as ffmpeg writes it) to describe a stream of `frames`
// audio frames and `bytes` bytes from the Info frame's first byte, whose frame at each hundredth
// of the frames starts at `toc_offsets[i]` (counted the same way), that decodes to `samples`
// samples after the encoder's `delay`, and whose audio frames have `music_crc`.
void describe_stream(QByteArray& info_frame, std::uint32_t frames, std::uint32_t bytes,
                     const std::array<std::int64_t, 100>& toc_offsets, std::int64_t samples,
                     int delay, std::uint16_t music_crc);

// Whether an MP3 of the mix (`samples` at `mix_rate`, stereo) can be encoded in parts with these
// settings: the output rate is the mix's and an MPEG-1 rate, a constant bitrate of the standard
// ones, no filter, and at least two parts on two processes.
bool mp3_in_parts(std::int64_t samples, int mix_rate, int rate, int channels,
                  const QString& bitrate, const QString& filter);

// What an encode in parts did, for the benches.
struct Mp3PartsResult {
    int parts = 0;
    int processes = 0;
    int moved_cuts = 0;             // cuts moved off their planned frame for the bit reservoir
    std::vector<std::int64_t> cuts; // each part's first kept frame after the first's
    bool serial = false;            // no cut could be joined: encoded in one part
};

// Encodes the mix (`samples` stereo frames at `rate`) to MP3 at `bitrate` with `channels`, in
// parts on several ffmpeg processes, and writes the joined stream to `destination`. Each part
// reads its own stretch [from, to) of the mix as raw stereo 32-bit floats from `input_of`, so no
// copy of the mix is made. `tag_args` are the arguments of the one-pass encode without its
// output, the mix its first input read from `tag_input` (a WAV of the mix's first moment): their
// run gives the ID3v2 tag (title, chapters, cover) and the Info frame to fill.
// The joined stream grows in `destination` as the parts land, in order, its Info frame filled in
// last; where a cut cannot be joined, `destination` is emptied, `restarted` called, and the mix
// encoded again in one part. `cancel` stops every process; a failing part stops the others and
// raises its own error. Progress runs from 0 to 100.
Mp3PartsResult encode_mp3_in_parts(const SegmentInput& input_of, const InputFeed& tag_input,
                                   std::int64_t samples, int rate, int channels,
                                   const QString& bitrate, const QStringList& tag_args,
                                   const QString& destination, const std::atomic<bool>& cancel,
                                   const Progress& progress,
                                   const std::function<void()>& restarted);

// The same over the mix in `wav` (a stereo 32-bit float WAV), the first input of `tag_args`.
Mp3PartsResult encode_mp3_in_parts(const QString& wav, std::int64_t samples, int rate, int channels,
                                   const QString& bitrate, const QStringList& tag_args,
                                   const QString& destination, const std::atomic<bool>& cancel,
                                   const Progress& progress);

} // namespace vesk
