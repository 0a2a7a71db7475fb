/*
 * Reads a chosen cover picture into memory, proves it whole by decoding it to its end, and later
 * writes its figures into an exported FLAC. check_cover takes the bytes from read_cover, picks the
 * PNG or JPEG decoder by the first bytes, and hands the decoder's Stop to refuse_stop, which turns
 * it into an exception. Decoded pixels are thrown away; the original bytes and the figures found
 * are what the Cover carries. The decoders leave libpng and libjpeg by longjmp, so their state
 * lives in Png and Jpeg structs owned by the caller. set_flac_picture_figures runs on a finished
 * FLAC and needs a Cover that check_cover has filled.
 */
#include "audio/cover.h"

#include "project/errors.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

QString not_found(const QString& path) {
    return QStringLiteral("A imagem da capa não foi encontrada: %1").arg(path);
}
const char* const NOT_A_FILE =
    "A capa escolhida não é um arquivo de imagem; escolha uma imagem PNG ou JPEG.";
const char* const UNREADABLE =
    "Não foi possível ler a imagem da capa; confira se você tem permissão para abri-la.";
// The limit is spelled out in the text, so it has to change together with LARGEST_COVER.
const char* const TOO_BIG = "A imagem da capa tem mais de 10 MB. Escolha uma imagem menor.";
const char* const NOT_AN_IMAGE = "A capa precisa ser uma imagem PNG ou JPEG.";
const char* const DAMAGED =
    "A imagem da capa está incompleta ou danificada; escolha outra imagem PNG ou JPEG.";
const char* const SLOW = "A imagem da capa demorou demais para abrir; salve-a de novo em um "
                         "editor de imagens ou escolha outra.";
// A progressive JPEG needs about ten scans; past this many it is built to keep a decoder busy.
constexpr int MOST_SCANS = 100;

// The texts are UTF-8 literals, so they are converted as such to keep their accents. Callers count
// on this never returning: nothing follows it in their failing branches.
[[noreturn]] void refuse(const char* text) {
    throw ValidationError(QString::fromUtf8(text));
}

// The 3000 in the text repeats LARGEST_COVER_SIDE; only the picture's own size is filled in.
[[noreturn]] void refuse_size(int width, int height) {
    throw ValidationError(QStringLiteral("A capa pode ter no máximo 3000 × 3000 pixels; esta tem "
                                         "%1 × %2. Escolha uma imagem menor.")
                              .arg(width)
                              .arg(height));
}

// The file's bytes, read once. A FIFO, a device or a folder would block or never end, so only
// a regular file is opened, without waiting for a writer, and checked again once open.
QByteArray read_cover(const QString& path) {
    if (path.isEmpty())
        throw ValidationError(not_found(path));
#ifdef _WIN32
    const QFileInfo info(path);
    if (!info.exists())
        throw ValidationError(not_found(path));
    if (!info.isFile())
        refuse(NOT_A_FILE);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(UNREADABLE);
    // One byte more than allowed is asked for, so a file of exactly the limit can be told from a
    // larger one without reading the rest.
    const QByteArray bytes = file.read(LARGEST_COVER + 1);
    if (bytes.size() > LARGEST_COVER)
        refuse(TOO_BIG);
    return bytes;
#else
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted. A folder on the way
    // that may not be searched gives EACCES and the permission text; other failures are reported
    // as a file not found.
    if (::stat(name.constData(), &st) != 0) {
        if (errno == EACCES)
            refuse(UNREADABLE);
        throw ValidationError(not_found(path));
    }
    if (!S_ISREG(st.st_mode))
        refuse(NOT_A_FILE);
    // O_NONBLOCK keeps the opening from hanging if the path has become a FIFO since stat. O_NOCTTY
    // keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out
    // of programs started later.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw ValidationError(not_found(path));
        refuse(UNREADABLE);
    }
    // refuse() throws from several places below, so the descriptor is closed by a destructor
    // rather than before each exit.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Swapped between the look and the opening.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refuse(NOT_A_FILE);
    // Refuses a file already known to be too large before the buffer is allocated. The count after
    // the loop still decides, since the size may change meanwhile.
    if (st.st_size > LARGEST_COVER)
        refuse(TOO_BIG);
    // Holds 10485761 bytes: a file of 10485760 ends with one byte to spare and passes, while one
    // that fills the buffer is refused.
    QByteArray bytes(qsizetype(LARGEST_COVER + 1), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
        // A signal interrupted the read before any byte came; trying again loses nothing, as got
        // has not moved.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse(UNREADABLE);
        if (n == 0)
            break;
        got += n;
    }
    if (got > LARGEST_COVER) // it grew while read
        refuse(TOO_BIG);
    bytes.truncate(got);
    return bytes;
#endif
}

// Why a decoding stopped before its end.
enum class Stop { none, damaged, slow, cancelled, too_large };

// What a decoding needs to stop itself: the time it may take, the flag that cancels it.
struct Bounds {
    const std::atomic<bool>* cancel;
    Clock::time_point deadline;

    // Cancelling is looked at first, so a decoding that is both cancelled and late ends as
    // Cancelled and not with the text about slowness.
    Stop reached() const {
        if (cancel->load())
            return Stop::cancelled;
        return Clock::now() > deadline ? Stop::slow : Stop::none;
    }
};

// The JPEG decoding's state, out of the frame of the function that jumps back: nothing there
// holds a destructor or a value the jump would clobber.
struct Jpeg {
    jpeg_error_mgr errors; // first: libjpeg hands back a pointer to it
    jpeg_progress_mgr progress;
    jpeg_decompress_struct info;
    std::jmp_buf jump;
    Bounds bounds;
    Stop stop = Stop::none;
    int components = 0;
    int precision = 0;
};

// Works only while errors is the first member of Jpeg and info.err points to it: the address of
// the one is then the address of the other.
Jpeg& jpeg_of(j_common_ptr common) {
    return *reinterpret_cast<Jpeg*>(common->err);
}

// Lands in the setjmp of decode_jpeg, which must still be running. The reason is stored before the
// jump because the landing returns jpeg.stop.
[[noreturn]] void jpeg_stop(j_common_ptr common, Stop why) {
    Jpeg& jpeg = jpeg_of(common);
    jpeg.stop = why;
    std::longjmp(jpeg.jump, 1);
}

void jpeg_failed(j_common_ptr common) {
    jpeg_stop(common, Stop::damaged);
}

// A warning is data that ran out (the rest of the picture would be grey), data past a marker or
// a scan out of order: all of them a picture that is not whole.
void jpeg_message(j_common_ptr common, int level) {
    // libjpeg gives warnings a negative level; trace messages, at zero or above, are dropped
    // without output.
    if (level < 0)
        jpeg_stop(common, Stop::damaged);
}

// libjpeg calls this during the decoding, which makes it the place where a long job notices
// cancelling, the deadline or too many scans. Scan 100 still passes; scan 101 stops it as slow.
void jpeg_progress(j_common_ptr common) {
    const auto* info = reinterpret_cast<j_decompress_ptr>(common);
    if (info->input_scan_number > MOST_SCANS)
        jpeg_stop(common, Stop::slow);
    if (const Stop why = jpeg_of(common).bounds.reached(); why != Stop::none)
        jpeg_stop(common, why);
}

Stop decode_jpeg(const QByteArray& bytes, Jpeg& jpeg, int& width, int& height) {
    jpeg_decompress_struct& info = jpeg.info;
    // jpeg_std_error fills in the whole table, so the program's own handlers have to be set after
    // it. Both come before setjmp and the first libjpeg call that may fail.
    info.err = jpeg_std_error(&jpeg.errors);
    jpeg.errors.error_exit = jpeg_failed;
    jpeg.errors.emit_message = jpeg_message;
    jpeg.progress.progress_monitor = jpeg_progress;
    // Returns 0 when first passed and 1 when jpeg_stop jumps back. Everything libjpeg allocated
    // hangs from info, so destroying that frees it from whatever step failed.
    if (setjmp(jpeg.jump)) {
        jpeg_destroy_decompress(&info);
        return jpeg.stop;
    }
    jpeg_create_decompress(&info);
    // jpeg_create_decompress clears the struct except for its error manager, so the progress
    // monitor can only be attached after it.
    info.progress = &jpeg.progress;
    // libjpeg reads straight from this memory without copying, so bytes must stay unchanged until
    // the decoding ends.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    width = int(info.image_width);
    height = int(info.image_height);
    jpeg.components = info.num_components;
    jpeg.precision = info.data_precision;
    // Checked with only the header read, before jpeg_start_decompress allocates working memory for
    // the picture. A side of exactly 3000 passes.
    if (width > LARGEST_COVER_SIDE || height > LARGEST_COVER_SIDE) {
        jpeg_destroy_decompress(&info);
        return Stop::too_large;
    }
    jpeg_start_decompress(&info);
    // A single row, overwritten by each read, is enough because the pixels are not kept. It
    // belongs to the image pool and is freed with it, also after a jump.
    JSAMPARRAY row =
        (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                  info.output_width * JDIMENSION(info.output_components), 1);
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, row, 1);
    // Reads on to the end marker: a file cut after the last row still lacks it.
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return Stop::none;
}

// row and info are members, not locals of decode_png, because the code after a longjmp must see
// their current values: a local changed since setjmp would be indeterminate there.
struct Png {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep row = nullptr;
    const QByteArray* bytes = nullptr;
    std::size_t at = 0;
    Bounds bounds;
    Stop stop = Stop::none;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int palette = 0;
};

[[noreturn]] void png_stop(png_structp png, Stop why) {
    auto* state = static_cast<Png*>(png_get_error_ptr(png));
    // The first reason is kept, so a later error cannot turn a cancelled or slow decoding into a
    // damaged one.
    if (state->stop == Stop::none)
        state->stop = why;
    png_longjmp(png, 1);
}

// libpng requires its error handler not to return; png_stop jumps back to decode_png instead.
void png_failed(png_structp png, png_const_charp) {
    png_stop(png, Stop::damaged);
}

// Ancillary chunks often carry small faults (a colour profile libpng dislikes): the picture is
// whole all the same. What breaks it is an error.
void png_warned(png_structp, png_const_charp) {}

// libpng gets its input only through here, so this is also where cancelling and the deadline are
// noticed. at never passes the size of the bytes, which keeps the subtraction below from wrapping,
// and comparing with what is left avoids an overflowing sum.
void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
    auto* state = static_cast<Png*>(png_get_io_ptr(png));
    if (const Stop why = state->bounds.reached(); why != Stop::none)
        png_stop(png, why);
    const auto size = std::size_t(state->bytes->size());
    if (length > size - state->at) // a file that ends before its end chunk
        png_stop(png, Stop::damaged);
    std::memcpy(out, state->bytes->constData() + state->at, length);
    state->at += length;
}

Stop decode_png(Png& state) {
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_failed, png_warned);
    if (!state.png)
        throw std::bad_alloc();
    // Must be set before the next libpng call that can fail. The landing frees only what was
    // already made: row and info are still null if the failure came before them.
    if (setjmp(png_jmpbuf(state.png))) {
        if (state.row)
            png_free(state.png, state.row);
        png_destroy_read_struct(&state.png, state.info ? &state.info : nullptr, nullptr);
        return state.stop == Stop::none ? Stop::damaged : state.stop;
    }
    state.info = png_create_info_struct(state.png);
    if (!state.info)
        png_stop(state.png, Stop::damaged);
    png_set_read_fn(state.png, &state, png_read_bytes);
    png_read_info(state.png, state.info);
    int interlace = 0;
    png_get_IHDR(state.png, state.info, &state.width, &state.height, &state.bit_depth,
                 &state.color_type, &interlace, nullptr, nullptr);
    // Compared as unsigned, before any conversion to int, and before the row buffer is allocated
    // from the width.
    if (state.width > png_uint_32(LARGEST_COVER_SIDE) ||
        state.height > png_uint_32(LARGEST_COVER_SIDE)) {
        png_destroy_read_struct(&state.png, &state.info, nullptr);
        return Stop::too_large;
    }
    png_colorp colors = nullptr;
    if (png_get_PLTE(state.png, state.info, &colors, &state.palette) == 0)
        state.palette = 0;
    // Gives 7 passes for an interlaced picture and 1 otherwise. It has to precede
    // png_read_update_info, after which png_get_rowbytes tells the final row size.
    const int passes = png_set_interlace_handling(state.png);
    png_read_update_info(state.png, state.info);
    state.row =
        static_cast<png_bytep>(png_malloc(state.png, png_get_rowbytes(state.png, state.info)));
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < state.height; ++y)
            png_read_row(state.png, state.row, nullptr);
    // The data after the rows and the end chunk: a file cut there is not whole either.
    png_read_end(state.png, nullptr);
    // The row goes back through png_free while the read struct still exists, and the pointer is
    // cleared so that a landing could not free it twice.
    png_free(state.png, state.row);
    state.row = nullptr;
    png_destroy_read_struct(&state.png, &state.info, nullptr);
    return Stop::none;
}

// Runs after the decoder has returned and released its memory, so no C++ exception has to pass
// through the C libraries' frames. The cases need no break: each returns or throws.
void refuse_stop(Stop stop, int width, int height) {
    switch (stop) {
    case Stop::none:
        return;
    case Stop::damaged:
        refuse(DAMAGED);
    case Stop::slow:
        refuse(SLOW);
    case Stop::cancelled:
        throw Cancelled();
    case Stop::too_large:
        refuse_size(width, height);
    }
}

// Widening each byte before its shift keeps a high first byte from overflowing int. The bytes 00
// 00 0B B8 give 11 * 256 + 184 = 3000.
quint32 be32(const uchar* p) {
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

void put_be32(uchar* p, quint32 value) {
    p[0] = uchar(value >> 24);
    p[1] = uchar(value >> 16);
    p[2] = uchar(value >> 8);
    p[3] = uchar(value);
}

} // namespace

Cover check_cover(const QString& path, const std::atomic<bool>& cancel,
                  std::chrono::milliseconds limit) {
    // The deadline is fixed before the file is read, so time spent on a slow disk counts against
    // the limit too.
    const Bounds bounds{&cancel, Clock::now() + limit};
    Cover cover;
    cover.path = path;
    cover.bytes = read_cover(path);
    if (cancel.load())
        throw Cancelled();
    // The content decides, not the file's suffix. An empty file matches neither signature and is
    // refused as not being an image.
    if (cover.bytes.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8))) {
        Png state;
        state.bytes = &cover.bytes;
        state.bounds = bounds;
        const Stop stop = decode_png(state);
        refuse_stop(stop, int(state.width), int(state.height));
        cover.png = true;
        cover.width = int(state.width);
        cover.height = int(state.height);
        // As a FLAC picture block counts them: a palette's entries are 8-bit colours.
        const int channels = state.color_type == PNG_COLOR_TYPE_RGB          ? 3
                             : state.color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                             : state.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                             : 1;
        // An 8-bit RGBA picture gives 8 * 4 = 32 and a 16-bit grey one 16 * 1 = 16. A palette
        // picture gives 24 even when its indexes take fewer bits.
        cover.depth = state.color_type == PNG_COLOR_TYPE_PALETTE ? 24 : state.bit_depth * channels;
        // A true-colour PNG may carry a suggested palette as well, so the count is used only when
        // the pixels are indexes into it.
        cover.colors = state.color_type == PNG_COLOR_TYPE_PALETTE ? state.palette : 0;
    } else if (cover.bytes.startsWith("\xff\xd8\xff")) {
        Jpeg jpeg;
        jpeg.bounds = bounds;
        int width = 0;
        int height = 0;
        const Stop stop = decode_jpeg(cover.bytes, jpeg, width, height);
        refuse_stop(stop, width, height);
        cover.width = width;
        cover.height = height;
        // Three components of 8 bits give 24, a grey picture 8. png and colors keep their defaults
        // of false and 0.
        cover.depth = jpeg.components * jpeg.precision;
    } else {
        refuse(NOT_AN_IMAGE);
    }
    return cover;
}

// Walks the metadata blocks from the one after the marker to the first picture block and
// overwrites 16 bytes there. Nothing changes length, so the block sizes and the audio's position
// stay valid.
void set_flac_picture_figures(const QString& file, const Cover& cover) {
    QFile flac(file);
    if (!flac.open(QIODevice::ReadWrite))
        throw Error(
            QStringLiteral("Não foi possível abrir o FLAC exportado: %1").arg(flac.errorString()));
    if (flac.read(4) != "fLaC")
        throw Error(QStringLiteral("O FLAC exportado não começa como um FLAC."));
    qint64 at = 4;
    for (;;) {
        flac.seek(at);
        const QByteArray header = flac.read(4);
        if (header.size() < 4)
            break;
        const auto* h = reinterpret_cast<const uchar*>(header.constData());
        // The top bit of the first byte marks the last metadata block and the other seven hold its
        // type: 0x86 is a final picture block. The 24-bit length leaves out these four header
        // bytes.
        const bool last = (h[0] & 0x80) != 0;
        const int type = h[0] & 0x7f;
        const qint64 length = qint64(h[1]) << 16 | qint64(h[2]) << 8 | qint64(h[3]);
        if (type == 6) {
            // Type, then the MIME type and the description, each after its length.
            qint64 field = at + 4 + 4;
            for (int text = 0; text < 2; ++text) {
                flac.seek(field);
                const QByteArray size = flac.read(4);
                if (size.size() < 4)
                    break;
                // For a block at 42 holding "image/png" and an empty description, field starts at
                // 50, moves to 50 + 4 + 9 = 63, then to 67, where the width begins.
                field += 4 + qint64(be32(reinterpret_cast<const uchar*>(size.constData())));
            }
            // Figures that would reach past the block's own length are not written; leaving the
            // loop ends in the error at the bottom.
            if (field + 16 > at + 4 + length)
                break;
            uchar figures[16];
            put_be32(figures, quint32(cover.width));
            put_be32(figures + 4, quint32(cover.height));
            put_be32(figures + 8, quint32(cover.depth));
            put_be32(figures + 12, quint32(cover.colors));
            if (!flac.seek(field) ||
                flac.write(reinterpret_cast<const char*>(figures), sizeof figures) != 16)
                throw Error(QStringLiteral("Não foi possível gravar a capa do FLAC exportado: %1")
                                .arg(flac.errorString()));
            return;
        }
        // After the last metadata block comes audio, which must not be read as block headers.
        if (last)
            break;
        at += 4 + length;
    }
    throw Error(QStringLiteral("O FLAC exportado não tem o bloco da capa."));
}

} // namespace vesk
