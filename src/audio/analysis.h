#pragma once
// Listening to a take before treating it: one pass over the mix of one track measures what a
// beginner's recording usually suffers from (room tone, mains hum, clipping, a DC offset, a low
// or uneven level, a bright microphone), and a pure function turns the figures into the filter
// chain that treats exactly that, with the lines that tell the user what was found.

#include "audio/ffmpeg_runner.h"
#include "project/state.h"
#include "audio/treatment.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vesk {

// A hum line: a multiple of the mains frequency standing above the room tone around it.
struct HumLine {
    double frequency = 0;  // Hz, the exact multiple
    double prominence = 0; // dB above the neighbouring bins of the pauses' spectrum
};

// One phrase: a stretch of speech between pauses, with its level.
struct Phrase {
    double start = 0; // seconds from the start of what was measured
    double end = 0;
    double level = 0; // dB, mean square of its sounding windows, K-weighted
};

// A stretch where nothing rises above the room tone, in seconds.
struct Pause {
    double start = 0;
    double end = 0;
};

struct VoiceMeasures {
    int rate = 48000;
    double seconds = 0;
    // Integrated loudness (LUFS) and true peak (dBTP); `silent` when nothing passes the gate.
    double loudness = -70;
    double true_peak = -120;
    bool silent = true;
    // dBFS RMS of the speech (its loud windows) and of the pauses between it; -120 for digital
    // silence. `room_loudness` is the pauses' level K-weighted, as the loudness counts them.
    double speech_level = -120;
    double room_level = -120;
    double room_loudness = -120;
    // The pauses' spectrum in octave bands from 63 Hz to 16 kHz, dB.
    std::vector<double> room_bands;
    // 0 without hum, else 50 or 60, with the lines found (fundamental and harmonics to 480 Hz)
    // and their loudness together (the room tone's figures above leave them out).
    int mains = 0;
    std::vector<HumLine> hum;
    double hum_loudness = -120;
    // Share of the samples in flat tops of three or more equal samples (a clipped take).
    double clipped = 0;
    // The largest mean of a channel, as a linear amplitude.
    double dc = 0;
    std::vector<Phrase> phrases;
    // Where only the room tone sounds, a quarter of a second or longer; edges to 10 ms.
    std::vector<Pause> pauses;
    // dB of 4-10 kHz against 1-4 kHz in the speech; higher is brighter.
    double sibilance = -120;
};

// Feeds interleaved stereo frames in order, then finish(). Memory does not grow with the length
// beyond a few numbers per 10 ms.
class VoiceAnalyser {
public:
    explicit VoiceAnalyser(int rate);
    ~VoiceAnalyser();
    VoiceAnalyser(const VoiceAnalyser&) = delete;
    VoiceAnalyser& operator=(const VoiceAnalyser&) = delete;

    void add(const float* stereo, std::int64_t frames);
    VoiceMeasures finish();

private:
    struct State;
    struct Quietest;
    void totals(VoiceMeasures& m);
    Quietest quietest() const;
    double sibilance(double threshold, const Quietest& q) const;
    std::unique_ptr<State> s_;
};

// Measures frames [start, end) of `track` alone at its clip gains, as the treatment renders it.
// A job operation: one pass over the mix, progress from 0 to 100, `cancel` seen every second.
VoiceMeasures analyse_voice(const QString& path, const ProjectState& state, std::int64_t start,
                            std::int64_t end, const std::string& track,
                            const std::atomic<bool>& cancel, const Progress& progress);

// The loudness every automatic treatment leaves at, and its ceiling.
inline constexpr double AUTO_LOUDNESS = LOUDNESS_TARGET;
inline constexpr double AUTO_TRUE_PEAK = -1.5;

enum class NoiseLevel { None, Light, Moderate, Strong };

// What the automatic treatment will do, each step present only when its problem is.
struct AutoTreatment {
    NoiseLevel noise = NoiseLevel::None;
    bool dc = false;
    std::vector<double> notches; // Hz
    bool declip = false;
    double deess = 0; // the de-esser's intensity, 0 for none
    double shelf = 0; // dB of the high shelf over 5 kHz, 0 for none
    int levelled = 0; // quiet phrases raised
    double gain = 0;  // dB of the final gain
    bool limiter = false;
    bool quiet = false; // the take was well below the target
    QString chain;      // the ffmpeg filter chain, "anull" when nothing applies
    // "Encontramos: …" and "Vamos …", or the one line of a clean take.
    QStringList diagnosis;
};

// The chain for a take with these measures. Pure.
AutoTreatment plan_treatment(const VoiceMeasures& m);

} // namespace vesk
