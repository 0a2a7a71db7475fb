#pragma once
// EffectsDialog: the modal "Melhorar minha voz" dialog the treatment command opens. The user picks
// a ready-made style or combines the effects by hand; filters() turns the choice into the one
// FFmpeg filter chain the treatment runs. The comparison buttons only emit signals, so that the
// command can play the untreated stretch or a treated preview while the dialog stays open; the
// command reports back what is playing, which the dialog shows with a button to stop it.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <optional>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QPushButton;

namespace vesk {

// What "Automático" found in the stretch and the chain it chose, with the manual settings
// nearest to that chain, from which "Personalizado" starts when the user changes a control.
struct AutomaticChoice {
    QString chain;
    QStringList diagnosis;
    bool highpass = false;
    bool noise = false;
    bool deesser = false;
    bool limiter = true;
    double gain = 0;
};

class EffectsDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EffectsDialog)

public:
    // The items of "Tipo de gravação", in order.
    enum Style { Automatic, Custom, Narration, Lesson, Podcast };

    // `duration_seconds`: the length of the stretch to treat; it limits the fades and places the
    // fade-out. The dialog opens on "Automático (recomendado)", listening until set_automatic().
    explicit EffectsDialog(double duration_seconds, QWidget* parent = nullptr);

    // What the listening found: shown under the style, and the chain "Automático" gives.
    void set_automatic(const AutomaticChoice& choice);
    // The listening ended without a result (cancelled or failed): "Automático" cannot be applied.
    void automatic_failed();
    // Still waiting for the listening.
    bool listening() const { return !automatic_ && !automatic_failed_; }

    // The filter chain of the current choices in its fixed order, "anull" when nothing applies.
    // "VESK_NORMALIZE" marks where the treatment measures the peak and levels it. "Automático"
    // gives the chain the listening chose.
    QString filters() const;
    // "Automático" shows what was found and sets the controls nearest to its chain;
    // "Personalizado" only shows its note; the others set every control and overwrite manual
    // changes.
    void apply_preset(int index);
    // Every effect off, every number 0, then "Personalizado".
    void reset();

    double duration() const { return duration_; }

    // What the comparison is doing, as the command that plays it reports: "Preparando a
    // prévia…", "Tocando a prévia melhorada… 10 s" (`improved`) or "Tocando o original… 10 s",
    // each with "Parar prévia" enabled; preview_ended() hides the text and disables the button.
    void preview_preparing();
    void preview_playing(bool improved, double seconds);
    void preview_ended();

    // "Automático (recomendado)", "Personalizado", "Narração", "Aula", "Podcast".
    QComboBox* preset() const { return preset_; }
    QLabel* preset_note() const { return preset_note_; }
    QCheckBox* highpass() const { return highpass_; }
    QCheckBox* noise() const { return noise_; }
    QCheckBox* compressor() const { return compressor_; }
    QCheckBox* deesser() const { return deesser_; }
    QCheckBox* gate() const { return gate_; }
    QCheckBox* limiter() const { return limiter_; }
    QCheckBox* normalize() const { return normalize_; }
    QDoubleSpinBox* gain() const { return gain_; }
    QDoubleSpinBox* bass() const { return bass_; }
    QDoubleSpinBox* treble() const { return treble_; }
    QDoubleSpinBox* fadein() const { return fadein_; }
    QDoubleSpinBox* fadeout() const { return fadeout_; }
    // "Quero ajustar os efeitos manualmente" and the section it shows.
    QCheckBox* manual_toggle() const { return manual_toggle_; }
    QWidget* manual() const { return manual_; }
    // "Aplicar melhoria", "Cancelar", "Restaurar", "Ouvir melhorada", "Ouvir original",
    // "Parar prévia", and the comparison's status.
    QPushButton* apply_button() const { return apply_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QPushButton* reset_button() const { return reset_button_; }
    QPushButton* preview_button() const { return preview_button_; }
    QPushButton* original_button() const { return original_button_; }
    QPushButton* stop_button() const { return stop_button_; }
    QLabel* preview_status() const { return preview_status_; }

signals:
    // "Ouvir melhorada", with the current filters().
    void previewRequested(const QString& filters);
    // "Ouvir original".
    void originalRequested();
    // "Parar prévia": the preview being prepared or played is to stop.
    void stopPreviewRequested();

private:
    void build_heading();
    void build_manual();
    void build_comparison();
    void build_buttons();
    void show_preview_status(const QString& text);
    // A control changed: by the user, on "Automático", the choice becomes "Personalizado".
    void control_changed();
    void update_buttons();

    const double duration_;
    QFormLayout* form_ = nullptr;

    QComboBox* preset_ = nullptr;
    QLabel* preset_note_ = nullptr;
    QCheckBox* highpass_ = nullptr;
    QCheckBox* noise_ = nullptr;
    QCheckBox* compressor_ = nullptr;
    QCheckBox* deesser_ = nullptr;
    QCheckBox* gate_ = nullptr;
    QCheckBox* limiter_ = nullptr;
    QCheckBox* normalize_ = nullptr;
    QDoubleSpinBox* gain_ = nullptr;
    QDoubleSpinBox* bass_ = nullptr;
    QDoubleSpinBox* treble_ = nullptr;
    QDoubleSpinBox* fadein_ = nullptr;
    QDoubleSpinBox* fadeout_ = nullptr;
    QCheckBox* manual_toggle_ = nullptr;
    QWidget* manual_ = nullptr;
    QPushButton* apply_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* reset_button_ = nullptr;
    QPushButton* preview_button_ = nullptr;
    QPushButton* original_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QLabel* preview_status_ = nullptr;
    QWidget* comparison_ = nullptr;
    std::optional<AutomaticChoice> automatic_;
    bool automatic_failed_ = false;
    bool applying_ = false; // the controls are being set by a style, not by the user
};

} // namespace vesk
