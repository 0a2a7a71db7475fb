// The export dialog over a real project file and real settings: the suggested name and starting
// folder, every check of the destination and the path it gives, the summary with its duration
// and size estimate, the choices that follow the format, and the options it hands to the export.
#include "window_fixture.h"

#include "project/errors.h"
#include "dialogs/export_dialog.h"
#include "audio/ffmpeg.h"
#include "fixtures.h"
#include "project/project.h"
#include "support/u8.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

using namespace vesk;
using vesk::test::u8;

namespace {

// The dialog's messages, compared character for character, so a change of wording there has to be
// repeated here. These five stand in the order in which the checks win: empty, edges, reserved,
// length, folder.
const QString EMPTY = u8("Digite um nome para o arquivo.");
// One message for three faults: a space or dot at the edge of the name, a forbidden character, and
// a control character up to U+001F.
const QString EDGES =
    u8("Use um nome sem espaços nas pontas e sem estes caracteres: < > : \" / \\ | ? *");
const QString RESERVED = u8("Este nome é reservado pelo Windows. Escolha outro nome.");
const QString LONG = u8("Escolha um nome mais curto para o arquivo.");
const QString NO_FOLDER = u8("Escolha uma pasta existente para salvar o áudio.");

// The description of the chosen format. It is the first line of the summary, and the whole of it
// when the dialog has no host to ask for a duration.
const QString MP3 = u8("Arquivo menor, fácil de enviar e compatível com a maioria dos aparelhos.");
const QString WAV = u8("Qualidade alta para guardar ou continuar a produção. Ocupa mais espaço.");
const QString FLAC = u8("Preserva o áudio sem perdas e ocupa menos espaço que WAV.");

// The project's rate in frames per second. The low value keeps the sums short: a marker at frame
// 80000 lies at 10 s. It differs from the export rates picked in these tests, so a mix-up of the
// two would change the expected numbers.
constexpr int RATE = 8000;
constexpr std::int64_t MINUTES_3 = 180 * RATE;

// The folder the dialog should offer when it remembers none: Documents, or the home folder if the
// platform names no Documents location. initTestCase creates it, because a missing folder would
// disable the save button.
QString documents() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return folder.isEmpty() ? QDir::homePath() : folder;
}

// A window as the dialog sees it: a project file of `duration` frames (one short clip ending
// there), the program's settings and a selection.
class Host final : public QWidget, public ExportHost {
public:
    // The clip is at most 100 frames long and is placed so that its end gives the project's
    // length: for 1440000 frames it starts at 1439900. A duration below 100 gives one clip from 0
    // to that duration. An absent title leaves the project's state alone, which is a different
    // case from a title that is set but empty.
    explicit Host(std::int64_t duration = MINUTES_3, std::optional<QString> title = {})
        : scratch(QStringLiteral("projeto.vesk"), RATE),
          settings(QStringLiteral("VESK"), QStringLiteral("Vorovera")) {
        // With a duration of 0 no clip is added. That is the empty project of the summary test.
        if (duration > 0)
            test::add_source_clip(*scratch.project, scratch.track(),
                                  duration - std::min<std::int64_t>(duration, 100),
                                  std::min<std::int64_t>(duration, 100));
        // Written into the state directly and then saved, so the title can hold text such as
        // control characters or a reserved name exactly as the test row gives it.
        if (title) {
            scratch.project->state()["title"] = title->toStdString();
            scratch.project->save();
        }
    }

    const Project* export_project() const override { return scratch.project.get(); }
    QSettings* export_settings() const override { return &settings; }
    std::pair<std::int64_t, std::int64_t> export_bounds() const override { return bounds; }
    std::map<QString, Cover>* checked_covers() const override {
        return keeps_covers ? &covers : nullptr;
    }

    test::ScratchProject scratch;
    bool keeps_covers = false;
    mutable std::map<QString, Cover> covers;
    // Mutable because export_settings() is const but hands out a pointer the dialog can write
    // through. Two hosts open the same organisation and application names, so they share one
    // store, the one init() clears.
    mutable QSettings settings;
    std::pair<std::int64_t, std::int64_t> bounds{0, 0};
};

// Gives the host's project one marker per position, each named after its place.
void add_markers(Host& host, const QList<std::int64_t>& positions) {
    // Positions are in frames at the project's rate. The title repeats the position, so a chapter
    // called "Marcador 80000" can be traced to its marker in the expected lists.
    for (const std::int64_t at : positions)
        host.scratch.project->state()["markers"].push_back(
            make_marker(at, QStringLiteral("Marcador %1").arg(at)));
    host.scratch.project->save();
}

// A picture of `width` × `height` saved as `format` ("PNG", "JPEG", "BMP") under `name`.
QString picture(const QTemporaryDir& dir, const QString& name, const char* format, int width,
                int height) {
    // The contents follow `format` and not the ending of `name`, which is how a test gets a BMP
    // called .png. The result is the full path, or an empty string if the picture could not be
    // written, so a caller can check it.
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage has undefined pixels until it is filled.
    image.fill(Qt::darkCyan);
    const QString path = dir.filePath(name);
    return image.save(path, format) ? path : QString();
}

const QString NOT_AN_IMAGE = u8("A capa precisa ser uma imagem PNG ou JPEG.");
const QString DAMAGED =
    u8("A imagem da capa está incompleta ou danificada; escolha outra imagem PNG ou JPEG.");

// Waits for the dialog's check of a cover to end; whether it took the picture.
bool settled(ExportDialog& dialog) {
    if (!dialog.checking_cover())
        return dialog.cover_error()->isHidden();
    QSignalSpy spy(&dialog, &ExportDialog::cover_checked);
    if (!spy.wait(60000))
        return false;
    return spy.at(0).at(0).toBool();
}

// Chooses `file` as the cover and waits for its check: whether the dialog took it.
bool chosen(ExportDialog& dialog, const QString& file) {
    QSignalSpy spy(&dialog, &ExportDialog::cover_checked);
    dialog.set_cover(file);
    if (!spy.wait(60000))
        return false;
    return spy.at(0).at(0).toBool();
}

QString cover_of(const ExportOptions& options) {
    return options.cover ? options.cover->path : QString();
}

using Title = std::optional<QString>;
// The data functions name a kind of folder and the test turns it into a path with folder_of().
enum class Folder { Existing, Missing, File, Empty };
// Unset and Empty differ: with Unset the settings have no such key, with Empty the key is there
// and holds no text.
enum class Remembered { Unset, Existing, Missing, File, Empty };

} // namespace

// Makes the types known to Qt's meta-type system, so that addColumn and QFETCH can carry them. The
// macro specialises a template of Qt's and therefore has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Title)
Q_DECLARE_METATYPE(Folder)
Q_DECLARE_METATYPE(Remembered)

class ExportDialogTest : public QObject {
    Q_OBJECT

    static bool host_settings_have_cover(const Host& host) {
        // Looks for a piece of the file name, because the picture lies in a temporary folder whose
        // path changes from run to run. If no key has the prefix, the answer is false.
        for (const QString& key : host.settings.allKeys())
            if (key.startsWith(u8("export/covers/")))
                return host.settings.value(key).toString().contains(u8("segunda"));
        return false;
    }

    // Shared by the whole test object and removed with it. Tests put files and folders into it, so
    // a new one must not use the name "sumiu", which stands for a folder that does not exist.
    QTemporaryDir scratch;

    // Existing and File rely on what is on disk: the temporary folder itself and the arquivo.txt
    // that initTestCase creates. Empty leaves the switch and reaches the empty string at the end.
    QString folder_of(Folder kind) const {
        switch (kind) {
        case Folder::Existing:
            return scratch.path();
        case Folder::Missing:
            return scratch.filePath(QStringLiteral("sumiu"));
        case Folder::File:
            return scratch.filePath(QStringLiteral("arquivo.txt"));
        case Folder::Empty:
            break;
        }
        return QString();
    }

private slots:
    void initTestCase() {
        // The scratch home has no Documents or Pictures folder of its own; a user's has both.
        QVERIFY(QDir().mkpath(documents()));
        QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)));
        QFile file(scratch.filePath(QStringLiteral("arquivo.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    // Qt Test calls this before each test function and again before each of its data rows. Without
    // it a remembered folder or cover would carry over into the next row and change what the
    // dialog opens with.
    void init() { QSettings(QStringLiteral("VESK"), QStringLiteral("Vorovera")).clear(); }

    // Qt Test runs the function with the _data ending first and then the test of the same name
    // once per row. These rows fix how a title becomes a file name: forbidden and control
    // characters turn into _, dots and plain spaces go from both ends, and if nothing is left the
    // default name is used.
    void suggested_name_data() {
        QTest::addColumn<bool>("host");
        QTest::addColumn<Title>("title");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");

        // Without a host there is no title to read, so the default name is expected, as for a
        // project that has none.
        QTest::newRow("no host") << false << Title() << u8("Minha gravação") << true;
        QTest::newRow("untitled") << true << Title() << u8("Minha gravação") << true;
        QTest::newRow("empty title") << true << Title(u8("")) << u8("Minha gravação") << true;
        QTest::newRow("colon, slash, trailing dot")
            << true << Title(u8("Aula: parte 1/2.")) << u8("Aula_ parte 1_2") << true;
        QTest::newRow("all nine forbidden")
            << true << Title(u8("a<b>c:d\"e/f\\g|h?i*j")) << u8("a_b_c_d_e_f_g_h_i_j") << true;
        QTest::newRow("control characters, not U+0020")
            << true << Title(u8("Fala\tboa\nnoite\x01 \x1f")) << u8("Fala_boa_noite_ _") << true;
        // Dots and spaces are removed in any mixture, not just one kind after the other: " ..
        // Entrevista final . " loses four characters in front and three behind.
        QTest::newRow("dots and spaces at both ends")
            << true << Title(u8(" .. Entrevista final . ")) << u8("Entrevista final") << true;
        QTest::newRow("only dots and spaces")
            << true << Title(u8(". . .")) << u8("Minha gravação") << true;
        QTest::newRow("a leading tab becomes _, not trimmed")
            << true << Title(u8("\tAula")) << u8("_Aula") << true;
        // Trimming takes only U+0020: the name is offered and refused.
        QTest::newRow("no-break space at the end")
            << true << Title(u8("Aula\u00a0")) << u8("Aula\u00a0") << false;
        // The suggestion does not replace a reserved name. The user sees it with the error and has
        // to change it.
        QTest::newRow("reserved title") << true << Title(u8("con")) << u8("con") << false;
    }

    void suggested_name() {
        QFETCH(bool, host);
        QFETCH(Title, title);
        QFETCH(QString, name);
        QFETCH(bool, valid);

        Host window(MINUTES_3, title);
        QWidget plain;
        // A folder that exists, so that the name alone decides whether the dialog opens valid. The
        // row without a host falls back to documents(), which exists too.
        window.settings.setValue(QStringLiteral("export/directory"), scratch.path());
        // The dialog is declared after its possible parents and so is destroyed before them. In
        // the other order the parent would try to delete a child that lives on the stack. The
        // parent and the host are separate arguments, and a plain widget as parent does not make a
        // host.
        ExportDialog dialog(RATE, false, host ? static_cast<QWidget*>(&window) : &plain,
                            host ? &window : nullptr);
        QCOMPARE(dialog.filename()->text(), name);
        // It opens validated.
        QCOMPARE(dialog.save_button()->isEnabled(), valid);
        // The dialog is not shown in this test, so isVisible() would be false in both cases.
        // isHidden() tells whether the label itself was hidden.
        QCOMPARE(dialog.name_error()->isHidden(), valid);
    }

    void name_from_the_audio_data() {
        QTest::addColumn<Title>("title");
        QTest::addColumn<QStringList>("clips"); // names, one clip a second apart in this order
        QTest::addColumn<QString>("name");
        QTest::newRow("the title first")
            << Title(u8("Aula 3")) << QStringList{u8("palestra")} << u8("Aula 3");
        QTest::newRow("an import without a title")
            << Title() << QStringList{u8("Gravação"), u8("palestra de química")}
            << u8("palestra de química");
        QTest::newRow("the earliest import")
            << Title() << QStringList{u8("parte 1"), u8("parte 2")} << u8("parte 1");
        QTest::newRow("a blank title")
            << Title(u8("  ")) << QStringList{u8("entrevista")} << u8("entrevista");
        QTest::newRow("takes and treatment only")
            << Title() << QStringList{u8("Gravação"), u8("Voz tratada")} << u8("Minha gravação");
        QTest::newRow("made a file name")
            << Title() << QStringList{u8("aula: 1/2")} << u8("aula_ 1_2");
    }
    // "Minha gravação" only when neither a title nor an imported file names the audio.
    void name_from_the_audio() {
        QFETCH(Title, title);
        QFETCH(QStringList, clips);
        QFETCH(QString, name);
        Host host(0, title);
        std::int64_t at = 0;
        for (const QString& clip : clips) {
            test::add_source_clip(*host.scratch.project, host.scratch.track(), at, 100, 0.5f,
                                  {.name = clip});
            at += RATE;
        }
        ExportDialog dialog(RATE, false, nullptr, &host);
        QCOMPARE(dialog.filename()->text(), name);
    }

    // One ending of the three formats is taken off, whatever its case, and only if something
    // stands before it. So ".wav" stays whole, "..wav" leaves ".", and "x.wav.mp3" loses just its
    // last part.
    void filename_stem_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stem");

        QTest::newRow("upper-case ending") << u8("Entrevista.MP3") << u8("Entrevista");
        QTest::newRow("only the last dot") << u8("a.b.wav") << u8("a.b");
        QTest::newRow("mixed-case flac") << u8("Aula.Flac") << u8("Aula");
        QTest::newRow("one ending only") << u8("x.wav.mp3") << u8("x.wav");
        QTest::newRow("ending alone") << u8(".wav") << u8(".wav");
        QTest::newRow("dot then ending") << u8("..wav") << u8(".");
        QTest::newRow("other ending kept") << u8("Aula.ogg") << u8("Aula.ogg");
        QTest::newRow("ending without dot") << u8("Aulamp3") << u8("Aulamp3");
        QTest::newRow("bare dot") << u8("Podcast.") << u8("Podcast.");
        QTest::newRow("empty") << u8("") << u8("");
    }

    void filename_stem() {
        QFETCH(QString, text);
        QFETCH(QString, stem);

        // No parent and no host: the dialog works on its defaults, which is enough for what
        // depends on its own fields alone.
        ExportDialog dialog(RATE, false);
        dialog.filename()->setText(text);
        QCOMPARE(dialog.filename_stem(), stem);
    }

    // The checks look at the name after its ending is taken off. So "...mp3" is judged as ".." and
    // counts as empty, while ".wav" has no ending to lose and is a valid name.
    void destination_checks_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Folder>("folder");
        QTest::addColumn<QString>("message");

        const Folder here = Folder::Existing;
        QTest::newRow("valid") << u8("Podcast") << here << QString();
        QTest::newRow("inner space and dots") << u8("Ep. 3 final") << here << QString();
        QTest::newRow("ending alone is a name") << u8(".wav") << here << QString();
        // The refused control characters stop at U+001F, and U+007F lies outside that range.
        QTest::newRow("U+007F is allowed") << u8("a\x7f") << here << QString();

        QTest::newRow("empty") << u8("") << here << EMPTY;
        QTest::newRow("dots") << u8("...") << here << EMPTY;
        QTest::newRow("dots and spaces") << u8(". . ") << here << EMPTY;
        QTest::newRow("dots before the ending") << u8("...mp3") << here << EMPTY;
        QTest::newRow("space before the ending") << u8(" .wav") << here << EMPTY;

        QTest::newRow("leading space") << u8(" nome") << here << EDGES;
        QTest::newRow("trailing space") << u8("nome ") << here << EDGES;
        // The stem is "nome ", with the space at its end. Judged with the ending still on, the
        // space would look like an inner one and pass.
        QTest::newRow("trailing space before the ending") << u8("nome .mp3") << here << EDGES;
        // The edge check knows Unicode spaces, while the suggested name is trimmed of U+0020
        // alone. That difference is why a title ending in a no-break space is offered and then
        // refused.
        QTest::newRow("leading no-break space") << u8("\u00a0nome") << here << EDGES;
        QTest::newRow("trailing em space") << u8("nome\u2003") << here << EDGES;
        QTest::newRow("trailing ideographic space") << u8("nome\u3000") << here << EDGES;
        QTest::newRow("trailing newline") << u8("nome\n") << here << EDGES;
        QTest::newRow("trailing dot") << u8("nome.") << here << EDGES;
        // Taking ".wav" off leaves "nome.", which ends in a dot.
        QTest::newRow("trailing dot before the ending") << u8("nome..wav") << here << EDGES;
        // The character stands between two letters, so the row fails for the character itself and
        // not for an edge.
        for (QChar c : u8("<>:\"/\\|?*"))
            QTest::addRow("forbidden %c", char(c.unicode()))
                << u8("a") + c + u8("b") << here << EDGES;
        // Built with QChar because U+0000 would end a string passed to u8(). The three values are
        // both ends of the control range and one beside the first.
        for (char16_t c : {u'\0', u'\x01', u'\x1f'})
            QTest::addRow("control U+%04X", unsigned(c))
                << u8("a") + QChar(c) + u8("b") << here << EDGES;

        // What counts is the part before the first dot, in any case: "prn.tar.gz" is refused for
        // "prn". A check of the stem alone would miss it, because .gz is not an ending that gets
        // removed.
        for (const char* name :
             {"con", "Con.txt", "lpt9", "aux.mp3", "NUL", "prn.tar.gz", "com1", "Com9.backup"})
            QTest::addRow("reserved %s", name) << u8(name) << here << RESERVED;
        // Near misses: two digits, the digit 0, and longer words that merely begin with a reserved
        // one. They guard against a check by prefix.
        for (const char* name : {"com10", "console", "com0", "lpt0", "auxiliar", "nul_"})
            QTest::addRow("not reserved %s", name) << u8(name) << here << QString();

        // Length is counted in UTF-16 units, not in visible characters. This one takes two, so 178
        // letters plus it make 180 and pass, and 179 plus it make 181 and fail.
        const QString astral = u8("\U0001F3A4"); // two UTF-16 units
        QTest::newRow("180 units") << QString(180, u'a') << here << QString();
        QTest::newRow("181 units") << QString(181, u'a') << here << LONG;
        QTest::newRow("180 units, astral last") << QString(178, u'a') + astral << here << QString();
        QTest::newRow("181 units, astral last") << QString(179, u'a') + astral << here << LONG;
        // The field holds 185 units, but the limit applies to the stem of 180.
        QTest::newRow("ending not counted")
            << QString(180, u'a') + u8(".FLAC") << here << QString();

        QTest::newRow("missing folder") << u8("Podcast") << Folder::Missing << NO_FOLDER;
        QTest::newRow("folder is a file") << u8("Podcast") << Folder::File << NO_FOLDER;
        QTest::newRow("no folder") << u8("Podcast") << Folder::Empty << NO_FOLDER;

        // The first check that applies wins.
        QTest::newRow("reserved with trailing dot") << u8("con.") << here << EDGES;
        // The stem has 4 + 190 = 194 units, over the limit of 180, and begins with a reserved
        // part. The reserved name is the fault that gets reported.
        QTest::newRow("reserved and too long")
            << u8("con.") + QString(190, u'a') << here << RESERVED;
        QTest::newRow("too long, missing folder") << QString(181, u'a') << Folder::Missing << LONG;
        QTest::newRow("empty, missing folder") << u8("") << Folder::Missing << EMPTY;
        QTest::newRow("bad edge, missing folder") << u8(" nome") << Folder::Missing << EDGES;
    }

    // Starts from a valid state and then enters the row's texts, so the error has to come from
    // revalidation and not from the check made on opening. The label, the button,
    // destination_error() and destination() must then agree on the same result.
    void destination_checks() {
        QFETCH(QString, name);
        QFETCH(Folder, folder);
        QFETCH(QString, message);

        ExportDialog dialog(RATE, false);
        dialog.folder()->setText(scratch.path());
        dialog.filename()->setText(u8("valido"));
        QVERIFY(dialog.save_button()->isEnabled());
        // Both texts revalidate as they change.
        dialog.filename()->setText(name);
        // In rows with the existing folder this is the text already there, and QLineEdit reports
        // no change for it, so the new name alone has to trigger the check. In the rows with a
        // valid name and a bad folder, this change has to do it.
        dialog.folder()->setText(folder_of(folder));

        QCOMPARE(dialog.destination_error(), message);
        QCOMPARE(dialog.name_error()->text(), message);
        QCOMPARE(dialog.name_error()->isHidden(), message.isEmpty());
        QCOMPARE(dialog.save_button()->isEnabled(), message.isEmpty());
        // A valid row ends here, since the part below expects destination() to throw.
        if (message.isEmpty()) {
            QVERIFY(!dialog.destination().isEmpty());
            return;
        }
        // Caught by hand because the message is compared as well as the type. QFAIL is reached
        // only if nothing was thrown.
        try {
            (void)dialog.destination();
            QFAIL("destination() accepted an invalid destination");
        } catch (const ValidationError& error) {
            QCOMPARE(error.message(), message);
        }
    }

    // The path is folder, stem and the lower-case ending of the chosen format. A typed ending of
    // one of the three formats is replaced, while a foreign one belongs to the stem: "Podcast.ogg"
    // as MP3 gives "Podcast.ogg.mp3".
    void final_path_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("valid");

        QTest::newRow("WAV ending, MP3 chosen")
            << u8("Podcast.WAV") << u8("MP3") << u8("Podcast.mp3") << true;
        QTest::newRow("other ending kept")
            << u8("Podcast.ogg") << u8("MP3") << u8("Podcast.ogg.mp3") << true;
        QTest::newRow("WAV") << u8("Podcast.mp3") << u8("WAV") << u8("Podcast.wav") << true;
        QTest::newRow("FLAC") << u8("Entrevista.MP3") << u8("FLAC") << u8("Entrevista.flac")
                              << true;
        QTest::newRow("inner dots") << u8("a.b.wav") << u8("MP3") << u8("a.b.mp3") << true;
        QTest::newRow("accented name")
            << u8("Minha gravação") << u8("WAV") << u8("Minha gravação.wav") << true;
        // The path is shown while the name is refused.
        QTest::newRow("reserved") << u8("con") << u8("MP3") << u8("con.mp3") << false;
        // The space stays in the path shown, so the user sees the name as typed while it is
        // refused.
        QTest::newRow("trailing space") << u8("nome ") << u8("FLAC") << u8("nome .flac") << false;
    }

    void final_path() {
        QFETCH(QString, name);
        QFETCH(QString, format);
        QFETCH(QString, file);
        QFETCH(bool, valid);

        ExportDialog dialog(RATE, false);
        dialog.folder()->setText(scratch.path());
        dialog.filename()->setText(name);
        dialog.format()->setCurrentText(format); // the extension follows the format
        // destination() uses forward slashes on each platform. The label shows the same path with
        // native separators, hence the conversion in the comparison.
        const QString path = scratch.path() + u8("/") + file;
        QCOMPARE(dialog.file_summary()->text(),
                 u8("Arquivo final: ") + QDir::toNativeSeparators(path));
        if (valid)
            QCOMPARE(dialog.destination(), path);
        else
            QVERIFY_THROWS_EXCEPTION(ValidationError, (void)dialog.destination());
    }

    // The folder disappears without any change to the texts, so nothing makes the dialog validate
    // again. destination() must look at the disk when it is called and cannot rely on the last
    // result.
    void destination_after_folder_vanished() {
        QTemporaryDir gone;
        ExportDialog dialog(RATE, false);
        dialog.folder()->setText(gone.path());
        QVERIFY(dialog.save_button()->isEnabled());
        QVERIFY(gone.remove());
        try {
            (void)dialog.destination();
            QFAIL("destination() accepted a folder that is gone");
        } catch (const ValidationError& error) {
            QCOMPARE(error.message(), NO_FOLDER);
        }
    }

    void summary_data() {
        QTest::addColumn<bool>("host");
        QTest::addColumn<std::int64_t>("duration"); // frames at RATE
        QTest::addColumn<std::int64_t>("from");     // the selection; from == to: none
        QTest::addColumn<std::int64_t>("to");
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("bitrate");
        QTest::addColumn<QString>("text");

        const std::int64_t none = 0;
        QTest::newRow("3 min MP3 192k")
            << true << MINUTES_3 << none << none << 0 << u8("MP3") << 0 << u8("44100") << 0
            << u8("192k") << MP3 + u8("\nDuração: 3 min 00 s • aproximadamente 4,3 MB");
        QTest::newRow("MP3 ignores channels and rate")
            << true << MINUTES_3 << none << none << 0 << u8("MP3") << 1 << u8("96000") << 2
            << u8("192k") << MP3 + u8("\nDuração: 3 min 00 s • aproximadamente 4,3 MB");
        QTest::newRow("MP3 320k") << true << MINUTES_3 << none << none << 0 << u8("MP3") << 0
                                  << u8("44100") << 0 << u8("320k")
                                  << MP3 + u8("\nDuração: 3 min 00 s • aproximadamente 7,2 MB");
        // 128k is 16000 bytes a second: 2 bytes a frame at 8000 Hz.
        QTest::newRow("just under 1 MiB")
            << true << std::int64_t(524287) << none << none << 0 << u8("MP3") << 0 << u8("44100")
            << 0 << u8("128k") << MP3 + u8("\nDuração: 1 min 06 s • aproximadamente 1,0 MB");
        QTest::newRow("1 MiB") << true << std::int64_t(524288) << none << none << 0 << u8("MP3")
                               << 0 << u8("44100") << 0 << u8("128k")
                               << MP3 + u8("\nDuração: 1 min 06 s • aproximadamente 1,0 MB");
        // Decimal units, as the file manager shows them: just under a million bytes is in kB.
        QTest::newRow("just under 1 MB in kB")
            << true << std::int64_t(499968) << none << none << 0 << u8("MP3") << 0 << u8("44100")
            << 0 << u8("128k") << MP3 + u8("\nDuração: 1 min 02 s • aproximadamente 999,9 kB");
        QTest::newRow("what rounds to 1000 kB is 1 MB")
            << true << std::int64_t(499992) << none << none << 0 << u8("MP3") << 0 << u8("44100")
            << 0 << u8("128k") << MP3 + u8("\nDuração: 1 min 02 s • aproximadamente 1,0 MB");
        // The duration is counted at the project's rate, the size at the chosen one.
        QTest::newRow("WAV 16 bits stereo 44100")
            << true << 10 * std::int64_t(RATE) << none << none << 0 << u8("WAV") << 0 << u8("44100")
            << 1 << u8("192k") << WAV + u8("\nDuração: 10,0 s • aproximadamente 1,8 MB");
        QTest::newRow("WAV 24 bits mono 48000")
            << true << std::int64_t(RATE) << none << none << 0 << u8("WAV") << 1 << u8("48000") << 0
            << u8("192k") << WAV + u8("\nDuração: 1,0 s • aproximadamente 144,0 kB");
        QTest::newRow("WAV float stereo 96000")
            << true << 10 * std::int64_t(RATE) << none << none << 0 << u8("WAV") << 0 << u8("96000")
            << 2 << u8("192k") << WAV + u8("\nDuração: 10,0 s • aproximadamente 7,7 MB");
        QTest::newRow("FLAC has no estimate")
            << true << MINUTES_3 << none << none << 0 << u8("FLAC") << 0 << u8("44100") << 0
            << u8("192k") << FLAC + u8("\nDuração: 3 min 00 s");
        QTest::newRow("selection")
            << true << MINUTES_3 << std::int64_t(RATE) << std::int64_t(31 * RATE) << 1 << u8("MP3")
            << 0 << u8("44100") << 0 << u8("192k")
            << MP3 + u8("\nDuração: 30,0 s • aproximadamente 720,0 kB");
        QTest::newRow("whole recording despite a selection")
            << true << MINUTES_3 << std::int64_t(RATE) << std::int64_t(31 * RATE) << 0 << u8("MP3")
            << 0 << u8("44100") << 0 << u8("192k")
            << MP3 + u8("\nDuração: 3 min 00 s • aproximadamente 4,3 MB");
        QTest::newRow("empty project")
            << true << none << none << none << 0 << u8("WAV") << 0 << u8("44100") << 0 << u8("192k")
            << WAV + u8("\nDuração: 0,0 s • aproximadamente 0 bytes");
        QTest::newRow("no host: description only")
            << false << MINUTES_3 << none << none << 0 << u8("MP3") << 0 << u8("44100") << 0
            << u8("192k") << MP3;
    }

    void summary() {
        QFETCH(bool, host);
        QFETCH(std::int64_t, duration);
        QFETCH(std::int64_t, from);
        QFETCH(std::int64_t, to);
        QFETCH(int, scope);
        QFETCH(QString, format);
        QFETCH(int, channels);
        QFETCH(QString, rate);
        QFETCH(int, bits);
        QFETCH(QString, bitrate);
        QFETCH(QString, text);

        Host window(duration);
        window.bounds = {from, to};
        QWidget plain;
        // The flag for a selection is passed separately from the bounds the host reports. It is
        // derived from them here so that the two cannot disagree.
        ExportDialog dialog(RATE, to > from, host ? static_cast<QWidget*>(&window) : &plain,
                            host ? &window : nullptr);
        // The format first: every later choice has to bring the summary up to date itself.
        dialog.format()->setCurrentText(format);
        dialog.scope()->setCurrentIndex(scope);
        dialog.channels()->setCurrentIndex(channels);
        dialog.rate()->setCurrentText(rate);
        dialog.bits()->setCurrentIndex(bits);
        dialog.bitrate()->setCurrentText(bitrate);
        QCOMPARE(dialog.summary()->text(), text);
    }

    void opening_summary() {
        Host window(MINUTES_3);
        window.bounds = {0, 30 * RATE};
        ExportDialog dialog(RATE, true, &window, &window);
        QCOMPARE(dialog.summary()->text(),
                 MP3 + u8("\nDuração: 30,0 s • aproximadamente 720,0 kB"));
        dialog.scope()->setCurrentIndex(0);
        QCOMPARE(dialog.summary()->text(),
                 MP3 + u8("\nDuração: 3 min 00 s • aproximadamente 4,3 MB"));
    }

    void choices_follow_format_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("bits");
        QTest::addColumn<bool>("bitrate");

        QTest::newRow("WAV") << u8("WAV") << true << false;
        QTest::newRow("MP3") << u8("MP3") << false << true;
        QTest::newRow("FLAC") << u8("FLAC") << false << false;
    }

    // Sets a value while its own format is active, precision under WAV and bitrate under MP3, and
    // then moves to the row's format. This shows both which choices are enabled and that the
    // values outlast the change.
    void choices_follow_format() {
        QFETCH(QString, format);
        QFETCH(bool, bits);
        QFETCH(bool, bitrate);

        ExportDialog dialog(RATE, false);
        dialog.format()->setCurrentText(u8("WAV"));
        dialog.bits()->setCurrentIndex(1);
        dialog.format()->setCurrentText(u8("MP3"));
        dialog.bitrate()->setCurrentText(u8("320k"));
        dialog.format()->setCurrentText(format);
        QCOMPARE(dialog.bits()->isEnabled(), bits);
        QCOMPARE(dialog.bitrate()->isEnabled(), bitrate);
        // A disabled choice keeps its value.
        QCOMPARE(dialog.bits()->currentIndex(), 1);
        QCOMPARE(dialog.bitrate()->currentText(), u8("320k"));
    }

    // The index in the purpose list picks the format. The description expected is the bare one,
    // since the dialog has no host.
    void purpose_sets_format_data() {
        QTest::addColumn<int>("purpose");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("description");

        QTest::newRow("share") << 0 << u8("MP3") << MP3;
        QTest::newRow("high quality") << 1 << u8("WAV") << WAV;
        QTest::newRow("lossless") << 2 << u8("FLAC") << FLAC;
    }

    void purpose_sets_format() {
        QFETCH(int, purpose);
        QFETCH(QString, format);
        QFETCH(QString, description);

        ExportDialog dialog(RATE, false);
        QCOMPARE(dialog.format()->currentText(), u8("MP3"));
        // From another purpose, so that choosing the first one is a change as well.
        dialog.purpose()->setCurrentIndex(purpose == 1 ? 2 : 1);
        dialog.purpose()->setCurrentIndex(purpose);
        QCOMPARE(dialog.format()->currentText(), format);
        QCOMPARE(dialog.summary()->text(), description);
        // One way only.
        dialog.format()->setCurrentText(format == u8("WAV") ? u8("FLAC") : u8("WAV"));
        // The format just chosen belongs to another purpose, yet the purpose stays as it was. If
        // it followed the format, the two lists would drive each other.
        QCOMPARE(dialog.purpose()->currentIndex(), purpose);
    }

    // The project's rate is preselected when the list has it. Otherwise the choice is 44100, as
    // for a project at 22050.
    void initial_rate_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("current");

        QTest::newRow("22050 has no item") << 22050 << u8("44100");
        QTest::newRow("44100") << 44100 << u8("44100");
        QTest::newRow("48000") << 48000 << u8("48000");
        QTest::newRow("96000") << 96000 << u8("96000");
    }

    void initial_rate() {
        QFETCH(int, rate);
        QFETCH(QString, current);

        ExportDialog dialog(rate, false);
        QCOMPARE(dialog.rate()->currentText(), current);
        // The options take the rate from the list and not from the project, which matters where
        // the two differ.
        QCOMPARE(dialog.options().rate, current.toInt());
    }

    void initial_scope_data() {
        QTest::addColumn<bool>("selection");
        QTest::addColumn<int>("current");

        QTest::newRow("with a selection") << true << 1;
        QTest::newRow("without a selection") << false << 0;
    }

    void initial_scope() {
        QFETCH(bool, selection);
        QFETCH(int, current);

        ExportDialog dialog(RATE, selection);
        QCOMPARE(dialog.scope()->currentIndex(), current);
        // QComboBox has no getter for whether a single entry is enabled, so the flags are read
        // from its model. Entry 1, the selection, is enabled only if there is one. Entry 0, the
        // whole recording, can be chosen either way.
        const QAbstractItemModel* model = dialog.scope()->model();
        QCOMPARE(bool(model->flags(model->index(1, 0)) & Qt::ItemIsEnabled), selection);
        QVERIFY(model->flags(model->index(0, 0)) & Qt::ItemIsEnabled);
    }

    // A remembered folder is offered only if it still exists and is a folder. In the other cases
    // the dialog quietly starts from documents() and shows no error.
    void starting_folder_data() {
        QTest::addColumn<bool>("host");
        QTest::addColumn<Remembered>("remembered");
        QTest::addColumn<bool>("kept"); // the remembered folder is offered

        QTest::newRow("nothing remembered") << true << Remembered::Unset << false;
        QTest::newRow("remembered folder") << true << Remembered::Existing << true;
        QTest::newRow("remembered folder is gone") << true << Remembered::Missing << false;
        QTest::newRow("remembered path is a file") << true << Remembered::File << false;
        QTest::newRow("remembered empty text") << true << Remembered::Empty << false;
        // A valid folder is stored, but without a host the dialog has no settings to read it from.
        QTest::newRow("no host: not consulted") << false << Remembered::Existing << false;
    }

    void starting_folder() {
        QFETCH(bool, host);
        QFETCH(Remembered, remembered);
        QFETCH(bool, kept);

        // The settings are filled before the dialog is built, because the starting folder is
        // settled on opening.
        Host window;
        const QString key = QStringLiteral("export/directory");
        switch (remembered) {
        case Remembered::Unset:
            break;
        case Remembered::Existing:
            window.settings.setValue(key, folder_of(Folder::Existing));
            break;
        case Remembered::Missing:
            window.settings.setValue(key, folder_of(Folder::Missing));
            break;
        case Remembered::File:
            window.settings.setValue(key, folder_of(Folder::File));
            break;
        case Remembered::Empty:
            window.settings.setValue(key, QString());
            break;
        }
        QWidget plain;
        ExportDialog dialog(RATE, false, host ? static_cast<QWidget*>(&window) : &plain,
                            host ? &window : nullptr);
        QCOMPARE(dialog.folder()->text(), kept ? scratch.path() : documents());
        // Holds for the rejected folders too: the fallback has to be a place where one can save at
        // once.
        QVERIFY(dialog.save_button()->isEnabled());
        QCOMPARE(dialog.file_summary()->text(),
                 u8("Arquivo final: ") +
                     QDir::toNativeSeparators(dialog.folder()->text() + u8("/Minha gravação.mp3")));
    }

    void choose_folder_data() {
        QTest::addColumn<bool>("pick");

        QTest::newRow("picked") << true;
        QTest::newRow("cancelled") << false;
    }

    // Runs the real folder chooser. The two folders are different and both exist, so the text
    // afterwards shows which one was taken.
    void choose_folder() {
        QFETCH(bool, pick);

        const QString start = scratch.filePath(QStringLiteral("inicio"));
        const QString target = scratch.filePath(QStringLiteral("destino"));
        QVERIFY(QDir().mkpath(start));
        QVERIFY(QDir().mkpath(target));
        ExportDialog dialog(RATE, false);
        dialog.folder()->setText(start);
        dialog.filename()->setText(u8("Aula"));

        QString title;
        QString opened_in;
        test::ModalDriver driver;
        // Registered before choose_folder(), because that call returns only after the chooser has
        // been answered. The lambda writes to the locals by reference, and they are compared once
        // it is back.
        driver.then([&](QWidget* modal) {
            title = modal->windowTitle();
            auto* chooser = qobject_cast<QFileDialog*>(modal);
            // A failed QVERIFY leaves the lambda and not the test. The outer function goes on, and
            // `opened_in` is then still empty.
            QVERIFY(chooser);
            opened_in = chooser->directory().absolutePath();
            if (!pick) {
                chooser->reject();
                return;
            }
            chooser->setDirectory(target);
            // QFileDialog declares accept() protected while QDialog has it public. The call
            // through the base pointer is allowed and, being virtual, still runs the file dialog's
            // own version.
            static_cast<QDialog*>(chooser)->accept(); // what its "Choose" button does
        });
        dialog.choose_folder();
        QCOMPARE(driver.seen(), 1);
        QCOMPARE(title, u8("Onde salvar seu áudio?"));
        QCOMPARE(opened_in, start);
        // A cancelled chooser must leave the earlier folder in place and not clear it.
        const QString folder = pick ? target : start;
        QCOMPARE(dialog.folder()->text(), folder);
        // A picked folder revalidates: the final path moves with it.
        QCOMPARE(dialog.file_summary()->text(),
                 u8("Arquivo final: ") + QDir::toNativeSeparators(folder + u8("/Aula.mp3")));
    }

    // isHidden() is used because the dialog itself is not shown. It reports the state set by the
    // toggle, whatever the parent's visibility.
    void technical_section() {
        ExportDialog dialog(RATE, false);
        QVERIFY(!dialog.technical_toggle()->isChecked());
        QVERIFY(dialog.technical()->isHidden());
        dialog.technical_toggle()->setChecked(true);
        QVERIFY(!dialog.technical()->isHidden());
        dialog.technical_toggle()->setChecked(false);
        QVERIFY(dialog.technical()->isHidden());
    }

    void buttons_data() {
        QTest::addColumn<bool>("save");
        QTest::addColumn<int>("result");

        QTest::newRow("Salvar áudio") << true << int(QDialog::Accepted);
        QTest::newRow("Cancelar") << false << int(QDialog::Rejected);
    }

    void buttons() {
        QFETCH(bool, save);
        QFETCH(int, result);

        ExportDialog dialog(RATE, false);
        // Makes the destination valid together with the default name. click() does nothing on a
        // disabled button, so the saving row would otherwise fail.
        dialog.folder()->setText(scratch.path());
        // QDialog starts with result 0, which equals Rejected. Without another value first, the
        // cancel row would pass even if the button did nothing.
        dialog.setResult(-1);
        QPushButton* button = dialog.save_button();
        if (!save) {
            // The cancel button is reached through the button box, by its standard role, and its
            // text is checked because Qt's own label would depend on the translation loaded.
            const auto* box = dialog.findChild<QDialogButtonBox*>();
            QVERIFY(box);
            button = box->button(QDialogButtonBox::Cancel);
            QCOMPARE(button->text(), u8("Cancelar"));
        }
        QCOMPARE(dialog.save_button()->text(), u8("Salvar áudio"));
        button->click();
        QCOMPARE(dialog.result(), result);
    }

    void chapters_row_data() {
        QTest::addColumn<bool>("markers");
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<int>("chapters"); // in the options

        // Two markers give three chapters, because the stretch before the first marker becomes one
        // of its own.
        QTest::newRow("MP3 with markers") << true << u8("MP3") << true << true << 3;
        QTest::newRow("FLAC with markers") << true << u8("FLAC") << true << true << 3;
        // The tick stays on while the row is hidden, so the number in the options must depend on
        // the format as well as on the tick.
        QTest::newRow("WAV with markers") << true << u8("WAV") << false << true << 0;
        QTest::newRow("MP3 without markers") << false << u8("MP3") << true << false << 0;
        QTest::newRow("FLAC without markers") << false << u8("FLAC") << true << false << 0;
        QTest::newRow("WAV without markers") << false << u8("WAV") << false << false << 0;
    }

    // Ticked by default only when there are markers; shown for MP3 and FLAC, and usable only with
    // markers; the options carry the chapters only when it applies.
    void chapters_row() {
        QFETCH(bool, markers);
        QFETCH(QString, format);
        QFETCH(bool, shown);
        QFETCH(bool, ticked);
        QFETCH(int, chapters);
        Host host(MINUTES_3, u8("Aula de química"));
        if (markers)
            add_markers(host, {RATE * 10, RATE * 60});
        ExportDialog dialog(RATE, false, nullptr, &host);
        dialog.format()->setCurrentText(format);
        QCOMPARE(dialog.chapters()->text(),
                 markers ? u8("Capítulos (2 marcadores)") : u8("Capítulos (0 marcadores)"));
        QCOMPARE(dialog.chapters()->isChecked(), ticked);
        QCOMPARE(dialog.chapters()->isEnabled(), markers);
        QCOMPARE(!dialog.chapters()->isHidden(), shown);
        QCOMPARE(!dialog.cover_name()->parentWidget()->isHidden(), shown);
        const ExportOptions options = dialog.options();
        QCOMPARE(int(options.chapters.size()), chapters);
        if (chapters > 0) // before the first marker: the project's title
            QCOMPARE(options.chapters[0].title, u8("Aula de química"));
        if (!markers)
            return;
        dialog.chapters()->setChecked(false);
        QVERIFY(dialog.options().chapters.empty());
        // The choice survives a trip through WAV.
        dialog.format()->setCurrentText(u8("WAV"));
        dialog.format()->setCurrentText(u8("MP3"));
        QVERIFY(!dialog.chapters()->isChecked());
    }

    void simple_form_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QList<std::int64_t>>("markers"); // in seconds
        QTest::addColumn<bool>("selection");              // 10 s to 30 s, else all 3 minutes
        QTest::addColumn<QString>("chapters");            // the box's text; empty: not in view
        QTest::addColumn<bool>("cover");
        QTest::addColumn<bool>("note");    // "WAV não guarda capa nem capítulos"
        QTest::addColumn<bool>("warning"); // no chapter in the exported stretch

        const QList<std::int64_t> two{10, 60};
        QTest::newRow("MP3, two markers")
            << u8("MP3") << two << false << u8("Capítulos (2 marcadores)") << true << false
            << false;
        QTest::newRow("FLAC, one marker") << u8("FLAC") << QList<std::int64_t>{60} << false
                                          << u8("Capítulos (1 marcador)") << true << false << false;
        QTest::newRow("MP3, no marker") << u8("MP3") << QList<std::int64_t>{} << false
                                        << u8("Capítulos (0 marcadores)") << true << false << false;
        QTest::newRow("WAV, two markers")
            << u8("WAV") << two << false << QString() << false << true << false;
        QTest::newRow("MP3, a selection holding a marker")
            << u8("MP3") << two << true << u8("Capítulos (2 marcadores)") << true << false << false;
        QTest::newRow("MP3, a selection past every marker")
            << u8("MP3") << QList<std::int64_t>{60, 90} << true << u8("Capítulos (2 marcadores)")
            << true << false << true;
        QTest::newRow("FLAC, a selection past every marker")
            << u8("FLAC") << QList<std::int64_t>{60} << true << u8("Capítulos (1 marcador)") << true
            << false << true;
        QTest::newRow("WAV, a selection past every marker")
            << u8("WAV") << QList<std::int64_t>{60} << true << QString() << false << true << false;
    }

    // Chapters and cover are in view without the technical section, for the formats that keep
    // them; WAV says it keeps neither; chapters asked for where none would be written warn.
    void simple_form() {
        QFETCH(QString, format);
        QFETCH(QList<std::int64_t>, markers);
        QFETCH(bool, selection);
        QFETCH(QString, chapters);
        QFETCH(bool, cover);
        QFETCH(bool, note);
        QFETCH(bool, warning);
        Host host;
        QList<std::int64_t> frames;
        for (const std::int64_t second : markers)
            frames << second * RATE;
        add_markers(host, frames);
        host.bounds = {RATE * 10, RATE * 30};
        ExportDialog dialog(RATE, selection, nullptr, &host);
        dialog.format()->setCurrentText(format);
        QVERIFY(!dialog.technical_toggle()->isChecked());
        QCOMPARE(dialog.chapters()->isVisibleTo(&dialog), !chapters.isEmpty());
        if (!chapters.isEmpty())
            QCOMPARE(dialog.chapters()->text(), chapters);
        QCOMPARE(dialog.cover_preview()->isVisibleTo(&dialog), cover);
        QCOMPARE(dialog.choose_cover_button()->isVisibleTo(&dialog), cover);
        QCOMPARE(dialog.wav_note()->isVisibleTo(&dialog), note);
        QCOMPARE(dialog.wav_note()->text(), u8("WAV não guarda capa nem capítulos."));
        QCOMPARE(dialog.chapters_warning()->isVisibleTo(&dialog), warning);
        if (!warning)
            return;
        QVERIFY(dialog.options().chapters.empty());
        // Chapters not asked for need no warning; the whole recording has them.
        dialog.chapters()->setChecked(false);
        QVERIFY(!dialog.chapters_warning()->isVisibleTo(&dialog));
        dialog.chapters()->setChecked(true);
        QVERIFY(dialog.chapters_warning()->isVisibleTo(&dialog));
        dialog.scope()->setCurrentIndex(0);
        QVERIFY(!dialog.chapters_warning()->isVisibleTo(&dialog));
        QVERIFY(!dialog.options().chapters.empty());
    }

    // The title of the opening stretch is taken from the file's title field, then from the
    // project's title, then from a fixed word. Each expected entry is the start in milliseconds
    // followed by the title: frame 80000 at 8000 a second is 10000.
    void first_chapter_title_data() {
        QTest::addColumn<Title>("project_title");
        QTest::addColumn<QString>("file_title");
        QTest::addColumn<int>("scope");
        QTest::addColumn<QStringList>("chapters");
        const QStringList from_start{u8("Marcador 80000"), u8("Marcador 160000")};
        QTest::newRow("the file's title first")
            << Title(u8("Projeto")) << u8("Episódio 4") << 0
            << QStringList{u8("0 Episódio 4"), u8("10000 Marcador 80000"),
                           u8("20000 Marcador 160000")};
        // A title of nothing but spaces counts as none, so the project's title is used.
        QTest::newRow("else the project's")
            << Title(u8("Projeto")) << u8("  ") << 0
            << QStringList{u8("0 Projeto"), u8("10000 Marcador 80000"),
                           u8("20000 Marcador 160000")};
        QTest::newRow("else the start")
            << Title() << u8("") << 0
            << QStringList{u8("0 Início"), u8("10000 Marcador 80000"), u8("20000 Marcador 160000")};
        // Times count from the start of the selection. It begins at frame 80000, right on a
        // marker, so that marker takes time 0 and no opening stretch is added. The one at 160000
        // comes 80000 frames later, at 10000 ms.
        QTest::newRow("a selection from a marker")
            << Title() << u8("") << 1
            << QStringList{u8("0 Marcador 80000"), u8("10000 Marcador 160000")};
    }

    // What the first stretch is called when no marker starts it, and a selection's chapters.
    void first_chapter_title() {
        QFETCH(Title, project_title);
        QFETCH(QString, file_title);
        QFETCH(int, scope);
        QFETCH(QStringList, chapters);
        Host host(MINUTES_3, project_title);
        add_markers(host, {RATE * 10, RATE * 20});
        // From 10 s to 30 s. It is set in the rows with scope 0 as well, which shows that a
        // selection does not shift the times when the whole recording is exported.
        host.bounds = {RATE * 10, RATE * 30};
        ExportDialog dialog(RATE, true, nullptr, &host);
        dialog.scope()->setCurrentIndex(scope);
        dialog.title()->setText(file_title);
        // Start and title are joined into one text per chapter, so a single comparison covers
        // number, order, times and names, and a failure shows which entry differs.
        QStringList seen;
        for (const ExportChapter& c : dialog.options().chapters)
            seen << QString::number(c.start) + u8(" ") + c.title;
        QCOMPARE(seen, chapters);
    }

    void refused_cover_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format"); // empty: text, "broken": a cut PNG
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("message");
        const QString large = u8("A capa pode ter no máximo 3000 × 3000 pixels; esta tem %1 × "
                                 "%2. Escolha uma imagem menor.");
        QTest::newRow("wider than 3000")
            << u8("larga.png") << u8("PNG") << 3001 << 8 << large.arg(3001).arg(8);
        QTest::newRow("taller than 3000")
            << u8("alta.jpg") << u8("JPEG") << 8 << 3001 << large.arg(8).arg(3001);
        QTest::newRow("a BMP named .png")
            << u8("bitmap.png") << u8("BMP") << 8 << 8 << NOT_AN_IMAGE;
        QTest::newRow("text named .jpg") << u8("texto.jpg") << u8("") << 0 << 0 << NOT_AN_IMAGE;
        QTest::newRow("a cut PNG") << u8("cortada.png") << u8("broken") << 200 << 200 << DAMAGED;
    }

    // Refused with the reason under the row; the cover chosen before stays.
    void refused_cover() {
        QFETCH(QString, name);
        QFETCH(QString, format);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QString file = dir.filePath(name);
        if (format.isEmpty()) {
            QFile text(file);
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write("isto não é uma imagem");
        } else if (format == u8("broken")) {
            const QString whole = picture(dir, u8("inteira.png"), "PNG", width, height);
            QFile in(whole);
            QVERIFY(in.open(QIODevice::ReadOnly));
            const QByteArray bytes = in.readAll();
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(bytes.left(bytes.size() / 2));
        } else {
            file = picture(dir, name, format.toLatin1().constData(), width, height);
            QVERIFY(!file.isEmpty());
        }
        const QString good = picture(dir, u8("boa.png"), "PNG", 300, 300);
        Host host;
        ExportDialog dialog(RATE, false, nullptr, &host);
        QVERIFY(chosen(dialog, good));
        QVERIFY(dialog.cover_error()->isHidden());
        QVERIFY(!chosen(dialog, file));
        QCOMPARE(dialog.cover_error()->text(), message);
        QVERIFY(!dialog.cover_error()->isHidden());
        QCOMPARE(dialog.cover(), good);
        QCOMPARE(dialog.cover_name()->text(), u8("boa.png"));
        QCOMPARE(cover_of(dialog.options()), good);
    }

    // Chosen through the picture chooser, shown by its name, removed again; a WAV takes none.
    void choose_and_remove_cover() {
        QTemporaryDir dir;
        const QString file = picture(dir, u8("capa do episódio.jpg"), "JPEG", 3000, 3000);
        QVERIFY(!file.isEmpty());
        Host host;
        ExportDialog dialog(RATE, false, nullptr, &host);
        QCOMPARE(dialog.cover_name()->text(), u8("Nenhuma imagem"));
        QCOMPARE(dialog.choose_cover_button()->text(), u8("Escolher imagem…"));
        QCOMPARE(dialog.remove_cover_button()->text(), u8("Remover"));
        QVERIFY(!dialog.remove_cover_button()->isEnabled());

        QVERIFY(dialog.cover_preview()->pixmap().isNull());

        QString title;
        QString start;
        test::ModalDriver driver;
        driver.then([&](QWidget* modal) {
            title = modal->windowTitle();
            auto* chooser = qobject_cast<QFileDialog*>(modal);
            QVERIFY(chooser);
            start = chooser->directory().absolutePath();
            auto* edit = chooser->findChild<QLineEdit*>(u8("fileNameEdit"));
            QVERIFY(edit);
            edit->setText(file);
            static_cast<QDialog*>(chooser)->accept(); // what its "Open" button does
        });
        QSignalSpy checked(&dialog, &ExportDialog::cover_checked);
        dialog.choose_cover_button()->click();
        QCOMPARE(driver.seen(), 1);
        QVERIFY(checked.wait(60000));
        QCOMPARE(title, u8("Escolher a imagem da capa"));
        // Without a cover yet it starts among the pictures, not where the audio goes.
        QCOMPARE(start, QDir(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation))
                            .absolutePath());
        QCOMPARE(dialog.cover(), file);
        const QPixmap preview = dialog.cover_preview()->pixmap();
        QVERIFY(!preview.isNull());
        QVERIFY(preview.width() <= dialog.cover_preview()->width() * preview.devicePixelRatio());
        QCOMPARE(dialog.cover_name()->text(), u8("capa do episódio.jpg"));
        QVERIFY(dialog.remove_cover_button()->isEnabled());
        QCOMPARE(cover_of(dialog.options()), file);
        dialog.format()->setCurrentText(u8("WAV"));
        QCOMPARE(cover_of(dialog.options()), QString());
        dialog.format()->setCurrentText(u8("FLAC"));
        QCOMPARE(cover_of(dialog.options()), file);

        dialog.remove_cover_button()->click();
        QCOMPARE(dialog.cover(), QString());
        QVERIFY(dialog.cover_preview()->pixmap().isNull());
        QCOMPARE(dialog.cover_name()->text(), u8("Nenhuma imagem"));
        QVERIFY(!dialog.remove_cover_button()->isEnabled());
        QCOMPARE(cover_of(dialog.options()), QString());
    }

    // Each project keeps its own cover once an export is accepted; a cancelled dialog changes
    // nothing, and a remembered file that has gone is dropped.
    void cover_remembered_per_project() {
        QTemporaryDir dir;
        const QString first = picture(dir, u8("primeira.png"), "PNG", 100, 100);
        const QString second = picture(dir, u8("segunda.jpg"), "JPEG", 100, 100);
        Host a;
        Host b;
        // Without a memory of its checks, the host's dialog checks a remembered cover again.
        const auto opened = [](Host& host) {
            auto dialog = std::make_unique<ExportDialog>(RATE, false, nullptr, &host);
            settled(*dialog);
            return dialog;
        };
        {
            auto dialog = opened(a);
            QVERIFY(chosen(*dialog, first));
            dialog->accept();
        }
        {
            auto dialog = opened(b);
            QCOMPARE(dialog->cover(), QString());
            QVERIFY(chosen(*dialog, second));
            dialog->reject();
        }
        QCOMPARE(opened(a)->cover(), first);
        QCOMPARE(opened(b)->cover(), QString());
        {
            auto dialog = opened(b);
            QVERIFY(chosen(*dialog, second));
            dialog->accept();
        }
        QCOMPARE(opened(a)->cover(), first);
        QCOMPARE(opened(b)->cover(), second);
        {
            auto dialog = opened(a);
            dialog->remove_cover();
            dialog->accept();
        }
        QCOMPARE(opened(a)->cover(), QString());

        QVERIFY(QFile::remove(second));
        const auto dialog = opened(b);
        QCOMPARE(dialog->cover(), QString());
        QCOMPARE(dialog->cover_name()->text(), u8("Nenhuma imagem"));
        QVERIFY(!host_settings_have_cover(b));
    }

    // The check runs beside the window: held on its thread, it leaves the dialog answering, says
    // so and keeps "Salvar áudio" waiting; let go, the real check refuses a progressive JPEG whose
    // scans were repeated, the cover there was stays and the dialog can save again.
    void check_beside_the_window() {
        QTemporaryDir dir;
        const QString good = picture(dir, u8("boa.png"), "PNG", 64, 64);
        QImage image(500, 500, QImage::Format_RGB32);
        for (int y = 0; y < 500; ++y)
            for (int x = 0; x < 500; ++x)
                image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "JPEG");
        writer.setProgressiveScanWrite(true);
        QVERIFY(writer.write(image));
        const QString heavy = dir.filePath(u8("capa.jpg"));
        {
            QFile file(heavy);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(test::repeated_scans(buffer.data(), 60));
        }
        Host host;
        ExportDialog dialog(RATE, false, nullptr, &host);
        dialog.filename()->setText(u8("episodio"));
        dialog.folder()->setText(dir.path());
        QVERIFY(chosen(dialog, good));
        std::atomic<bool> release{false};
        std::atomic<QThread*> ran_on{nullptr};
        dialog.set_cover_check([&](const QString& file, const std::atomic<bool>& cancel) {
            ran_on = QThread::currentThread();
            while (!release.load() && !cancel.load())
                QThread::msleep(5);
            return check_cover(file, cancel);
        });
        QSignalSpy checked(&dialog, &ExportDialog::cover_checked);
        dialog.set_cover(heavy);
        QVERIFY(dialog.checking_cover());
        QCOMPARE(dialog.cover_name()->text(), u8("Conferindo a imagem…"));
        QVERIFY(!dialog.save_button()->isEnabled());
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(10);
        QTRY_VERIFY(ticks >= 5); // the window's events go on while the check is held
        QVERIFY(checked.isEmpty());
        QVERIFY(ran_on.load() != nullptr);
        QVERIFY(ran_on.load() != QThread::currentThread());
        release = true;
        QVERIFY(checked.wait(60000));
        QCOMPARE(checked.at(0).at(0).toBool(), false);
        QCOMPARE(dialog.cover_error()->text(), DAMAGED);
        QCOMPARE(dialog.cover(), good);
        QVERIFY(!dialog.checking_cover());
        QVERIFY(dialog.save_button()->isEnabled());
    }

    void reopened_without_decoding_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("unchanged") << u8("none");
        QTest::newRow("deleted") << u8("deleted");
        QTest::newRow("turned into a FIFO") << u8("fifo");
        QTest::newRow("swapped for a cut picture") << u8("cut");
    }

    // Opened again, the dialog shows the cover checked when it was chosen and hands its checked
    // bytes to the export: it neither decodes nor opens the file, whatever became of it.
    void reopened_without_decoding() {
        QFETCH(QString, change);
        QTemporaryDir dir;
        const QString file = picture(dir, u8("capa.jpg"), "JPEG", 400, 400);
        QFile original(file);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        original.close();
        Host host;
        host.keeps_covers = true;
        {
            ExportDialog dialog(RATE, false, nullptr, &host);
            QVERIFY(chosen(dialog, file));
            dialog.accept();
        }
        if (change != u8("none"))
            QVERIFY(QFile::remove(file));
        if (change == u8("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else if (change == u8("cut")) {
            QFile cut(file);
            QVERIFY(cut.open(QIODevice::WriteOnly));
            cut.write(bytes.left(bytes.size() / 2));
        }
        for (int opening = 0; opening < 2; ++opening) {
            ExportDialog dialog(RATE, false, nullptr, &host);
            QVERIFY(!dialog.checking_cover());
            QCOMPARE(dialog.cover(), file);
            QCOMPARE(dialog.cover_name()->text(), u8("capa.jpg"));
            const ExportOptions options = dialog.options();
            QVERIFY(options.cover);
            QCOMPARE(options.cover->bytes, bytes);
            QCOMPARE(options.cover->width, 400);
            dialog.reject();
        }
    }

    // The first columns are what is chosen in the dialog, the later ones what the options must
    // hold. Channel index 0 is stereo and 1 mono. Precision 0, 1 and 2 stand for 24 bits, 16 bits
    // and float. Loudness 0 gives no filter, 1 aims at -16 LUFS and 2 at -19.
    void options_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("channels_index");
        QTest::addColumn<QString>("rate_text");
        QTest::addColumn<int>("bits_index");
        QTest::addColumn<QString>("bitrate_text");
        QTest::addColumn<int>("loudness_index");
        QTest::addColumn<QString>("title_text");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QString>("bitrate");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("filter");

        QTest::newRow("defaults") << u8("MP3") << 0 << u8("44100") << 0 << u8("192k") << 0 << u8("")
                                  << 2 << 44100 << u8("pcm_s24le") << u8("192k") << u8("")
                                  << u8("");
        QTest::newRow("WAV 16 bits mono, -16 LUFS")
            << u8("WAV") << 1 << u8("96000") << 1 << u8("192k") << 1 << u8("Episódio 1") << 1
            << 96000 << u8("pcm_s16le") << u8("192k") << u8("Episódio 1")
            << u8("loudnorm=I=-16:TP=-1.5:LRA=11");
        QTest::newRow("WAV float, -19 LUFS")
            << u8("WAV") << 0 << u8("48000") << 2 << u8("128k") << 2 << u8("") << 2 << 48000
            << u8("pcm_f32le") << u8("128k") << u8("") << u8("loudnorm=I=-19:TP=-1.5:LRA=11");
        // Every field is filled whatever the format; the export uses what applies to it.
        QTest::newRow("MP3 keeps the WAV precision")
            << u8("MP3") << 1 << u8("48000") << 2 << u8("320k") << 1 << u8("Aula") << 1 << 48000
            << u8("pcm_f32le") << u8("320k") << u8("Aula") << u8("loudnorm=I=-16:TP=-1.5:LRA=11");
        // The codec still names a PCM format here. It comes from the precision list, which is
        // disabled for FLAC but keeps its value.
        QTest::newRow("FLAC") << u8("FLAC") << 0 << u8("96000") << 1 << u8("256k") << 2
                              << u8("Título") << 2 << 96000 << u8("pcm_s16le") << u8("256k")
                              << u8("Título") << u8("loudnorm=I=-19:TP=-1.5:LRA=11");
    }

    void options() {
        QFETCH(QString, format);
        QFETCH(int, channels_index);
        QFETCH(QString, rate_text);
        QFETCH(int, bits_index);
        QFETCH(QString, bitrate_text);
        QFETCH(int, loudness_index);
        QFETCH(QString, title_text);
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(QString, codec);
        QFETCH(QString, bitrate);
        QFETCH(QString, title);
        QFETCH(QString, filter);

        ExportDialog dialog(RATE, false);
        // The format comes first and may disable some of the lists below. They can still be set
        // from code, and the options must report their values all the same.
        dialog.format()->setCurrentText(format);
        dialog.channels()->setCurrentIndex(channels_index);
        dialog.rate()->setCurrentText(rate_text);
        dialog.bits()->setCurrentIndex(bits_index);
        dialog.bitrate()->setCurrentText(bitrate_text);
        dialog.loudness()->setCurrentIndex(loudness_index);
        dialog.title()->setText(title_text);
        const ExportOptions options = dialog.options();
        QCOMPARE(options.channels, channels);
        QCOMPARE(options.rate, rate);
        QCOMPARE(options.codec, codec);
        QCOMPARE(options.bitrate, bitrate);
        QCOMPARE(options.title, title);
        QCOMPARE(options.filter, filter);
    }
};

// The class with Q_OBJECT is defined in this .cpp and not in a header, so the output of moc has to
// be included here, after the class. Without it the test's meta-object would be missing at link
// time.
VESK_WINDOW_TEST_MAIN(ExportDialogTest)
#include "test_export_dialog.moc"
