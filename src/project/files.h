#pragma once
// Every file written for the user appears whole or not at all, and nothing a killed run was
// writing stays behind: the atomic file, the work folders, the start-up clean-up, and the small
// path, error-text and clock helpers every layer shares.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class QLockFile;

namespace vesk {

// The system's text for errno value `err`.
QString errno_text(int err);
// Throws PermissionDenied for the refusals a user can act on (EACCES, EPERM, EROFS), OsError for
// the rest, as "`what`: <the system's text>".
[[noreturn]] void fail_errno(int err, const QString& what);

// Makes `path` absolute with links resolved; a missing file keeps its name in the resolved folder.
QString resolved_path(const QString& path);
// Whether two paths name the same file once made absolute with links resolved.
bool same_file(const QString& a, const QString& b);
// Seconds on the monotonic clock.
double monotonic_seconds() noexcept;

// Forces a file, or on Linux a folder's entries, to stable storage.
void sync_path(const QString& path);

// What an atomic file does to the disk, in order; a seam for the tests, which check the order.
enum class FileStep { created, synced, renamed, folder_synced };
using FileTrace = std::function<void(FileStep, const QString& path)>;
// Calls `trace` at each step of every atomic file of this process; an empty one stops that.
void set_file_trace(FileTrace trace);

// A file written for the user: a hidden temporary (".vesk-" + 8 random characters + the target's
// suffix) beside the target, made with the user's umask; commit() syncs it, renames it onto the
// target and syncs the folder. Destroyed uncommitted it removes the temporary, with the journal
// files SQLite may have left beside it. While it exists, a record in the data folder names it,
// so that the start-up after a killed run removes it (see remove_leftovers).
class AtomicFile {
public:
    // A database output also takes the target's journal files away before it replaces the
    // target: a log left by the old file would otherwise be read into the new one.
    enum class Kind { plain, database };
    explicit AtomicFile(const QString& target, Kind kind = Kind::plain);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The hidden temporary to write to.
    const QString& path() const { return path_; }
    // Nothing may hold the temporary open: a writer must have closed it.
    void commit();

    class Record;

private:
    QString target_;
    QString path_;
    Kind kind_;
    std::unique_ptr<Record> record_;
};

// Writes `bytes` to `target` through an AtomicFile.
void write_file(const QString& target, const QByteArray& bytes);

// A temporary folder named after its purpose ("vesk-export-", ...) and removed with its contents;
// a lock inside tells the start-up of another copy that it is still in use.
class WorkFolder {
public:
    explicit WorkFolder(const QString& prefix);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    QString file(const QString& name) const { return dir_.filePath(name); }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QLockFile> lock_; // released before the folder goes
};

// Removes what a killed run of this program left: the hidden files its atomic files named in
// `data_dir`, and its work folders in the temporary folder; never what a running copy still
// holds. From then on this process keeps its own records in `data_dir`.
void remove_leftovers(const QString& data_dir);

} // namespace vesk
