// The transport of the window: device lists, and (with the recording and playback commands)
// takes, listening, markers and the 100 ms tick.
#include "main_window.h"

#include "backend.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSettings>
#include <QStatusBar>

#include <optional>

namespace vesk {

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

// Mappers and wrapper drivers that stand for "whatever the system picks" and only confuse a
// beginner choosing a microphone.
bool generic(const QString& name) {
    const QString lower = name.toLower();
    for (const char* word : {"mapeador", "mapper", "driver de captura", "driver de som"})
        if (lower.contains(u8(word)))
            return true;
    return false;
}

} // namespace

void MainWindow::refresh_devices() {
    if (busy())
        return;
    AudioBackend& backend = AudioBackend::instance();
    backend.retry();

    QString wanted_input = devices->currentText();
    if (wanted_input.isEmpty())
        wanted_input = settings->value(u8("microphone"), QString()).toString();
    const QVariant remembered = devices->currentData();
    devices->clear();

    QString wanted_output = outputs->currentText();
    if (wanted_output.isEmpty())
        wanted_output = settings->value(u8("output"), QString()).toString();
    outputs->clear();
    outputs->addItem(u8("Padrão do sistema"), QVariant());

    const std::vector<DeviceInfo> list = backend.devices();
    const std::vector<HostApiInfo> apis = backend.host_apis();
    const bool studio = mode_toggle->isChecked();
    const DefaultDevices defaults = backend.default_devices();
    auto api_of = [&list](int device) -> std::optional<int> {
        if (device < 0 || device >= int(list.size()))
            return std::nullopt;
        return list[std::size_t(device)].host_api;
    };
    const std::optional<int> input_api = api_of(defaults.input);
    const std::optional<int> output_api = api_of(defaults.output);

    for (std::size_t index = 0; index < list.size(); ++index) {
        const DeviceInfo& device = list[index];
        const bool plain = !generic(device.name);
        const QString api = device.host_api >= 0 && device.host_api < int(apis.size())
                                ? apis[std::size_t(device.host_api)].name
                                : QString();
        const QString title = studio ? device.name + u8(" · ") + api : device.name;
        if (device.max_input_channels > 0 &&
            (studio || (plain && (!input_api || device.host_api == *input_api))))
            devices->addItem(title, int(index));
        if (device.max_output_channels >= 2 &&
            (studio || (plain && (!output_api || device.host_api == *output_api))))
            outputs->addItem(title, int(index));
    }

    const int output_entry = outputs->findText(wanted_output, Qt::MatchExactly | Qt::MatchCaseSensitive);
    outputs->setCurrentIndex(output_entry >= 0 ? output_entry : 0);

    int input_entry = remembered.isValid() ? devices->findData(remembered) : -1;
    if (input_entry < 0)
        input_entry = devices->findText(wanted_input, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (input_entry < 0 && defaults.input >= 0)
        input_entry = devices->findData(defaults.input);
    if (input_entry < 0 && devices->count() > 0)
        input_entry = 0;
    devices->setCurrentIndex(input_entry);

    if (devices->count() == 0)
        statusBar()->showMessage(
            u8("Nenhum microfone encontrado. Conecte um dispositivo e clique em Atualizar."));
    if (project)
        update_controls();
}

void MainWindow::stop_playback() {
    play_resume.reset();
    // Stopping the player and keeping its position as the cursor arrive with playback.
    update_controls();
}

} // namespace vesk
