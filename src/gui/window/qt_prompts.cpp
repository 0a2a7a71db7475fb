/*
 * Asks the user through modal Qt dialogs parented to one widget and hands back plain values, so
 * callers see no Qt button codes. Plain questions and notices go to Qt's static functions. The
 * number, message and session prompts build a dialog on the stack, run it with exec() and read its
 * widgets before it goes out of scope. Each call blocks until its dialog closes, and nothing is
 * remembered from one call to the next.
 */
#include "window/qt_prompts.h"
#include "style/u8_text.h"

#include "session/session.h"
#include "widgets/decimal_box.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesk {

std::optional<QString> QtPrompts::text(const QString& title, const QString& label,
                                       const QString& value) {
    // Qt returns an empty string on cancel, so only this flag tells a cancelled prompt from an
    // empty answer that was confirmed.
    bool confirmed = false;
    const QString answer =
        QInputDialog::getText(parent_, title, label, QLineEdit::Normal, value, &confirmed);
    if (!confirmed)
        return std::nullopt;
    return answer;
}

// Qt's own number prompt writes a hyphen for the minus sign; this one shows the program's box.
std::optional<double> QtPrompts::number(const QString& title, const QString& label, double value,
                                        double low, double high, int decimals) {
    QDialog dialog(parent_);
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(label, &dialog);
    auto* box = new DecimalBox(&dialog);
    box->setObjectName(u8("numberPromptBox"));
    // Range and decimals go in before the value, because a Qt spin box fits a value to the limits
    // in force when it is set: under the default maximum of 99.99, a 120 set first would be cut.
    box->setRange(low, high);
    box->setDecimals(decimals);
    box->setValue(value);
    text->setBuddy(box);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(u8("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(u8("Cancelar"));
    dialog.setMinimumWidth(320);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(text);
    layout->addWidget(box);
    layout->addWidget(buttons);
    box->selectAll();
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // Text still being typed may not have become the value yet; this makes value() return what the
    // box shows.
    box->interpretText();
    return box->value();
}

// No is the default button, so a stray Enter declines, and anything but an explicit Yes returns
// false.
bool QtPrompts::confirm(const QString& title, const QString& text) {
    return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

// An empty string means the user cancelled.
QString QtPrompts::open_file(const QString& title, const QString& folder, const QString& filters) {
    return QFileDialog::getOpenFileName(parent_, title, folder, filters);
}

// `chosen` is Qt's selected filter, read and written: on entry it may name the filter to
// preselect, on return it holds the one the user left selected. A cancelled dialog returns an
// empty path.
QString QtPrompts::save_file(const QString& title, const QString& suggested, const QString& filters,
                             QString* chosen) {
    return QFileDialog::getSaveFileName(parent_, title, suggested, filters, chosen);
}

QString QtPrompts::folder(const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(parent_, title, start);
}

void QtPrompts::inform(const QString& title, const QString& text) {
    QMessageBox::information(parent_, title, text);
}

void QtPrompts::warn(const QString& title, const QString& text) {
    QMessageBox::warning(parent_, title, text);
}

void QtPrompts::fail(const QString& title, const QString& text) {
    QMessageBox::critical(parent_, title, text);
}

// Returns the pressed button's position in `message.buttons`, or `message.escape` when none of
// those was pressed.
int QtPrompts::message(const Message& message) {
    const QMessageBox::Icon icon = message.kind == Message::Kind::Warning ? QMessageBox::Warning
                                   : message.kind == Message::Kind::Question
                                       ? QMessageBox::Question
                                       : QMessageBox::Information;
    QMessageBox box(icon, message.title, message.text, QMessageBox::NoButton, parent_);
    if (!message.informative.isEmpty())
        box.setInformativeText(message.informative);
    if (!message.details.isEmpty())
        box.setDetailedText(message.details);
    // Filled in the order of `message.buttons`, so an index into one is an index into the other.
    // The box owns the buttons.
    std::vector<QPushButton*> buttons;
    for (const Message::Button& button : message.buttons)
        buttons.push_back(box.addButton(
            button.text, button.role == Message::Role::Reject   ? QMessageBox::RejectRole
                         : button.role == Message::Role::Action ? QMessageBox::ActionRole
                                                                : QMessageBox::AcceptRole));
    // An index outside the list, such as -1, leaves the choice of that button to Qt.
    const auto valid = [&](int index) { return index >= 0 && index < int(buttons.size()); };
    if (valid(message.escape))
        box.setEscapeButton(buttons[std::size_t(message.escape)]);
    if (valid(message.preferred))
        box.setDefaultButton(buttons[std::size_t(message.preferred)]);
    box.exec();
    // With custom buttons the result of exec() is not an index, so the clicked button is looked up
    // instead.
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            return int(i);
    // Reached, for example, when `message.buttons` is empty and Qt supplies an OK button of its
    // own.
    return message.escape;
}

SessionChoice QtPrompts::session(const std::vector<RecentEntry>& entries) {
    QDialog dialog(parent_);
    dialog.setWindowTitle(u8("Retome uma gravação"));
    dialog.resize(580, 430);
    auto* column = new QVBoxLayout(&dialog);
    auto* intro =
        new QLabel(u8("Seu trabalho é salvo automaticamente. Escolha uma sessão para continuar."));
    intro->setWordWrap(true);
    column->addWidget(intro);
    auto* list = new QListWidget;
    for (const RecentEntry& entry : entries) {
        auto* item = new QListWidgetItem(entry.title, list);
        // The path travels with its row, so the answer does not depend on the title shown.
        item->setData(Qt::UserRole, entry.path);
    }
    column->addWidget(list, 1);

    auto* buttons = new QDialogButtonBox;
    QPushButton* resume = buttons->addButton(QDialogButtonBox::Open);
    resume->setText(u8("Continuar gravação"));
    resume->setEnabled(list->count() > 0);
    buttons->addButton(QDialogButtonBox::Cancel)->setText(u8("Cancelar"));
    // A button with the action role triggers neither accepted nor rejected, so it needs its own
    // connection below.
    QPushButton* browse = buttons->addButton(u8("Procurar arquivo…"), QDialogButtonBox::ActionRole);
    // Browsing closes the dialog through reject(), just as Cancel does; this flag is what tells
    // the two apart afterwards.
    bool browsing = false;
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
        browsing = true;
        dialog.reject();
    });
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    column->addWidget(buttons);
    // Preselects the first entry, so that the resume button has a current item to return at once.
    if (list->count() > 0)
        list->setCurrentRow(0);

    const bool accepted = dialog.exec() == QDialog::Accepted;
    SessionChoice choice;
    choice.browse = browsing;
    // The path is filled in only for an accepted entry; after Cancel both the path and `browse`
    // say that nothing was chosen.
    if (!browsing && accepted && list->currentItem())
        choice.path = list->currentItem()->data(Qt::UserRole).toString();
    return choice;
}

} // namespace vesk
