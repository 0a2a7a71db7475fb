#pragma once
// Error categories. Every failure of the program is one of these; the window's error dialog
// picks its title and wording by category, never by parsing the text.

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace vesk {

// The generic kind: any failure that has no category of its own (SQLite, FFmpeg, ...).
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& utf8) : std::runtime_error(utf8) {}
    explicit Error(const QString& text) : std::runtime_error(text.toStdString()) {}
    explicit Error(const char* utf8) : std::runtime_error(utf8) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// The message is user-facing Portuguese and is shown as it stands.
class ValidationError : public Error {
public:
    using Error::Error;
};

// A refused file-system access.
class PermissionDenied : public Error {
public:
    using Error::Error;
};

// A failure of the audio device layer.
class AudioDeviceError : public Error {
public:
    using Error::Error;
};

// An operating-system failure: disk space, files.
class OsError : public Error {
public:
    using Error::Error;
};

// A job saw its cancellation flag. Carries no text.
class Cancelled : public Error {
public:
    Cancelled() : Error(std::string()) {}
};

inline QString error_text(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

// The text of an error, or empty for one that carries none (Cancelled, or not an exception).
inline QString error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return QString();
    }
}

} // namespace vesk
