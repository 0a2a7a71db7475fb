#pragma once
// Where file dialogs start: in the folder last used for the same kind of file, never in the
// program's working folder or the hidden sessions folder.

#include <QString>

class QSettings;

namespace vesk {

// Documents when the account has one, else the home folder.
QString documents_folder();

// The last folder used for `kind` ("export", "import", "chapters", "segments", "copies") while it
// still exists, else (with `after_export`) the last export folder, else documents_folder().
QString starting_folder(const QSettings& settings, const QString& kind, bool after_export = true);

// Remembers the folder of `path` (a file, or a folder itself when `is_folder`) for `kind`.
void remember_folder(QSettings& settings, const QString& kind, const QString& path,
                     bool is_folder = false);

} // namespace vesk
