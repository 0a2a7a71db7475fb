#include "audio/treatment.h"

#include "audio/alignment.h"
#include "audio/ffmpeg_files.h"
#include "audio/meter.h"
#include "audio/process_pool.h"
#include "audio/render.h"
#include "audio/segments.h"

#include <QFile>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>

namespace vesk {

namespace {

constexpr std::int64_t PEAK_BLOCK = 65536;
// Analysis windows per progress report, and per mix: a second's worth at a time keeps the
// store's queries few while memory stays constant.
constexpr std::int64_t WINDOWS_PER_REPORT = 50;

// The shortest text that reads back as `gain`: fixed notation with at least one decimal below
// 1e16 (2.0, 1.782502), exponent notation from there on.
QString gain_text(double gain) {
    char buffer[400];
    const auto format =
        std::fabs(gain) < 1e16 ? std::chars_format::fixed : std::chars_format::scientific;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, gain, format);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    if (format == std::chars_format::fixed && !text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

QString strip_commas(QString part) {
    while (part.startsWith(QLatin1Char(',')))
        part.remove(0, 1);
    while (part.endsWith(QLatin1Char(',')))
        part.chop(1);
    return part;
}

double peak_of(const QString& wav, const std::atomic<bool>& cancel) {
    SoundFile in = SoundFile::open(wav);
    AudioBuffer block;
    float peak = 0;
    for (;;) {
        if (cancel.load())
            throw Cancelled();
        if (in.read(block, PEAK_BLOCK) == 0)
            break;
        for (const float s : block.samples)
            peak = std::max(peak, std::fabs(s));
    }
    return peak;
}

// The integrated loudness of what a pass wrote (a WAV, or the raw parts of a pass in segments,
// in order), NaN when nothing passes the meter's gate.
double loudness_of(const QString& wav, const QStringList& parts, int rate,
                   const std::atomic<bool>& cancel) {
    LoudnessMeter meter(rate, 2);
    if (parts.isEmpty()) {
        SoundFile in = SoundFile::open(wav);
        for (AudioBuffer block; in.read(block, PEAK_BLOCK) > 0;) {
            if (cancel.load())
                throw Cancelled();
            meter.add(block.samples);
        }
    }
    for (const QString& part : parts) {
        QFile file(part);
        if (!file.open(QIODevice::ReadOnly))
            throw OsError(QStringLiteral("Não foi possível ler o trecho tratado: %1")
                              .arg(file.errorString()));
        std::vector<float> block(std::size_t(PEAK_BLOCK) * 2);
        for (qint64 got; (got = file.read(reinterpret_cast<char*>(block.data()),
                                          qint64(block.size() * sizeof(float)))) > 0;) {
            if (cancel.load())
                throw Cancelled();
            meter.add(std::span<const float>(block.data(), std::size_t(got) / sizeof(float)));
        }
    }
    const Loudness measured = meter.finish();
    return measured.silent ? std::nan("") : measured.integrated;
}

// The gain of a chain's lowered pauses, frame by frame of the range.
class PauseGain {
public:
    PauseGain(const QString& token, int rate) {
        const QStringList parts = token.mid(token.indexOf(QLatin1Char('=')) + 1)
                                      .split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (parts.size() < 2)
            return;
        depth_ = parts[0].toDouble();
        ramp_ = std::max<std::int64_t>(1, std::llround(parts[1].toDouble() * rate));
        for (qsizetype i = 2; i < parts.size(); ++i) {
            const std::int64_t from =
                std::llround(parts[i].section(QLatin1Char('-'), 0, 0).toDouble() * rate);
            const std::int64_t to =
                std::llround(parts[i].section(QLatin1Char('-'), 1, 1).toDouble() * rate);
            if (to > from && (held_.empty() || from >= held_.back().second))
                held_.emplace_back(from, to);
        }
    }

    // Scales `frames` stereo frames starting at frame `first` of the range.
    void apply(float* stereo, std::int64_t frames, std::int64_t first) const {
        // The first stretch whose trailing ramp has not ended before these frames.
        auto next = std::lower_bound(
            held_.begin(), held_.end(), first,
            [this](const auto& h, std::int64_t at) { return h.second + ramp_ <= at; });
        for (std::int64_t i = 0; i < frames; ++i) {
            const std::int64_t at = first + i;
            while (next != held_.end() && next->second + ramp_ <= at)
                ++next;
            if (next == held_.end() || at < next->first - ramp_)
                continue;
            const float g = gain(*next, at);
            stereo[2 * i] *= g;
            stereo[2 * i + 1] *= g;
        }
    }

private:
    float gain(const std::pair<std::int64_t, std::int64_t>& h, std::int64_t at) const {
        if (at >= h.first && at < h.second)
            return float(std::pow(10.0, -depth_ / 20));
        // Down before the stretch, up after it.
        const double x = at < h.first ? double(at - (h.first - ramp_)) / double(ramp_)
                                      : 1 - double(at - h.second) / double(ramp_);
        const double down = 0.5 - 0.5 * std::cos(std::numbers::pi * x);
        return float(std::pow(10.0, -depth_ * down / 20));
    }

    double depth_ = 0;
    std::int64_t ramp_ = 1;
    std::vector<std::pair<std::int64_t, std::int64_t>> held_;
};

// The chain without its pauses' element, and their gain when it had one.
std::pair<QString, std::shared_ptr<const PauseGain>> take_pauses(const QString& chain, int rate) {
    QStringList filters = chain_filters(chain);
    if (filters.isEmpty() || !filters.first().startsWith(QString::fromLatin1(PAUSES_TOKEN)))
        return {chain, nullptr};
    auto gain = std::make_shared<const PauseGain>(filters.takeFirst(), rate);
    return {filters.isEmpty() ? QStringLiteral("anull") : filters.join(QLatin1Char(',')),
            std::move(gain)};
}

// `inner` with the pauses lowered: its first `header` bytes pass as they are, the floats after
// them are stereo frames from frame `first` of the range on.
InputFeed lowered(InputFeed inner, std::shared_ptr<const PauseGain> gain, std::int64_t first,
                  std::size_t header) {
    if (!gain)
        return inner;
    return
        [inner = std::move(inner), gain = std::move(gain), first, header](const InputSink& write) {
            std::size_t skip = header;
            std::int64_t frame = first;
            std::vector<char> pending;
            std::vector<float> block;
            inner([&](std::span<const char> bytes) {
                const std::size_t head = std::min(skip, bytes.size());
                if (head > 0) {
                    write(bytes.first(head));
                    skip -= head;
                    bytes = bytes.subspan(head);
                }
                pending.insert(pending.end(), bytes.begin(), bytes.end());
                const std::size_t whole = pending.size() / (2 * sizeof(float));
                if (whole == 0)
                    return;
                block.resize(2 * whole);
                std::memcpy(block.data(), pending.data(), block.size() * sizeof(float));
                pending.erase(pending.begin(),
                              pending.begin() + std::ptrdiff_t(block.size() * sizeof(float)));
                gain->apply(block.data(), std::int64_t(whole), frame);
                frame += std::int64_t(whole);
                write(std::span<const char>(reinterpret_cast<const char*>(block.data()),
                                            block.size() * sizeof(float)));
            });
        };
}

} // namespace

std::pair<std::string, std::int64_t>
process_audio(const QString& path, const ProjectState& state, std::int64_t start, std::int64_t end,
              const std::string& track, const QString& given, const std::atomic<bool>& cancel,
              const Progress& progress, const SegmentTuning& tuning) {
    bound_allocator();
    const WorkFolder folder(QStringLiteral("vesk-effect-"));
    const int rate = read_project(path, state).rate();
    // Lowered pauses are rendered so, sample by sample, before the first filter reads them.
    const auto taken = take_pauses(given, rate);
    const QString& filters = taken.first;
    const std::shared_ptr<const PauseGain>& pauses = taken.second;
    // One climb over the passes: the chain before the normalisation with its measure, then the
    // last pass into the project. The track is rendered into each ffmpeg's standard input as it
    // reads.
    const auto stage = [&progress](int from, int to, int full) -> Progress {
        if (!progress)
            return {};
        return [&progress, from, to, full](int p) { progress(from + (to - from) * p / full); };
    };
    const bool loudness = filters.contains(QString::fromLatin1(LOUDNESS_TOKEN));
    const bool normalizes = loudness || filters.contains(QString::fromLatin1(NORMALIZE_TOKEN));
    const auto feed = [&](Progress climb) {
        return lowered(mix_feed(path, state, start, end, cancel,
                                {.progress = std::move(climb), .share = 100, .track = track}),
                       pauses, 0, std::size_t(float_wav_header(2, rate, end - start).size()));
    };

    const QString token = QString::fromLatin1(loudness ? LOUDNESS_TOKEN : NORMALIZE_TOKEN);
    const qsizetype at = filters.indexOf(token);
    const QString before = at >= 0 ? strip_commas(filters.left(at)) : filters;
    const QString after = at >= 0 ? strip_commas(filters.mid(at + token.size())) : QString();
    const QString first = before.isEmpty() ? QStringLiteral("anull") : before;
    // The last pass after a normalisation: the gain that brings the peak (or the loudness) to
    // its target, then the rest of the chain.
    const auto leveled = [&after, loudness](double measured) {
        const double gain = loudness ? (std::isnan(measured)
                                            ? 0
                                            : std::pow(10.0, (LOUDNESS_TARGET - measured) / 20))
                            : measured > 0 ? NORMALIZE_TARGET / measured
                                           : 0;
        QString chain =
            QStringLiteral("volume=") + (gain > 0 ? gain_text(gain) : QStringLiteral("1"));
        if (!after.isEmpty())
            chain += QLatin1Char(',') + after;
        return chain;
    };

    // The first pass (the whole chain when nothing normalises) on every core when its filters
    // allow; the parts are read back as one file by the last pass. '|' separates them there.
    // Every pass keeps the voice where it was: late filters are undone in place.
    const auto aligned = [rate, frames = end - start](const QString& chain) {
        return aligned_chain(chain, rate, frames);
    };
    const SegmentFigures figures = segment_figures(rate, end - start, tuning);
    const std::vector<Segment> plan =
        splits(first) && !folder.path().contains(QLatin1Char('|'))
            ? plan_segments(0, end - start, figures.length, figures.lead_in, figures.tail,
                            figures.processes)
            : std::vector<Segment>();
    if (!plan.empty()) {
        // Each segment renders its own frames of the range, lead-in and tail included.
        const SegmentInput input = [&](std::int64_t from, std::int64_t to) {
            return lowered(mix_feed(path, state, start + from, start + to, cancel,
                                    {.track = track, .header = false}),
                           pauses, from, 0);
        };
        const SegmentedPass pass = run_segments(input, plan,
                                                {.rate = rate,
                                                 .chain = aligned_chain(first, rate),
                                                 .folder = folder.path(),
                                                 .processes = figures.processes},
                                                cancel, stage(0, normalizes ? 45 : 50, 100));
        report(progress, 50);
        return import_audio(
            path, state, pass.input, cancel, stage(50, 100, 100),
            at >= 0
                ? aligned(leveled(loudness ? loudness_of({}, pass.parts, rate, cancel) : pass.peak))
                : QString());
    }

    if (at < 0) {
        // One pass, from the render straight into the project: nothing is written and read back.
        const InputFeed input = feed(stage(0, 99, 100));
        // The render tells the climb; the import, which knows no length on a pipe, only its end.
        const Progress end_only = [&progress](int p) {
            if (p == 100)
                report(progress, 100);
        };
        return import_audio(path, state, QStringLiteral("pipe:0"), cancel, end_only,
                            aligned(filters), input);
    }

    // The gain depends on the whole first pass: its result is kept to be read again.
    const QString normalized = folder.file(QStringLiteral("before-normalize.wav"));
    check_temporary_space(folder.path(), (end - start) * std::int64_t(2 * sizeof(float)));
    ffmpeg({QStringLiteral("-i"), QStringLiteral("pipe:0"), QStringLiteral("-af"), aligned(first),
            QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), QStringLiteral("-rf64"),
            QStringLiteral("auto"), normalized},
           cancel, feed(stage(0, 45, 100)));
    report(progress, 45);
    const double measured =
        loudness ? loudness_of(normalized, {}, rate, cancel) : peak_of(normalized, cancel);
    report(progress, 50);

    // The last pass goes straight into the project: no processed copy is written and read back.
    return import_audio(path, state, normalized, cancel, stage(50, 100, 100),
                        aligned(leveled(measured)));
}

std::vector<std::pair<std::int64_t, std::int64_t>>
find_silences(const QString& path, const ProjectState& state, std::int64_t start, std::int64_t end,
              const std::string& track, double threshold_db, double minimum,
              const std::atomic<bool>& cancel, const Progress& progress) {
    Project view = read_project(path, state);
    const std::int64_t rate = view.rate();
    const double threshold = std::pow(10.0, threshold_db / 20.0);
    const std::int64_t step = std::max<std::int64_t>(1, rate / 50);
    const auto margin = std::int64_t(0.08 * double(rate));
    const double shortest = minimum * double(rate);
    const std::int64_t span = std::max<std::int64_t>(1, end - start);

    std::vector<std::pair<std::int64_t, std::int64_t>> regions;
    std::optional<std::int64_t> run;
    AudioBuffer mixed;
    std::int64_t mixed_from = start;
    std::int64_t mixed_to = start;
    for (std::int64_t pos = start; pos < end; pos += step) {
        if (cancel.load())
            throw Cancelled();
        const std::int64_t frames = std::min(step, end - pos);
        if (pos + frames > mixed_to) {
            mixed_from = pos;
            mixed_to = pos + std::min(step * WINDOWS_PER_REPORT, end - pos);
            mixed = view.mix_track(track, mixed_from, mixed_to - mixed_from);
        }
        const float* s = mixed.row(pos - mixed_from);
        double sum = 0;
        for (std::int64_t i = 0; i < 2 * frames; ++i)
            sum += double(s[i]) * double(s[i]);
        const bool silent = std::sqrt(sum / double(2 * frames)) < threshold;

        if (silent && !run) {
            run = pos;
        } else if (!silent && run) {
            if (double(pos - *run) >= shortest)
                regions.emplace_back(*run + margin, pos - margin);
            run.reset();
        }
        if ((pos - start) % (WINDOWS_PER_REPORT * step) == 0)
            report(progress, int(100 * (pos - start) / span));
    }
    if (run && double(end - *run) >= shortest)
        regions.emplace_back(*run + margin, end);
    std::erase_if(regions, [](const auto& r) { return r.second <= r.first; });
    return regions;
}

} // namespace vesk
