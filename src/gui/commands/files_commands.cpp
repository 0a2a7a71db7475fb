/*
 * Opens, saves, copies and names projects for the window. The ways of opening one meet in
 * load_project, which has the session load the file and then brings the view, the rate and the
 * recent list in line with it. The recent paths live in the settings, from which refresh_recent
 * rebuilds the list shown.
 */
#include "commands/files_commands.h"
#include "commands/prompts.h"
#include "style/u8_text.h"

#include "project/errors.h"
#include "session/folders.h"
#include "project/paths.h"
#include "project/project.h"
#include "session/session.h"
#include "commands/transport_commands.h"
#include "commands/window_view.h"
#include "commands/workbench.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QSettings>
#include <QUrl>

#include <utility>

namespace vesk {

FileCommands::FileCommands(Workbench& bench, TransportCommands& transport)
    : w_(bench), transport_(transport) {}

QString FileCommands::session_path() const {
    return Session::new_session_path(w_.data_dir);
}

void FileCommands::load_project(const QString& path) {
    // An error that load hands back beside a success waits here until the new project is fully
    // shown, and is rethrown only at the end. When load returns false, neither view nor settings
    // have been touched.
    std::exception_ptr close_error;
    if (!w_.session.load(path, close_error))
        return;
    Project& project = *w_.session.project();
    w_.view.show_project(&project);
    w_.view.set_selection(0, 0);

    w_.view.show_rate(project.rate());

    // Must come before refresh_recent below, which reads this setting back to build the list.
    w_.settings.setValue(
        u8("recent"),
        Session::remembered(w_.settings.value(u8("recent")).toStringList(), project.path()));

    w_.view.refresh();
    w_.view.fit();
    refresh_recent();
    // What the status bar said was of the project before.
    w_.view.status(QString());

    if (project.recovered() > 0)
        w_.prompts.inform(
            u8("Gravação recuperada"),
            u8("O áudio persistido da sessão interrompida foi recuperado. Confira o final da "
               "gravação antes de continuar."));
    if (close_error)
        std::rethrow_exception(close_error);
}

void FileCommands::refresh_recent() {
    w_.view.show_recent(
        Session::recent_work(w_.data_dir, w_.settings.value(u8("recent")).toStringList()));
}

void FileCommands::new_project() {
    transport_.stop_playback();
    load_project(session_path());
}

void FileCommands::open() {
    const QString chosen =
        w_.prompts.open_file(u8("Abrir projeto"), w_.data_dir, u8("Projeto VESK (*.vesk)"));
    if (chosen.isEmpty())
        return;
    // Playback stops only once a file is chosen, so cancelling the dialog does not interrupt it.
    transport_.stop_playback();
    load_project(chosen);
}

void FileCommands::open_recent() {
    const QString path = w_.view.chosen_recent();
    if (path.isEmpty())
        return;
    transport_.stop_playback();
    load_project(path);
}

void FileCommands::save() {
    w_.project().save();
    w_.view.status(u8("Projeto salvo em ") + w_.project().path());
}

// "Aula" becomes "Aula.vesk", while "Aula.VESK" passes unchanged, since the ending is compared in
// lower case. Cancelling the dialog and declining the replacement both return an empty path.
QString FileCommands::ask_project_file(const QString& title) {
    // Never the sessions folder: a copy is made to be found and carried.
    const QString folder = starting_folder(w_.settings, u8("copies"), false);
    QString name = w_.prompts.save_file(title, QDir(folder).filePath(u8("Minha gravação.vesk")),
                                        u8("Projeto VESK (*.vesk)"));
    if (name.isEmpty())
        return {};
    remember_folder(w_.settings, u8("copies"), name);
    // The dialog asked about replacing the name as typed; a name it did not see asks here.
    if (!name.toLower().endsWith(u8(".vesk"))) {
        name += u8(".vesk");
        if (QFileInfo::exists(name) &&
            !w_.prompts.confirm(u8("Substituir projeto?"),
                                u8("Já existe um projeto com esse nome. Substituir a cópia?")))
            return {};
    }
    // Resolved so that save_as can compare it with the resolved path of the open project.
    return resolved_path(name);
}

void FileCommands::save_as() {
    transport_.stop_playback();
    const QString target = ask_project_file(u8("Salvar cópia do projeto"));
    if (target.isEmpty())
        return;
    // Choosing the project's own file means a plain save; it is not copied onto itself and loaded
    // again.
    if (target == resolved_path(w_.project().path())) {
        save();
        return;
    }
    w_.session.save_copy(target);
    // The window moves on to the copy, so later edits and saves go there and not to the file it
    // was made from.
    load_project(target);
}

void FileCommands::open_sessions() {
    // The dialog is given the view's recent entries, so they are rebuilt first.
    refresh_recent();
    const SessionChoice choice = w_.prompts.session(w_.view.recent());
    if (choice.browse) {
        this->open();
        return;
    }
    if (choice.path)
        load_project(*choice.path);
}

void FileCommands::name_project() {
    // A project without a title offers an empty line.
    const QString current = std::as_const(w_.project()).doc().title().value_or(QString());
    const std::optional<QString> answer = w_.prompts.text(
        u8("Dê um nome à gravação"), u8("Como você quer chamar este trabalho?"), current);
    const QString text = answer.value_or(QString()).trimmed();
    if (!answer || text.isEmpty())
        return;
    w_.session.edit(u8("Nomear gravação"), [text](Project& project) { project.doc().set_title(text); });
}

void FileCommands::open_session_folder() {
    QDesktopServices::openUrl(QUrl::fromLocalFile(w_.data_dir));
}

} // namespace vesk
