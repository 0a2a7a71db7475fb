// The voice treatment and the silence analysis run from the window must cost little more than
// the work underneath alone (the treatment, on every core, well under its passes run serially),
// and the review of thousands of silences must open at once.
//
// With `--accuracy [lead-in seconds]` after the scratch folder it measures instead how far the
// treatment's first pass in segments is from the same pass run whole, over the hour, for every
// preset and every effect of the dialog alone.
#include "bench_ffmpeg_speech.h"
#include "harness.h"

#include "audio/segments.h"
#include "audio/treatment.h"
#include "dialogs/effects_dialog.h"
#include "dialogs/silence_review.h"
#include "project/project.h"
#include "style/theme.h"
#include "window/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace vesk;

namespace {

// The dialog's "Tipo de gravação" items.
constexpr int AUTOMATIC = 0, NARRATION = 2, LESSON = 3, PODCAST = 4;

// Answers the window's dialogs as a user in a hurry: the treatment dialog as it opens, any number
// question with its default; `reviewed` is set when the silence review appears, which is then
// cancelled.
class Answers : public QObject {
public:
    explicit Answers(bool* reviewed, int preset = NARRATION, QString* applied = nullptr)
        : reviewed_(reviewed), preset_(preset), applied_(applied) {
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start(2);
    }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<EffectsDialog*>(modal)) {
            dialog->preset()->setCurrentIndex(preset_);
            // "Automático" can be applied once it has listened; a listening that failed ends
            // the run without a treatment rather than waiting for ever.
            if (!dialog->apply_button()->isEnabled()) {
                if (!dialog->listening()) {
                    std::fprintf(stderr, "the listening failed\n");
                    dialog->reject();
                }
                return;
            }
            if (applied_)
                *applied_ = dialog->filters();
            dialog->apply_button()->click();
        } else if (auto* question = qobject_cast<QInputDialog*>(modal))
            question->accept();
        else if (auto* review = qobject_cast<SilenceReview*>(modal)) {
            *reviewed_ = true;
            review->reject();
        }
    }
    bool* reviewed_;
    int preset_;
    QString* applied_;
    QTimer timer_;
};

double run_ffmpeg(const QStringList& args) {
    QElapsedTimer clock;
    clock.start();
    QProcess::execute(QStringLiteral("ffmpeg"),
                      QStringList{"-hide_banner", "-nostdin", "-y", "-v", "error"} + args);
    return double(clock.nsecsElapsed()) / 1e9;
}

// Until the window is idle again.
void settle(MainWindow& window) {
    while (window.view().busy())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Opens and paints the review of `count` regions and, alternately, a dialog with an empty list.
void review_figure(std::int64_t count, const char* name) {
    std::vector<SilenceReview::Region> regions;
    for (std::int64_t i = 0; i < count; ++i)
        regions.push_back({i * bench::RATE, i * bench::RATE + bench::RATE / 2});
    std::vector<double> review_ours, review_peer;
    for (int run = 0; run < 5; ++run) {
        {
            QElapsedTimer clock;
            clock.start();
            QDialog empty;
            auto* column = new QVBoxLayout(&empty);
            column->addWidget(new QListWidget);
            empty.resize(540, 440);
            empty.show();
            QApplication::processEvents();
            (void)empty.grab();
            review_peer.push_back(double(clock.nsecsElapsed()) / 1e9);
        }
        {
            QElapsedTimer clock;
            clock.start();
            SilenceReview review(regions, bench::RATE);
            review.show();
            QApplication::processEvents();
            (void)review.grab();
            review_ours.push_back(double(clock.nsecsElapsed()) / 1e9);
        }
    }
    bench::report_runs(name, review_ours, review_peer, "<= 5, and under 0.3 s");
}

// The chain's part before the normalisation or the loudness step (all of it without one) and the
// rest. Lowered pauses are left out: the treatment applies them to the samples it feeds ffmpeg.
std::pair<QString, QString> split_chain(QString chain) {
    if (chain.startsWith(QString::fromLatin1(PAUSES_TOKEN))) {
        const qsizetype comma = chain.indexOf(u',');
        chain = comma < 0 ? QString() : chain.mid(comma + 1);
    }
    const char* name =
        chain.contains(QString::fromLatin1(LOUDNESS_TOKEN)) ? LOUDNESS_TOKEN : NORMALIZE_TOKEN;
    const qsizetype token = chain.indexOf(QString::fromLatin1(name));
    auto trim = [](QString part) {
        while (part.startsWith(u','))
            part.remove(0, 1);
        while (part.endsWith(u','))
            part.chop(1);
        return part.isEmpty() ? QStringLiteral("anull") : part;
    };
    if (token < 0)
        return {chain, QString()};
    return {trim(chain.left(token)), trim(chain.mid(token + qsizetype(std::strlen(name))))};
}

// The dialog's chain for a preset, or for one effect alone set by `set`.
QString dialog_chain(int preset, const std::function<void(EffectsDialog&)>& set = {}) {
    EffectsDialog dialog(3600.0);
    if (set) {
        dialog.reset();
        set(dialog);
    } else {
        dialog.preset()->setCurrentIndex(preset);
    }
    return dialog.filters();
}

// The largest and the RMS difference of two files of floats, in dBFS.
std::pair<double, double> difference_db(const QString& a, const QStringList& b_parts) {
    QFile fa(a);
    if (!fa.open(QIODevice::ReadOnly))
        return {1, 1};
    std::vector<float> x(1 << 18), y(1 << 18);
    double largest = 0, sum = 0;
    std::int64_t count = 0;
    for (const QString& part : b_parts) {
        QFile fb(part);
        if (!fb.open(QIODevice::ReadOnly))
            return {1, 1};
        for (;;) {
            const qint64 got = fb.read(reinterpret_cast<char*>(y.data()), qint64(y.size() * 4));
            if (got <= 0)
                break;
            if (fa.read(reinterpret_cast<char*>(x.data()), got) != got)
                return {1, 1}; // the serial result is shorter
            for (qint64 i = 0; i < got / 4; ++i) {
                const double d = std::fabs(double(x[std::size_t(i)]) - double(y[std::size_t(i)]));
                largest = std::max(largest, d);
                sum += d * d;
            }
            count += got / 4;
        }
    }
    if (!fa.atEnd())
        return {1, 1}; // the parts are shorter
    const auto db = [](double v) { return v > 0 ? 20 * std::log10(v) : -999.0; };
    return {db(largest), db(std::sqrt(sum / double(std::max<std::int64_t>(1, count))))};
}

// Every preset and every effect alone: its first pass over the hour in segments (as the
// treatment runs it, or with `tuning`) against the same pass whole.
int accuracy(const QString& scratch, const QString& raw, const SegmentTuning& tuning) {
    struct Case {
        const char* name;
        QString chain;
    };
    const std::vector<Case> cases = {
        {"Narração", dialog_chain(NARRATION)},
        {"Aula", dialog_chain(LESSON)},
        {"Podcast", dialog_chain(PODCAST)},
        {"cortar graves",
         dialog_chain(0, [](EffectsDialog& d) { d.highpass()->setChecked(true); })},
        {"reduzir ruído", dialog_chain(0, [](EffectsDialog& d) { d.noise()->setChecked(true); })},
        {"graves -6 dB", dialog_chain(0, [](EffectsDialog& d) { d.bass()->setValue(-6); })},
        {"agudos +6 dB", dialog_chain(0, [](EffectsDialog& d) { d.treble()->setValue(6); })},
        {"portão de ruído", dialog_chain(0, [](EffectsDialog& d) { d.gate()->setChecked(true); })},
        {"compressor", dialog_chain(0, [](EffectsDialog& d) { d.compressor()->setChecked(true); })},
        {"atenuar sibilância",
         dialog_chain(0, [](EffectsDialog& d) { d.deesser()->setChecked(true); })},
        {"ganho +6 dB", dialog_chain(0, [](EffectsDialog& d) { d.gain()->setValue(6); })},
        {"entrada gradual 10 s",
         dialog_chain(0, [](EffectsDialog& d) { d.fadein()->setValue(10); })},
        {"saída gradual 10 s",
         dialog_chain(0, [](EffectsDialog& d) { d.fadeout()->setValue(10); })},
        {"limitador", dialog_chain(0, [](EffectsDialog& d) { d.limiter()->setChecked(true); })},
        {"normalizar", dialog_chain(0, [](EffectsDialog& d) { d.normalize()->setChecked(true); })},
    };
    const std::atomic<bool> never{false};
    const SegmentFigures f = segment_figures(bench::RATE, bench::HOUR, tuning);
    const std::vector<Segment> plan =
        plan_segments(0, bench::HOUR, f.length, f.lead_in, f.tail, f.processes);
    std::printf("segments of %.1f s after a lead-in of %.1f s, tail %.1f s: %zu segments, %d "
                "processes\n",
                double(f.length) / bench::RATE, double(f.lead_in) / bench::RATE,
                double(f.tail) / bench::RATE, plan.size(), f.processes);
    std::printf("%-24s %12s %12s %14s  %s\n", "effect", "largest dB", "RMS dB", "peak ratio",
                "first pass");
    for (const Case& c : cases) {
        const QString first = split_chain(c.chain).first;
        const QString serial = QDir(scratch).filePath(QStringLiteral("accuracy-serial.f32"));
        QProcess::execute(QStringLiteral("ffmpeg"),
                          {"-hide_banner", "-nostdin", "-y", "-v", "error", "-i", raw, "-af", first,
                           "-c:a", "pcm_f32le", "-f", "f32le", serial});
        double serial_peak = 0;
        {
            QFile in(serial);
            in.open(QIODevice::ReadOnly);
            std::vector<float> block(1 << 18);
            qint64 got = 0;
            while ((got = in.read(reinterpret_cast<char*>(block.data()),
                                  qint64(block.size() * 4))) > 0)
                for (qint64 i = 0; i < got / 4; ++i)
                    serial_peak = std::max(serial_peak, double(std::fabs(block[std::size_t(i)])));
        }
        const QString parts = QDir(scratch).filePath(QStringLiteral("accuracy-parts"));
        QDir(parts).removeRecursively();
        QDir().mkpath(parts);
        // Each segment reads its frames of the rendered WAV, as it would take them rendered.
        const SegmentInput input = [&raw](std::int64_t from, std::int64_t to) -> InputFeed {
            return [&raw, from, to](const InputSink& write) {
                QFile in(raw);
                in.open(QIODevice::ReadOnly);
                in.seek(in.size() - bench::HOUR * 8 + from * 8);
                for (std::int64_t left = (to - from) * 8; left > 0;) {
                    const QByteArray bytes = in.read(std::min<std::int64_t>(left, 1 << 20));
                    if (bytes.isEmpty())
                        break;
                    write(std::span<const char>(bytes.constData(), std::size_t(bytes.size())));
                    left -= bytes.size();
                }
            };
        };
        const SegmentedPass pass = run_segments(
            input, plan,
            {.rate = bench::RATE, .chain = first, .folder = parts, .processes = f.processes}, never,
            {});
        const auto [largest, rms] = difference_db(serial, pass.parts);
        std::printf("%-24s %12.1f %12.1f %14.9f  %s%s\n", c.name, largest, rms,
                    serial_peak > 0 ? pass.peak / serial_peak : 0.0, qPrintable(first),
                    splits(first) ? "" : "  (runs whole)");
        std::fflush(stdout);
        QDir(parts).removeRecursively();
        QFile::remove(serial);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The window keeps its settings and sessions in the scratch folder.
    const QString scratch = bench::scratch_home(argc, argv, "bench_effects");
    if (scratch.isEmpty())
        return 2;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VESK Vorovera"));
    QApplication::setOrganizationName(QStringLiteral("VESK"));
    apply_theme(app);

    const QString path = QDir(scratch).filePath(QStringLiteral("effects-hour.vesk"));
    const ProjectState state = bench::speech_project(path, bench::HOUR);
    const QString raw = QDir(scratch).filePath(QStringLiteral("effects-raw.wav"));
    const QString middle = QDir(scratch).filePath(QStringLiteral("effects-middle.wav"));
    const QString done = QDir(scratch).filePath(QStringLiteral("effects-done.wav"));
    const std::atomic<bool> never{false};
    render(path, state, raw, 0, bench::HOUR, never, {});
    if (argc > 2 && std::strcmp(argv[2], "--accuracy") == 0) {
        // A lead-in in seconds after the flag measures that one instead of the treatment's.
        const SegmentTuning tuning{0, argc > 3 ? std::atof(argv[3]) : 0, 0};
        const int status = accuracy(scratch, raw, tuning);
        QFile::remove(raw);
        return status;
    }

    const SegmentFigures figures = segment_figures(bench::RATE, bench::HOUR);
    std::printf("voice treatment: %zu segments of the hour, %d ffmpeg processes at once\n",
                plan_segments(0, bench::HOUR, figures.length, figures.lead_in, figures.tail,
                              figures.processes)
                    .size(),
                figures.processes);
    {
        MainWindow window(QDir(scratch).filePath(QStringLiteral("effects-sessions")));
        window.commands().files.load_project(path);
        window.view().set_selection(0, 0);
        // The presets a beginner picks first, and "Automático" (listening, then treating), idle
        // and under a competing load. The peer is the chain's ffmpeg passes run serially on the
        // rendered track, as the treatment ran them before it used every core; a loudness step
        // costs it a measuring pass (ebur128) in between. "Automático"'s chain is the one it
        // applied, known after its first run: there each run treats first.
        for (const bool loaded : {false, true}) {
            for (const int preset : {AUTOMATIC, NARRATION, LESSON}) {
                const bool automatic = preset == AUTOMATIC;
                QString chain = automatic ? QString() : dialog_chain(preset);
                const auto peer = [&] {
                    const auto [first, rest] = split_chain(chain);
                    const QString second =
                        rest.isEmpty() ? QString() : QStringLiteral("volume=1,") + rest;
                    double passes = run_ffmpeg(
                        {"-i", raw, "-af", first, "-c:a", "pcm_f32le", "-rf64", "auto", middle});
                    if (chain.contains(QString::fromLatin1(LOUDNESS_TOKEN)))
                        passes += run_ffmpeg({"-i", middle, "-af", "ebur128", "-f", "null", "-"});
                    if (!second.isEmpty())
                        passes += run_ffmpeg({"-i", middle, "-af", second, "-ar",
                                              QString::number(bench::RATE), "-c:a", "pcm_f32le",
                                              "-rf64", "auto", done});
                    QFile::remove(middle);
                    QFile::remove(done);
                    return passes;
                };
                std::unique_ptr<bench::Load> load;
                if (loaded)
                    load = std::make_unique<bench::Load>(scratch);
                std::vector<double> treat_ours, treat_peer;
                for (int run = 0; run < 3; ++run) {
                    if (!automatic)
                        treat_peer.push_back(peer());

                    bool reviewed = false;
                    QString applied;
                    Answers answers(&reviewed, preset, &applied);
                    QElapsedTimer clock;
                    clock.start();
                    window.run(Command::Effects);
                    settle(window);
                    treat_ours.push_back(double(clock.nsecsElapsed()) / 1e9);
                    window.run(Command::Undo);
                    if (automatic) {
                        chain = applied;
                        treat_peer.push_back(peer());
                    }
                }
                const char* title = automatic             ? "Automático"
                                    : preset == NARRATION ? "Narração"
                                                          : "Aula";
                const std::string name = std::string("voice treatment \"") + title +
                                         "\" of 1 h from the window vs its serial passes" +
                                         (loaded ? ", under load" : "");
                bench::report_runs(name.c_str(), treat_ours, treat_peer,
                                   automatic ? "<= 0.3" : "<= 0.4");
                if (automatic && !loaded)
                    std::printf("%-58s chain: %s\n", "", qPrintable(chain));
            }
        }

        std::vector<double> silence_ours, silence_peer;
        for (int run = 0; run < 3; ++run) {
            {
                QElapsedTimer clock;
                clock.start();
                const auto regions =
                    find_silences(path, window.project()->state(), 0, bench::HOUR,
                                  window.project()->doc().track(0).id(), -40, 0.6, never, {});
                silence_peer.push_back(double(clock.nsecsElapsed()) / 1e9);
                (void)regions;
            }
            {
                bool reviewed = false;
                Answers answers(&reviewed);
                QElapsedTimer clock;
                clock.start();
                window.run(Command::Silences);
                settle(window);
                silence_ours.push_back(double(clock.nsecsElapsed()) / 1e9);
            }
        }
        bench::report_runs("silence analysis of 1 h from the window vs find_silences alone",
                           silence_ours, silence_peer, "<= 1.05");
    }

    // The review against a dialog with an empty list, both shown and painted: 2000 regions, and
    // the 5000 a long lesson can reach, where the counts, the lengths and the buttons are shown
    // too.
    review_figure(2000, "silence review of 2000 regions opened vs an empty list dialog");
    review_figure(5000, "silence review of 5000 regions opened vs an empty list dialog");

    QFile::remove(raw);
    bench::remove_project(path);
    return 0;
}
