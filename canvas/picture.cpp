#include "canvas/picture.h"

#include "canvas/formats/fileio.h"
#include "canvas/formats/pixelstore.h"
#include "core/error.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <vips/vips8>

#include <turbojpeg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace lq::canvas {

namespace {

Error refusal(int number, const QString &text)
{
    return Error(number, text);
}

QString vipsMessage(const vips::VError &e)
{
    QString text = QString::fromUtf8(e.what()).trimmed();
    vips_error_clear();
    // vips prefixes each line with the operation's name; the first line is the useful one.
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    if (newline > 0)
        text.truncate(newline);
    return text;
}

// Any decoded image as 8-bit sRGB with 3 bands, or 4 when it carries alpha.
vips::VImage toRgb8(vips::VImage image)
{
    try {
        if (image.format() != VIPS_FORMAT_UCHAR
            || image.interpretation() != VIPS_INTERPRETATION_sRGB)
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    } catch (const vips::VError &) {
        // Interpretations colourspace does not know (multiband, matrix): take the bands as
        // they are, clipped to 8 bits.
        vips_error_clear();
        if (image.format() != VIPS_FORMAT_UCHAR)
            image = image.cast(VIPS_FORMAT_UCHAR);
        if (image.bands() < 3) {
            vips::VImage grey = image.extract_band(0);
            vips::VImage rgb = grey.bandjoin(grey).bandjoin(grey);
            image = image.bands() == 2 ? rgb.bandjoin(image.extract_band(1)) : rgb;
        }
    }
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() > 4)
        image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    return image;
}

// A plain colour JPEG decoded by libjpeg-turbo straight into the raster: the same decoder
// and settings vips uses (accurate DCT, smooth upsampling), without its pipeline, which
// costs about half as much again as the decoding itself. Anything out of the ordinary (a
// warning, grey or CMYK data) answers a null raster and is left to vips, so what is
// accepted or refused stays vips' decision.
// Data missing from a JPEG is filled with grey by the decoder, which only warns: such a
// picture is refused, not opened as if whole. Lesser warnings are left to vips to judge.
void refuseIfCutShort(tjhandle decoder, const QString &name)
{
    const QString why = QString::fromUtf8(tjGetErrorStr2(decoder));
    if (why.contains(QLatin1String("premature end"), Qt::CaseInsensitive))
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral(
                        "Cannot open %1: the picture is damaged: part of its data is missing (%2).")
                        .arg(name, why));
}

Raster decodePlainJpeg(const formats::InputFile &file, const vips::VImage &header)
{
    QByteArray jpeg(qsizetype(file.size()), Qt::Uninitialized);
    if (file.readSome(0, jpeg.data(), size_t(jpeg.size())) != size_t(jpeg.size()))
        return {}; // it changed meanwhile: vips gives the reason
    const auto *bytes = reinterpret_cast<const unsigned char *>(jpeg.constData());
    const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (!decoder
        || tjDecompressHeader3(decoder.get(), bytes, jpeg.size(), &width, &height, &subsampling,
                               &colourspace)
            != 0
        || width != header.width() || height != header.height())
        return {};
    if (header.bands() != 3 || header.interpretation() != VIPS_INTERPRETATION_sRGB
        || header.format() != VIPS_FORMAT_UCHAR || colourspace == TJCS_CMYK
        || colourspace == TJCS_YCCK || colourspace == TJCS_GRAY) {
        // Left to vips; first read through at an eighth of the size, which still takes in
        // every byte of the data, to see that none is missing.
        const int pixelFormat = colourspace == TJCS_GRAY           ? TJPF_GRAY
            : colourspace == TJCS_CMYK || colourspace == TJCS_YCCK ? TJPF_CMYK
                                                                   : TJPF_RGB;
        const int smallWidth = (width + 7) / 8, smallHeight = (height + 7) / 8;
        std::vector<unsigned char> small(size_t(smallWidth) * size_t(smallHeight)
                                         * size_t(tjPixelSize[pixelFormat]));
        if (tjDecompress2(decoder.get(), bytes, jpeg.size(), small.data(), smallWidth, 0,
                          smallHeight, pixelFormat, 0)
            != 0)
            refuseIfCutShort(decoder.get(), file.name());
        return {};
    }
    std::shared_ptr<uint8_t[]> pixels
        = formats::PixelStore::instance().allocate(size_t(width) * size_t(height) * 3);
    if (tjDecompress2(decoder.get(), bytes, jpeg.size(), pixels.get(), width, 0, height, TJPF_RGB,
                      0)
        != 0) {
        refuseIfCutShort(decoder.get(), file.name());
        return {};
    }
    const uint8_t *data = pixels.get();
    return Raster::wrap(width, height, 3, data, std::move(pixels));
}

// The picture formats the host opens, told by their first bytes whatever the file is named:
// the name of the vips loader, "bmp" for Qt's reader, or nothing.
const char *loaderFor(const QByteArray &head)
{
    auto at = [&](qsizetype offset, const char *magic) {
        return head.mid(offset, qsizetype(std::strlen(magic))) == QByteArray(magic);
    };
    if (at(0, "\xff\xd8\xff"))
        return "jpegload_source";
    if (at(0, "\x89PNG\r\n\x1a\n"))
        return "pngload_source";
    if (head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4))
        || head.startsWith(QByteArray("II+\0", 4)) || head.startsWith(QByteArray("MM\0+", 4)))
        return "tiffload_source";
    if (at(0, "GIF87a") || at(0, "GIF89a"))
        return "gifload_source";
    if (at(0, "RIFF") && at(8, "WEBP"))
        return "webpload_source";
    if (at(4, "ftyp")) {
        static const char *const brands[]
            = {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif", "avis"};
        for (const char *brand : brands)
            if (at(8, brand))
                return "heifload_source";
    }
    if (at(0, "BM") && head.size() >= 26)
        return "bmp";
    return nullptr;
}

struct SourceState
{
    std::shared_ptr<const formats::InputFile> file;
    uint64_t position = 0;
};

gint64 readSource(VipsSourceCustom *, void *buffer, gint64 length, void *user)
{
    auto *state = static_cast<SourceState *>(user);
    try {
        const size_t got = state->file->readSome(state->position, buffer, size_t(length));
        state->position += got;
        return gint64(got);
    } catch (const Error &) {
        return -1;
    }
}

gint64 seekSource(VipsSourceCustom *, gint64 offset, int whence, void *user)
{
    auto *state = static_cast<SourceState *>(user);
    const gint64 base = whence == SEEK_SET ? 0
        : whence == SEEK_CUR               ? gint64(state->position)
                                           : gint64(state->file->size());
    if (base + offset < 0)
        return -1;
    state->position = uint64_t(base + offset);
    return gint64(state->position);
}

// A vips source reading the open file with pread: never mapped, so a file truncated while
// it is decoded fails the decoding instead of faulting the host.
vips::VSource sourceOver(std::shared_ptr<const formats::InputFile> file)
{
    VipsSourceCustom *custom = vips_source_custom_new();
    auto *state = new SourceState{std::move(file)};
    g_object_set_data_full(G_OBJECT(custom), "lq-state", state,
                           [](gpointer p) { delete static_cast<SourceState *>(p); });
    g_signal_connect(custom, "read", G_CALLBACK(readSource), state);
    g_signal_connect(custom, "seek", G_CALLBACK(seekSource), state);
    return vips::VSource(VIPS_SOURCE(custom));
}

// A vips target writing to the save's file, which keeps the first failure: vips does not
// report every failed write (a TIFF to a full disk came back as a success).
struct TargetState
{
    int fd = -1;
    int failed = 0;
};

gint64 writeTarget(VipsTargetCustom *, const void *data, gint64 length, void *user)
{
    auto *state = static_cast<TargetState *>(user);
    const auto *p = static_cast<const char *>(data);
    gint64 left = length;
    while (left > 0) {
        const ssize_t n = ::write(state->fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!state->failed)
                state->failed = n < 0 ? errno : ENOSPC;
            return -1;
        }
        p += n;
        left -= n;
    }
    return length;
}

gint64 readTarget(VipsTargetCustom *, void *buffer, gint64 length, void *user)
{
    auto *state = static_cast<TargetState *>(user);
    for (;;) {
        const ssize_t n = ::read(state->fd, buffer, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

gint64 seekTarget(VipsTargetCustom *, gint64 offset, int whence, void *user)
{
    return ::lseek(static_cast<TargetState *>(user)->fd, off_t(offset), whence);
}

vips::VTarget targetOver(TargetState *state)
{
    VipsTargetCustom *custom = vips_target_custom_new();
    g_signal_connect(custom, "write", G_CALLBACK(writeTarget), state);
    g_signal_connect(custom, "read", G_CALLBACK(readTarget), state);
    g_signal_connect(custom, "seek", G_CALLBACK(seekTarget), state);
    return vips::VTarget(VIPS_TARGET(custom));
}

// BMP, which vips reads only through a loader we do not trust with files from outside.
Raster loadBmp(const formats::InputFile &file)
{
    formats::PixelStore::instance().checkFits(file.size(), file.name());
    QByteArray bytes(qsizetype(file.size()), Qt::Uninitialized);
    bytes.truncate(qsizetype(file.readSome(0, bytes.data(), size_t(bytes.size()))));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "bmp");
    const QSize size = reader.size();
    if (!size.isValid())
        throw Error(
            ErrorNumber::InvalidCall,
            QStringLiteral("Cannot open %1: the file is damaged or not a supported picture (%2).")
                .arg(file.name(), reader.errorString()));
    checkSize(size.width(), size.height(), 4, file.name());
    reader.setAllocationLimit(0); // the size was checked against the pixel store just now
    QImage image = reader.read();
    if (image.isNull())
        throw Error(
            ErrorNumber::InvalidCall,
            QStringLiteral("Cannot open %1: the file is damaged or not a supported picture (%2).")
                .arg(file.name(), reader.errorString()));
    const bool alpha = image.hasAlphaChannel();
    image.convertTo(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const int channels = alpha ? 4 : 3;
    const size_t row = size_t(image.width()) * size_t(channels);
    std::shared_ptr<uint8_t[]> pixels
        = formats::PixelStore::instance().allocate(row * size_t(image.height()));
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(pixels.get() + row * size_t(y), image.constScanLine(y), row);
    const uint8_t *data = pixels.get();
    return Raster::wrap(image.width(), image.height(), channels, data, std::move(pixels));
}

} // namespace

void checkSides(qint64 width, qint64 height, const QString &what)
{
    if (width < 1 || height < 1)
        throw refusal(ErrorNumber::InvalidCall, QStringLiteral("%1 has no pixels.").arg(what));
    if (width > MaxSide || height > MaxSide)
        throw refusal(
            ErrorNumber::InvalidCall,
            QStringLiteral("%1 is %2 x %3 pixels; the largest width or height accepted is %4.")
                .arg(what)
                .arg(width)
                .arg(height)
                .arg(MaxSide));
}

void checkSize(qint64 width, qint64 height, int channels, const QString &what)
{
    checkSides(width, height, what);
    formats::PixelStore::instance().checkFits(
        uint64_t(width) * uint64_t(height) * uint64_t(channels), what);
}

Raster loadPicture(const QString &path, QStringList *losses)
{
    const auto file = std::make_shared<const formats::InputFile>(path);
    const QString name = file->name();
    // The first bytes decide, against the formats we open: anything else is refused before
    // a decoder reads a byte of it, however large it is.
    QByteArray head(64, '\0');
    head.truncate(qsizetype(file->readSome(0, head.data(), size_t(head.size()))));
    const char *loader = loaderFor(head);
    if (!loader)
        throw refusal(
            ErrorNumber::InvalidCall,
            QStringLiteral(
                "%1 is not a picture this program can read (it reads JPEG, PNG, TIFF, GIF, WebP, "
                "HEIF, AVIF and BMP pictures, and PSD, PSB and OpenRaster documents).")
                .arg(name));
    try {
        if (std::strcmp(loader, "bmp") == 0)
            return loadBmp(*file);
        // Only the header is read here; the pixels are decoded once, straight into the
        // raster, further down.
        vips::VImage image;
        vips::VImage::call(loader,
                           vips::VImage::option()
                               ->set("source", sourceOver(file))
                               ->set("out", &image)
                               ->set("access", VIPS_ACCESS_SEQUENTIAL)
                               ->set("fail_on", VIPS_FAIL_ON_ERROR));
        const int channels = image.has_alpha() ? 4 : 3;
        try {
            checkSize(image.width(), image.height(), channels, name);
        } catch (const Error &e) {
            if (e.number() != ErrorNumber::OutOfMemory)
                throw;
            throw refusal(
                ErrorNumber::OutOfMemory,
                QStringLiteral("Not enough memory to open %1: %2").arg(name, e.description()));
        }
        if (losses) {
            if (image.format() != VIPS_FORMAT_UCHAR && image.format() != VIPS_FORMAT_CHAR)
                losses->append(QStringLiteral(
                    "Colour of more than 8 bits a channel was reduced to 8 bits a channel."));
            const int pages
                = image.get_typeof(VIPS_META_N_PAGES) ? image.get_int(VIPS_META_N_PAGES) : 1;
            // A GIF's frames are an animation, not pages of a document: only the first is shown
            // anyway.
            if (pages > 1 && std::strcmp(loader, "tiffload_source") == 0)
                losses->append(
                    QStringLiteral("Only the first of the file's %1 pages was opened.").arg(pages));
            if (image.bands() > (image.has_alpha() ? 4 : 3)
                && image.interpretation() != VIPS_INTERPRETATION_CMYK)
                losses->append(
                    QStringLiteral("Channels beyond colour and transparency were left out."));
        }

        const bool turned = image.get_typeof(VIPS_META_ORIENTATION) != 0
            && image.get_int(VIPS_META_ORIENTATION) > 1;
        Raster raster;
        if (std::strcmp(loader, "jpegload_source") == 0)
            raster = decodePlainJpeg(*file, image);
        if (raster.isNull())
            raster = Raster::fromVips(toRgb8(image));
        if (turned) {
            // Turning needs the whole picture; only pictures that ask for it pay the copy.
            vips::VImage upright = raster.toVips();
            upright.set(VIPS_META_ORIENTATION, image.get_int(VIPS_META_ORIENTATION));
            raster = Raster::fromVips(upright.autorot());
        }
        return raster;
    } catch (const vips::VError &e) {
        throw refusal(
            ErrorNumber::InvalidCall,
            QStringLiteral("Cannot open %1: the file is damaged or not a supported picture (%2).")
                .arg(name, vipsMessage(e)));
    } catch (const std::bad_alloc &) {
        vips_error_clear();
        throw refusal(ErrorNumber::OutOfMemory,
                      QStringLiteral("Not enough memory to open %1.").arg(name));
    }
}

void checkSaveTarget(const QString &path)
{
    if (path.isEmpty())
        throw refusal(ErrorNumber::InvalidCall,
                      QStringLiteral("Cannot save: no file name was given."));
    const QFileInfo info(path);
    struct stat st
    { };
    if (::stat(QFile::encodeName(info.absolutePath()).constData(), &st) != 0) {
        const int err = errno;
        throw refusal(
            err == ENOENT ? ErrorNumber::PathNotFound : formats::errorNumberFor(err),
            err == ENOENT
                ? QStringLiteral("Cannot save %1: the folder does not exist.").arg(path)
                : QStringLiteral("Cannot save %1: %2.").arg(path, formats::reasonFor(err)));
    }
    if (!S_ISDIR(st.st_mode))
        throw refusal(ErrorNumber::PathNotFound,
                      QStringLiteral("Cannot save %1: %2.").arg(path, formats::reasonFor(ENOTDIR)));
    if (info.isDir())
        throw refusal(ErrorNumber::PathFileAccess,
                      QStringLiteral("Cannot save %1: it is a folder.").arg(path));
}

void savePicture(const vips::VImage &input, const QString &path)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix().toLower();
    enum class Kind { Png, Jpeg, Tiff } kind;
    if (suffix == QLatin1String("png"))
        kind = Kind::Png;
    else if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        kind = Kind::Jpeg;
    else if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
        kind = Kind::Tiff;
    else
        throw refusal(ErrorNumber::InvalidCall,
                      QStringLiteral("Cannot save %1: the name must end in .psd, .psb, .ora, .png, "
                                     ".jpg, .jpeg, .tif or .tiff.")
                          .arg(path));
    checkSaveTarget(path);

    // Written to an anonymous file that takes the target's place once complete: a full disk,
    // a crash or a kill never leaves a half-written picture, nor a temporary beside it.
    formats::AtomicFile file(path);
    TargetState state{file.fd()};
    try {
        vips::VTarget target = targetOver(&state);
        vips::VImage image = input;
        switch (kind) {
        case Kind::Png:
            image.pngsave_target(target, vips::VImage::option()->set("compression", 6));
            break;
        case Kind::Jpeg:
            if (image.has_alpha())
                image = image.flatten(
                    vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
            image.jpegsave_target(target, vips::VImage::option()->set("Q", 92));
            break;
        case Kind::Tiff:
            image.tiffsave_target(
                target,
                vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
            break;
        }
    } catch (const vips::VError &e) {
        const QString why = vipsMessage(e);
        if (state.failed)
            file.failErrno(state.failed);
        file.fail(why);
    }
    if (state.failed)
        file.failErrno(state.failed);
    file.commit();
}

} // namespace lq::canvas
