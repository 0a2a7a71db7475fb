// The voice treatment dialog: the chain it opens with, the styles and their notes, each effect on
// its own, the fixed order of the chain and its number forms, the fades held to the stretch, the
// comparison buttons that leave it open and the results of its modal run.
#include "window_fixture.h"

#include "dialogs/effects_dialog.h"
#include "support/u8.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace vesk;
using vesk::test::u8;

namespace {

// These are the pieces of a chain as the dialog writes them, without the joining commas. Tests
// compare whole strings, so a changed default or a different number form for one of these effects
// breaks each row built on it.
const QString HIGHPASS = u8("highpass=f=80");
const QString NOISE = u8("afftdn=nf=-25");
const QString GATE = u8("agate=threshold=0.01:ratio=2:attack=10:release=250");
const QString COMPRESSOR =
    u8("acompressor=threshold=0.125:ratio=3:attack=10:release=150:makeup=1.5");
const QString DEESSER = u8("deesser=i=0.3:m=0.5:f=0.5");
const QString LIMITER = u8("alimiter=limit=0.891251:level=0:latency=1");

// The chain of the style at index 1. It has neither noise reduction nor gate, and its gain is
// written as 2.0dB. The Podcast row expects this same chain, so a change here moves both styles.
const QString NARRATION = u8("highpass=f=80,equalizer=f=180:t=q:w=1:g=-1.0,equalizer=f=3000:t=q:"
                             "w=1:g=2.0,acompressor=threshold=0.125:ratio=3:attack=10:release="
                             "150:makeup=1.5,deesser=i=0.3:m=0.5:f=0.5,volume=2.0dB,alimiter="
                             "limit=0.891251:level=0:latency=1");
// Differs from NARRATION in two places: afftdn comes right after the highpass, and the deesser is
// missing. The presets rows check those two boxes separately for that reason.
const QString CLASS = u8("highpass=f=80,afftdn=nf=-25,equalizer=f=180:t=q:w=1:g=-1.0,equalizer=f="
                         "3000:t=q:w=1:g=2.0,acompressor=threshold=0.125:ratio=3:attack=10:"
                         "release=150:makeup=1.5,volume=2.0dB,alimiter=limit=0.891251:level=0:"
                         "latency=1");

// What a listening might report for a noisy take with hum.
const AutomaticChoice AUTOMATIC = {
    u8("bandreject=f=60:t=h:w=4,afftdn=nr=15:nf=-30,VESK_LOUDNESS,alimiter=limit=0.794328:"
       "level=0:latency=1"),
    {u8("Encontramos: zumbido da rede elétrica (60 Hz) e ruído de fundo moderado."),
     u8("Vamos tirar o zumbido, reduzir o ruído e deixar o volume pronto para publicar.")},
    true,
    true,
    false,
    true,
    6.5};

const QString NOTE_CUSTOM = u8("Monte seu próprio ajuste usando as opções abaixo.");
const QString NOTE_NARRATION = u8("Mais clareza e volume equilibrado para contar uma história.");
const QString NOTE_CLASS = u8("Fala mais uniforme e redução de ruído contínuo para explicações.");
const QString NOTE_PODCAST = u8("Presença e equilíbrio para conversas e entrevistas.");

// One control by the name the dialog gives it: a check box is ticked when `value` is not 0, a
// spin box takes `value`.
void set(EffectsDialog& dialog, const QString& control, double value) {
    // The table is built on each call because its pointers belong to the dialog passed in. A name
    // must appear in one of the two tables to be usable in a test row.
    const std::pair<const char*, QCheckBox*> boxes[] = {{"highpass", dialog.highpass()},
                                                        {"noise", dialog.noise()},
                                                        {"compressor", dialog.compressor()},
                                                        {"deesser", dialog.deesser()},
                                                        {"gate", dialog.gate()},
                                                        {"limiter", dialog.limiter()},
                                                        {"normalize", dialog.normalize()}};
    for (const auto& [name, box] : boxes)
        if (control == QLatin1String(name)) {
            // setValue and setChecked go through the real widgets, so the dialog sees the same
            // change signals as it would from a user. Ticking a box that is already ticked emits
            // no toggled signal.
            box->setChecked(value != 0);
            return;
        }
    const std::pair<const char*, QDoubleSpinBox*> spins[] = {{"gain", dialog.gain()},
                                                             {"bass", dialog.bass()},
                                                             {"treble", dialog.treble()},
                                                             {"fadein", dialog.fadein()},
                                                             {"fadeout", dialog.fadeout()}};
    for (const auto& [name, spin] : spins)
        if (control == QLatin1String(name)) {
            // The spin box clamps the value to its range and rounds it to its decimals before the
            // chain sees it. Rows rely on this: 100 on the fade-out of a 10 second stretch becomes
            // 10.
            spin->setValue(value);
            return;
        }
    // A misspelt name in a row ends here and marks the test as failed. QFAIL returns from this
    // helper only, so the calling test still runs on to its own comparisons.
    QFAIL(qPrintable(u8("no control ") + control));
}

// One call of set() kept as data, so that the order of changes can itself be a test column.
struct Step {
    QString control;
    double value;
};
using Steps = QList<Step>;

// Finds the label by the start of its text, since the test reaches it through no accessor. Gives
// nullptr when no label starts that way, so the caller must check before using it.
QLabel* note_of(const EffectsDialog& dialog) {
    for (QLabel* label : dialog.findChildren<QLabel*>())
        if (label->text().startsWith(u8("Vamos tratar")))
            return label;
    return nullptr;
}

} // namespace

// Lets QTest::addColumn and QFETCH carry a Steps value. The macro has to stand at global scope,
// outside the unnamed namespace that holds the type.
Q_DECLARE_METATYPE(Steps)

class EffectsDialogTest : public QObject {
    Q_OBJECT

private slots:
    // It opens on "Automático", listening: nothing can be applied or heard until the listening
    // says what it found, which then shows under the style and gives the chain.
    void opens_on_automatic() {
        EffectsDialog dialog(10);
        dialog.show();
        QCOMPARE(dialog.windowTitle(), u8("Melhorar minha voz"));
        QStringList items;
        for (int i = 0; i < dialog.preset()->count(); ++i)
            items << dialog.preset()->itemText(i);
        QCOMPARE(items, QStringList({u8("Automático (recomendado)"), u8("Personalizado"),
                                     u8("Narração"), u8("Aula"), u8("Podcast")}));
        QCOMPARE(dialog.preset()->currentIndex(), int(EffectsDialog::Automatic));
        QVERIFY(dialog.listening());
        QCOMPARE(dialog.preset_note()->text(),
                 u8("Ouvindo a gravação para escolher o tratamento…"));
        QVERIFY(!dialog.apply_button()->isEnabled());
        QVERIFY(!dialog.preview_button()->isEnabled());
        QCOMPARE(dialog.filters(), u8("anull"));

        dialog.set_automatic(AUTOMATIC);
        QVERIFY(!dialog.listening());
        QCOMPARE(dialog.preset_note()->text(), AUTOMATIC.diagnosis.join(u'\n'));
        QCOMPARE(dialog.filters(), AUTOMATIC.chain);
        QVERIFY(dialog.apply_button()->isEnabled());
        QVERIFY(dialog.preview_button()->isEnabled());
        QVERIFY(dialog.noise()->isChecked() && dialog.highpass()->isChecked() &&
                dialog.limiter()->isChecked() && !dialog.deesser()->isChecked() &&
                !dialog.compressor()->isChecked());
        QCOMPARE(dialog.gain()->value(), 6.5);
        QSignalSpy preview(&dialog, &EffectsDialog::previewRequested);
        dialog.preview_button()->click();
        QCOMPARE(preview.count(), 1);
        QCOMPARE(preview.at(0).at(0).toString(), AUTOMATIC.chain);
    }

    // Changing a control after "Automático" starts "Personalizado" from its nearest settings;
    // choosing a style does not.
    void custom_starts_from_automatic_data() {
        QTest::addColumn<bool>("listened");
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("style");
        QTest::addColumn<QString>("chain");
        QTest::newRow("the de-esser ticked")
            << true << u8("deesser") << int(EffectsDialog::Custom)
            << HIGHPASS + u8(",") + NOISE + u8(",") + DEESSER + u8(",volume=6.5dB,") + LIMITER;
        QTest::newRow("the gain changed")
            << true << u8("gain") << int(EffectsDialog::Custom)
            << HIGHPASS + u8(",") + NOISE + u8(",volume=3.0dB,") + LIMITER;
        QTest::newRow("while listening")
            << false << u8("gate") << int(EffectsDialog::Custom) << GATE;
    }
    void custom_starts_from_automatic() {
        QFETCH(bool, listened);
        QFETCH(QString, control);
        EffectsDialog dialog(10);
        if (listened)
            dialog.set_automatic(AUTOMATIC);
        set(dialog, control, control == u8("gain") ? 3 : 1);
        QTEST(dialog.preset()->currentIndex(), "style");
        QCOMPARE(dialog.preset_note()->text(), NOTE_CUSTOM);
        QTEST(dialog.filters(), "chain");
        QVERIFY(dialog.apply_button()->isEnabled());
        // The listening that ends later leaves the user's choice alone.
        dialog.set_automatic(AUTOMATIC);
        QTEST(dialog.filters(), "chain");
    }

    // A listening cancelled or failed leaves "Automático" unusable, the styles at hand.
    void listening_failed() {
        EffectsDialog dialog(10);
        dialog.automatic_failed();
        QVERIFY(!dialog.listening());
        QCOMPARE(dialog.preset_note()->text(),
                 u8("A gravação não foi ouvida até o fim. Escolha outro tipo de gravação."));
        QVERIFY(!dialog.apply_button()->isEnabled());
        dialog.preset()->setCurrentIndex(EffectsDialog::Narration);
        QVERIFY(dialog.apply_button()->isEnabled());
        QCOMPARE(dialog.filters(), NARRATION);
    }

    void presets_data() {
        QTest::addColumn<QList<int>>("chosen");
        QTest::addColumn<bool>("touched"); // the user changed controls by hand first
        QTest::addColumn<QString>("chain");
        QTest::addColumn<QString>("note");
        QTest::addColumn<int>("noise");
        QTest::addColumn<int>("deesser");

        QTest::newRow("Narração") << QList<int>{2} << false << NARRATION << NOTE_NARRATION << 0
                                  << 1;
        QTest::newRow("Aula") << QList<int>{3} << false << CLASS << NOTE_CLASS << 1 << 0;
        QTest::newRow("Podcast") << QList<int>{4} << false << NARRATION << NOTE_PODCAST << 0 << 1;
        QTest::newRow("Narração again")
            << QList<int>{4, 2} << false << NARRATION << NOTE_NARRATION << 0 << 1;
        QTest::newRow("Personalizado after Aula: only the note")
            << QList<int>{3, 1} << false << CLASS << NOTE_CUSTOM << 1 << 0;
        QTest::newRow("Personalizado keeps changes by hand")
            << QList<int>{2, 1} << true
            << u8("highpass=f=80,equalizer=f=180:t=q:w=1:g=-1.0,equalizer=f=3000:t=q:w=1:g=2.0,") +
                   GATE + u8(",") + COMPRESSOR + u8(",") + DEESSER +
                   u8(",volume=7.0dB,afade=t=in:d=1.5,") + LIMITER
            << NOTE_CUSTOM << 0 << 1;
        QTest::newRow("a style overwrites changes by hand")
            << QList<int>{1, 3} << true << CLASS << NOTE_CLASS << 1 << 0;
    }

    void presets() {
        QFETCH(QList<int>, chosen);
        QFETCH(bool, touched);
        EffectsDialog dialog(10);
        if (touched) {
            dialog.preset()->setCurrentIndex(chosen.takeFirst());
            set(dialog, u8("gate"), 1);
            set(dialog, u8("gain"), 7);
            set(dialog, u8("fadein"), 1.5);
        }
        for (int index : chosen)
            dialog.preset()->setCurrentIndex(index);
        QTEST(dialog.filters(), "chain");
        QTEST(dialog.preset_note()->text(), "note");
        QTEST(int(dialog.noise()->isChecked()), "noise");
        QTEST(int(dialog.deesser()->isChecked()), "deesser");
    }

    void restore() {
        EffectsDialog dialog(10);
        dialog.show();
        set(dialog, u8("fadeout"), 3);
        set(dialog, u8("gate"), 1);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.reset_button()->click();
        QCOMPARE(dialog.filters(), u8("anull"));
        QCOMPARE(dialog.preset()->currentIndex(), int(EffectsDialog::Custom));
        QCOMPARE(dialog.preset_note()->text(), NOTE_CUSTOM);
        QVERIFY(dialog.isVisible());
        QCOMPARE(finished.count(), 0);
    }

    // Each row starts from a reset dialog, so the expected chain holds the one effect and nothing
    // else.
    void single_effects_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("control");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("chain");

        QTest::newRow("highpass") << 10.0 << u8("highpass") << 1.0 << HIGHPASS;
        QTest::newRow("noise") << 10.0 << u8("noise") << 1.0 << NOISE;
        QTest::newRow("compressor") << 10.0 << u8("compressor") << 1.0 << COMPRESSOR;
        QTest::newRow("deesser") << 10.0 << u8("deesser") << 1.0 << DEESSER;
        QTest::newRow("gate") << 10.0 << u8("gate") << 1.0 << GATE;
        QTest::newRow("limiter") << 10.0 << u8("limiter") << 1.0 << LIMITER;
        QTest::newRow("normalize") << 10.0 << u8("normalize") << 1.0 << u8("VESK_NORMALIZE");
        QTest::newRow("gain -3.5") << 10.0 << u8("gain") << -3.5 << u8("volume=-3.5dB");
        // A gain of 0 adds no volume entry, which leaves the chain as empty as after a reset.
        QTest::newRow("gain 0") << 10.0 << u8("gain") << 0.0 << u8("anull");
        QTest::newRow("gain 24") << 10.0 << u8("gain") << 24.0 << u8("volume=24.0dB");
        QTest::newRow("bass 0.25")
            << 10.0 << u8("bass") << 0.25 << u8("equalizer=f=180:t=q:w=1:g=0.25");
        QTest::newRow("treble -12")
            << 10.0 << u8("treble") << -12.0 << u8("equalizer=f=3000:t=q:w=1:g=-12.0");
        QTest::newRow("fade-in 0.1") << 10.0 << u8("fadein") << 0.1 << u8("afade=t=in:d=0.1");
        // The box holds two decimals, so 1.237 becomes 1.24 and the chain takes the value from the
        // box.
        QTest::newRow("fade-in rounded to the box")
            << 10.0 << u8("fadein") << 1.237 << u8("afade=t=in:d=1.24");
        // The start is the length of the stretch less the fade: 10 - 2.5 = 7.5.
        QTest::newRow("fade-out 2.5 of 10")
            << 10.0 << u8("fadeout") << 2.5 << u8("afade=t=out:st=7.5:d=2.5");
        // A start of zero is written as a bare 0, while the length keeps its decimal as 10.0.
        QTest::newRow("fade-out of the whole stretch")
            << 10.0 << u8("fadeout") << 10.0 << u8("afade=t=out:st=0:d=10.0");
        // The limit of the box rounds 10.006 up to 10.01, so 100 is clamped to 10.01. The
        // difference 10.006 - 10.01 is negative, and the start is held at 0.
        QTest::newRow("fade-out at a limit rounded up")
            << 10.006 << u8("fadeout") << 100.0 << u8("afade=t=out:st=0:d=10.01");
        QTest::newRow("fade-out of 12 over 12.5")
            << 12.5 << u8("fadeout") << 12.0 << u8("afade=t=out:st=0.5:d=12.0");
    }

    void single_effects() {
        QFETCH(double, duration);
        QFETCH(QString, control);
        QFETCH(double, value);
        EffectsDialog dialog(duration);
        // Clears the style that the dialog opens with; without it the Narração effects would be in
        // every chain.
        dialog.reset();
        set(dialog, control, value);
        QTEST(dialog.filters(), "chain");
    }

    // The boxes read as the texts around them: a decimal comma and the minus sign.
    void boxes_read_as_the_texts() {
        EffectsDialog dialog(10);
        dialog.reset();
        dialog.gain()->setValue(-3.5);
        dialog.treble()->setValue(-12);
        dialog.fadein()->setValue(1.237);
        QCOMPARE(dialog.gain()->text(), u8("−3,50 dB"));
        QCOMPARE(dialog.treble()->text(), u8("−12,00 dB"));
        QCOMPARE(dialog.fadein()->text(), u8("1,24 s"));
    }

    // Where the limit of the box rounds down, the fade-out starts a hair after 0: the start is
    // written as the exact difference, in exponent form only below 0.0001.
    void fade_out_start_near_zero_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<bool>("exponent");

        // The limit rounds to 10.0, which leaves about 0.00005 before the fade, below the bound
        // for the exponent form.
        QTest::newRow("5e-05") << 10.00005 << true;
        QTest::newRow("0.004") << 10.004 << false;
    }

    void fade_out_start_near_zero() {
        QFETCH(double, duration);
        EffectsDialog dialog(duration);
        dialog.reset();
        set(dialog, u8("fadeout"), 100);
        // Confirms that the limit rounded down to 10.0. Otherwise there would be no small
        // remainder left to write as the start.
        QCOMPARE(dialog.fadeout()->value(), 10.0);
        // Captures the start as text, whatever its form, and requires the rest of the chain to
        // match exactly.
        static const QRegularExpression form(u8("^afade=t=out:st=([^:]+):d=10\\.0$"));
        const QRegularExpressionMatch match = form.match(dialog.filters());
        QVERIFY2(match.hasMatch(), qPrintable(dialog.filters()));
        const QString start = match.captured(1);
        // Compares the number and not its spelling. The subtraction leaves binary rounding in the
        // last digits, so the text must carry enough digits to give the same difference back.
        QCOMPARE(start.toDouble(), duration - 10.0);
        QTEST(start.contains(u'e'), "exponent");
        // A start above zero must show a point or an exponent; a bare whole number is refused.
        QVERIFY(start.contains(u'e') || start.contains(u'.'));
    }

    // All rows set the same twelve controls to the same values and differ only in the order, so a
    // single expected chain serves them all.
    void order_is_fixed_data() {
        QTest::addColumn<Steps>("steps");

        const Steps forward = {{u8("highpass"), 1}, {u8("noise"), 1},     {u8("bass"), -2},
                               {u8("treble"), 0.5}, {u8("gate"), 1},      {u8("compressor"), 1},
                               {u8("deesser"), 1},  {u8("gain"), 1.5},    {u8("fadein"), 1},
                               {u8("fadeout"), 2},  {u8("normalize"), 1}, {u8("limiter"), 1}};
        Steps backward(forward.rbegin(), forward.rend());
        const Steps mixed = {{u8("limiter"), 1},  {u8("fadein"), 1},     {u8("normalize"), 1},
                             {u8("highpass"), 1}, {u8("gain"), 1.5},     {u8("gate"), 1},
                             {u8("fadeout"), 2},  {u8("deesser"), 1},    {u8("treble"), 0.5},
                             {u8("noise"), 1},    {u8("compressor"), 1}, {u8("bass"), -2}};
        QTest::newRow("in chain order") << forward;
        QTest::newRow("backwards") << backward;
        QTest::newRow("mixed") << mixed;
    }

    void order_is_fixed() {
        QFETCH(Steps, steps);
        EffectsDialog dialog(10);
        dialog.reset();
        for (const Step& step : steps)
            set(dialog, step.control, step.value);
        // The order comes from the dialog, not from the sequence of changes. Normalize and then
        // the limiter close the chain, after both fades. The fade-out of 2 over 10 starts at 8.0.
        QCOMPARE(dialog.filters(),
                 QStringList({HIGHPASS, NOISE, u8("equalizer=f=180:t=q:w=1:g=-2.0"),
                              u8("equalizer=f=3000:t=q:w=1:g=0.5"), GATE, COMPRESSOR, DEESSER,
                              u8("volume=1.5dB"), u8("afade=t=in:d=1.0"),
                              u8("afade=t=out:st=8.0:d=2.0"), u8("VESK_NORMALIZE"), LIMITER})
                     .join(u','));
    }

    // The longest fade is the stretch rounded to two decimals, so it may lie slightly above or
    // below the real length: 7.346 gives 7.35 and 3.004 gives 3.0. An empty stretch leaves 0 as
    // the only value.
    void fades_held_to_the_stretch_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("longest");

        QTest::newRow("10 s") << 10.0 << 10.0;
        QTest::newRow("rounded up") << 7.346 << 7.35;
        QTest::newRow("rounded down") << 3.004 << 3.0;
        QTest::newRow("empty stretch") << 0.0 << 0.0;
    }

    void fades_held_to_the_stretch() {
        QFETCH(double, duration);
        QFETCH(double, longest);
        EffectsDialog dialog(duration);
        for (QDoubleSpinBox* fade : {dialog.fadein(), dialog.fadeout()}) {
            // Far beyond any stretch used here, so the value read back is the upper limit of the
            // box.
            fade->setValue(1e6);
            QCOMPARE(fade->value(), longest);
            // A negative value shows the lower limit, which is 0 for both fades.
            fade->setValue(-1);
            QCOMPARE(fade->value(), 0.0);
        }
    }

    void stretch_note_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("seconds");

        QTest::newRow("12.5") << 12.5 << u8("12,5 s");
        QTest::newRow("whole") << 3.0 << u8("3,0 s");
        QTest::newRow("rounded") << 179.96 << u8("3 min 00 s");
        QTest::newRow("below a tenth") << 0.04 << u8("0,0 s");
        QTest::newRow("a lesson in minutes") << 2838.4 << u8("47 min 18 s");
        QTest::newRow("past an hour") << 3725.5 << u8("1 h 02 min");
    }

    void stretch_note() {
        QFETCH(double, duration);
        QFETCH(QString, seconds);
        EffectsDialog dialog(duration);
        QLabel* note = note_of(dialog);
        QVERIFY(note);
        QCOMPARE(note->text(), u8("Vamos tratar ") + seconds +
                                   u8(" da faixa selecionada.\nSeu áudio original fica "
                                      "protegido. Você pode desfazer depois."));
    }

    void comparison_buttons_leave_it_open() {
        EffectsDialog dialog(10);
        dialog.show();
        QSignalSpy preview(&dialog, &EffectsDialog::previewRequested);
        QSignalSpy original(&dialog, &EffectsDialog::originalRequested);
        QSignalSpy finished(&dialog, &QDialog::finished);

        dialog.preset()->setCurrentIndex(EffectsDialog::Narration);
        dialog.preview_button()->click();
        set(dialog, u8("gain"), -3.5);
        dialog.preset()->setCurrentIndex(EffectsDialog::Custom);
        set(dialog, u8("noise"), 1);
        dialog.preview_button()->click();
        dialog.original_button()->click();

        QCOMPARE(preview.count(), 2);
        QCOMPARE(preview.at(0).at(0).toString(), NARRATION);
        QCOMPARE(preview.at(1).at(0).toString(), dialog.filters());
        QVERIFY(preview.at(1).at(0).toString().contains(u8("afftdn=nf=-25")));
        QVERIFY(preview.at(1).at(0).toString().contains(u8("volume=-3.5dB")));
        QCOMPARE(original.count(), 1);
        QCOMPARE(finished.count(), 0);
        QVERIFY(dialog.isVisible());
    }

    void modal_result_data() {
        QTest::addColumn<QString>("press");
        QTest::addColumn<int>("result");

        QTest::newRow("Aplicar melhoria") << u8("Aplicar melhoria") << int(QDialog::Accepted);
        QTest::newRow("Cancelar") << u8("Cancelar") << int(QDialog::Rejected);
        // An empty text stands for no button at all: the test closes the window itself and expects
        // the same result as Cancelar.
        QTest::newRow("closing the window") << QString() << int(QDialog::Rejected);
    }

    void modal_result() {
        QFETCH(QString, press);
        EffectsDialog dialog(10);
        // The buttons that must not close it are pressed first, inside the modal run.
        bool open_after_others = false;
        // exec() blocks, so the presses are queued to run once its event loop starts. Capturing by
        // reference works because the locals outlive that run.
        QTimer::singleShot(0, &dialog, [&] {
            for (QPushButton* other :
                 {dialog.reset_button(), dialog.preview_button(), dialog.original_button()})
                other->click();
            // Stored and checked after exec(), since a failing QVERIFY in here would return from
            // the lambda only and leave the modal run open.
            open_after_others = dialog.isVisible();
            if (press.isEmpty()) {
                dialog.close();
                return;
            }
            for (QPushButton* button :
                 {dialog.apply_button(), dialog.cancel_button(), dialog.reset_button()})
                if (button->text() == press)
                    button->click();
            // A button of that text that did not close it would leave the run waiting.
            if (dialog.isVisible())
                dialog.done(-1);
        });
        // Accepted is 1 and Rejected is 0, so the -1 given when no button closed the dialog
        // matches no row and the test fails instead of hanging.
        QTEST(dialog.exec(), "result");
        QVERIFY(open_after_others);
    }

    // The dialog must be shown first: in a window that is not shown, isVisible() is false for
    // every child and the checks would prove nothing.
    void manual_section() {
        EffectsDialog dialog(10);
        dialog.show();
        QVERIFY(!dialog.manual_toggle()->isChecked());
        QVERIFY(!dialog.manual()->isVisible());
        const QWidget* controls[] = {dialog.highpass(),  dialog.noise(),  dialog.compressor(),
                                     dialog.deesser(),   dialog.gate(),   dialog.limiter(),
                                     dialog.normalize(), dialog.gain(),   dialog.bass(),
                                     dialog.treble(),    dialog.fadein(), dialog.fadeout()};
        for (const QWidget* control : controls) {
            // Being inside the section is what makes a control hide and show with it. A new manual
            // control belongs in the list above.
            QVERIFY(dialog.manual()->isAncestorOf(control));
            QVERIFY(!control->isVisible());
        }
        // The style list stays outside the folded section and can be used while it is closed.
        QVERIFY(dialog.preset()->isVisible());

        dialog.manual_toggle()->click();
        QVERIFY(dialog.manual()->isVisible());
        QVERIFY(dialog.highpass()->isVisible());
        // The second click must fold the section again, so the button works as a switch.
        dialog.manual_toggle()->click();
        QVERIFY(!dialog.manual()->isVisible());
    }

    // What the command reports of the comparison shows in the dialog, and "Parar prévia" asks to
    // stop it while something is prepared or plays.
    void preview_status_data() {
        // The seconds are rounded to one decimal, written with a comma, and a whole result drops
        // the decimal: 2.46 gives 2,5 and 3.96 gives 4. The stretch note uses a point and keeps
        // the .0.
        QTest::addColumn<QString>("report");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("preparing") << u8("preparing") << 0.0 << u8("Preparando a prévia…");
        QTest::newRow("improved") << u8("improved") << 10.0
                                  << u8("Tocando a prévia melhorada… 10 s");
        QTest::newRow("original") << u8("original") << 10.0 << u8("Tocando o original… 10 s");
        QTest::newRow("short stretch") << u8("original") << 2.46 << u8("Tocando o original… 2,5 s");
        QTest::newRow("rounds to whole")
            << u8("improved") << 3.96 << u8("Tocando a prévia melhorada… 4 s");
    }
    void preview_status() {
        QFETCH(QString, report);
        QFETCH(double, seconds);
        EffectsDialog dialog(30);
        dialog.show();
        QVERIFY(!dialog.preview_status()->isVisible());
        QVERIFY(!dialog.stop_button()->isEnabled());
        QSignalSpy stop(&dialog, &EffectsDialog::stopPreviewRequested);
        // The report column picks the call: preparing takes no length, and the other two differ by
        // the flag that says whether the improved sound is playing.
        if (report == u8("preparing"))
            dialog.preview_preparing();
        else
            dialog.preview_playing(report == u8("improved"), seconds);
        QVERIFY(dialog.preview_status()->isVisible());
        QTEST(dialog.preview_status()->text(), "text");
        QCOMPARE(dialog.stop_button()->text(), u8("Parar prévia"));
        QVERIFY(dialog.stop_button()->isEnabled());
        dialog.stop_button()->click();
        QCOMPARE(stop.count(), 1);
        // A result of 0 is the starting value and also equals Rejected, so the visibility check
        // that follows is what shows the dialog is still open.
        QCOMPARE(dialog.result(), 0); // stopping the preview leaves the dialog open
        QVERIFY(dialog.isVisible());
        // Returns the dialog to its idle state: the status text is hidden and the stop button
        // disabled, as checked at the start.
        dialog.preview_ended();
        QVERIFY(!dialog.preview_status()->isVisible());
        QVERIFY(!dialog.stop_button()->isEnabled());
    }
};

// The class with Q_OBJECT is defined in a .cpp, so the .moc include that follows must stay, and
// after the class, for its slots to be known to the test run.
VESK_WINDOW_TEST_MAIN(EffectsDialogTest)
#include "test_effects_dialog.moc"
