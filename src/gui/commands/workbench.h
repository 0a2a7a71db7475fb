#pragma once
// What every command object works with: the window as the parent of its dialogs, the settings,
// the session's work, the transport, the job runner, the view it reads the user's choices from and
// shows its results in, and the prompts it asks the user through.

#include <QString>

#include <cstdint>
#include <functional>
#include <utility>

class QMainWindow;
class QSettings;
class QTimer;

namespace vesk {

class JobRunner;
class Project;
class Prompts;
class Session;
class TransportController;
class WindowView;

// The free bytes of the file system that holds `folder`.
std::int64_t folder_free_bytes(const QString& folder);

struct Workbench {
    using FreeSpace = std::function<std::int64_t(const QString& folder)>;

    QMainWindow& window;
    QSettings& settings;
    QString data_dir;
    Session& session;
    TransportController& transport;
    JobRunner& jobs;
    WindowView& view;
    QTimer& timer; // the 100 ms tick
    Prompts& prompts;
    // Asked before and during a take; a seam for the tests.
    FreeSpace free_space = folder_free_bytes;
    // From this size on the status line points to "Liberar espaço…" (an hour's import is about
    // 1.3 GB, so 4 GiB came after most of the space was already gone); a seam for the tests.
    std::int64_t large_project = std::int64_t(1) << 30;

    Project& project() const;
    // The selection in frames, or the whole project when nothing is selected.
    std::pair<std::int64_t, std::int64_t> range_or_all() const;
};

} // namespace vesk
