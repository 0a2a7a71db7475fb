// The shell: construction and wiring of the window, the error dialog, and the orderly close.
#include "main_window.h"
#include "u8_text.h"

#include "errors.h"
#include "project.h"
#include "recorder.h"
#include "timeline.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace vesk {

QString error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString();
    }
}

MainWindow::MainWindow(const QString& folder, QWidget* parent) : QMainWindow(parent) {
    settings_ = new QSettings(QSettings::defaultFormat(), QSettings::UserScope, u8("VESK"),
                              u8("Vorovera"), this);
    data_dir_ = folder.isEmpty()
                    ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                    : folder;
    if (!QDir().mkpath(data_dir_))
        throw PermissionDenied(u8("Não foi possível criar a pasta de sessões: ") + data_dir_);
    session_.set_session_folder(data_dir_);
    setWindowTitle(u8("VESK Vorovera"));
    place_window();

    jobs_ = new JobRunner(this, {[this] { return busy(); }, [this] { stop_playback(); },
                                 [this] { update_controls(); },
                                 [this](const std::exception_ptr& error) { show_error(error); }});
    ui_ = build_layout(*this);
    wire();
    build_menu();
    guarded([this] { refresh_devices(); })();

    load_project(session_path());

    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();

    refresh_recent();
    if (settings_->value(u8("studio_mode")).toString().toLower() == u8("true"))
        ui_.mode_toggle->setChecked(true);
    // Made last: it appends its entries to the last menu.
    updater_ = new UpdateController(*this);
}

MainWindow::~MainWindow() {
    if (ui_.timeline)
        ui_.timeline->set_project(nullptr);
}

void MainWindow::wire() {
    auto on_click = [this](QPushButton* button, std::function<void()> command) {
        connect(button, &QPushButton::clicked, this, [command = std::move(command)] { command(); });
    };
    const WindowWidgets& w = ui_;
    on_click(w.new_button, guarded([this] { new_project(); }));
    on_click(w.open_button, guarded([this] { open_sessions(); }));
    on_click(w.rename_button, guarded([this] { name_project(); }));
    on_click(w.refresh_button, guarded([this] { refresh_devices(); }));
    on_click(w.test_button, guarded([this] { test_microphone(); }));
    on_click(w.record_button, guarded([this] { record(); }));
    on_click(w.pause_button, guarded([this] { pause(); }));
    on_click(w.stop_button, guarded([this] { stop(); }));
    on_click(w.play_button, guarded([this] { play(); }));
    on_click(w.marker_button, guarded([this] { marker(); }));
    on_click(w.help_button, [this] { help(); });
    on_click(w.undo_button, guarded([this] { undo(false); }));
    on_click(w.redo_button, guarded([this] { undo(true); }));
    on_click(w.fit_button, [this] { fit(); });
    on_click(w.zoom_button, [this] { zoom_selection(); });
    on_click(w.delete_button, guarded([this] { delete_range(true); }));
    on_click(w.silence_button, guarded([this] { delete_range(false); }));
    on_click(w.add_track_button, guarded([this] { add_track(); }));
    on_click(w.rename_track_button, guarded([this] { rename_track(); }));
    on_click(w.open_recent_button, guarded([this] { open_recent(); }));
    on_click(w.export_button, guarded([this] { export_file(); }));
    on_click(w.loudness_button, guarded([this] { measure_volume(); }));
    on_click(w.import_button, guarded([this] { import_file(); }));
    on_click(w.effect_button, guarded([this] { effects(); }));

    connect(w.timeline, &Timeline::selectionChanged, this,
            [this](double a, double b) { set_selection(a, b); });
    connect(w.timeline, &Timeline::trackChanged, this, [this](int index) { select_track(index); });
    for (QDoubleSpinBox* box : {w.start, w.end})
        connect(box, &QDoubleSpinBox::valueChanged, this, [this] { selection_fields(); });
    connect(w.track_list, &QListWidget::currentRowChanged, this,
            [this](int row) { select_track(row); });
    const std::function<void()> controls = guarded([this] { track_controls(); });
    connect(w.track_gain, &QDoubleSpinBox::editingFinished, this, controls);
    connect(w.pan, &QDoubleSpinBox::editingFinished, this, controls);
    connect(w.mute, &QCheckBox::clicked, this, [controls] { controls(); });
    connect(w.solo, &QCheckBox::clicked, this, [controls] { controls(); });
    connect(w.markers, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { jump_marker(item); });
    connect(w.mode_toggle, &QCheckBox::toggled, this,
            [this](bool enabled) { apply_mode(enabled); });
    connect(&session_, &Session::changed, this, [this] { refresh(); });
}

QSize MainWindow::initial_window_size(int screen_width, int screen_height) {
    return {std::min(1320, std::max(320, screen_width - 48)),
            std::min(960, std::max(320, screen_height - 72))};
}

std::pair<QRect, QSize> MainWindow::initial_placement(const QRect& available) {
    const QSize size = initial_window_size(available.width(), available.height());
    // Halves rounded down: a window wider than a small screen overhangs by one pixel more on the
    // left, never less (division of a negative number rounds toward zero).
    const auto half_down = [](int length) {
        return length >= 0 ? length / 2 : -((1 - length) / 2);
    };
    const QPoint corner(available.left() + half_down(available.width() - size.width()),
                        available.top() + half_down(available.height() - size.height()));
    return {QRect(corner, size), QSize(std::min(980, size.width()), std::min(640, size.height()))};
}

void MainWindow::place_window() {
    const auto [geometry, minimum] = initial_placement(screen()->availableGeometry());
    setMinimumSize(minimum);
    resize(geometry.size());
    move(geometry.topLeft());
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (ui_.splitter)
        reflow(ui_, width());
}

void MainWindow::apply_mode(bool enabled) {
    show_studio_parts(ui_, enabled);
    settings_->setValue(u8("studio_mode"), enabled);
    guarded([this] { refresh_devices(); })();
}

std::function<void()> MainWindow::guarded(std::function<void()> handler) {
    return [this, handler = std::move(handler)] {
        try {
            handler();
        } catch (...) {
            show_error(std::current_exception());
        }
    };
}

void MainWindow::show_error(const std::exception_ptr& error) {
    const QString detail = error_text(error);
    QString main_text;
    QString advice;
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
    QMessageBox box(QMessageBox::Warning, u8("Vamos resolver isso"), main_text,
                    QMessageBox::NoButton, this);
    box.setInformativeText(advice);
    box.addButton(u8("Entendi"), QMessageBox::AcceptRole);
    if (!detail.isEmpty() && detail != main_text)
        box.setDetailedText(detail);
    box.exec();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (jobs_->running()) {
        QMessageBox::information(this, u8("Operação em andamento"),
                                 u8("Cancele ou aguarde a operação antes de fechar."));
        event->ignore();
        return;
    }
    if (transport_.recorder() || transport_.counting_down()) {
        if (QMessageBox::question(this, u8("Gravação em andamento"), u8("Parar, salvar e fechar?"),
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        guarded([this] { stop(); })();
        if (transport_.recorder()) { // stopping failed and was reported
            event->ignore();
            return;
        }
    }
    try {
        updater_->shutdown();
        stop_playback();
        session_.close();
    } catch (...) {
        QMessageBox::critical(this, u8("Não foi possível fechar"),
                              error_text(std::current_exception()));
        event->ignore();
        return;
    }
    timer_->stop();
    event->accept();
}

} // namespace vesk
