// Lifecycle of the window: construction, the error dialog, loading projects under their locks,
// recent work, the session commands and the orderly close.
#include "main_window.h"

#include "errors.h"
#include "project.h"
#include "timeline.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <sqlite3.h>

#include <algorithm>
#include <vector>

namespace vesk {

namespace {

// Decodes the literals as UTF-8, so that the accented Portuguese texts below come out right.
QString u8(const char* text) { return QString::fromUtf8(text); }

// Rethrows the stored exception to read its text, as an exception_ptr gives no direct access to
// it. An exception outside std::exception gives an empty string, which show_error takes as having
// no details to show.
QString error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString();
    }
}

// The lock lives in a file beside the project, so "a.vesk" is guarded by "a.vesk.lock". The caller
// owns the result and holds the lock for as long as it keeps the object; null means the lock was
// not obtained.
std::unique_ptr<QLockFile> take_lock(const QString& project_path) {
    auto lock = std::make_unique<QLockFile>(project_path + u8(".lock"));
    // A session can stay open for hours, so the age of a lock must not count against it. Zero
    // turns off expiry by time.
    lock->setStaleLockTime(0);
    // Zero means a single attempt without waiting, so the GUI thread does not block on a lock held
    // elsewhere.
    if (!lock->tryLock(0))
        return nullptr;
    return lock;
}

// The title a recent entry shows: the state's title, else the file name. Never fails.
QString recent_title(const QFileInfo& file) {
    // This is the fallback, kept unless the stored title passes every test below. Only the last
    // suffix goes: "voz.final.vesk" gives "voz.final".
    QString title = file.completeBaseName();
    try {
        Database db = open_read_only(file.filePath(), 5000);
        Statement query(db, "SELECT value FROM meta WHERE key='state'");
        if (query.step()) {
            const Json state = parse_json(query.column_text(0));
            if (state.is_object() && state.contains("title") && state["title"].is_string() &&
                !state["title"].get<std::string>().empty())
                title = QString::fromStdString(state["title"].get<std::string>());
        }
    } catch (const std::exception&) {
        // Unreadable or foreign files keep their file name.
    }
    return title;
}

} // namespace

// load_project and save_as compare paths as text, so one file has to come out with one spelling,
// whatever link or relative path led to it.
QString resolved_path(const QString& path) {
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    // canonicalFilePath is empty for a missing file, so only its folder is resolved and the name
    // is put back. If the folder is missing too, the plain absolute path has to do.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return info.absoluteFilePath();
    return QDir(folder).filePath(info.fileName());
}

MainWindow::MainWindow(const QString& folder, QWidget* parent) : QMainWindow(parent) {
    settings = new QSettings(u8("VESK"), u8("Vorovera"), this);
    data_dir = folder.isEmpty()
                   ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                   : folder;
    if (!QDir().mkpath(data_dir))
        throw PermissionDenied(u8("Não foi possível criar a pasta de sessões: ") + data_dir);
    setWindowTitle(u8("VESK Vorovera"));
    place_window();

    // The widgets must exist before load_project, which writes into the timeline, the rate box and
    // the recent list.
    build_ui();
    build_menu();
    // guarded only wraps the command; the trailing call runs it. A device failure is thus shown in
    // a dialog and construction goes on, whereas a failure in load_project below leaves the
    // constructor.
    guarded([this] { refresh_devices(); })();

    load_project(session_path());

    // Started only once a project is loaded, so a tick never precedes the first project.
    timer = new QTimer(this);
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, [this] { tick(); });
    timer->start();

    refresh_recent();
    // Compared as text, so a stored boolean and the string "true" both count; a missing value
    // leaves the toggle as it was built.
    if (settings->value(u8("studio_mode")).toString().toLower() == u8("true"))
        mode_toggle->setChecked(true);
    // The update controller is made last: it appends its entries to the last menu.
}

// The timeline holds a plain pointer to the project, so it is cleared before the project is
// destroyed.
MainWindow::~MainWindow() {
    if (timeline)
        timeline->project = nullptr;
    // The project's connection closes before its lock is released.
    project.reset();
    lock.reset();
}

// Leaves 48 and 72 pixels of the screen free, within a floor of 320 and a ceiling of 1320 by 960.
// A 1366 by 768 area gives 1318 by 696; 1920 by 1080 gives the full 1320 by 960.
QSize MainWindow::initial_window_size(int screen_width, int screen_height) {
    return {std::min(1320, std::max(320, screen_width - 48)),
            std::min(960, std::max(320, screen_height - 72))};
}

std::pair<QRect, QSize> MainWindow::initial_placement(const QRect& available) {
    const QSize size = initial_window_size(available.width(), available.height());
    // Half of the spare space goes on each side, added to the area's own origin, which need not be
    // zero on a second screen or beside a panel.
    const QPoint corner(available.left() + (available.width() - size.width()) / 2,
                        available.top() + (available.height() - size.height()) / 2);
    // The minimum is capped by the initial size, or a small screen would force the window larger
    // than planned. An 800 by 600 area gives 752 by 528 for both.
    return {QRect(corner, size), QSize(std::min(980, size.width()), std::min(640, size.height()))};
}

void MainWindow::place_window() {
    const auto [geometry, minimum] = initial_placement(screen()->availableGeometry());
    setMinimumSize(minimum);
    resize(geometry.size());
    move(geometry.topLeft());
}

// Returns a new callable and runs nothing itself. It captures this window, so it must not be
// called after the window is gone.
std::function<void()> MainWindow::guarded(std::function<void()> handler) {
    return [this, handler = std::move(handler)] {
        try {
            handler();
        } catch (...) {
            show_error(std::current_exception());
        }
    };
}

void MainWindow::show_error(const std::exception_ptr& error) {
    const QString detail = error_text(error);
    QString main_text;
    QString advice;
    // Rethrown a second time so that the catch clauses can choose the wording by type. A
    // ValidationError already carries a text meant for the user, so it becomes the main message,
    // with no advice.
    try {
        std::rethrow_exception(error);
    } catch (const AudioDeviceError&) {
        main_text = u8("Não conseguimos usar este dispositivo de áudio.");
        advice = u8("Confira se o microfone está conectado e permitido nas configurações do "
                    "sistema. Depois atualize a lista ou escolha outro dispositivo. Se ativou "
                    "ouvir enquanto grava, confira também a saída.");
    } catch (const PermissionDenied&) {
        main_text = u8("Não temos permissão para usar esta pasta.");
        advice = u8("Escolha uma pasta em que você possa salvar arquivos, como Documentos.");
    } catch (const ValidationError&) {
        main_text = detail;
    } catch (...) {
        main_text = u8("Não foi possível concluir esta ação.");
        advice = u8("O material já salvo continua na pasta de sessões. Confira o espaço em disco e "
                    "tente novamente. Você pode abrir os detalhes abaixo para identificar o "
                    "problema.");
    }
    QMessageBox box(QMessageBox::Warning, u8("Vamos resolver isso"), main_text,
                    QMessageBox::NoButton, this);
    box.setInformativeText(advice);
    box.addButton(u8("Entendi"), QMessageBox::AcceptRole);
    // Skipped for a ValidationError, whose detail is already the main text, and for errors without
    // a text.
    if (!detail.isEmpty() && detail != main_text)
        box.setDetailedText(detail);
    box.exec();
}

// Date and time come first, so names sort by age; the six characters from uid() tell apart
// sessions made within the same second. Nothing is created here, only the path is built.
QString MainWindow::session_path() const {
    const QDateTime now = QDateTime::currentDateTime();
    const QString name = u8("Sessão-%1-%2-%3.vesk")
                             .arg(now.toString(u8("yyyyMMdd")), now.toString(u8("HHmmss")),
                                  QString::fromStdString(uid().substr(0, 6)));
    return QDir(data_dir).filePath(name);
}

// Switches the window to another project in three stages: lock and open the new one, swap it in
// and close the old one, then reset the view. Until the swap, a failure leaves the current project
// and its lock untouched.
void MainWindow::load_project(const QString& path) {
    const QString target = resolved_path(path);
    // Returning here also avoids asking for a lock this window already holds, which would be
    // refused as if another instance had it.
    if (project && resolved_path(project->path) == target)
        return;
    std::unique_ptr<QLockFile> new_lock = take_lock(target);
    if (!new_lock)
        throw Error(u8("Este projeto já está aberto em outra instância."));
    // A refused file releases the new lock on the way out; the current project stays.
    auto opened = std::make_unique<Project>(target);

    // After the swaps the locals own the old project and its lock, both null on the first load.
    std::swap(project, opened);
    std::swap(lock, new_lock);
    std::exception_ptr close_error;
    if (opened) {
        // An error while closing the old project is kept for the end, as the new one is already in
        // place and the window must still be brought in line with it.
        try {
            opened->close();
        } catch (...) {
            close_error = std::current_exception();
        }
    }
    // Repointed before the old project is destroyed, so the timeline never holds a dangling
    // pointer. The old lock goes last, after the connection it protects.
    timeline->project = project.get();
    opened.reset();
    new_lock.reset();

    timeline->selected_track = 0;
    timeline->live.reset();
    timeline->cursor = 0;
    clipboard.reset();
    set_selection(0, 0);

    // A rate missing from the list leaves the box on its present entry.
    const int rate_entry = rate->findText(QString::number(project->rate()) + u8(" Hz"));
    if (rate_entry >= 0)
        rate->setCurrentIndex(rate_entry);

    QStringList stored = settings->value(u8("recent")).toStringList();
    // Removing the path first keeps it from appearing twice. At most 15 others stay, so the stored
    // list holds 16 entries at the most.
    stored.removeAll(target);
    stored = stored.mid(0, 15);
    stored.prepend(target);
    settings->setValue(u8("recent"), stored);

    refresh();
    timeline->fit();
    refresh_recent();

    if (project->recovered > 0)
        QMessageBox::information(
            this, u8("Gravação recuperada"),
            u8("O áudio persistido da sessão interrompida foi recuperado. Confira o final da "
               "gravação antes de continuar."));
    // Raised last, so the caller reports the failed close while the new project is fully loaded
    // and usable.
    if (close_error)
        std::rethrow_exception(close_error);
}

void MainWindow::refresh_recent() {
    recent->clear();
    QStringList candidates;
    const QDir folder(data_dir);
    // The suffix test also leaves out the lock files, which end in ".vesk.lock".
    for (const QFileInfo& file : folder.entryInfoList(QDir::Files))
        if (file.fileName().endsWith(u8(".vesk")))
            candidates << file.filePath();
    candidates << settings->value(u8("recent")).toStringList();

    std::vector<QFileInfo> files;
    QStringList seen;
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (!info.exists())
            continue;
        // The session folder and the stored list often name the same file, so duplicates are
        // dropped by canonical path.
        const QString path = info.canonicalFilePath();
        if (seen.contains(path))
            continue;
        seen << path;
        files.emplace_back(path);
    }
    std::stable_sort(files.begin(), files.end(), [](const QFileInfo& x, const QFileInfo& y) {
        return x.lastModified() > y.lastModified();
    });
    // Cut before the titles are read, as recent_title opens each file as a database.
    if (files.size() > 30)
        files.resize(30);
    for (const QFileInfo& file : files)
        recent->addItem(recent_title(file), file.filePath());
}

void MainWindow::new_project() {
    if (busy())
        return;
    stop_playback();
    load_project(session_path());
}

void MainWindow::open() {
    if (busy())
        return;
    const QString chosen = QFileDialog::getOpenFileName(this, u8("Abrir projeto"), data_dir,
                                                        u8("Projeto VESK (*.vesk)"));
    if (chosen.isEmpty())
        return;
    // Playback stops only after a file is chosen, so cancelling the dialog leaves it running.
    stop_playback();
    load_project(chosen);
}

void MainWindow::open_recent() {
    if (busy())
        return;
    const QString path = recent->currentData().toString();
    if (recent->currentIndex() < 0 || path.isEmpty())
        return;
    stop_playback();
    load_project(path);
}

void MainWindow::save() {
    if (busy())
        return;
    project->save();
    statusBar()->showMessage(u8("Projeto salvo em ") + project->path);
}

void MainWindow::save_as() {
    if (busy())
        return;
    stop_playback();
    QString name = QFileDialog::getSaveFileName(this, u8("Salvar cópia do projeto"),
                                                QDir(data_dir).filePath(u8("Minha gravação.vesk")),
                                                u8("Projeto VESK (*.vesk)"));
    if (name.isEmpty())
        return;
    // The file dialog could ask about overwriting only the name as typed. When "Voz" becomes
    // "Voz.vesk", that is another file, so the question is asked here, with No as the default.
    if (!name.toLower().endsWith(u8(".vesk"))) {
        name += u8(".vesk");
        if (QFileInfo::exists(name) &&
            QMessageBox::question(this, u8("Substituir projeto?"),
                                  u8("Já existe um projeto com esse nome. Substituir a cópia?"),
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    const QString target = resolved_path(name);
    // Choosing the project's own file is a plain save; its lock is already held here, so taking it
    // again below would fail.
    if (target == resolved_path(project->path)) {
        save();
        return;
    }
    {
        // Held only while the copy is written. It must be released before load_project, which
        // takes the same lock itself. From then on the window works on the copy.
        const std::unique_ptr<QLockFile> target_lock = take_lock(target);
        if (!target_lock)
            throw ValidationError(u8("O projeto de destino está aberto em outra instância."));
        project->backup(target);
    }
    load_project(target);
}

void MainWindow::open_sessions() {
    if (busy() || playing())
        return;
    // The dialog copies its rows from the recent box, so that is brought up to date first.
    refresh_recent();

    QDialog dialog(this);
    dialog.setWindowTitle(u8("Retome uma gravação"));
    dialog.resize(580, 430);
    auto* column = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(
        u8("Seu trabalho é salvo automaticamente. Escolha uma sessão para continuar."));
    intro->setWordWrap(true);
    column->addWidget(intro);
    auto* list = new QListWidget;
    for (int i = 0; i < recent->count(); ++i) {
        auto* item = new QListWidgetItem(recent->itemText(i), list);
        item->setData(Qt::UserRole, recent->itemData(i));
    }
    column->addWidget(list, 1);

    auto* buttons = new QDialogButtonBox;
    QPushButton* resume = buttons->addButton(QDialogButtonBox::Open);
    resume->setText(u8("Continuar gravação"));
    resume->setEnabled(list->count() > 0);
    buttons->addButton(QDialogButtonBox::Cancel)->setText(u8("Cancelar"));
    // An ActionRole button triggers neither accepted nor rejected, so it gets its own connection.
    // The flag tells this exit from a plain cancel, and the file dialog opens only after this one
    // has closed.
    QPushButton* browse = buttons->addButton(u8("Procurar arquivo…"), QDialogButtonBox::ActionRole);
    bool browsing = false;
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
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
    if (accepted && list->currentItem())
        load_project(list->currentItem()->data(Qt::UserRole).toString());
}

void MainWindow::name_project() {
    if (busy() || playing())
        return;
    const Json& state = project->state;
    // A missing title, or one that is not a string, starts the field empty.
    const QString current = state.contains("title") && state["title"].is_string()
                                ? QString::fromStdString(state["title"].get<std::string>())
                                : QString();
    bool confirmed = false;
    const QString text =
        QInputDialog::getText(this, u8("Dê um nome à gravação"),
                              u8("Como você quer chamar este trabalho?"), QLineEdit::Normal,
                              current, &confirmed)
            .trimmed();
    if (!confirmed || text.isEmpty())
        return;
    // Made through edit, like the window's other changes to the project's state, rather than by
    // writing to it directly.
    edit(u8("Nomear gravação"), [this, text] { project->state["title"] = text.toStdString(); });
}

// Refuses while a job runs, asks before ending a take or countdown, then shuts down. Each refusal
// ignores the event, which keeps the window open.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (worker) {
        QMessageBox::information(this, u8("Operação em andamento"),
                                 u8("Cancele ou aguarde a operação antes de fechar."));
        event->ignore();
        return;
    }
    if (recorder || countdown != 0) {
        if (QMessageBox::question(this, u8("Gravação em andamento"), u8("Parar, salvar e fechar?"),
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        // Guarded, so a failure is shown instead of escaping the event handler; the recorder still
        // being set is then the sign that the take did not end.
        guarded([this] { stop(); })();
        if (recorder) { // stopping failed and was reported
            event->ignore();
            return;
        }
    }
    // The lock is released only after the project has closed. If closing throws, the lock stays
    // held and the window stays open.
    try {
        // The update controller shuts down first once it exists.
        stop_playback();
        if (project)
            project->close();
        lock.reset();
    } catch (...) {
        QMessageBox::critical(this, u8("Não foi possível fechar"),
                              error_text(std::current_exception()));
        event->ignore();
        return;
    }
    // Stopped only once nothing can refuse the close any more, so a window that stays open keeps
    // ticking.
    timer->stop();
    event->accept();
}

} // namespace vesk
