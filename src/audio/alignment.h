#pragma once
// Filters that answer late: some of ffmpeg's filters delay their output (a frame of analysis, a
// look-ahead) and keep the length, so the voice would come out late and lose its end; some spoil
// their first window. Each such filter is wrapped so that what leaves the chain is the input's
// length and sample-aligned with it, whatever the rate.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace vesk {

// One filter's lateness at `rate`, from its own options: the samples its output is late by, and
// the samples before the input it needs to treat the first ones fully.
struct FilterDelay {
    std::int64_t delay = 0;
    std::int64_t lead = 0;
    bool operator==(const FilterDelay&) const = default;
};
FilterDelay filter_delay(const QString& filter, int rate);

// The filters of a chain, split at the commas outside single quotes.
QStringList chain_filters(const QString& chain);

// `chain` with each late filter wrapped in place: padded after the end by its delay (and before
// the start by its lead), its output trimmed by as much and its timestamps moved back, so that
// the filters after it, a fade's times included, see the audio where it was. A high-pass from 40 Hz
// up runs as its linear-phase twin (same magnitude, no lead); that one lets out more than it read,
// cut back to `frames` when they are given (a pass that cuts its own ends passes 0).
QString aligned_chain(const QString& chain, int rate, std::int64_t frames = 0);

} // namespace vesk
