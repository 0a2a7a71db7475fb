#pragma once
// Every file written for the user appears whole or not at all, and nothing a killed run was
// writing stays behind: the atomic file, the work folders, the records of what is being made,
// and the start-up clean-up they allow.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QLockFile;

namespace vesk {

class InFlightRecord;

// The system's text for errno value `err`.
QString errno_text(int err);
// Throws PermissionDenied for the refusals a user can act on (EACCES, EPERM, EROFS), OsError for
// the rest, as "`what`: <the system's text>".
[[noreturn]] void fail_errno(int err, const QString& what);
// Whether `folder` exists and this user may not write in it (its permissions, or a read-only
// volume).
bool is_read_only_folder(const QString& folder);
// What a user is told of such a folder, followed by `advice`, what to do about it.
QString read_only_folder_text(const QString& folder, const QString& advice);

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
// so that the start-up after a killed run removes it (see WriteRecords).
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

private:
    QString target_;
    QString path_;
    Kind kind_;
    std::unique_ptr<InFlightRecord> record_;
};

// Writes `bytes` to `target` through an AtomicFile.
void write_file(const QString& target, const QByteArray& bytes);

// A folder of the temporary folder named after its purpose ("vesk-export-" and 6 random
// characters), private to the user, and removed with what this user put in it. Like a hidden
// file, it is noted in the data folder before it exists.
class WorkFolder {
public:
    explicit WorkFolder(const QString& prefix);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    QString file(const QString& name) const { return path_ + QLatin1Char('/') + name; }
    QString path() const { return path_; }

private:
    QString path_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::unique_ptr<QLockFile> lock_; // released before the folder goes
    std::unique_ptr<InFlightRecord> record_;
};

// The data folder's notes of the hidden files and work folders being made, kept in its
// "in-flight" folder: they tell the start-up after a killed run what that run made.
class WriteRecords {
public:
    explicit WriteRecords(const QString& data_dir);

    QString folder() const { return folder_; }

    // Removes what a killed run of this program left: the hidden files and work folders noted
    // here, each only where it was noted and only if it is still the very entry that run made
    // (by device, inode and owner; for a run killed before it could note those, an entry of the
    // noted kind, this user's, made within seconds of its note), never through a link, never
    // what another user owns; never what a running copy still holds. Nothing merely named like
    // ours is touched, and every note read goes.
    void remove_orphans() const;

private:
    QString folder_;
};

// Where every AtomicFile and WorkFolder made from now on by this process notes itself; the
// program installs its data folder's records once at start-up, after their clean-up. None
// installed (a library or test on its own, or nullopt): nothing is noted.
void install_write_records(std::optional<WriteRecords> records);

} // namespace vesk
