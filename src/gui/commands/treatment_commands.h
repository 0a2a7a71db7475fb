#pragma once
// The voice treatment with its before/after previews, and the removal of reviewed silences; both
// capture what they work on when they start and apply the result in one edit.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QString;

namespace vesk {

class EffectsDialog;
class TransportCommands;
struct Workbench;

class TreatmentCommands {
public:
    TreatmentCommands(Workbench& bench, TransportCommands& transport);

    void effects();
    void silences();

private:
    // Treats the first seconds of the stretch and plays them, saying so in the dialog.
    void preview(EffectsDialog& dialog, const QString& chain);
    using SilenceRegions = std::vector<std::pair<std::int64_t, std::int64_t>>;
    using SilencesFound = std::function<void(const SilenceRegions&)>;
    // Searches the captured track with a threshold (dBFS) and a minimum length (s) as a job.
    using SilenceSearch =
        std::function<void(double threshold, double minimum, const SilencesFound& found)>;
    // The found regions, reviewed, heard and searched again, the ticked ones removed or
    // shortened in one edit.
    void review_silences(const std::string& track, const SilenceRegions& regions,
                         const SilenceSearch& search);

    Workbench& w_;
    TransportCommands& transport_;
};

} // namespace vesk
