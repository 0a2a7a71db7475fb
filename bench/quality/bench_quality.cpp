// The quality bench: every treatment a beginner can pick, on speech in the conditions beginners
// record in, measured against the clean speech, then the quality targets.
//
// Usage: bench_quality <scratch folder>              the whole bench (VESK_QUALITY_CHAIN: a chain
//                                                    tried as "Automático" on every take)
//        bench_quality check                         the measures on signals of known figures
//        bench_quality make <folder>                 writes the material and material.txt
//        bench_quality measure <clean> <treated> [<from s> <to s>]
//                                                    every measure (the stretch: its loudness gap)
//        bench_quality treat <preset or chain> <in> <out.wav>
//                                                    a preset's name (Automático too) or an
//                                                    ffmpeg chain, through the program's
//                                                    treatment; prints the chain

#include "material.h"
#include "measures.h"

#include "audio/analysis.h"
#include "dialogs/effects_dialog.h"
#include "project/project.h"
#include "audio/treatment.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

using namespace vesk;
using namespace vesk::quality;

namespace {

// Handed to process_audio as its flag for every treated take. Being const and false for good, it
// can be shared by the four worker threads without a lock.
const std::atomic<bool> NEVER{false};

// A treatment a user can pick, and how to run it on a take; nullopt when it cannot run here.
struct Treatment {
    // The key under which run_take stores the measures, so two treatments must not share a name.
    // The targets look up "untreated", "sox noisered" and "Automático" by these exact spellings.
    std::string name;
    // Also steers the targets: true puts a treatment in the lag and length row, false makes it
    // (unless it is "untreated") one of the alternatives whose ESTOI has to be matched.
    bool program = false; // one of the program's own chains
    // Called from four threads at once on the same object, so a callable may hold only data it
    // does not change, and its files belong under `work`, which is a different folder for each
    // worker.
    std::function<std::optional<Signal>(const Take&, const Signal&, const QString& work)> run;
};

// The chain for the take in a project: its file, state, the take's track and its length.
using ChainFor = std::function<std::optional<QString>(
    const QString& path, const ProjectState&, const std::string& track, std::int64_t frames)>;

// Treats `input` as the program does: a project holding it as a mono take, then the chain
// `chain_for` gives through process_audio over the whole of it; the result's two channels
// averaged. Nothing when there is no chain.
std::optional<Signal> program_treat(const QString& work, const ChainFor& chain_for,
                                    const Signal& input) {
    const QString path = work + QStringLiteral("/treat.vesk");
    // A project left at this path by an earlier call must not be mixed with the new one. The -wal
    // and -shm files are the ones SQLite keeps beside a database, and have to go with it.
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
    const auto frames = std::int64_t(input.size());
    ProjectState state;
    std::string track;
    {
        // This scope ends before the chain is chosen or applied: both steps get the path and the
        // state, not this object, so the audio and the clip have to be saved and the project
        // closed first.
        Project project(path, RATE);
        const std::string source = project.create_source(1);
        // Stores the take in blocks of a tenth of a second, the last one shorter: 0.25 s goes in
        // as 0.1, 0.1 and 0.05 s. An empty take appends nothing.
        for (std::int64_t at = 0; at < frames; at += RATE / 10) {
            const std::int64_t n = std::min<std::int64_t>(RATE / 10, frames - at);
            AudioBuffer block(n, 1);
            std::copy(input.begin() + at, input.begin() + at + n, block.samples.begin());
            project.append_block(source, block);
        }
        // Relies on a newly created project already having a track; the clip goes on the first
        // one, and its id is what the analysis and the treatment are pointed at.
        track = project.doc().track(0).id();
        project.doc().clips().add(make_clip(source, track, 0, frames, QStringLiteral("Fala")));
        project.save();
        // Taken after the clip is added: an earlier state would describe a track without the take
        // on it.
        state = project.state();
        project.close();
    }
    const std::optional<QString> chain = chain_for(path, state, track, frames);
    if (!chain)
        return std::nullopt;
    // The length is the one the treatment reports, not the input's, so a chain that adds or drops
    // samples shows up later as a length difference instead of being trimmed away here.
    const auto [id, length] = process_audio(path, state, 0, frames, track, *chain, NEVER, {});
    Signal out(static_cast<std::size_t>(length));
    {
        // The result is a new source inside the same project, so the project is opened once more
        // to read it, and its files can be deleted only after that.
        Project project(path);
        const AudioBuffer audio = project.read_source(id, 0, length);
        for (std::int64_t i = 0; i < length; ++i) {
            double sum = 0;
            for (int c = 0; c < audio.channels; ++c)
                sum += audio.at(i, c);
            // The average keeps the level of a voice that is equal in both channels: 0.3 and 0.3
            // give 0.3, where a plain sum would give 0.6 and shift every level by 6 dB.
            out[std::size_t(i)] = float(sum / audio.channels);
        }
        project.close();
    }
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
    return out;
}

// Runs a program to its end, with no time limit. Failing to start, crashing and a non-zero exit
// code all throw, so a tool that is not installed stops the bench with an error and is not listed
// as skipped. The merged channels put the tool's own error text in the message.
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
    // The names are fixed, so two treatments must not use the same `work` folder at the same time.
    // `body` has to leave its result at `out`, in a form read_audio can open.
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
    // Walks the frames run by run and keeps the longest run of pause frames. With pauses at frames
    // 0-1 and 3-5, the first run sets best 0, length 2, and the second replaces it with best 3,
    // length 3. On a tie the earlier run stays; without any pause the result is {0, 0}.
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
        // Frame g is either past the end or not a pause, so the search can resume after it. This
        // step also moves the scan on when f itself is speech and the run is empty.
        f = g + 1;
    }
    // Turns frame numbers into seconds, the unit sox's trim takes. The pair is start and length,
    // not start and end.
    const double frame = double(SpeechMap::FRAME) / RATE;
    return {double(best) * frame, double(best_length) * frame};
}

// The program's presets, as the dialog builds their chains: name and chain.
std::vector<std::pair<std::string, QString>> program_presets() {
    // A widget, so it needs the QApplication made in main and has to be built on the main thread.
    // That is why the chains are collected as plain strings before any worker starts.
    EffectsDialog dialog(60);
    std::vector<std::pair<std::string, QString>> out;
    for (int i = 0; i < dialog.preset()->count(); ++i) {
        const QString name = dialog.preset()->itemText(i);
        // The automatic entry has no single chain, as it depends on the take, so treatments() adds
        // it separately. Matching only the start of its name avoids depending on the accented
        // letter.
        if (name == QStringLiteral("Personalizado") || name.startsWith(QStringLiteral("Autom")))
            continue;
        // Must come before filters(), which gives the chain for what the dialog currently shows;
        // in the other order each name would be paired with the previous preset's chain.
        dialog.preset()->setCurrentIndex(i);
        out.emplace_back(name.toStdString(), dialog.filters());
    }
    return out;
}

// The automatic treatment's chain for frames [0, frames) of `track`: the chain the program
// builds after listening to the take. VESK_QUALITY_CHAIN, when set, is one fixed chain tried in
// its place on every take.
std::optional<QString> automatic_chain(const QString& path, const ProjectState& state,
                                       const std::string& track, std::int64_t frames) {
    // A variable set to nothing counts as unset. When a chain is given, the take is not analysed
    // at all, and the results still appear under "Automático".
    const QString tried = qEnvironmentVariable("VESK_QUALITY_CHAIN");
    if (!tried.isEmpty())
        return tried;
    const std::atomic<bool> never{false};
    // Listens to the same frames, [0, frames), that program_treat then passes to process_audio, so
    // the plan is made from exactly the audio it is applied to.
    return plan_treatment(analyse_voice(path, state, 0, frames, track, never, {})).chain;
}

// Wraps a chain that does not depend on the take as a ChainFor. The string is captured by value
// because the returned function outlives this call.
ChainFor fixed_chain(const QString& chain) {
    return [chain](const QString&, const ProjectState&, const std::string&, std::int64_t) {
        return std::optional(chain);
    };
}

// The order matters twice: it is the order of the rows in each table, and the first program
// treatment that ran stands in as the targets' subject when "Automático" did not.
std::vector<Treatment> treatments() {
    std::vector<Treatment> out;
    out.push_back({"untreated", false,
                   [](const Take&, const Signal& x, const QString&) { return std::optional(x); }});
    for (const auto& [name, chain] : program_presets())
        out.push_back({name, true, [chain](const Take&, const Signal& x, const QString& work) {
                           return program_treat(work, fixed_chain(chain), x);
                       }});
    out.push_back({"Automático", true, [](const Take&, const Signal& x, const QString& work) {
                       return program_treat(work, automatic_chain, x);
                   }});
    out.push_back(
        {"sox noisered", false, [](const Take& take, const Signal& x, const QString& work) {
             // The pause is looked for in the clean speech, where noise cannot hide it, and its
             // times are then used on the noisy take. This holds only while the two files are
             // aligned in time.
             const auto [at, length] = longest_pause(read_audio(take.clean).samples);
             return std::optional(tool_treat(work, x, [&](const QString& in, const QString& o) {
                 const QString profile = work + QStringLiteral("/noise.prof");
                 // First pass: -n discards the audio, and only the noise profile of the chosen
                 // pause is written. The second pass reads that file, so the order is fixed and
                 // the profile is deleted last.
                 run(QStringLiteral("sox"),
                     {in, QStringLiteral("-n"), QStringLiteral("trim"), QString::number(at),
                      QString::number(length), QStringLiteral("noiseprof"), profile});
                 run(QStringLiteral("sox"), {in, QStringLiteral("-e"), QStringLiteral("float"), o,
                                             QStringLiteral("noisered"), profile});
                 QFile::remove(profile);
             }));
         }});
    // Makes a Treatment's run function from an ffmpeg filter, holding the string by value since it
    // is called long after this function returns.
    const auto ffmpeg_filter = [](const QString& filter) {
        return [filter](const Take&, const Signal& x, const QString& work) {
            return std::optional(tool_treat(work, x, [&](const QString& in, const QString& o) {
                // -nostdin keeps ffmpeg from reading the terminal while several copies run at
                // once, and -y lets it overwrite without asking. -ar is needed because a filter
                // may change the rate: loudnorm can output 192 kHz, which would not line up with
                // the clean speech sample by sample.
                run(QStringLiteral("ffmpeg"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"),
                     QStringLiteral("-y"), QStringLiteral("-i"), in, QStringLiteral("-af"), filter,
                     QStringLiteral("-ar"), QString::number(RATE), QStringLiteral("-c:a"),
                     QStringLiteral("pcm_f32le"), o});
            }));
        };
    };
    out.push_back({"ffmpeg afftdn", false, ffmpeg_filter(QStringLiteral("afftdn"))});
    // Given the same loudness and peak limits, -16 LUFS and -1.5 dBTP, that the targets ask of the
    // program, so the two are compared on equal terms.
    out.push_back({"loudnorm", false, ffmpeg_filter(QStringLiteral("loudnorm=I=-16:TP=-1.5"))});
    return out;
}

std::string fixed(double v, int decimals) {
    // Levels at or below -199 stand for silence, as does any value that is not finite, so NaN
    // prints as "-inf" too. For example, -200 gives "-inf", and -35.96 with one decimal gives
    // "-36.0".
    if (!std::isfinite(v) || v <= -199)
        return "-inf";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The hum series a take is about: 50 Hz for the 50 Hz hum, 60 Hz otherwise.
int series(const std::string& condition) {
    // An index into Measures::hum and hum_contrast, where 0 is the 50 Hz series and 1 the 60 Hz
    // one. Takes without any hum also get 1, so their hum columns show the 60 Hz lines.
    return condition == "zumbido50" ? 0 : 1;
}

void print_header() {
    // The column widths have to match those in print_row, whose name column is 16 characters wide.
    std::printf("  %-16s %6s %5s %5s %6s %7s %7s %7s %7s %6s %6s %6s %5s %6s %6s\n", "", "ESTOI",
                "lag", "len", "SI-SDR", "pause", "p/act", "kurt", "hum", "contr", "4-10k", "LUFS",
                "LRA", "TP", "gap");
}

void print_row(const std::string& name, const Measures& m, int hum_series) {
    const std::vector<double>& lines = m.hum[hum_series];
    // The strongest line of the series; with no lines, -200 makes fixed() print "-inf".
    const double hum = lines.empty() ? -200 : *std::max_element(lines.begin(), lines.end());
    // Names are UTF-8: padded by characters, not bytes.
    std::string padded = name;
    std::size_t chars = 0;
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx, and are not counted.
    // "Automático" is 11 bytes but 10 characters, so it gets 6 spaces; printf's own padding counts
    // bytes and would add only 5, shifting the row.
    for (unsigned char c : name)
        chars += (c & 0xC0) != 0x80;
    padded.append(chars < 16 ? 16 - chars : 0, ' ');
    std::printf("  %s %6.3f %5ld %5ld %6s %7s %7s %7s %7s %6s %6s %6s %5s %6s %6s\n",
                padded.c_str(), m.estoi, m.lag, m.length_difference, fixed(m.si_sdr, 1).c_str(),
                fixed(m.pause_db, 1).c_str(), fixed(m.pause_relative, 1).c_str(),
                m.pause_kurtosis > 0 ? fixed(m.pause_kurtosis, 0).c_str() : "-",
                fixed(hum, 1).c_str(), fixed(m.hum_contrast[hum_series], 1).c_str(),
                fixed(m.sibilance, 1).c_str(), fixed(m.integrated, 1).c_str(),
                fixed(m.range, 1).c_str(), fixed(m.true_peak, 1).c_str(),
                m.stretch_gap ? fixed(*m.stretch_gap, 1).c_str() : "");
}

void print_measures(const Measures& m) {
    std::printf("lag                 %ld samples (peak at %.2f)\n", m.lag, m.lag_fraction);
    std::printf("length difference   %ld samples\n", m.length_difference);
    std::printf("ESTOI               %.4f\n", m.estoi);
    std::printf("SI-SDR              %.2f dB\n", m.si_sdr);
    std::printf("active level        %s dBFS\n", fixed(m.active_db, 2).c_str());
    std::printf("pause floor         %s dBFS RMS, %s dB against the active level\n",
                fixed(m.pause_db, 2).c_str(), fixed(m.pause_relative, 2).c_str());
    std::printf("pause kurtosis      %.1f (steady noise 9)\n", m.pause_kurtosis);
    for (int i = 0; i < 2; ++i) {
        std::printf("hum lines %d Hz     ", i ? 60 : 50);
        for (double h : m.hum[i])
            std::printf(" %s", fixed(h, 1).c_str());
        std::printf(" dBFS, %.1f dB over their neighbourhood\n", m.hum_contrast[i]);
    }
    std::printf("stronger hum series %d Hz\n", m.hum_base);
    std::printf("4-10 kHz share      %.2f dB against 1-4 kHz\n", m.sibilance);
    std::printf("integrated          %.2f LUFS\n", m.integrated);
    std::printf("loudness range      %.2f LU\n", m.range);
    std::printf("true peak           %.2f dBTP\n", m.true_peak);
    if (m.stretch_gap)
        std::printf("stretch gap         %.2f LU\n", *m.stretch_gap);
}

// The instruments on signals whose figures are known, before they measure anything else: a
// wrong measure would make every table mislead. Prints a row for each; false when one is off.
bool check_instruments() {
    // A fixed seed, so repeated runs of one build test the same signals. Each call to noise()
    // continues the one sequence, which makes the noises independent of each other; adding or
    // moving a call changes the samples of those after it.
    std::mt19937 engine(5);
    std::normal_distribution<double> gauss;
    const auto noise = [&](std::size_t n, double rms) {
        Signal out(n);
        for (float& v : out)
            v = float(gauss(engine) * rms);
        return out;
    };
    // Speech-like: 1.5 s bursts of noise under a slow envelope, 0.8 s of silence between them.
    Signal speech;
    // Nine bursts with their silences make 9 x 2.3 = 20.7 s. The squared sine fades each burst in
    // and out, and the 4 Hz factor swings the level between 0.2 and 1.8, since ESTOI compares how
    // envelopes move. At 0.375 s, a quarter of the burst, the gain is 0.5 x 1.
    for (int burst = 0; burst < 9; ++burst) {
        const Signal b = noise(RATE * 3 / 2, 0.1);
        for (std::size_t i = 0; i < b.size(); ++i)
            speech.push_back(
                float(b[i] * std::pow(std::sin(3.14159265 * double(i) / double(b.size())), 2) *
                      (1 + 0.8 * std::sin(2 * 3.14159265 * 4 * double(i) / RATE))));
        speech.insert(speech.end(), RATE * 8 / 10, 0.0f);
    }
    // Adds b to a copy of a. b must be at least as long as a, as only a's length is checked.
    const auto mixed = [](Signal a, const Signal& b) {
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] += b[i];
        return a;
    };
    int bad = 0;
    const auto row = [&bad](const char* what, double got, double want, double tolerance) {
        // A tolerance of 0 asks for the exact figure, as the lag rows do. A NaN compares false and
        // is therefore reported as wrong.
        const bool ok = std::abs(got - want) <= tolerance;
        bad += !ok;
        std::printf("  %-52s %9.3f (expected %.3f +- %.3f) %s\n", what, got, want, tolerance,
                    ok ? "ok" : "WRONG");
    };
    // Fixes the sign of the lag for all the tables: positive when the second signal comes late,
    // negative when it comes early.
    Signal late(1234, 0.0f);
    late.insert(late.end(), speech.begin(), speech.end());
    row("lag of a copy 1234 samples late", double(find_lag(speech, late)), 1234, 0);
    row("lag of a copy 300 samples early",
        double(find_lag(speech, Signal(speech.begin() + 300, speech.end()))), -300, 0);
    row("ESTOI of the signal itself", estoi(speech, speech, RATE), 1, 1e-6);
    // Taken over the whole signal, silences included. Noise at rms / sqrt(10) has a tenth of the
    // signal's power, which is 10 dB SNR, and noise at rms has 0 dB.
    const double rms = std::sqrt(mean_square(speech, 0, speech.size()));
    const double at10 =
        estoi(speech, mixed(speech, noise(speech.size(), rms / std::sqrt(10.0))), RATE);
    const double at0 = estoi(speech, mixed(speech, noise(speech.size(), rms)), RATE);
    // No exact figure is known here, only the direction, so the row turns a yes or no into 1 or 0.
    // The score must drop by more than 0.05 between the two noise levels.
    row("ESTOI falls with the noise (10 dB minus 0 dB SNR, > 0)", at10 - at0 > 0.05 ? 1 : 0, 1, 0);
    Signal half = speech;
    for (float& v : half)
        v *= 0.5f;
    // The signal is at 0.5 rms and the noise at 0.05 rms, a ratio of 10, hence 20 dB. Halving the
    // level must not count as distortion, which is what sets this measure apart from a plain
    // signal-to-noise ratio.
    row("SI-SDR of half the signal with noise 20 dB below",
        si_sdr(speech, mixed(half, noise(speech.size(), 0.05 * rms))), 20, 0.3);
    Signal hum(speech.size());
    // -36 dBFS is the sine's peak, an amplitude of about 0.0158; its RMS is 3 dB lower. The row
    // below thus also settles that hum lines are given as peak amplitudes, whereas the noise floor
    // is given as RMS.
    for (std::size_t i = 0; i < hum.size(); ++i)
        hum[i] = float(std::pow(10, -36 / 20.0) *
                       std::sin(2 * 3.14159265358979 * 60 * double(i) / RATE));
    const Signal floor = noise(speech.size(), std::pow(10, -50 / 20.0));
    const Measures m = measure(speech, mixed(mixed(speech, hum), floor));
    row("60 Hz line at -36 dBFS", m.hum[1][0], -36, 0.2);
    const Measures quiet = measure(speech, mixed(speech, floor));
    row("pause floor of noise at -50 dBFS RMS", quiet.pause_db, -50, 0.3);
    // The power of steady Gaussian noise in a time-frequency cell follows an exponential
    // distribution, whose kurtosis is 9. Isolated leftover tones push the figure well above that.
    row("pause kurtosis of steady noise", quiet.pause_kurtosis, 9, 1);
    Signal sine(std::size_t(RATE) * 20);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = float(0.1 * std::sin(2 * 3.14159265358979 * 1000 * double(i) / RATE));
    const Measures tone = measure(sine, sine);
    // A sine with a peak of -20 dBFS in one channel reads about -23 LUFS; the same sine in the
    // second channel doubles the power and adds 3 dB, giving -20.
    row("loudness of a 1 kHz sine at -20 dBFS in both channels", tone.integrated, -20, 0.1);
    row("its loudness range", tone.range, 0, 0.1);
    row("its true peak", tone.true_peak, -20, 0.1);
    // White noise has equal power per hertz, so the 6 kHz from 4 to 10 kHz hold twice the power of
    // the 3 kHz from 1 to 4 kHz: 10 log10(2), about 3.01 dB.
    row("4-10 kHz against 1-4 kHz of white noise",
        measure(speech, noise(speech.size(), 0.1)).sibilance, 10 * std::log10(2.0), 0.2);
    return bad == 0;
}

int measure_main(const QStringList& args) {
    const Audio clean = read_audio(args[0].toStdString());
    const Audio treated = read_audio(args[1].toStdString());
    // The measures work on samples at RATE, and nothing here resamples, so a file at another rate
    // is refused with the same exit code as wrong usage.
    if (clean.rate != RATE || treated.rate != RATE) {
        std::fprintf(stderr, "both files must be at %d Hz\n", RATE);
        return 2;
    }
    std::optional<std::pair<std::size_t, std::size_t>> stretch;
    // Seconds become sample positions, so from 1.5 to 4 covers 2.5 x RATE samples. Without the two
    // times, no stretch gap is measured or printed.
    if (args.size() == 4)
        stretch = {std::size_t(args[2].toDouble() * RATE), std::size_t(args[3].toDouble() * RATE)};
    print_measures(measure(clean.samples, treated.samples, stretch));
    return 0;
}

int treat_main(const QStringList& args) {
    // The argument is taken as an ffmpeg chain unless it equals a preset's name, in which case
    // that preset's chain replaces it. A misspelled name is therefore passed on as a chain.
    QString chain = args[0];
    for (const auto& [name, c] : program_presets())
        if (QString::fromStdString(name) == args[0])
            chain = c;
    const Audio in = read_audio(args[1].toStdString());
    const QTemporaryDir work;
    // "Automático" listens to the take first, as the program does; the chain it chose is printed.
    const bool automatic = args[0] == QStringLiteral("Automático");
    // Picks the automatic chain and also copies it into `chain`, captured by reference, so that
    // the line printed at the end is the chain applied and not the word "Automático". The printing
    // has to stay after the treatment.
    const ChainFor chosen = [&](const QString& path, const ProjectState& state,
                                const std::string& track, std::int64_t frames) {
        const std::optional<QString> c = automatic_chain(path, state, track, frames);
        chain = c.value_or(QString());
        return c;
    };
    write_wav(args[2].toStdString(),
              *program_treat(work.path(), automatic ? chosen : fixed_chain(chain), in.samples));
    std::printf("%s\n", qPrintable(chain));
    return 0;
}

// One take through every treatment: the measures of each that ran.
using Results = std::map<std::string, Measures>;

Results run_take(const Take& take, const std::vector<Treatment>& list, const QString& work) {
    const Signal clean = read_audio(take.clean).samples;
    const Signal input = read_audio(take.file).samples;
    std::optional<std::pair<std::size_t, std::size_t>> stretch;
    // Equal or reversed bounds mean the take has no quieter sentence; the gap then stays empty and
    // its column blank.
    if (take.quiet.second > take.quiet.first)
        stretch = take.quiet;
    Results out;
    // A treatment that returns nothing gets no entry at all. The tables and the targets test for
    // that missing name instead of for a special value.
    for (const Treatment& t : list)
        if (const std::optional<Signal> treated = t.run(take, input, work)) {
            Measures m = measure(clean, *treated, stretch);
            // The lag against the take itself, not the clean speech, is the delay the treatment
            // added. Only the fractional figure written to chain_lag is kept; the whole-sample
            // result is ignored.
            find_lag(input, *treated, &m.chain_lag);
            out[t.name] = m;
        }
    return out;
}

// A target's row: what it asks, the worst figure found, and whether it holds.
struct Targets {
    int met = 0, total = 0;
    void row(const std::string& what, const std::string& worst, bool ok) {
        ++total;
        met += ok;
        std::printf("  %-74s %-24s %s\n", what.c_str(), worst.c_str(), ok ? "met" : "NOT met");
    }
};

bool noisy(const std::string& c) {
    // rfind with position 0 can match only at the start, so this is a "begins with" test:
    // "ruido20" and "ruido10" both pass.
    return c.rfind("ruido", 0) == 0;
}
bool humming(const std::string& c) {
    return c.rfind("zumbido", 0) == 0;
}

int bench_main(const QString& scratch) {
    const QString work = scratch + QStringLiteral("/quality");
    QDir().mkpath(work);
    std::printf("the measures on known signals:\n");
    // Stops before the material is made: with an instrument off, none of the later figures would
    // mean anything.
    if (!check_instruments())
        return 1;
    const std::vector<Take> takes = make_material(work.toStdString() + "/material");
    const std::vector<Treatment> list = treatments();
    std::printf("quality: %zu takes of espeak-ng pt-br speech at %d Hz (two voices, 106 s each), "
                "each against its clean speech\n",
                takes.size(), RATE);
    std::printf("  ESTOI and SI-SDR after the output's lag is undone; pause: dBFS RMS where the "
                "clean speech is silent\n  (100 ms away from any frame within 40 dB of its "
                "loudest), p/act: that against the active level (mean\n  power of those frames); "
                "kurt: kurtosis of the pauses' time-frequency power; hum: strongest line of\n  the "
                "take's series (60 Hz, 50 Hz for zumbido50) in dBFS, contr: the lines over their "
                "neighbourhood;\n  4-10k: against 1-4 kHz; LUFS, LRA, TP: the take in both "
                "channels; gap: the quieter sentence's loudness\n  against the rest\n");

    // Four takes at a time, each in a folder of its own.
    std::vector<Results> results(takes.size());
    // Hands out the takes: next++ gives every index to one worker only, and whoever finishes first
    // gets the next. A worker leaves its loop when its index reaches the number of takes.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    std::exception_ptr failure;
    std::mutex failure_mutex;
    for (int w = 0; w < 4; ++w) {
        const QString folder = work + QStringLiteral("/worker") + QString::number(w);
        QDir().mkpath(folder);
        // `folder` is captured by value because it is gone at the end of each turn of the loop,
        // while the thread goes on using it.
        workers.emplace_back([&, folder] {
            for (std::size_t i; (i = next++) < takes.size();) {
                try {
                    // No lock is needed: the vector has its full size before the threads start,
                    // and each index belongs to one worker.
                    results[i] = run_take(takes[i], list, folder);
                } catch (...) {
                    // An exception leaving a thread's function would end the whole program, so it
                    // is kept for the main thread to throw again. The worker goes on with the next
                    // take, and if several fail the last one stored is reported.
                    const std::lock_guard lock(failure_mutex);
                    failure = std::current_exception();
                }
            }
        });
    }
    // Joining first is what makes it correct to read `failure` and `results` below without the
    // lock.
    for (std::thread& t : workers)
        t.join();
    if (failure)
        std::rethrow_exception(failure);

    // Holds pointers into `results`, so that vector must not grow or shrink from here on.
    std::map<std::string, std::map<std::string, const Results*>> by; // [condition][voice]
    for (std::size_t i = 0; i < takes.size(); ++i)
        by[takes[i].condition][takes[i].voice] = &results[i];
    std::vector<std::string> skipped;
    // Judged by the first take alone: a treatment that ran there is expected to have run on the
    // others too.
    for (const Treatment& t : list)
        if (!results.front().count(t.name))
            skipped.push_back(t.name);
    // Follows the order conditions() gives, as the map itself would sort them by name.
    for (const std::string& condition : conditions())
        for (const auto& [voice, r] : by[condition]) {
            std::printf("\n%s, voice %s\n", condition.c_str(), voice.c_str());
            print_header();
            for (const Treatment& t : list)
                if (r->count(t.name))
                    print_row(t.name, r->at(t.name), series(condition));
        }
    for (const std::string& s : skipped)
        std::printf("\n(%s: not in this build, skipped)\n", s.c_str());

    // The targets are the automatic treatment's; until there is one, the first preset stands
    // in, so that the rows say how far today's choice is.
    std::string subject = "Automático";
    if (!results.front().count(subject))
        for (const Treatment& t : list)
            if (t.program && results.front().count(t.name)) {
                subject = t.name;
                break;
            }
    std::printf("\nquality targets, for %s%s:\n", subject.c_str(),
                subject == "Automático" ? "" : " (the first preset; no Automático yet)");
    Targets targets;
    const auto figure = [](double v, int decimals) { return fixed(v, decimals); };
    {
        double worst = 1e9;
        // Adds 0.005 on the clean takes, where untreated speech is already at the top of the
        // scale. Untreated 1.000 against 0.996 leaves a margin of +0.001 and passes; on any other
        // condition the same drop fails.
        for (const auto& [condition, voices] : by)
            for (const auto& [voice, r] : voices)
                worst = std::min(worst, r->at(subject).estoi - r->at("untreated").estoi +
                                            (condition == "limpa" ? 0.005 : 0));
        targets.row("ESTOI never below untreated (within 0.005 on clean speech)",
                    "margin " + figure(worst, 3), worst >= 0);
    }
    {
        double worst = 1e9;
        for (const auto& [condition, voices] : by)
            if (noisy(condition) || humming(condition))
                for (const auto& [voice, r] : voices) {
                    // The best alternative is picked take by take, so the subject has to match
                    // whichever outside tool does best on each one, not one tool throughout.
                    double best = -1;
                    for (const Treatment& t : list)
                        if (!t.program && t.name != "untreated" && r->count(t.name))
                            best = std::max(best, r->at(t.name).estoi);
                    worst = std::min(worst, r->at(subject).estoi - best);
                }
        targets.row("ESTOI at least the best alternative's, noisy and hum takes",
                    "margin " + figure(worst, 3), worst >= 0);
    }
    {
        double worst = 1e9, kurtosis = 0, sox = 0;
        for (const std::string condition : {"ruido20", "ruido10"})
            for (const auto& [voice, r] : by[condition]) {
                // Both figures are relative to the active level, so merely turning the take down
                // gains nothing. A pause at -20 dB untreated and -33 dB treated has fallen by 13
                // dB.
                worst = std::min(worst,
                                 r->at("untreated").pause_relative - r->at(subject).pause_relative);
                kurtosis = std::max(kurtosis, r->at(subject).pause_kurtosis);
                if (r->count("sox noisered"))
                    sox = std::max(sox, r->at("sox noisered").pause_kurtosis);
            }
        targets.row("pause noise against the active level falls >= 10 dB, SNR 20 and 10",
                    "least " + figure(worst, 1) + " dB", worst >= 10);
        targets.row("no musical noise: pause kurtosis < 50, SNR 20 and 10 (sox noisered " +
                        figure(sox, 0) + ")",
                    "most " + figure(kurtosis, 0), kurtosis < 50);
    }
    {
        double worst = 1e9;
        for (const std::string condition : {"zumbido60", "zumbido50"})
            for (const auto& [voice, r] : by[condition]) {
                const Measures &u = r->at("untreated"), &s = r->at(subject);
                const int i = series(condition);
                // Each line is set against its own take's speech level, so gain cancels out. A
                // line at -36 with speech at -20 is 16 below; treated, -60 with speech at -16 is
                // 44 below, a fall of 28 dB. The treated take must report the same lines in the
                // same order.
                for (std::size_t k = 0; k < u.hum[i].size(); ++k)
                    worst =
                        std::min(worst, (u.hum[i][k] - u.active_db) - (s.hum[i][k] - s.active_db));
            }
        targets.row("every hum line falls >= 25 dB against the speech",
                    "least " + figure(worst, 1) + " dB", worst >= 25);
    }
    {
        double worst = 1e9;
        for (const auto& [condition, voices] : by)
            if (!humming(condition))
                for (const auto& [voice, r] : voices)
                    for (int i = 0; i < 2; ++i)
                        worst = std::min(worst, r->at(subject).hum_contrast[i] -
                                                    r->at("untreated").hum_contrast[i]);
        targets.row("nothing notched without hum: mains lines' contrast down <= 6 dB",
                    "most " + figure(-worst, 1) + " dB", worst >= -6);
    }
    {
        double far = 0, peak = -200;
        for (const auto& [condition, voices] : by)
            for (const auto& [voice, r] : voices) {
                // Adding 16 gives the distance from -16 LUFS, on either side: -15.4 is 0.6 away.
                far = std::max(far, std::abs(r->at(subject).integrated + 16));
                peak = std::max(peak, r->at(subject).true_peak);
            }
        targets.row("every output at -16 +- 1 LUFS", "farthest " + figure(far, 1) + " LU",
                    far <= 1);
        targets.row("every true peak at most -1.5 dBTP", "highest " + figure(peak, 1) + " dBTP",
                    peak <= -1.5);
    }
    {
        double ratio = 0;
        for (const auto& [voice, r] : by["uma_baixa"])
            ratio = std::max(ratio, std::abs(*r->at(subject).stretch_gap) /
                                        std::abs(*r->at("untreated").stretch_gap));
        targets.row("the quieter sentence's gap at most half of what it was",
                    "worst " + figure(ratio, 2) + " of it", ratio <= 0.5);
    }
    {
        bool toward = true;
        double moved = 1e9;
        for (const auto& [voice, r] : by["brilhante"]) {
            // The reference is the same voice's clean take, since voices differ in their own
            // share. With -6 dB clean, -1 untreated and -4 treated, the distance goes from 5 to 2,
            // which is 3 dB closer. Overshooting is accepted as long as it ends nearer.
            const double clean = by["limpa"][voice]->at("untreated").sibilance;
            const double before = std::abs(r->at("untreated").sibilance - clean),
                         after = std::abs(r->at(subject).sibilance - clean);
            moved = std::min(moved, before - after);
            toward = toward && after < before;
        }
        targets.row("the bright take's 4-10 kHz share moves toward the clean one",
                    "least " + figure(moved, 1) + " dB closer", toward);
    }
    {
        // Minimum-phase filters (the high-pass, the equalisers) move the correlation's peak by a
        // fraction of a sample without delaying anything: within a sample is aligned.
        double lag = 0;
        long length = 0;
        for (const auto& [condition, voices] : by)
            for (const auto& [voice, r] : voices)
                for (const Treatment& t : list)
                    if (t.program && r->count(t.name)) {
                        const Measures& m = r->at(t.name);
                        // Compares magnitudes but keeps the signed figure, so the row still tells
                        // whether the worst chain was late or early. Every chain of the program is
                        // covered here, not only the subject.
                        if (std::abs(m.chain_lag) > std::abs(lag))
                            lag = m.chain_lag;
                        if (std::abs(m.length_difference) > std::abs(length))
                            length = m.length_difference;
                    }
        targets.row("lag 0 (within a sample) and the exact length, every chain of the program",
                    "lag " + figure(lag, 2) + ", length " + std::to_string(length),
                    std::abs(lag) < 1 && length == 0);
    }
    std::printf("  (speed and memory of the treatment: bench_treatment)\n");
    std::printf("quality targets: %d/%d met\n", targets.met, targets.total);
    // Missed targets do not change the exit code: only a failed instrument check or an exception
    // makes the whole bench return 1.
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Needed even though no window is shown: the presets are read from a dialog, and Qt allows
    // widgets only once a QApplication exists.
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
        // Has to come before the one-argument case below, which would otherwise take "check" for
        // the name of a scratch folder.
        if (args.size() == 1 && args[0] == QStringLiteral("check"))
            return check_instruments() ? 0 : 1;
        if (args.size() == 4 && args[0] == QStringLiteral("treat"))
            return treat_main(args.mid(1));
        if (args.size() == 1)
            return bench_main(args[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_quality: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: bench_quality <scratch folder> | check | make <folder> | measure <clean> "
                 "<treated> [<from s> <to s>] | treat <preset or chain> <in> <out.wav>\n");
    return 2;
}
