#pragma once
// The one writer of a long source (an import, a treatment's result): blocks committed in groups
// on a connection of its own, the write-ahead log copied into the file behind it on another, and
// one durable commit at the end. Until then the source is marked as unfinished in the file, so
// that a killed run's half is removed when the project next opens; destroyed without finish(),
// the writer removes it itself.

#include "project/audio_buffer.h"
#include "project/database.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// The meta key that marks `source` as still being written.
std::string unfinished_key(const std::string& source);

class SourceWriter {
public:
    // How much audio goes into one commit, into the log before the writer waits for the copy into
    // the file to catch up, and between two requests for a copy. Tests shrink them.
    struct Limits {
        // Blocks are committed in groups: a long source is only kept once it is whole, so
        // neither a commit nor a sync per block buys anything.
        std::size_t group_bytes = std::size_t(4) << 20;
        // Past this the log starts afresh instead of growing to the size of the source.
        std::size_t log_bytes = std::size_t(256) << 20;
        // Each copy syncs the log and the file once. Small copies keep the copy close behind, so
        // that catching up takes milliseconds (with 32 MiB it held the storing up for 160 ms).
        std::size_t copy_bytes = std::size_t(8) << 20;
    };

    SourceWriter(const QString& path, int channels) : SourceWriter(path, channels, Limits()) {}
    SourceWriter(const QString& path, int channels, const Limits& limits);
    // Unfinished: removes the source, its blocks and its mark (best effort; a failure leaves
    // the mark, and so the clean-up to the next open).
    ~SourceWriter();
    SourceWriter(const SourceWriter&) = delete;
    SourceWriter& operator=(const SourceWriter&) = delete;

    const std::string& id() const { return id_; }
    // Frames appended so far.
    std::int64_t frames() const { return frames_; }

    // Appends a block of `channels` frames; its bytes are stored straight from `block`.
    void append(const AudioBuffer& block);
    // Commits the rest durably (synchronous FULL), clears the mark and empties the log for
    // whoever writes next. A source without blocks is kept, empty. Returns the frame count.
    std::int64_t finish();

private:
    class Checkpointer;
    void begin_group();
    void end_group();
    void discard_own_source() noexcept;

    const Limits limits_;
    const int channels_;
    const std::string id_;
    Database db_;
    std::unique_ptr<Checkpointer> checkpointer_;
    std::unique_ptr<Transaction> group_;
    bool created_ = false, finished_ = false;
    std::int64_t frames_ = 0;
    std::size_t grouped_ = 0, logged_ = 0, uncopied_ = 0;
};

} // namespace vesk
