/*
 * Reads, judges, embeds and applies ICC colour profiles with lcms and vips. An empty profile
 * stands for sRGB throughout. workingProfile sorts an embedded profile into usable, ignored or
 * damaged, and records a loss only for a damaged one. Profiles are read from picture headers or
 * from 8BIM resource blocks, and one is appended to resources that lack it. differentProfiles
 * compares two profiles by converting a colour lattice and caches each verdict, so convertProfile
 * can skip a conversion that would change nothing.
 */
#include "canvas/colour.h"

#include "core/error.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QtEndian>

#include <lcms2.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lq::canvas {

namespace {

using vips::VImage;

// This is the resource id that psdProfile and withPsdProfile search for and write.
constexpr quint16 IccResource = 1039;

// A profile lcms can use to convert into sRGB: parsed, RGB, with the tags a transform needs.
enum class Verdict { Usable, NotRgb, Damaged };

Verdict judge(const QByteArray &profile)
{
    // The handles are released by cmsCloseProfile on every return path.
    const std::unique_ptr<void, cmsBool (*)(cmsHPROFILE)> handle(
        cmsOpenProfileFromMem(profile.constData(), cmsUInt32Number(profile.size())),
        cmsCloseProfile);
    if (!handle)
        return Verdict::Damaged;
    if (cmsGetColorSpace(handle.get()) != cmsSigRgbData)
        return Verdict::NotRgb;
    const std::unique_ptr<void, cmsBool (*)(cmsHPROFILE)> srgb(cmsCreate_sRGBProfile(),
                                                               cmsCloseProfile);
    // A profile that parses but cannot build a transform to sRGB counts as damaged, the same as
    // one that does not parse.
    cmsHTRANSFORM transform
        = cmsCreateTransform(handle.get(), TYPE_RGB_8, srgb.get(), TYPE_RGB_8,
                             INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
    if (!transform)
        return Verdict::Damaged;
    cmsDeleteTransform(transform);
    return Verdict::Usable;
}

// One resource block: "8BIM", id, an empty padded name, the size and the padded data.
QByteArray resourceBlock(quint16 id, const QByteArray &data)
{
    // With an empty name the block is 12 bytes plus the data, padded to even: 5 bytes of data give
    // 18.
    QByteArray block("8BIM");
    char word[4];
    qToBigEndian(id, word);
    block.append(word, 2);
    // The empty name is one zero length byte and one byte that pads it to an even size.
    block.append("\0\0", 2);
    qToBigEndian(quint32(data.size()), word);
    block.append(word, 4);
    block.append(data);
    if (data.size() % 2)
        block.append('\0');
    return block;
}

// Walks the resource blocks; calls visit(id, data offset, size) for each sound one.
template<typename Visit> void eachResource(const QByteArray &resources, Visit visit)
{
    qsizetype at = 0;
    const auto *bytes = reinterpret_cast<const uchar *>(resources.constData());
    // Twelve bytes is the smallest block head: 4 for the signature, 2 for the id, 2 for an empty
    // padded name and 4 for the size.
    while (at + 12 <= resources.size()) {
        if (resources.mid(at, 4) != "8BIM")
            return;
        const quint16 id = qFromBigEndian<quint16>(bytes + at + 4);
        qsizetype p = at + 6;
        const qsizetype nameLength = bytes[p];
        p += 1 + nameLength;
        // The name's length byte plus its characters are padded to even: a 0-length name takes 2
        // bytes, and a 3-length name takes 4.
        if ((1 + nameLength) % 2)
            ++p;
        if (p + 4 > resources.size())
            return;
        const quint32 size = qFromBigEndian<quint32>(bytes + p);
        p += 4;
        // A size that runs past the end stops the walk, as a wrong signature, a short header or a
        // false return from visit also do.
        if (qint64(size) > resources.size() - p)
            return;
        if (!visit(id, p, qsizetype(size)))
            return;
        // The data is also padded to even before the next block.
        at = p + qsizetype(size) + qsizetype(size % 2);
    }
}

} // namespace

QByteArray srgbProfile()
{
    // The profile is loaded once. The blob's bytes are copied before it is released.
    static const QByteArray profile = [] {
        VipsBlob *blob = VImage::profile_load("srgb");
        size_t size = 0;
        const void *data = vips_blob_get(blob, &size);
        QByteArray bytes(static_cast<const char *>(data), qsizetype(size));
        vips_area_unref(VIPS_AREA(blob));
        return bytes;
    }();
    return profile;
}

QByteArray workingProfile(const QByteArray &embedded, const QString &fileName, QStringList &losses)
{
    // Both an empty profile and a non-RGB one return empty, so the picture is taken as sRGB. Only
    // a damaged one adds a loss.
    if (embedded.isEmpty())
        return {};
    switch (judge(embedded)) {
    case Verdict::Usable:
        return embedded;
    case Verdict::NotRgb:
        return {};
    case Verdict::Damaged:
        break;
    }
    losses.append(QStringLiteral("The colour profile embedded in %1 is damaged; it was ignored "
                                 "and the colours taken as sRGB.")
                      .arg(fileName));
    return {};
}

QByteArray pictureProfile(const QString &path)
{
    try {
        // Through a source: a file name is never parsed for load options ("a[1].jpg").
        const VImage header = VImage::new_from_source(
            vips::VSource::new_from_file(QFile::encodeName(path).constData()), "",
            VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        // A header without an ICC field gives an empty profile.
        if (!header.get_typeof(VIPS_META_ICC_NAME))
            return {};
        size_t size = 0;
        const void *data = header.get_blob(VIPS_META_ICC_NAME, &size);
        return QByteArray(static_cast<const char *>(data), qsizetype(size));
    } catch (const vips::VError &) {
        // The picture itself was read already; a header vips cannot read again has no profile.
        vips_error_clear();
        return {};
    }
}

QByteArray psdProfile(const QByteArray &resources)
{
    QByteArray profile;
    eachResource(resources, [&](quint16 id, qsizetype at, qsizetype size) {
        if (id != IccResource)
            return true;
        profile = resources.mid(at, size);
        // The walk stops at the first matching block.
        return false;
    });
    return profile;
}

QByteArray withPsdProfile(const QByteArray &resources, const QByteArray &profile)
{
    bool has = false;
    eachResource(resources, [&](quint16 id, qsizetype, qsizetype) {
        // Returning false once the id is found ends the walk. A profile already present is kept as
        // it is, even if it differs from the one given.
        has = id == IccResource;
        return !has;
    });
    return has ? resources : resources + resourceBlock(IccResource, profile);
}

void attachProfile(vips::VImage &image, const QByteArray &profile)
{
    // An empty profile is replaced by sRGB, so every image ends up with an explicit profile.
    const QByteArray bytes = profile.isEmpty() ? srgbProfile() : profile;
    vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, bytes.constData(),
                             size_t(bytes.size()));
}

namespace {

// Whether converting from one profile to the other moves any colour of a 17-step lattice by
// more than a level: cameras and phones embed their own copies of sRGB, which differ from
// ours in bytes but not in colour, and converting 12 megapixels through lcms for nothing
// would cost a run a third of a second a picture.
bool sameColours(const QByteArray &from, const QByteArray &to)
{
    using Profile = std::unique_ptr<void, cmsBool (*)(cmsHPROFILE)>;
    const Profile source(cmsOpenProfileFromMem(from.constData(), cmsUInt32Number(from.size())),
                         cmsCloseProfile);
    const Profile target(cmsOpenProfileFromMem(to.constData(), cmsUInt32Number(to.size())),
                         cmsCloseProfile);
    // Either profile failing to parse, or a failing transform, counts as different, so the caller
    // converts.
    if (!source || !target)
        return false;
    cmsHTRANSFORM transform
        = cmsCreateTransform(source.get(), TYPE_RGB_8, target.get(), TYPE_RGB_8,
                             INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
    if (!transform)
        return false;
    constexpr int Steps = 17;
    std::vector<quint8> in, out(size_t(Steps * Steps * Steps) * 3);
    in.reserve(out.size());
    for (int r = 0; r < Steps; ++r)
        for (int g = 0; g < Steps; ++g)
            for (int b = 0; b < Steps; ++b)
                for (int v : {r, g, b})
                    in.push_back(quint8(std::min(255, v * 16)));
    cmsDoTransform(transform, in.data(), out.data(), cmsUInt32Number(Steps * Steps * Steps));
    cmsDeleteTransform(transform);
    for (size_t i = 0; i < in.size(); ++i) {
        // A difference of more than one level on any channel of any lattice point makes the
        // profiles differ.
        if (std::abs(int(in[i]) - int(out[i])) > 1)
            return false;
    }
    return true;
}

} // namespace

bool differentProfiles(const QByteArray &a, const QByteArray &b)
{
    const QByteArray x = a.isEmpty() ? srgbProfile() : a;
    const QByteArray y = b.isEmpty() ? srgbProfile() : b;
    // Equal bytes are the same without building a transform. Empty profiles on both sides also
    // compare equal here.
    if (x == y)
        return false;
    // Every picture of a run usually carries the same profile: each pair is judged once.
    static std::mutex mutex;
    // The key is the ordered pair, so (a, b) and (b, a) are judged and stored separately.
    static std::map<std::pair<QByteArray, QByteArray>, bool> judged;
    const std::lock_guard lock(mutex);
    auto key = std::make_pair(x, y);
    const auto it = judged.find(key);
    if (it != judged.end())
        return it->second;
    const bool different = !sameColours(x, y);
    // After 64 entries the whole cache is dropped rather than any single entry.
    if (judged.size() >= 64)
        judged.clear();
    judged.emplace(std::move(key), different);
    return different;
}

Raster convertProfile(const Raster &pixels, const QByteArray &from, const QByteArray &to)
{
    if (!differentProfiles(from, to))
        return pixels;
    VImage image = pixels.toVips().copy();
    const QByteArray source = from.isEmpty() ? srgbProfile() : from;
    // The source profile is attached to the copy, so the "embedded" option below converts from it.
    attachProfile(image, source);
    // vips reads the target profile from a file; sRGB it carries itself.
    QTemporaryFile file;
    QByteArray target = "srgb";
    if (!to.isEmpty()) {
        // An empty target converts to vips' own sRGB. Any other target is written to a temporary
        // file, which lives until the function returns.
        if (!file.open() || file.write(to) != to.size() || !file.flush())
            throw Error(ErrorNumber::InvalidCall,
                        QStringLiteral("Cannot convert the colours: %1").arg(file.errorString()));
        target = QFile::encodeName(file.fileName());
    }
    VImage converted = image.icc_transform(target.constData(),
                                           VImage::option()
                                               ->set("embedded", true)
                                               ->set("intent", VIPS_INTENT_RELATIVE)
                                               ->set("black_point_compensation", true)
                                               ->set("depth", 8));
    // Depth 8 is requested, but the result is cast to bytes in case the transform returns another
    // format.
    if (converted.format() != VIPS_FORMAT_UCHAR)
        converted = converted.cast(VIPS_FORMAT_UCHAR);
    return Raster::fromVips(
        converted.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
}

} // namespace lq::canvas
