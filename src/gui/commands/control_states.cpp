#include "commands/control_states.h"
#include "style/u8_text.h"

#include "project/numbers.h"

namespace vesk {

namespace {

// The first match wins, so the order is the priority: a paused take must be tested before a
// running one, since `recording` is true for both.
QString guidance(const Situation& s) {
    const bool audio = s.duration > 0;
    if (s.recording && s.paused)
        return u8("A gravação está pausada. Clique em “Continuar gravando” quando estiver pronto.");
    if (s.recording)
        return u8(
            "Pode falar. Se errar, respire e repita a frase. Você pode remover o erro depois.");
    if (s.counting_down)
        return u8("Prepare-se. A gravação vai começar ao terminar a contagem.");
    if (s.playing)
        return u8("Confira sua gravação. O controle de volume muda apenas o que você ouve.");
    // Before the first listing a count of 0 means "not looked yet", so `devices_known` holds this
    // message back.
    if (s.devices_known && s.devices == 0 && !audio)
        return u8("Não encontramos um microfone. Conecte um, confira a permissão no sistema e "
                  "clique em “Atualizar lista”.");
    if (audio && s.selection > 0)
        return u8("Trecho escolhido. Você pode remover, deixar sem som ou melhorar só esta parte. "
                  "“Desfazer” recupera a edição.");
    if (audio)
        return u8("Sua gravação está salva como trabalho. Ouça, faça os ajustes que quiser e "
                  "clique em “Salvar áudio” para criar o arquivo final.");
    return u8("Primeira vez? Clique em “Testar e ouvir minha voz” para conferir o microfone.");
}

// What the recording card says while nothing runs: the situation, never a leftover of the last
// command ("Gravação salva" after an Esc that stopped nothing, "Pronto para gravar" beside a
// button that cannot record).
QString state_text(const Situation& s) {
    if (s.recording || s.counting_down || s.playing)
        return QString();
    if (s.devices_known && s.devices == 0)
        return u8("Nenhum microfone encontrado");
    if (s.take_failed)
        return u8("Captura interrompida");
    if (s.duration == 0)
        return u8("Pronto para gravar");
    return s.recorded ? u8("Gravação salva") : u8("Nada gravado ainda");
}

} // namespace

bool guard_allows(Guard guard, const Situation& s) {
    const bool busy = s.recording || s.job || s.counting_down;
    switch (guard) {
    case Guard::Always:
        return true;
    case Guard::NotBusy:
        return !busy;
    case Guard::Idle:
        return !busy && !s.playing;
    case Guard::IdleListed:
        return !busy && !s.playing && s.devices_known;
    case Guard::Recording:
        return s.recording;
    case Guard::NoJobNoCountdown:
        return !s.job && !s.counting_down;
    }
    return false;
}

bool suggests_freeing(std::int64_t project_bytes, std::int64_t imported_bytes, std::int64_t large) {
    // Below this a project is small whatever it came from: its file's own overhead is larger
    // than a short clip.
    constexpr std::int64_t SMALL = std::int64_t(100) << 20;
    return project_bytes >= large ||
           (imported_bytes > 0 && project_bytes >= SMALL && project_bytes >= 3 * imported_bytes);
}

ControlStates control_states(const Situation& s) {
    const bool idle = guard_allows(Guard::Idle, s);
    const bool audio = s.duration > 0;

    // Each field is its commands' guard plus what the situation alone cannot say of a row.
    ControlStates c;
    c.input_panel = idle;
    c.rate = !s.has_sources;
    c.record = guard_allows(Guard::IdleListed, s) && s.devices > 0;
    c.pause = guard_allows(Guard::Recording, s);
    c.pause_shown = !s.playing;
    c.stop = s.recording || s.counting_down || s.playing;
    c.play = guard_allows(Guard::NotBusy, s) && audio;
    c.export_audio = idle && audio;
    c.editing = idle;
    c.undo = idle && s.can_undo;
    c.redo = idle && s.can_redo;
    c.marker = guard_allows(Guard::NoJobNoCountdown, s);
    c.range_edits = idle && s.selection > 0;
    c.effect = idle && audio;
    c.discard = idle && s.can_discard;

    // After an import only, there is nothing to record "more" of.
    c.record_text = s.recorded && audio ? u8("Gravar mais") : u8("Começar a gravar");
    c.play_text = s.playing ? u8("Pausar áudio") : u8("Ouvir gravação");
    c.stop_text = s.playing ? u8("Parar áudio") : u8("Terminar gravação");
    c.selection_text =
        s.selection > 0
            ? u8("Trecho de %1 escolhido.").arg(duration_text(double(s.selection) / s.rate, 2))
            : u8("Arraste sobre o áudio para escolher um trecho.");
    c.guidance = guidance(s);
    c.state_text = state_text(s);
    return c;
}

} // namespace vesk
