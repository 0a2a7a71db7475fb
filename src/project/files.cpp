#include "project/files.h"

#include "project/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace vesk {

namespace {

constexpr char HIDDEN_PREFIX[] = ".vesk-";
constexpr char FOLDER_LOCK[] = "vesk.lock";
// Where the data folder keeps the notes of the hidden files and work folders being made.
constexpr char RECORDS[] = "in-flight";
const QString CHOOSE_ANOTHER_FOLDER = QStringLiteral("Escolha outra pasta.");
// SQLite's companions of a database written into a hidden file.
const char* const COMPANIONS[] = {"-journal", "-wal", "-shm"};

QMutex& state_mutex() {
    static QMutex mutex;
    return mutex;
}
FileTrace& trace_hook() {
    static FileTrace trace;
    return trace;
}
std::optional<WriteRecords>& installed_records() {
    static std::optional<WriteRecords> records;
    return records;
}

void trace(FileStep step, const QString& path) {
    FileTrace hook;
    {
        const QMutexLocker lock(&state_mutex());
        hook = trace_hook();
    }
    if (hook)
        hook(step, path);
}

QString random_name(int length) {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString name;
    for (int i = 0; i < length; ++i)
        name +=
            QLatin1Char(ALPHABET[QRandomGenerator::system()->bounded(int(sizeof ALPHABET) - 1)]);
    return name;
}

void remove_with_companions(const QString& path) {
    QFile::remove(path);
    for (const char* suffix : COMPANIONS)
        QFile::remove(path + QLatin1String(suffix));
}

enum class Made { file, folder };

#ifndef Q_OS_WIN
// A note is a few short lines; anything longer is not one.
constexpr qint64 NOTE_LIMIT = 64 * 1024;
// How far from its note's time an entry whose identity never got noted may have been made.
constexpr std::int64_t UNNOTED_SLACK_S = 5;
// Deeper than any work folder's contents get.
constexpr int TREE_DEPTH_LIMIT = 32;

// The names this program gives its hidden files and work folders; a note naming anything else
// is not one of its notes.
bool is_hidden_name(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^\\.vesk-[a-z0-9_]{8}(\\.[^/]*)?$"));
    return pattern.match(name).hasMatch();
}
bool is_work_folder_name(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^vesk-[a-z0-9-]*-[a-z0-9]{6}$"));
    return pattern.match(name).hasMatch();
}

// What tells the entry that was made from anything that took its name later.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t owner = 0;
    bool operator==(const Identity&) const = default;

    QByteArray text() const {
        return QByteArray::number(device) + ' ' + QByteArray::number(inode) + ' ' +
               QByteArray::number(owner);
    }
    static std::optional<Identity> parse(const QByteArray& line) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3)
            return std::nullopt;
        Identity id;
        bool ok[3] = {};
        id.device = parts[0].toULongLong(&ok[0]);
        id.inode = parts[1].toULongLong(&ok[1]);
        id.owner = parts[2].toULongLong(&ok[2]);
        if (!ok[0] || !ok[1] || !ok[2])
            return std::nullopt;
        return id;
    }
};

Identity identity_of(const struct stat& st) {
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_uid)};
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

bool stat_entry(int folder, const QByteArray& name, struct stat& st) {
    return ::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the folder `name` of the open folder `parent` if it is still the one that was made
// (`expected`), with what this user put in it, and nothing else: its entries are looked at
// without following links, a link goes as a name, a subfolder only through a descriptor opened
// without following, on the same device. What is not ours stays, and so does its folder.
void remove_tree(int parent, const QByteArray& name, const Identity& expected, int depth = 0) {
    if (depth > TREE_DEPTH_LIMIT)
        return;
    const Descriptor folder(
        ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own {};
    if (!folder || ::fstat(folder.get(), &own) != 0 || identity_of(own) != expected)
        return;
    std::vector<QByteArray> names;
    if (const int copy = ::dup(folder.get()); copy >= 0) {
        DIR* listing = ::fdopendir(copy);
        if (!listing) {
            ::close(copy);
            return;
        }
        while (const dirent* entry = ::readdir(listing)) {
            const QByteArray entry_name(entry->d_name);
            if (entry_name != "." && entry_name != "..")
                names.push_back(entry_name);
        }
        ::closedir(listing);
    }
    for (const QByteArray& entry : names) {
        struct stat st {};
        if (!stat_entry(folder.get(), entry, st) || st.st_uid != ::geteuid())
            continue;
        if (!S_ISDIR(st.st_mode))
            ::unlinkat(folder.get(), entry.constData(), 0);
        else if (st.st_dev == own.st_dev)
            remove_tree(folder.get(), entry, identity_of(st), depth + 1);
    }
    ::unlinkat(parent, name.constData(), AT_REMOVEDIR);
}

// One note as the clean-up reads it.
struct Note {
    Made what = Made::file;
    QByteArray folder;
    Identity folder_id;
    QByteArray name;
    std::optional<Identity> id; // none: killed between making the entry and noting it
    std::int64_t written = 0;   // the note's modification time, in seconds
};

// A note only when every line is there and says what this program writes: an absolute folder,
// a bare name of ours, and an entry of this user. The last line may be missing.
std::optional<Note> parse_note(const QByteArray& text) {
    if (!text.endsWith('\n'))
        return std::nullopt;
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    if (lines.size() < 4 || lines.size() > 5 || (lines[0] != "file" && lines[0] != "folder"))
        return std::nullopt;
    Note note;
    note.what = lines[0] == "file" ? Made::file : Made::folder;
    note.folder = QByteArray::fromPercentEncoding(lines[1]);
    note.name = QByteArray::fromPercentEncoding(lines[3]);
    const auto folder_id = Identity::parse(lines[2]);
    const auto id = lines.size() == 5 ? Identity::parse(lines[4]) : std::optional<Identity>();
    const QString name = QFile::decodeName(note.name);
    const bool named_ours =
        note.what == Made::file ? is_hidden_name(name) : is_work_folder_name(name);
    // Made from a clean absolute path: a ".." or a relative folder was never written by us.
    const QString folder = QFile::decodeName(note.folder);
    if (!folder_id || (lines.size() == 5 && !id) || !folder.startsWith(QLatin1Char('/')) ||
        QDir::cleanPath(folder) != folder || note.name.contains('/') || !named_ours ||
        (id && id->owner != std::uint64_t(::geteuid())))
        return std::nullopt;
    note.folder_id = *folder_id;
    note.id = id;
    return note;
}

// The note's text and its modification time.
std::pair<QByteArray, std::int64_t> read_note(const QString& path) {
    const Descriptor fd(::open(QFile::encodeName(path).constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > NOTE_LIMIT)
        return {};
    const std::int64_t written = st.st_mtim.tv_sec;
    QByteArray text(qsizetype(st.st_size), '\0');
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, std::size_t(text.size() - done));
        if (n <= 0)
            return {};
        done += n;
    }
    return {text, written};
}

// Removes what `note` names if it is still what was made there.
void remove_noted(const Note& note) {
    const Descriptor folder(::open(note.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || identity_of(st) != note.folder_id)
        return;
    Identity made;
    if (note.id) {
        made = *note.id;
    } else {
        // Killed in the moment between making the entry and noting it: the entry is taken for
        // what was made only if it is of the noted kind, not a link, this user's, and was made
        // (or last changed) right after its note, as nothing but that run could have done.
        if (!stat_entry(folder.get(), note.name, st) || st.st_uid != ::geteuid() ||
            !(note.what == Made::folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) ||
            st.st_ctim.tv_sec < note.written - UNNOTED_SLACK_S ||
            st.st_ctim.tv_sec > note.written + UNNOTED_SLACK_S)
            return;
        made = identity_of(st);
    }
    if (note.what == Made::folder) {
        remove_tree(folder.get(), note.name, made);
        return;
    }
    if (!stat_entry(folder.get(), note.name, st) || !S_ISREG(st.st_mode) || identity_of(st) != made)
        return;
    ::unlinkat(folder.get(), note.name.constData(), 0);
    // SQLite's companions carry the file's own random name.
    for (const char* suffix : COMPANIONS) {
        const QByteArray companion = note.name + suffix;
        if (stat_entry(folder.get(), companion, st) && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(folder.get(), companion.constData(), 0);
    }
}
#endif

// A lock that only a dead process leaves behind is taken over; a live one's is refused.
std::unique_ptr<QLockFile> try_lock(const QString& path) {
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return nullptr;
    return lock;
}

} // namespace

QString errno_text(int err) {
    // Not strerror: the job threads ask too.
    return QString::fromStdString(std::generic_category().message(err));
}

void fail_errno(int err, const QString& what) {
    const QString text = what + QStringLiteral(": ") + errno_text(err);
    if (err == EACCES || err == EPERM || err == EROFS)
        throw PermissionDenied(text);
    throw OsError(text);
}

bool is_read_only_folder(const QString& folder) {
#ifdef Q_OS_WIN
    const QFileInfo info(folder);
    return info.isDir() && !info.isWritable();
#else
    // As the effective user, the one every write of this process is checked against.
    if (::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK, AT_EACCESS) == 0)
        return false;
    return errno == EACCES || errno == EROFS || errno == EPERM;
#endif
}

QString read_only_folder_text(const QString& folder, const QString& advice) {
    return QStringLiteral("Não foi possível gravar em %1: a pasta é somente leitura. %2")
        .arg(QDir::toNativeSeparators(folder), advice);
}

void sync_path(const QString& path) {
#ifdef Q_OS_WIN
    // Windows has no folder sync; MoveFileEx with MOVEFILE_WRITE_THROUGH covers the rename.
    if (QFileInfo(path).isDir())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || _commit(file.handle()) != 0)
        throw OsError(QStringLiteral("Não foi possível gravar %1").arg(path));
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        fail_errno(err, QStringLiteral("Não foi possível gravar %1").arg(path));
    }
    ::close(fd);
#endif
}

void install_write_records(std::optional<WriteRecords> records) {
    const QMutexLocker lock(&state_mutex());
    installed_records() = std::move(records);
}

void set_file_trace(FileTrace hook) {
    const QMutexLocker lock(&state_mutex());
    trace_hook() = std::move(hook);
}

// The data folder's note of one entry being made: "<id>.lock", held by the process making it,
// and "<id>.path", written before the entry exists: what it is, the folder it is made in with
// that folder's identity, its name, and, once it exists, its own identity. The start-up after a
// kill removes an entry only when all of that still holds (see WriteRecords::remove_orphans).
// Without installed records (a library used on its own) there is no note.
class InFlightRecord {
public:
    static std::unique_ptr<InFlightRecord> make(Made what, const QString& folder,
                                                const QString& name) {
        QString records;
        {
            const QMutexLocker lock(&state_mutex());
            if (installed_records())
                records = installed_records()->folder();
        }
        if (records.isEmpty() || !QDir().mkpath(records))
            return nullptr;
        QByteArray text = what == Made::folder ? "folder\n" : "file\n";
        const QByteArray place = QFile::encodeName(QDir::cleanPath(folder));
        text += place.toPercentEncoding() + '\n';
#ifndef Q_OS_WIN
        struct stat st {};
        if (::stat(place.constData(), &st) != 0)
            return nullptr;
        text += identity_of(st).text() + '\n';
#else
        text += "-\n";
#endif
        text += QFile::encodeName(name).toPercentEncoding() + '\n';
        // The output matters more than its clean-up: a data folder that refuses the note only
        // costs the clean-up after a kill.
        for (int attempt = 0; attempt < 10; ++attempt) {
            const QString base = QDir(records).filePath(random_name(12));
            auto lock = try_lock(base + QStringLiteral(".lock"));
            if (!lock || QFileInfo::exists(base + QStringLiteral(".path")))
                continue;
            QFile note(base + QStringLiteral(".path"));
            if (!note.open(QIODevice::WriteOnly | QIODevice::NewOnly) || note.write(text) < 0 ||
                !note.flush())
                return nullptr;
            auto record = std::make_unique<InFlightRecord>();
            record->base_ = base;
            record->lock_ = std::move(lock);
            return record;
        }
        return nullptr;
    }
    ~InFlightRecord() {
        QFile::remove(base_ + QStringLiteral(".path"));
        lock_->unlock();
    }

#ifndef Q_OS_WIN
    // Completes the note with the identity of the entry just made.
    void identify(const struct stat& made) {
        QFile note(base_ + QStringLiteral(".path"));
        if (note.open(QIODevice::WriteOnly | QIODevice::Append))
            note.write(identity_of(made).text() + '\n');
    }
#endif

private:
    QString base_;
    std::unique_ptr<QLockFile> lock_;
};

AtomicFile::AtomicFile(const QString& target, Kind kind)
    : target_(QFileInfo(target).absoluteFilePath()), kind_(kind) {
    const QFileInfo info(target_);
    const QString folder = info.absolutePath();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    // A clash with an existing name is retried; any other refusal is the folder's answer.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = QLatin1String(HIDDEN_PREFIX) + random_name(8) + suffix;
        const QString candidate = folder + QLatin1Char('/') + name;
        if (QFileInfo::exists(candidate))
            continue;
        // Noted in the data folder before it exists, so that no kill can leave it unnoted.
        record_ = InFlightRecord::make(Made::file, folder, name);
#ifdef Q_OS_WIN
        QFile file(candidate);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            path_ = candidate;
            trace(FileStep::created, path_);
            return;
        }
        record_.reset();
        if (!QFileInfo::exists(candidate))
            throw OsError(QStringLiteral("Não foi possível criar um arquivo em %1: %2")
                              .arg(folder, file.errorString()));
#else
        // 0666 less the umask: the output is the user's file like any other they save.
        const int fd = ::open(QFile::encodeName(candidate).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat made {};
            if (record_ && ::fstat(fd, &made) == 0)
                record_->identify(made);
            ::close(fd);
            path_ = candidate;
            trace(FileStep::created, path_);
            return;
        }
        const int err = errno;
        record_.reset();
        if (err == EACCES || err == EPERM || err == EROFS)
            throw PermissionDenied(read_only_folder_text(folder, CHOOSE_ANOTHER_FOLDER));
        if (err != EEXIST)
            fail_errno(err, QStringLiteral("Não foi possível criar um arquivo em %1").arg(folder));
#endif
    }
    throw OsError(QStringLiteral("Não foi possível criar um arquivo em %1").arg(folder));
}

AtomicFile::~AtomicFile() {
    if (!path_.isEmpty())
        remove_with_companions(path_);
    record_.reset();
}

void AtomicFile::commit() {
    // Without the sync a crash right after the rename could leave an empty file where the old
    // target used to be; without the folder's, the rename itself could be undone.
    sync_path(path_);
    trace(FileStep::synced, path_);
    if (kind_ == Kind::database)
        for (const char* suffix : COMPANIONS)
            QFile::remove(target_ + QLatin1String(suffix));
#ifdef Q_OS_WIN
    const auto from = QDir::toNativeSeparators(path_);
    const auto to = QDir::toNativeSeparators(target_);
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(from.utf16()), reinterpret_cast<LPCWSTR>(to.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw OsError(QStringLiteral("Não foi possível gravar %1 (erro %2)")
                          .arg(target_)
                          .arg(GetLastError()));
#else
    if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(target_).constData()) != 0)
        fail_errno(errno, QStringLiteral("Não foi possível gravar %1").arg(target_));
#endif
    trace(FileStep::renamed, target_);
    const QString renamed = std::exchange(path_, QString());
    for (const char* suffix : COMPANIONS)
        QFile::remove(renamed + QLatin1String(suffix));
    const QString folder = QFileInfo(target_).absolutePath();
    sync_path(folder);
    trace(FileStep::folder_synced, folder);
}

void write_file(const QString& target, const QByteArray& bytes) {
    AtomicFile out(target);
    QFile file(out.path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush())
        throw OsError(QStringLiteral("Não foi possível gravar %1: %2")
                          .arg(QDir::toNativeSeparators(target), file.errorString()));
    file.close();
    out.commit();
}

WorkFolder::WorkFolder(const QString& prefix) {
    const QString parent = QDir::tempPath();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = prefix + random_name(6);
        const QString path = parent + QLatin1Char('/') + name;
        // Noted before it exists, as a hidden file is: the clean-up removes no folder unnoted.
        record_ = InFlightRecord::make(Made::folder, parent, name);
#ifdef Q_OS_WIN
        if (!QFileInfo::exists(path) && QDir().mkdir(path)) {
            path_ = path;
            break;
        }
#else
        if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0) {
            struct stat made {};
            if (::lstat(QFile::encodeName(path).constData(), &made) != 0 || !S_ISDIR(made.st_mode))
                break;
            if (record_)
                record_->identify(made);
            path_ = path;
            device_ = made.st_dev;
            inode_ = made.st_ino;
            break;
        }
        if (errno != EEXIST)
            break;
#endif
    }
    if (path_.isEmpty()) {
        record_.reset();
        throw OsError(QStringLiteral("Não foi possível criar uma pasta temporária em %1")
                          .arg(QDir::toNativeSeparators(parent)));
    }
    // An older copy of this program, which keeps no notes, leaves a folder with a held lock.
    lock_ = try_lock(file(QLatin1String(FOLDER_LOCK)));
}

WorkFolder::~WorkFolder() {
    lock_.reset();
#ifdef Q_OS_WIN
    QDir(path_).removeRecursively();
#else
    const QFileInfo info(path_);
    const Descriptor parent(::open(QFile::encodeName(info.absolutePath()).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent)
        remove_tree(parent.get(), QFile::encodeName(info.fileName()),
                    {device_, inode_, std::uint64_t(::geteuid())});
#endif
    record_.reset();
}

WriteRecords::WriteRecords(const QString& data_dir)
    : folder_(QDir(data_dir).filePath(QLatin1String(RECORDS))) {}

void WriteRecords::remove_orphans() const {
    const QString& records = folder_;
    // A note whose lock a live process holds is that process's; any other is a killed run's, and
    // what it names goes only if it is still exactly what that run made. Every such note goes.
    for (const QFileInfo& note :
         QDir(records).entryInfoList({QStringLiteral("*.path")}, QDir::Files | QDir::System)) {
        const QString base = note.absolutePath() + QLatin1Char('/') + note.completeBaseName();
        const auto lock = try_lock(base + QStringLiteral(".lock"));
        if (!lock)
            continue;
#ifndef Q_OS_WIN
        const auto [text, written] = read_note(note.absoluteFilePath());
        if (auto noted = parse_note(text)) {
            noted->written = written;
            remove_noted(*noted);
        }
#endif
        QFile::remove(note.absoluteFilePath());
    }
    // A lock without its note: killed between the two.
    for (const QFileInfo& lock_file :
         QDir(records).entryInfoList({QStringLiteral("*.lock")}, QDir::Files)) {
        const QString note = lock_file.absolutePath() + QLatin1Char('/') +
                             lock_file.completeBaseName() + QStringLiteral(".path");
        if (QFileInfo::exists(note))
            continue;
        if (auto lock = try_lock(lock_file.absoluteFilePath()); lock && !QFileInfo::exists(note))
            lock->unlock();
    }
}

} // namespace vesk
