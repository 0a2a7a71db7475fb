// Menus, the selection, the busy test, the enabling of every control, the guidance line and the
// refresh that shows the project's state.
#include "main_window.h"

#include "project.h"
#include "recorder.h"
#include "stamp.h"
#include "timeline.h"
#include "version.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace vesk {

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

// Names the step the entry would act on: with Adicionar faixa last in the history, Desfazer
// becomes Desfazer • Adicionar faixa. An empty history leaves the base text, and back() must not
// be called on it.
QString history_text(const char* base, const std::vector<HistoryEntry>& history) {
    QString text = u8(base);
    if (!history.empty())
        text += u8(" • ") + history.back().label;
    return text;
}

// The item data of a marker list entry: the marker's position in frames and its name.
QVariantMap marker_record(const Json& marker) {
    // find_marker compares both fields to find the marker again in the state, so they must stay
    // exact: the position is kept as whole frames in 64 bits, not as the time the list shows.
    return {{u8("at"), qint64(frames_of(marker.at("at")))},
            {u8("name"), QString::fromStdString(marker.at("name").get<std::string>())}};
}

} // namespace

// Creates the entries and keeps pointers to them in file_actions, edit_actions and
// transport_actions, through which update_controls later enables them. An entry left out of these,
// such as Abrir pasta de sessões or Sair, is not disabled there and stays usable during a
// recording.
void MainWindow::build_menu() {
    auto add = [this](QMenu* menu, const char* text, std::function<void()> command,
                      const char* shortcut = nullptr) {
        QAction* action = menu->addAction(u8(text));
        if (shortcut)
            action->setShortcut(QKeySequence(u8(shortcut)));
        // Calling an empty std::function throws, so an entry without a command is added but not
        // connected.
        if (command)
            connect(action, &QAction::triggered, this,
                    [command = std::move(command)] { command(); });
        return action;
    };
    QMenuBar* bar = menuBar();

    // Entries whose commands belong to the job and treatment parts of the window are connected
    // when those parts arrive.
    QMenu* file = bar->addMenu(u8("Arquivo"));
    file_actions = {
        add(file, "Novo projeto", guarded([this] { new_project(); }), "Ctrl+N"),
        add(file, "Abrir projeto…", guarded([this] { open(); }), "Ctrl+O"),
        add(file, "Salvar cópia como…", guarded([this] { save_as(); }), "Ctrl+Shift+S"),
        add(file, "Salvar agora", guarded([this] { save(); }), "Ctrl+S"),
        add(file, "Importar áudio…", {}, "Ctrl+I"),
        add(file, "Exportar áudio…", {}, "Ctrl+E"),
        add(file, "Exportar trechos por marcadores…", {}),
        add(file, "Exportar lista de capítulos…", {}),
    };
    add(file, "Abrir pasta de sessões",
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(data_dir)); });
    add(file, "Sair", [this] { close(); }, "Alt+F4");

    QMenu* editing = bar->addMenu(u8("Editar"));
    // Undo and redo are also members because update_controls and refresh address them alone: their
    // enabling depends on the history, and their text names the next step.
    undo_action = add(editing, "Desfazer", guarded([this] { undo(false); }), "Ctrl+Z");
    redo_action = add(editing, "Refazer", guarded([this] { undo(true); }), "Ctrl+Shift+Z");
    edit_actions = {
        undo_action,
        redo_action,
        add(editing, "Copiar seleção", guarded([this] { copy_selection(); }), "Ctrl+C"),
        add(editing, "Recortar seleção", guarded([this] { cut(); }), "Ctrl+X"),
        add(editing, "Colar no cursor", guarded([this] { paste(); }), "Ctrl+V"),
        add(editing, "Selecionar tudo", [this] { select_all(); }, "Ctrl+A"),
        add(editing, "Excluir e fechar espaço na faixa", guarded([this] { delete_range(true); }),
            "Delete"),
        add(editing, "Excluir mantendo espaço / silenciar",
            guarded([this] { delete_range(false); }), "Shift+Delete"),
        add(editing, "Dividir no cursor", guarded([this] { split(); }), "Ctrl+B"),
        add(editing, "Manter somente seleção na faixa", guarded([this] { trim(); }), "Ctrl+T"),
        add(editing, "Inserir silêncio…", guarded([this] { insert_silence(); })),
        add(editing, "Mover trecho selecionado…", guarded([this] { move(); })),
        add(editing, "Ganho da seleção…", guarded([this] { gain_selection(); })),
        add(editing, "Remover faixa selecionada", guarded([this] { remove_track(); })),
        add(editing, "Detectar e revisar silêncios…", {}),
        add(editing, "Renomear marcador…", guarded([this] { rename_marker(); })),
        add(editing, "Remover marcador selecionado", guarded([this] { remove_marker(); })),
        add(editing, "Tratamento de voz…", {}, "Ctrl+F"),
    };

    QMenu* transport = bar->addMenu(u8("Transporte"));
    // The text is also the key under which update_controls finds the action. Changing one here
    // needs the same change there, because value() returns a null pointer for an unknown key.
    for (const auto& [text, command, shortcut] :
         {std::tuple{"Gravar", guarded([this] { record(); }), "R"},
          {"Pausar / retomar", guarded([this] { pause(); }), "P"},
          {"Ouvir / pausar reprodução", guarded([this] { play(); }), "Space"},
          {"Parar", guarded([this] { stop(); }), "Escape"},
          {"Adicionar marcador", guarded([this] { marker(); }), "M"}})
        transport_actions.insert(u8(text), add(transport, text, command, shortcut));

    // Stays the last menu: the update entries are appended to it.
    QMenu* help_menu = bar->addMenu(u8("Ajuda"));
    add(help_menu, "Guia rápido", [this] { help(); });
    add(help_menu, "Sobre e componentes", [this] { about(); });
}

void MainWindow::about() {
    QMessageBox::information(
        this, u8("VESK Vorovera"),
        u8("VESK Vorovera ") + u8(VERSION) + u8("\nEstúdio local de voz para Windows e Linux.\n\n") +
            u8("Qt • PortAudio • libsndfile • FFmpeg • SQLite • nlohmann/json • OpenSSL\n") +
            u8("Os componentes mantêm suas próprias licenças. Consulte THIRD_PARTY.md."));
}

void MainWindow::help() {
    QMessageBox::information(
        this, u8("Guia rápido"),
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

// Playback does not count: the play button must stay enabled while a player exists, to pause it.
// Code that needs the window idle tests playing() as well.
bool MainWindow::busy() const { return recorder || worker || countdown != 0; }

bool MainWindow::playing() const { return bool(player); }

// A negative selected_track falls back to the first track, while an index past the end makes at()
// throw. The reference points into the project's state, so the operations given to edit() call
// track() again instead of keeping an earlier one.
Json& MainWindow::track() {
    return project->state.at("tracks").at(std::size_t(std::max(0, timeline->selected_track)));
}

// Converts the fields from seconds to frames, dropping fractions, then sorts them and cuts them to
// the project's length. At 48000 frames a second and a duration of 96000, fields of 3 and 1.5 give
// 72000 and 96000. Fields both past the end give an empty range at 96000, which throws when
// `require` is set.
std::pair<std::int64_t, std::int64_t> MainWindow::bounds(bool require) const {
    const double frames_per_second = project->rate();
    auto a = std::int64_t(start->value() * frames_per_second);
    auto b = std::int64_t(end->value() * frames_per_second);
    if (b < a)
        std::swap(a, b);
    const std::int64_t duration = project->duration();
    a = std::min(a, duration);
    b = std::min(b, duration);
    if (require && b <= a)
        throw ValidationError(
            u8("Selecione um trecho na linha do tempo ou pelos campos Início e Fim."));
    return {a, b};
}

// Carries a selection in seconds to the fields and the timeline; selection_fields goes the other
// way. The cursor is left alone, so callers that want it moved set it themselves.
void MainWindow::set_selection(double a, double b) {
    play_resume.reset();
    {
        // Without the blockers the first setValue would reach the fields' handler with the new
        // start beside the old end.
        const QSignalBlocker block_start(start);
        const QSignalBlocker block_end(end);
        start->setValue(a);
        end->setValue(b);
    }
    timeline->a = a;
    timeline->b = b;
    timeline->update();
    if (project)
        update_selection_actions();
}

void MainWindow::selection_fields() {
    play_resume.reset();
    // The fields may be typed in either order: 5 and 2 put the timeline's selection at 2 to 5,
    // while the fields keep what was typed. bounds() sorts them in the same way.
    timeline->a = std::min(start->value(), end->value());
    timeline->b = std::max(start->value(), end->value());
    timeline->cursor = timeline->a;
    timeline->update();
    update_selection_actions();
}

bool MainWindow::has_sources() const {
    Statement query(project->db, "SELECT 1 FROM sources LIMIT 1");
    return query.step();
}

// Derives the state of the controls afresh from what is running and what the project holds, so it
// has to run after a change to either. It ends in update_selection_actions and, through that, in
// update_guidance.
void MainWindow::update_controls() {
    const bool b = busy();
    const bool p = playing();
    const bool idle = !b && !p;
    const bool audio = project->duration() > 0;
    const bool can_record = idle && devices->count() > 0;
    // Markers may be set while recording or playing, but not during a job or a countdown.
    const bool markable = !worker && countdown == 0;

    input_panel->setEnabled(idle);
    // Positions are stored in frames, so a new rate would move existing audio in time; the choice
    // closes with the first source.
    rate->setEnabled(!has_sources());
    record_button->setEnabled(can_record);
    pause_button->setEnabled(bool(recorder));
    stop_button->setEnabled(b || p);
    play_button->setEnabled(!b && audio);
    export_button->setEnabled(idle && audio);
    for (QWidget* widget : {edit_panel, track_panel, static_cast<QWidget*>(track_list),
                            static_cast<QWidget*>(timeline), static_cast<QWidget*>(start),
                            static_cast<QWidget*>(end)})
        widget->setEnabled(idle);
    for (QAction* action : edit_actions + file_actions)
        action->setEnabled(idle);
    // Must follow the loop above, which enables both along with the rest of edit_actions whatever
    // the history holds.
    undo_action->setEnabled(idle && !project->undo_stack.empty());
    redo_action->setEnabled(idle && !project->redo_stack.empty());
    transport_actions.value(u8("Gravar"))->setEnabled(can_record);
    transport_actions.value(u8("Pausar / retomar"))->setEnabled(bool(recorder));
    transport_actions.value(u8("Ouvir / pausar reprodução"))->setEnabled(!b && audio);
    transport_actions.value(u8("Adicionar marcador"))->setEnabled(markable);
    marker_button->setEnabled(markable);
    for (QWidget* widget : {static_cast<QWidget*>(new_button), static_cast<QWidget*>(open_button),
                            static_cast<QWidget*>(rename_button),
                            static_cast<QWidget*>(import_button),
                            static_cast<QWidget*>(mode_toggle)})
        widget->setEnabled(idle);
    undo_button->setEnabled(undo_action->isEnabled());
    redo_button->setEnabled(redo_action->isEnabled());
    effect_button->setEnabled(idle && audio);

    record_button->setText(audio ? u8("Gravar mais") : u8("Começar a gravar"));
    update_selection_actions();
}

void MainWindow::update_selection_actions() {
    // An empty range must not throw here, for this also runs when nothing is selected. A range of
    // 24000 frames at 48000 a second reads 0.50 s.
    const auto [a, b] = bounds();
    const bool editable = !busy() && !playing();
    delete_button->setEnabled(editable && b > a);
    silence_button->setEnabled(editable && b > a);
    if (b > a)
        selection_label->setText(
            u8("Trecho de %1 s escolhido.")
                .arg(QString::number(double(b - a) / project->rate(), 'f', 2)));
    else
        selection_label->setText(u8("Arraste sobre o áudio para escolher um trecho."));
    update_guidance();
}

void MainWindow::update_guidance() {
    // False without a project, which keeps the bounds() calls below from reaching a null pointer.
    const bool audio = project && project->duration() > 0;
    QString text;
    // The order of the tests is their priority: a paused recorder would also pass the next test,
    // and a recording, countdown or playback comes before advice about devices or the selection.
    if (recorder && recorder->paused.load())
        text = u8("A gravação está pausada. Clique em “Continuar gravando” quando estiver pronto.");
    else if (recorder)
        text = u8("Pode falar. Se errar, respire e repita a frase. Você pode remover o erro depois.");
    else if (countdown != 0)
        text = u8("Prepare-se. A gravação vai começar ao terminar a contagem.");
    else if (player)
        text = u8("Confira sua gravação. O controle de volume muda apenas o que você ouve.");
    else if (devices->count() == 0 && !audio)
        text = u8("Não encontramos um microfone. Conecte um, confira a permissão no sistema e "
                  "clique em “Atualizar lista”.");
    else if (audio && bounds().second > bounds().first)
        text = u8("Trecho escolhido. Você pode remover, deixar sem som ou melhorar só esta parte. "
                  "“Desfazer” recupera a edição.");
    else if (audio)
        text = u8("Sua gravação está salva como trabalho. Ouça, faça os ajustes que quiser e "
                  "clique em “Salvar áudio” para criar o arquivo final.");
    else
        text = u8("Primeira vez? Clique em “Testar e ouvir minha voz” para conferir o microfone.");
    guidance->setText(text);
    play_button->setText(player ? u8("Pausar áudio") : u8("Ouvir gravação"));
    stop_button->setText(player ? u8("Parar áudio") : u8("Terminar gravação"));
}

QString MainWindow::title() const {
    const Json& state = project->state;
    // The const operator[] of the JSON library requires the key to exist, so contains comes first.
    // A title that is not a string or is empty falls through to the default.
    if (state.contains("title") && state["title"].is_string() &&
        !state["title"].get<std::string>().empty())
        return QString::fromStdString(state["title"].get<std::string>());
    return u8("Gravação sem título");
}

// Rebuilds the lists, titles and texts from the project's state; edit and undo call it after they
// change that state. It deletes the marker list's items, so a QListWidgetItem pointer must not be
// kept across it.
void MainWindow::refresh() {
    play_resume.reset();
    const Json& tracks = project->state.at("tracks");
    // Removing the last of three tracks leaves selected_track at 2; the index becomes 1.
    const int index = std::min(timeline->selected_track, int(tracks.size()) - 1);
    {
        // Clearing and refilling would otherwise announce current rows of a half-filled list.
        // select_track is called once by hand afterwards.
        const QSignalBlocker block(track_list);
        track_list->clear();
        for (const Json& track : tracks)
            track_list->addItem(QString::fromStdString(track.at("name").get<std::string>()));
        track_list->setCurrentRow(index);
    }
    select_track(index);

    // Pointers into the state, not copies: nothing may change the markers until the list is built.
    std::vector<const Json*> sorted;
    for (const Json& marker : project->state.at("markers"))
        sorted.push_back(&marker);
    // Stable, so markers on the same frame keep the order they have in the state.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json* x, const Json* y) {
        return frames_of(x->at("at")) < frames_of(y->at("at"));
    });
    markers->clear();
    for (const Json* marker : sorted) {
        auto* item = new QListWidgetItem(
            stamp(double(frames_of(marker->at("at"))) / project->rate()) + u8("  ") +
                QString::fromStdString(marker->at("name").get<std::string>()),
            markers);
        // The list is sorted and the state need not be, so a row number does not lead back to the
        // marker; this record does.
        item->setData(Qt::UserRole, marker_record(*marker));
    }

    const QString name = title();
    project_label->setText(name);
    setWindowTitle(name + u8(" — VESK Vorovera"));

    // One track gives 126, raised to 150; three give 298.
    timeline->setMinimumHeight(std::max(150, int(tracks.size()) * 86 + 40));
    timeline->invalidate();

    undo_action->setText(history_text("Desfazer", project->undo_stack));
    redo_action->setText(history_text("Refazer", project->redo_stack));
    update_controls();
}

void MainWindow::select_track(int index) {
    if (!project || index < 0)
        return;
    const int count = int(project->state.at("tracks").size());
    timeline->selected_track = std::min(index, count - 1);
    {
        const QSignalBlocker block(track_list);
        track_list->setCurrentRow(index);
    }
    const Json& selected = track();
    {
        const QSignalBlocker block_gain(track_gain);
        const QSignalBlocker block_pan(pan);
        const QSignalBlocker block_mute(mute);
        const QSignalBlocker block_solo(solo);
        // The factor is shown in decibels: 1 gives 0 and 0.5 about -6. The floor of 0.001 turns a
        // gain of zero into -60 instead of taking the logarithm of zero.
        track_gain->setValue(20 * std::log10(std::max(number_of(selected.at("gain")), 0.001)));
        pan->setValue(number_of(selected.at("pan")));
        mute->setChecked(selected.at("mute").get<bool>());
        solo->setChecked(selected.at("solo").get<bool>());
    }
    timeline->update();
}

} // namespace vesk
