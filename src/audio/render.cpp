#include "render.h"

#include "ffmpeg_files.h"
#include "files.h"

#include <QFileInfo>

#include <algorithm>

namespace vesk {

Project read_project(const QString& path, ProjectState state) {
    return Project::view(path, std::move(state));
}

void render(const QString& path, const ProjectState& state, const QString& destination,
            std::int64_t start, std::int64_t end, const std::atomic<bool>& cancel,
            const Progress& progress, const std::optional<std::string>& track) {
    Project view = read_project(path, state);
    const std::int64_t rate = view.rate();
    SoundFile out = SoundFile::create_float_wav(destination, 2, int(rate));
    const std::int64_t span = std::max<std::int64_t>(1, end - start);
    for (std::int64_t pos = start; pos < end; pos += rate) {
        if (cancel.load())
            throw Cancelled();
        out.write(view.mix(pos, std::min(rate, end - pos), track));
        report(progress, int(65 * (pos - start) / span));
    }
    out.close();
}

void export_audio(const QString& path, const ProjectState& state, const QString& destination,
                  std::int64_t start, std::int64_t end, const ExportOptions& options,
                  const std::atomic<bool>& cancel, const Progress& progress) {
    AtomicFile partial(destination);
    const WorkFolder folder(QStringLiteral("vesk-export-"));
    const QString mix = folder.file(QStringLiteral("mix.wav"));
    render(path, state, mix, start, end, cancel, progress);

    QStringList args{QStringLiteral("-i"),  mix,
                     QStringLiteral("-ac"), QString::number(options.channels),
                     QStringLiteral("-ar"), QString::number(options.rate)};
    if (!options.filter.isEmpty())
        args << QStringLiteral("-af") << options.filter;
    const QString format = QFileInfo(destination).suffix().toLower();
    if (format == QLatin1String("wav")) {
        args << QStringLiteral("-c:a")
             << (options.codec.isEmpty() ? QStringLiteral("pcm_s24le") : options.codec);
    } else if (format == QLatin1String("mp3")) {
        args << QStringLiteral("-c:a") << QStringLiteral("libmp3lame") << QStringLiteral("-b:a")
             << (options.bitrate.isEmpty() ? QStringLiteral("192k") : options.bitrate);
    } else if (format == QLatin1String("flac")) {
        args << QStringLiteral("-c:a") << QStringLiteral("flac") << QStringLiteral("-sample_fmt")
             << QStringLiteral("s32");
    } else {
        throw ValidationError(QStringLiteral("Formato não suportado. Use WAV, MP3 ou FLAC."));
    }
    if (!options.title.isEmpty())
        args << QStringLiteral("-metadata") << QStringLiteral("title=") + options.title;
    args << partial.path();

    ffmpeg(args, cancel);
    if (cancel.load())
        throw Cancelled();
    partial.commit();
    report(progress, 100);
}

} // namespace vesk
