/*
 * Brings audio into the project, writes mixes, segments, chapter lists and compact copies out of
 * it, and measures volume. The longer commands collect the user's choices, copy the path, the
 * state and the frame range they need, and give jobs.run two lambdas. The first does the file work
 * from those copies, with a cancel flag and a progress callback; the second takes its result and
 * updates the session, the view or a closing box. Chapter lists are written directly, without a
 * job. Freeing space has one more stage: the job prepares a replacement, and take_compact commits
 * it through the session.
 */
#include "commands/publishing_commands.h"
#include "commands/prompts.h"
#include "style/u8_text.h"

#include "project/compact.h"
#include "project/numbers.h"
#include "project/errors.h"
#include "dialogs/export_dialog.h"
#include "commands/export_steps.h"
#include "audio/ffmpeg.h"
#include "project/files.h"
#include "commands/files_commands.h"
#include "session/folders.h"
#include "jobs/job_runner.h"
#include "audio/loudness.h"
#include "project/paths.h"
#include "project/project.h"
#include "commands/publish_steps.h"
#include "session/session.h"
#include "widgets/stamp.h"
#include "commands/transport_commands.h"
#include "commands/window_view.h"
#include "commands/workbench.h"

#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QMainWindow>
#include <QSettings>
#include <QUrl>

#include <memory>
#include <tuple>

namespace vesk {

namespace {

// The warning of markers that share a place (or as good as), whose chapters start together:
// whether the user goes on anyway.
bool go_on_with_shared(Prompts& prompts, const QString& title,
                       const std::pair<QString, QString>& shared) {
    // The answer is the index of the pressed button, so only "Exportar assim mesmo" (0) gives
    // true. "Cancelar" and Esc both give 1, and the callers then return before anything is
    // written.
    return prompts.message(
               {.kind = Message::Kind::Warning,
                .title = title,
                .text = u8("Dois marcadores estão no mesmo ponto: %1 e %2.")
                            .arg(shared.first, shared.second),
                .informative = u8("Os capítulos deles vão começar juntos. Você pode mover um "
                                  "dos marcadores antes de exportar."),
                .buttons = {{u8("Exportar assim mesmo"), Message::Role::Accept},
                            {u8("Cancelar"), Message::Role::Reject}},
                .escape = 1}) == 0;
}

// The end of a file job: what was saved and where, with "Abrir pasta" (and "Ouvir arquivo" for
// audio) beside "Concluir", which Esc and the window's close button answer.
void show_saved(Prompts& prompts, const QString& title, const QString& text, const QString& where,
                const QString& folder, const QString& listen = QString()) {
    // The number of buttons depends on listen, so their positions are worked out from the list's
    // size. With a file to hear they are 0 "Ouvir arquivo", 1 "Abrir pasta" and 2 "Concluir",
    // giving escape 2 and open_folder 1; without one, escape is 1 and open_folder 0. "Concluir"
    // has to stay last, with "Abrir pasta" just before it.
    Message box{.title = title, .text = text, .informative = where};
    if (!listen.isEmpty())
        box.buttons.push_back({u8("Ouvir arquivo"), Message::Role::Action});
    box.buttons.push_back({u8("Abrir pasta"), Message::Role::Action});
    box.buttons.push_back({u8("Concluir"), Message::Role::Accept});
    box.escape = int(box.buttons.size()) - 1;
    const int chosen = prompts.message(box);
    const int open_folder = box.escape - 1;
    // Without a file to hear, index 0 is "Abrir pasta", so the index alone does not tell the two
    // actions apart.
    if (!listen.isEmpty() && chosen == 0)
        QDesktopServices::openUrl(QUrl::fromLocalFile(listen));
    else if (chosen == open_folder)
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace

// Only references are kept, so all three have to outlive this object. The object in turn has to
// outlive its jobs, whose second lambdas mostly capture this.
PublishingCommands::PublishingCommands(Workbench& bench, FileCommands& files,
                                       TransportCommands& transport)
    : w_(bench), files_(files), transport_(transport) {}

const Project* PublishingCommands::export_project() const {
    return w_.session.project();
}

QSettings* PublishingCommands::export_settings() const {
    return &w_.settings;
}

std::pair<std::int64_t, std::int64_t> PublishingCommands::export_bounds() const {
    return w_.session.bounds();
}

// A const method that hands out a writable map, which is why covers_ is mutable. The pointer is
// good only while this object lives.
std::map<QString, Cover>* PublishingCommands::checked_covers() const {
    return &covers_;
}

void PublishingCommands::import_file() {
    const QString chosen = w_.prompts.open_file(
        u8("Importar áudio para a faixa selecionada"), starting_folder(w_.settings, u8("import")),
        u8("Áudio (*.wav *.mp3 *.flac *.ogg *.m4a *.aiff);;Todos os arquivos (*)"));
    if (chosen.isEmpty())
        return;
    remember_folder(w_.settings, u8("import"), chosen);
    // Captured now: the job's result lands here whatever changes while it runs.
    const std::string track = w_.session.track_id();
    const std::int64_t at = w_.view.cursor_frame();
    const ProjectState state = w_.project().state();
    const QString path = w_.project().path();
    // Only the last suffix goes: "aula.final.mp3" gives "aula.final". The clip and the status line
    // both carry this name.
    const QString name = QFileInfo(chosen).completeBaseName();
    const std::int64_t bytes = QFileInfo(chosen).size();
    w_.jobs.run(
        u8("Importando áudio…"),
        [path, state, chosen](const std::atomic<bool>& cancel, const Progress& progress) {
            // import_audio fills this through the pointer, so it goes into the tuple only after
            // the call has returned.
            std::int64_t replaced = 0;
            const auto [source, length] =
                import_audio(path, state, chosen, cancel, progress, QString(), {}, &replaced);
            return std::tuple(source, length, replaced);
        },
        [this, track, at, name,
         bytes](const std::tuple<std::string, std::int64_t, std::int64_t>& result) {
            const auto& [source, length, replaced] = result;
            // Added once the import has a result, and counted in bytes of the chosen file rather
            // than in stored audio. TransportCommands::warn_large_project weighs this total when
            // it decides whether to suggest freeing space.
            w_.session.imported_bytes += bytes;
            // The clip can be made only now, since its source and length come from the finished
            // import. Its track and position are those captured at the start, not the current
            // ones.
            w_.session.edit(u8("Importar áudio"), [&](Project& p) {
                p.doc().clips().add(make_clip(source, track, at, length, name));
            });
            w_.view.fit();
            w_.view.show_first_track();
            // One line confirms the job, with what had to be mended in it.
            const QString done = u8("Áudio importado: %1.").arg(name);
            w_.view.status(replaced > 0 ? done + u8(" ") + replaced_samples_text(replaced)
                                        : done);
        });
}

void PublishingCommands::export_file() {
    auto [start, end] = w_.session.bounds();
    // The second argument tells the dialog whether there is a range to offer; equal bounds mean
    // there is none.
    ExportDialog dialog(w_.project().rate(), end > start, &w_.window, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The first scope entry is the whole recording and overrides the bounds: with 48000 to 96000
    // selected in 480000 frames, it exports 0 to 480000. Any other entry keeps the selection. This
    // has to come before merged_markers and the job, which both use the final range.
    if (dialog.scope()->currentIndex() == 0) {
        start = 0;
        end = w_.project().duration();
    }
    const QString format = dialog.format()->currentText().toLower();
    const QString destination = dialog.destination();
    if (QFileInfo::exists(destination) &&
        !w_.prompts.confirm(u8("Substituir áudio?"),
                            u8("Já existe um áudio com esse nome. Quer substituí-lo?\n") +
                                destination))
        return;
    if (same_file(destination, w_.project().path()))
        throw ValidationError(u8("Escolha um arquivo diferente do projeto."));
    // The cover travels as the bytes checked when it was chosen.
    const ExportOptions options = dialog.options();
    // These checks matter only when chapters go into the file. An empty refusal means that the
    // format takes this many chapters; otherwise its text becomes the error.
    if (!options.chapters.empty()) {
        if (const QString refusal = chapters_refusal(format, options.chapters.size());
            !refusal.isEmpty())
            throw ValidationError(refusal);
        // Looks only at markers inside the exported range, so a close pair elsewhere raises no
        // question. At 48000 Hz a millisecond is 48 frames, so two markers 40 frames apart are
        // reported.
        if (const auto merged =
                merged_markers(w_.project().doc().markers(), start, end, w_.project().rate()))
            if (!go_on_with_shared(w_.prompts, u8("Salvar seu áudio"), *merged))
                return;
    }
    const QString path = w_.project().path();
    const ProjectState state = w_.project().state();
    const QString title = u8("Exportando “%1”…").arg(QFileInfo(destination).fileName());
    w_.jobs.run(
        title,
        [path, state, destination, start = start, end = end,
         options](const std::atomic<bool>& cancel, const Progress& progress) {
            return export_audio(path, state, destination, start, end, options, cancel, progress);
        },
        [this, destination](const std::optional<Loudness>& result) {
            const QString folder = QFileInfo(destination).absolutePath();
            // Stored from the result rather than when the name was chosen, so a refused or
            // abandoned dialog leaves the last export folder as it was.
            w_.settings.setValue(u8("export/directory"), folder);
            QString text = u8("Áudio exportado com sucesso.");
            QString where = destination;
            // An export without a measurement has no value here and shows just the success line
            // and the path.
            if (const auto loudness = result) {
                text += u8("\n") + export_volume_line(*loudness);
                // The advice goes above the path with a blank line between them. Silence gets no
                // advice, and an empty list must not leave blank lines on top of the path.
                if (const QStringList advice = export_advice(*loudness);
                    !loudness->silent && !advice.isEmpty())
                    where = advice.join(u8("\n")) + u8("\n\n") + where;
            }
            // Passing the destination as the last argument is what adds the "Ouvir arquivo"
            // button.
            show_saved(w_.prompts, u8("Exportação concluída"), text, where, folder, destination);
        });
}

void PublishingCommands::export_chapters() {
    // The whole marker list is checked, unlike in export_file, because a chapter list has no
    // range. The question comes before the file dialog, so backing out leaves the remembered
    // folder alone.
    if (const auto shared = shared_position(w_.project().doc().markers()))
        if (!go_on_with_shared(w_.prompts, u8("Exportar capítulos"), *shared))
            return;
    // The same string builds the filter list and is compared with the filter that comes back. Were
    // the two spelled apart, the JSON choice would go unnoticed.
    const QString json_filter = u8("Capítulos para podcast (*.json)");
    QString filter;
    const QString chosen = w_.prompts.save_file(
        u8("Exportar capítulos"),
        QDir(starting_folder(w_.settings, u8("chapters"))).filePath(u8("capitulos.txt")),
        u8("Texto (*.txt);;") + json_filter, &filter);
    if (chosen.isEmpty())
        return;
    remember_folder(w_.settings, u8("chapters"), chosen);
    // A null path means the text list. The JSON path can differ from the chosen name, as when
    // "aula.txt" with the JSON filter becomes "aula.json", so from here on the messages have to
    // use json, not chosen.
    if (const QString json = chapters_json_path(chosen, filter == json_filter); !json.isNull()) {
        // A missing title and one made only of spaces both end up empty after trimming, and then
        // "Início" names the chapter at 0.
        QString first = w_.project().doc().title().value_or(QString()).trimmed();
        if (first.isEmpty())
            first = u8("Início");
        write_file(json, chapters_json(w_.project().doc().markers(), w_.project().rate(), first));
        chapters_saved(json);
        return;
    }
    write_file(chosen, chapter_text(w_.project().doc().markers(), w_.project().rate()).toUtf8());
    chapters_saved(chosen);
}

// Ends both the text and the JSON export. With no file to hear, the box offers only the folder and
// "Concluir".
void PublishingCommands::chapters_saved(const QString& file) {
    w_.view.status(u8("Capítulos exportados: ") + file);
    show_saved(w_.prompts, u8("Capítulos exportados"), u8("Lista de capítulos salva."), file,
               QFileInfo(file).absolutePath());
}

void PublishingCommands::batch_export() {
    const QString parent = w_.prompts.folder(u8("Pasta para os trechos exportados"),
                                             starting_folder(w_.settings, u8("segments")));
    if (parent.isEmpty())
        return;
    remember_folder(w_.settings, u8("segments"), parent, true);
    // The time is exact to the second, and four characters of a fresh id tell apart two exports
    // begun within the same second.
    const QString name = u8("VESK-trechos-%1-%2")
                             .arg(QDateTime::currentDateTime().toString(u8("yyyyMMdd-HHmmss")),
                                  QString::fromStdString(uid().substr(0, 4)));
    const QString folder = QDir(parent).filePath(name);
    // Made here, before the job: a refused folder ends the command before anything runs.
    if (QFileInfo::exists(folder) || !QDir(parent).mkdir(name))
        throw PermissionDenied(u8("Não foi possível criar a pasta dos trechos: ") + folder);
    // Neighbouring cuts bound a segment: 0, 48000 and 120000 give two, from 0 to 48000 and from
    // 48000 to 120000. The end of one is the start of the next, so no frame is lost or doubled.
    const std::vector<std::int64_t> cuts =
        segment_cuts(w_.project().duration(), w_.project().doc().markers());
    const QString path = w_.project().path();
    const ProjectState state = w_.project().state();
    w_.jobs.run(
        u8("Exportando trechos. Se cancelar, os arquivos já concluídos permanecem na pasta."),
        [path, state, folder, cuts](const std::atomic<bool>& cancel, const Progress& progress) {
            const std::size_t segments = cuts.size() - 1;
            // Each segment's volume would go unseen: the box lists files, not figures.
            ExportOptions options(2, doc(state).rate());
            options.measure = false;
            QStringList files;
            for (std::size_t i = 0; i < segments; ++i) {
                // Padding to three digits keeps the files in order when sorted by name: "001.wav",
                // "002.wav", "010.wav". Longer numbers are not cut, so the thousandth is
                // "1000.wav".
                const QString file = QString::number(i + 1).rightJustified(3, u'0') + u8(".wav");
                // Each call reports its own 0 to 100. overall_progress places that within the
                // whole batch, or the bar would start again with every file.
                export_audio(path, state, QDir(folder).filePath(file), cuts[i], cuts[i + 1],
                             options, cancel, [&progress, i, segments](int percent) {
                                 progress(overall_progress(i, segments, percent));
                             });
                // Reached only when export_audio has returned, so the count in the closing box
                // covers finished files only.
                files << file;
            }
            return files;
        },
        [this, folder](const QStringList& files) {
            show_saved(w_.prompts, u8("Trechos exportados"),
                       u8("%1 arquivos WAV salvos em:\n%2").arg(whole_text(files.size()), folder),
                       QString(), folder);
        });
}

void PublishingCommands::save_compact() {
    transport_.stop_playback();
    const QString target = files_.ask_project_file(u8("Salvar cópia compacta"));
    if (target.isEmpty())
        return;
    // Refused before the job starts, since the copy is read from the very file it would be
    // replacing.
    if (target == resolved_path(w_.project().path()))
        throw ValidationError(u8("Escolha um arquivo diferente do projeto."));
    const QString path = w_.project().path();
    const ProjectState state = w_.project().state();
    w_.jobs.run(
        u8("Criando cópia compacta…"),
        [path, state, target](const std::atomic<bool>& cancel, const Progress& progress) {
            // Held while the copy replaces the target: a project open elsewhere is never
            // replaced under its instance.
            QLockFile lock(target + u8(".lock"));
            // By default QLockFile may take a lock file older than 30 seconds for a leftover. Zero
            // turns that age test off, so a project that has been open for hours elsewhere still
            // counts as open.
            lock.setStaleLockTime(0);
            // A zero timeout tries once and does not wait, so a busy target is reported at once.
            if (!lock.tryLock(0))
                throw ValidationError(u8("O projeto de destino está aberto em outra instância."));
            return compact_copy(path, state, target, cancel, progress);
        },
        [this, target](const CompactSizes& sizes) {
            // Sizes that read the same would say nothing; a copy that saved nothing says so.
            const int chosen = w_.prompts.message(
                {.title = u8("Cópia compacta"),
                 .text = sizes.after >= sizes.before ||
                                 size_text(sizes.after) == size_text(sizes.before)
                             ? u8("Este projeto já está compacto.")
                             : u8("Cópia compacta salva: %1 → %2")
                                   .arg(size_text(sizes.before), size_text(sizes.after)),
                 .informative = target + u8("\n\nA cópia guarda só o áudio que a gravação usa. O "
                                            "histórico de desfazer e refazer não vai junto: ele "
                                            "continua neste projeto."),
                 .buttons = {{u8("Abrir cópia"), Message::Role::Action},
                             {u8("Concluir"), Message::Role::Accept}},
                 .escape = 1});
            // The job's lock ended with its lambda, after compact_copy had returned, so it does
            // not stand in the way of opening the copy now.
            if (chosen == 0)
                files_.load_project(target);
        });
}

void PublishingCommands::free_space() {
    transport_.stop_playback();
    const QString path = w_.project().path();
    const ProjectState state = w_.project().state();
    // Worked out before the question, so that the box can name both sizes and a project with
    // nothing to gain is never asked about. It is an estimate; the figures shown at the end come
    // from the commit.
    const CompactSizes estimate = compact_estimate(path, state);
    if (estimate.after >= estimate.before) {
        w_.prompts.inform(u8("Liberar espaço"), u8("Não há espaço para liberar neste projeto."));
        return;
    }
    if (w_.prompts.message(
            {.kind = Message::Kind::Question,
             .title = u8("Liberar espaço"),
             .text = u8("O projeto passa de %1 para cerca de %2.")
                         .arg(size_text(estimate.before), size_text(estimate.after)),
             .informative = u8("Fica só o áudio que a gravação usa; o áudio que nenhum trecho "
                               "usa mais sai do arquivo. O histórico de desfazer e refazer será "
                               "esvaziado."),
             .buttons = {{u8("Liberar espaço"), Message::Role::Accept},
                         {u8("Cancelar"), Message::Role::Reject}},
             .escape = 1,
             .preferred = 0}) != 0)
        return;
    w_.jobs.run(
        u8("Liberando espaço…"),
        [path, state](const std::atomic<bool>& cancel, const Progress& progress) {
            // The job only prepares the replacement. It is held by a shared pointer so that the
            // same object reaches take_compact, where commit is called.
            return std::make_shared<CompactReplacement>(path, state, cancel, progress);
        },
        [this](const std::shared_ptr<CompactReplacement>& result) { take_compact(*result); });
}

// The cursor, visible span, selection and track are read before the file is replaced, because show
// has to put them back on whichever project is open afterwards.
void PublishingCommands::take_compact(CompactReplacement& replacement) {
    const double cursor = w_.view.cursor();
    const auto [origin, span] = w_.view.shown();
    const auto [a, b] = w_.session.selection();
    const int track = w_.session.selected_track();
    // Shown again whether the copy took the project's place or the old file was reopened.
    const auto show = [&] {
        // The session is asked at this moment: a project pointer kept from before replace_file
        // could refer to one that is already closed.
        w_.view.show_replaced(w_.session.project());
        w_.view.refresh();
        w_.view.select_track(track);
        w_.view.set_selection(a, b);
        w_.view.set_cursor(cursor);
        w_.view.show_span(origin, span);
    };
    CompactSizes sizes;
    try {
        // commit runs inside replace_file, at the point the session chooses, and leaves its sizes
        // in the local that the status line reads afterwards.
        w_.session.replace_file([&](const QString&) { sizes = replacement.commit(); });
    } catch (...) {
        // The view is restored before the error travels on, so that whoever reports it does so
        // over a window showing the open project.
        show();
        throw;
    }
    show();
    w_.view.status(
        u8("Espaço liberado: %1 → %2").arg(size_text(sizes.before), size_text(sizes.after)));
}

void PublishingCommands::measure_volume() {
    // The bounds serve only to choose the title, while range_or_all gives the frames to measure.
    // Both are read before the job, so the title still fits the figures if the selection changes
    // meanwhile.
    const auto [a, b] = w_.session.bounds();
    const bool selection = b > a;
    const auto [start, end] = w_.range_or_all();
    const QString path = w_.project().path();
    const ProjectState state = w_.project().state();
    w_.jobs.run(
        u8("Medindo o volume…"),
        [path, state, start = start, end = end](const std::atomic<bool>& cancel,
                                                const Progress& progress) {
            return measure_loudness(path, state, start, end, cancel, progress);
        },
        [this, selection](const Loudness& loudness) {
            const QString title =
                selection ? u8("Volume do trecho escolhido") : u8("Volume da gravação");
            // Silence has no figures to judge, so its box carries a single sentence and no advice.
            Message box{.title = title,
                        .text = loudness.silent ? u8("Não há som para medir.")
                                                : loudness_figures(loudness),
                        .buttons = {{u8("Concluir"), Message::Role::Accept}}};
            if (!loudness.silent)
                box.informative = loudness_advice(loudness).join(u8("\n"));
            w_.prompts.message(box);
        });
}

} // namespace vesk
