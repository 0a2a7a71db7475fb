#pragma once
// Any file ffmpeg can read, decoded into a new source of the project.

#include "audio/ffmpeg_runner.h"
#include "project/state.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace vesk {

// Stores any file ffmpeg can read as a new source at the project's rate (one channel for a mono
// file read without filters, else stereo), through the ffmpeg filter chain `filters` when one is
// given; with `input`, what it feeds is read as the file "pipe:0". Returns the source's id and
// length in frames.
// On failure or cancellation the partial source is deleted; after a kill, the next open of the
// project deletes it. NaN and infinite samples are stored as silence, counted in `replaced`.
std::pair<std::string, std::int64_t>
import_audio(const QString& path, const ProjectState& state, const QString& filename,
             const std::atomic<bool>& cancel, const Progress& progress,
             const QString& filters = QString(), const InputFeed& input = {},
             std::int64_t* replaced = nullptr);

// What the user is told of `count` samples an import stored as silence.
QString replaced_samples_text(std::int64_t count);

} // namespace vesk
