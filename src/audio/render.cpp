#include "audio/render.h"

#include "audio/ffmpeg_files.h"
#include "audio/flac_seek.h"
#include "audio/meter.h"
#include "audio/mp3_parts.h"
#include "audio/mp3_tag.h"
#include "audio/written_meter.h"
#include "project/files.h"
#include "project/numbers.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk {

namespace {

constexpr std::size_t MOST_FLAC_CHAPTERS = 999;
// An MP3 in parts feeds up to 8 processes at once, each from its own thread: with blocks of a
// second, each thread's buffers kept about 0.7 MiB, so that an hour on 8 processes held 1.6 times
// what a minute on 3 did. Blocks of a tenth of a second, the length of a stored block, took the
// same time over the hour (5.09 s against 5.07, median of 4); a twentieth took 5 % more.
constexpr int PART_BLOCKS_PER_SECOND = 10;

// A value of ffmpeg's metadata file: these characters would end or comment out the line.
QString metadata_value(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'=' || c == u';' || c == u'#' || c == u'\\' || c == u'\n' || c == u'\r')
            out += u'\\';
        out += c;
    }
    return out;
}

// HH:MM:SS.mmm, as the chapter tags of a Vorbis comment hold a start.
QString chapter_clock(std::int64_t ms) {
    const std::int64_t seconds = ms / 1000;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// The export's title and chapters as an ffmetadata file: on the command line a long name would
// pass the system's limit on the arguments' length. An MP3 takes chapters as such; a FLAC takes
// them as tags of its Vorbis comment, each name after its start (ffmpeg reads a name only then).
QByteArray export_metadata(const QString& title, const std::vector<ExportChapter>& chapters,
                           bool chapter_tags) {
    QString text = QStringLiteral(";FFMETADATA1\n");
    if (!title.isEmpty())
        text += QStringLiteral("title=") + metadata_value(title) + u'\n';
    for (std::size_t i = 0; chapter_tags && i < chapters.size() && i < 999; ++i) {
        const QString key = QStringLiteral("CHAPTER%1").arg(i + 1, 3, 10, QLatin1Char('0'));
        text += key + u'=' + chapter_clock(chapters[i].start) + u'\n' + key +
                QStringLiteral("NAME=") + metadata_value(chapters[i].title) + u'\n';
    }
    for (std::size_t i = 0; !chapter_tags && i < chapters.size(); ++i)
        text += QStringLiteral("[CHAPTER]\nTIMEBASE=1/1000\nSTART=%1\nEND=%2\ntitle=")
                    .arg(chapters[i].start)
                    .arg(chapters[i].end) +
                metadata_value(chapters[i].title) + u'\n';
    return text.toUtf8();
}

// The sample format ffmpeg hands the encoder of `format`; empty when it is not known here.
QString encoder_sample_format(const QString& format, const QString& codec) {
    if (format == QLatin1String("mp3"))
        return QStringLiteral("fltp");
    if (format == QLatin1String("flac"))
        return QStringLiteral("s32");
    static const std::pair<const char*, const char*> pcm[] = {
        {"pcm_s16le", "s16"}, {"pcm_s24le", "s32"}, {"pcm_s32le", "s32"},
        {"pcm_f32le", "flt"}, {"pcm_f64le", "dbl"}, {"pcm_u8", "u8"}};
    for (const auto& [name, sample] : pcm)
        if (codec == QLatin1String(name))
            return QString::fromLatin1(sample);
    return QString();
}

// The export's filter graph with a copy of its end for the meter, which measures it on other
// cores as it comes: ffmpeg's own meter, in the encoder's thread, would add a third to the time
// of an MP3 export. The encoded branch is left alone, so its audio is the same as without the
// copy. ffmpeg converts
// rate, channels and sample format only after the graph, so the copy makes the same conversion
// itself (integer formats fold a stereo mix to mono 3 dB lower than float ones); planar floats
// travel packed, with the same values.
QString metered_graph(const QString& filter, QString sample_format, int rate, int channels) {
    if (sample_format == QLatin1String("fltp"))
        sample_format = QStringLiteral("flt");
    QString convert = QStringLiteral("aformat=sample_rates=%1").arg(rate);
    if (!sample_format.isEmpty())
        convert += QStringLiteral(":sample_fmts=") + sample_format;
    if (channels == 1 || channels == 2)
        convert += channels == 1 ? QStringLiteral(":channel_layouts=mono")
                                 : QStringLiteral(":channel_layouts=stereo");
    return QStringLiteral("[0:a]") + (filter.isEmpty() ? QString() : filter + u',') +
           QStringLiteral("asplit=2[encoded][meter];[meter]") + convert +
           QStringLiteral("[metered]");
}

// The meter's copy, read from ffmpeg's standard output straight into the meter's chunks.
class MeterOutput final : public OutputTarget {
public:
    explicit MeterOutput(LoudnessMeter& meter) : meter_(meter) {}
    std::span<char> space(const QString&) override { return meter_.space(); }
    void filled(std::size_t bytes) override { meter_.filled(bytes); }

private:
    LoudnessMeter& meter_;
};

// Measures the rendered mix on a thread of its own as its blocks come, while ffmpeg encodes the
// same blocks: the render hands each one over once ffmpeg has it.
class MixMeter {
public:
    MixMeter(int rate, const std::atomic<bool>& cancel)
        : thread_([this, rate, &cancel] {
              try {
                  // One worker keeps ahead of any encoder; a second took cores and memory
                  // bandwidth from a FLAC encoder, which then ran 6 % longer.
                  LoudnessMeter meter(rate, 2, 1);
                  AudioBuffer block;
                  while (!cancel.load() && take(block))
                      meter.add(block.samples);
                  bool whole = false;
                  {
                      const std::lock_guard lock(mutex_);
                      whole = ended_ && !stop_ && blocks_.empty();
                  }
                  if (!cancel.load() && whole)
                      loudness_ = meter.finish();
              } catch (...) {
                  failure_ = std::current_exception();
              }
              const std::lock_guard lock(mutex_);
              gone_ = true;
              changed_.notify_all();
          }) {}
    // A failed or cancelled encoding leaves the rest unmeasured.
    ~MixMeter() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }
    MixMeter(const MixMeter&) = delete;
    MixMeter& operator=(const MixMeter&) = delete;

    // Queues a block; waits while a few are queued, so that memory stays the same for any length.
    void add(AudioBuffer&& block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return gone_ || blocks_.size() < QUEUED_BLOCKS; });
        if (!gone_)
            blocks_.push_back(std::move(block));
        changed_.notify_all();
    }
    // After the last block.
    std::optional<Loudness> finish() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        }
        thread_.join();
        if (failure_)
            std::rethrow_exception(failure_);
        return loudness_;
    }

private:
    static constexpr std::size_t QUEUED_BLOCKS = 2;

    bool take(AudioBuffer& block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || ended_ || !blocks_.empty(); });
        if (stop_ || blocks_.empty())
            return false;
        block = std::move(blocks_.front());
        blocks_.pop_front();
        changed_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AudioBuffer> blocks_;
    bool stop_ = false, ended_ = false, gone_ = false;
    std::optional<Loudness> loudness_;
    std::exception_ptr failure_;
    std::thread thread_; // last: it starts once the rest is made
};

// The export's filter chain. A mono export folds the mix before it, so that a loudness filter
// measures and limits what is written: folded after it, the mono file missed its target by 3 dB
// and its ceiling by as much.
QString export_filter(const ExportOptions& options) {
    if (options.filter.isEmpty() || options.channels != 1)
        return options.filter;
    return QStringLiteral("pan=mono|c0=0.5*c0+0.5*c1,") + options.filter;
}

} // namespace

Project read_project(const QString& path, ProjectState state) {
    return Project::view(path, std::move(state));
}

void render_blocks(const QString& path, const ProjectState& state, std::int64_t start,
                   std::int64_t end, const std::atomic<bool>& cancel,
                   const std::function<void(AudioBuffer&&)>& take,
                   const std::optional<std::string>& track, std::int64_t block) {
    Project view = read_project(path, state);
    const std::int64_t rate = block > 0 ? block : view.rate();
    DuckCache ducking;
    for (std::int64_t pos = start; pos < end; pos += rate) {
        if (cancel.load())
            throw Cancelled();
        const std::int64_t n = std::min(rate, end - pos);
        take(track ? view.mix_track(*track, pos, n) : view.mix(pos, n, ducking));
    }
}

InputFeed mix_feed(const QString& path, const ProjectState& state, std::int64_t start,
                   std::int64_t end, const std::atomic<bool>& cancel, FeedOptions options) {
    return
        [path, &state, start, end, &cancel, options = std::move(options)](const InputSink& write) {
            if (options.header) {
                const int rate = read_project(path, state).rate();
                const QByteArray header =
                    float_wav_header(2, rate, std::max<std::int64_t>(0, end - start));
                write(std::span<const char>(header.constData(), std::size_t(header.size())));
            }
            const std::int64_t span = std::max<std::int64_t>(1, end - start);
            std::int64_t pos = start;
            render_blocks(
                path, state, start, end, cancel,
                [&](AudioBuffer&& block) {
                    write(std::span<const char>(reinterpret_cast<const char*>(block.samples.data()),
                                                block.samples.size() * sizeof(float)));
                    report(options.progress, int(options.share * (pos - start) / span));
                    pos += block.frames;
                    if (options.also)
                        options.also(std::move(block));
                },
                options.track, options.block);
        };
}

int render(const QString& path, const ProjectState& state, const QString& destination,
           std::int64_t start, std::int64_t end, const std::atomic<bool>& cancel,
           const Progress& progress, const std::optional<std::string>& track) {
    const int rate = read_project(path, state).rate();
    SoundFile out = SoundFile::create_float_wav(destination, 2, rate);
    const std::int64_t span = std::max<std::int64_t>(1, end - start);
    std::int64_t pos = start;
    render_blocks(
        path, state, start, end, cancel,
        [&](AudioBuffer&& block) {
            out.write(block);
            report(progress, int(65 * (pos - start) / span));
            pos += block.frames;
        },
        track);
    out.close();
    return rate;
}

std::vector<ExportChapter> export_chapters(MarkerList markers, std::int64_t start, std::int64_t end,
                                           int rate, const QString& first_title) {
    std::vector<std::pair<std::int64_t, QString>> cuts;
    for (const MarkerView marker : sorted_markers(markers)) {
        const std::int64_t at = marker.at();
        if (at < start || at >= end)
            continue;
        if (!cuts.empty() && cuts.back().first == at)
            cuts.back().second = marker.name();
        else
            cuts.emplace_back(at, marker.name());
    }
    if (cuts.empty())
        return {};
    if (cuts.front().first > start)
        cuts.insert(cuts.begin(), {start, first_title});
    const auto ms = [start, rate](std::int64_t frame) {
        return ((frame - start) * 1000 + rate / 2) / rate;
    };
    std::vector<ExportChapter> chapters;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const std::int64_t from = ms(cuts[i].first);
        const std::int64_t to = i + 1 < cuts.size() ? ms(cuts[i + 1].first) : ms(end);
        if (to <= from) // markers closer than a millisecond
            continue;
        chapters.push_back({from, to, cuts[i].second});
    }
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        chapters[i].title = one_line(chapters[i].title);
        if (chapters[i].title.isEmpty())
            chapters[i].title = QStringLiteral("Capítulo %1").arg(i + 1);
    }
    return chapters;
}

QString one_line(const QString& name) {
    QString out = name;
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = u' ';
    return out.trimmed();
}

QString chapters_refusal(const QString& format, std::size_t chapters) {
    // An MP3's table of contents counts its chapters in one byte; a FLAC's tags number them in
    // three digits.
    const std::size_t most = format == QLatin1String("mp3")    ? 255
                             : format == QLatin1String("flac") ? MOST_FLAC_CHAPTERS
                                                               : chapters;
    if (chapters <= most)
        return QString();
    return QStringLiteral("Este %1 teria %2 capítulos, mas o formato guarda no máximo %3: remova "
                          "alguns marcadores ou desmarque “Capítulos dos marcadores”.")
        .arg(format.toUpper(), whole_text(std::int64_t(chapters)), whole_text(std::int64_t(most)));
}

namespace {

// How an export's loudness is measured, when it is: an MP3 as its written file decodes (its
// encoder moves the level by tenths of a decibel); a mix that reaches the encoder unchanged by
// the render's own blocks beside it; anything filtered, resampled or folded by a copy of the
// encoder's input that ffmpeg sends back.
enum class MeterRoute { none, decoded, beside, split };

MeterRoute meter_route(const ExportOptions& options, const QString& format, const QString& filter,
                       int mix_rate) {
    if (!options.measure)
        return MeterRoute::none;
    if (format == QLatin1String("mp3"))
        return MeterRoute::decoded;
    if (filter.isEmpty() && options.channels == 2 && mix_rate == options.rate)
        return MeterRoute::beside;
    return MeterRoute::split;
}

// The inputs after the mix (its WAV on ffmpeg's standard input): the tags and chapters through
// a metadata file, never the argument list, and the cover as its checked bytes.
struct ExportInputs {
    QStringList args;
    int metadata = 0; // the input's index, 0 for none
    int cover = 0;
    int count = 1;
};

ExportInputs export_inputs(const WorkFolder& folder, const QString& title,
                           const std::vector<ExportChapter>& chapters, const Cover* cover,
                           bool flac) {
    ExportInputs in;
    // Packets of 1 MiB instead of the WAV reader's 4 KiB leave the audio as it is, and with the
    // chapters or the cover ffmpeg reads each input on a thread of its own and wakes one for
    // every packet.
    in.args << QStringLiteral("-max_size") << QStringLiteral("1048576") << QStringLiteral("-i")
            << QStringLiteral("pipe:0");
    if (!title.isEmpty() || !chapters.empty()) {
        const QString list = folder.file(QStringLiteral("metadata.txt"));
        write_file(list, export_metadata(title, chapters, flac));
        in.args << QStringLiteral("-f") << QStringLiteral("ffmetadata") << QStringLiteral("-i")
                << list;
        in.metadata = in.count++;
    }
    if (cover) {
        const QString picture = folder.file(QStringLiteral("cover.") + cover->suffix());
        write_file(picture, cover->bytes);
        in.args << QStringLiteral("-f") << cover->reader() << QStringLiteral("-i") << picture;
        in.cover = in.count++;
    }
    return in;
}

// What goes into the file from those inputs: the audio (through the metered graph when the
// meter takes a copy), only the metadata file's tags and chapters, the cover as a picture.
QStringList export_maps(const ExportInputs& in, bool split, bool chapters, bool flac,
                        const QString& graph) {
    QStringList args;
    if (split)
        args << QStringLiteral("-filter_complex") << graph << QStringLiteral("-map")
             << QStringLiteral("[encoded]");
    else if (in.count > 1)
        args << QStringLiteral("-map") << QStringLiteral("0:a");
    if (in.metadata > 0)
        args << QStringLiteral("-map_metadata") << QString::number(in.metadata);
    if (in.metadata > 0 && !flac && chapters)
        args << QStringLiteral("-map_chapters") << QString::number(in.metadata);
    if (in.cover > 0)
        args << QStringLiteral("-map") << QStringLiteral("%1:v").arg(in.cover)
             << QStringLiteral("-c:v") << QStringLiteral("copy") << QStringLiteral("-disposition:v")
             << QStringLiteral("attached_pic") << QStringLiteral("-metadata:s:v")
             << QStringLiteral("comment=Cover (front)");
    return args;
}

// The encoder of each format and its settings.
QStringList encoder_args(const QString& format, const QString& codec, const QString& bitrate,
                         bool tagged) {
    if (format == QLatin1String("wav"))
        return {QStringLiteral("-c:a"), codec};
    if (format == QLatin1String("mp3")) {
        QStringList args{QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                         QStringLiteral("-b:a"),
                         bitrate.isEmpty() ? QStringLiteral("192k") : bitrate};
        // Podcast apps read chapters and pictures from version 2.3 tags.
        if (tagged)
            args << QStringLiteral("-id3v2_version") << QStringLiteral("3");
        return args;
    }
    return {QStringLiteral("-c:a"), QStringLiteral("flac"), QStringLiteral("-sample_fmt"),
            QStringLiteral("s32")};
}

// What readers need of the finished file beyond what ffmpeg wrote: the FLAC picture's true
// figures (ffmpeg copies its header's), a FLAC seek table, the MP3's LAME tag named as LAME's.
void complete_file(const QString& file, const QString& format, const Cover* cover) {
    if (format == QLatin1String("flac")) {
        if (cover)
            set_flac_picture_figures(file, *cover);
        add_flac_seek_table(file);
    } else if (format == QLatin1String("mp3")) {
        label_lame_tag(file);
    }
}

// The mix an export reads: frames [start, end) of the project at `path` with `state`.
struct MixSource {
    const QString& path;
    const ProjectState& state;
    std::int64_t start;
    std::int64_t end;
    const std::atomic<bool>& cancel;
    const Progress& progress;
};

// The bar of an MP3 export, whose written file is decoded for the meter while it is written:
// half for the encoding, half for the measuring, so that it moves while either still runs (the
// decoding ends a little after the encoding, or far after where the meter is slow).
class EncodedAndMeasured {
public:
    EncodedAndMeasured(const Progress& progress, std::function<double()> measured)
        : progress_(progress), measured_(std::move(measured)) {}

    // The encoding's own progress, 0 to 100.
    void encoded(int percent) { update(percent, measured_()); }
    // The meter's share measured, 0 to 1.
    void measured(double share) { update(-1, share); }

private:
    void update(int encoded, double measured) {
        const std::lock_guard lock(mutex_);
        encoded_ = std::max(encoded_, encoded);
        const int percent = std::min(99, int((encoded_ + 100 * measured) / 2));
        if (percent > reported_) {
            reported_ = percent;
            report(progress_, percent);
        }
    }

    const Progress& progress_;
    const std::function<double()> measured_;
    std::mutex mutex_;
    int encoded_ = 0;
    int reported_ = -1;
};

// Runs the encoder of `args` over the mix into `file`, measuring on `route`. An MP3 runs in parts
// on several processes where the parts give what one encoder gives, each part rendering its own
// stretch of the mix.
std::optional<Loudness> encode_export(const MixSource& mix, const QStringList& args,
                                      MeterRoute route, const ExportOptions& options,
                                      const QString& format, const QString& filter, int mix_rate,
                                      const QString& file, const WorkFolder& folder) {
    const auto whole = [&mix](FeedOptions more) {
        return mix_feed(mix.path, mix.state, mix.start, mix.end, mix.cancel, std::move(more));
    };
    const bool in_parts = format == QLatin1String("mp3") && route != MeterRoute::split &&
                          mp3_in_parts(mix.end - mix.start, mix_rate, options.rate,
                                       options.channels, options.bitrate, filter);
    // The file of an MP3 in parts is measured as it is joined, before its Info frame is written.
    std::optional<WrittenMeter> written;
    int meters = 0;
    const auto follow = [&] {
        written.reset();
        if (route == MeterRoute::decoded)
            written.emplace(file, folder.file(QStringLiteral("encoded-%1.mp3").arg(meters++)),
                            options.rate, options.channels,
                            (mix.end - mix.start) * options.rate / mix_rate, in_parts);
    };
    EncodedAndMeasured bar(mix.progress, [&written] { return written ? written->measured() : 0; });
    const Progress encoding = [&](int p) {
        if (route == MeterRoute::decoded)
            bar.encoded(p);
        else
            report(mix.progress, std::min(p, 99));
    };
    const auto encode = [&] {
        if (!in_parts) {
            ffmpeg(args, mix.cancel, whole({.progress = encoding, .share = 100}));
            return;
        }
        const SegmentInput part = [&mix, mix_rate](std::int64_t from, std::int64_t to) {
            return mix_feed(mix.path, mix.state, mix.start + from, mix.start + to, mix.cancel,
                            {.header = false, .block = mix_rate / PART_BLOCKS_PER_SECOND});
        };
        // The tag's run reads the mix's first tenth of a second, whole inside the pipe.
        const InputFeed first_moment =
            mix_feed(mix.path, mix.state, mix.start, std::min(mix.end, mix.start + mix_rate / 10),
                     mix.cancel, {});
        encode_mp3_in_parts(part, first_moment, mix.end - mix.start, mix_rate, options.channels,
                            options.bitrate, args.mid(0, args.size() - 1), file, mix.cancel,
                            encoding, follow);
    };
    switch (route) {
    case MeterRoute::decoded: {
        follow();
        encode();
        return written->finish([&bar](double share) { bar.measured(share); });
    }
    case MeterRoute::split: {
        LoudnessMeter meter(options.rate, options.channels);
        MeterOutput output(meter);
        ffmpeg(args, mix.cancel, whole({.progress = mix.progress, .share = 99}), &output);
        return meter.finish();
    }
    case MeterRoute::beside: {
        MixMeter meter(mix_rate, mix.cancel);
        ffmpeg(args, mix.cancel,
               whole({.progress = mix.progress, .share = 99, .also = [&meter](AudioBuffer&& block) {
                          meter.add(std::move(block));
                      }}));
        return meter.finish();
    }
    case MeterRoute::none:
        break;
    }
    encode();
    return std::nullopt;
}

} // namespace

std::optional<Loudness> export_audio(const QString& path, const ProjectState& state,
                                     const QString& destination, std::int64_t start,
                                     std::int64_t end, const ExportOptions& options,
                                     const std::atomic<bool>& cancel, const Progress& progress) {
    const QString format = QFileInfo(destination).suffix().toLower();
    const bool wav = format == QLatin1String("wav");
    if (!wav && format != QLatin1String("mp3") && format != QLatin1String("flac"))
        throw ValidationError(QStringLiteral("Formato não suportado. Use WAV, MP3 ou FLAC."));
    // A WAV carries neither chapters nor a picture.
    const std::vector<ExportChapter> chapters =
        wav ? std::vector<ExportChapter>() : options.chapters;
    if (const QString refusal = chapters_refusal(format, chapters.size()); !refusal.isEmpty())
        throw ValidationError(refusal);
    const Cover* cover = wav || !options.cover ? nullptr : &*options.cover;

    AtomicFile partial(destination);
    const WorkFolder folder(QStringLiteral("vesk-export-"));
    const int mix_rate = read_project(path, state).rate();
    const QString filter = export_filter(options);
    const MeterRoute route = meter_route(options, format, filter, mix_rate);
    const bool split = route == MeterRoute::split;
    const QString codec = options.codec.isEmpty() ? QStringLiteral("pcm_s24le") : options.codec;
    const bool flac = format == QLatin1String("flac");

    // Inputs first: ffmpeg applies an option to the file named after it. The mix is rendered
    // into ffmpeg while it encodes: no copy of it in the temporary folder.
    const ExportInputs in = export_inputs(folder, options.title, chapters, cover, flac);
    QStringList args = in.args;
    args << export_maps(in, split, !chapters.empty(), flac,
                        metered_graph(filter, encoder_sample_format(format, codec), options.rate,
                                      options.channels));
    args << QStringLiteral("-ac") << QString::number(options.channels) << QStringLiteral("-ar")
         << QString::number(options.rate);
    if (!split && !filter.isEmpty())
        args << QStringLiteral("-af") << filter;
    args << encoder_args(format, codec, options.bitrate, in.count > 1) << partial.path();
    if (split)
        args << QStringLiteral("-map") << QStringLiteral("[metered]") << QStringLiteral("-c:a")
             << QStringLiteral("pcm_f32le") << QStringLiteral("-f") << QStringLiteral("f32le")
             << QStringLiteral("pipe:1");

    const std::optional<Loudness> loudness =
        encode_export({path, state, start, end, cancel, progress}, args, route, options, format,
                      filter, mix_rate, partial.path(), folder);
    if (cancel.load())
        throw Cancelled();
    complete_file(partial.path(), format, cover);
    partial.commit();
    report(progress, 100);
    return loudness;
}

} // namespace vesk
