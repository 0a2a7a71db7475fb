// The command table without a window: when each kind of command may run, that no control is
// enabled where its command would do nothing, that the rows are well formed, and what the
// device lists show.
#include "commands/command_table.h"
#include "commands/device_list.h"
#include "support/u8.h"

#include <QKeySequence>
#include <QSet>
#include <QTest>

using namespace vesk;
using vesk::test::u8;

namespace {

// Runs the command table and the device lists as plain functions on hand-built data. situations()
// supplies the states that the guard test and the control test both walk through, so a state added
// there is checked by both at once. The row test holds the table to the order by which a command
// finds its row, and the device tests feed one fixed set of devices through each way of choosing.
// Lengths are in frames, so 10 * SECOND is 480000 frames.
constexpr std::int64_t SECOND = 48000;

// The name is part of the test data: guards() joins the names of the situations that allow a
// command and compares the result with the row's text, so renaming one means changing the rows
// too.
struct Named {
    const char* name;
    Situation situation;
};

// The situations a window goes through, each with audio and a selection where that matters.
std::vector<Named> situations() {
    // Most of the situations below are copies of this one with a field or two changed, so a
    // difference between two of them in a guard row can be traced to those fields. A field set
    // here reaches every copy.
    Situation idle{.devices = 1, .duration = 10 * SECOND, .has_sources = true};
    Situation empty{.devices = 1};
    Situation chosen = idle;
    chosen.selection = 2 * SECOND;
    Situation recording = idle;
    recording.recording = true;
    // A paused take is still a take: the copy keeps recording set and adds paused.
    Situation paused = recording;
    paused.paused = true;
    Situation counting = idle;
    counting.counting_down = true;
    Situation job = chosen;
    job.job = true;
    Situation playing = chosen;
    playing.playing = true;
    Situation history = chosen;
    history.can_undo = history.can_redo = true;
    Situation no_microphone = idle;
    no_microphone.devices = 0;
    Situation unlisted = no_microphone; // before the window first looks for devices
    unlisted.devices_known = false;
    return {{"empty", empty},       {"idle", idle},           {"selection", chosen},
            {"recording", recording}, {"paused", paused},     {"counting down", counting},
            {"job", job},           {"playing", playing},     {"history", history},
            {"no microphone", no_microphone}, {"unlisted", unlisted}};
}

} // namespace

Q_DECLARE_METATYPE(Situation)
Q_DECLARE_METATYPE(Command)

class CommandTableTest : public QObject {
    Q_OBJECT

private slots:
    // Each runs_in text lists the names in the order situations() returns them, separated by
    // single spaces. The texts are compared whole, as "counting down" and "no microphone" hold
    // spaces themselves and could not be split again. A new situation has to be added at its place
    // in each row whose command may run in it.
    void guards_data() {
        QTest::addColumn<Command>("command");
        QTest::addColumn<QString>("runs_in");
        // Where each kind of guard lets its command run, over the situations above.
        QTest::newRow("an edit") << Command::RemoveClose << u8("empty idle selection history no microphone unlisted");
        // Differs from the edit above only by "playing": this command may run while audio plays,
        // an edit may not.
        QTest::newRow("a new project stops listening") << Command::NewProject
            << u8("empty idle selection playing history no microphone unlisted");
        QTest::newRow("listening") << Command::Play
            << u8("empty idle selection playing history no microphone unlisted");
        // "no microphone" is in and "unlisted" is out, though both have no devices: the guard asks
        // whether the devices were looked for, not whether one was found.
        QTest::newRow("a take, once the devices are listed") << Command::Record
            << u8("empty idle selection history no microphone");
        QTest::newRow("pausing a take") << Command::Pause << u8("recording paused");
        QTest::newRow("a marker during a take") << Command::AddMarker
            << u8("empty idle selection recording paused playing history no microphone unlisted");
        // All eleven situations, even those where nothing is under way.
        QTest::newRow("stopping anything") << Command::Stop
            << u8("empty idle selection recording paused counting down job playing history no microphone unlisted");
        // Against the edit row only "empty" is gone, the one situation without duration and
        // sources.
        QTest::newRow("an export needs audio") << Command::ExportAudio
            << u8("idle selection history no microphone unlisted");
        QTest::newRow("the silence review needs audio") << Command::Silences
            << u8("idle selection history no microphone unlisted");
        QTest::newRow("help always") << Command::Help
            << u8("empty idle selection recording paused counting down job playing history no microphone unlisted");
    }
    void guards() {
        QFETCH(Command, command);
        QFETCH(QString, runs_in);
        QStringList allowed_in;
        // The last argument says that a project is open; without_a_project() passes false for the
        // same guard.
        for (const Named& named : situations())
            if (allowed(command_row(command), named.situation, true))
                allowed_in << u8(named.name);
        QCOMPARE(allowed_in.join(u8(" ")), runs_in);
    }

    // Without a project only what needs none runs.
    void without_a_project() {
        QStringList runs;
        // Nothing is under way and a device is present, so the closed project is what holds the
        // other commands back. The lists are compared in order, and rows_are_well_formed() ties
        // the table's order to the ids, so the expected commands must stand in ascending order of
        // id.
        for (const CommandRow& row : command_table())
            if (allowed(row, Situation{.devices = 1}, false))
                runs << QString::number(int(row.id));
        QStringList expected;
        for (const Command id : {Command::OpenSessionFolder, Command::Quit, Command::Help,
                                 Command::About, Command::RefreshDevices})
            expected << QString::number(int(id));
        QCOMPARE(runs, expected);
    }

    // A control that the states enable runs its command when used: none is enabled to do nothing.
    void enabled_means_allowed() {
        // The check goes one way: an enabled control must have an allowed command, while an
        // allowed command may well have a disabled control.
        for (const Named& named : situations()) {
            const ControlStates states = control_states(named.situation);
            for (const CommandRow& row : command_table()) {
                // Both are pointers to a flag of ControlStates and either may be null, when there
                // is no flag to check. The null test has to come before states.*field, as reading
                // through a null member pointer is undefined.
                for (bool ControlStates::*field : {row.enabled, row.button_enabled}) {
                    if (field && states.*field &&
                        !allowed(row, named.situation, true))
                        QFAIL(qPrintable(u8("%1 is enabled but does nothing in \"%2\"")
                                             .arg(int(row.id))
                                             .arg(u8(named.name))));
                }
            }
        }
    }

    void rows_are_well_formed() {
        QSet<QString> shortcuts;
        for (std::size_t i = 0; i < command_table().size(); ++i) {
            const CommandRow& row = command_table()[i];
            // The id doubles as the index into the table, so a row put in at the wrong place, or a
            // command without a row in between, shows up here.
            QCOMPARE(std::size_t(row.id), i);
            // Compares addresses, not contents: command_row() has to hand out the table's own row,
            // not an equal copy.
            QCOMPARE(&command_row(row.id), &row);
            QVERIFY(row.handler);
            // A row in a menu needs a text, and a row in no menu must not have one.
            QCOMPARE(row.menu == Menu::None, row.text == nullptr);
            if (!row.shortcut)
                continue;
            // One shortcut string may list several keys. Each goes into the set by itself, so a
            // clash is found between second choices too, and toString() gives keys that were
            // spelled differently the same form.
            for (const QKeySequence& key : QKeySequence::listFromString(u8(row.shortcut))) {
                QVERIFY2(!key.isEmpty(), row.shortcut);
                // One key, one command: a second row would silently lose it.
                QVERIFY2(!shortcuts.contains(key.toString()), row.shortcut);
                shortcuts.insert(key.toString());
            }
        }
    }

    void device_lists_data() {
        QTest::addColumn<bool>("studio");
        QTest::addColumn<bool>("listed_anew");
        QTest::addColumn<std::optional<int>>("shown");
        QTest::addColumn<QString>("wanted_input");
        QTest::addColumn<QString>("wanted_output");
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<int>("input");
        QTest::addColumn<QStringList>("outputs");
        QTest::addColumn<int>("output");

        // What a beginner gets from the devices in device_lists(): those on ALSA, without the
        // mapper on MME and the card on JACK. The outputs begin with an entry for the system's
        // default, so a device stands one place further down than its rank among the outputs.
        const QStringList plain_inputs{u8("Microfone USB"), u8("Headset")};
        const QStringList plain_outputs{u8("Padrão do sistema"), u8("Alto-falantes"), u8("Headset")};
        QTest::newRow("a beginner sees the default API without mappers, the default chosen")
            << false << false << std::optional<int>() << QString() << QString() << plain_inputs
            << 1 << plain_outputs << 0;
        QTest::newRow("the microphone shown stays")
            << false << false << std::optional<int>(0) << u8("Microfone USB") << u8("Headset")
            << plain_inputs << 0 << plain_outputs << 2;
        // No name is wanted here, so only the device shown before can lead to 0, "Microfone USB".
        // The default would have given 1, the headset, as in the first row.
        QTest::newRow("listed anew: the same device found at its new index")
            << false << true << std::optional<int>(1) << QString() << QString() << plain_inputs
            << 0 << plain_outputs << 0;
        // The remembered input is found at 0 and beats the default at 1. "Nenhum" matches no
        // output, so the choice falls back to entry 0.
        QTest::newRow("a remembered name when nothing is shown")
            << false << false << std::optional<int>() << u8("Microfone USB") << u8("Nenhum")
            << plain_inputs << 0 << plain_outputs << 0;
        // Named as a beginner sees them: no name here is listed twice.
        QTest::newRow("studio mode lists every device")
            << true << false << std::optional<int>() << QString() << QString()
            << QStringList{u8("Mapeador de som"), u8("Microfone USB"), u8("Headset"), u8("Placa")}
            << 3
            << QStringList{u8("Padrão do sistema"), u8("Mapeador de som"), u8("Alto-falantes"),
                           u8("Headset"), u8("Placa")}
            << 0;
        QTest::newRow("studio mode finds the beginner's microphone by its name")
            << true << false << std::optional<int>() << u8("Headset") << u8("Headset")
            << QStringList{u8("Mapeador de som"), u8("Microfone USB"), u8("Headset"), u8("Placa")}
            << 2
            << QStringList{u8("Padrão do sistema"), u8("Mapeador de som"), u8("Alto-falantes"),
                           u8("Headset"), u8("Placa")}
            << 3;
    }
    void device_lists() {
        QFETCH(bool, studio);
        QFETCH(bool, listed_anew);
        QFETCH(std::optional<int>, shown);
        QFETCH(QString, wanted_input);
        QFETCH(QString, wanted_output);
        // 0 a mapper on another API, 1 a microphone, 2 output only, 3 a headset, 4 the default
        // input on another API than the plain ones (JACK).
        const std::vector<HostApiInfo> apis{{u8("MME")}, {u8("ALSA")}, {u8("JACK")}};
        // After the name come the index into apis, the input channels and the output channels. The
        // positions matter: the defaults and the earlier list below refer to devices by index.
        const std::vector<DeviceInfo> devices{{u8("Mapeador de som"), 0, 2, 2},
                                              {u8("Microfone USB"), 1, 1, 0},
                                              {u8("Alto-falantes"), 1, 0, 2},
                                              {u8("Headset"), 1, 1, 2},
                                              {u8("Placa"), 2, 2, 2}};
        DeviceQuery query;
        query.devices = devices;
        query.apis = apis;
        query.studio = studio;
        // Before a new listing the microphone stood at index 1 of a list without the mapper.
        query.before = {devices[1], devices[1], devices[3]};
        query.listed_anew = listed_anew;
        query.shown_input = shown;
        query.wanted_input = wanted_input;
        query.wanted_output = wanted_output;
        // Input first, then output. A beginner's default input is the headset, device 3 but entry
        // 1 of the inputs; in studio mode it is "Placa", device 4 and entry 3. The default output
        // is device 2, yet with no name wanted the rows expect entry 0, the system's default.
        query.defaults = {studio ? 4 : 3, 2};

        // The qualification is needed: inside the class the plain name means the test method.
        const DeviceLists lists = vesk::device_lists(query);
        QStringList inputs;
        for (const DeviceEntry& entry : lists.inputs)
            inputs << entry.title;
        QStringList outputs;
        for (const DeviceEntry& entry : lists.outputs)
            outputs << entry.title;
        QTEST(inputs, "inputs");
        QTEST(lists.input, "input");
        QTEST(outputs, "outputs");
        QTEST(lists.output, "output");
        // The first output stands for the system's default and so carries no device, in every row.
        QVERIFY(!lists.outputs.front().device);
    }

    // With nothing to list, the input index is -1 and must be checked before use, while the
    // outputs still hold the system's default at 0.
    void no_device_at_all() {
        const DeviceLists lists = vesk::device_lists(DeviceQuery{});
        QVERIFY(lists.inputs.empty());
        QCOMPARE(lists.input, -1);
        QCOMPARE(lists.outputs.size(), std::size_t(1));
        QCOMPARE(lists.output, 0);
    }
};

QTEST_APPLESS_MAIN(CommandTableTest)
#include "test_command_table.moc"
