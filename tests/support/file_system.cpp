/*
 * Puts real file-system limits in a test's way: a tmpfs that can be filled to a chosen point, a
 * thread without root's file overrides, and an immutable file. Whatever the system does not permit
 * becomes a refusal text, so the test can skip instead of fail. The volume and the permissions are
 * undone by their destructors; the immutable attribute stays until set_immutable is called again
 * to clear it.
 */
#include "file_system.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>

#include <algorithm>

#include <cerrno>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vesk::test {

namespace {

QString system_error(int error) {
    return qt_error_string(error);
}

// Process id 0 in the header means the calling thread. Version 3 spreads the capability bits over
// two 32-bit words, hence the array.
struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

} // namespace

SmallVolume::SmallVolume(const QString& where, const QString& size) : where_(where) {
    if (::geteuid() != 0) {
        refusal_ = QStringLiteral("mounting a small tmpfs needs root");
        return;
    }
    QDir().mkpath(where);
    const QByteArray options = "size=" + size.toLatin1();
    if (::mount("tmpfs", QFile::encodeName(where).constData(), "tmpfs", 0, options.constData()) !=
        0)
        refusal_ = QStringLiteral("this system refused to mount a tmpfs: ") + system_error(errno);
}

SmallVolume::~SmallVolume() {
    // Only a mount that succeeded is undone. MNT_DETACH takes it out of the tree even while a file
    // on it is still open.
    if (refusal_.isEmpty())
        ::umount2(QFile::encodeName(where_).constData(), MNT_DETACH);
}

bool SmallVolume::fill() {
    const int fd = ::open(QFile::encodeName(where_ + QStringLiteral("/filler")).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Large blocks first, then single bytes for the last partly used page.
    static const char block[65536] = {};
    bool full = false;
    // The pass of single bytes comes last and decides the result: true only if its final write
    // failed for want of space, not for another reason.
    for (const std::size_t size : {sizeof block, std::size_t(1)}) {
        while (::write(fd, block, size) > 0) {
        }
        full = errno == ENOSPC;
    }
    ::close(fd);
    return full;
}

bool SmallVolume::leave(std::int64_t spare) {
    if (spare <= 0)
        return fill();
    QFile filler(where_ + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    static const QByteArray chunk(64 * 1024, '\x5a');
    // Free space is measured again after each write because the volume hands it out in pages, not
    // bytes. With 100000 bytes too many, the first write takes 65536 and the next what is still in
    // excess. The flush makes each write count before the next measurement.
    for (std::int64_t excess = QStorageInfo(where_).bytesAvailable() - spare; excess > 0;
         excess = QStorageInfo(where_).bytesAvailable() - spare) {
        const qint64 size = std::min<std::int64_t>(excess, chunk.size());
        if (filler.write(chunk.constData(), size) != size || !filler.flush())
            return false;
    }
    return true;
}

void SmallVolume::release() {
    QFile::remove(where_ + QStringLiteral("/filler"));
}

OrdinaryPermissions::OrdinaryPermissions() {
    if (::geteuid() != 0)
        return;
    // Only the effective set is changed below. The permitted set keeps the three capabilities, and
    // that is what lets the destructor raise them again.
    Capabilities caps;
    if (::syscall(SYS_capget, &caps.header, caps.data) != 0) {
        refusal_ = QStringLiteral("cannot read this thread's capabilities: ") + system_error(errno);
        return;
    }
    // Overriding permission bits, searching any folder, acting as any file's owner.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        caps.data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &caps.header, caps.data) != 0) {
        refusal_ = QStringLiteral("cannot drop root's file overrides: ") + system_error(errno);
        return;
    }
    // Set only once the drop has succeeded, so that after a refusal, or for an ordinary user, the
    // destructor changes nothing.
    dropped_ = true;
}

OrdinaryPermissions::~OrdinaryPermissions() {
    if (!dropped_)
        return;
    Capabilities caps;
    // The permitted set still holds them: effective again as they were.
    if (::syscall(SYS_capget, &caps.header, caps.data) == 0) {
        for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; ++word)
            caps.data[word].effective = caps.data[word].permitted;
        ::syscall(SYS_capset, &caps.header, caps.data);
    }
}

QString set_immutable(const QString& path, bool immutable) {
    // Opened for reading only, since an immutable file cannot be opened for writing and its
    // attribute could then never be cleared.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return system_error(errno);
    // The current flags are read first and one bit changed, because the second call replaces the
    // whole set.
    int flags = 0;
    QString refusal;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        refusal = QStringLiteral("no file attributes here: ") + system_error(errno);
    } else {
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            refusal = QStringLiteral("cannot make a file immutable: ") + system_error(errno);
    }
    ::close(fd);
    return refusal;
}

// The map is ordered by name, so two snapshots compare equal whatever order the folder lists its
// entries in.
FolderSnapshot snapshot_folder(const QString& folder) {
    FolderSnapshot out;
    const QDir dir(folder);
    for (const QString& name :
         dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        out.insert(name, FileSnapshot::of(dir.filePath(name)));
    return out;
}

} // namespace vesk::test
