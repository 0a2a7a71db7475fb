// The append-only audio store: sources grow block by block, one committed transaction each.

#include "project/project.h"
#include "project/source_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk {

static_assert(std::endian::native == std::endian::little,
              "blocks hold little-endian floats; a big-endian build needs a byte swap here");

namespace {

// The largest absolute sample. Eight running maxima instead of one: the loop is bound by the
// latency of each comparison, and an import takes it over hundreds of millions of samples.
float largest_magnitude(const std::vector<float>& samples) {
    float lanes[8] = {};
    const std::size_t n = samples.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k)
            lanes[k] = std::max(lanes[k], std::fabs(samples[i + std::size_t(k)]));
    for (; i < n; ++i)
        lanes[0] = std::max(lanes[0], std::fabs(samples[i]));
    return *std::max_element(std::begin(lanes), std::end(lanes));
}

std::string unknown_source(const std::string& source) {
    return "Fonte de áudio desconhecida: " + source;
}

// One block and the source's new frame count, in one transaction: its own, or the caller's when
// one is open (an import groups many blocks per commit). Without `start` it is read inside the
// transaction, under the write lock.
void append(Database& db, const std::string& source, const AudioBuffer& audio,
            std::optional<std::int64_t> start) {
    if (audio.frames <= 0)
        return;
    const float peak = largest_magnitude(audio.samples);

    std::optional<Transaction> own;
    if (!db.in_transaction())
        own.emplace(db);
    if (!start) {
        Statement q(db, "SELECT frames FROM sources WHERE id=?");
        q.bind(1, source);
        if (!q.step())
            throw Error(unknown_source(source));
        start = q.column_int64(0);
    }
    // The bytes are bound in place: `audio` outlives the statement, which ends with this line.
    Statement(db, "INSERT INTO blocks VALUES (?,?,?,?,?)")
        .bind(1, source)
        .bind(2, *start)
        .bind(3, audio.frames)
        .bind(4, double(peak))
        .bind_blob_borrowed(5, audio.samples.data(),
                            std::size_t(audio.frames) * std::size_t(audio.channels) * sizeof(float))
        .run();
    // Matching the old count as well keeps a block from landing beside a source that is gone or
    // that holds other frames than the caller counted; either rolls the block back.
    Statement(db, "UPDATE sources SET frames=? WHERE id=? AND frames=?")
        .bind(1, *start + audio.frames)
        .bind(2, source)
        .bind(3, *start)
        .run();
    if (db.changes() != 1)
        throw Error("A fonte de áudio " + source + " não existe ou não termina no quadro " +
                    std::to_string(*start) + ".");
    if (own)
        own->commit();
}

// Where a finished recording goes: where it began, unless audio placed since (a take whose end
// the file refused while another went on, an edit before a recovery) lies there on its track;
// then after everything, so that the mixer never adds it on top of that audio.
std::int64_t free_place(const ProjectState& state, const std::string& track, std::int64_t at,
                        std::int64_t frames) {
    std::int64_t end = 0;
    bool taken = false;
    for (const ClipView c : doc(state).clips()) {
        const std::int64_t from = c.at();
        const std::int64_t to = c.end();
        end = std::max(end, to);
        if (c.track() == track && from < at + frames && at < to)
            taken = true;
    }
    return taken ? end : at;
}

} // namespace

std::int64_t block_start_at(Database& db, const std::string& source, std::int64_t frame) {
    Statement q(db, "SELECT start FROM blocks WHERE source=? AND start<=? ORDER BY start DESC "
                    "LIMIT 1");
    q.bind(1, source).bind(2, frame);
    return q.step() ? q.column_int64(0) : frame;
}

std::string Project::create_source(int channels, const Json& pending) {
    const std::string id = uid();
    Statement insert(db_, "INSERT INTO sources VALUES (?,?,0,?)");
    insert.bind(1, id).bind(2, channels);
    const bool has_pending = !pending.is_null() && !pending.empty();
    if (has_pending)
        insert.bind(3, to_text(pending));
    else
        insert.bind_null(3);
    insert.run(); // one statement: committed on its own
    return id;
}

void append_block(Database& db, const std::string& source, const AudioBuffer& audio) {
    append(db, source, audio, std::nullopt);
}

void append_block(Database& db, const std::string& source, const AudioBuffer& audio,
                  std::int64_t start) {
    append(db, source, audio, start);
}

void Project::append_block(const std::string& source, const AudioBuffer& audio) {
    vesk::append_block(db_, source, audio);
}

void Project::finish_source(const std::string& source) {
    std::int64_t frames = 0;
    std::string pending_text;
    {
        Statement q(db_, "SELECT frames, pending FROM sources WHERE id=?");
        q.bind(1, source);
        if (!q.step() || q.is_null(1))
            return;
        frames = q.column_int64(0);
        pending_text = q.column_text(1);
    }
    if (pending_text.empty())
        return;
    const Json record = parse_json(pending_text);
    const PendingView pending(record);
    ProjectState snapshot = state_;
    try {
        // The cleared pending record, the new clip and the state reach the disk together.
        Transaction tx(db_);
        if (frames > 0) {
            const std::string& track = pending.track();
            doc().clips().add(make_clip(source, track,
                                        free_place(state_, track, pending.at(), frames), frames,
                                        pending.name().value_or(QStringLiteral("Gravação"))));
        }
        Statement(db_, "UPDATE sources SET pending=NULL WHERE id=?").bind(1, source).run();
        write_state();
        tx.commit();
    } catch (...) {
        state_ = std::move(snapshot);
        throw;
    }
}

bool Project::has_sources() {
    Statement query(db_, "SELECT 1 FROM sources LIMIT 1");
    return query.step();
}

void Project::remove_killed_writers_sources() {
    const std::string prefix = unfinished_key(std::string());
    std::vector<std::string> ids;
    {
        Statement q(db_, "SELECT key FROM meta WHERE substr(key,1,?)=?");
        q.bind(1, std::int64_t(prefix.size())).bind(2, prefix);
        while (q.step())
            ids.push_back(q.column_text(0).substr(prefix.size()));
    }
    if (ids.empty())
        return;
    // A source in use is not a writer's half, whatever its mark says.
    std::set<std::string> used;
    for (const ClipView clip : std::as_const(*this).doc().clips())
        used.insert(clip.source());
    Transaction tx(db_);
    for (const std::string& id : ids) {
        if (used.count(id))
            continue;
        {
            Statement q(db_, "SELECT pending IS NOT NULL AND pending != '' FROM sources WHERE id=?");
            q.bind(1, id);
            if (q.step() && q.column_int64(0) != 0)
                continue;
        }
        Statement(db_, "DELETE FROM blocks WHERE source=?").bind(1, id).run();
        Statement(db_, "DELETE FROM sources WHERE id=?").bind(1, id).run();
        Statement(db_, "DELETE FROM meta WHERE key=?").bind(1, unfinished_key(id)).run();
    }
    tx.commit();
}

int Project::recover() {
    // An empty pending text is no recording; counting it would report a recovery on every open.
    std::vector<std::string> ids;
    {
        Statement q(db_, "SELECT id FROM sources WHERE pending IS NOT NULL AND pending != '' "
                         "ORDER BY rowid");
        while (q.step())
            ids.push_back(q.column_text(0));
    }
    for (const auto& id : ids)
        finish_source(id);
    return int(ids.size());
}

AudioBuffer Project::read_source(const std::string& source, std::int64_t start,
                                 std::int64_t frames) {
    int channels = 0;
    {
        Statement q(db_, "SELECT channels FROM sources WHERE id=?");
        q.bind(1, source);
        if (!q.step())
            throw Error(unknown_source(source));
        channels = int(q.column_int64(0));
    }
    if (channels < 1 || channels > 2)
        throw Error("A fonte de áudio " + source + " tem um número de canais não suportado.");
    AudioBuffer out(std::max<std::int64_t>(frames, 0), channels);
    if (frames <= 0)
        return out;
    const std::int64_t end = start + frames;

    const std::int64_t lower = block_start_at(db_, source, start);
    Statement q(db_, "SELECT start, frames, data FROM blocks WHERE source=? AND start>=? AND "
                     "start<? ORDER BY start");
    q.bind(1, source).bind(2, lower).bind(3, end);
    const std::int64_t frame_bytes = std::int64_t(channels) * std::int64_t(sizeof(float));
    while (q.step()) {
        const std::int64_t block_start = q.column_int64(0);
        // A damaged row never reads past its blob.
        const std::int64_t stored = q.column_bytes(2) / frame_bytes;
        const std::int64_t block_end = block_start + std::min(q.column_int64(1), stored);
        const std::int64_t lo = std::max(start, block_start);
        const std::int64_t hi = std::min(end, block_end);
        if (hi <= lo)
            continue;
        const auto* data = static_cast<const unsigned char*>(q.column_blob(2));
        std::memcpy(out.row(lo - start), data + (lo - block_start) * frame_bytes,
                    std::size_t((hi - lo) * frame_bytes));
    }
    // Older versions stored NaN and infinite samples as they came; they are heard as silence.
    replace_non_finite(out.samples);
    return out;
}

std::vector<float> Project::overview(ClipView clip, int bins) {
    std::vector<float> result(std::size_t(std::max(bins, 0)), 0.0f);
    if (bins <= 0)
        return result;
    const std::int64_t rate_ = rate();
    const std::int64_t length = std::max<std::int64_t>(1, clip.length());
    const std::int64_t lo = clip.offset();
    const std::int64_t hi = lo + length;
    const double gain = std::fabs(clip.gain());
    const std::string& source = clip.source();

    if (length <= rate_ * 40) {
        const AudioBuffer audio = read_source(source, lo, length);
        for (int i = 0; i < bins; ++i) {
            const std::int64_t a = std::int64_t(i) * length / bins;
            const std::int64_t b = std::int64_t(i + 1) * length / bins;
            if (b <= a)
                continue;
            float peak = 0;
            for (const float* s = audio.row(a); s != audio.row(b); ++s)
                peak = std::max(peak, std::fabs(*s));
            result[std::size_t(i)] = float(double(peak) * gain);
        }
        return result;
    }

    Statement q(db_,
                "SELECT start,frames,peak FROM blocks WHERE source=? AND start>=? AND start<?");
    q.bind(1, source).bind(2, std::max<std::int64_t>(0, lo - rate_)).bind(3, hi);
    while (q.step()) {
        const std::int64_t start = q.column_int64(0);
        const std::int64_t end = start + q.column_int64(1);
        const auto first =
            std::max<std::int64_t>(0, std::int64_t(double(start - lo) / double(length) * bins));
        const auto last = std::min<std::int64_t>(
            bins, std::max<std::int64_t>(first + 1,
                                         std::int64_t(double(end - lo) / double(length) * bins)));
        const float value = float(q.column_double(2) * gain);
        for (std::int64_t i = first; i < last; ++i)
            result[std::size_t(i)] = std::max(result[std::size_t(i)], value);
    }
    return result;
}

} // namespace vesk
