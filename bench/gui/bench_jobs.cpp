// An export run as a job from the window must cost what the export costs alone, deliver a few
// hundred progress values at most, and leave the GUI thread free for its 100 ms tick.
#include "bench_ffmpeg_speech.h"
#include "harness.h"

#include "dialogs/export_dialog.h"
#include "audio/ffmpeg.h"
#include "window/main_window.h"
#include "style/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace vesk;

namespace {

// Answers the export dialog (WAV into `folder` as `name`) and the completion box ("Concluir").
class Answers : public QObject {
public:
    // The timer fires only while an event loop runs, so this object must exist before the command
    // that opens the dialog. From then on it looks for a box to answer every 5 ms.
    Answers(QString folder, QString name) : folder_(std::move(folder)), name_(std::move(name)) {
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start(5);
    }

private:
    // Works on whichever modal widget is active at this tick. With none, or one of another class,
    // both casts give null and the next tick tries again.
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<ExportDialog*>(modal)) {
            dialog->format()->setCurrentText(QStringLiteral("WAV"));
            dialog->folder()->setText(folder_);
            dialog->filename()->setText(name_);
            dialog->accept();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // The button is found by its visible text, so a box without that exact label stays
            // open.
            for (QAbstractButton* button : box->buttons())
                if (button->text() == QString::fromUtf8("Concluir"))
                    button->click();
        }
    }
    QString folder_;
    QString name_;
    QTimer timer_;
};

} // namespace

int main(int argc, char** argv) {
    // The window keeps its settings and sessions in the scratch folder.
    const QString scratch = bench::scratch_home(argc, argv, "bench_jobs");
    if (scratch.isEmpty())
        return 2;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VESK Vorovera"));
    QApplication::setOrganizationName(QStringLiteral("VESK"));
    apply_theme(app);

    const QString path = QDir(scratch).filePath(QStringLiteral("jobs-hour.vesk"));
    const ProjectState state = bench::speech_project(path, bench::HOUR);
    const QString out = QDir(scratch).filePath(QStringLiteral("jobs-out"));
    QDir().mkpath(out);

    std::vector<double> alone;
    std::vector<double> windowed;
    std::vector<double> updates;
    std::vector<double> gaps;
    {
        // The window lives in this inner block so that it is destroyed before the project it has
        // loaded is removed at the end.
        MainWindow window(QDir(scratch).filePath(QStringLiteral("jobs-sessions")));
        window.commands().files.load_project(path);
        window.view().set_selection(0, 0);
        // One export first, not counted: the file's pages are then as warm for every run.
        {
            const std::atomic<bool> cancel{false};
            const QString warm = QDir(out).filePath(QStringLiteral("warm.wav"));
            export_audio(path, window.project()->state(), warm, 0, bench::HOUR,
                         ExportOptions(2, bench::RATE), cancel, {});
            QFile::remove(warm);
        }
        // The two kinds of run take turns, so a slow spell of the disk or the processor tends to
        // meet both rather than only one.
        for (int run = 0; run < 5; ++run) {
            {
                const QString destination = QDir(out).filePath(QStringLiteral("alone.wav"));
                const std::atomic<bool> cancel{false};
                QElapsedTimer clock;
                clock.start();
                export_audio(path, window.project()->state(), destination, 0, bench::HOUR,
                             ExportOptions(2, bench::RATE), cancel, {});
                alone.push_back(double(clock.nsecsElapsed()) / 1e9);
                // The file is deleted after the clock was read, so the deletion is not in the
                // figure and the next run starts without the file.
                QFile::remove(destination);
            }
            {
                // The name is given without an extension, while the removal at the end of the run
                // expects janela.wav.
                Answers answers(out, QStringLiteral("janela"));
                int delivered = 0;
                double longest = 0;
                QElapsedTimer since_tick;
                QTimer tick;
                tick.setInterval(100);
                // restart() returns the milliseconds since the last tick and starts the next gap.
                // A tick that comes 180 ms after the one before gives 0.18 s, within the 0.25 s
                // target; a punctual one gives about 0.1 s.
                QObject::connect(&tick, &QTimer::timeout, [&] {
                    longest = std::max(longest, double(since_tick.restart()) / 1000.0);
                });
                QElapsedTimer clock;
                // Started before the command, so the time spent opening and answering the dialog
                // counts too.
                clock.start();
                window.run(Command::ExportAudio);
                // The worker is asked for only after the command has run, and without one the
                // count stays 0. Having the window as context runs the lambda in the window's
                // thread, so it counts values that arrived there, not those emitted.
                if (Worker* worker = window.jobs().worker())
                    QObject::connect(worker, &Worker::progress, &window,
                                     [&delivered](int) { ++delivered; });
                // Started before the timer, since the first tick already calls restart() on it,
                // and after the command, so the dialog's time is not taken for a gap.
                since_tick.start();
                tick.start();
                // This loop is what lets the ticks, the progress values and the answering timer
                // reach the GUI thread during the job.
                while (window.view().busy())
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
                // The completion box closes a moment after the job.
                QApplication::processEvents(QEventLoop::AllEvents, 50);
                windowed.push_back(double(clock.nsecsElapsed()) / 1e9);
                tick.stop();
                updates.push_back(delivered);
                gaps.push_back(longest);
                QFile::remove(QDir(out).filePath(QStringLiteral("janela.wav")));
            }
        }
    }
    bench::report_runs("export 1 h from the window's command vs export_audio alone", windowed,
                       alone, "<= 1.05");
    // The highest run is printed beside the median so that one bad run still shows. Taking it
    // needs a non-empty list, which the five runs ensure.
    std::printf("%-58s median %6.0f  most %6.0f  (target: a few hundred at most)\n",
                "progress values delivered to the GUI thread, 1 h export", bench::median(updates),
                *std::max_element(updates.begin(), updates.end()));
    std::printf("%-58s median %6.3f s  most %6.3f s  (target <= 0.25 s)\n",
                "longest gap between 100 ms ticks during the export", bench::median(gaps),
                *std::max_element(gaps.begin(), gaps.end()));
    bench::remove_project(path);
    QDir(out).removeRecursively();
    return 0;
}
