#pragma once
// What the microphone and output lists show, as a pure function of the backend's lists, the
// studio mode and what the user had chosen.

#include "audio/device_layer.h"

#include <QString>

#include <optional>
#include <vector>

namespace vesk {

struct DeviceEntry {
    QString title;
    std::optional<int> device; // none: the system's default output
    bool operator==(const DeviceEntry&) const = default;
};

struct DeviceQuery {
    std::vector<DeviceInfo> before; // the list the entries shown were made from
    std::vector<DeviceInfo> devices;
    bool listed_anew = false; // the backend listed again: indices of `before` no longer hold
    std::vector<HostApiInfo> apis;
    DefaultDevices defaults;
    bool studio = false;
    QString wanted_input; // the microphone shown, or the one remembered in the settings
    std::optional<int> shown_input; // the device of the microphone shown
    QString wanted_output;
};

struct DeviceLists {
    std::vector<DeviceEntry> inputs;
    std::vector<DeviceEntry> outputs; // the system default first
    int input = -1;                   // the entry chosen in `inputs`, -1 when it is empty
    int output = 0;
};

// Beginners see the devices of the default devices' API without the system's mappers and
// wrapper drivers; studio mode shows every device with its API. The microphone shown stays
// chosen when it is still there (looked up again when the list was made anew), else the one of
// that name, else the system's default, else the first.
DeviceLists device_lists(const DeviceQuery& query);

} // namespace vesk
