#pragma once
// The runtime self-test of an installed program: one short pass through the window, the theme, the
// project file, the codecs, the ffmpeg program and device discovery, all inside a temporary folder,
// ending in a JSON report with a screenshot of the window beside it.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>
#include <variant>
#include <vector>

class QApplication;

namespace vesk {

// Runs the self-test with its report at `report` and returns the process status: 0 when every
// step passed, 1 when one failed or the report could not be written.
int self_test(QApplication& app, const QString& report);

// Where the screenshot goes: the report's path with its extension replaced by ".png", or with
// ".png" added when it has none.
QString screenshot_path(const QString& report);

// One value of the report and the report's members in their order.
using ReportValue = std::variant<bool, long long, QString, QStringList>;
using ReportItems = std::vector<std::pair<QString, ReportValue>>;

// The report's text, ASCII only (everything else as \u escapes) and without a final line break:
// indented by two spaces with the platform's line endings, or on one line with ", " and ": "
// between items.
QByteArray report_text(const ReportItems& items, bool indented);

} // namespace vesk
