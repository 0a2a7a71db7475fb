#pragma once
// The state document and typed views of its records (tracks, clips, markers). This is the only
// code that knows the document's keys. Views edit their record in place in the ordered document,
// so unknown members and member order survive every save.

#include "project/json_text.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {

// tracks, clips, markers (and optional title, selection), plus whatever members a newer program
// wrote: kept as they stand.
using ProjectState = Json;

// 32 lowercase hexadecimal digits of a random (version 4) UUID.
std::string uid();

// Field readers that tolerate the JSON forms a valid file may hold (integers or fractions).
inline std::int64_t frames_of(const Json& v) {
    return v.is_number_integer() ? v.get<std::int64_t>() : std::int64_t(v.get<double>());
}
inline double number_of(const Json& v) {
    return v.get<double>();
}

namespace detail {

// The common ground of a view: `J` is Json for a view that edits, const Json for one that reads.
template <typename J> class RecordView {
public:
    explicit RecordView(J& record) : record_(&record) {}
    J& record() const { return *record_; }

protected:
    // A missing member reads as an exception, never as a silently inserted null.
    const Json& get(const char* key) const { return std::as_const(*record_).at(key); }
    template <typename T> void set(const char* key, T&& value) const requires(!std::is_const_v<J>) {
        (*record_)[key] = std::forward<T>(value);
    }

private:
    J* record_;
};

} // namespace detail

// How far a background track may be lowered under a voice, in dB: the steps offered, the
// default, and the range a file may ask for.
inline constexpr std::array<double, 3> DUCK_STEPS_DB{6, 12, 18};
inline constexpr double DEFAULT_DUCK_DB = DUCK_STEPS_DB[1];
inline constexpr double MIN_DUCK_DB = DUCK_STEPS_DB.front();
inline constexpr double MAX_DUCK_DB = DUCK_STEPS_DB.back();

template <typename J> class BasicTrackView : public detail::RecordView<J> {
    using Base = detail::RecordView<J>;

public:
    using Base::Base;
    operator BasicTrackView<const Json>() const {
        return BasicTrackView<const Json>(this->record());
    }

    const std::string& id() const { return this->get("id").template get_ref<const std::string&>(); }
    QString name() const {
        return QString::fromStdString(this->get("name").template get<std::string>());
    }
    double gain() const { return number_of(this->get("gain")); }
    double pan() const { return number_of(this->get("pan")); }
    bool mute() const { return this->get("mute").template get<bool>(); }
    bool solo() const { return this->get("solo").template get<bool>(); }
    // Whether the track steps aside while the others carry a voice, and by how many dB. Older
    // files lack both; a member of the wrong type or out of range reads as the default, so a
    // damaged value never stops a mix.
    bool background() const {
        const auto found = this->record().find("background");
        return found != this->record().end() && found->is_boolean() && found->template get<bool>();
    }
    double duck_db() const {
        const auto found = this->record().find("duck_db");
        if (found == this->record().end() || !found->is_number())
            return DEFAULT_DUCK_DB;
        const double v = found->template get<double>();
        return v >= MIN_DUCK_DB && v <= MAX_DUCK_DB ? v : DEFAULT_DUCK_DB;
    }

    void set_name(const QString& v) const { this->set("name", v.toStdString()); }
    void set_gain(double v) const { this->set("gain", v); }
    void set_pan(double v) const { this->set("pan", v); }
    void set_mute(bool v) const { this->set("mute", v); }
    void set_solo(bool v) const { this->set("solo", v); }
    void set_background(bool v) const { this->set("background", v); }
    void set_duck_db(double v) const { this->set("duck_db", v); }
};

template <typename J> class BasicClipView : public detail::RecordView<J> {
    using Base = detail::RecordView<J>;

public:
    using Base::Base;
    operator BasicClipView<const Json>() const { return BasicClipView<const Json>(this->record()); }

    const std::string& id() const { return this->get("id").template get_ref<const std::string&>(); }
    const std::string& track() const {
        return this->get("track").template get_ref<const std::string&>();
    }
    const std::string& source() const {
        return this->get("source").template get_ref<const std::string&>();
    }
    std::int64_t at() const { return frames_of(this->get("at")); }
    std::int64_t offset() const { return frames_of(this->get("offset")); }
    std::int64_t length() const { return frames_of(this->get("length")); }
    std::int64_t end() const { return at() + length(); }
    double gain() const { return number_of(this->get("gain")); }
    // Clips made by hand in a file may lack a name.
    QString name() const {
        const auto found = this->record().find("name");
        return found != this->record().end() && found->is_string()
                   ? QString::fromStdString(found->template get<std::string>())
                   : QString();
    }

    void set_id(const std::string& v) const { this->set("id", v); }
    void set_track(const std::string& v) const { this->set("track", v); }
    void set_source(const std::string& v) const { this->set("source", v); }
    void set_at(std::int64_t v) const { this->set("at", v); }
    void set_offset(std::int64_t v) const { this->set("offset", v); }
    void set_length(std::int64_t v) const { this->set("length", v); }
    void set_gain(double v) const { this->set("gain", v); }
    void set_name(const QString& v) const { this->set("name", v.toStdString()); }
};

template <typename J> class BasicMarkerView : public detail::RecordView<J> {
    using Base = detail::RecordView<J>;

public:
    using Base::Base;
    operator BasicMarkerView<const Json>() const {
        return BasicMarkerView<const Json>(this->record());
    }

    std::int64_t at() const { return frames_of(this->get("at")); }
    QString name() const {
        return QString::fromStdString(this->get("name").template get<std::string>());
    }

    void set_at(std::int64_t v) const { this->set("at", v); }
    void set_name(const QString& v) const { this->set("name", v.toStdString()); }
};

// Reading views and editing views ("refs") of the three kinds of record.
using TrackView = BasicTrackView<const Json>;
using TrackRef = BasicTrackView<Json>;
using ClipView = BasicClipView<const Json>;
using ClipRef = BasicClipView<Json>;
using MarkerView = BasicMarkerView<const Json>;
using MarkerRef = BasicMarkerView<Json>;

// One of the document's arrays, seen as views of its records: `ViewT` is BasicTrackView,
// BasicClipView or BasicMarkerView.
template <template <typename> class ViewT, typename J> class RecordList {
    using Iter = std::conditional_t<std::is_const_v<J>, Json::const_iterator, Json::iterator>;

public:
    using View = ViewT<J>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = View;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = View;
        iterator() = default;
        explicit iterator(Iter it) : it_(it) {}
        View operator*() const { return View(*it_); }
        iterator& operator++() {
            ++it_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++it_;
            return old;
        }
        bool operator==(const iterator& other) const { return it_ == other.it_; }

    private:
        Iter it_;
    };

    explicit RecordList(J& list) : list_(&list) {}
    operator RecordList<ViewT, const Json>() const { return RecordList<ViewT, const Json>(*list_); }

    std::size_t size() const { return list_->size(); }
    bool empty() const { return list_->empty(); }
    View operator[](std::size_t i) const { return View(list_->at(i)); }
    iterator begin() const { return iterator(list_->begin()); }
    iterator end() const { return iterator(list_->end()); }
    J& json() const { return *list_; }

    // Appends a record built by new_track, make_clip or make_marker (or a copy of one).
    View add(Json record) const requires(!std::is_const_v<J>) {
        list_->push_back(std::move(record));
        return View(list_->back());
    }
    void erase(std::size_t i) const requires(!std::is_const_v<J>) {
        list_->erase(list_->begin() + std::ptrdiff_t(i));
    }
    void clear() const requires(!std::is_const_v<J>) { *list_ = Json::array(); }

private:
    J* list_;
};

using TrackList = RecordList<BasicTrackView, const Json>;
using ClipList = RecordList<BasicClipView, const Json>;
using MarkerList = RecordList<BasicMarkerView, const Json>;

// The whole document: its lists and its few top-level members.
template <typename J> class BasicStateView {
public:
    explicit BasicStateView(J& state) : state_(&state) {}
    operator BasicStateView<const Json>() const { return BasicStateView<const Json>(*state_); }

    RecordList<BasicTrackView, J> tracks() const {
        return RecordList<BasicTrackView, J>(list("tracks"));
    }
    RecordList<BasicClipView, J> clips() const {
        return RecordList<BasicClipView, J>(list("clips"));
    }
    RecordList<BasicMarkerView, J> markers() const {
        return RecordList<BasicMarkerView, J>(list("markers"));
    }
    BasicTrackView<J> track(std::size_t index) const { return tracks()[index]; }
    // The track with this id, if there is one.
    std::optional<BasicTrackView<J>> find_track(const std::string& id) const {
        for (auto t : tracks())
            if (t.id() == id)
                return t;
        return std::nullopt;
    }

    int rate() const { return std::as_const(*state_).at("rate").template get<int>(); }
    void set_rate(int v) const requires(!std::is_const_v<J>) { (*state_)["rate"] = v; }

    // The title, when the document holds a non-empty one.
    std::optional<QString> title() const {
        const auto found = state_->find("title");
        if (found == state_->end() || !found->is_string() ||
            found->template get_ref<const std::string&>().empty())
            return std::nullopt;
        return QString::fromStdString(found->template get<std::string>());
    }
    void set_title(const QString& v) const requires(!std::is_const_v<J>) {
        (*state_)["title"] = v.toStdString();
    }

    // The selection stored with the state, in seconds, as the window's fields held it.
    std::optional<std::pair<double, double>> selection() const {
        const auto found = state_->find("selection");
        if (found == state_->end() || !found->is_array() || found->size() != 2)
            return std::nullopt;
        return std::pair{number_of((*found)[0]), number_of((*found)[1])};
    }
    void set_selection(double a, double b) const requires(!std::is_const_v<J>) {
        (*state_)["selection"] = Json::array({a, b});
    }

    J& json() const { return *state_; }

private:
    J& list(const char* key) const {
        if constexpr (std::is_const_v<J>)
            return state_->at(key);
        else
            return (*state_)[key];
    }

    J* state_;
};

using StateView = BasicStateView<const Json>;
using StateRef = BasicStateView<Json>;

inline StateView doc(const ProjectState& state) {
    return StateView(state);
}
inline StateRef doc(ProjectState& state) {
    return StateRef(state);
}

// A track record with a fresh id and the defaults: gain 1.0, pan 0.0, not muted, not solo.
Json new_track(const QString& name);

// A clip record with a fresh id, its members in the order every writer has used.
Json make_clip(const std::string& source, const std::string& track, std::int64_t at,
               std::int64_t length, const QString& name, std::int64_t offset = 0,
               double gain = 1.0);

Json make_marker(std::int64_t at, const QString& name);

// What a source being recorded keeps in the store until it is finished: where its clip goes.
Json make_pending(const std::string& track, std::int64_t at, const QString& name);

// A pending record, as make_pending wrote it.
class PendingView : public detail::RecordView<const Json> {
public:
    using RecordView::RecordView;
    const std::string& track() const { return get("track").get_ref<const std::string&>(); }
    std::int64_t at() const { return frames_of(get("at")); }
    // Absent when the record has no name, or not a text.
    std::optional<QString> name() const {
        const auto found = record().find("name");
        if (found == record().end() || !found->is_string())
            return std::nullopt;
        return QString::fromStdString(found->get<std::string>());
    }
};

// The id of the growing clip of a take in progress, shown over the stored ones; no stored clip
// has it, since their ids are uid()s.
inline constexpr const char* LIVE_CLIP_ID = "live";

// Checks of a document read from a file, before any view reads it: each is false at the first
// member that is missing, of another type or out of range.
// The rate, the three lists, and tracks with unique ids and valid controls.
bool valid_tracks(const Json& state);
// A pending record on one of the tracks of `state` (which passed valid_tracks).
bool valid_pending(const Json& pending, const Json& state);
// Clips on the tracks of `state` and within their sources, whose lengths `source_frames` holds
// by id, and markers.
bool valid_clips_and_markers(const Json& state,
                             const std::unordered_map<std::string, std::int64_t>& source_frames);

// Whether a document holds nothing of the user's: no clip, marker or title. Missing lists count
// as empty; anything that is not an object holds something.
bool blank_document(const Json& state);

// The markers in time order; markers at the same time keep their order in the document.
std::vector<MarkerView> sorted_markers(MarkerList markers);
inline std::vector<MarkerView> sorted_markers(const ProjectState& state) {
    return sorted_markers(doc(state).markers());
}

// The default document of a new project: rate, one track "Voz principal", no clips or markers.
ProjectState default_state(int rate);

} // namespace vesk
