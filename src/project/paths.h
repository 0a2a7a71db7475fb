#pragma once
// Telling whether two names lead to the same file, whatever links and relative parts they hold.

#include <QString>

namespace vesk {

// Makes `path` absolute with links resolved; a missing file keeps its name in the resolved folder.
QString resolved_path(const QString& path);
// Whether two paths name the same file once made absolute with links resolved.
bool same_file(const QString& a, const QString& b);

} // namespace vesk
