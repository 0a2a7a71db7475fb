/*
 * Drives the main window in tests without a user or sound hardware. ModalDriver answers real modal
 * dialogs from a timer, while ScriptedPrompts takes the place of the window's prompts, records
 * every question and answers from a queue. WindowFixture ties the scripted prompts, the test
 * device layer, a temporary folder and the window together; open() has to come before script() or
 * release_on_stop(), which use the window. The free functions at the end prepare the process:
 * private home folders, the theme and a check of the screen size.
 */
#include "window_fixture.h"

#include "fixtures.h"
#include "audio/player.h"
#include "session/session.h"
#include "style/theme.h"
#include "style/u8_text.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace vesk::test {

// A modal dialog blocks the test inside its own event loop, but timers still fire there; that is
// how a handler gets to run.
ModalDriver::ModalDriver() : timer_(new QTimer) {
    timer_->setInterval(10);
    QObject::connect(timer_, &QTimer::timeout, [this] { poll(); });
    timer_->start();
}

// The timer has no parent. Deleting it also ends the connection whose lambda holds `this`.
ModalDriver::~ModalDriver() {
    delete timer_;
}

ModalDriver& ModalDriver::then(std::function<void(QWidget*)> handler) {
    handlers_.push_back(std::move(handler));
    return *this;
}

void ModalDriver::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    // A job's progress dialog is the job's to close, not a question to answer.
    if (!modal || qobject_cast<QProgressDialog*>(modal))
        return;
    // Compared through guarded pointers: a new dialog may reuse a deleted one's address.
    for (const QPointer<QWidget>& seen : handled_)
        if (seen == modal)
            return;
    // Marked before the handler runs, so that the next polls, 10 ms apart, do not give the same
    // dialog a second handler.
    handled_.append(modal);
    ++seen_;
    // With no handler left the dialog is dismissed, as otherwise the blocked test would never
    // continue. It still counts in seen_.
    if (handlers_.empty()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        return;
    }
    // Run outside this timer's slot: the handler may open a nested dialog of its own.
    QTimer::singleShot(0, modal, [this, modal, handler = std::move(handlers_.front())] {
        // The dialog is the timer's context object: if it is deleted first, the handler is dropped
        // without running.
        handler(modal);
        // The countdown starts only after the handler returns, so nested dialogs may take as long
        // as they need.
        watch(modal);
    });
    handlers_.pop_front();
}

void ModalDriver::watch(QWidget* modal) {
    // A handler that failed a check leaves its dialog open: close it rather than hang.
    QTimer::singleShot(1000, [dialog = QPointer<QWidget>(modal)] {
        // The guarded pointer is null once the dialog is deleted, and a hidden dialog has already
        // been answered.
        if (dialog && dialog->isVisible()) {
            if (auto* d = qobject_cast<QDialog*>(dialog.data()))
                d->reject();
            else
                dialog->close();
        }
    });
}

// Keeps a reference, so `seen` must outlive the driver's use of the handler. A widget that is not
// a message box is left open, for watch() to close.
std::function<void(QWidget*)> note(SeenBox& seen) {
    return [&seen](QWidget* widget) {
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            seen = {box->windowTitle(), box->text(), box->detailedText()};
            box->accept();
        }
    };
}

std::function<void(QWidget*)> choose_file(const QString& name) {
    return [name](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        // A failed check returns from this lambda only; watch() then closes the dialog.
        QVERIFY(dialog);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit);
        edit->setText(name);
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
    };
}

ScriptedPrompts& ScriptedPrompts::answer(const QVariant& value) {
    answers_.push_back(value);
    return *this;
}

void ScriptedPrompts::reset() {
    answers_.clear();
    asked.clear();
    on_ask = nullptr;
}

// The question is stored first because on_ask and next() both read it from the end of the list.
// on_ask runs before the answer is taken, so it may still queue one.
void ScriptedPrompts::ask(Asked question) {
    asked.push_back(std::move(question));
    if (on_ask)
        on_ask(asked.back());
}

// An invalid QVariant means the user cancelled. It comes from an empty queue, or from an invalid
// answer queued on purpose to cancel one question and go on to the next.
QVariant ScriptedPrompts::next(QMetaType::Type type) {
    if (answers_.empty())
        return {};
    QVariant answer = answers_.front();
    answers_.pop_front();
    // Types must match exactly: an int 3 does not answer a number question, which needs the double
    // 3.0.
    if (answer.isValid() && answer.typeId() != type) {
        const QByteArray problem = "the script answers " + QByteArray(answer.typeName()) +
                                   " to a question that takes " + QMetaType(type).name() + ": " +
                                   asked.back().title.toUtf8();
        QTest::qFail(problem.constData(), __FILE__, __LINE__);
        return {};
    }
    return answer;
}

std::optional<QString> ScriptedPrompts::text(const QString& title, const QString& label,
                                             const QString& value) {
    ask({Asked::Kind::Text, title, label, value, {}, {}, {}});
    const QVariant answer = next(QMetaType::QString);
    // Only an invalid answer cancels; an empty string is returned as text.
    if (!answer.isValid())
        return std::nullopt;
    return answer.toString();
}

std::optional<double> ScriptedPrompts::number(const QString& title, const QString& label,
                                              double value, double low, double high, int decimals) {
    ask({Asked::Kind::Number, title, label, QString::number(value), {}, {}, {}});
    const QVariant answer = next(QMetaType::Double);
    if (!answer.isValid())
        return std::nullopt;
    // As the number dialog does: within its range, rounded to its places.
    const double factor = std::pow(10.0, decimals);
    // With one decimal, 2.36 becomes 23.6, rounds to 24 and gives 2.4; a range of 0 to 2 then cuts
    // it to 2.
    return std::clamp(std::round(answer.toDouble() * factor) / factor, low, high);
}

bool ScriptedPrompts::confirm(const QString& title, const QString& text) {
    ask({Asked::Kind::Confirm, title, text, {}, {}, {}, {u8("Yes"), u8("No")}, u8("No")});
    // No answer converts to false, so an unscripted question is declined.
    return next(QMetaType::Bool).toBool();
}

QString ScriptedPrompts::open_file(const QString& title, const QString& folder,
                                   const QString& filters) {
    ask({Asked::Kind::OpenFile, title, filters, folder, {}, {}, {}});
    return next(QMetaType::QString).toString();
}

QString ScriptedPrompts::save_file(const QString& title, const QString& suggested,
                                   const QString& filters, QString* chosen) {
    ask({Asked::Kind::SaveFile, title, filters, suggested, {}, {}, {}});
    const QString answer = next(QMetaType::QString).toString();
    // The filter that names the answer's ending, else the first, as the file dialog picks it.
    if (chosen && !answer.isEmpty()) {
        // For the filters "WAV (*.wav);;FLAC (*.flac)" the answer "a.FLAC" gives the ending
        // "*.flac" and picks the second. A cancelled dialog leaves `chosen` untouched.
        const QStringList list = filters.split(u8(";;"));
        *chosen = list.value(0);
        const QString ending = u8("*.") + QFileInfo(answer).suffix().toLower();
        for (const QString& filter : list)
            if (filter.contains(ending))
                *chosen = filter;
    }
    return answer;
}

QString ScriptedPrompts::folder(const QString& title, const QString& start) {
    ask({Asked::Kind::Folder, title, {}, start, {}, {}, {}});
    return next(QMetaType::QString).toString();
}

void ScriptedPrompts::inform(const QString& title, const QString& text) {
    // Notices are recorded but take nothing from the queue, so a script needs no answer for them.
    ask({Asked::Kind::Inform, title, text, {}, {}, {}, {}});
}

void ScriptedPrompts::warn(const QString& title, const QString& text) {
    ask({Asked::Kind::Warn, title, text, {}, {}, {}, {}});
}

void ScriptedPrompts::fail(const QString& title, const QString& text) {
    ask({Asked::Kind::Fail, title, text, {}, {}, {}, {}});
}

int ScriptedPrompts::message(const Message& message) {
    QStringList buttons;
    for (const Message::Button& button : message.buttons)
        buttons << button.text;
    ask({Asked::Kind::Message,
         message.title,
         message.text,
         {},
         message.informative,
         message.details,
         buttons,
         buttons.value(message.escape)});
    const QVariant answer = next(QMetaType::QString);
    // With an escape index of -1, a single button gives 0, while two buttons give -1.
    if (!answer.isValid())
        // Esc: the escape button, or the only one there is.
        return message.escape >= 0 || buttons.size() != 1 ? message.escape : 0;
    // The script names a button by its exact label. An unknown one fails the test and returns -1.
    const int index = int(buttons.indexOf(answer.toString()));
    if (index < 0)
        QTest::qFail(qPrintable(u8("no button “%1” in “%2”").arg(answer.toString(), message.title)),
                     __FILE__, __LINE__);
    return index;
}

SessionChoice ScriptedPrompts::session(const std::vector<RecentEntry>& entries) {
    QStringList titles;
    QStringList paths;
    for (const RecentEntry& entry : entries) {
        titles << entry.title;
        paths << entry.path;
    }
    // The paths are recorded as one text, a line each, and the titles go where other questions
    // list their buttons.
    ask({Asked::Kind::Session,
         u8("Retome uma gravação"),
         {},
         paths.join(u8("\n")),
         {},
         {},
         titles});
    const QVariant answer = next(QMetaType::QString);
    SessionChoice choice;
    // The answer is either this label, which asks to browse, or the path itself, not a title.
    if (answer.toString() == u8("Procurar arquivo…"))
        choice.browse = true;
    else if (answer.isValid())
        choice.path = answer.toString();
    return choice;
}

WindowFixture::WindowFixture() : layer(TestLayer::install()) {}

void WindowFixture::open(bool own_ticks, const QString& subfolder) {
    // Must precede the window's construction, so that it starts without settings stored by an
    // earlier case.
    QSettings(QStringLiteral("VESK"), QStringLiteral("Vorovera")).clear();
    // An empty text lifts each refusal. Device lists, a pending rescan and the streams opened so
    // far are not reset and carry over between cases.
    for (auto refuse :
         {&TestLayer::set_refuse_settings, &TestLayer::set_refuse_open,
          &TestLayer::set_refuse_start, &TestLayer::set_refuse_stop, &TestLayer::set_fail_writes})
        (layer.get()->*refuse)({});
    layer->set_write_limit(-1);
    layer->set_hang_stop(false);
    dir = std::make_unique<QTemporaryDir>();
    prompts.reset();
    window =
        std::make_unique<MainWindow>(subfolder.isEmpty() ? dir->path() : dir->filePath(subfolder));
    // Never shown, the window would not list them on its own.
    window->run(Command::RefreshDevices);
    // The test then calls for ticks itself, and none come in between.
    if (own_ticks)
        window->timer()->stop();
}

ScriptedPrompts& WindowFixture::script() {
    window->prompts().install(prompts);
    return prompts;
}

void WindowFixture::close() {
    // The window goes before the folder it works in.
    window.reset();
    dir.reset();
}

// For a command that waits for the player's thread while that thread is held in a write. The
// newest stream must be the player's output, and the command must request a stop, or the releasing
// thread never ends and join() blocks.
void WindowFixture::release_on_stop(const std::function<void()>& command) {
    const Player* player = window->transport().player();
    std::shared_ptr<TestStream> output = layer->last_stream();
    // The player lives until its thread has ended, which needs the release first.
    std::thread releaser([player, output] {
        while (!player->stop_requested())
            std::this_thread::yield();
        output->set_write_limit(-1);
    });
    command();
    releaser.join();
}

// The folder is static, so it lasts until the program exits. Call this before anything looks up
// these variables.
void scratch_home() {
    static QTemporaryDir home;
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    qputenv("XDG_RUNTIME_DIR", root + "/runtime");
    QDir().mkpath(home.path() + "/runtime");
    // Qt expects the runtime folder to be accessible to its owner alone, which mkpath does not
    // ensure.
    QFile::setPermissions(home.path() + "/runtime",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The QApplication must exist already, since the theme is applied through qApp.
int run_window_test(QObject& test, int argc, char** argv) {
    QApplication::setApplicationName(QStringLiteral("VESK Vorovera"));
    QApplication::setOrganizationName(QStringLiteral("VESK"));
    apply_theme(*qApp);
    return QTest::qExec(&test, argc, argv);
}

void expect_screen() {
    const QByteArray expected = qgetenv("VESK_EXPECT_SCREEN");
    if (expected.isEmpty())
        return;
    // The available area leaves out panels and docks, so the variable must hold that size, written
    // like 1280x720.
    const QSize size = QGuiApplication::primaryScreen()->availableGeometry().size();
    QCOMPARE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()),
             QString::fromLatin1(expected));
}

} // namespace vesk::test
