#include "commands/device_list.h"

#include <algorithm>

namespace vesk {

namespace {

// Mappers and wrapper drivers that stand for "whatever the system picks" and only confuse a
// beginner choosing a microphone.
bool generic(const QString& name) {
    // The name is lowercased and the words are not, so a word added here must be in lowercase.
    const QString lower = name.toLower();
    for (const char* word : {"mapeador", "mapper", "driver de captura", "driver de som"})
        if (lower.contains(QString::fromUtf8(word)))
            return true;
    return false;
}

// The index in `after` of the device that had `index` in `before`, or none.
std::optional<int> same_device(const std::vector<DeviceInfo>& before,
                               const std::vector<DeviceInfo>& after, int index) {
    if (index < 0 || index >= int(before.size()))
        return std::nullopt;
    // Indexes are only good within one listing: if the device before it is unplugged, number 2
    // becomes number 1, so the device is found again by equality.
    const auto found = std::find(after.begin(), after.end(), before[std::size_t(index)]);
    if (found == after.end())
        return std::nullopt;
    return int(found - after.begin());
}

int entry_of_device(const std::vector<DeviceEntry>& entries, int device) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].device == device)
            return int(i);
    return -1;
}

int entry_of_title(const std::vector<DeviceEntry>& entries, const QString& title) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].title == title)
            return int(i);
    return -1;
}

// A device is called the same in both modes; only where studio mode lists one name under two
// APIs does the API tell them apart.
void name_apart(const DeviceQuery& q, std::vector<DeviceEntry>& entries) {
    std::vector<QString> names;
    for (const DeviceEntry& entry : entries)
        names.push_back(entry.title);
    for (DeviceEntry& entry : entries) {
        if (!entry.device || std::count(names.begin(), names.end(), entry.title) < 2)
            continue;
        const int api = q.devices[std::size_t(*entry.device)].host_api;
        if (api >= 0 && api < int(q.apis.size()))
            entry.title += QString::fromUtf8(" · ") + q.apis[std::size_t(api)].name;
    }
}

// The microphone shown before (found again after a new listing), else the remembered name, else
// the system's default, else the first.
int chosen_input(const DeviceQuery& q, const std::vector<DeviceEntry>& inputs) {
    std::optional<int> remembered = q.shown_input;
    if (q.listed_anew && remembered)
        remembered = same_device(q.before, q.devices, *remembered);
    int input = remembered ? entry_of_device(inputs, *remembered) : -1;
    if (input < 0)
        input = entry_of_title(inputs, q.wanted_input);
    if (input < 0 && q.defaults.input >= 0)
        input = entry_of_device(inputs, q.defaults.input);
    if (input < 0 && !inputs.empty())
        input = 0;
    return input;
}

// The entries of each list, the outputs after "Padrão do sistema": everything in studio mode,
// else the plain devices of the system's default API.
DeviceLists listed_devices(const DeviceQuery& q) {
    const std::vector<DeviceInfo>& list = q.devices;
    auto api_of = [&list](int device) -> std::optional<int> {
        if (device < 0 || device >= int(list.size()))
            return std::nullopt;
        return list[std::size_t(device)].host_api;
    };
    const std::optional<int> input_api = api_of(q.defaults.input);
    const std::optional<int> output_api = api_of(q.defaults.output);
    const auto shown = [&q](const DeviceInfo& device, const std::optional<int>& api) {
        return q.studio || (!generic(device.name) && (!api || device.host_api == *api));
    };

    DeviceLists result;
    result.outputs.push_back({QString::fromUtf8("Padrão do sistema"), std::nullopt});
    for (std::size_t index = 0; index < list.size(); ++index) {
        const DeviceInfo& device = list[index];
        if (device.max_input_channels > 0 && shown(device, input_api))
            result.inputs.push_back({device.name, int(index)});
        if (device.max_output_channels >= 2 && shown(device, output_api))
            result.outputs.push_back({device.name, int(index)});
    }
    name_apart(q, result.inputs);
    name_apart(q, result.outputs);
    return result;
}

} // namespace

DeviceLists device_lists(const DeviceQuery& q) {
    DeviceLists result = listed_devices(q);
    result.output = std::max(0, entry_of_title(result.outputs, q.wanted_output));
    result.input = chosen_input(q, result.inputs);
    return result;
}

} // namespace vesk
