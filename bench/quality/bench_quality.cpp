// The quality bench: every treatment a beginner can pick, on speech in the conditions beginners
// record in, measured against the clean speech, then the quality targets.
//
// Usage: bench_quality <scratch folder>              the whole bench
//        bench_quality make <folder>                 writes the material and material.txt
//        bench_quality measure <clean> <treated> [<from s> <to s>]
//                                                    every measure (the stretch: its loudness gap)
//        bench_quality treat <preset or chain> <in> <out.wav>
//                                                    a preset's name or an ffmpeg chain, through
//                                                    the program's treatment

#include "material.h"
#include "measures.h"

#include "effects_dialog.h"
#include "project.h"
#include "treatment.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

using namespace vesk;
using namespace vesk::quality;

namespace {

const std::atomic<bool> NEVER{false};

// A treatment a user can pick, and how to run it on a take; nullopt when it cannot run here.
struct Treatment {
    std::string name;
    bool program = false; // one of the program's own chains
    std::function<std::optional<Signal>(const Take&, const Signal&, const QString& work)> run;
};

// Treats `input` with `chain` as the program does: a project holding it as a mono take, then
// process_audio over the whole of it; the result's two channels averaged.
Signal program_treat(const QString& work, const QString& chain, const Signal& input) {
    const QString path = work + QStringLiteral("/treat.vesk");
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
    const auto frames = std::int64_t(input.size());
    ProjectState state;
    std::string track;
    {
        Project project(path, RATE);
        const std::string source = project.create_source(1);
        for (std::int64_t at = 0; at < frames; at += RATE / 10) {
            const std::int64_t n = std::min<std::int64_t>(RATE / 10, frames - at);
            AudioBuffer block(n, 1);
            std::copy(input.begin() + at, input.begin() + at + n, block.samples.begin());
            project.append_block(source, block);
        }
        track = project.doc().track(0).id();
        project.doc().clips().add(make_clip(source, track, 0, frames, QStringLiteral("Fala")));
        project.save();
        state = project.state();
        project.close();
    }
    const auto [id, length] = process_audio(path, state, 0, frames, track, chain, NEVER, {});
    Signal out(static_cast<std::size_t>(length));
    {
        Project project(path);
        const AudioBuffer audio = project.read_source(id, 0, length);
        for (std::int64_t i = 0; i < length; ++i) {
            double sum = 0;
            for (int c = 0; c < audio.channels; ++c)
                sum += audio.at(i, c);
            out[std::size_t(i)] = float(sum / audio.channels);
        }
        project.close();
    }
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
    return out;
}

void run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " failed: " + p.readAll().toStdString());
}

// An external tool's treatment of a take, through files.
Signal tool_treat(const QString& work, const Signal& input,
                  const std::function<void(const QString& in, const QString& out)>& body) {
    const QString in = work + QStringLiteral("/tool-in.wav"),
                  out = work + QStringLiteral("/tool-out.wav");
    write_wav(in.toStdString(), input);
    body(in, out);
    Signal result = read_audio(out.toStdString()).samples;
    QFile::remove(in);
    QFile::remove(out);
    return result;
}

// The longest pause of the clean speech, in seconds: where a user would take sox's profile.
std::pair<double, double> longest_pause(const Signal& clean) {
    const SpeechMap map = map_speech(clean);
    std::size_t best = 0, best_length = 0;
    for (std::size_t f = 0; f < map.pause.size();) {
        std::size_t g = f;
        while (g < map.pause.size() && map.pause[g])
            ++g;
        if (g - f > best_length) {
            best = f;
            best_length = g - f;
        }
        f = g + 1;
    }
    const double frame = double(SpeechMap::FRAME) / RATE;
    return {double(best) * frame, double(best_length) * frame};
}

// The program's presets, as the dialog builds their chains: name and chain.
std::vector<std::pair<std::string, QString>> program_presets() {
    EffectsDialog dialog(60);
    std::vector<std::pair<std::string, QString>> out;
    for (int i = 0; i < dialog.preset()->count(); ++i) {
        const QString name = dialog.preset()->itemText(i);
        if (name == QStringLiteral("Personalizado") || name.startsWith(QStringLiteral("Autom")))
            continue;
        dialog.preset()->setCurrentIndex(i);
        out.emplace_back(name.toStdString(), dialog.filters());
    }
    return out;
}

// The automatic treatment's chain for a take, or nullopt while the program has none. This is
// where it plugs in: the chain it builds after listening to `input`.
std::optional<QString> automatic_chain(const Signal& /*input*/) {
    return std::nullopt;
}

std::vector<Treatment> treatments() {
    std::vector<Treatment> out;
    out.push_back({"sem tratamento", false,
                   [](const Take&, const Signal& x, const QString&) { return std::optional(x); }});
    for (const auto& [name, chain] : program_presets())
        out.push_back({name, true, [chain](const Take&, const Signal& x, const QString& work) {
                           return std::optional(program_treat(work, chain, x));
                       }});
    out.push_back({"Automático", true,
                   [](const Take&, const Signal& x, const QString& work) -> std::optional<Signal> {
                       const std::optional<QString> chain = automatic_chain(x);
                       if (!chain)
                           return std::nullopt;
                       return program_treat(work, *chain, x);
                   }});
    out.push_back(
        {"sox noisered", false, [](const Take& take, const Signal& x, const QString& work) {
             const auto [at, length] = longest_pause(read_audio(take.clean).samples);
             return std::optional(tool_treat(work, x, [&](const QString& in, const QString& o) {
                 const QString profile = work + QStringLiteral("/noise.prof");
                 run(QStringLiteral("sox"),
                     {in, QStringLiteral("-n"), QStringLiteral("trim"), QString::number(at),
                      QString::number(length), QStringLiteral("noiseprof"), profile});
                 run(QStringLiteral("sox"), {in, QStringLiteral("-e"), QStringLiteral("float"), o,
                                             QStringLiteral("noisered"), profile});
                 QFile::remove(profile);
             }));
         }});
    const auto ffmpeg_filter = [](const QString& filter) {
        return [filter](const Take&, const Signal& x, const QString& work) {
            return std::optional(tool_treat(work, x, [&](const QString& in, const QString& o) {
                run(QStringLiteral("ffmpeg"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"),
                     QStringLiteral("-y"), QStringLiteral("-i"), in, QStringLiteral("-af"), filter,
                     QStringLiteral("-ar"), QString::number(RATE), QStringLiteral("-c:a"),
                     QStringLiteral("pcm_f32le"), o});
            }));
        };
    };
    out.push_back({"ffmpeg afftdn", false, ffmpeg_filter(QStringLiteral("afftdn"))});
    out.push_back({"loudnorm", false, ffmpeg_filter(QStringLiteral("loudnorm=I=-16:TP=-1.5"))});
    return out;
}

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v) || v <= -199)
        return "-inf";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

void print_header() {
    std::printf("  %-16s %6s %5s %5s %6s %7s %7s %7s %7s %6s %6s %6s %5s %6s %6s\n", "", "ESTOI",
                "lag", "len", "SI-SDR", "pausa", "p/fala", "curtose", "zumbido", "contr", "4-10k",
                "LUFS", "LRA", "TP", "frase");
}

void print_row(const std::string& name, const Measures& m) {
    const double hum = m.hum.empty() ? -200 : *std::max_element(m.hum.begin(), m.hum.end());
    // Names are UTF-8: pad by characters, not bytes.
    std::string padded = name;
    std::size_t chars = 0;
    for (unsigned char c : name)
        chars += (c & 0xC0) != 0x80;
    padded.append(chars < 16 ? 16 - chars : 0, ' ');
    std::printf(
        "  %s %6.3f %5ld %5ld %6s %7s %7s %7s %7s %6s %6s %6s %5s %6s %6s\n", padded.c_str(),
        m.estoi, m.lag, m.length_difference, fixed(m.si_sdr, 1).c_str(),
        fixed(m.pause_db, 1).c_str(), fixed(m.pause_relative, 1).c_str(),
        fixed(m.pause_kurtosis, 0).c_str(), fixed(hum, 1).c_str(), fixed(m.hum_contrast, 1).c_str(),
        fixed(m.sibilance, 1).c_str(), fixed(m.integrated, 1).c_str(), fixed(m.range, 1).c_str(),
        fixed(m.true_peak, 1).c_str(), m.stretch_gap ? fixed(*m.stretch_gap, 1).c_str() : "");
}

void print_measures(const Measures& m) {
    std::printf("lag                 %ld samples\n", m.lag);
    std::printf("length difference   %ld samples\n", m.length_difference);
    std::printf("ESTOI               %.4f\n", m.estoi);
    std::printf("SI-SDR              %.2f dB\n", m.si_sdr);
    std::printf("active level        %s dBFS\n", fixed(m.active_db, 2).c_str());
    std::printf("pause floor         %s dBFS RMS, %s dB against the active level\n",
                fixed(m.pause_db, 2).c_str(), fixed(m.pause_relative, 2).c_str());
    std::printf("pause kurtosis      %.1f\n", m.pause_kurtosis);
    std::printf("hum lines (%d Hz)   ", m.hum_base);
    for (double h : m.hum)
        std::printf(" %s", fixed(h, 1).c_str());
    std::printf(" dBFS\nhum line contrast   %.1f dB\n", m.hum_contrast);
    std::printf("4-10 kHz share      %.2f dB against 1-4 kHz\n", m.sibilance);
    std::printf("integrated          %.2f LUFS\n", m.integrated);
    std::printf("loudness range      %.2f LU\n", m.range);
    std::printf("true peak           %.2f dBTP\n", m.true_peak);
    if (m.stretch_gap)
        std::printf("stretch gap         %.2f LU\n", *m.stretch_gap);
}

int measure_main(const QStringList& args) {
    const Audio clean = read_audio(args[0].toStdString());
    const Audio treated = read_audio(args[1].toStdString());
    if (clean.rate != RATE || treated.rate != RATE) {
        std::fprintf(stderr, "both files must be at %d Hz\n", RATE);
        return 2;
    }
    std::optional<std::pair<std::size_t, std::size_t>> stretch;
    if (args.size() == 4)
        stretch = {std::size_t(args[2].toDouble() * RATE), std::size_t(args[3].toDouble() * RATE)};
    print_measures(measure(clean.samples, treated.samples, stretch));
    return 0;
}

int treat_main(const QStringList& args) {
    QString chain = args[0];
    for (const auto& [name, c] : program_presets())
        if (QString::fromStdString(name) == args[0])
            chain = c;
    const Audio in = read_audio(args[1].toStdString());
    const QString work = QDir::tempPath();
    write_wav(args[2].toStdString(), program_treat(work, chain, in.samples));
    std::printf("%s\n", qPrintable(chain));
    return 0;
}

int bench_main(const QString& scratch) {
    const QString work = scratch + QStringLiteral("/quality");
    QDir().mkpath(work);
    const std::vector<Take> takes = make_material(work.toStdString() + "/material");
    const std::vector<Treatment> list = treatments();
    std::printf(
        "quality: %zu takes of Brazilian Portuguese speech at %d Hz, each against its clean "
        "speech\n",
        takes.size(), RATE);
    // results[condition][voice][treatment]
    std::map<std::string, std::map<std::string, std::map<std::string, Measures>>> results;
    std::map<std::string, Measures> clean_of;
    std::vector<std::string> skipped;
    for (const std::string& condition : conditions()) {
        for (const Take& take : takes) {
            if (take.condition != condition)
                continue;
            const Signal clean = read_audio(take.clean).samples;
            const Signal input = read_audio(take.file).samples;
            std::optional<std::pair<std::size_t, std::size_t>> stretch;
            if (take.quiet.second > take.quiet.first)
                stretch = take.quiet;
            std::printf("\n%s, voz %s\n", condition.c_str(), take.voice.c_str());
            print_header();
            for (const Treatment& t : list) {
                const std::optional<Signal> out = t.run(take, input, work);
                if (!out) {
                    if (std::find(skipped.begin(), skipped.end(), t.name) == skipped.end())
                        skipped.push_back(t.name);
                    continue;
                }
                const Measures m = measure(clean, *out, stretch);
                print_row(t.name, m);
                std::fflush(stdout);
                results[condition][take.voice][t.name] = m;
            }
        }
    }
    for (const std::string& s : skipped)
        std::printf("\n(%s: not in this build, skipped)\n", s.c_str());
    (void)clean_of;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    try {
        if (args.size() == 2 && args[0] == QStringLiteral("make")) {
            for (const Take& t : make_material(args[1].toStdString()))
                std::printf("%s\n", t.file.c_str());
            return 0;
        }
        if ((args.size() == 3 || args.size() == 5) && args[0] == QStringLiteral("measure"))
            return measure_main(args.mid(1));
        if (args.size() == 4 && args[0] == QStringLiteral("treat"))
            return treat_main(args.mid(1));
        if (args.size() == 1)
            return bench_main(args[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_quality: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: bench_quality <scratch folder> | make <folder> | measure <clean> "
                         "<treated> [<from s> <to s>] | treat <preset or chain> <in> <out.wav>\n");
    return 2;
}
