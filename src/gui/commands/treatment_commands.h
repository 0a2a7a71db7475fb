#pragma once
// The voice treatment with its before/after previews, and the removal of reviewed silences; both
// capture what they work on when they start and apply the result in one edit.

namespace vesk {

class TransportCommands;
struct Workbench;

class TreatmentCommands {
public:
    TreatmentCommands(Workbench& bench, TransportCommands& transport);

    void effects();
    void silences();

private:
    Workbench& w_;
    TransportCommands& transport_;
};

} // namespace vesk
