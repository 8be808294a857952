#include "canvas/picture.h"

#include "core/error.h"
#include "canvas/formats/pixelstore.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <vips/vips8>

#include <turbojpeg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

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
        if (image.format() != VIPS_FORMAT_UCHAR || image.interpretation() != VIPS_INTERPRETATION_sRGB)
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
Raster decodePlainJpeg(const QString &path, const vips::VImage &header)
{
    if (header.bands() != 3 || header.interpretation() != VIPS_INTERPRETATION_sRGB || header.format() != VIPS_FORMAT_UCHAR)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray jpeg = file.readAll();
    const auto *bytes = reinterpret_cast<const unsigned char *>(jpeg.constData());
    const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (!decoder || tjDecompressHeader3(decoder.get(), bytes, jpeg.size(), &width, &height, &subsampling, &colourspace) != 0
        || width != header.width() || height != header.height() || colourspace == TJCS_CMYK || colourspace == TJCS_YCCK
        || colourspace == TJCS_GRAY)
        return {};
    std::shared_ptr<uint8_t[]> pixels = formats::PixelStore::instance().allocate(size_t(width) * size_t(height) * 3);
    if (tjDecompress2(decoder.get(), bytes, jpeg.size(), pixels.get(), width, 0, height, TJPF_RGB, 0) != 0)
        return {};
    const uint8_t *data = pixels.get();
    return Raster::wrap(width, height, 3, data, std::move(pixels));
}

} // namespace

void checkSides(qint64 width, qint64 height, const QString &what)
{
    if (width < 1 || height < 1)
        throw refusal(ErrorNumber::InvalidCall, QStringLiteral("%1 has no pixels.").arg(what));
    if (width > MaxSide || height > MaxSide)
        throw refusal(ErrorNumber::InvalidCall,
                      QStringLiteral("%1 is %2 x %3 pixels; the largest width or height accepted is %4.")
                          .arg(what)
                          .arg(width)
                          .arg(height)
                          .arg(MaxSide));
}

void checkSize(qint64 width, qint64 height, int channels, const QString &what)
{
    checkSides(width, height, what);
    formats::PixelStore::instance().checkFits(uint64_t(width) * uint64_t(height) * uint64_t(channels), what);
}

Raster loadPicture(const QString &path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    if (path.isEmpty() || !info.exists())
        throw refusal(ErrorNumber::FileNotFound, QStringLiteral("File not found: %1").arg(path));
    if (info.isDir())
        throw refusal(ErrorNumber::PathFileAccess, QStringLiteral("%1 is a folder, not a picture.").arg(path));
    QFile probe(path);
    if (!info.isFile() || !probe.open(QIODevice::ReadOnly))
        throw refusal(ErrorNumber::PermissionDenied, QStringLiteral("Cannot read %1: %2").arg(path, probe.errorString()));
    if (probe.size() == 0)
        throw refusal(ErrorNumber::InvalidCall, QStringLiteral("%1 is empty.").arg(path));
    probe.close();

    // vips reads load options from a trailing "[...]" in a file name; an empty option list
    // at the end keeps a name that itself ends in "]" from being taken apart.
    const QByteArray vipsName = QFile::encodeName(path) + "[]";
    try {
        const char *loader = vips_foreign_find_load(vipsName.constData());
        if (!loader) {
            vips_error_clear();
            throw refusal(ErrorNumber::InvalidCall, QStringLiteral("%1 is not a picture this program can read.").arg(name));
        }
        // The loader is called by name with the path as it is: going through
        // new_from_file would take the name apart a second time. Only the header is read
        // here; the pixels are decoded once, straight into the raster, further down.
        const QByteArray fileName = QFile::encodeName(path);
        vips::VImage image;
        vips::VImage::call(loader, vips::VImage::option()
                                       ->set("filename", fileName.constData())
                                       ->set("out", &image)
                                       ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                       ->set("fail_on", VIPS_FAIL_ON_ERROR));
        const int channels = image.has_alpha() ? 4 : 3;
        checkSize(image.width(), image.height(), channels, name);

        const bool turned = image.get_typeof(VIPS_META_ORIENTATION) != 0
                            && image.get_int(VIPS_META_ORIENTATION) > 1;
        Raster raster;
        if (std::strcmp(loader, "VipsForeignLoadJpegFile") == 0)
            raster = decodePlainJpeg(path, image);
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
        throw refusal(ErrorNumber::InvalidCall,
                      QStringLiteral("Cannot open %1: the file is damaged or not a supported picture (%2).")
                          .arg(name, vipsMessage(e)));
    } catch (const std::bad_alloc &) {
        vips_error_clear();
        throw refusal(ErrorNumber::OutOfMemory, QStringLiteral("Not enough memory to open %1.").arg(name));
    }
}

void checkSaveTarget(const QString &path)
{
    const QFileInfo info(path);
    if (path.isEmpty())
        throw refusal(ErrorNumber::InvalidCall, QStringLiteral("Cannot save: no file name was given."));
    if (!info.absoluteDir().exists())
        throw refusal(ErrorNumber::PathNotFound, QStringLiteral("Cannot save %1: the folder does not exist.").arg(path));
    if (info.isDir())
        throw refusal(ErrorNumber::PathFileAccess, QStringLiteral("Cannot save %1: it is a folder.").arg(path));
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
                      QStringLiteral("Cannot save %1: the name must end in .psd, .psb, .ora, .png, .jpg, .jpeg, .tif or .tiff.").arg(path));
    checkSaveTarget(path);

    // Write beside the target and rename over it at the end: a full disk or a crash never
    // leaves a half-written picture where a good one was.
    QTemporaryFile temporary(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    if (!temporary.open())
        throw refusal(ErrorNumber::PermissionDenied, QStringLiteral("Cannot save %1: %2").arg(path, temporary.errorString()));
    temporary.close();
    const QByteArray temporaryName = QFile::encodeName(temporary.fileName());
    try {
        vips::VImage image = input;
        switch (kind) {
        case Kind::Png:
            image.pngsave(temporaryName.constData(), vips::VImage::option()->set("compression", 6));
            break;
        case Kind::Jpeg:
            if (image.has_alpha())
                image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
            image.jpegsave(temporaryName.constData(), vips::VImage::option()->set("Q", 92));
            break;
        case Kind::Tiff:
            image.tiffsave(temporaryName.constData(),
                           vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
            break;
        }
    } catch (const vips::VError &e) {
        throw refusal(ErrorNumber::PathFileAccess, QStringLiteral("Cannot save %1: %2").arg(path, vipsMessage(e)));
    }
    if (std::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0)
        throw refusal(ErrorNumber::PathFileAccess,
                      QStringLiteral("Cannot save %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    temporary.setAutoRemove(false);
    // QTemporaryFile creates its file private to the user; a saved picture gets the usual
    // permissions.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
}

} // namespace lq::canvas
