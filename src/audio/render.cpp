#include "render.h"

#include "ffmpeg_files.h"
#include "files.h"
#include "meter.h"
#include "mp3_parts.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

namespace vesk {

namespace {

constexpr qint64 LARGEST_COVER = 10 * 1024 * 1024;

// The image reader ffmpeg is told to use for a cover, from its first bytes: a name's suffix may
// lie, and ffmpeg would otherwise guess from it. Empty for anything but PNG and JPEG.
QString cover_reader(const QString& cover) {
    QFile file(cover);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray head = file.read(8);
    if (head == QByteArray("\x89PNG\r\n\x1a\n", 8))
        return QStringLiteral("png_pipe");
    if (head.startsWith("\xff\xd8\xff"))
        return QStringLiteral("jpeg_pipe");
    return QString();
}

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

QByteArray chapter_metadata(const std::vector<ExportChapter>& chapters) {
    QString text = QStringLiteral(";FFMETADATA1\n");
    for (const ExportChapter& chapter : chapters)
        text += QStringLiteral("[CHAPTER]\nTIMEBASE=1/1000\nSTART=%1\nEND=%2\ntitle=%3\n")
                    .arg(chapter.start)
                    .arg(chapter.end)
                    .arg(metadata_value(chapter.title));
    return text.toUtf8();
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

// Measures a rendered mix on a thread of its own, while ffmpeg reads the same file.
class MixMeter {
public:
    MixMeter(const QString& mix, const std::atomic<bool>& cancel)
        : thread_([this, mix, &cancel] {
              try {
                  SoundFile in = SoundFile::open(mix);
                  // Two workers keep well ahead of any encoder; more would only take cores
                  // from it.
                  LoudnessMeter meter(in.rate(), in.channels(),
                                      std::min(2, LoudnessMeter::default_workers()));
                  AudioBuffer block;
                  while (!cancel.load() && !stop_.load() && in.read(block, in.rate()) > 0)
                      meter.add(block.samples);
                  if (!cancel.load() && !stop_.load())
                      loudness_ = meter.finish();
              } catch (...) {
                  failure_ = std::current_exception();
              }
          }) {}
    // A failed or cancelled encoding leaves the rest unmeasured.
    ~MixMeter() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    MixMeter(const MixMeter&) = delete;
    MixMeter& operator=(const MixMeter&) = delete;

    std::optional<Loudness> finish() {
        thread_.join();
        if (failure_)
            std::rethrow_exception(failure_);
        return loudness_;
    }

private:
    std::atomic<bool> stop_{false};
    std::optional<Loudness> loudness_;
    std::exception_ptr failure_;
    std::thread thread_; // last: it starts once the rest is made
};

} // namespace

Project read_project(const QString& path, ProjectState state) {
    return Project::view(path, std::move(state));
}

int render(const QString& path, const ProjectState& state, const QString& destination,
           std::int64_t start, std::int64_t end, const std::atomic<bool>& cancel,
           const Progress& progress, const std::optional<std::string>& track) {
    Project view = read_project(path, state);
    const std::int64_t rate = view.rate();
    SoundFile out = SoundFile::create_float_wav(destination, 2, int(rate));
    const std::int64_t span = std::max<std::int64_t>(1, end - start);
    for (std::int64_t pos = start; pos < end; pos += rate) {
        if (cancel.load())
            throw Cancelled();
        const AudioBuffer block = view.mix(pos, std::min(rate, end - pos), track);
        out.write(block);
        report(progress, int(65 * (pos - start) / span));
    }
    out.close();
    return int(rate);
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
    for (std::size_t i = 0; i < chapters.size(); ++i)
        if (chapters[i].title.trimmed().isEmpty())
            chapters[i].title = QStringLiteral("Capítulo %1").arg(i + 1);
    return chapters;
}

QString cover_refusal(const QString& cover) {
    const QFileInfo info(cover);
    if (!info.isFile())
        return QStringLiteral("A imagem da capa não foi encontrada: %1").arg(cover);
    if (info.size() > LARGEST_COVER)
        return QStringLiteral("A imagem da capa tem mais de 10 MB. Escolha uma imagem menor.");
    if (cover_reader(cover).isEmpty())
        return QStringLiteral("A capa precisa ser uma imagem PNG ou JPEG.");
    return QString();
}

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
    const QString cover = wav ? QString() : options.cover;
    if (!cover.isEmpty())
        if (const QString refusal = cover_refusal(cover); !refusal.isEmpty())
            throw ValidationError(refusal);

    AtomicFile partial(destination);
    const WorkFolder folder(QStringLiteral("vesk-export-"));
    const QString mix = folder.file(QStringLiteral("mix.wav"));
    const int mix_rate = render(path, state, mix, start, end, cancel, progress);
    // When nothing filters, resamples or folds the mix, the encoder gets the mix's own samples
    // (in its sample format), so the meter reads the mix on other cores while ffmpeg encodes, and
    // ffmpeg has no copy to make.
    const bool own_meter = options.measure && options.filter.isEmpty() && options.channels == 2 &&
                           mix_rate == options.rate;
    const bool split = options.measure && !own_meter;

    const QString codec = options.codec.isEmpty() ? QStringLiteral("pcm_s24le") : options.codec;
    QStringList args;
    // Inputs first: ffmpeg applies an option to the file named after it. Packets of 1 MiB
    // instead of the WAV reader's 4 KiB leave the audio as it is, and with the chapters or the
    // cover, ffmpeg reads each input on a thread of its own and wakes one for every packet.
    args << QStringLiteral("-max_size") << QStringLiteral("1048576") << QStringLiteral("-i")
         << mix;
    int chapter_input = 0;
    int cover_input = 0;
    int inputs = 1;
    if (format == QLatin1String("mp3") && !chapters.empty()) {
        const QString list = folder.file(QStringLiteral("chapters.txt"));
        write_file(list, chapter_metadata(chapters));
        args << QStringLiteral("-f") << QStringLiteral("ffmetadata") << QStringLiteral("-i")
             << list;
        chapter_input = inputs++;
    }
    if (!cover.isEmpty()) {
        args << QStringLiteral("-f") << cover_reader(cover) << QStringLiteral("-i") << cover;
        cover_input = inputs++;
    }
    if (split)
        args << QStringLiteral("-filter_complex")
             << metered_graph(options.filter, encoder_sample_format(format, codec), options.rate,
                              options.channels)
             << QStringLiteral("-map") << QStringLiteral("[encoded]");
    else if (inputs > 1)
        args << QStringLiteral("-map") << QStringLiteral("0:a");
    if (chapter_input > 0)
        args << QStringLiteral("-map_chapters") << QString::number(chapter_input);
    if (cover_input > 0)
        args << QStringLiteral("-map") << QStringLiteral("%1:v").arg(cover_input)
             << QStringLiteral("-c:v") << QStringLiteral("copy") << QStringLiteral("-disposition:v")
             << QStringLiteral("attached_pic") << QStringLiteral("-metadata:s:v")
             << QStringLiteral("comment=Cover (front)");
    args << QStringLiteral("-ac") << QString::number(options.channels) << QStringLiteral("-ar")
         << QString::number(options.rate);
    if (!split && !options.filter.isEmpty())
        args << QStringLiteral("-af") << options.filter;
    if (wav) {
        args << QStringLiteral("-c:a") << codec;
    } else if (format == QLatin1String("mp3")) {
        args << QStringLiteral("-c:a") << QStringLiteral("libmp3lame") << QStringLiteral("-b:a")
             << (options.bitrate.isEmpty() ? QStringLiteral("192k") : options.bitrate);
        // Podcast apps read chapters and pictures from version 2.3 tags.
        if (inputs > 1)
            args << QStringLiteral("-id3v2_version") << QStringLiteral("3");
    } else {
        args << QStringLiteral("-c:a") << QStringLiteral("flac") << QStringLiteral("-sample_fmt")
             << QStringLiteral("s32");
    }
    if (!options.title.isEmpty())
        args << QStringLiteral("-metadata") << QStringLiteral("title=") + options.title;
    if (format == QLatin1String("flac") && !chapters.empty()) {
        // ffmpeg reads a chapter's name only after its start, and replacing a tag the mix brought
        // along would move the last one into its place: the mix's tags stay out.
        args << QStringLiteral("-map_metadata") << QStringLiteral("-1");
        for (std::size_t i = 0; i < chapters.size() && i < 999; ++i) {
            const QString key = QStringLiteral("CHAPTER%1").arg(i + 1, 3, 10, QLatin1Char('0'));
            args << QStringLiteral("-metadata") << key + u'=' + chapter_clock(chapters[i].start)
                 << QStringLiteral("-metadata")
                 << key + QStringLiteral("NAME=") + chapters[i].title;
        }
    }
    args << partial.path();
    if (split)
        args << QStringLiteral("-map") << QStringLiteral("[metered]") << QStringLiteral("-c:a")
             << QStringLiteral("pcm_f32le") << QStringLiteral("-f") << QStringLiteral("f32le")
             << QStringLiteral("pipe:1");

    // The MP3 on several processes where the parts give what one encoder gives.
    const bool in_parts = format == QLatin1String("mp3") && !split &&
                          mp3_in_parts(end - start, mix_rate, options.rate, options.channels,
                                       options.bitrate, options.filter);
    const auto encode = [&] {
        if (in_parts)
            encode_mp3_in_parts(mix, end - start, mix_rate, options.channels, options.bitrate,
                                args.mid(0, args.size() - 1), partial.path(), cancel, {});
        else
            ffmpeg(args, cancel);
    };
    std::optional<Loudness> loudness;
    if (split) {
        LoudnessMeter meter(options.rate, options.channels);
        MeterOutput output(meter);
        ffmpeg(args, cancel, output);
        loudness = meter.finish();
    } else if (own_meter) {
        MixMeter meter(mix, cancel);
        encode();
        loudness = meter.finish();
    } else {
        encode();
    }
    if (cancel.load())
        throw Cancelled();
    partial.commit();
    report(progress, 100);
    return loudness;
}

} // namespace vesk
