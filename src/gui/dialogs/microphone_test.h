#pragma once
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
class QTemporaryDir;
class QTimer;

namespace vesk {

class Player;
class Project;
class Recorder;

class MicrophoneTest final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MicrophoneTest)

public:
    static constexpr int SECONDS = 5;

    // `output` absent: the system default output.
    MicrophoneTest(int device, std::optional<int> output, int rate, int channels,
                   QWidget* parent = nullptr);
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

    const int device;
    const std::optional<int> output;
    const int rate;
    const int channels;
    std::unique_ptr<QTemporaryDir> temp;
    std::unique_ptr<Project> project;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<Player> player;
    double peak = 0;

    QLabel* status = nullptr;
    QProgressBar* meter = nullptr;
    QPushButton* record = nullptr;
    QPushButton* listen = nullptr;
    QPushButton* ready = nullptr;
    QTimer* timer = nullptr;

private:
    void build_ui();
    void end_take();
    // Runs a handler of a button or of the timer; a failure lands on the status line, since
    // the dialog shows no boxes of its own and must stay usable.
    void run(const std::function<void()>& handler);
};

} // namespace vesk
