#pragma once
// The window fixture and the helpers of the window tests: a window over a fresh data folder,
// answering modal dialogs, and a scratch home so that settings and the data folder never touch
// the real user's.

#include "audio/backend.h"
#include "commands/prompts.h"
#include "fixtures.h"
#include "window/main_window.h"
#include "project/project.h"
#include "test_layer.h"

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTimer;

namespace vesk::test {

// Answers the modal dialogs that open while it lives, in order: each new modal widget gets the
// next handler. A dialog left without a handler is rejected so that no test waits on a human.
class ModalDriver {
public:
    ModalDriver();
    ~ModalDriver();
    ModalDriver& then(std::function<void(QWidget*)> handler);
    // How many modal dialogs appeared.
    int seen() const { return seen_; }

private:
    void poll();
    static void watch(QWidget* modal);
    QTimer* timer_;
    std::deque<std::function<void(QWidget*)>> handlers_;
    QList<QPointer<QWidget>> handled_;
    int seen_ = 0;
};

// What a message box said; note() fills it in and accepts the box.
struct SeenBox {
    QString title;
    QString text;
    QString details;
};
std::function<void(QWidget*)> note(SeenBox& seen);

// Answers a file dialog with `name` (a file or folder path) and accepts it.
std::function<void(QWidget*)> choose_file(const QString& name);

// One question or note a command put through the prompts.
struct Asked {
    enum class Kind {
        Text,
        Number,
        Confirm,
        OpenFile,
        SaveFile,
        Folder,
        Inform,
        Warn,
        Fail,
        Message,
        Session
    };
    Kind kind;
    QString title;
    QString text;  // the label, the question or the message
    QString value; // what the question offered: a text, a number, a file or a folder
    QString informative;
    QString details;
    QStringList buttons;
    QString escape{}; // the button Esc presses
};

// The prompts answered from a script, so that a test asks through the real command path without a
// dialog: each question takes the next answer, in order. An answer is a QString for a text, a
// file or a folder, and for a message the text of the button pressed; a double for a number; a
// bool for a yes-or-no question; for the work to resume the path chosen, or "Procurar arquivo…"
// to look for a file; cancel() (an invalid QVariant) closes the question. A question
// the script has no answer for is closed as Esc would close it. Every question and note is kept
// in `asked`.
class ScriptedPrompts final : public Prompts {
public:
    ScriptedPrompts& answer(const QVariant& value);
    ScriptedPrompts& cancel() { return answer(QVariant()); }
    // The answers not used yet, and what was asked, forgotten.
    void reset();
    // How many answers are left.
    int left() const { return int(answers_.size()); }

    std::vector<Asked> asked;
    // Called as each question or note comes, while the command waits for it: what holds while a
    // dialog would be open.
    std::function<void(const Asked&)> on_ask;

    std::optional<QString> text(const QString& title, const QString& label,
                                const QString& value) override;
    std::optional<double> number(const QString& title, const QString& label, double value,
                                 double low, double high, int decimals) override;
    bool confirm(const QString& title, const QString& text) override;
    QString open_file(const QString& title, const QString& folder, const QString& filters) override;
    QString save_file(const QString& title, const QString& suggested, const QString& filters,
                      QString* chosen) override;
    QString folder(const QString& title, const QString& start) override;
    void inform(const QString& title, const QString& text) override;
    void warn(const QString& title, const QString& text) override;
    void fail(const QString& title, const QString& text) override;
    int message(const Message& message) override;
    // The entries' titles are kept as the buttons, their paths as the value, one a line.
    SessionChoice session(const std::vector<RecentEntry>& entries) override;

private:
    // The next answer, checked to be of `type` (or a cancel); none left: a cancel.
    QVariant next(QMetaType::Type type);
    void ask(Asked asked);
    std::deque<QVariant> answers_;
};

// A window test's window: made fresh for each test over a data folder of its own, with the
// settings cleared, its devices listed and the test device layer without refusals or write
// limits. A test class
// derives from it (after QObject) and calls open() in init() and close() in cleanup(); the
// devices it wants are set on `layer` before open().
class WindowFixture {
protected:
    WindowFixture();

    // The data folder is `subfolder` of a new temporary folder (empty: that folder itself). With
    // `own_ticks` the window's timer is stopped, so that the test ticks it.
    void open(bool own_ticks = true, const QString& subfolder = QString());
    // The window goes first (its project closes and unlocks), then the folder.
    void close();
    // Runs `command`, which stops the player, while a helper lets the device's held write return
    // once the player has been told to stop: the position it ends at is then exact.
    void release_on_stop(const std::function<void()>& command);
    // Puts the scripted prompts in the dialogs' place for the rest of the test.
    ScriptedPrompts& script();

    std::shared_ptr<TestLayer> layer;
    std::unique_ptr<QTemporaryDir> dir;
    // Before the window: it outlives the window that asks through it.
    ScriptedPrompts prompts;
    std::unique_ptr<MainWindow> window;
};

// Points HOME and the XDG folders into a fresh temporary folder. Call before QApplication.
void scratch_home();

// Set by ctest for each screen, so that a platform ignoring its screen setting fails instead of
// checking the same screen four times: the available size must be VESK_EXPECT_SCREEN's.
void expect_screen();

// The window tests' entry: a scratch home, the application's identity and its theme, as the
// program starts.
int run_window_test(QObject& test, int argc, char** argv);

} // namespace vesk::test

// Skips the calling test without the JACK test server, and fails it when the server runs but the
// audio layer could not reach it.
#define VESK_REQUIRE_JACK()                                                                        \
    do {                                                                                           \
        if (qEnvironmentVariableIsEmpty("VESK_TEST_JACK"))                                         \
            QSKIP("no test audio server: test.sh starts jackd with the dummy driver and sets "     \
                  "VESK_TEST_JACK");                                                               \
        QVERIFY2(vesk::AudioBackend::instance().available(),                                       \
                 qPrintable(vesk::AudioBackend::instance().error().value_or(QString())));          \
    } while (false)

// Defines main for a window test class; the application object exists before the test object.
#define VESK_WINDOW_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char** argv) {                                                              \
        vesk::test::scratch_home();                                                                \
        QApplication app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return vesk::test::run_window_test(test, argc, argv);                                      \
    }
