#pragma once
// The dialogs folder owns the windows a command opens over the main window.
//
// MicrophoneTest: a modal dialog that records five seconds into a disposable project of its own,
// gives plain advice about the level and plays the take back. Nothing of it reaches the user's
// project; its temporary folder is removed whenever the dialog finishes.

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace vesk {

class AudioBackend;
class Player;
class Project;
class Recorder;
class WorkFolder;

class MicrophoneTest final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MicrophoneTest)

public:
    static constexpr int SECONDS = 5;

    // Seconds on a monotonic clock, which the stall check reads.
    using Clock = std::function<double()>;

    // `output` absent: the system default output.
    MicrophoneTest(AudioBackend& backend, int device, std::optional<int> output, int rate,
                   int channels, QWidget* parent = nullptr);
    ~MicrophoneTest() override;

    // "Fazer teste": replaces any earlier take with a new one.
    void start();
    // "Ouvir o teste": plays the take from its beginning.
    void play();
    void stop_player();
    // Every 100 ms: level, countdown, and the end of a take or of its playback.
    void tick();
    // Releases the recorder, the player, the project and the folder. Runs when the dialog
    // finishes and again (doing nothing) when it is destroyed.
    void cleanup();

    // What the dialog was given and is made of, for its tests.
    int device() const { return device_; }
    std::optional<int> output() const { return output_; }
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    Project* project() const { return project_.get(); }
    Recorder* recorder() const { return recorder_.get(); }
    Player* player() const { return player_.get(); }
    QTimer* timer() const { return timer_; }
    // The disposable folder of the test; empty once cleaned up.
    QString folder() const;
    QLabel* status() const { return status_; }
    QProgressBar* meter() const { return meter_; }
    QPushButton* record_button() const { return record_; }
    QPushButton* listen_button() const { return listen_; }
    QPushButton* ready_button() const { return ready_; }
    // The recorder's clock unless a test sets another.
    void set_clock(Clock clock);

private:
    void build_ui();
    void end_take();
    // Runs a handler of a button or of the timer; a failure lands on the status line, since
    // the dialog shows no boxes of its own and must stay usable.
    void run(const std::function<void()>& handler);

    AudioBackend& backend_;
    Clock clock_;
    const int device_;
    const std::optional<int> output_;
    const int rate_;
    const int channels_;
    std::unique_ptr<WorkFolder> temp_;
    std::unique_ptr<Project> project_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<Player> player_;
    double peak_ = 0;

    QLabel* status_ = nullptr;
    QProgressBar* meter_ = nullptr;
    QPushButton* record_ = nullptr;
    QPushButton* listen_ = nullptr;
    QPushButton* ready_ = nullptr;
    QTimer* timer_ = nullptr;
};

} // namespace vesk
