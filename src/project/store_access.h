#pragma once
// The project's own connection, for the code that writes the audio store block by block itself
// (the import) and for tests of the store. The GUI never includes this: it asks Project for the
// operation it needs instead.

#include "project/project.h"

namespace vesk {

Database& connection_of(Project& project);

} // namespace vesk
