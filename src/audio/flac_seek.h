#pragma once
// A seek table for a FLAC file as ffmpeg writes it, which has none: players then jump within a
// long episode by guessing and scanning.

#include <QString>

namespace vesk {

// Puts a seek table, a point every 10 s (further apart when the room asks for it), into the
// padding block of the FLAC file at `path`, in place: the audio does not move. Leaves a file
// without room, or one it does not understand, as it is; throws OsError when it cannot read or
// write it.
void add_flac_seek_table(const QString& path);

} // namespace vesk
