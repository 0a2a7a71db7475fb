/*
 * Sends a window's commands through one check before their handlers run, and holds the helpers and
 * notices that go with them. trigger() serves buttons and menus and shows a failure, while run()
 * applies the guard, raises for a missing selection and calls the handler in the command's table
 * row. The handlers receive the WindowCommands object, whose command objects all share its one
 * Workbench.
 */
#include "commands/window_commands.h"
#include "commands/prompts.h"
#include "style/u8_text.h"

#include "project/project.h"
#include "session/session.h"
#include "version.h"
#include "commands/window_view.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QStorageInfo>

namespace vesk {

std::int64_t folder_free_bytes(const QString& folder) {
    // Qt reports the bytes available to the current user, and -1 when the folder leads to no valid
    // volume.
    return QStorageInfo(folder).bytesAvailable();
}

// Dereferences without a check, so a project must be loaded.
Project& Workbench::project() const {
    return *session.project();
}

std::pair<std::int64_t, std::int64_t> Workbench::range_or_all() const {
    auto [start, end] = session.bounds();
    // No selection in a project of 480000 frames gives {0, 480000}. An empty project gives {0, 0},
    // which callers must expect.
    if (end <= start) {
        start = 0;
        end = project().duration();
    }
    return {start, end};
}

// Members are built in the order the header declares them, so the workbench copy and the transport
// exist before the objects that refer to them. Those references point into this object, which is
// why it cannot be copied.
WindowCommands::WindowCommands(const Workbench& workbench)
    : bench(workbench), transport(bench), files(bench, transport), editing(bench),
      publishing(bench, files, transport), treatment(bench, transport) {}

void WindowCommands::run(Command id) {
    const CommandRow& row = command_row(id);
    // A command that is not allowed just now is dropped silently, without an error.
    if (!allowed(row, bench.view.situation(), bench.session.loaded()))
        return;
    if (row.needs_selection)
        bench.session.bounds(true); // raises the explanation of an empty selection
    row.handler(*this);
}

// Catches everything because the method is noexcept: an exception leaving it would end the
// program.
void WindowCommands::trigger(Command id) noexcept {
    try {
        run(id);
    } catch (...) {
        show_failure(bench.prompts);
    }
}

void show_about(Prompts& prompts) {
    // The call to arg() binds to the last piece alone, so only its %1 is replaced by the path.
    prompts.inform(
        u8("VESK Vorovera"),
        u8("VESK Vorovera ") + u8(VERSION) +
            u8("\nEstúdio local de voz para Windows e Linux.\n\n") +
            u8("Qt • PortAudio • libsndfile • FFmpeg • SQLite • nlohmann/json • OpenSSL\n") +
            u8("Os componentes mantêm suas próprias licenças, listadas em %1.")
                .arg(third_party_notice()));
}

QString third_party_notice() {
    // Where an installed copy keeps the list; a copy run from its build folder points to the
    // source's.
    const QDir bin(QCoreApplication::applicationDirPath());
    // The paths are relative to the program's folder: from /opt/vesk/bin the first one leads to
    // /opt/vesk/share/doc/vesk-vorovera. The first file that exists wins.
    for (const QString& candidate :
         {bin.filePath(u8("../share/doc/vesk-vorovera/THIRD_PARTY.md")),
          bin.filePath(u8("../../../THIRD_PARTY.md"))}) {
        if (QFileInfo(candidate).isFile())
            return QDir::cleanPath(QFileInfo(candidate).absoluteFilePath());
    }
    // Returned without checking that the file exists, so the text always has a path to name.
    return u8("/usr/share/doc/vesk-vorovera/THIRD_PARTY.md");
}

void show_help(Prompts& prompts) {
    prompts.inform(
        u8("Guia rápido"),
        u8("1. Escolha o microfone e clique em Testar e ouvir minha voz. O teste é separado e "
           "descartado ao fechar.\n"
           "2. Grave com R. Pause com P e termine com Esc. Novas tomadas entram no final do "
           "projeto.\n"
           "3. Arraste sobre a onda ou preencha Início/Fim para selecionar. O menu Editar reúne "
           "os comandos.\n"
           "4. No Modo estúdio, adicione faixas para trilha ou outra voz. Trazer um áudio importa "
           "na posição do cursor.\n"
           "5. Abra Melhorar minha voz, compare a original com a melhorada e aplique. Desfazer "
           "recupera a edição.\n"
           "6. Clique em Salvar áudio para criar um MP3, WAV ou FLAC. Seu trabalho permanece "
           "salvo para continuar editando.\n"
           "\n"
           "Projetos são salvos automaticamente na pasta de sessões. Use Salvar cópia como para "
           "nomear e transportar.\n"
           "Silenciar mantém a duração. Excluir e fechar espaço desloca somente a faixa "
           "selecionada; marcadores globais permanecem.\n"
           "Para ouvir a entrada durante a gravação, ative Ouvir microfone e use fones. Há atraso "
           "dependente do dispositivo; o monitoramento direto da interface pode ser preferível.\n"
           "Uma falha abrupta pode perder o bloco ainda não persistido. Confira sessões "
           "recuperadas antes de exportar."));
}

} // namespace vesk
