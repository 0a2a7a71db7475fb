#pragma once
// The process entry and the start-up after an update.

#include <QStringList>

namespace vesk {

class MainWindow;

// With "--resume-update" among `arguments`, reopens the project that the update's hand-over
// remembered and forgets it; one that cannot be opened is reported and stays remembered.
void resume_update(MainWindow& window, const QStringList& arguments);

// The application object, the theme, the window and the command line.
int main(int argc, char** argv);

} // namespace vesk
