// Arbitrary bytes as a project file: validation never crashes, never changes the file and refuses
// with the one validation message.
#include "project/project.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>

namespace {

// Compared byte for byte with what() below, so any change to the wording has to be made in both
// places.
const char* const INVALID =
    "Este arquivo não é um projeto VESK válido ou está danificado. O arquivo não foi alterado.";

// A file that cannot be opened reads as empty, so a non-empty input that vanished still counts as
// changed.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so one folder serves all inputs of the process.
    static QTemporaryDir dir(QDir::tempPath() + "/vesk-fuzz-XXXXXX");
    const QString path = dir.filePath("entrada.vesk");
    // SQLite's side files go too: a log left by one input could otherwise affect how the next is
    // read.
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + suffix);
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            std::abort();
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const QByteArray before = read_all(path);
    try {
        // Accepting the input is fine as well; an exception of another type escapes and ends the
        // run as a crash.
        vesk::Project::validate_file(path);
    } catch (const vesk::ValidationError& e) {
        if (std::strcmp(e.what(), INVALID) != 0)
            std::abort();
    }
    if (read_all(path) != before)
        std::abort();
    return 0;
}
