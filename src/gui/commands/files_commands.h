#pragma once
// The project commands: loading projects under their locks, recent work, new, open, save, copies,
// the sessions dialog and naming the work.

#include <QString>

namespace vesk {

class TransportCommands;
struct Workbench;

class FileCommands {
public:
    FileCommands(Workbench& bench, TransportCommands& transport);

    // Opens `path` as the window's project and shows it; a file that is refused leaves the
    // current project as it was.
    void load_project(const QString& path);
    void refresh_recent();
    void new_project();
    void open();
    void open_recent();
    void save();
    void save_as();
    void open_sessions();
    void name_project();
    void open_session_folder();
    // Asks for a project file to write; the resolved path, or empty when the user gave none.
    QString ask_project_file(const QString& title);
    // A fresh session file name in the data folder.
    QString session_path() const;

private:
    Workbench& w_;
    TransportCommands& transport_;
};

} // namespace vesk
