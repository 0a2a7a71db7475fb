#include "files.h"

#include "errors.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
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
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace vesk {

namespace {

constexpr char HIDDEN_PREFIX[] = ".vesk-";
constexpr char WORK_PREFIX[] = "vesk-";
constexpr char FOLDER_LOCK[] = "vesk.lock";
// Where the data folder keeps the names of the hidden files being written.
constexpr char RECORDS[] = "in-flight";
// A work folder without its lock is one being made, or one of an older version that made none;
// only the latter, of a name such a version used, is removed, once nothing can still use it.
constexpr qint64 UNLOCKED_FOLDER_AGE_S = 24 * 3600;
const char* const OLD_PREFIXES[] = {"vesk-export-", "vesk-effect-", "vesk-loudness-",
                                    "vesk-mic-test-"};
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
QString& records_folder() {
    static QString folder;
    return folder;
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

// The names this program gives its hidden files; nothing else is ever removed as a leftover.
bool is_hidden_name(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^\\.vesk-[a-z0-9_]{8}(\\.[^/]*)?$"));
    return pattern.match(name).hasMatch();
}

void remove_with_companions(const QString& path) {
    QFile::remove(path);
    for (const char* suffix : COMPANIONS)
        QFile::remove(path + QLatin1String(suffix));
}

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
    return QString::fromLocal8Bit(std::strerror(err));
}

void fail_errno(int err, const QString& what) {
    const QString text = what + QStringLiteral(": ") + errno_text(err);
    if (err == EACCES || err == EPERM || err == EROFS)
        throw PermissionDenied(text);
    throw OsError(text);
}

QString resolved_path(const QString& path) {
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return info.absoluteFilePath();
    return QDir(folder).filePath(info.fileName());
}

bool same_file(const QString& a, const QString& b) {
#ifdef Q_OS_WIN
    return resolved_path(a).compare(resolved_path(b), Qt::CaseInsensitive) == 0;
#else
    return resolved_path(a) == resolved_path(b);
#endif
}

double monotonic_seconds() noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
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

void set_file_trace(FileTrace hook) {
    const QMutexLocker lock(&state_mutex());
    trace_hook() = std::move(hook);
}

// The data folder's note of one hidden file: "<id>.lock", held while the file is being written,
// and "<id>.path", its name. Without a data folder (a library used on its own) there is none.
class AtomicFile::Record {
public:
    static std::unique_ptr<Record> make(const QString& hidden) {
        QString folder;
        {
            const QMutexLocker lock(&state_mutex());
            folder = records_folder();
        }
        if (folder.isEmpty() || !QDir().mkpath(folder))
            return nullptr;
        // The output matters more than its clean-up: a data folder that refuses the note only
        // costs the clean-up after a kill.
        for (int attempt = 0; attempt < 10; ++attempt) {
            const QString base = QDir(folder).filePath(random_name(12));
            auto lock = try_lock(base + QStringLiteral(".lock"));
            if (!lock || QFileInfo::exists(base + QStringLiteral(".path")))
                continue;
            QFile note(base + QStringLiteral(".path"));
            if (!note.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
                note.write(hidden.toUtf8()) < 0 || !note.flush())
                return nullptr;
            auto record = std::make_unique<Record>();
            record->base_ = base;
            record->lock_ = std::move(lock);
            return record;
        }
        return nullptr;
    }
    ~Record() {
        QFile::remove(base_ + QStringLiteral(".path"));
        lock_->unlock();
    }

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
        const QString candidate =
            folder + QLatin1Char('/') + QLatin1String(HIDDEN_PREFIX) + random_name(8) + suffix;
        if (QFileInfo::exists(candidate))
            continue;
        // Named in the data folder before it exists, so that no kill can leave it unnamed.
        record_ = Record::make(candidate);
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
            ::close(fd);
            path_ = candidate;
            trace(FileStep::created, path_);
            return;
        }
        const int err = errno;
        record_.reset();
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

WorkFolder::WorkFolder(const QString& prefix)
    : dir_(QDir::tempPath() + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX")) {
    if (!dir_.isValid())
        throw OsError(QStringLiteral("Não foi possível criar uma pasta temporária: %1")
                          .arg(dir_.errorString()));
    lock_ = try_lock(dir_.filePath(QLatin1String(FOLDER_LOCK)));
    if (!lock_)
        throw OsError(QStringLiteral("Não foi possível criar uma pasta temporária em %1")
                          .arg(QDir::tempPath()));
}

WorkFolder::~WorkFolder() {
    lock_.reset();
}

void remove_leftovers(const QString& data_dir) {
    const QString records = QDir(data_dir).filePath(QLatin1String(RECORDS));
    {
        const QMutexLocker lock(&state_mutex());
        records_folder() = records;
    }

    // Hidden files: a record whose lock a live process holds is that process's output.
    for (const QFileInfo& note :
         QDir(records).entryInfoList({QStringLiteral("*.path")}, QDir::Files)) {
        const QString base = note.absolutePath() + QLatin1Char('/') + note.completeBaseName();
        const auto lock = try_lock(base + QStringLiteral(".lock"));
        if (!lock)
            continue;
        QFile file(note.absoluteFilePath());
        const QString hidden =
            file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        file.close();
        if (is_hidden_name(QFileInfo(hidden).fileName()))
            remove_with_companions(hidden);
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

    // Work folders: the same test with the lock inside each.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QDirIterator it(QDir::tempPath(), {QLatin1String(WORK_PREFIX) + QLatin1Char('*')},
                    QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QFileInfo folder(it.next());
        const QString lock_path = folder.absoluteFilePath() + QLatin1Char('/') + FOLDER_LOCK;
        if (!QFileInfo::exists(lock_path)) {
            const bool ours = std::any_of(
                std::begin(OLD_PREFIXES), std::end(OLD_PREFIXES), [&](const char* prefix) {
                    return folder.fileName().startsWith(QLatin1String(prefix));
                });
            if (ours && folder.lastModified().secsTo(now) > UNLOCKED_FOLDER_AGE_S)
                QDir(folder.absoluteFilePath()).removeRecursively();
            continue;
        }
        auto lock = try_lock(lock_path);
        if (!lock)
            continue;
        lock->unlock();
        lock.reset();
        QDir(folder.absoluteFilePath()).removeRecursively();
    }
}

} // namespace vesk
