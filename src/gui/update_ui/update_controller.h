#pragma once
// The update controller fits feed checks, the download of an installer and the hand-over to it
// around the user's work: a result that arrives during a take, a playback, a job or an open
// dialog waits, and downloads and installation start only when the window is idle. It reaches the
// window only through UpdateHost.

#include "jobs/job_runner.h"
#include "updates/updates.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <optional>
#include <utility>

class QAction;
class QMenu;
class QSettings;
class QVariant;
class QTimer;
class QWidget;

namespace vesk {

// What the update controller needs of its window.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    // The window itself: the parent of message boxes and of the controller.
    virtual QWidget* update_window() = 0;
    // The last menu of the menu bar, where the update entries go.
    virtual QMenu* update_menu() = 0;
    // A take, a countdown, a job or a playback is running.
    virtual bool update_busy() const = 0;
    virtual QSettings& update_settings() = 0;
    virtual QString update_data_dir() const = 0;
    virtual void show_update_status(const QString& text, int milliseconds) = 0;
    virtual void show_update_error(const std::exception_ptr& error) = 0;
    // Runs a background job as the window's single one.
    virtual void run_update_job(const QString& title, JobOperation operation, JobDone done) = 0;
    // Saves the open project and checkpoints it so that its file holds all its data; returns
    // its path.
    virtual QString save_project_for_update() = 0;
    virtual void close_for_update() = 0;
};

// One feed check on a thread of its own. Its request ends within a moment of
// requestInterruption().
class CheckThread final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CheckThread)

public:
    explicit CheckThread(QObject* parent = nullptr);

signals:
    // `release` absent after an error or when nothing is newer; `error` empty on success.
    void completed(const std::optional<vesk::Release>& release, const QString& error);

protected:
    void run() override;
};

class UpdateController final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateController)

public:
    // Appends the entries to the host's last menu and starts the 5 s tick. With `scheduled` it
    // checks on its own: once 12 s later and then every 6 hours.
    explicit UpdateController(UpdateHost& host, bool scheduled = packaged_schedule());
    ~UpdateController() override;

    QAction* check_action() const { return check_action_; }
    QAction* auto_action() const { return auto_action_; }
    QTimer* timer() const { return timer_; }
    bool automatic() const;

    void check(bool manual = false);
    void checked(const std::optional<Release>& release, const QString& error);
    void prepare();
    void tick();
    void install();
    // Stops the tick; a running check's result is dropped and its request aborted.
    void shutdown();

    // What the controller knows, for the window's close handling and the tests.
    CheckThread* checker() const { return checker_; }
    const std::optional<Release>& release() const { return release_; }
    const std::optional<QString>& downloaded() const { return downloaded_; }
    bool manual() const { return manual_; }
    const std::optional<QString>& failed_version() const { return failed_version_; }
    double last_check() const { return last_check_; }
    bool has_pending_check() const { return pending_check_.has_value(); }

    // Whether `value`, the stored setting, means automatic on: missing, or "true" in any case.
    static bool automatic_setting(const QVariant& value);
    // Checks on their own only in a packaged build started without "--self-test".
    static bool packaged_schedule();
    // The monotonic clock in seconds, for the 6-hour rule; a seam for the tests. Counts as the
    // time of the latest check.
    void set_clock(std::function<double()> clock);

private:
    bool idle() const;
    void show_release_notes();

    UpdateHost& host_;
    const bool scheduled_;
    std::function<double()> clock_;
    CheckThread* checker_ = nullptr;
    std::optional<Release> release_;
    std::optional<QString> downloaded_;
    Package downloaded_package_; // the record `downloaded_` was verified against
    bool manual_ = false;
    std::optional<QString> failed_version_;
    double last_check_ = 0;
    std::optional<std::pair<std::optional<Release>, QString>> pending_check_;
    QAction* check_action_ = nullptr;
    QAction* auto_action_ = nullptr;
    QTimer* timer_ = nullptr;
};

} // namespace vesk
