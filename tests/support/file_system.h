#pragma once
// File-system conditions as users meet them, for tests that run as root: a small volume that
// fills up, permission bits that bind, immutable files, and snapshots of a whole folder.

#include "fixtures.h"

#include <QMap>
#include <QString>

#include <cstdint>

namespace vesk::test {

// A tmpfs of `size` (mount's notation, "2m") mounted at `where`, made if missing; detached again
// on every path. Mounting needs root and a system that allows it.
class SmallVolume {
public:
    SmallVolume(const QString& where, const QString& size);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Empty when mounted; otherwise why not, for QSKIP.
    QString refusal() const { return refusal_; }
    // Writes a filler file until not one more byte fits.
    bool fill();
    // Writes a filler file until at most `spare` bytes are free.
    bool leave(std::int64_t spare);
    // Removes the filler.
    void release();

private:
    QString where_;
    QString refusal_;
};

// While it lives the calling thread meets file permissions as an ordinary owner does: root's
// overrides of permission bits are off for this thread only, and back when it goes. A user who
// is not root needs nothing dropped.
class OrdinaryPermissions {
public:
    OrdinaryPermissions();
    ~OrdinaryPermissions();
    OrdinaryPermissions(const OrdinaryPermissions&) = delete;
    OrdinaryPermissions& operator=(const OrdinaryPermissions&) = delete;

    // Empty when permission bits bind this thread; otherwise why not, for QSKIP.
    QString refusal() const { return refusal_; }

private:
    bool dropped_ = false;
    QString refusal_;
};

// Sets or clears the immutable attribute of a file. Empty on success; otherwise why not (no
// CAP_LINUX_IMMUTABLE, or a file system without the attribute), for QSKIP.
QString set_immutable(const QString& path, bool immutable);

// Every entry of a folder (hidden ones included, no subfolders) with its bytes and time.
using FolderSnapshot = QMap<QString, FileSnapshot>;
FolderSnapshot snapshot_folder(const QString& folder);

} // namespace vesk::test
