#pragma once
// What the commands ask the user and tell them, without opening a dialog themselves: the window
// installs the dialogs that answer, a test installs a script.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vesk {

struct RecentEntry;

// What the user chose in the list of work to resume: a project to open, or to look for a file.
struct SessionChoice {
    std::optional<QString> path;
    bool browse = false;
};

// A message with buttons the command names; the answer is the index of the one chosen.
struct Message {
    enum class Kind { Information, Question, Warning };
    // Where a button stands and what it means: accepting, refusing or an action of its own.
    enum class Role { Accept, Reject, Action };
    struct Button {
        QString text;
        Role role = Role::Accept;
    };

    Kind kind = Kind::Information;
    QString title{};
    QString text{};
    QString informative{};
    QString details{};
    std::vector<Button> buttons{};
    // The button Esc and the close button answer, and the one Enter presses; -1: the dialog's own.
    int escape = -1;
    int preferred = -1;
};

class Prompts {
public:
    virtual ~Prompts() = default;

    // A line of text, offered with `value`; nullopt when the user cancels.
    virtual std::optional<QString> text(const QString& title, const QString& label,
                                        const QString& value) = 0;
    // A number between `low` and `high` with `decimals` places; nullopt when the user cancels.
    virtual std::optional<double> number(const QString& title, const QString& label, double value,
                                         double low, double high, int decimals) = 0;
    // A yes-or-no question whose default is no: true only for yes.
    virtual bool confirm(const QString& title, const QString& text) = 0;
    // A file to read, starting in `folder`; empty when the user gives none.
    virtual QString open_file(const QString& title, const QString& folder,
                              const QString& filters) = 0;
    // A file to write, offered as `suggested`; empty when the user gives none. `chosen` receives
    // the filter the user picked.
    virtual QString save_file(const QString& title, const QString& suggested,
                              const QString& filters, QString* chosen = nullptr) = 0;
    // A folder, starting in `start`; empty when the user gives none.
    virtual QString folder(const QString& title, const QString& start) = 0;
    // A note with a single confirming button.
    virtual void inform(const QString& title, const QString& text) = 0;
    virtual void warn(const QString& title, const QString& text) = 0;
    // A failure that stops an operation, with the same single button.
    virtual void fail(const QString& title, const QString& text) = 0;
    // The index of the button chosen, or the escape button's when the box is closed.
    virtual int message(const Message& message) = 0;
    // The work to resume among `entries`, the first offered; nothing chosen when cancelled.
    virtual SessionChoice session(const std::vector<RecentEntry>& entries) = 0;
};

} // namespace vesk
