// Publishing: a compact copy of the project, the chapters document for podcast apps and the
// volume check before saving the audio.
#include "main_window.h"
#include "u8_text.h"

#include "compact.h"
#include "errors.h"
#include "loudness.h"
#include "project.h"
#include "publish_steps.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vesk {

namespace {

// Prepares work for publishing: figures and advice about loudness, chapter times and their JSON
// document, and the two jobs behind the compact copy and the volume check. The helpers above the
// window's methods are plain functions from values to text or bytes. Both jobs copy the path and
// state before they start, and their results are unpacked in the callback that shows a box. The
// compact copy may also be loaded into the window from there, once the job has written it.
QString one_decimal(double value) {
    // Rounding -0.04 gives negative zero, which compares equal to 0 and is then replaced by the
    // positive one.
    double rounded = std::round(value * 10) / 10;
    if (rounded == 0)
        rounded = 0; // no "-0.0"
    return QString::number(rounded, 'f', 1);
}

} // namespace

// Frames to seconds with at most three decimals, in whole numbers so that no binary fraction shows
// up in the text. Frame 66150 at 44100 Hz is 1 s and 22050 frames, which gives 500 ms and the text
// "1.5".
QString chapter_seconds(std::int64_t at, int rate) {
    const std::int64_t whole = at / rate;
    // Adding half the rate before dividing rounds to the nearest millisecond.
    std::int64_t millis = (at % rate * 1000 + rate / 2) / rate;
    std::int64_t seconds = whole;
    // Rounding can fill the second: frame 95999 at 48000 Hz gives 1 s and 1000 ms, which must
    // become 2 and not "1.1000".
    if (millis == 1000) {
        ++seconds;
        millis = 0;
    }
    if (millis == 0)
        return QString::number(seconds);
    // Padding keeps the place value: 50 ms is "050" and then "05", so 1.05 and not 1.5. The loop
    // stops because `millis` is not zero here.
    QString fraction = QString::number(millis).rightJustified(3, u'0');
    while (fraction.endsWith(u'0'))
        fraction.chop(1);
    return QString::number(seconds) + u8(".") + fraction;
}

// The document is put together as text so that chapter_seconds() decides how times are written;
// they go in unquoted, as JSON numbers. Without markers the chapters array is empty and the
// document still valid.
QByteArray chapters_json(MarkerList markers, int rate) {
    const std::vector<MarkerView> sorted = sorted_markers(markers);
    QByteArray out = R"({"version": "1.2.0", "chapters": [)";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0)
            out += ", ";
        // Json adds the quotes and escapes a quotation mark or backslash in the name. With
        // `replace`, bytes that are not valid UTF-8 become a replacement character where the
        // default would throw and lose the whole export.
        const std::string title = Json(sorted[i].name().toStdString())
                                      .dump(-1, ' ', false, Json::error_handler_t::replace);
        out += R"({"startTime": )" + chapter_seconds(sorted[i].at(), rate).toUtf8() +
               R"(, "title": )" + QByteArray::fromStdString(title) + "}";
    }
    out += "]}";
    return out;
}

// Decides the format as well as the name: a null result means text. A typed .json wins over the
// filter; with the JSON filter, "capitulos.txt" becomes "capitulos.json" and "aula" becomes
// "aula.json".
QString chapters_json_path(const QString& chosen, bool json_filter) {
    if (chosen.endsWith(u8(".json"), Qt::CaseInsensitive))
        return chosen;
    if (!json_filter)
        return QString();
    if (chosen.endsWith(u8(".txt"), Qt::CaseInsensitive))
        return chosen.chopped(4) + u8(".json");
    return chosen + u8(".json");
}

QString loudness_figures(const Loudness& l) {
    return u8("Volume médio: %1 LUFS\nPico real: %2 dBTP\nVariação de volume: %3 LU")
        .arg(one_decimal(l.integrated), one_decimal(l.true_peak), one_decimal(l.range));
}

QStringList loudness_advice(const Loudness& l) {
    QStringList lines;
    // The figures as shown decide, so that "-20.0" reads as good, as it says.
    const double integrated = std::round(l.integrated * 10) / 10;
    // -20.04 is shown as -20.0 and passes as good, and so do exactly -20 and -14.
    if (integrated < -20)
        lines << u8("Está baixo para podcasts: ao salvar, escolha “-16 LUFS” em Finalização.");
    else if (integrated > -14)
        lines << u8("Está alto: ao salvar, escolha “-16 LUFS” em Finalização.");
    else
        lines << u8("Volume bom para podcasts e aulas.");
    // Independent of the volume lines above, so a recording can get both kinds of advice. A peak
    // of exactly -1.0 as shown brings no warning.
    if (std::round(l.true_peak * 10) / 10 > -1)
        lines << u8("Há picos muito altos: ligue o limitador em “Melhorar minha voz”.");
    return lines;
}

void MainWindow::save_compact() {
    if (busy())
        return;
    stop_playback();
    const QString target = ask_project_file(u8("Salvar cópia compacta"));
    if (target.isEmpty())
        return;
    // Both sides are resolved paths, so a different spelling of the open project is still
    // recognised.
    if (target == resolved_path(project()->path()))
        throw ValidationError(u8("Escolha um arquivo diferente do projeto."));
    const QString path = project()->path();
    const ProjectState state = project()->state();
    job(
        u8("Criando cópia compacta…"),
        [path, state, target](const std::atomic<bool>& cancel, const Progress& progress) {
            // Held while the copy replaces the target: a project open elsewhere is never
            // replaced under its instance.
            QLockFile lock(target + u8(".lock"));
            // With 0, age alone does not make a lock stale, so a project that has been open for
            // hours still counts as held. tryLock(0) then answers at once instead of waiting. The
            // lock ends with this lambda, before the box can offer to load the target.
            lock.setStaleLockTime(0);
            if (!lock.tryLock(0))
                throw ValidationError(u8("O projeto de destino está aberto em outra instância."));
            return std::any(compact_copy(path, state, target, cancel, progress));
        },
        [this, target](const std::any& result) {
            const auto sizes = std::any_cast<CompactSizes>(result);
            QMessageBox box(QMessageBox::Information, u8("Cópia compacta"),
                            u8("Cópia compacta salva: %1 → %2")
                                .arg(size_text(sizes.before), size_text(sizes.after)),
                            QMessageBox::NoButton, this);
            box.setInformativeText(
                target + u8("\n\nA cópia guarda só o áudio que a gravação usa. O histórico de "
                            "desfazer e refazer não vai junto: ele continua neste projeto."));
            QPushButton* open_copy = box.addButton(u8("Abrir cópia"), QMessageBox::ActionRole);
            box.addButton(u8("Concluir"), QMessageBox::AcceptRole);
            box.exec();
            if (box.clickedButton() == open_copy)
                load_project(target);
        });
}

void MainWindow::measure_volume() {
    if (busy() || playing() || project()->duration() == 0)
        return;
    // bounds() tells whether there is a selection, for the title of the box; range_or_all() gives
    // the frames that are measured.
    const auto [a, b] = bounds();
    const bool selection = b > a;
    const auto [start, end] = range_or_all();
    const QString path = project()->path();
    const ProjectState state = project()->state();
    job(
        u8("Medindo o volume…"),
        [path, state, start = start, end = end](const std::atomic<bool>& cancel,
                                                const Progress& progress) {
            return std::any(measure_loudness(path, state, start, end, cancel, progress));
        },
        [this, selection](const std::any& result) {
            const auto loudness = std::any_cast<Loudness>(result);
            const QString title =
                selection ? u8("Volume do trecho escolhido") : u8("Volume da gravação");
            // A silent range has no meaningful figures, so neither they nor the advice are shown.
            QMessageBox box(QMessageBox::Information, title,
                            loudness.silent ? u8("Não há som para medir.")
                                            : loudness_figures(loudness),
                            QMessageBox::NoButton, this);
            if (!loudness.silent)
                box.setInformativeText(loudness_advice(loudness).join(u8("\n")));
            box.addButton(u8("Concluir"), QMessageBox::AcceptRole);
            box.exec();
        });
}

} // namespace vesk
