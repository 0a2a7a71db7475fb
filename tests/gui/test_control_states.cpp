// Which controls a beginner can use in each situation of the window, what the changing buttons
// say and which guidance line shows, without a window.
#include "commands/control_states.h"
#include "support/u8.h"

#include <QTest>

using namespace vesk;
using vesk::test::u8;

namespace {

// Turns hand-built situations into control states and compares the flags, button texts, guidance
// and state text with what a user should see. Most data methods start from one situation and
// change a field at a time, so neighbouring rows show what that field does, and the order of the
// statements matters. Each row keeps its own copy of the situation, which is why one variable can
// serve several rows. The last test checks the rule for suggesting to free space, which takes
// plain sizes instead.
constexpr std::int64_t SECOND = 48000;

// The enabled flags in a fixed order, so that a row states them in one short text.
QString flags(const ControlStates& c) {
    QString text;
    // The first pair is written out because the element type of the list is deduced from it; the
    // braces after it have no type of their own. The last flag is negated, so that it adds a word
    // only in the rare case of a hidden pause button. The expected texts must keep this order, and
    // a flag added here changes the text of each row where it is on.
    for (const auto& [name, on] : {std::pair{"input", c.input_panel},
                                   {"rate", c.rate},
                                   {"record", c.record},
                                   {"pause", c.pause},
                                   {"stop", c.stop},
                                   {"play", c.play},
                                   {"export", c.export_audio},
                                   {"edit", c.editing},
                                   {"undo", c.undo},
                                   {"redo", c.redo},
                                   {"marker", c.marker},
                                   {"range", c.range_edits},
                                   {"effect", c.effect},
                                   {"no-pause-button", !c.pause_shown}})
        if (on)
            text += (text.isEmpty() ? u8("") : u8(" ")) + u8(name);
    return text;
}

} // namespace

Q_DECLARE_METATYPE(Situation)

class ControlStatesTest : public QObject {
    Q_OBJECT

private slots:
    void enabling_data() {
        QTest::addColumn<Situation>("situation");
        QTest::addColumn<QString>("enabled");

        const Situation empty{.devices = 1};
        // Each of these adds to the one before: audio, then history, then a selection. Despite its
        // name this one leaves the recorded field alone, which has no part in these rows.
        Situation recorded = empty;
        recorded.duration = 10 * SECOND;
        recorded.has_sources = true;
        Situation history = recorded;
        history.can_undo = history.can_redo = true;
        Situation chosen = history;
        chosen.selection = 2 * SECOND;

        QTest::newRow("new project, a microphone") << empty << u8("input rate record edit marker");
        Situation no_microphone = empty;
        no_microphone.devices = 0;
        QTest::newRow("no microphone") << no_microphone << u8("input rate edit marker");
        // The device count stays at 1, so it is devices_known alone that keeps record off.
        Situation unlisted = empty; // a microphone there, but not yet looked for
        unlisted.devices_known = false;
        QTest::newRow("devices not listed yet") << unlisted << u8("input rate edit marker");
        // Audio brings play, export and effect, and the rate is no longer offered.
        QTest::newRow("audio, nothing chosen")
            << recorded << u8("input record play export edit marker effect");
        QTest::newRow("audio with history")
            << history << u8("input record play export edit undo redo marker effect");
        QTest::newRow("a stretch chosen")
            << chosen << u8("input record play export edit undo redo marker range effect");
        // Separates the two things that audio brings: stored sources alone fix the rate, while
        // play, export and effect need a duration.
        Situation sources_only = empty;
        sources_only.has_sources = true; // every clip deleted: the rate stays fixed
        QTest::newRow("audio stored, no clips") << sources_only << u8("input record edit marker");

        // Starts with history and a selection, so the row also shows that a take switches off
        // undo, redo and the range edits.
        Situation recording = chosen;
        recording.recording = true;
        QTest::newRow("recording") << recording << u8("pause stop marker");
        recording.paused = true;
        QTest::newRow("recording, paused") << recording << u8("pause stop marker");
        Situation counting = chosen;
        counting.counting_down = true;
        // Unlike a take, a countdown allows no marker and cannot be paused.
        QTest::newRow("counting down") << counting << u8("stop");
        Situation playing = chosen;
        playing.playing = true;
        QTest::newRow("playing") << playing << u8("stop play marker no-pause-button");
        Situation job = chosen;
        job.job = true;
        // Its progress dialog has "Cancelar": "Terminar gravação" has no take to end.
        QTest::newRow("a job runs") << job << u8("");
        // Of the flags that playing gives by itself, the job takes away play and marker; stop
        // stays, so that the player can still be ended.
        job.playing = true; // an export started while listening stopped it; never both
        QTest::newRow("a job, a player left") << job << u8("stop no-pause-button");
        // No duration yet, as in a project whose first take is still running: the flags are those
        // of any other take.
        Situation first_take = empty;
        first_take.recording = true;
        first_take.has_sources = true;
        QTest::newRow("first take") << first_take << u8("pause stop marker");
    }

    void enabling() {
        QFETCH(Situation, situation);
        QFETCH(QString, enabled);
        // Comparing the whole text catches a flag too many as well as one missing, and a failure
        // prints both lists in words.
        QCOMPARE(flags(control_states(situation)), enabled);
    }

    void texts_data() {
        QTest::addColumn<Situation>("situation");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("play");
        QTest::addColumn<QString>("stop");
        QTest::addColumn<QString>("selection");

        const QString none = u8("Arraste sobre o áudio para escolher um trecho.");
        QTest::newRow("empty project") << Situation{.devices = 1} << u8("Começar a gravar")
                                       << u8("Ouvir gravação") << u8("Terminar gravação") << none;
        Situation audio{.devices = 1, .duration = SECOND};
        QTest::newRow("imported audio") << audio << u8("Começar a gravar") << u8("Ouvir gravação")
                                        << u8("Terminar gravação") << none;
        // The text "Gravar mais" needs a recording as well as audio: imported audio above has no
        // recording, and the next situation has a recording but no duration. Both keep "Começar a
        // gravar".
        audio.recorded = true;
        QTest::newRow("recorded audio") << audio << u8("Gravar mais") << u8("Ouvir gravação")
                                        << u8("Terminar gravação") << none;
        Situation removed{.devices = 1, .recorded = true}; // the take's clip deleted since
        QTest::newRow("recorded, all removed")
            << removed << u8("Começar a gravar") << u8("Ouvir gravação") << u8("Terminar gravação")
            << none;
        // The recorded field is still set from the row before, hence "Gravar mais". Playing
        // changes the other two buttons.
        audio.playing = true;
        // 48000 * 5 / 4 is 60000 frames, and 240 more make 60240, or 1.255 s. That is longer than
        // the audio's 48000 frames: the text describes the selection as given and does not limit
        // it.
        audio.selection = SECOND * 5 / 4 + 240; // 1.255 s: two decimals, a comma
        audio.rate = 48000;
        QTest::newRow("playing a stretch")
            << audio << u8("Gravar mais") << u8("Pausar áudio") << u8("Parar áudio")
            << u8("Trecho de 1,25 s escolhido.");
        // 22050 frames at 44100 are 0.50 s; counted at 48000 they would show as 0,46.
        Situation other_rate{
            .devices = 1, .duration = 44100, .selection = 22050, .rate = 44100, .recorded = true};
        QTest::newRow("the project's own rate")
            << other_rate << u8("Gravar mais") << u8("Ouvir gravação") << u8("Terminar gravação")
            << u8("Trecho de 0,50 s escolhido.");
        // 136243200 / 48000 is 2838.4 s. 47 minutes take 2820 of them and leave 18.4, shown as
        // whole seconds.
        Situation lesson{.devices = 1,
                         .duration = 48000 * 3000,
                         .selection = 136243200,
                         .rate = 48000,
                         .recorded = true}; // 2838.4 s
        QTest::newRow("a long stretch in minutes")
            << lesson << u8("Gravar mais") << u8("Ouvir gravação") << u8("Terminar gravação")
            << u8("Trecho de 47 min 18 s escolhido.");
    }

    void texts() {
        QFETCH(Situation, situation);
        const ControlStates c = control_states(situation);
        // QTEST compares with the column of that name in the current row, so these strings must
        // match those in texts_data().
        QTEST(c.record_text, "record");
        QTEST(c.play_text, "play");
        QTEST(c.stop_text, "stop");
        QTEST(c.selection_text, "selection");
    }

    void guidance_data() {
        QTest::addColumn<Situation>("situation");
        QTest::addColumn<QString>("guidance");

        const QString paused =
            u8("A gravação está pausada. Clique em “Continuar gravando” quando estiver pronto.");
        const QString speak =
            u8("Pode falar. Se errar, respire e repita a frase. Você pode remover o erro depois.");
        const QString ready = u8("Prepare-se. A gravação vai começar ao terminar a contagem.");
        const QString listen =
            u8("Confira sua gravação. O controle de volume muda apenas o que você ouve.");
        const QString no_microphone =
            u8("Não encontramos um microfone. Conecte um, confira a permissão no sistema e "
               "clique em “Atualizar lista”.");
        const QString chosen =
            u8("Trecho escolhido. Você pode remover, deixar sem som ou melhorar só esta parte. "
               "“Desfazer” recupera a edição.");
        const QString saved =
            u8("Sua gravação está salva como trabalho. Ouça, faça os ajustes que quiser e "
               "clique em “Salvar áudio” para criar o arquivo final.");
        const QString first =
            u8("Primeira vez? Clique em “Testar e ouvir minha voz” para conferir o microfone.");

        // Each row also holds every later condition, to show that the first one wins.
        const Situation all{.recording = true,
                            .paused = true,
                            .counting_down = true,
                            .playing = true,
                            .devices = 0,
                            .duration = SECOND,
                            .selection = SECOND};
        // From here each step clears the condition that won the row before, so the rows read from
        // the highest rank to the lowest. Moving a row or a step changes what the rows after it
        // test.
        Situation s = all;
        QTest::newRow("paused take") << s << paused;
        s.paused = false;
        QTest::newRow("take") << s << speak;
        s.recording = false;
        QTest::newRow("countdown") << s << ready;
        s.counting_down = false;
        QTest::newRow("listening") << s << listen;
        s.playing = false;
        // There are still no devices, but a selection in existing audio comes before the missing
        // microphone, and so does the audio alone in the next row.
        QTest::newRow("no microphone but audio") << s << chosen;
        s.selection = 0;
        QTest::newRow("audio, no microphone") << s << saved;
        s.duration = 0;
        QTest::newRow("nothing at all") << s << no_microphone;
        // Still no devices, but they have not been looked for, so the window must not claim that
        // none was found.
        s.devices_known = false;
        QTest::newRow("nothing listed yet") << s << first;
        s.devices_known = true;
        s.devices = 1;
        QTest::newRow("first visit") << s << first;
        s.selection = SECOND; // a selection on an empty project is limited away by bounds
        s.duration = 0;
        QTest::newRow("selection without audio") << s << first;
    }

    void guidance() {
        QFETCH(Situation, situation);
        QTEST(control_states(situation).guidance, "guidance");
    }

    // The recording card's state tells the situation; while something runs the tick owns it.
    void state_text_data() {
        QTest::addColumn<Situation>("situation");
        QTest::addColumn<QString>("state");
        const Situation ready{.devices = 1};
        QTest::newRow("a microphone, nothing yet") << ready << u8("Pronto para gravar");
        QTest::newRow("no microphone")
            << Situation{.devices = 0} << u8("Nenhum microfone encontrado");
        // The same count as the row above, with the opposite answer: zero devices mean a missing
        // microphone only once they have been listed.
        QTest::newRow("not listed yet")
            << Situation{.devices = 0, .devices_known = false} << u8("Pronto para gravar");
        Situation s = ready;
        s.duration = SECOND;
        // Esc, "Nova gravação" or an import never claim a recording that was not made.
        QTest::newRow("imported audio only") << s << u8("Nada gravado ainda");
        s.recorded = true;
        QTest::newRow("recorded audio") << s << u8("Gravação salva");
        // The missing microphone outranks the saved recording.
        QTest::newRow("recorded, no microphone now")
            << Situation{.devices = 0, .duration = SECOND, .recorded = true}
            << u8("Nenhum microfone encontrado");
        // The recorded field stays set, so this row shows that a broken take is reported ahead of
        // the saved recording.
        s.take_failed = true;
        QTest::newRow("the take broke off") << s << u8("Captura interrompida");
        // Starting again from ready also drops the duration, the recording and the failed take,
        // which would otherwise leak into the rows below.
        s = ready;
        s.counting_down = true;
        QTest::newRow("counting down") << s << QString();
        s = ready;
        s.recording = true;
        QTest::newRow("recording") << s << QString();
        s = ready;
        s.duration = SECOND;
        s.playing = true;
        QTest::newRow("listening") << s << QString();
        s.playing = false;
        // A job, unlike a countdown, a take or playback, leaves the text in place, so it has to be
        // the right one for the audio.
        s.job = true;
        QTest::newRow("a job, imported audio") << s << u8("Nada gravado ainda");
        s.recorded = true;
        QTest::newRow("a job, recorded audio") << s << u8("Gravação salva");
    }
    void state_text() {
        QFETCH(Situation, situation);
        QTEST(control_states(situation).state_text, "state");
    }

    void suggests_freeing_data() {
        QTest::addColumn<qint64>("project");
        QTest::addColumn<qint64>("imported");
        QTest::addColumn<bool>("suggested");
        // Sizes of files count in millions of bytes, the limits in powers of two. Both constants
        // are 64 bits wide: 2 * GIB would not fit an int, and a column takes only values of its
        // own type, hence also the casts around plain numbers below.
        constexpr qint64 MB = 1000 * 1000;
        constexpr qint64 GIB = qint64(1) << 30;
        // Without an import there is nothing to compare with, and only the limit of 1 GiB counts.
        // 900 MB is under it, as 1 GiB is 1073741824 bytes.
        QTest::newRow("small, nothing imported") << 900 * MB << qint64(0) << false;
        QTest::newRow("just under 1 GiB") << GIB - 1 << qint64(0) << false;
        QTest::newRow("1 GiB") << GIB << qint64(0) << true;
        // At the limit the import no longer matters: the project is half as large as the import
        // and still gets the suggestion.
        QTest::newRow("1 GiB, a large import") << GIB << 2 * GIB << true;
        // Three times 50 MB is 150 MB, and the bound itself counts: one byte less gives false, the
        // exact size true.
        QTest::newRow("under three times the import") << 150 * MB - 1 << 50 * MB << false;
        QTest::newRow("three times the import") << 150 * MB << 50 * MB << true;
        // A 56-minute MP3 of 54 MB stored as floats: 645 MB mono.
        QTest::newRow("a lesson's MP3") << 645 * MB << 54 * MB << true;
        QTest::newRow("an imported WAV, as large") << 700 * MB << 650 * MB << false;
        QTest::newRow("an empty import counts for nothing") << 10 * MB << qint64(0) << false;
        // A short clip: the file's own overhead alone is three times its size.
        QTest::newRow("a small project") << qint64(900 * 1000) << qint64(20 * 1000) << false;
        // 104857599 bytes are more than ten times the import, so only the lower limit of 100 MiB
        // stops the suggestion. One byte more reaches it.
        QTest::newRow("just under 100 MiB") << (qint64(100) << 20) - 1 << 10 * MB << false;
        QTest::newRow("100 MiB") << (qint64(100) << 20) << 10 * MB << true;
    }
    void suggests_freeing() {
        QFETCH(qint64, project);
        QFETCH(qint64, imported);
        // The upper limit is an argument, so the rows around 1 GiB depend on the value given here.
        QTEST(vesk::suggests_freeing(project, imported, qint64(1) << 30), "suggested");
    }
};

QTEST_APPLESS_MAIN(ControlStatesTest)
#include "test_control_states.moc"
