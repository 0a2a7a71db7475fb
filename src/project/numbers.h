#pragma once
// Every number a person reads, as a Brazilian writes it: a decimal comma, a point between
// thousands, the typographic minus (U+2212), long durations in minutes and hours, and sizes in
// the decimal units a file manager shows. Files and programs keep their own number forms; these
// texts are for people only.

#include <QLocale>
#include <QString>

#include <cstdint>

namespace vesk {

// Brazilian Portuguese: the locale of these texts and of the program's spin boxes.
QLocale brazilian_locale();

// The minus sign of every number shown, the same in texts and spin boxes.
inline constexpr char16_t MINUS_SIGN = u'\u2212';

// `value` with exactly `decimals` decimals, halves away from zero: "4,35", "−17,7", "1.234,5".
// What rounds to zero has no sign; NaN reads "—", the infinities "∞" and "−∞".
QString decimal_text(double value, int decimals);

// At most `decimals` decimals, trailing zeros dropped: "10", "2,5", "−1,5".
QString short_decimal_text(double value, int decimals);

// With a plus before what is above zero, to tell a peak over full scale from one under it:
// "+0,3", "−1,2", "0,0".
QString signed_decimal_text(double value, int decimals);

// A whole number with its thousands grouped: "338", "1.234", "−5".
QString whole_text(std::int64_t value);

// A length of time. Under a minute (as rounded to `decimals`) in seconds: "4,35 s", "1,7 s";
// then whole seconds in minutes: "47 min 18 s"; from an hour whole minutes: "1 h 02 min".
QString duration_text(double seconds, int decimals = 0);

// A size in decimal units (1 kB = 1000 bytes), as the file manager and the disk's label give it:
// "512 bytes", "85,3 MB", "1,2 GB", "2,0 TB", with `decimals` decimals, rounded up with
// `rounded_up` (for what still has to be freed). A figure that rounds to 1000 takes the next unit.
QString size_text(std::int64_t bytes, int decimals = 1, bool rounded_up = false);

} // namespace vesk
