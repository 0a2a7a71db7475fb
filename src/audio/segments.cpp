#include "audio/segments.h"

#include "audio/alignment.h"
#include "audio/cores.h"
#include "audio/ffmpeg_files.h"
#include "audio/process_pool.h"
#include "project/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace vesk {

namespace {

constexpr std::int64_t FRAME_BYTES = 2 * sizeof(float);
constexpr int MOST_PROCESSES = 8;
// Read back by every segment's thread, zeroed first: blocks of a megabyte showed in the
// treatment's peak memory.
constexpr qint64 PEAK_BYTES = 1 << 16;

// Measured over an hour of speech (bench_effects --accuracy): with a lead-in of 0.3 s the gate
// (250 ms release) still differed by -67 dB at most and the presets by -107 dB; with 10 s every
// preset and every effect of the dialog alone gives the one-pass result bit for bit. Float
// rounding forgets the gate's state within about 4 s of silence after a loud passage, so 10 s
// covers it twice over, at 4 % of a 4-minute segment.
constexpr double LEAD_IN_SECONDS = 10;
// Segments near 4 minutes, in whole rounds of the processes. Over an hour on 8 processes (Narração,
// median of 3, idle / under load) segments of 60 s took 5.8 / 8.0 s, 150 s 5.5 / 5.7 s, 225 s
// 6.4 / 6.1 s, 450 s 6.6 / 5.6 s: below 2 minutes the lead-ins and start-ups cost, above that the
// machine's noise hides any difference. Whole rounds keep processes from idling through a short
// last round, and two rounds or more let one on a busy core fall behind by part of its share.
constexpr double LENGTH_SECONDS = 240;
// A shorter segment would be mostly lead-in.
constexpr double SHORTEST_SECONDS = 30;
// alimiter and afftdn look a few milliseconds ahead; with the range's next second after it the
// end of a part is processed as it is in one pass.
constexpr double TAIL_SECONDS = 1;

// The filters whose output, once a lead-in has settled their state, is the one-pass output: each
// keeps the length and forgets its past within seconds (measured per effect). Anything else runs
// in one pass: a filter not listed may change the length, and a gain that follows everything
// before it (loudnorm, dynaudnorm, speechnorm, afftdn tracking the noise) never settles.
const QSet<QString> LOCAL_FILTERS = {
    QStringLiteral("anull"),       QStringLiteral("highpass"), QStringLiteral("lowpass"),
    QStringLiteral("equalizer"),   QStringLiteral("afftdn"),   QStringLiteral("agate"),
    QStringLiteral("acompressor"), QStringLiteral("deesser"),  QStringLiteral("volume"),
    QStringLiteral("afade"),       QStringLiteral("alimiter"), QStringLiteral("bandreject"),
};

std::int64_t round_up(double seconds, int rate, std::int64_t grain) {
    const auto frames = std::int64_t(std::ceil(seconds * rate));
    return std::max<std::int64_t>(grain, (frames + grain - 1) / grain * grain);
}

// The header of the parts' stereo 32-bit float WAV of `frames` frames: the parts follow it as
// the data.
void write_header(const QString& path, int rate, std::int64_t frames) {
    const QByteArray out = float_wav_header(2, rate, frames);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size())
        throw OsError(QStringLiteral("Não foi possível gravar o arquivo temporário %1: %2")
                          .arg(path, file.errorString()));
}

double peak_of_part(const QString& part, const std::atomic<bool>& stop) {
    QFile file(part);
    if (!file.open(QIODevice::ReadOnly))
        throw OsError(
            QStringLiteral("Não foi possível ler o trecho tratado: %1").arg(file.errorString()));
    std::vector<float> block(std::size_t(PEAK_BYTES) / sizeof(float));
    float peak = 0;
    for (;;) {
        if (stop.load())
            throw Cancelled();
        const qint64 got = file.read(reinterpret_cast<char*>(block.data()), PEAK_BYTES);
        if (got < 0)
            throw OsError(QStringLiteral("Não foi possível ler o trecho tratado: %1")
                              .arg(file.errorString()));
        if (got == 0)
            break;
        for (std::size_t i = 0; i < std::size_t(got) / sizeof(float); ++i)
            peak = std::max(peak, std::fabs(block[i]));
    }
    return peak;
}

} // namespace

std::vector<Segment> plan_segments(std::int64_t start, std::int64_t end, std::int64_t length,
                                   std::int64_t lead_in, std::int64_t tail, int processes) {
    std::vector<Segment> plan;
    if (processes < 2 || length <= 0 || end - start < 2 * length)
        return plan;
    for (std::int64_t at = start; at < end; at += length) {
        const std::int64_t stop = std::min(end, at + length);
        plan.push_back({std::max(start, at - lead_in), at, stop, std::min(end, stop + tail)});
    }
    return plan;
}

bool splits(const QString& chain) {
    // Escapes could hide a comma or a colon; such a chain is not taken apart. Quotes only hold
    // an expression (a volume that follows the range's time), which the split keeps whole.
    for (const char c : {'\\', '[', ';'})
        if (chain.contains(QLatin1Char(c)))
            return false;
    for (const QString& filter : chain_filters(chain)) {
        if (filter.trimmed().isEmpty())
            continue;
        const qsizetype equals = filter.indexOf(QLatin1Char('='));
        const QString name = filter.left(equals).trimmed();
        if (!LOCAL_FILTERS.contains(name))
            return false;
        if (name == QLatin1String("afftdn") && equals >= 0) {
            for (const QString& option : filter.mid(equals + 1).split(QLatin1Char(':'))) {
                const QString key = option.section(QLatin1Char('='), 0, 0);
                const QString value = option.section(QLatin1Char('='), 1);
                if ((key == QLatin1String("tn") || key == QLatin1String("track_noise")) &&
                    value != QLatin1String("0") && value != QLatin1String("false"))
                    return false;
            }
        }
    }
    return true;
}

SegmentFigures segment_figures(int rate, std::int64_t frames, const SegmentTuning& t) {
    // afftdn works in windows that advance by a quarter of a tenth of a second, counted from the
    // first sample it sees: a segment read from anywhere else is cut on another grid and differs
    // at -40 dB. Every segment's first frame is on that grid.
    const std::int64_t grain = std::max(1, rate / 10 / 4);
    SegmentFigures f;
    f.processes = t.processes > 0 ? t.processes : spare_cores(MOST_PROCESSES);
    f.lead_in = round_up(t.lead_in > 0 ? t.lead_in : LEAD_IN_SECONDS, rate, grain);
    f.tail = round_up(TAIL_SECONDS, rate, 1);
    if (t.length > 0) {
        f.length = round_up(t.length, rate, grain);
    } else {
        const double seconds = double(frames) / rate;
        const double rounds = std::max(1.0, std::round(seconds / (LENGTH_SECONDS * f.processes)));
        f.length =
            round_up(std::max(SHORTEST_SECONDS, seconds / (rounds * f.processes)), rate, grain);
    }
    return f;
}

SegmentedPass run_segments(const SegmentInput& input, const std::vector<Segment>& segments,
                           const SegmentOptions& options, const std::atomic<bool>& cancel,
                           const Progress& progress) {
    const int rate = options.rate;
    const QString& chain = options.chain;
    const QString& folder = options.folder;
    const std::size_t count = segments.size();
    SegmentedPass pass;
    pass.processes = std::clamp(options.processes, 1, int(count));
    std::int64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        pass.parts << folder + QStringLiteral("/part-%1.raw").arg(i, 4, 10, QLatin1Char('0'));
        total += segments[i].end - segments[i].start;
    }
    check_temporary_space(folder, total * FRAME_BYTES);
    const QString header = folder + QStringLiteral("/parts.wav");
    write_header(header, rate, total);
    pass.input =
        QStringLiteral("concat:") + header + QLatin1Char('|') + pass.parts.join(QLatin1Char('|'));

    // Every ffmpeg watches `stop`: set on a cancellation or the first failure, it ends them all.
    std::vector<double> peaks(count, 0);
    const auto finished = std::make_unique<std::atomic<bool>[]>(count);
    const auto job = [&](std::size_t i, const std::atomic<bool>& stop) {
        const Segment& s = segments[i];
        // The asetpts keeps the range's own time, which a fade's start is counted in.
        const QString filters = QStringLiteral("atrim=end_sample=%1,asetpts=PTS+%2/(%3*TB),%4,"
                                               "atrim=start_sample=%5:end_sample=%6")
                                    .arg(s.to - s.from)
                                    .arg(s.from)
                                    .arg(rate)
                                    .arg(chain)
                                    .arg(s.start - s.from)
                                    .arg(s.end - s.from);
        ffmpeg({QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-ar"),
                QString::number(rate), QStringLiteral("-ac"), QStringLiteral("2"),
                QStringLiteral("-i"), QStringLiteral("pipe:0"), QStringLiteral("-af"), filters,
                QStringLiteral("-ar"), QString::number(rate), QStringLiteral("-ac"),
                QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"),
                QStringLiteral("-f"), QStringLiteral("f32le"), pass.parts[qsizetype(i)]},
               stop, input(s.from, s.to));
        // A part of another length would shift every part after it.
        if (QFileInfo(pass.parts[qsizetype(i)]).size() != (s.end - s.start) * FRAME_BYTES)
            throw Error(QStringLiteral("O FFmpeg devolveu um trecho tratado de tamanho "
                                       "inesperado."));
        peaks[i] = peak_of_part(pass.parts[qsizetype(i)], stop);
        finished[i] = true;
    };
    int reported = -1;
    // The parts grow as ffmpeg writes them: the climb follows every running segment.
    const auto tick = [&] {
        std::int64_t done = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t kept = segments[i].end - segments[i].start;
            done += finished[i]
                        ? kept
                        : std::min<std::int64_t>(kept, QFileInfo(pass.parts[qsizetype(i)]).size() /
                                                           FRAME_BYTES);
        }
        const int percent =
            int(std::min<std::int64_t>(99, 100 * done / std::max<std::int64_t>(1, total)));
        if (percent > reported) {
            reported = percent;
            report(progress, percent);
        }
    };
    run_all(count, pass.processes, cancel, job, tick);
    pass.peak = *std::max_element(peaks.begin(), peaks.end());
    report(progress, 100);
    return pass;
}

} // namespace vesk
