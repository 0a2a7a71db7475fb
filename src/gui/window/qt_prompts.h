/*
 * Provides two answerers behind the same Prompts interface: one opens Qt dialogs, the other
 * forwards each call to whichever answerer is installed at that moment. Code that holds the
 * forwarder keeps one reference for good, while the answerer behind it can be swapped between
 * calls. Neither owns what it points to, so the parent widget and the installed answerer must
 * outlive their use here.
 */
#pragma once
// The prompts as the window asks them: Qt's message boxes and its text, number, file and folder
// dialogs, with the window as their parent.

#include "commands/prompts.h"

class QWidget;

namespace vesk {

class QtPrompts final : public Prompts {
public:
    // Only stores the pointer, so a window can pass `this` while its own members are still being
    // built.
    explicit QtPrompts(QWidget* parent) : parent_(parent) {}

    // No value means cancelled; an empty string is a real answer.
    std::optional<QString> text(const QString& title, const QString& label,
                                const QString& value) override;
    // No value means cancelled, so zero stays a valid answer.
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
    // The result is an index into the message's buttons, or its `escape` value as given.
    int message(const Message& message) override;
    // The choice carries a path, a request to browse, or neither after a cancel.
    SessionChoice session(const std::vector<RecentEntry>& entries) override;

private:
    QWidget* parent_;
};

// The prompts the window's commands reach: the dialogs, unless a test has put a script in their
// place. Every command holds this one, so a change of answerer reaches them all.
class InstalledPrompts final : public Prompts {
public:
    explicit InstalledPrompts(Prompts& answerer) : answerer_(&answerer) {}
    // Takes effect from the next call; a prompt already open stays with the answerer that opened
    // it.
    void install(Prompts& answerer) { answerer_ = &answerer; }

    std::optional<QString> text(const QString& title, const QString& label,
                                const QString& value) override {
        return answerer_->text(title, label, value);
    }
    std::optional<double> number(const QString& title, const QString& label, double value,
                                 double low, double high, int decimals) override {
        return answerer_->number(title, label, value, low, high, decimals);
    }
    bool confirm(const QString& title, const QString& text) override {
        return answerer_->confirm(title, text);
    }
    QString open_file(const QString& title, const QString& folder,
                      const QString& filters) override {
        return answerer_->open_file(title, folder, filters);
    }
    QString save_file(const QString& title, const QString& suggested, const QString& filters,
                      QString* chosen) override {
        return answerer_->save_file(title, suggested, filters, chosen);
    }
    QString folder(const QString& title, const QString& start) override {
        return answerer_->folder(title, start);
    }
    void inform(const QString& title, const QString& text) override {
        answerer_->inform(title, text);
    }
    void warn(const QString& title, const QString& text) override { answerer_->warn(title, text); }
    void fail(const QString& title, const QString& text) override { answerer_->fail(title, text); }
    int message(const Message& message) override { return answerer_->message(message); }
    SessionChoice session(const std::vector<RecentEntry>& entries) override {
        return answerer_->session(entries);
    }

private:
    // A pointer, since a reference could not be rebound by install(). Both places that set it take
    // a reference, so it needs no null check.
    Prompts* answerer_;
};

} // namespace vesk
