// The voice treatment and the silence analysis run from the window must cost little more than
// the work underneath alone, and the review of thousands of silences must open at once.
#include "bench_ffmpeg_speech.h"
#include "harness.h"

#include "effects_dialog.h"
#include "main_window.h"
#include "project.h"
#include "silence_review.h"
#include "theme.h"
#include "treatment.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace vesk;

namespace {

// Answers the window's dialogs as a user in a hurry: the treatment dialog as it opens, the two
// number questions with their defaults; `reviewed` is set when the silence review appears, which
// is then cancelled.
class Answers : public QObject {
public:
    explicit Answers(bool* reviewed) : reviewed_(reviewed) {
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start(2);
    }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<EffectsDialog*>(modal))
            dialog->apply_button()->click();
        else if (auto* question = qobject_cast<QInputDialog*>(modal))
            question->accept();
        else if (auto* review = qobject_cast<SilenceReview*>(modal)) {
            *reviewed_ = true;
            review->reject();
        }
    }
    bool* reviewed_;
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

    // The chain a beginner gets by opening the dialog ("Narração"), split where it normalises.
    const QString chain = EffectsDialog(3600.0).filters();
    const qsizetype token = chain.indexOf(QString::fromLatin1(NORMALIZE_TOKEN));
    auto trim = [](QString part) {
        while (part.startsWith(u','))
            part.remove(0, 1);
        while (part.endsWith(u','))
            part.chop(1);
        return part.isEmpty() ? QStringLiteral("anull") : part;
    };
    const QString first = token >= 0 ? trim(chain.left(token)) : QString();
    const QString second =
        token >= 0 ? QStringLiteral("volume=1,") +
                         trim(chain.mid(token + qsizetype(std::strlen(NORMALIZE_TOKEN))))
                   : chain;

    std::vector<double> treat_ours, treat_peer, silence_ours, silence_peer;
    {
        MainWindow window(QDir(scratch).filePath(QStringLiteral("effects-sessions")));
        window.commands().files.load_project(path);
        window.view().set_selection(0, 0);
        for (int run = 0; run < 3; ++run) {
            // The two passes alone, on the rendered track.
            double passes = 0;
            if (!first.isEmpty())
                passes += run_ffmpeg(
                    {"-i", raw, "-af", first, "-c:a", "pcm_f32le", "-rf64", "auto", middle});
            passes += run_ffmpeg({"-i", first.isEmpty() ? raw : middle, "-af", second, "-ar",
                                  QString::number(bench::RATE), "-c:a", "pcm_f32le", "-rf64",
                                  "auto", done});
            treat_peer.push_back(passes);
            QFile::remove(middle);
            QFile::remove(done);

            bool reviewed = false;
            {
                Answers answers(&reviewed);
                QElapsedTimer clock;
                clock.start();
                window.run(Command::Effects);
                settle(window);
                treat_ours.push_back(double(clock.nsecsElapsed()) / 1e9);
                window.run(Command::Undo);
            }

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
                Answers answers(&reviewed);
                QElapsedTimer clock;
                clock.start();
                window.run(Command::Silences);
                settle(window);
                silence_ours.push_back(double(clock.nsecsElapsed()) / 1e9);
            }
        }
    }
    bench::report_runs("voice treatment of 1 h from the window vs its ffmpeg passes alone",
                       treat_ours, treat_peer, "<= 1.3");
    bench::report_runs("silence analysis of 1 h from the window vs find_silences alone",
                       silence_ours, silence_peer, "<= 1.05");

    // The review against a dialog with an empty list, both shown and painted: 2000 regions, and
    // the 5000 a long lesson can reach, where the counts, the lengths and the buttons are shown
    // too.
    review_figure(2000, "silence review of 2000 regions opened vs an empty list dialog");
    review_figure(5000, "silence review of 5000 regions opened vs an empty list dialog");

    QFile::remove(raw);
    bench::remove_project(path);
    return 0;
}
