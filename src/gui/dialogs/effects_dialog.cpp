/*
 * Builds a dialog in which the user picks a voice treatment, compares it with the original and
 * applies it, and turns the choice into a comma-joined FFmpeg audio filter chain. A preset fills
 * the manual controls and filters() reads them back, except for the automatic preset, whose chain
 * comes ready-made from outside through set_automatic(). Programmatic changes to the controls run
 * under applying_, so that only the user's own edits move the automatic preset to the custom one.
 * Previews are requested by signal, and the owner reports their progress back through the preview_
 * methods.
 */
#include "dialogs/effects_dialog.h"
#include "style/u8_text.h"

#include "dialogs/dialog_layout.h"
#include "project/json_text.h"
#include "project/numbers.h"
#include "style/theme.h"
#include "widgets/decimal_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace vesk {

namespace {

// A row's position in PRESETS is also its index in the combo box, so Automatic and Custom must
// stay the indices of the first two rows. Fades are not part of a preset; choosing a ready-made
// one sets them to zero.
struct Preset {
    const char* name;
    const char* note;
    // Rows are filled by position, so swapping two switches here compiles and silently changes the
    // presets: true, false, true, true, false, true, false in "Narração" means high-pass,
    // compressor, de-esser and limiter.
    bool highpass, noise, compressor, deesser, gate, limiter, normalize;
    double gain, bass, treble;
};

// "Automático" and "Personalizado" take no settings from here.
const std::array<Preset, 5> PRESETS = {{
    {"Automático (recomendado)", "", false, false, false, false, false, false, false, 0, 0, 0},
    {"Personalizado", "Monte seu próprio ajuste usando as opções abaixo.", false, false, false,
     false, false, false, false, 0, 0, 0},
    {"Narração", "Mais clareza e volume equilibrado para contar uma história.", true, false, true,
     true, false, true, false, 2, -1, 2},
    {"Aula", "Fala mais uniforme e redução de ruído contínuo para explicações.", true, true, true,
     false, false, true, false, 2, -1, 2},
    {"Podcast", "Presença e equilíbrio para conversas e entrevistas.", true, false, true, true,
     false, true, false, 2, -1, 2},
}};

// For the filter chain, not the screen: the text must carry a decimal point, since a comma
// separates filters there.
QString number(double value) {
    return QString::fromStdString(number_text(value));
}

QDoubleSpinBox* spin(double minimum, double maximum, const char* suffix) {
    auto* result = new DecimalBox;
    result->setRange(minimum, maximum);
    result->setSuffix(u8(suffix));
    return result;
}

} // namespace

// The order of the build steps matters: the heading creates form_, the next two add rows to it,
// and build_buttons() hands the finished form and comparison_ to frame_dialog().
EffectsDialog::EffectsDialog(double duration_seconds, QWidget* parent)
    : QDialog(parent), duration_(duration_seconds) {
    setWindowTitle(u8("Melhorar minha voz"));
    setMinimumWidth(560);
    build_heading();
    build_manual();
    build_comparison();
    build_buttons();
    // Connected only after everything is built: filling the combo box already changes its index,
    // and apply_preset() would then touch controls that do not exist yet.
    connect(preset_, &QComboBox::currentIndexChanged, this, &EffectsDialog::apply_preset);
    for (QCheckBox* box : {highpass_, noise_, compressor_, deesser_, gate_, limiter_, normalize_})
        connect(box, &QCheckBox::toggled, this, &EffectsDialog::control_changed);
    for (QDoubleSpinBox* box : {gain_, bass_, treble_, fadein_, fadeout_})
        connect(box, &QDoubleSpinBox::valueChanged, this, &EffectsDialog::control_changed);
    // The combo box already stands on its first entry, so no signal would bring the note, the
    // controls and the buttons into their starting state.
    apply_preset(Automatic);
    fit_to_screen(*this);
}

void EffectsDialog::build_heading() {
    // The bare widget has no parent until frame_dialog() takes it, through form_->parentWidget(),
    // as the scrolling body.
    form_ = new QFormLayout(new QWidget);
    form_->setContentsMargins(20, 16, 20, 8);
    form_->setVerticalSpacing(8);
    form_->setHorizontalSpacing(14);
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->addRow(label(u8("Escolha um estilo e ouça antes de aplicar."), u8("cardTitle")));
    QLabel* note = label(u8("Vamos tratar %1 da faixa selecionada.\nSeu áudio original "
                            "fica protegido. Você pode desfazer depois.")
                             .arg(duration_text(duration_, 1)));
    note->setWordWrap(true);
    form_->addRow(note);

    preset_ = new QComboBox;
    for (const Preset& preset : PRESETS)
        preset_->addItem(u8(preset.name));
    form_->addRow(u8("Tipo de gravação"), preset_);
    preset_note_ = new QLabel;
    preset_note_->setWordWrap(true);
    form_->addRow(preset_note_);
}

void EffectsDialog::build_manual() {
    // The toggle only folds the section away. filters() reads the controls whether they are
    // visible or not.
    manual_toggle_ = new QCheckBox(u8("Quero ajustar os efeitos manualmente"));
    form_->addRow(manual_toggle_);

    auto* content = new QWidget;
    auto* manual_form = new QFormLayout(content);
    manual_form->setContentsMargins(0, 0, 0, 0);
    manual_form->setVerticalSpacing(8);
    manual_form->setHorizontalSpacing(14);
    manual_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    highpass_ = new QCheckBox(u8("Cortar graves abaixo de 80 Hz"));
    noise_ = new QCheckBox(u8("Redução de ruído contínuo"));
    compressor_ = new QCheckBox(u8("Compressor de voz (3:1)"));
    deesser_ = new QCheckBox(u8("Atenuar sibilância"));
    gate_ = new QCheckBox(u8("Gate suave (-40 dB)"));
    limiter_ = new QCheckBox(u8("Limitador de pico (-1 dB)"));
    normalize_ = new QCheckBox(u8("Normalizar pico a -1 dB"));
    for (QCheckBox* box : {highpass_, noise_, compressor_, deesser_, gate_, limiter_, normalize_})
        manual_form->addRow(box);
    gain_ = spin(-60, 24, " dB");
    bass_ = spin(-12, 12, " dB");
    treble_ = spin(-12, 12, " dB");
    // Each fade may be as long as the whole stretch, and zero leaves it out of the chain.
    fadein_ = spin(0, duration_, " s");
    fadeout_ = spin(0, duration_, " s");
    manual_form->addRow(u8("Ganho"), gain_);
    manual_form->addRow(u8("Graves • 180 Hz"), bass_);
    manual_form->addRow(u8("Presença • 3 kHz"), treble_);
    manual_form->addRow(u8("Fade de entrada"), fadein_);
    manual_form->addRow(u8("Fade de saída"), fadeout_);

    // The section looks for the scroll area only when toggled, so it can be set up before
    // frame_dialog() creates that area.
    manual_ = foldable_section(content, manual_toggle_, this);
    form_->addRow(manual_);
}

void EffectsDialog::build_comparison() {
    QLabel* limits = label(
        u8("A comparação usa até 10 segundos. O resultado depende da qualidade da gravação."));
    limits->setWordWrap(true);
    form_->addRow(limits);
    // Below the scrolling form, where what plays stays in sight, and not in the button box: six
    // buttons in one row would not fit a small screen.
    comparison_ = new QWidget;
    auto* column = new QVBoxLayout(comparison_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    preview_button_ = new QPushButton(u8("Ouvir melhorada"));
    original_button_ = new QPushButton(u8("Ouvir original"));
    stop_button_ = new QPushButton(u8("Parar prévia"));
    stop_button_->setEnabled(false);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (QPushButton* button : {preview_button_, original_button_, stop_button_})
        row->addWidget(button);
    row->addStretch(1);
    column->addLayout(row);
    preview_status_ = new QLabel;
    preview_status_->setObjectName(u8("state"));
    preview_status_->setWordWrap(true);
    preview_status_->hide();
    column->addWidget(preview_status_);
    // The chain is computed at the click, so the preview uses the controls as they stand at that
    // moment.
    connect(preview_button_, &QPushButton::clicked, this,
            [this] { emit previewRequested(filters()); });
    connect(original_button_, &QPushButton::clicked, this, &EffectsDialog::originalRequested);
    connect(stop_button_, &QPushButton::clicked, this, &EffectsDialog::stopPreviewRequested);
}

void EffectsDialog::preview_preparing() {
    show_preview_status(u8("Preparando a prévia…"));
}

void EffectsDialog::preview_playing(bool improved, double seconds) {
    // Tenths only where they count: "10 s", "2,5 s".
    const QString length = short_decimal_text(seconds, 1);
    show_preview_status(
        (improved ? u8("Tocando a prévia melhorada… ") : u8("Tocando o original… ")) + length +
        u8(" s"));
}

// The dialog keeps the height it gained for the status line, because the preview methods only ever
// grow it.
void EffectsDialog::preview_ended() {
    preview_status_->clear();
    preview_status_->hide();
    stop_button_->setEnabled(false);
}

void EffectsDialog::show_preview_status(const QString& text) {
    preview_status_->setText(text);
    preview_status_->show();
    stop_button_->setEnabled(true);
    grow_to_fit(*this);
}

void EffectsDialog::build_buttons() {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel |
                                         QDialogButtonBox::Reset);
    apply_button_ = buttons->button(QDialogButtonBox::Ok);
    apply_button_->setText(u8("Aplicar melhoria"));
    apply_button_->setObjectName(u8("export"));
    cancel_button_ = buttons->button(QDialogButtonBox::Cancel);
    cancel_button_->setText(u8("Cancelar"));
    reset_button_ = buttons->button(QDialogButtonBox::Reset);
    reset_button_->setText(u8("Restaurar"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Reset triggers neither accepted nor rejected in a QDialogButtonBox, so it needs its own
    // connection and leaves the dialog open.
    connect(reset_button_, &QPushButton::clicked, this, &EffectsDialog::reset);
    frame_dialog(*this, form_->parentWidget(), buttons, comparison_);
}

void EffectsDialog::set_automatic(const AutomaticChoice& choice) {
    automatic_ = choice;
    automatic_failed_ = false;
    // The result may arrive after the user has moved to another preset. It is then only stored,
    // and shown on returning to the automatic one, so the user's settings are not overwritten.
    if (preset_->currentIndex() == Automatic)
        apply_preset(Automatic);
}

void EffectsDialog::automatic_failed() {
    // A choice stored earlier is kept and still wins over the failure in apply_preset().
    automatic_failed_ = true;
    if (preset_->currentIndex() == Automatic)
        apply_preset(Automatic);
}

void EffectsDialog::control_changed() {
    // Switching to Custom runs apply_preset(), which leaves the controls alone there, so the edit
    // builds on the values the automatic choice had set.
    if (!applying_ && preset_->currentIndex() == Automatic)
        preset_->setCurrentIndex(Custom);
}

void EffectsDialog::update_buttons() {
    // While the automatic choice is missing, filters() would give "anull", which changes nothing,
    // so applying and previewing wait. After a failure they stay disabled until another preset is
    // chosen.
    const bool ready = preset_->currentIndex() != Automatic || automatic_.has_value();
    apply_button_->setEnabled(ready);
    preview_button_->setEnabled(ready);
}

void EffectsDialog::apply_preset(int index) {
    // A combo box reports -1 when it has no current entry.
    if (index < 0 || index >= int(PRESETS.size()))
        return;
    // The setters below emit their signals at once. Without this flag the first one would make
    // control_changed() leave the automatic preset halfway through.
    applying_ = true;
    const Preset& preset = PRESETS[std::size_t(index)];
    if (index == Automatic) {
        preset_note_->setText(automatic_ ? automatic_->diagnosis.join(u'\n')
                              : automatic_failed_
                                  ? u8("A gravação não foi ouvida até o fim. Escolha outro tipo "
                                       "de gravação.")
                                  : u8("Ouvindo a gravação para escolher o tratamento…"));
        if (automatic_) {
            // The manual settings nearest to the chosen chain, for "Personalizado" to start from.
            for (QCheckBox* box :
                 {highpass_, noise_, compressor_, deesser_, gate_, limiter_, normalize_})
                box->setChecked(false);
            highpass_->setChecked(automatic_->highpass);
            noise_->setChecked(automatic_->noise);
            deesser_->setChecked(automatic_->deesser);
            limiter_->setChecked(automatic_->limiter);
            gain_->setValue(automatic_->gain);
            for (QDoubleSpinBox* box : {bass_, treble_, fadein_, fadeout_})
                box->setValue(0);
        }
    } else {
        preset_note_->setText(u8(preset.note));
    }
    // Custom skips this block, so it starts from whatever the controls already hold.
    if (index > Custom) {
        highpass_->setChecked(preset.highpass);
        noise_->setChecked(preset.noise);
        compressor_->setChecked(preset.compressor);
        deesser_->setChecked(preset.deesser);
        gate_->setChecked(preset.gate);
        limiter_->setChecked(preset.limiter);
        normalize_->setChecked(preset.normalize);
        gain_->setValue(preset.gain);
        bass_->setValue(preset.bass);
        treble_->setValue(preset.treble);
        fadein_->setValue(0);
        fadeout_->setValue(0);
    }
    applying_ = false;
    update_buttons();
    grow_to_fit(*this);
}

void EffectsDialog::reset() {
    // Keeps control_changed() from switching the preset midway; the switch comes once, at the end.
    applying_ = true;
    for (QCheckBox* box : {highpass_, noise_, compressor_, deesser_, gate_, limiter_, normalize_})
        box->setChecked(false);
    for (QDoubleSpinBox* box : {gain_, bass_, treble_, fadein_, fadeout_})
        box->setValue(0);
    applying_ = false;
    preset_->setCurrentIndex(Custom);
}

// FFmpeg applies the filters from left to right, so the order of these steps is part of the sound:
// the limiter comes last to catch peaks raised by the equalizers, compressor and gain.
QString EffectsDialog::filters() const {
    // The ready-made chain is used as it is, because the controls hold only its nearest
    // equivalent.
    if (preset_->currentIndex() == Automatic)
        return automatic_ ? automatic_->chain : u8("anull");
    QStringList chain;
    if (highpass_->isChecked())
        chain << u8("highpass=f=80");
    if (noise_->isChecked())
        chain << u8("afftdn=nf=-25");
    if (bass_->value() != 0)
        chain << u8("equalizer=f=180:t=q:w=1:g=") + number(bass_->value());
    if (treble_->value() != 0)
        chain << u8("equalizer=f=3000:t=q:w=1:g=") + number(treble_->value());
    if (gate_->isChecked())
        chain << u8("agate=threshold=0.01:ratio=2:attack=10:release=250");
    if (compressor_->isChecked())
        chain << u8("acompressor=threshold=0.125:ratio=3:attack=10:release=150:makeup=1.5");
    if (deesser_->isChecked())
        chain << u8("deesser=i=0.3:m=0.5:f=0.5");
    if (gain_->value() != 0)
        chain << u8("volume=") + number(gain_->value()) + u8("dB");
    if (fadein_->value() != 0)
        chain << u8("afade=t=in:d=") + number(fadein_->value());
    if (const double length = fadeout_->value(); length != 0) {
        // The box's limit is rounded to two decimals and may pass the stretch's end.
        const double start = duration_ - length;
        // A 3 s fade on a 60 s stretch starts at 57. For a stretch of 12.346 s the box allows
        // 12.35, and the start of -0.004 becomes 0.
        chain << u8("afade=t=out:st=") + (start > 0 ? number(start) : u8("0")) + u8(":d=") +
                     number(length);
    }
    // This is a marker and not an FFmpeg filter, so a chain holding it cannot go to FFmpeg as it
    // stands.
    if (normalize_->isChecked())
        chain << u8("VESK_NORMALIZE");
    // The limit is -1 dB as a factor, 10^(-1/20) = 0.891251; level=0 turns off the filter's
    // automatic output levelling.
    if (limiter_->isChecked())
        chain << u8("alimiter=limit=0.891251:level=0:latency=1");
    // The result is never empty: with nothing chosen, "anull" passes the audio through unchanged.
    return chain.isEmpty() ? u8("anull") : chain.join(u',');
}

} // namespace vesk
