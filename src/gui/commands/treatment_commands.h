#pragma once
// The voice treatment with its before/after previews, and the removal of reviewed silences; both
// capture what they work on when they start and apply the result in one edit.

#include <cstdint>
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
    // The found regions, reviewed and heard, the ticked ones removed in one edit.
    void review_silences(const std::string& track,
                         const std::vector<std::pair<std::int64_t, std::int64_t>>& regions);

    Workbench& w_;
    TransportCommands& transport_;
};

} // namespace vesk
