/*
 * Lets the user choose how a recording is written to an audio file and turns the widgets into a
 * destination path, a frame range and export options. The constructor builds the controls, then
 * connects them, then adds the buttons; afterwards a change of format, scope or quality runs
 * through update_format(), and a change of name or folder through validate_destination(), which
 * decides whether saving is enabled. A cover picture is checked on a worker thread whose outcome
 * returns through the event queue, and saving waits for it. Without a host or a project the dialog
 * still works, with default names and empty ranges. An accepted dialog remembers the cover per
 * project in the host's settings.
 */
#include "dialogs/export_dialog.h"
#include "session/folders.h"
#include "style/u8_text.h"

#include "dialogs/dialog_layout.h"
#include "project/errors.h"
#include "audio/ffmpeg.h"
#include "audio/loudness_target.h"
#include "project/paths.h"
#include "project/project.h"
#include "project/numbers.h"
#include "style/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace vesk {

namespace {

const char* const UNTITLED = "Minha gravação";
// The characters no file name may hold on Windows, besides the controls U+0000 to U+001F.
const QString FORBIDDEN = QStringLiteral("<>:\"/\\|?*");
// In the order of the items of purpose_, whose index picks the entry; each text must also be an
// item of format_, or setCurrentText() would select nothing.
const std::array<const char*, 3> PURPOSE_FORMATS = {"MP3", "WAV", "FLAC"};
// In the order of the items of bits_ (24, 16, 32 bits float), like SAMPLE_BYTES below; reordering
// one of the three means reordering all.
const std::array<const char*, 3> CODECS = {"pcm_s24le", "pcm_s16le", "pcm_f32le"};
// Bytes one sample of one channel takes with the codec at the same index: 24 bits are 3 bytes.
constexpr std::array<int, 3> SAMPLE_BYTES = {3, 2, 4};
constexpr int COVER_NAME_WIDTH = 190;
// Side of the square preview in logical pixels; show_cover() multiplies it by the screen's pixel
// ratio when scaling the picture.
constexpr int COVER_PREVIEW = 48;
// In UTF-16 code units: 360 bytes of UTF-16LE.
constexpr qsizetype LONGEST_STEM = 180;

// Shared by suggested_name(), which replaces such characters, and destination_error(), which
// refuses them, so a suggestion cannot fail on this rule.
bool forbidden(QChar c) {
    return c.unicode() < 0x20 || FORBIDDEN.contains(c);
}

// True for the empty text as well, since the loop then finds nothing to object to;
// destination_error() relies on that.
bool only_dots_and_spaces(const QString& text) {
    for (QChar c : text)
        if (c != u'.' && c != u' ')
            return false;
    return true;
}

// Windows device names stay reserved with an ending and in any case, so only the part before the
// first dot is compared, in upper case: "con.backup" gives "CON" and is refused, while "COM10"
// passes because the numbered names stop at 9.
bool reserved(const QString& stem) {
    const QString base = stem.left(stem.indexOf(u'.')).toUpper(); // whole stem without a dot
    static const QStringList names = [] {
        QStringList result{QStringLiteral("AUX"), QStringLiteral("CON"), QStringLiteral("NUL"),
                           QStringLiteral("PRN")};
        for (int i = 1; i <= 9; ++i)
            result << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        return result;
    }();
    return names.contains(base);
}

// The name of the earliest clip a file brought in, or empty: a project made from an imported
// lesson is named after it. The program's own clip names name nothing.
QString imported_name(const Project& project) {
    // Compared with the trimmed clip name in full, so "Gravação 2" is not among them and can still
    // name the file.
    static const QStringList own{u8("Gravação"), u8("Gravando…"), u8("Voz tratada"), u8("Prévia")};
    QString name;
    std::int64_t first = 0;
    for (const ClipView clip : project.doc().clips()) {
        const QString candidate = clip.name().trimmed();
        // A later clip replaces the candidate only when it starts strictly earlier, so of two
        // clips at the same position the one met first wins. `first` means nothing until a name is
        // held, hence the check of `name` before it.
        if (candidate.isEmpty() || own.contains(candidate) ||
            (!name.isEmpty() && clip.at() >= first))
            continue;
        name = candidate;
        first = clip.at();
    }
    return name;
}

// The project's title (else the imported file's name) made into a file name: forbidden
// characters become "_", dots and spaces go from both ends.
QString suggested_name(const ExportHost* host) {
    QString name;
    if (const Project* project = host ? host->export_project() : nullptr) {
        name = project->doc().title().value_or(QString());
        // A title made only of spaces counts as none.
        if (name.trimmed().isEmpty())
            name = imported_name(*project);
    }
    if (name.isEmpty())
        name = u8(UNTITLED);
    // Replacing comes before trimming, so a title such as "Aula 3: voz?" becomes "Aula 3_ voz_",
    // and the added underscores stop the trimming at the ends.
    for (QChar& c : name)
        if (forbidden(c))
            c = u'_';
    qsizetype first = 0;
    qsizetype last = name.size();
    const auto trimmed = [](QChar c) { return c == u'.' || c == u' '; };
    while (first < last && trimmed(name[first]))
        ++first;
    while (last > first && trimmed(name[last - 1]))
        --last;
    // A title like "..." is trimmed down to nothing, which brings back the default name a second
    // time.
    name = name.mid(first, last - first);
    return name.isEmpty() ? u8(UNTITLED) : name;
}

// Null both without a host and for a host without a project; callers need just this one test
// before they use the project or the host behind it.
const Project* project_of(const ExportHost* host) {
    return host ? host->export_project() : nullptr;
}

QString export_folder(const ExportHost* host) {
    const QSettings* settings = host ? host->export_settings() : nullptr;
    return settings ? starting_folder(*settings, QStringLiteral("export")) : documents_folder();
}

// The settings key under which the dialog remembers the cover of the project at `path`.
QString cover_key(const QString& path) {
    // QSettings reads "/" in a key as a group separator, so the path itself would scatter into
    // nested groups. Its SHA-1 digest gives a flat name of 40 hex digits, the same on each run for
    // the same resolved path.
    const QByteArray digest =
        QCryptographicHash::hash(resolved_path(path).toUtf8(), QCryptographicHash::Sha1);
    return u8("export/covers/") + QString::fromLatin1(digest.toHex());
}

// Holds `cover` as the checked cover of the project under `key`: one picture of up to 10 MB at a
// time, whichever project was the last to choose one.
void keep_checked(std::map<QString, Cover>& checked, const QString& key, const Cover& cover) {
    // clear() destroys the held entries first, so `cover` must not refer to one of them; both
    // callers pass a copy of their own.
    checked.clear();
    checked.emplace(key, cover);
}

// Where a cover is looked for first: the account's pictures, else where documents are.
QString pictures_folder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : documents_folder();
}

QComboBox* combo(const QStringList& items) {
    auto* result = new QComboBox;
    result->addItems(items);
    return result;
}

QString description(const QString& format) {
    if (format == QStringLiteral("MP3"))
        return u8("Arquivo menor, fácil de enviar e compatível com a maioria dos aparelhos.");
    if (format == QStringLiteral("WAV"))
        return u8("Qualidade alta para guardar ou continuar a produção. Ocupa mais espaço.");
    return u8("Preserva o áudio sem perdas e ocupa menos espaço que WAV.");
}

} // namespace

// The order matters: connect_choices() needs the widgets of build_controls(), and build_buttons()
// needs the page they sit on. The connections come after the initial values are set, so building
// does not run the handlers, and the closing update_format() brings all dependent texts and states
// up to date once.
ExportDialog::ExportDialog(int rate, bool has_selection, QWidget* parent, const ExportHost* host)
    : QDialog(parent), host_(host),
      opened_bounds_(host ? host->export_bounds() : std::pair<std::int64_t, std::int64_t>{}) {
    setWindowTitle(u8("Salvar seu áudio"));
    setMinimumWidth(520);
    build_controls(rate, has_selection);
    connect_choices();
    build_buttons();
    connect(filename_, &QLineEdit::textChanged, this, [this] { validate_destination(); });
    connect(folder_, &QLineEdit::textChanged, this, [this] { validate_destination(); });
    update_format(); // validates the destination and fits the dialog
}

// The worker's lambda holds `this`, so the thread must have ended before the members go.
ExportDialog::~ExportDialog() {
    stop_check();
}

void ExportDialog::build_controls(int rate, bool has_selection) {
    form_ = new QFormLayout(new QWidget);
    form_->setContentsMargins(20, 16, 20, 8);
    form_->setVerticalSpacing(8);
    form_->setHorizontalSpacing(14);
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->addRow(label(u8("Como você quer usar a gravação?"), u8("cardTitle")));
    QLabel* note = label(u8("Seu trabalho continua salvo para editar depois.\nAqui você cria um "
                            "arquivo para ouvir, enviar ou publicar."));
    note->setWordWrap(true);
    form_->addRow(note);

    filename_ = new QLineEdit(suggested_name(host_));
    filename_->setAccessibleName(u8("Nome do arquivo de áudio"));
    form_->addRow(u8("Nome do arquivo"), filename_);
    folder_ = new QLineEdit(export_folder(host_));
    folder_->setReadOnly(true);
    folder_->setAccessibleName(u8("Pasta onde salvar o áudio"));
    auto* choose = new QPushButton(u8("Escolher pasta…"));
    connect(choose, &QPushButton::clicked, this, [this] { choose_folder(); });
    auto* folder_row = new QHBoxLayout;
    folder_row->addWidget(folder_, 1);
    folder_row->addWidget(choose);
    form_->addRow(u8("Pasta"), folder_row);

    file_summary_ = new QLabel;
    file_summary_->setWordWrap(true);
    file_summary_->setTextFormat(Qt::PlainText); // a folder name is not markup
    file_summary_->setMaximumWidth(640);
    form_->addRow(file_summary_);
    name_error_ = new QLabel;
    name_error_->setWordWrap(true);
    name_error_->setStyleSheet(QStringLiteral("color: #a4263d"));
    name_error_->hide();
    form_->addRow(name_error_);

    scope_ = combo({u8("Toda a gravação"), u8("Somente o trecho que escolhi")});
    // Done before connect_choices(), so it triggers nothing. Without a selection the second item
    // stays visible but cannot be chosen; the cast works because a QComboBox filled through
    // addItems() uses a QStandardItemModel by default.
    if (has_selection)
        scope_->setCurrentIndex(1);
    else if (auto* model = qobject_cast<QStandardItemModel*>(scope_->model()))
        model->item(1)->setEnabled(false);
    form_->addRow(u8("O que salvar"), scope_);
    purpose_ = combo({u8("Enviar ou compartilhar • MP3"), u8("Guardar com alta qualidade • WAV"),
                      u8("Guardar sem perdas • FLAC")});
    form_->addRow(u8("Finalidade"), purpose_);
    summary_ = new QLabel;
    summary_->setWordWrap(true);
    form_->addRow(summary_);

    technical_toggle_ = new QCheckBox(u8("Ajustar configurações técnicas"));
    format_ = combo({u8("WAV"), u8("MP3"), u8("FLAC")});
    // The list starts with WAV while purpose_ starts with MP3, so the format is set here to agree
    // with the purpose shown first.
    format_->setCurrentText(u8("MP3"));
    channels_ = combo({u8("Estéreo"), u8("Mono")});
    rate_ = combo({u8("44100"), u8("48000"), u8("96000")});
    // A project rate outside the list, such as 22050, is not found (-1) and leaves the first item,
    // 44100, selected.
    if (const int index = rate_->findText(QString::number(rate)); index >= 0)
        rate_->setCurrentIndex(index);
    bits_ = combo({u8("24 bits"), u8("16 bits"), u8("32 bits float")});
    bitrate_ = combo({u8("192k"), u8("128k"), u8("256k"), u8("320k")});
    // "No adjustment" takes index 0, so target i of LOUDNESS_TARGETS sits at index i + 1;
    // options() subtracts the 1 again.
    QStringList finishes{u8("Sem ajuste de loudness")};
    for (const LoudnessTarget& target : LOUDNESS_TARGETS)
        finishes << target_label(target);
    loudness_ = combo(finishes);
    title_ = new QLineEdit;
    const Project* project = project_of(host_);
    const std::size_t markers = project ? project->doc().markers().size() : 0;
    const bool has_markers = markers > 0;
    chapters_ = new QCheckBox(markers == 1 ? u8("Capítulos (1 marcador)")
                                           : u8("Capítulos (%1 marcadores)").arg(markers));
    // Without markers the box is both unchecked and disabled, and options() asks for both states
    // before it adds chapters.
    chapters_->setChecked(has_markers);
    chapters_->setEnabled(has_markers);
    chapters_->setToolTip(has_markers ? u8("Cada marcador começa um capítulo que os aplicativos "
                                           "de podcast mostram.")
                                      : u8("Crie marcadores na gravação para ter capítulos."));
    // What a beginner chooses for MP3 and FLAC stays in view: the technical section is optional.
    form_->addRow(QString(), chapters_);
    chapters_warning_ = new QLabel(u8("Nenhum marcador fica no trecho que será salvo: o arquivo "
                                      "sairá sem capítulos."));
    chapters_warning_->setWordWrap(true);
    chapters_warning_->setStyleSheet(QStringLiteral("color: #a4263d"));
    form_->addRow(QString(), chapters_warning_);
    form_->addRow(u8("Capa"), build_cover_row());
    wav_note_ = new QLabel(u8("WAV não guarda capa nem capítulos."));
    wav_note_->setWordWrap(true);
    form_->addRow(wav_note_);
    form_->addRow(technical_toggle_);

    auto* content = new QWidget;
    auto* technical_form = new QFormLayout(content);
    technical_form->setContentsMargins(0, 0, 0, 0);
    technical_form->setVerticalSpacing(8);
    technical_form->setHorizontalSpacing(14);
    technical_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    technical_form->addRow(u8("Formato"), format_);
    technical_form->addRow(u8("Canais"), channels_);
    technical_form->addRow(u8("Frequência (Hz)"), rate_);
    technical_form->addRow(u8("Precisão WAV"), bits_);
    technical_form->addRow(u8("Qualidade MP3"), bitrate_);
    technical_form->addRow(u8("Finalização"), loudness_);
    technical_form->addRow(u8("Título dentro do áudio (opcional)"), title_);
    technical_ = foldable_section(content, technical_toggle_, this);
    form_->addRow(technical_);
}

QWidget* ExportDialog::build_cover_row() {
    cover_row_ = new QWidget;
    auto* column = new QVBoxLayout(cover_row_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    cover_preview_ = new QLabel;
    cover_preview_->setFixedSize(COVER_PREVIEW, COVER_PREVIEW);
    cover_preview_->setAlignment(Qt::AlignCenter);
    cover_preview_->setAccessibleName(u8("Prévia da capa"));
    cover_name_ = new QLabel;
    cover_name_->setTextFormat(Qt::PlainText); // a file name is not markup
    // As wide for every name, elided to fit: a chosen picture never widens the dialog.
    cover_name_->setFixedWidth(COVER_NAME_WIDTH);
    choose_cover_ = new QPushButton(u8("Escolher imagem…"));
    choose_cover_->setAccessibleName(u8("Escolher imagem da capa"));
    remove_cover_ = new QPushButton(u8("Remover"));
    remove_cover_->setAccessibleName(u8("Remover a capa"));
    connect(choose_cover_, &QPushButton::clicked, this, [this] { choose_cover(); });
    connect(remove_cover_, &QPushButton::clicked, this, [this] { remove_cover(); });
    // The name under the buttons: beside them it would make this the widest row.
    row->addWidget(cover_preview_);
    row->addWidget(choose_cover_);
    row->addWidget(remove_cover_);
    row->addStretch(1);
    column->addLayout(row);
    column->addWidget(cover_name_);
    cover_error_ = new QLabel;
    cover_error_->setWordWrap(true);
    cover_error_->setStyleSheet(QStringLiteral("color: #a4263d"));
    cover_error_->hide();
    column->addWidget(cover_error_);

    // The remembered cover as it was checked in this run; else checked again, and one that is
    // refused since (gone, changed) is simply forgotten.
    const QString key = cover_memory_key();
    QSettings* settings = host_ ? host_->export_settings() : nullptr;
    // Without a project or settings the key is empty and nothing is remembered, so the dialog
    // opens with no cover.
    if (!key.isEmpty() && settings) {
        const QString remembered = settings->value(key).toString();
        const Cover* known = nullptr;
        // An entry counts only if its path is the one the settings name; an entry for another
        // picture would show a cover that was not remembered.
        if (std::map<QString, Cover>* checked = host_->checked_covers())
            if (const auto found = checked->find(key);
                found != checked->end() && found->second.path == remembered)
                known = &found->second;
        // Three cases: a cover already checked is taken at once, a remembered path is checked in
        // the background, and a key stored with an empty value is dropped.
        if (known)
            cover_ = *known;
        else if (!remembered.isEmpty())
            start_check(remembered, true);
        else if (settings->contains(key))
            settings->remove(key);
    }
    show_cover();
    return cover_row_;
}

// The empty key means "do not remember"; build_cover_row() and done() test for it before touching
// the settings.
QString ExportDialog::cover_memory_key() const {
    const Project* project = project_of(host_);
    return project && host_->export_settings() ? cover_key(project->path()) : QString();
}

// Brings name, tooltip, button and preview in line with cover_ and a running check. It only reads
// state, so whoever changes cover_ or starts or ends a check has to call it afterwards.
void ExportDialog::show_cover() {
    const QString path = cover();
    const QString name = checking_cover() ? u8("Conferindo a imagem…")
                         : path.isEmpty() ? u8("Nenhuma imagem")
                                          : QFileInfo(path).fileName();
    // Eliding in the middle keeps both the beginning of the name and its ending; the tooltip
    // carries the path in full.
    cover_name_->setText(
        cover_name_->fontMetrics().elidedText(name, Qt::ElideMiddle, COVER_NAME_WIDTH));
    cover_name_->setToolTip(QDir::toNativeSeparators(path));
    // Stays enabled during a check even without a cover, because removing is also the way to
    // abandon the check.
    remove_cover_->setEnabled(!path.isEmpty() || checking_cover());
    QPixmap preview;
    // During a check the earlier picture is hidden, since it may be about to be replaced. A null
    // pixmap, from no cover or from bytes that do not decode, leads to the dashed frame.
    if (cover_ && !checking_cover())
        preview.loadFromData(cover_->bytes);
    if (preview.isNull()) {
        cover_preview_->clear();
        cover_preview_->setStyleSheet(QStringLiteral("border: 1px dashed #9aa3ad"));
    } else {
        // Scaled to physical pixels and then marked with the ratio, so it is sharp on dense
        // screens: at a ratio of 1.5 a picture of 3000 × 1500 becomes 72 × 36 pixels and takes 48
        // × 24 logical ones.
        const qreal ratio = cover_preview_->devicePixelRatioF();
        preview = preview.scaled(QSize(COVER_PREVIEW, COVER_PREVIEW) * ratio, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
        preview.setDevicePixelRatio(ratio);
        cover_preview_->setStyleSheet(QString());
        cover_preview_->setPixmap(preview);
    }
}

void ExportDialog::choose_cover() {
    const QString chosen = cover();
    const QString start = chosen.isEmpty() ? pictures_folder() : QFileInfo(chosen).absolutePath();
    const QString picked = QFileDialog::getOpenFileName(
        this, u8("Escolher a imagem da capa"), start,
        u8("Imagens PNG ou JPEG (*.png *.jpg *.jpeg);;Todos os arquivos (*)"));
    if (!picked.isEmpty())
        set_cover(picked);
}

// cover_ is left alone here: if the new picture is refused, the earlier cover stays chosen, with
// the error shown below it.
void ExportDialog::set_cover(const QString& file) {
    cover_error_->hide();
    start_check(file, false);
    show_cover();
}

// Ends a running check, then starts one on its own thread under a new ticket; take_check() accepts
// an outcome only under the current ticket. `remembered` tells a cover restored from the settings
// from one the user has just picked, which decides how a refusal is handled.
void ExportDialog::start_check(const QString& file, bool remembered) {
    stop_check();
    const unsigned ticket = ++check_ticket_;
    // Shared between dialog and worker, so the flag lives as long as either still holds it; being
    // atomic, it may be set while the worker reads it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    check_cancel_ = cancel;
    // Copied into the worker, which therefore never reads the member cover_check_ from its thread.
    const CoverCheck check =
        cover_check_ ? cover_check_ : [](const QString& path, const std::atomic<bool>& stop) {
            return check_cover(path, stop);
        };
    // Decoding a picture may take seconds: the dialog answers meanwhile, and the outcome comes
    // back through its event queue, dropped with the dialog.
    checking_.reset(QThread::create([this, ticket, file, cancel, check, remembered] {
        std::optional<Cover> cover;
        QString problem;
        try {
            // Runs on the worker thread and touches no widget. A cancelled check ends without
            // posting anything, while another failure is carried back as text for the dialog to
            // show.
            cover = check(file, *cancel);
        } catch (const Cancelled&) {
            return;
        } catch (const std::exception& e) {
            problem = error_text(e);
        }
        QMetaObject::invokeMethod(
            this,
            [this, ticket, cover, problem, remembered] {
                take_check(ticket, cover, problem, remembered);
            },
            Qt::QueuedConnection);
    }));
    checking_->start();
    // A remembered cover is checked while the controls are still being built; there is no save
    // button yet, and the constructor's final update_format() validates instead.
    if (save_button_)
        validate_destination();
}

// Blocks the GUI thread until the worker returns, so a check has to look at its flag often to keep
// the dialog responsive. Does nothing when no check is held.
void ExportDialog::stop_check() {
    if (!checking_)
        return;
    check_cancel_->store(true);
    // Needed before the reset, because destroying a QThread that is still running aborts the
    // program.
    checking_->wait();
    checking_.reset();
    ++check_ticket_; // an outcome already on its way is stale
}

void ExportDialog::take_check(unsigned ticket, const std::optional<Cover>& cover,
                              const QString& problem, bool remembered) {
    // If a check with ticket 1 has posted its outcome just as the user picks another picture,
    // stop_check() raises the ticket to 2 and start_check() to 3, so the queued outcome with 1 is
    // ignored.
    if (ticket != check_ticket_)
        return;
    if (checking_)
        checking_->wait(); // it has posted its last word
    // Released before show_cover() and validate_destination(), which would otherwise still treat
    // the check as running and keep saving disabled.
    checking_.reset();
    // A remembered cover goes into the host's store right away, while a newly picked one waits for
    // done(), since the dialog may yet be cancelled. A refused remembered cover loses its settings
    // entry without a message; a refused pick shows its problem.
    if (cover) {
        cover_ = cover;
        if (std::map<QString, Cover>* checked = host_ ? host_->checked_covers() : nullptr;
            remembered && checked)
            keep_checked(*checked, cover_memory_key(), *cover);
    } else if (remembered) {
        if (QSettings* settings = host_->export_settings())
            settings->remove(cover_memory_key());
    } else {
        cover_error_->setText(problem);
        cover_error_->show();
    }
    show_cover();
    validate_destination();
    grow_to_fit(*this);
    emit cover_checked(cover.has_value());
}

// Also abandons a running check, so its outcome cannot bring a cover back. The settings change
// only in done(), so cancelling the dialog afterwards keeps the remembered cover.
void ExportDialog::remove_cover() {
    stop_check();
    cover_.reset();
    cover_error_->hide();
    show_cover();
    validate_destination();
}

// Both accept() and reject() end here, which makes it the one place to stop the worker and to
// store the choice. Only an accepted dialog writes: no cover erases the memory, a cover replaces
// it.
void ExportDialog::done(int result) {
    stop_check();
    const QString key = cover_memory_key();
    QSettings* settings = host_ ? host_->export_settings() : nullptr;
    if (result == QDialog::Accepted && !key.isEmpty() && settings) {
        std::map<QString, Cover>* checked = host_->checked_covers();
        if (!cover_) {
            settings->remove(key);
            if (checked)
                checked->erase(key);
        } else {
            settings->setValue(key, cover_->path);
            if (checked)
                keep_checked(*checked, key, *cover_);
        }
    }
    QDialog::done(result);
}

void ExportDialog::connect_choices() {
    connect(purpose_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // A combo box reports -1 when nothing is selected, which would be no valid index into the
        // array.
        if (index >= 0 && index < int(PURPOSE_FORMATS.size()))
            format_->setCurrentText(u8(PURPOSE_FORMATS[std::size_t(index)]));
    });
    // Choosing a purpose reaches update_format() through this connection, as it changes the
    // format's text. The reverse does not hold: a format set by hand leaves the purpose as it is.
    connect(format_, &QComboBox::currentTextChanged, this, [this] { update_format(); });
    for (QComboBox* box : {scope_, channels_, rate_, bits_, bitrate_})
        connect(box, &QComboBox::currentIndexChanged, this, [this] { update_format(); });
    connect(chapters_, &QCheckBox::toggled, this, [this] { update_format(); });
}

void ExportDialog::build_buttons() {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Until this assignment the pointer is null, which start_check() and validate_destination()
    // take as the sign that the dialog is still being built.
    save_button_ = buttons->button(QDialogButtonBox::Ok);
    save_button_->setText(u8("Salvar áudio"));
    save_button_->setObjectName(u8("export"));
    buttons->button(QDialogButtonBox::Cancel)->setText(u8("Cancelar"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    frame_dialog(*this, form_->parentWidget(), buttons);
}

// Drops an audio ending the user typed, so that it is not doubled or at odds with the chosen
// format: "aula.mp3" gives "aula", and "aula.wav.mp3" gives "aula.wav". Other endings such as
// "aula.v2" belong to the name, and ".mp3" stays whole because its dot is at position 0.
QString ExportDialog::filename_stem() const {
    const QString text = filename_->text();
    const qsizetype dot = text.lastIndexOf(u'.');
    if (dot > 0) {
        const QString ending = text.mid(dot + 1).toLower();
        if (ending == QStringLiteral("wav") || ending == QStringLiteral("mp3") ||
            ending == QStringLiteral("flac"))
            return text.left(dot);
    }
    return text;
}

// Returns the first problem found, or an empty text when the destination can be used. The order
// counts: the first test rejects the empty stem, on which front() and back() below would be
// undefined.
QString ExportDialog::destination_error() const {
    const QString stem = filename_stem();
    if (only_dots_and_spaces(stem)) // the empty stem too
        return u8("Digite um nome para o arquivo.");
    if (stem.front().isSpace() || stem.back().isSpace() || stem.back() == u'.' ||
        std::any_of(stem.begin(), stem.end(), forbidden))
        return u8("Use um nome sem espaços nas pontas e sem estes caracteres: < > : \" / \\ | ? *");
    if (reserved(stem))
        return u8("Este nome é reservado pelo Windows. Escolha outro nome.");
    if (stem.size() > LONGEST_STEM)
        return u8("Escolha um nome mais curto para o arquivo.");
    if (!QFileInfo(folder_->text()).isDir())
        return u8("Escolha uma pasta existente para salvar o áudio.");
    return QString();
}

// Shows the problem and the resulting path, and allows saving only without a problem and without a
// running check. Has to run again whenever name, folder, format or the check changes.
void ExportDialog::validate_destination() {
    const QString error = destination_error();
    name_error_->setText(error);
    name_error_->setVisible(!error.isEmpty());
    const QString file =
        QDir(folder_->text()).filePath(filename_stem() + u'.' + format_->currentText().toLower());
    file_summary_->setText(u8("Arquivo final: ") + QDir::toNativeSeparators(file));
    if (!save_button_)
        return; // still being built
    save_button_->setEnabled(error.isEmpty() && !checking_cover());
    grow_to_fit(*this); // the problem's line and a longer path take rows
}

// Validates once more and throws instead of returning an unusable path. The name is put together
// as in validate_destination(), so the file written is the one the summary shows; keep the two in
// step.
QString ExportDialog::destination() const {
    if (const QString error = destination_error(); !error.isEmpty())
        throw ValidationError(error);
    return QDir(folder_->text())
        .filePath(filename_stem() + u'.' + format_->currentText().toLower());
}

QString ExportDialog::size_text(double seconds) const {
    double bytes = 0;
    // MP3 size depends on the bitrate alone: 60 s at 192k are 60 × 192 × 1000 / 8 = 1,440,000
    // bytes.
    if (format_->currentText() == QStringLiteral("MP3")) {
        QString kilobits = bitrate_->currentText();
        kilobits.chop(1); // "192k"
        bytes = seconds * kilobits.toInt() * 1000 / 8;
    } else {
        const int channels = channels_->currentIndex() == 0 ? 2 : 1;
        // 60 s at 48000 Hz, stereo, 24 bits are 60 × 48000 × 2 × 3 = 17,280,000 bytes. Starting
        // with the double `seconds` keeps the product out of int, which long recordings would
        // overflow.
        bytes = seconds * rate_->currentText().toInt() * channels *
                SAMPLE_BYTES[std::size_t(bits_->currentIndex())];
    }
    return vesk::size_text(std::llround(bytes));
}

// Start and end in frames of the project; without a project both are 0.
std::pair<std::int64_t, std::int64_t> ExportDialog::export_range() const {
    const Project* project = project_of(host_);
    if (!project)
        return {0, 0};
    if (scope_->currentIndex() == 1)
        return opened_bounds_;
    return {0, project->duration()};
}

// Recomputes everything that depends on the choices: the file's ending, which controls apply, the
// chapter warning and the summary with length and size.
void ExportDialog::update_format() {
    validate_destination();
    const QString format = format_->currentText();
    const bool wav = format == QStringLiteral("WAV");
    bits_->setEnabled(wav);
    bitrate_->setEnabled(format == QStringLiteral("MP3"));
    // A WAV file carries neither chapters nor a picture.
    form_->setRowVisible(chapters_, !wav);
    form_->setRowVisible(cover_row_, !wav);
    form_->setRowVisible(wav_note_, wav);
    form_->setRowVisible(chapters_warning_, !wav && chapters_->isChecked() && no_chapters());
    QString text = description(format);
    if (const Project* project = project_of(host_)) {
        std::pair<std::int64_t, std::int64_t> range{0, project->duration()};
        if (scope_->currentIndex() == 1)
            range = host_->export_bounds();
        // The range is in frames, so dividing by the project's own rate gives seconds: 2,646,000
        // frames at 44100 Hz are 60 s. The rate chosen for the file does not change the length.
        const double seconds = double(range.second - range.first) / project->rate();
        text += u8("\nDuração: ") + duration_text(seconds, 1);
        // FLAC gets no estimate, as its size depends on how well the sound compresses.
        if (format != QStringLiteral("FLAC"))
            text += u8(" • aproximadamente ") + size_text(seconds);
    }
    summary_->setText(text);
    fit_to_screen(*this);
}

void ExportDialog::choose_folder() {
    const QString picked =
        QFileDialog::getExistingDirectory(this, u8("Onde salvar seu áudio?"), folder_->text());
    if (!picked.isEmpty())
        folder_->setText(picked);
}

// True only when markers exist but none yields a chapter in the chosen range; a project without
// markers needs no warning, its box being disabled already. The title passed is empty because only
// the emptiness of the result is used.
bool ExportDialog::no_chapters() const {
    const Project* project = project_of(host_);
    if (!project || project->doc().markers().empty())
        return false;
    const auto [start, end] = export_range();
    return export_chapters(project->doc().markers(), start, end, project->rate(), QString())
        .empty();
}

// Collects the choices for the export. The codec and bitrate are filled in for each format, even
// where their controls are disabled.
ExportOptions ExportDialog::options() const {
    ExportOptions result(channels_->currentIndex() == 0 ? 2 : 1, rate_->currentText().toInt());
    result.codec = u8(CODECS[std::size_t(bits_->currentIndex())]);
    result.bitrate = bitrate_->currentText();
    result.title = title_->text();
    if (loudness_->currentIndex() > 0)
        result.filter =
            loudnorm_filter(LOUDNESS_TARGETS[std::size_t(loudness_->currentIndex() - 1)]);
    // Returns before cover and chapters are added, so a cover chosen under another format stays in
    // the dialog but does not reach a WAV export.
    if (format_->currentText() == QStringLiteral("WAV"))
        return result;
    result.cover = cover_;
    const Project* project = project_of(host_);
    if (project && chapters_->isEnabled() && chapters_->isChecked()) {
        // Before the first marker: the title of the file, else of the project, else the start.
        QString first = title_->text().trimmed();
        if (first.isEmpty())
            first = project->doc().title().value_or(QString()).trimmed();
        if (first.isEmpty())
            first = u8("Início");
        const auto [start, end] = export_range();
        result.chapters =
            export_chapters(project->doc().markers(), start, end, project->rate(), first);
    }
    return result;
}

} // namespace vesk
