#include "commands/device_list.h"

#include <algorithm>

namespace vesk {

namespace {

// Mappers and wrapper drivers that stand for "whatever the system picks" and only confuse a
// beginner choosing a microphone.
bool generic(const QString& name) {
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

} // namespace

DeviceLists device_lists(const DeviceQuery& q) {
    const std::vector<DeviceInfo>& list = q.devices;
    auto api_of = [&list](int device) -> std::optional<int> {
        if (device < 0 || device >= int(list.size()))
            return std::nullopt;
        return list[std::size_t(device)].host_api;
    };
    const std::optional<int> input_api = api_of(q.defaults.input);
    const std::optional<int> output_api = api_of(q.defaults.output);

    DeviceLists result;
    std::vector<QString> apis; // of each device, by index
    result.outputs.push_back({QString::fromUtf8("Padrão do sistema"), std::nullopt});
    for (std::size_t index = 0; index < list.size(); ++index) {
        const DeviceInfo& device = list[index];
        const bool plain = !generic(device.name);
        const QString api = device.host_api >= 0 && device.host_api < int(q.apis.size())
                                ? q.apis[std::size_t(device.host_api)].name
                                : QString();
        if (device.max_input_channels > 0 &&
            (q.studio || (plain && (!input_api || device.host_api == *input_api))))
            result.inputs.push_back({device.name, int(index)});
        if (device.max_output_channels >= 2 &&
            (q.studio || (plain && (!output_api || device.host_api == *output_api))))
            result.outputs.push_back({device.name, int(index)});
        apis.push_back(api);
    }
    // A device is called the same in both modes; only where studio mode lists one name under
    // two APIs does the API tell them apart.
    for (std::vector<DeviceEntry>* entries : {&result.inputs, &result.outputs}) {
        std::vector<QString> names;
        for (const DeviceEntry& entry : *entries)
            names.push_back(entry.title);
        for (DeviceEntry& entry : *entries)
            if (entry.device && std::count(names.begin(), names.end(), entry.title) > 1)
                entry.title += QString::fromUtf8(" · ") + apis[std::size_t(*entry.device)];
    }

    result.output = std::max(0, entry_of_title(result.outputs, q.wanted_output));

    std::optional<int> remembered = q.shown_input;
    if (q.listed_anew && remembered)
        remembered = same_device(q.before, list, *remembered);
    int input = remembered ? entry_of_device(result.inputs, *remembered) : -1;
    if (input < 0)
        input = entry_of_title(result.inputs, q.wanted_input);
    if (input < 0 && q.defaults.input >= 0)
        input = entry_of_device(result.inputs, q.defaults.input);
    if (input < 0 && !result.inputs.empty())
        input = 0;
    result.input = input;
    return result;
}

} // namespace vesk
