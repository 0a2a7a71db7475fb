// The window's project commands: loading projects under their locks, recent work, new, open,
// save, copies, the sessions dialog and naming the work.
#include "main_window.h"
#include "u8_text.h"

#include "errors.h"
#include "project.h"
#include "timeline.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QVBoxLayout>

#include <utility>

namespace vesk {

// Moves the window from one project to another and keeps the list of recent work in step. New,
// open, recent, save-as and the sessions dialog all end in the same loading routine, which swaps
// the session's project, points the timeline at it and rebuilds the recent list. That list doubles
// as the source for the sessions dialog, its entries carrying paths as item data. Commands that
// may run during playback stop it before loading, and those that ask for a file treat an empty
// answer as a quiet cancel.
QString MainWindow::session_path() const {
    return Session::new_session_path(data_dir_);
}

// When the session does not load the path, the window is left as it was. A failure from closing is
// held in `close_error` and raised at the very end, so that the new project is completely on
// screen before the error is reported.
void MainWindow::load_project(const QString& path) {
    std::exception_ptr close_error;
    if (!session_.load(path, close_error))
        return;
    Project& project = *session_.project();
    Timeline& timeline = *ui_.timeline;
    // The timeline keeps a pointer to the project, so it is renewed first; the resets after it
    // then apply to the new project and not to the previous one.
    timeline.set_project(&project);
    timeline.set_selected_track(0);
    timeline.set_live(std::nullopt);
    timeline.set_cursor(0);
    set_selection(0, 0);

    // A rate that is not in the list gives -1, and the box keeps its entry rather than going
    // blank.
    const int rate_entry = ui_.rate->findText(QString::number(project.rate()) + u8(" Hz"));
    if (rate_entry >= 0)
        ui_.rate->setCurrentIndex(rate_entry);

    // Written before refresh_recent() below, which reads this setting back to fill the list.
    settings_->setValue(
        u8("recent"),
        Session::remembered(settings_->value(u8("recent")).toStringList(), project.path()));

    refresh();
    timeline.fit();
    refresh_recent();

    // The box waits for an answer, so it comes after the window already shows the recovered
    // project.
    if (project.recovered() > 0)
        QMessageBox::information(
            this, u8("Gravação recuperada"),
            u8("O áudio persistido da sessão interrompida foi recuperado. Confira o final da "
               "gravação antes de continuar."));
    if (close_error)
        std::rethrow_exception(close_error);
}

// The path travels as item data beside the visible title; open_recent() and open_sessions() read
// it from there.
void MainWindow::refresh_recent() {
    ui_.recent->clear();
    for (const RecentEntry& entry :
         Session::recent_work(data_dir_, settings_->value(u8("recent")).toStringList()))
        ui_.recent->addItem(entry.title, entry.path);
}

void MainWindow::new_project() {
    if (busy())
        return;
    // Before the load, because the player works on the current project. If playback does not let
    // go, this raises and the project stays loaded.
    stop_playback();
    load_project(session_path());
}

void MainWindow::open() {
    if (busy())
        return;
    const QString chosen = QFileDialog::getOpenFileName(this, u8("Abrir projeto"), data_dir_,
                                                        u8("Projeto VESK (*.vesk)"));
    if (chosen.isEmpty())
        return;
    // After the dialog, so cancelling it leaves playback running.
    stop_playback();
    load_project(chosen);
}

void MainWindow::open_recent() {
    if (busy())
        return;
    const QString path = ui_.recent->currentData().toString();
    // An empty list has no current entry and its data converts to an empty string; both cases end
    // here.
    if (ui_.recent->currentIndex() < 0 || path.isEmpty())
        return;
    stop_playback();
    load_project(path);
}

void MainWindow::save() {
    if (busy())
        return;
    project()->save();
    statusBar()->showMessage(u8("Projeto salvo em ") + project()->path());
}

// Returns an empty string when the dialog or the replacement is refused, otherwise a resolved path
// ending in .vesk. Callers compare that with the resolved path of the open project to notice that
// they are the same.
QString MainWindow::ask_project_file(const QString& title) {
    QString name = QFileDialog::getSaveFileName(this, title,
                                                QDir(data_dir_).filePath(u8("Minha gravação.vesk")),
                                                u8("Projeto VESK (*.vesk)"));
    if (name.isEmpty())
        return {};
    // The dialog asked about replacing the name as typed; a name it did not see asks here.
    if (!name.toLower().endsWith(u8(".vesk"))) {
        // "Aula" becomes "Aula.vesk" here, while "AULA.VESK" passes the case-insensitive test and
        // stays as typed.
        name += u8(".vesk");
        if (QFileInfo::exists(name) &&
            QMessageBox::question(this, u8("Substituir projeto?"),
                                  u8("Já existe um projeto com esse nome. Substituir a cópia?"),
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes)
            return {};
    }
    return resolved_path(name);
}

void MainWindow::save_as() {
    if (busy())
        return;
    stop_playback();
    const QString target = ask_project_file(u8("Salvar cópia do projeto"));
    if (target.isEmpty())
        return;
    // The open project was picked as its own copy: a plain save does the work, with nothing to
    // copy or reload.
    if (target == resolved_path(project()->path())) {
        save();
        return;
    }
    // The copy must be on disk before it is loaded. From then on the window works in the copy, and
    // later edits no longer go to the former file.
    session_.save_copy(target);
    load_project(target);
}

void MainWindow::open_sessions() {
    if (busy() || playing())
        return;
    refresh_recent();

    QDialog dialog(this);
    dialog.setWindowTitle(u8("Retome uma gravação"));
    dialog.resize(580, 430);
    auto* column = new QVBoxLayout(&dialog);
    auto* intro =
        new QLabel(u8("Seu trabalho é salvo automaticamente. Escolha uma sessão para continuar."));
    intro->setWordWrap(true);
    column->addWidget(intro);
    auto* list = new QListWidget;
    // The rows mirror the recent list refreshed above, with the path moved along under
    // Qt::UserRole.
    for (int i = 0; i < ui_.recent->count(); ++i) {
        auto* item = new QListWidgetItem(ui_.recent->itemText(i), list);
        item->setData(Qt::UserRole, ui_.recent->itemData(i));
    }
    column->addWidget(list, 1);

    auto* buttons = new QDialogButtonBox;
    QPushButton* resume = buttons->addButton(QDialogButtonBox::Open);
    resume->setText(u8("Continuar gravação"));
    // Without any session there is nothing to resume, but looking for a file is still possible.
    resume->setEnabled(list->count() > 0);
    buttons->addButton(QDialogButtonBox::Cancel)->setText(u8("Cancelar"));
    QPushButton* browse = buttons->addButton(u8("Procurar arquivo…"), QDialogButtonBox::ActionRole);
    bool browsing = false;
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
        // The flag tells this way of closing from a real cancel, since both reject the dialog. The
        // file dialog then opens after exec() has returned, not on top of this one.
        browsing = true;
        dialog.reject();
    });
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    column->addWidget(buttons);
    if (list->count() > 0)
        list->setCurrentRow(0);

    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (browsing) {
        open();
        return;
    }
    // No stop_playback() is needed before this load: the check at the top already turned away a
    // playing window.
    if (accepted && list->currentItem())
        load_project(list->currentItem()->data(Qt::UserRole).toString());
}

void MainWindow::name_project() {
    if (busy() || playing())
        return;
    // std::as_const picks the const doc(), since this only reads. A project without a title gives
    // an empty field.
    const QString current = std::as_const(*project()).doc().title().value_or(QString());
    bool confirmed = false;
    const QString text = QInputDialog::getText(this, u8("Dê um nome à gravação"),
                                               u8("Como você quer chamar este trabalho?"),
                                               QLineEdit::Normal, current, &confirmed)
                             .trimmed();
    // The text is already trimmed, so a name of nothing but spaces counts as empty and cannot
    // erase the current title.
    if (!confirmed || text.isEmpty())
        return;
    edit(u8("Nomear gravação"), [text](Project& project) { project.doc().set_title(text); });
}

} // namespace vesk
