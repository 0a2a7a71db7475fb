// The window's background jobs and the file commands built on them: importing a file, exporting
// the mix, exporting segments between markers, and writing the chapter list (as text, or as the
// JSON document podcast apps read).
#include "main_window.h"
#include "u8_text.h"

#include "errors.h"
#include "export_dialog.h"
#include "export_steps.h"
#include "ffmpeg.h"
#include "files.h"
#include "project.h"
#include "publish_steps.h"
#include "stamp.h"
#include "timeline.h"

#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTextStream>
#include <QUrl>

#include <algorithm>
#include <set>
#include <vector>

namespace vesk {

// Runs the window's long file work as background jobs and computes the pieces those jobs need. A
// command first turns away a busy or playing window and asks its questions, then copies the path
// and project state, so that the job's operation works from a snapshot and leaves the window
// alone. The operation's std::any result goes to a second callback, which edits the project or
// shows boxes. In the segment export, markers become cuts, two neighbouring cuts bound one WAV,
// and the segments' percentages fold into one figure. The chapter export needs no job and writes
// its file directly.
std::vector<std::int64_t> segment_cuts(std::int64_t duration, const Json& markers) {
    std::set<std::int64_t> cuts{0, duration};
    for (const Json& marker : markers) {
        const std::int64_t at = frames_of(marker.at("at"));
        // Markers on or beyond either end would make an empty or out-of-range segment, so they are
        // dropped. With duration 1000 and markers at 0, 300, 300 and 1200 the result is 0, 300,
        // 1000: two segments, the set having merged the duplicate.
        if (at > 0 && at < duration)
            cuts.insert(at);
    }
    return {cuts.begin(), cuts.end()};
}

// Maps one segment's percentage onto the whole batch: half of the second of four segments is (1 *
// 100 + 50) / 4 = 37. `segments` must not be zero.
int overall_progress(std::size_t segment, std::size_t segments, int percent) {
    // (segment + percent / 100) / segments x 100, in whole numbers: in floating point 0.57 x 100
    // would truncate to 56.
    return int((std::int64_t(segment) * 100 + percent) / std::int64_t(segments));
}

// One line per marker, ordered by time: the stamp, a space and the name. Markers hold frames, so
// the rate turns them into seconds: frame 4320000 at 48000 Hz is stamped as 90 s.
QString chapter_text(const Json& markers, int rate) {
    // Sorting pointers leaves the project's marker order alone and copies no JSON. They point into
    // `markers`, which has to outlive this function's use of them.
    std::vector<const Json*> sorted;
    for (const Json& marker : markers)
        sorted.push_back(&marker);
    // Stable, so that markers on the same frame keep the order they have in the project.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json* x, const Json* y) {
        return frames_of(x->at("at")) < frames_of(y->at("at"));
    });
    QStringList lines;
    for (const Json* marker : sorted)
        lines << stamp(double(frames_of(marker->at("at"))) / rate) + u8(" ") +
                     QString::fromStdString(marker->at("name").get<std::string>());
    // The last line is ended too; with no markers the text is a single line break.
    return lines.join(u8("\n")) + u8("\n");
}

// `operation` receives a cancel flag and a progress callback, and what it returns is handed to
// `done`. The std::any hides the type from the compiler, so both lambdas of a command must name
// exactly the same one or std::any_cast throws.
void MainWindow::job(const QString& title, JobOperation operation, JobDone done) {
    jobs_->job(title, std::move(operation), std::move(done));
}

void MainWindow::import_file() {
    if (busy() || playing())
        return;
    const QString chosen = QFileDialog::getOpenFileName(
        this, u8("Importar áudio para a faixa selecionada"), QString(),
        u8("Áudio (*.wav *.mp3 *.flac *.ogg *.m4a *.aiff);;Todos os arquivos (*)"));
    if (chosen.isEmpty())
        return;
    // Captured now: the job's result lands here whatever changes while it runs.
    const std::string track = session_.track_id();
    const std::int64_t at = cursor_frame();
    // Copies, not references: the operation reads these while the live project stays with the
    // window.
    const ProjectState state = project()->state;
    const QString path = project()->path;
    const std::string name = QFileInfo(chosen).completeBaseName().toStdString();
    job(
        u8("Importando áudio…"),
        [path, state, chosen](const std::atomic<bool>& cancel, const Progress& progress) {
            return std::any(import_audio(path, state, chosen, cancel, progress));
        },
        [this, track, at, name](const std::any& result) {
            // The operation yields the stored source and its length in frames; the pair's types
            // have to match import_audio()'s result exactly.
            const auto [source, length] =
                std::any_cast<std::pair<std::string, std::int64_t>>(result);
            edit(u8("Importar áudio"), [&](Project& p) {
                // The clip starts as the whole source: offset 0, full length, gain 1.0. It is
                // placed at the cursor and track noted when the file was chosen, not at the
                // current ones.
                p.state["clips"].push_back(Json{{"id", uid()},
                                                {"source", source},
                                                {"offset", 0},
                                                {"length", length},
                                                {"at", at},
                                                {"track", track},
                                                {"gain", 1.0},
                                                {"name", name}});
            });
            ui_.timeline->fit();
        });
}

void MainWindow::export_file() {
    // An empty project has nothing to render, so it ends here without a dialog.
    if (busy() || playing() || project()->duration() == 0)
        return;
    // end > start means there is a selection, and the dialog is told so. Without one the two
    // values are no usable range.
    auto [start, end] = bounds();
    ExportDialog dialog(project()->rate(), end > start, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The first scope entry stands for the whole project and replaces the selection's bounds.
    if (dialog.scope()->currentIndex() == 0) {
        start = 0;
        end = project()->duration();
    }
    const QString format = dialog.format()->currentText().toLower();
    const QString destination = dialog.destination();
    // Asked before the job starts, with No as the default button, so pressing Enter by habit keeps
    // the existing file.
    if (QFileInfo::exists(destination) &&
        QMessageBox::question(
            this, u8("Substituir áudio?"),
            u8("Já existe um áudio com esse nome. Quer substituí-lo?\n") + destination,
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    // Exporting onto the open project would replace it with audio. same_file() is asked rather
    // than comparing the two strings, since one file can be spelled in more than one way.
    if (same_file(destination, project()->path))
        throw ValidationError(u8("Escolha um arquivo diferente do projeto."));
    const ExportOptions options = dialog.options();
    const QString path = project()->path;
    const ProjectState state = project()->state;
    const QString title =
        u8("Exportando %1 em %2…")
            .arg(stamp(double(end - start) / project()->rate()), format.toUpper());
    job(
        title,
        [path, state, destination, start = start, end = end,
         options](const std::atomic<bool>& cancel, const Progress& progress) {
            export_audio(path, state, destination, start, end, options, cancel, progress);
            return std::any();
        },
        [this, destination](const std::any&) {
            // Kept once the export has a result, so a refused or abandoned dialog does not change
            // the remembered folder.
            settings_->setValue(u8("export/directory"), QFileInfo(destination).absolutePath());
            QMessageBox box(QMessageBox::Information, u8("Exportação concluída"),
                            u8("Áudio exportado com sucesso."), QMessageBox::NoButton, this);
            box.setInformativeText(destination);
            QPushButton* listen = box.addButton(u8("Ouvir arquivo"), QMessageBox::ActionRole);
            QPushButton* folder = box.addButton(u8("Abrir pasta"), QMessageBox::ActionRole);
            box.addButton(u8("Concluir"), QMessageBox::AcceptRole);
            box.exec();
            // Closing the box with the last button matches neither pointer, and nothing is opened.
            if (box.clickedButton() == listen)
                QDesktopServices::openUrl(QUrl::fromLocalFile(destination));
            else if (box.clickedButton() == folder)
                QDesktopServices::openUrl(
                    QUrl::fromLocalFile(QFileInfo(destination).absolutePath()));
        });
}

void MainWindow::export_chapters() {
    if (busy() || playing())
        return;
    const QString json_filter = u8("Capítulos para podcast (*.json)");
    QString filter;
    const QString chosen =
        QFileDialog::getSaveFileName(this, u8("Exportar capítulos"), u8("capitulos.txt"),
                                     u8("Texto (*.txt);;") + json_filter, &filter);
    if (chosen.isEmpty())
        return;
    // A null path means plain text was chosen; otherwise the path may differ from the typed one,
    // because the extension was adjusted, so the status line shows `json` and not `chosen`.
    if (const QString json = chapters_json_path(chosen, filter == json_filter); !json.isNull()) {
        // Podcast apps read the file while it may be replaced: it appears whole or not at all.
        write_file(json, chapters_json(project()->state.at("markers"), project()->rate()));
        statusBar()->showMessage(u8("Capítulos exportados: ") + json);
        return;
    }
    write_file(chosen, chapter_text(project()->state.at("markers"), project()->rate()).toUtf8());
    statusBar()->showMessage(u8("Capítulos exportados: ") + chosen);
}

void MainWindow::batch_export() {
    if (busy() || playing() || project()->duration() == 0)
        return;
    const QString parent =
        QFileDialog::getExistingDirectory(this, u8("Pasta para os trechos exportados"));
    if (parent.isEmpty())
        return;
    // The time makes folders sort by date, and four characters of a uid tell apart two batches
    // started within the same second.
    const QString name = u8("VESK-trechos-%1-%2")
                             .arg(QDateTime::currentDateTime().toString(u8("yyyyMMdd-HHmmss")),
                                  QString::fromStdString(uid().substr(0, 4)));
    const QString folder = QDir(parent).filePath(name);
    // Made here, before the job: a refused folder ends the command before anything runs.
    if (QFileInfo::exists(folder) || !QDir(parent).mkdir(name))
        throw PermissionDenied(u8("Não foi possível criar a pasta dos trechos: ") + folder);
    // Computed from the same project state that is copied below, so cuts and audio agree.
    const std::vector<std::int64_t> cuts =
        segment_cuts(project()->duration(), project()->state.at("markers"));
    const QString path = project()->path;
    const ProjectState state = project()->state;
    job(
        u8("Exportando trechos. Se cancelar, os arquivos já concluídos permanecem na pasta."),
        [path, state, folder, cuts](const std::atomic<bool>& cancel, const Progress& progress) {
            // There is one segment fewer than cuts. The duration is not zero here, so 0 and the
            // end are two distinct cuts and at least one segment exists.
            const std::size_t segments = cuts.size() - 1;
            const ExportOptions options(2, state.at("rate").get<int>());
            QStringList files;
            for (std::size_t i = 0; i < segments; ++i) {
                // Zero-padded so that names sort in playing order: 001.wav, 002.wav. The width is
                // a minimum, so segment 1000 keeps its four digits.
                const QString file = QString::number(i + 1).rightJustified(3, u'0') + u8(".wav");
                // Each segment ends on the frame where the next begins, leaving neither gap nor
                // overlap. The progress callback is wrapped because export_audio() counts from 0
                // to 100 for its own file alone.
                export_audio(path, state, QDir(folder).filePath(file), cuts[i], cuts[i + 1],
                             options, cancel, [&progress, i, segments](int percent) {
                                 progress(overall_progress(i, segments, percent));
                             });
                files << file;
            }
            return std::any(files);
        },
        [this, folder](const std::any& result) {
            const auto files = std::any_cast<QStringList>(result);
            QMessageBox::information(
                this, u8("Trechos exportados"),
                u8("%1 arquivos WAV salvos em:\n%2").arg(files.size()).arg(folder));
            QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        });
}

} // namespace vesk
