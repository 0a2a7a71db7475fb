/*
 * Turns any exception into a dialog at the edge of a Qt handler. A wrapped handler runs in
 * run_guarded, whose catch block calls show_failure, and that passes the current exception to
 * show_error for its wording.
 */
#include "commands/guard.h"
#include "commands/prompts.h"
#include "style/u8_text.h"

#include "project/errors.h"

namespace vesk {

void show_error(Prompts& prompts, const std::exception_ptr& error) {
    const QString detail = error_text(error);
    QString main_text;
    QString advice;
    // Rethrowing lets the catch clauses sort the error by type; anything they do not name falls to
    // the last one.
    try {
        std::rethrow_exception(error);
    } catch (const AudioDeviceError&) {
        main_text = u8("Não conseguimos usar este dispositivo de áudio.");
        advice = u8("Confira se o microfone está conectado e permitido nas configurações do "
                    "sistema. Depois atualize a lista ou escolha outro dispositivo. Se ativou "
                    "ouvir enquanto grava, confira também a saída.");
    } catch (const PermissionDenied&) {
        main_text = u8("Não temos permissão para usar esta pasta.");
        advice = u8("Escolha uma pasta em que você possa salvar arquivos, como Documentos.");
    } catch (const ValidationError&) {
        main_text = detail;
    } catch (...) {
        main_text = u8("Não foi possível concluir esta ação.");
        advice = u8("O material já salvo continua na pasta de sessões. Confira o espaço em disco e "
                    "tente novamente. Você pode abrir os detalhes abaixo para identificar o "
                    "problema.");
    }
    Message box{.kind = Message::Kind::Warning,
                .title = u8("Vamos resolver isso"),
                .text = main_text,
                .informative = advice,
                .buttons = {{u8("Entendi"), Message::Role::Accept}}};
    // A ValidationError's own text is already the main text, so it is not repeated as details.
    if (!detail.isEmpty() && detail != main_text)
        box.details = detail;
    prompts.message(box);
}

// Call it only inside a catch block, where there is a current exception to rethrow.
void show_failure(Prompts& prompts) noexcept {
    try {
        show_error(prompts, std::current_exception());
    } catch (...) {
        // Nothing may leave a slot; a box that cannot even be shown has nowhere to go.
    }
}

void run_guarded(Prompts& prompts, const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (...) {
        show_failure(prompts);
    }
}

std::function<void()> guarded(Prompts& prompts, std::function<void()> handler) {
    // The prompts are held by reference and must outlive the returned function; the handler is
    // moved in and owned by it.
    return [&prompts, handler = std::move(handler)] { run_guarded(prompts, handler); };
}

} // namespace vesk
