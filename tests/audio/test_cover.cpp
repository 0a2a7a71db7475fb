// The cover of an export: read once without blocking, decoded whole within its limits, refused
// with the user's reason when it is no whole picture (a FIFO, a device, a cut or lying file, a
// decoding built to never end), and embedded by the real ffmpeg as the bytes that were checked,
// whatever happens to the user's file afterwards, with the FLAC picture's true figures.

#include "test_ffmpeg_fixtures.h"

#include "audio/cover.h"
#include "project/files.h"
#include "audio/render.h"
#include "support/u8.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <sys/stat.h>
#include <vector>

using namespace vesk;
using namespace vesk::test;

namespace {

constexpr int RATE = 48000;

// These texts repeat the user's messages word for word, and a refusal must start with the one its
// row names. A change of wording in the program has to be made here too.
const QString NOT_A_FILE =
    u8("A capa escolhida não é um arquivo de imagem; escolha uma imagem PNG ou JPEG.");
const QString NOT_AN_IMAGE = u8("A capa precisa ser uma imagem PNG ou JPEG.");
const QString TOO_BIG = u8("A imagem da capa tem mais de 10 MB. Escolha uma imagem menor.");
const QString DAMAGED =
    u8("A imagem da capa está incompleta ou danificada; escolha outra imagem PNG ou JPEG.");
const QString SLOW = u8("A imagem da capa demorou demais para abrir; salve-a de novo em um editor "
                        "de imagens ou escolha outra.");
const QString LARGE = u8("A capa pode ter no máximo 3000 × 3000 pixels; esta tem %1 × %2. Escolha "
                         "uma imagem menor.");

// A picture with detail everywhere, so that every part of the file carries data.
QImage drawing(int width, int height, QImage::Format format = QImage::Format_RGB32) {
    // The pixels are written through QRgb pointers, which fits only a 32-bit format, so the
    // picture is drawn as RGB32 and converted at the end. The pixel at x = 1, y = 0 gets red 7,
    // green 0 and blue 1.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x * 7 + y) % 256, (y * 5) % 256, (x ^ y) % 256);
    }
    return image.convertToFormat(format);
}

QByteArray encoded(const QImage& image, const char* format, bool progressive = false) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(90);
    // This matters for JPEG only; the PNG and BMP writers take no notice of it.
    writer.setProgressiveScanWrite(progressive);
    // A failed write only warns and returns what the buffer holds, so the failure shows up in the
    // checks of the test that asked for the picture.
    if (!writer.write(image))
        qWarning("%s", qPrintable(writer.errorString()));
    return buffer.data();
}

// A grayscale progressive JPEG whose last scan takes every AC coefficient at full precision, so
// that repeating it is no fault a decoder would see: only counting scans stops it.
QByteArray endless_scans(int side, int repeats) {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null pointer to start from, libjpeg allocates the output itself and sets the final
    // address and size when compression finishes. The caller must release it with free, which is
    // done below once the bytes are copied.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(side);
    c.image_height = JDIMENSION(side);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so that is set first. They also clear the
    // scan script, so the script is assigned only afterwards.
    jpeg_set_defaults(&c);
    // Progressive JPEG keeps the DC coefficient and the AC ones in separate scans. The first scan
    // takes coefficient 0 and the second takes 1 to 63, both with no bits held back for later
    // refinement.
    static const jpeg_scan_info script[2] = {{1, {0, 0, 0, 0}, 0, 0, 0, 0},
                                             {1, {0, 0, 0, 0}, 1, 63, 0, 0}};
    c.scan_info = script;
    c.num_scans = 2;
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(side));
    // Each jpeg_write_scanlines call advances next_scanline, which both ends the loop and varies
    // the rows.
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < side; ++x)
            row[std::size_t(x)] = JSAMPLE((x * 3 + int(c.next_scanline) * 7) % 256);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    // The last scan with the tables before it.
    const qsizetype end = bytes.lastIndexOf("\xff\xd9");
    // Inside compressed data a 0xff byte is followed by a stuffed zero, so these marker pairs do
    // not turn up there. Huffman tables (ff c4) belong to the last scan only if they come after
    // the start of the scan before it (ff da); then the copied piece begins at them.
    qsizetype last = bytes.lastIndexOf("\xff\xda", end);
    if (const qsizetype tables = bytes.lastIndexOf("\xff\xc4", last);
        tables > bytes.lastIndexOf("\xff\xda", last - 1))
        last = tables;
    // The copies go in before the single end marker. With 200 repeats the file holds 202 scans:
    // the 2 of the script and the copies of the second.
    return bytes.left(end) + bytes.mid(last, end - last).repeated(repeats) + QByteArray("\xff\xd9");
}

// `jpeg` with the size its frame header gives changed to `width` × `height`.
QByteArray jpeg_saying(QByteArray jpeg, int width, int height) {
    // A baseline frame starts with ff c0 and a progressive one with ff c2; a marker that is absent
    // is passed over.
    for (const char* frame : {"\xff\xc0", "\xff\xc2"}) {
        const qsizetype at = jpeg.indexOf(frame);
        if (at < 0)
            continue;
        // After the marker come two bytes of length and one of precision, so the height is at 5
        // and the width at 7, high byte first. 3000 is 0x0bb8 and is stored as 0b b8. The scan
        // data stays as it was and covers only the smaller picture.
        jpeg[at + 5] = char(height >> 8);
        jpeg[at + 6] = char(height);
        jpeg[at + 7] = char(width >> 8);
        jpeg[at + 8] = char(width);
    }
    return jpeg;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit, lowest bit first. Each byte is made
// unsigned before the xor, since a negative char would disturb the upper bits too. Empty input
// gives 0.
quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return ~crc;
}

// Writes the highest byte first: 3000 becomes 00 00 0b b8. The four bytes must already exist in
// the array.
void put_be32(QByteArray& bytes, qsizetype at, quint32 value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (24 - 8 * i));
}

// `png` with its header saying `width` × `height`, its checksum made right again.
QByteArray png_saying(QByteArray png, int width, int height) {
    // The header chunk follows the 8-byte signature: length at 8, type at 12, width at 16, height
    // at 20, five more bytes, checksum at 29. The checksum covers the type and 13 bytes of data,
    // 17 from offset 12, so it is computed after both sizes are in place. A stale one would get
    // the file refused for the checksum and not for its missing rows.
    put_be32(png, 16, quint32(width));
    put_be32(png, 20, quint32(height));
    put_be32(png, 29, crc32(png.mid(12, 17)));
    return png;
}

// The FLAC picture block of a file, as a reader of the file finds it.
struct FlacPicture {
    QString mime;
    quint32 width = 0;
    quint32 height = 0;
    quint32 depth = 0;
    // The number of palette entries, 0 for a picture without a palette.
    quint32 colors = 0;
    QByteArray data;
};

// Each byte goes through quint8 first, because a char of 0x80 or more may be negative and would
// fill the upper bits with ones.
quint32 be32(const QByteArray& bytes, qsizetype at) {
    return quint32(quint8(bytes[at])) << 24 | quint32(quint8(bytes[at + 1])) << 16 |
           quint32(quint8(bytes[at + 2])) << 8 | quint32(quint8(bytes[at + 3]));
}

// Walks the metadata blocks after the four-byte file mark and returns the first picture block.
// There is no value for a file that is not FLAC or whose last block is reached without a picture.
std::optional<FlacPicture> flac_picture(const QString& file) {
    const QByteArray bytes = FileSnapshot::of(file).bytes;
    if (!bytes.startsWith("fLaC"))
        return std::nullopt;
    qsizetype at = 4;
    while (at + 4 <= bytes.size()) {
        // A block header is one flag bit for the last block, seven bits of type and 24 bits of
        // length. The bytes 86 00 01 00 mean the last block, type 6 (a picture), 256 bytes long;
        // the mask below drops the first byte from the length.
        const int type = quint8(bytes[at]) & 0x7f;
        const bool last = quint8(bytes[at]) & 0x80;
        const qsizetype length = be32(bytes, at) & 0xffffff;
        if (type == 6) {
            FlacPicture picture;
            // Skips the block header and the four-byte picture type. The MIME text and the
            // description each carry their own length, so the fixed fields after them can only be
            // found by stepping over both.
            qsizetype field = at + 8;
            const qsizetype mime_length = be32(bytes, field);
            picture.mime = QString::fromLatin1(bytes.mid(field + 4, mime_length));
            field += 4 + mime_length;
            field += 4 + be32(bytes, field); // the description
            picture.width = be32(bytes, field);
            picture.height = be32(bytes, field + 4);
            picture.depth = be32(bytes, field + 8);
            picture.colors = be32(bytes, field + 12);
            picture.data = bytes.mid(field + 20, be32(bytes, field + 16));
            return picture;
        }
        if (last)
            break;
        // The length does not count the four bytes of the header itself.
        at += 4 + length;
    }
    return std::nullopt;
}

// The picture stream of `file` as it is stored, by ffmpeg.
QByteArray picture_of(const QString& file, const QString& scratch, const QString& suffix) {
    const QString out = scratch + QStringLiteral("/capa-lida.") + suffix;
    QProcess p;
    // The stream is copied and not encoded again, so the result can be compared byte for byte with
    // the picture that went in. A failure or timeout gives an empty array, which equals no real
    // picture.
    p.start(real_ffmpeg(), {u8("-v"), u8("error"), u8("-y"), u8("-i"), file, u8("-map"), u8("0:v"),
                            u8("-c"), u8("copy"), u8("-f"), u8("image2"), out});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QByteArray();
    return FileSnapshot::of(out).bytes;
}

// A cancel flag that stays false, for the calls that are meant to run to their end.
const std::atomic<bool> GO_ON{false};

} // namespace

class TestCover final : public QObject {
    Q_OBJECT

    Scratch scratch_;

private slots:
    // When a check fails here, Qt Test skips the test functions, so a machine without the needed
    // tools gives one clear message.
    void initTestCase() {
        const QString missing = scratch_.prepare_for_ffmpeg(true);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    // Qt Test runs this after each data row, so a file left behind is blamed on the row that left
    // it.
    void cleanup() { QCOMPARE(scratch_.take_leftovers(), QStringList()); }

    void refused_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("limit_ms"); // the decoding's time limit; 0: the usual one
        QTest::addColumn<QString>("message");
        QTest::newRow("past 10 MB") << "big" << 0 << TOO_BIG;
        QTest::newRow("text named .png") << "text" << 0 << NOT_AN_IMAGE;
        QTest::newRow("a GIF") << "gif" << 0 << NOT_AN_IMAGE;
        QTest::newRow("a BMP named .png") << "bmp" << 0 << NOT_AN_IMAGE;
        // The expected text stops at the colon because the comparison is by prefix; whatever
        // follows it in the message is left unchecked.
        QTest::newRow("missing") << "missing" << 0 << u8("A imagem da capa não foi encontrada: ");
        QTest::newRow("a FIFO") << "fifo" << 0 << NOT_A_FILE;
        QTest::newRow("a link to /dev/zero") << "zero" << 0 << NOT_A_FILE;
        QTest::newRow("a folder") << "folder" << 0 << NOT_A_FILE;
        // One pixel past the limit on one side only, so width and height are each shown to be
        // checked. The message reads 3001 × 8 here and 8 × 3001 in the next row.
        QTest::newRow("wider than 3000") << "wide" << 0 << LARGE.arg(3001).arg(8);
        QTest::newRow("taller than 3000") << "tall" << 0 << LARGE.arg(8).arg(3001);
        QTest::newRow("a truncated JPEG") << "cut jpeg" << 0 << DAMAGED;
        QTest::newRow("a truncated progressive JPEG") << "cut progressive" << 0 << DAMAGED;
        QTest::newRow("a 500 × 500 JPEG that says 3000 × 3000") << "lying jpeg" << 0 << DAMAGED;
        QTest::newRow("a truncated PNG") << "cut png" << 0 << DAMAGED;
        QTest::newRow("a 500 × 500 PNG that says 3000 × 3000") << "lying png" << 0 << DAMAGED;
        QTest::newRow("a progressive JPEG with its scans repeated")
            << "repeated scans" << 0 << DAMAGED;
        // At 64 × 64 pixels even 202 scans decode quickly, so the clock alone would hardly stop
        // this one. The user still gets the same text as for the time limit.
        QTest::newRow("more scans than any picture needs") << "endless scans" << 0 << SLOW;
        QTest::newRow("a JPEG past the time limit") << "jpeg" << 1 << SLOW;
        QTest::newRow("a PNG past the time limit") << "png" << 1 << SLOW;
    }

    // Refused with the user's reason, at once: nothing blocks on the file or decodes for ever.
    void refused() {
        QFETCH(QString, kind);
        QFETCH(int, limit_ms);
        QFETCH(QString, message);
        const QString folder = scratch_.fresh_folder();
        // The name ends in .png even in the rows that write a JPEG, so the kind of picture has to
        // be told from the bytes.
        const QString cover = folder + u8("/capa.png");
        const QImage big = drawing(500, 500);
        const QByteArray jpeg = encoded(big, "JPEG");
        const QByteArray progressive = encoded(big, "JPEG", true);
        const QByteArray png = encoded(big, "PNG");
        QByteArray bytes;
        // The file begins with a true PNG signature and is 10485768 bytes long, 8 more than 10 ×
        // 1024 × 1024, so its size is what gets it refused.
        if (kind == u8("big"))
            bytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(10 * 1024 * 1024, 'x');
        else if (kind == u8("text"))
            bytes = "isto não é uma imagem";
        else if (kind == u8("gif"))
            bytes = "GIF89a\x01\x00\x01\x00";
        else if (kind == u8("bmp"))
            bytes = encoded(drawing(8, 8), "BMP");
        else if (kind == u8("wide"))
            bytes = encoded(drawing(3001, 8), "PNG");
        else if (kind == u8("tall"))
            bytes = encoded(drawing(8, 3001), "JPEG");
        else if (kind == u8("cut jpeg"))
            bytes = jpeg.left(jpeg.size() / 2);
        else if (kind == u8("cut progressive"))
            bytes = progressive.left(progressive.size() * 3 / 4);
        else if (kind == u8("lying jpeg"))
            bytes = jpeg_saying(jpeg, 3000, 3000);
        else if (kind == u8("cut png"))
            bytes = png.left(png.size() / 2);
        else if (kind == u8("lying png"))
            bytes = png_saying(png, 3000, 3000);
        else if (kind == u8("repeated scans"))
            bytes = repeated_scans(progressive, 40);
        else if (kind == u8("endless scans"))
            bytes = endless_scans(64, 200);
        else if (kind == u8("jpeg"))
            bytes = encoded(drawing(1000, 1000), "JPEG", true);
        else if (kind == u8("png"))
            bytes = encoded(drawing(1000, 1000), "PNG");
        // Nobody writes to the FIFO, so an ordinary blocking open would wait for ever, and
        // /dev/zero has no end to read up to. The row for a missing file creates nothing at the
        // path.
        if (kind == u8("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(cover).constData(), 0600), 0);
        else if (kind == u8("zero"))
            QVERIFY(QFile::link(u8("/dev/zero"), cover));
        else if (kind == u8("folder"))
            QVERIFY(QDir().mkdir(cover));
        else if (kind != u8("missing"))
            write_file(cover, bytes);
        try {
            // A positive limit_ms is passed on as 0 ms, so the time is already up however fast the
            // machine is. The other rows get 15 seconds.
            check_cover(cover, GO_ON, std::chrono::milliseconds(limit_ms > 0 ? 0 : 15000));
            QFAIL("a refused cover was taken");
        } catch (const ValidationError& e) {
            QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
        }
    }

    void accepted_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("image_format"); // QImage::Format
        QTest::addColumn<bool>("progressive");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("colors");
        QTest::newRow("a JPEG") << "JPEG" << int(QImage::Format_RGB32) << false << 300 << 200 << 24
                                << 0;
        QTest::newRow("a progressive JPEG")
            << "JPEG" << int(QImage::Format_RGB32) << true << 200 << 300 << 24 << 0;
        QTest::newRow("a grey JPEG")
            << "JPEG" << int(QImage::Format_Grayscale8) << false << 64 << 64 << 8 << 0;
        QTest::newRow("a JPEG of 3000 × 3000")
            << "JPEG" << int(QImage::Format_RGB32) << false << 3000 << 3000 << 24 << 0;
        QTest::newRow("a PNG") << "PNG" << int(QImage::Format_RGB32) << false << 300 << 200 << 24
                               << 0;
        QTest::newRow("a PNG with alpha")
            << "PNG" << int(QImage::Format_ARGB32) << false << 30 << 20 << 32 << 0;
        // The depth counts the bits of a palette colour, 8 for each of red, green and blue, and
        // not those of the stored index. The palette has exactly two entries.
        QTest::newRow("a PNG with a palette")
            << "PNG" << int(QImage::Format_Indexed8) << false << 30 << 20 << 24 << 2;
    }

    // Taken whole, with its bytes as they are in the file and the figures a decoding found;
    // through a link too.
    void accepted() {
        QFETCH(QString, format);
        QFETCH(int, image_format);
        QFETCH(bool, progressive);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, depth);
        QFETCH(int, colors);
        QImage image = drawing(width, height);
        if (image_format == int(QImage::Format_Indexed8)) {
            // The palette is made by hand so that the number of colours is known. The table has to
            // be set before setPixel, which takes an index into it for this format, and the
            // checkerboard uses both entries.
            image = QImage(width, height, QImage::Format_Indexed8);
            image.setColorTable({qRgb(10, 20, 30), qRgb(200, 100, 0)});
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    image.setPixel(x, y, uint((x + y) % 2));
        } else {
            image = image.convertToFormat(QImage::Format(image_format));
        }
        const QByteArray bytes = encoded(image, format.toLatin1().constData(), progressive);
        const QString folder = scratch_.fresh_folder();
        // Neither this name nor the link's hints at the format.
        const QString file = folder + u8("/imagem.bin");
        write_file(file, bytes);
        const QString link = folder + u8("/capa");
        QVERIFY(QFile::link(file, link));
        const Cover cover = check_cover(link, GO_ON);
        // The path stays the one the user chose; the link is not replaced by its target.
        QCOMPARE(cover.path, link);
        QCOMPARE(cover.bytes, bytes);
        QCOMPARE(cover.png, format == u8("PNG"));
        QCOMPARE(cover.width, width);
        QCOMPARE(cover.height, height);
        QCOMPARE(cover.depth, depth);
        QCOMPARE(cover.colors, colors);
    }

    void cancelled() {
        const QString file = scratch_.fresh_folder() + u8("/capa.jpg");
        write_file(file, encoded(drawing(100, 100), "JPEG"));
        // The flag is set before the call and the picture is a good one, so cancelling is the only
        // thing that can end the check early.
        const std::atomic<bool> stop{true};
        QVERIFY_THROWS_EXCEPTION(Cancelled, check_cover(file, stop));
    }

    void changed_after_check_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("picture"); // "PNG" or "JPEG"
        QTest::addColumn<QString>("change");
        // Two formats, two kinds of picture and four changes make 16 rows. The row with no change
        // shows what the others must equal.
        for (const char* format : {"mp3", "flac"})
            for (const char* picture : {"JPEG", "PNG"})
                for (const char* change : {"deleted", "a FIFO", "another picture", "none"})
                    QTest::addRow("%s, %s, %s", format, picture, change)
                        << u8(format) << u8(picture) << u8(change);
    }

    // What goes into the file is what was checked: a cover deleted, turned into a FIFO or
    // swapped for another picture since changes nothing, and ffmpeg never opens the user's
    // path. The FLAC picture block carries the figures the decoding found.
    void changed_after_check() {
        QFETCH(QString, format);
        QFETCH(QString, picture);
        QFETCH(QString, change);
        const QString folder = scratch_.fresh_folder();
        Studio studio(folder);
        studio.add_clip(sine(RATE / 2, 2, 440, RATE, 0.3));
        const QString path = folder + u8("/capa");
        const QByteArray bytes = encoded(drawing(320, 240), picture.toLatin1().constData());
        write_file(path, bytes);
        ExportOptions options(2, RATE);
        options.cover = check_cover(path, GO_ON);
        // The check is over by now. The file is removed in every row, which also frees the name
        // for the FIFO; the "none" row then writes the same bytes anew.
        QVERIFY(QFile::remove(path));
        if (change == u8("a FIFO"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (change == u8("another picture"))
            write_file(path, encoded(drawing(16, 16), "PNG"));
        else if (change == u8("none"))
            write_file(path, bytes);

        const QString out = folder + u8("/episodio.") + format;
        // The spy has to exist before the export starts in order to record the ffmpeg runs it
        // makes.
        FfmpegSpy spy(folder);
        export_audio(studio.path, studio.state(), out, 0, RATE / 2, options, GO_ON, {});
        for (const QStringList& args : spy.runs())
            QVERIFY2(!args.contains(path), qPrintable(args.join(u' ')));
        QCOMPARE(picture_of(out, folder, picture == u8("PNG") ? u8("png") : u8("jpg")), bytes);
        if (format == u8("flac")) {
            // The block is read straight from the file, without ffmpeg, so the figures are those
            // actually stored. The swapped-in picture is 16 × 16, so a second read of the path
            // would show in the size as well as in the bytes.
            const std::optional<FlacPicture> block = flac_picture(out);
            QVERIFY(block);
            QCOMPARE(block->data, bytes);
            QCOMPARE(block->mime, picture == u8("PNG") ? u8("image/png") : u8("image/jpeg"));
            QCOMPARE(block->width, 320u);
            QCOMPARE(block->height, 240u);
            QCOMPARE(block->depth, 24u);
            QCOMPARE(block->colors, 0u);
        }
    }
};

QTEST_GUILESS_MAIN(TestCover)
#include "test_cover.moc"
