/*
 * Keeps one project open under its lock file and carries the window's changes into it. Loading,
 * replacing the file and closing try to finish the takes in hand before the project goes, and a
 * project is closed before its lock is released. An ended take joins a queue that settle() empties
 * in order; edit() empties it too, before it changes anything. Edits, undo and settled takes emit
 * changed() once the project has accepted them. Those calls and bounds() use the project
 * unchecked, so load() must have succeeded first.
 */
#include "session/session.h"
#include "style/u8_text.h"

#include "project/errors.h"
#include "project/paths.h"
#include "project/project.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace vesk {

namespace {

// Takes the lock beside `project_path` once, without waiting; null when another running copy
// holds it. Any other failure is the folder's, and is said so: it is not "open elsewhere".
std::unique_ptr<QLockFile> take_lock(const QString& project_path) {
    auto lock = std::make_unique<QLockFile>(project_path + u8(".lock"));
    // Zero means that a lock never counts as stale by age alone. With the default of 30 seconds, a
    // second copy could take over a project that has simply been open for longer. The lock of a
    // process that no longer runs can still be taken.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return lock;
    if (lock->error() == QLockFile::LockFailedError)
        return nullptr;
    const QString folder = QFileInfo(project_path).absolutePath();
    const QString shown = QDir::toNativeSeparators(folder);
    if (!QFileInfo(folder).isDir())
        throw ValidationError(u8("A pasta do projeto não existe: ") + shown);
    if (lock->error() == QLockFile::PermissionError)
        throw PermissionDenied(u8("Não é possível gravar na pasta do projeto: ") + shown);
    throw Error(u8("Não foi possível criar o arquivo de trava do projeto em ") + shown);
}

void remove_project_files(const QString& path) {
    // The suffixed files are the ones SQLite keeps beside a database in write-ahead mode, so they
    // go together with the project. The results are not checked: a file that is not there is no
    // error.
    for (const QString& suffix : {QString(), u8("-wal"), u8("-shm")})
        QFile::remove(path + suffix);
}

} // namespace

Session::Session(QObject* parent) : QObject(parent) {}

Session::~Session() {
    // Members are destroyed in reverse order of declaration, which would release lock_ first; the
    // explicit resets keep the project locked until it is closed.
    project_.reset();
    lock_.reset();
}

bool Session::load(const QString& path, std::exception_ptr& close_error) {
    const QString target = resolved_path(path);
    // Compared before locking, because this session's own lock would refuse a second one and the
    // project would be reported as open elsewhere.
    if (project_ && resolved_path(project_->path()) == target)
        return false;
    std::unique_ptr<QLockFile> new_lock = take_lock(target);
    if (!new_lock)
        throw Error(u8("Este projeto já está aberto em outra instância."));
    // A refused file releases the new lock on the way out; the current project stays.
    auto opened = std::make_unique<Project>(target);

    // The current project is touched only now that the new one is open. Its takes are settled
    // while project_ is still the project they belong to; after the swaps, opened and new_lock
    // hold the old pair for let_go().
    settle_or_leave();
    std::swap(project_, opened);
    std::swap(lock_, new_lock);
    let_go(opened, new_lock, close_error);

    // Positions, indexes and copied portions refer to the project that has just left, so none of
    // them carries over.
    selected_track_ = 0;
    selection_ = {0.0, 0.0};
    last_take_.reset();
    clipboard.reset();
    play_resume.reset();
    size_warned = false;
    imported_bytes = 0;
    return true;
}

void Session::replace_file(const std::function<void(const QString& path)>& replace) {
    if (!project_)
        return;
    settle();
    const QString path = project_->path();
    project_->close();
    // The failure is held until the file has been opened again, so that a failing replace does not
    // by itself leave the session with a closed project.
    std::exception_ptr failure;
    try {
        replace(path);
    } catch (...) {
        failure = std::current_exception();
    }
    project_ = std::make_unique<Project>(path);
    // The file may now hold other clips or fewer tracks: the remembered take and resume point are
    // dropped and the track index is limited again.
    last_take_.reset();
    play_resume.reset();
    set_selected_track(selected_track_);
    if (failure)
        std::rethrow_exception(failure);
}

void Session::close() {
    if (!project_)
        return;
    try {
        settle();
    } catch (...) {
        // Still held: tried again before the next take or close, or recovered by the next open.
    }
    // Asked while the project is still open, but acted on only after close() has succeeded and the
    // lock is gone. The name test keeps projects outside the session folder from being deleted,
    // however empty they are.
    const bool discard =
        is_session_file(project_->path(), session_folder_) && project_->holds_nothing();
    // A close that fails keeps the project open and locked, so the window stays usable and
    // can close once the cause (a full disk) is gone.
    project_->close();
    ended_.clear();
    const QString path = project_->path();
    project_.reset();
    lock_.reset();
    if (discard)
        remove_project_files(path);
}

void Session::settle_or_leave() {
    try {
        settle();
    } catch (...) {
        // Still pending in the file: its next opening recovers them.
    }
    ended_.clear();
}

void Session::let_go(std::unique_ptr<Project>& project, std::unique_ptr<QLockFile>& lock,
                     std::exception_ptr& close_error) {
    QString discard;
    if (project) {
        try {
            if (is_session_file(project->path(), session_folder_) && project->holds_nothing())
                discard = project->path();
            project->close();
        } catch (...) {
            close_error = std::current_exception();
            discard.clear(); // a project that did not close cleanly is kept
        }
    }
    // A project replaced by another goes even when its checkpoint failed: what it holds is safe
    // in its log, which the next open reads.
    project.reset();
    lock.reset();
    if (!discard.isEmpty())
        remove_project_files(discard);
}

bool Session::is_session_file(const QString& path, const QString& folder) {
    if (folder.isEmpty())
        return false;
    // The pattern must stay in step with new_session_path(): eight digits, six digits, six
    // lowercase hexadecimal digits. A project renamed to something else no longer matches, so it
    // is neither removed nor hidden when empty. A subfolder of the session folder does not count.
    static const QRegularExpression name(
        QString::fromUtf8("^Sessão-\\d{8}-\\d{6}-[0-9a-f]{6}\\.vesk$"));
    const QFileInfo file(path);
    return name.match(file.fileName()).hasMatch() &&
           resolved_path(file.absolutePath()) == resolved_path(folder);
}

void Session::save_copy(const QString& target) {
    // This local holds the target's lock until the backup returns or throws.
    const std::unique_ptr<QLockFile> target_lock = take_lock(target);
    if (!target_lock)
        throw ValidationError(u8("O projeto de destino está aberto em outra instância."));
    project_->backup(target);
}

std::pair<std::int64_t, std::int64_t> Session::bounds(bool require) const {
    const double frames_per_second = project_->rate();
    // At 48000 frames per second, a selection of {2.5, 1.0} gives 120000 and 48000, swapped to
    // {48000, 120000}; a project of 96000 frames cuts that to {48000, 96000}. A selection wholly
    // past the end collapses to an empty range there, which `require` refuses.
    auto a = std::int64_t(selection_.first * frames_per_second);
    auto b = std::int64_t(selection_.second * frames_per_second);
    if (b < a)
        std::swap(a, b);
    const std::int64_t duration = project_->duration();
    a = std::min(a, duration);
    b = std::min(b, duration);
    if (require && b <= a)
        throw ValidationError(
            u8("Selecione um trecho na linha do tempo ou pelos campos Início e Fim."));
    return {a, b};
}

void Session::set_selected_track(int index) {
    // With three tracks, index 5 becomes 2. A negative index is stored as it is, and track() reads
    // it as 0.
    const int count = project_ ? int(project_->doc().tracks().size()) : 1;
    selected_track_ = std::min(index, count - 1);
}

TrackRef Session::track() {
    return project_->doc().track(std::size_t(std::max(0, selected_track_)));
}

std::string Session::track_id() {
    return track().id();
}

void Session::edit(const QString& label, const std::function<void(Project&)>& operation) {
    // Takes in hand go in first, so the operation sees their clips. The selection is written
    // before the change starts, which makes it part of the state the change begins from.
    settle();
    Project& project = *project_;
    project.doc().set_selection(selection_.first, selection_.second);
    project.change(label, [&project, &operation] { operation(project); });
    emit changed();
}

void Session::change(const QString& label, const std::function<void(Project&)>& operation) {
    // Must not call settle(): settle() comes through here to add a failure marker while its take
    // is still queued, and would call itself without end.
    Project& project = *project_;
    project.change(label, [&project, &operation] { operation(project); });
    emit changed();
}

std::optional<std::pair<double, double>> Session::undo(bool redo) {
    project_->undo(redo);
    emit changed();
    return std::as_const(*project_).doc().selection();
}

void Session::finish_take(const std::string& source, std::optional<std::int64_t> failed_at) {
    ended_.push_back({source, failed_at});
    settle();
}

void Session::settle() {
    // A take leaves the queue only when both steps are done. If finish_source throws, the whole
    // take is tried again next time; if only the marker fails, `finished` is already set and the
    // next call adds the marker without repeating the clip.
    while (!ended_.empty()) {
        EndedTake& take = ended_.front();
        if (!take.finished) {
            project_->finish_source(take.source);
            project_->clear_history();
            take.finished = true;
            last_take_.reset();
            for (const ClipView clip : project_->doc().clips())
                if (clip.source() == take.source)
                    last_take_ = clip.record();
            emit changed();
        }
        if (const std::optional<std::int64_t> at = take.failed_at) {
            change(u8("Marcar falha"), [at](Project& p) {
                p.doc().markers().add(make_marker(*at, u8("Interrupção da captura")));
            });
        }
        ended_.erase(ended_.begin());
    }
}

bool Session::can_discard_take() const {
    if (!project_ || !last_take_)
        return false;
    for (const ClipView clip : std::as_const(*project_).doc().clips())
        if (clip.record() == *last_take_)
            return true;
    return false;
}

void Session::discard_take() {
    if (!can_discard_take())
        return;
    // A copy, because edit() settles first and that can reset last_take_ before the operation
    // runs.
    const Json take = *last_take_;
    edit(u8("Descartar gravação"), [&take](Project& p) {
        const auto clips = p.doc().clips();
        for (std::size_t i = 0; i < clips.size(); ++i)
            if (clips[i].record() == take) {
                // Returning at once matters: the erase shifts the later clips, and only one clip
                // may go.
                clips.erase(i);
                return;
            }
    });
}

void Session::fix_rate(int rate) {
    if (project_->has_sources())
        return;
    // Bypasses edit() and change(), so changed() is not emitted.
    project_->doc().set_rate(rate);
    project_->save();
}

QString Session::title() const {
    return std::as_const(*project_).doc().title().value_or(u8("Gravação sem título"));
}

QString Session::new_session_path(const QString& folder) {
    const QDateTime now = QDateTime::currentDateTime();
    const QString name = u8("Sessão-%1-%2-%3.vesk")
                             .arg(now.toString(u8("yyyyMMdd")), now.toString(u8("HHmmss")),
                                  QString::fromStdString(uid().substr(0, 6)));
    return QDir(folder).filePath(name);
}

QStringList Session::remembered(QStringList stored, const QString& path) {
    // Removing the path first moves a reopened project to the front instead of listing it twice.
    // With 20 others stored, 15 stay and the list ends at 16.
    stored.removeAll(path);
    stored = stored.mid(0, 15);
    stored.prepend(path);
    return stored;
}

std::vector<RecentEntry> Session::recent_work(const QString& folder,
                                              const QStringList& remembered) {
    QStringList candidates;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files))
        if (file.fileName().endsWith(u8(".vesk")))
            candidates << file.filePath();
    candidates << remembered;

    // Each file is looked at once: its title, and whether a session of ours holds nothing.
    struct Found {
        QFileInfo file;
        std::optional<QString> title;
    };
    std::vector<Found> files;
    QStringList seen;
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (!info.exists())
            continue;
        // The canonical path resolves links, so a project found both in the folder and in the
        // remembered list appears once.
        const QString path = info.canonicalFilePath();
        if (seen.contains(path))
            continue;
        seen << path;
        StoredSummary summary = read_summary(path);
        if (summary.empty && is_session_file(path, folder))
            continue;
        files.push_back({QFileInfo(path), std::move(summary.title)});
    }
    // Sorted before the cut to 30, so the oldest files are the ones dropped. Equal times keep the
    // order found: folder files before remembered ones.
    std::stable_sort(files.begin(), files.end(), [](const Found& x, const Found& y) {
        return x.file.lastModified() > y.file.lastModified();
    });
    if (files.size() > 30)
        files.resize(30);
    std::vector<RecentEntry> entries;
    entries.reserve(files.size());
    for (const Found& found : files)
        entries.push_back(
            {found.title.value_or(found.file.completeBaseName()), found.file.filePath()});
    return entries;
}

} // namespace vesk
