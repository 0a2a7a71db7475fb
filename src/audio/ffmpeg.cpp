#include "ffmpeg.h"

#include "ffmpeg_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <algorithm>

namespace vesk {

namespace {

constexpr int LOG_TAIL = 2500;
constexpr int POLL_MS = 50;
// ffmpeg stops on SIGTERM within a moment; one that does not (or Windows, where terminate()
// cannot reach a console program) is killed after this long.
constexpr int TERMINATE_GRACE_MS = 5000;

void report(const Progress& progress, int percent) {
    if (progress)
        progress(percent);
}

// The last `count` characters (code points, not UTF-16 units) of `text`.
QString tail(const QString& text, int count) {
    qsizetype i = text.size();
    for (int n = 0; i > 0 && n < count; ++n) {
        --i;
        if (i > 0 && text[i].isLowSurrogate() && text[i - 1].isHighSurrogate())
            --i;
    }
    return text.mid(i);
}

QString log_tail(const QString& log_path) {
    QFile file(log_path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // The tail of 2500 characters lies within the last 4 bytes per character; reading a little
    // more keeps a cut multi-byte sequence out of it.
    const qint64 keep = 4 * LOG_TAIL + 16;
    if (file.size() > keep)
        file.seek(file.size() - keep);
    return tail(QString::fromUtf8(file.readAll()), LOG_TAIL);
}

QString run(const QStringList& args, const std::atomic<bool>* cancel, bool keep_log = false) {
    const QString program = ffmpeg_program();

    // ffmpeg's diagnostics go to a file, never a pipe nobody reads while it runs. The file is
    // removed when `log` goes away.
    QTemporaryFile log(QDir::tempPath() + QStringLiteral("/vesk-ffmpeg-XXXXXX.log"));
    if (!log.open())
        throw OsError(QStringLiteral("Não foi possível criar o registro do FFmpeg: %1")
                          .arg(log.errorString()));
    log.close();

    QProcess process;
    process.setProgram(program);
    process.setArguments(QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"),
                                     QStringLiteral("-y")} +
                         args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(log.fileName());
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* a) { a->flags |= CREATE_NO_WINDOW; });
#endif
    process.start();
    if (!process.waitForStarted(-1))
        throw Error(QStringLiteral("Não foi possível iniciar o FFmpeg (%1): %2")
                        .arg(program, process.errorString()));

    while (process.state() != QProcess::NotRunning) {
        if (cancel && cancel->load()) {
            process.terminate();
            if (!process.waitForFinished(TERMINATE_GRACE_MS)) {
                process.kill();
                process.waitForFinished(-1);
            }
            throw Cancelled();
        }
        process.waitForFinished(POLL_MS);
    }

    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return keep_log ? log_tail(log.fileName()) : QString();
    QString text = log_tail(log.fileName());
    if (text.trimmed().isEmpty())
        text = process.exitStatus() == QProcess::NormalExit
                   ? QStringLiteral("O FFmpeg terminou com o código %1.").arg(process.exitCode())
                   : QStringLiteral("O FFmpeg terminou de forma inesperada.");
    throw Error(text);
}

} // namespace

QString ffmpeg_program() {
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("ffmpeg.exe");
#else
    const QString name = QStringLiteral("ffmpeg");
#endif
    // An explicit choice is used or refused as it stands, never silently swapped for another copy.
    const QString chosen = qEnvironmentVariable("VESK_FFMPEG");
    if (!chosen.isEmpty()) {
        const QFileInfo info(chosen);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
        throw Error(QStringLiteral("O programa FFmpeg não foi encontrado em %1 (indicado em "
                                   "VESK_FFMPEG).")
                        .arg(chosen));
    }
    if (QCoreApplication::instance()) {
        const QFileInfo beside(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name);
        if (beside.isFile() && beside.isExecutable())
            return beside.absoluteFilePath();
    }
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    throw Error(QStringLiteral("O programa FFmpeg (ffmpeg) não foi encontrado. Instale o FFmpeg "
                               "ou indique o caminho dele em VESK_FFMPEG."));
}

void ffmpeg(const QStringList& args) {
    run(args, nullptr);
}

void ffmpeg(const QStringList& args, const std::atomic<bool>& cancel) {
    run(args, &cancel);
}

QString ffmpeg_log(const QStringList& args, const std::atomic<bool>& cancel) {
    return run(args, &cancel, true);
}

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

std::pair<std::string, std::int64_t> import_audio(const QString& path, const ProjectState& state,
                                                  const QString& filename,
                                                  const std::atomic<bool>& cancel,
                                                  const Progress& progress) {
    Project view = read_project(path, state);
    const int rate = view.rate();
    const WorkFolder folder(QStringLiteral("vesk-import-"));
    const QString converted = folder.file(QStringLiteral("import.wav"));
    // "-rf64 auto": past 4 GiB (about 3 h of stereo float at 48 kHz) a plain WAV header wraps
    // around and the rest of the audio would be read as missing.
    ffmpeg({QStringLiteral("-i"), filename, QStringLiteral("-vn"), QStringLiteral("-ar"),
            QString::number(rate), QStringLiteral("-ac"), QStringLiteral("2"),
            QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), QStringLiteral("-rf64"),
            QStringLiteral("auto"), converted},
           cancel);

    SoundFile in = SoundFile::open(converted);
    const std::string source = view.create_source(in.channels());
    try {
        const std::int64_t block = std::max(256, rate / 10);
        const std::int64_t total = std::max<std::int64_t>(1, in.frames());
        std::int64_t stored = 0;
        AudioBuffer buffer;
        // Each block is still committed on its own, so readers see it at once; but an import
        // is only kept once it is whole, so syncing every block to disk buys nothing. The last
        // commit below, under full sync, makes the whole source durable before it is returned.
        view.db.exec("PRAGMA synchronous=NORMAL");
        while (in.read(buffer, block) > 0) {
            if (cancel.load())
                throw Cancelled();
            append_block(view.db, source, buffer);
            stored += buffer.frames;
            report(progress, int(double(stored) / double(total) * 100));
        }
        view.db.exec("PRAGMA synchronous=FULL");
        Transaction durable(view.db);
        Statement(view.db, "UPDATE sources SET frames=frames WHERE id=?").bind(1, source).run();
        durable.commit();
        return {source, stored};
    } catch (...) {
        // Nothing of a failed import stays in the project. The first error is the one reported:
        // a failing clean-up leaves the partial source behind (never used by any clip).
        try {
            Transaction cleanup(view.db);
            Statement(view.db, "DELETE FROM blocks WHERE source=?").bind(1, source).run();
            Statement(view.db, "DELETE FROM sources WHERE id=?").bind(1, source).run();
            cleanup.commit();
        } catch (...) {
        }
        throw;
    }
}

void export_audio(const QString& path, const ProjectState& state, const QString& destination,
                  std::int64_t start, std::int64_t end, const ExportOptions& options,
                  const std::atomic<bool>& cancel, const Progress& progress) {
    PartialFile partial(destination);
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
    partial.replace(destination);
    report(progress, 100);
}

} // namespace vesk
