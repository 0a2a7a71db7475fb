#pragma once
// The encoder's label in an MP3's Info frame. ffmpeg writes the LAME tag with its own name
// ("Lavc…") where readers look for "LAME": many then ignore the encoder delay and padding it
// records and show the file 24 ms or so longer than it is.

#include <QString>

namespace vesk {

// Relabels the LAME tag of the MP3 at `path` as the LAME encoder's, with its check sum made
// again, in place. A file without such a tag, or whose check sum does not match, stays as it is;
// throws OsError when it cannot read or write it.
void label_lame_tag(const QString& path);

} // namespace vesk
