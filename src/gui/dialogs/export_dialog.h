#pragma once
// ExportDialog: the modal "Salvar seu áudio" dialog the export command opens. It asks what the
// file is for, its name and folder, the chapters from the markers and a cover for MP3 and FLAC,
// keeps the technical choices in a section hidden until asked for, validates the
// destination on every keystroke and shows the final path, the duration and an estimate of the
// size. It writes no file: the command reads scope, format, destination() and options() once the
// dialog is accepted. Accepted, it remembers the cover of the project in the settings. A chosen
// cover is checked once, on a thread of its own, and from then on only its checked bytes count.

#include "audio/cover.h"

#include <QDialog>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QThread;

namespace vesk {

class Project;
struct ExportOptions;

// What the export dialog reads of the window that opens it.
class ExportHost {
public:
    virtual ~ExportHost() = default;
    // The open project (title, duration, rate), or null.
    virtual const Project* export_project() const = 0;
    // The settings that remember the last export folder (key "export/directory"), or null.
    virtual QSettings* export_settings() const = 0;
    // The selection in frames, ascending, limited to the project's duration.
    virtual std::pair<std::int64_t, std::int64_t> export_bounds() const = 0;
    // The cover checked during this run, by the dialog's key for its project (the last project's
    // only): a dialog opened again takes the remembered one from here without reading its file.
    // Null keeps none.
    virtual std::map<QString, Cover>* checked_covers() const { return nullptr; }
};

class ExportDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExportDialog)

public:
    // `rate`: the project's sample rate in Hz; `has_selection`: the window has a non-empty
    // selection. A `host` gives the title, the remembered folder and what the duration and size
    // are computed from; without one there are none.
    ExportDialog(int rate, bool has_selection, QWidget* parent = nullptr,
                 const ExportHost* host = nullptr);
    ~ExportDialog() override;

    // The file name without one ending ".wav", ".mp3" or ".flac" (any letter case).
    QString filename_stem() const;
    // The first problem of the stem or the folder, as the user reads it; empty when valid.
    QString destination_error() const;
    // Shows the final path and the problem, and enables "Salvar áudio" only without one.
    void validate_destination();
    // folder / stem.format; throws ValidationError with the current problem.
    QString destination() const;
    // The format's description, duration and size estimate; which choices apply to it.
    void update_format();
    // The folder chooser; a picked folder replaces the folder text.
    void choose_folder();
    // The choices as an ExportOptions record, all six fields whatever the format; the chapters of
    // the chosen stretch and the cover only for MP3 and FLAC.
    ExportOptions options() const;
    // The picture file chooser; a picked file goes through set_cover.
    void choose_cover();
    // Checks `file` on a thread of its own and returns at once; cover_checked tells the outcome:
    // taken as the cover, or its problem shown under the row with the cover there was kept. A
    // newer choice or a removal ends the check.
    void set_cover(const QString& file);
    void remove_cover();
    // While a picture is being checked "Salvar áudio" waits.
    bool checking_cover() const { return checking_ != nullptr; }
    // The chosen cover's path; empty for none.
    QString cover() const { return cover_ ? cover_->path : QString(); }
    // What checks a cover on the checking thread; a seam for the tests, which time it.
    using CoverCheck = std::function<Cover(const QString& file, const std::atomic<bool>& cancel)>;
    void set_cover_check(CoverCheck check) { cover_check_ = std::move(check); }

    // 0: the whole recording, 1: the selection.
    QComboBox* scope() const { return scope_; }
    QComboBox* purpose() const { return purpose_; }
    // "WAV", "MP3" or "FLAC".
    QComboBox* format() const { return format_; }
    QComboBox* channels() const { return channels_; }
    QComboBox* rate() const { return rate_; }
    QComboBox* bits() const { return bits_; }
    QComboBox* bitrate() const { return bitrate_; }
    QComboBox* loudness() const { return loudness_; }
    QLineEdit* title() const { return title_; }
    // "Capítulos (N marcadores)", in the simple form for MP3 and FLAC.
    QCheckBox* chapters() const { return chapters_; }
    // Shown when the chapters are asked for and no marker lies in the exported stretch.
    QLabel* chapters_warning() const { return chapters_warning_; }
    // "WAV não guarda capa nem capítulos", shown for WAV in their place.
    QLabel* wav_note() const { return wav_note_; }
    // The chosen cover, small; empty without one.
    QLabel* cover_preview() const { return cover_preview_; }
    // The cover's file name, or "Nenhuma imagem"; the problem of a refused one.
    QLabel* cover_name() const { return cover_name_; }
    QLabel* cover_error() const { return cover_error_; }
    QPushButton* choose_cover_button() const { return choose_cover_; }
    QPushButton* remove_cover_button() const { return remove_cover_; }
    QLineEdit* filename() const { return filename_; }
    QLineEdit* folder() const { return folder_; }
    QLabel* file_summary() const { return file_summary_; }
    QLabel* name_error() const { return name_error_; }
    QLabel* summary() const { return summary_; }
    QPushButton* save_button() const { return save_button_; }
    // "Ajustar configurações técnicas" and the section it shows.
    QCheckBox* technical_toggle() const { return technical_toggle_; }
    QWidget* technical() const { return technical_; }

    void done(int result) override;

signals:
    // A check of set_cover (or of the remembered cover) has ended; `taken`: it is the cover now.
    void cover_checked(bool taken);

private:
    void build_controls(int rate, bool has_selection);
    QWidget* build_cover_row();
    void show_cover();
    // `remembered`: the settings' cover, forgotten quietly when refused.
    void start_check(const QString& file, bool remembered);
    void stop_check();
    void take_check(unsigned ticket, const std::optional<Cover>& cover, const QString& problem,
                    bool remembered);
    QString cover_memory_key() const;
    // There are markers, but none gives a chapter in the exported stretch.
    bool no_chapters() const;
    // The frames the export covers with the current scope: the selection there was when the
    // dialog opened, as the export command takes it.
    std::pair<std::int64_t, std::int64_t> export_range() const;
    void connect_choices();
    void build_buttons();
    // The size text of the estimate for the current choices over `seconds`.
    QString size_text(double seconds) const;

    const ExportHost* const host_;
    const std::pair<std::int64_t, std::int64_t> opened_bounds_;
    QFormLayout* form_ = nullptr;

    QComboBox* scope_ = nullptr;
    QComboBox* purpose_ = nullptr;
    QComboBox* format_ = nullptr;
    QComboBox* channels_ = nullptr;
    QComboBox* rate_ = nullptr;
    QComboBox* bits_ = nullptr;
    QComboBox* bitrate_ = nullptr;
    QComboBox* loudness_ = nullptr;
    QLineEdit* title_ = nullptr;
    QCheckBox* chapters_ = nullptr;
    QLabel* chapters_warning_ = nullptr;
    QLabel* wav_note_ = nullptr;
    QLabel* cover_preview_ = nullptr;
    QLabel* cover_name_ = nullptr;
    QLabel* cover_error_ = nullptr;
    QPushButton* choose_cover_ = nullptr;
    QPushButton* remove_cover_ = nullptr;
    QWidget* cover_row_ = nullptr;
    std::optional<Cover> cover_;
    CoverCheck cover_check_;
    std::unique_ptr<QThread> checking_;
    std::shared_ptr<std::atomic<bool>> check_cancel_;
    unsigned check_ticket_ = 0;
    QLineEdit* filename_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QLabel* file_summary_ = nullptr;
    QLabel* name_error_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QCheckBox* technical_toggle_ = nullptr;
    QWidget* technical_ = nullptr;
};

} // namespace vesk
