#pragma once
// The time text shown everywhere: clock, marker list, ruler, progress titles.

#include <QString>

namespace vesk {

// "HH:MM:SS.mmm" for `seconds` (negative counts as 0). The hours grow past two digits as
// needed. The seconds are rounded once to whole milliseconds, and a remainder that rounds up
// to a full minute carries, so 59.9996 s reads "00:01:00.000".
QString stamp(double seconds);

} // namespace vesk
