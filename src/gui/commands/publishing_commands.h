#pragma once
// The file jobs: importing a file, exporting the mix, segments between markers and the chapter
// list, the compact copy and the volume check.

#include "dialogs/export_dialog.h"

namespace vesk {

class CompactReplacement;
class FileCommands;
class TransportCommands;
struct Workbench;

class PublishingCommands final : public ExportHost {
public:
    PublishingCommands(Workbench& bench, FileCommands& files, TransportCommands& transport);

    void import_file();
    void export_file();
    void export_chapters();
    void batch_export();
    void save_compact();
    void free_space();
    void measure_volume();

    // What the export dialog reads of the work.
    const Project* export_project() const override;
    QSettings* export_settings() const override;
    std::pair<std::int64_t, std::int64_t> export_bounds() const override;
    std::map<QString, Cover>* checked_covers() const override;

private:
    void chapters_saved(const QString& file);
    // Puts the written copy in the project's place and shows it as the project was shown.
    void take_compact(CompactReplacement& replacement);

    Workbench& w_;
    FileCommands& files_;
    TransportCommands& transport_;
    // The cover the export dialog checked in this run, so that it never decodes it twice.
    mutable std::map<QString, Cover> covers_;
};

} // namespace vesk
