// Reads Photoshop documents, classic (version 1) and large (version 2, .psb), 8- and 16-bit
// RGB and Grayscale, into the model. The file is mapped, not read; every length, 32- or
// 64-bit, is checked against what is left of its section before it is used, and no pixel
// memory is taken for more pixels than the file's data could describe.

#include "internal.h"

#include "core/error.h"

#include <QFile>
#include <QStringDecoder>

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <set>

namespace lq::formats {

namespace detail {
namespace {

constexpr uint32_t fourCC(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8
        | uint8_t(s[3]);
}

// No compressed channel expands more than this (deflate's best is about 1032 : 1).
constexpr uint64_t MaxExpansion = 1100;

enum ModeNumber { Bitmap = 0, Grayscale = 1, Indexed = 2, Rgb = 3, Cmyk = 4, Multichannel = 7, Duotone = 8, Lab = 9 };

struct Header
{
    int version = 1;
    int channels = 0, width = 0, height = 0, depth = 0, mode = 0;
    int maxSide() const { return version == 2 ? MaxSide : PsdMaxSide; }
    int colourChannels() const { return mode == Grayscale ? 1 : 3; }
};

struct ChannelInfo
{
    int id = 0;
    uint64_t length = 0;
};

struct Mask
{
    int top = 0, left = 0, bottom = 0, right = 0;
    uint8_t defaultColour = 0;
    bool disabled = false;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

struct Record
{
    Layer layer;
    std::vector<ChannelInfo> channels;
    bool hasMask = false;
    Mask mask;
    int sectionType = 0; // 1, 2: a group's top; 3: a group's bottom
    QByteArray sectionBlend;
    uint8_t fillOpacity = 255;
    bool drop = false;
};

// Rows of one or more planes, already reduced to 8 bits: (plane, row, width bytes).
using RowSink = std::function<void(int, int, const uint8_t *)>;

QString quoted(const QString &name)
{
    return QStringLiteral("\u201c%1\u201d").arg(name);
}

class PsdReader
{
public:
    PsdReader(const uint8_t *data, size_t size, size_t budget) : m_file(data, size), m_budget(budget) {}
    LayeredImage read();

private:
    void readHeader();
    void readResources(Cursor resources);
    bool readLayerSection(Cursor section);
    bool readLayerInfo(Cursor info);
    Record readRecord(Cursor &info);
    void readExtra(Cursor extra, Record &record);
    void readAdditional(Cursor &extra, Record &record);
    void readLayerPixels(Cursor &data, Record &record);
    void applyGroups(std::vector<Record> &records);
    void readMerged(Cursor data, bool firstAlphaIsTransparency);
    // The layer and mask section, layer info and channel data lengths: 8 bytes in a large
    // document, 4 in a classic one.
    uint64_t lengthField(Cursor &in) const { return m_header.version == 2 ? in.u64() : in.u32(); }
    uint64_t blockLength(Cursor &in, uint32_t signature, uint32_t key) const;
    void decodePlanes(Cursor in, int compression, int width, int height, int planes, const RowSink &sink);
    void note(const QString &loss)
    {
        if (!m_image.losses.contains(loss))
            m_image.losses.append(loss);
    }

    Cursor m_file;
    Budget m_budget;
    Header m_header;
    LayeredImage m_image;
    bool m_reducedDepth = false;
    bool m_negativeCount = false;
};

LayeredImage PsdReader::read()
{
    readHeader();
    Cursor colourData = m_file.sub(m_file.u32());
    Q_UNUSED(colourData); // only indexed and duotone files use it, and those are refused
    readResources(m_file.sub(m_file.u32()));
    const bool haveLayers = readLayerSection(m_file.sub(lengthField(m_file)));
    if (!haveLayers)
        readMerged(m_file, true);
    else if (m_header.channels > m_header.colourChannels() + (m_negativeCount ? 1 : 0))
        note(QStringLiteral("%1 extra channel(s) (saved selections or spot colours) were left out.")
                 .arg(m_header.channels - m_header.colourChannels() - (m_negativeCount ? 1 : 0)));
    if (m_reducedDepth)
        note(QStringLiteral("16-bit colour was reduced to 8 bits a channel."));
    return std::move(m_image);
}

void PsdReader::readHeader()
{
    if (m_file.remaining() < 26 || m_file.u32() != fourCC("8BPS"))
        throw Refused{QStringLiteral("it is not a Photoshop document")};
    Header &h = m_header;
    h.version = m_file.u16();
    if (h.version != 1 && h.version != 2)
        throw Damaged{QStringLiteral("unknown version %1").arg(h.version)};
    m_file.skip(6);
    h.channels = m_file.u16();
    const uint32_t height = m_file.u32(), width = m_file.u32();
    h.depth = m_file.u16();
    h.mode = m_file.u16();
    if (h.channels < 1 || h.channels > 56)
        throw Damaged{QStringLiteral("%1 channels").arg(h.channels)};
    if (width == 0 || height == 0)
        throw Damaged{QStringLiteral("no pixels")};
    if (width > uint32_t(h.maxSide()) || height > uint32_t(h.maxSide()))
        throw Refused{QStringLiteral("its size of %1 x %2 pixels is larger than %3 x %3")
                          .arg(width).arg(height).arg(h.maxSide())};
    h.width = int(width);
    h.height = int(height);
    switch (h.mode) {
    case Rgb:
    case Grayscale:
        break;
    case Cmyk: throw Refused{QStringLiteral("it uses CMYK colour, which this program cannot keep")};
    case Lab: throw Refused{QStringLiteral("it uses Lab colour, which this program cannot keep")};
    case Bitmap: throw Refused{QStringLiteral("it is a 1-bit bitmap, which this program cannot keep")};
    case Indexed: throw Refused{QStringLiteral("it uses indexed colour, which this program cannot keep")};
    case Multichannel: throw Refused{QStringLiteral("it is a multichannel document, which this program cannot keep")};
    case Duotone: throw Refused{QStringLiteral("it is a duotone document, which this program cannot keep")};
    default: throw Damaged{QStringLiteral("unknown colour mode %1").arg(h.mode)};
    }
    if (h.depth == 32)
        throw Refused{QStringLiteral("it holds 32-bit (high dynamic range) colour, which this program cannot keep")};
    if (h.depth != 8 && h.depth != 16)
        throw Damaged{QStringLiteral("%1 bits a channel").arg(h.depth)};
    if (h.channels < h.colourChannels())
        throw Damaged{QStringLiteral("too few channels")};
    m_image.width = h.width;
    m_image.height = h.height;
}

uint64_t PsdReader::blockLength(Cursor &in, uint32_t signature, uint32_t key) const
{
    // In a large document, the blocks that can hold pixels or files have 8-byte lengths;
    // some writers also mark such a block with the signature "8B64".
    static const std::set<uint32_t> large = {
        fourCC("LMsk"), fourCC("Lr16"), fourCC("Lr32"), fourCC("Layr"), fourCC("Mt16"), fourCC("Mt32"), fourCC("Mtrn"),
        fourCC("Alph"), fourCC("FMsk"), fourCC("lnk2"), fourCC("FEid"), fourCC("FXid"), fourCC("PxSD"), fourCC("cinf")};
    if (m_header.version == 2 && (signature == fourCC("8B64") || large.count(key)))
        return in.u64();
    return in.u32();
}

void PsdReader::readResources(Cursor resources)
{
    while (resources.remaining() >= 12) {
        const uint32_t signature = resources.u32();
        if (signature != fourCC("8BIM") && signature != fourCC("MeSa") && signature != fourCC("AgHg")
            && signature != fourCC("PHUT") && signature != fourCC("DCSR"))
            throw Damaged{QStringLiteral("an image resource has no signature")};
        const int id = resources.u16();
        const int nameLength = resources.u8();
        resources.skip(size_t(nameLength + ((nameLength + 1) & 1))); // padded to even, with its length byte
        const uint32_t size = resources.u32();
        Cursor block = resources.sub(size);
        resources.skip(std::min<size_t>(size & 1, resources.remaining()));
        if (id == 0x03ED && size >= 16) {
            const double ppi = block.u32() / 65536.0;
            if (ppi >= 1 && ppi <= 100000)
                m_image.resolution = ppi;
        }
    }
}

bool PsdReader::readLayerSection(Cursor section)
{
    if (section.atEnd())
        return false;
    bool haveLayers = readLayerInfo(section.sub(lengthField(section)));
    if (section.remaining() >= 4)
        section.skip(section.u32()); // the global layer mask: an overlay colour for the user interface
    // Tagged blocks; 16-bit documents keep their layers here.
    while (section.remaining() >= 12) {
        const uint32_t signature = section.u32();
        if (signature != fourCC("8BIM") && signature != fourCC("8B64"))
            break;
        const uint32_t key = section.u32();
        const uint64_t size = blockLength(section, signature, key);
        if (size > section.remaining())
            throw Damaged{QStringLiteral("a tagged block is longer than its section")};
        Cursor block = section.sub(size);
        if ((key == fourCC("Lr16") || key == fourCC("Lr32") || key == fourCC("Layr")) && !haveLayers)
            haveLayers = readLayerInfo(block);
        // Blocks are padded to a multiple of four.
        while (section.remaining() && section.remaining() % 4 && section.here()[0] == 0)
            section.skip(1);
    }
    return haveLayers;
}

bool PsdReader::readLayerInfo(Cursor info)
{
    if (info.remaining() < 2)
        return false;
    int count = info.i16();
    if (count < 0) {
        m_negativeCount = true;
        count = -count;
    }
    if (count == 0)
        return false;
    // A record takes at least 46 bytes: refuse a count the data cannot hold before reserving for it.
    if (size_t(count) * 46 > info.remaining())
        throw Damaged{QStringLiteral("%1 layers do not fit in the layer section").arg(count)};
    std::vector<Record> records;
    records.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        records.push_back(readRecord(info));
    for (Record &record : records)
        readLayerPixels(info, record);
    applyGroups(records);
    for (Record &record : records)
        if (!record.drop && record.sectionType == 0)
            m_image.layers.push_back(std::move(record.layer));
    return true;
}

Record PsdReader::readRecord(Cursor &info)
{
    Record record;
    Layer &layer = record.layer;
    const int64_t top = info.i32(), left = info.i32(), bottom = info.i32(), right = info.i32();
    if (bottom < top || right < left || bottom - top > m_header.maxSide() || right - left > m_header.maxSide())
        throw Damaged{QStringLiteral("a layer has a size of %1 x %2 pixels").arg(right - left).arg(bottom - top)};
    layer.left = int(left);
    layer.top = int(top);
    layer.width = int(right - left);
    layer.height = int(bottom - top);
    const int channelCount = info.u16();
    if (channelCount > 56)
        throw Damaged{QStringLiteral("a layer has %1 channels").arg(channelCount)};
    for (int c = 0; c < channelCount; ++c) {
        ChannelInfo channel;
        channel.id = info.i16();
        channel.length = lengthField(info);
        record.channels.push_back(channel);
    }
    if (info.u32() != fourCC("8BIM"))
        throw Damaged{QStringLiteral("a layer record has no blend signature")};
    layer.blendMode = info.bytes(4);
    layer.opacity = info.u8();
    layer.clipping = info.u8() != 0;
    const uint8_t flags = info.u8();
    layer.visible = !(flags & 0x02);
    info.skip(1);
    readExtra(info.sub(info.u32()), record);
    return record;
}

void PsdReader::readExtra(Cursor extra, Record &record)
{
    Cursor maskData = extra.sub(extra.u32());
    if (maskData.remaining() >= 18) {
        Mask &m = record.mask;
        const int64_t top = maskData.i32(), left = maskData.i32(), bottom = maskData.i32(), right = maskData.i32();
        m.defaultColour = maskData.u8();
        m.disabled = maskData.u8() & 0x02;
        if (bottom >= top && right >= left && bottom - top <= m_header.maxSide() && right - left <= m_header.maxSide()) {
            m.top = int(top);
            m.left = int(left);
            m.bottom = int(bottom);
            m.right = int(right);
            record.hasMask = true;
        }
    }
    extra.skip(extra.u32()); // blending ranges
    const int nameLength = extra.u8();
    const QByteArray pascal = extra.bytes(size_t(nameLength));
    extra.skip(std::min<size_t>((4 - (nameLength + 1) % 4) % 4, extra.remaining()));
    QStringDecoder utf8(QStringDecoder::Utf8);
    record.layer.name = utf8.decode(pascal);
    if (utf8.hasError())
        record.layer.name = QString::fromLatin1(pascal);
    readAdditional(extra, record);
    record.layer.opacity = uint8_t((record.layer.opacity * record.fillOpacity + 127) / 255);
}

void PsdReader::readAdditional(Cursor &extra, Record &record)
{
    static const std::set<uint32_t> adjustments = {
        fourCC("levl"), fourCC("curv"), fourCC("brit"), fourCC("blnc"), fourCC("hue "), fourCC("hue2"),
        fourCC("selc"), fourCC("mixr"), fourCC("grdm"), fourCC("phfl"), fourCC("expA"), fourCC("vibA"),
        fourCC("thrs"), fourCC("post"), fourCC("nvrt"), fourCC("blwh"), fourCC("clrL")};
    const QString name = quoted(record.layer.name);
    bool effectsNoted = false;
    while (extra.remaining() >= 12) {
        const uint32_t signature = extra.u32();
        if (signature != fourCC("8BIM") && signature != fourCC("8B64"))
            break;
        const uint32_t key = extra.u32();
        const uint64_t size = blockLength(extra, signature, key);
        if (size > extra.remaining())
            throw Damaged{QStringLiteral("a layer's tagged block is longer than its record")};
        Cursor block = extra.sub(size);
        if ((size & 1) && extra.remaining() && extra.here()[0] == 0)
            extra.skip(1);
        if (key == fourCC("luni") && block.remaining() >= 4) {
            const size_t units = std::min<size_t>(block.u32(), block.remaining() / 2);
            QString unicode(qsizetype(units), Qt::Uninitialized);
            for (size_t i = 0; i < units; ++i)
                unicode[qsizetype(i)] = QChar(block.u16());
            while (unicode.endsWith(QChar(0)))
                unicode.chop(1);
            if (!unicode.isEmpty())
                record.layer.name = unicode;
        } else if ((key == fourCC("lsct") || key == fourCC("lsdk")) && block.remaining() >= 4) {
            record.sectionType = int(block.u32());
            if (block.remaining() >= 8 && block.u32() == fourCC("8BIM"))
                record.sectionBlend = block.bytes(4);
        } else if (key == fourCC("iOpa") && block.remaining() >= 1) {
            record.fillOpacity = block.u8();
        } else if (adjustments.count(key)) {
            record.drop = true;
            note(QStringLiteral("The adjustment layer %1 cannot be kept and was left out; the picture may look different.")
                     .arg(quoted(record.layer.name)));
        } else if (key == fourCC("SoCo") || key == fourCC("GdFl") || key == fourCC("PtFl")) {
            note(QStringLiteral("The fill layer %1 was kept as pixels only.").arg(name));
        } else if (key == fourCC("TySh") || key == fourCC("tySh")) {
            note(QStringLiteral("The text layer %1 was kept as pixels; its text can no longer be edited.").arg(name));
        } else if (key == fourCC("SoLd") || key == fourCC("SoLE") || key == fourCC("PlLd") || key == fourCC("plLd")) {
            note(QStringLiteral("The smart object %1 was kept as pixels only.").arg(name));
        } else if (key == fourCC("lfx2") || key == fourCC("lrFX") || key == fourCC("lmfx")) {
            if (!effectsNoted)
                note(QStringLiteral("The layer effects of %1 (shadows, strokes, glows) were left out.").arg(name));
            effectsNoted = true;
        } else if (key == fourCC("vmsk") || key == fourCC("vsms")) {
            note(QStringLiteral("The vector mask of %1 was left out.").arg(name));
        } else if (key == fourCC("FMsk")) {
            note(QStringLiteral("The filter mask of %1 was left out.").arg(name));
        }
    }
}

void PsdReader::readLayerPixels(Cursor &data, Record &record)
{
    Layer &layer = record.layer;
    const bool hasAlpha = std::any_of(record.channels.begin(), record.channels.end(),
                                      [](const ChannelInfo &c) { return c.id == -1; });
    const bool applyMask = record.hasMask && !record.mask.disabled && record.mask.width() > 0
        && record.mask.height() > 0;
    layer.channels = hasAlpha || applyMask ? 4 : 3;
    uint64_t available = 0;
    for (const ChannelInfo &c : record.channels) {
        if (c.length > data.remaining())
            throw Damaged{QStringLiteral("a layer's pixel data is longer than the file")};
        available += c.length;
    }
    const uint64_t pixels = uint64_t(layer.width) * uint64_t(layer.height);
    const bool keep = !record.drop && record.sectionType == 0 && pixels > 0;
    if (keep && pixels * (m_header.depth / 8) > available * MaxExpansion)
        throw Damaged{QStringLiteral("the layer %1 claims more pixels than its data holds").arg(quoted(layer.name))};

    std::shared_ptr<uint8_t[]> pixelsBuffer;
    std::vector<uint8_t> mask;
    uint8_t *out = nullptr;
    const int ch = layer.channels;
    if (keep) {
        m_budget.take(pixels * uint64_t(ch));
        pixelsBuffer = allocatePixels(pixels * uint64_t(ch));
        out = pixelsBuffer.get();
        // Channels a file leaves out are black, and opaque.
        std::fill(out, out + pixels * uint64_t(ch), uint8_t(0));
        if (ch == 4)
            for (uint64_t i = 0; i < pixels; ++i)
                out[i * 4 + 3] = 255;
    }
    bool otherChannels = false;
    for (const ChannelInfo &c : record.channels) {
        Cursor channel = data.sub(c.length);
        if (!keep || channel.remaining() < 2)
            continue;
        const int compression = channel.u16();
        int offset = -1;
        if (c.id >= 0 && c.id < m_header.colourChannels())
            offset = c.id;
        else if (c.id == -1)
            offset = 3;
        if (offset >= 0) {
            const bool grey = m_header.mode == Grayscale && offset == 0;
            decodePlanes(channel, compression, layer.width, layer.height, 1,
                         [&](int, int y, const uint8_t *row) {
                             uint8_t *o = out + size_t(y) * size_t(layer.width) * size_t(ch);
                             for (int x = 0; x < layer.width; ++x, o += ch) {
                                 o[offset] = row[x];
                                 if (grey)
                                     o[1] = o[2] = row[x];
                             }
                         });
        } else if (c.id == -2 && applyMask) {
            const Mask &m = record.mask;
            const uint64_t maskPixels = uint64_t(m.width()) * uint64_t(m.height());
            if (maskPixels * (m_header.depth / 8) > channel.remaining() * MaxExpansion)
                throw Damaged{QStringLiteral("a layer mask claims more pixels than its data holds")};
            m_budget.take(maskPixels);
            mask.assign(maskPixels, m.defaultColour);
            decodePlanes(channel, compression, m.width(), m.height(), 1, [&](int, int y, const uint8_t *row) {
                std::copy(row, row + m.width(), mask.begin() + qsizetype(size_t(y) * size_t(m.width())));
            });
        } else if (c.id != -2 && c.id != -3) {
            otherChannels = true;
        }
    }
    if (otherChannels)
        note(QStringLiteral("Extra channels of the layer %1 were left out.").arg(quoted(layer.name)));
    if (record.hasMask && keep) {
        if (applyMask) {
            const Mask &m = record.mask;
            for (int y = 0; y < layer.height; ++y) {
                uint8_t *o = out + size_t(y) * size_t(layer.width) * 4;
                // 64-bit: a file may put a layer and its mask further apart than an int spans.
                const int64_t my = int64_t(layer.top) + y - m.top;
                for (int x = 0; x < layer.width; ++x, o += 4) {
                    const int64_t mx = int64_t(layer.left) + x - m.left;
                    const bool inside = !mask.empty() && mx >= 0 && my >= 0 && mx < m.width() && my < m.height();
                    const uint8_t value = inside ? mask[size_t(my) * size_t(m.width()) + size_t(mx)] : m.defaultColour;
                    o[3] = uint8_t((o[3] * value + 127) / 255);
                }
            }
            note(QStringLiteral("The layer mask of %1 was applied to its pixels.").arg(quoted(layer.name)));
        } else if (record.mask.disabled) {
            note(QStringLiteral("The disabled layer mask of %1 was left out.").arg(quoted(layer.name)));
        }
    }
    if (keep) {
        layer.data = out;
        layer.owner = std::move(pixelsBuffer);
    } else {
        layer.width = layer.height = 0;
    }
}

void PsdReader::applyGroups(std::vector<Record> &records)
{
    // Records run bottom first: a group opens with its bounding divider (type 3) and closes
    // with its own record (types 1 and 2) that holds its name, visibility and opacity.
    std::vector<size_t> starts;
    bool groups = false;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        if (r.sectionType == 3) {
            starts.push_back(i);
        } else if (r.sectionType == 1 || r.sectionType == 2) {
            groups = true;
            if (starts.empty())
                continue;
            const size_t start = starts.back();
            starts.pop_back();
            for (size_t j = start; j < i; ++j) {
                Layer &member = records[j].layer;
                if (!r.layer.visible)
                    member.visible = false;
                member.opacity = uint8_t((member.opacity * r.layer.opacity + 127) / 255);
            }
            const QByteArray blend = r.sectionBlend.isEmpty() ? r.layer.blendMode : r.sectionBlend;
            if (blend != "pass" && blend != "norm")
                note(QStringLiteral("The blend mode of the group %1 was left out.").arg(quoted(r.layer.name)));
        }
    }
    if (groups)
        note(QStringLiteral("Layer groups were flattened: their layers are kept in order, without the groups."));
}

void PsdReader::readMerged(Cursor data, bool firstAlphaIsTransparency)
{
    const Header &h = m_header;
    const int colour = h.colourChannels();
    const bool alpha = firstAlphaIsTransparency && h.channels > colour;
    const int planes = colour + (alpha ? 1 : 0);
    if (h.channels > planes)
        note(QStringLiteral("%1 extra channel(s) (saved selections or spot colours) were left out.")
                 .arg(h.channels - planes));
    const int compression = data.u16();
    const uint64_t pixels = uint64_t(h.width) * uint64_t(h.height);
    if (pixels * uint64_t(h.depth / 8) * uint64_t(planes) > uint64_t(data.remaining()) * MaxExpansion)
        throw Damaged{QStringLiteral("the picture claims more pixels than its data holds")};
    Layer layer;
    layer.name = QStringLiteral("Background");
    layer.width = h.width;
    layer.height = h.height;
    layer.channels = alpha ? 4 : 3;
    m_budget.take(pixels * uint64_t(layer.channels));
    auto buffer = allocatePixels(pixels * uint64_t(layer.channels));
    uint8_t *out = buffer.get();
    const int ch = layer.channels;
    const int width = h.width;
    // The merged data holds every channel of the file; the sink ignores the ones not kept.
    decodePlanes(data, compression, h.width, h.height, h.channels, [&](int plane, int y, const uint8_t *row) {
        if (plane >= planes)
            return;
        const int offset = plane < colour ? plane : 3;
        uint8_t *o = out + size_t(y) * size_t(width) * size_t(ch);
        for (int x = 0; x < width; ++x, o += ch) {
            o[offset] = row[x];
            if (colour == 1 && offset == 0)
                o[1] = o[2] = row[x];
        }
    });
    layer.data = out;
    layer.owner = std::move(buffer);
    m_image.layers.push_back(std::move(layer));
}

void PsdReader::decodePlanes(Cursor in, int compression, int width, int height, int planes, const RowSink &sink)
{
    if (width <= 0 || height <= 0)
        return;
    const size_t bytesPerSample = size_t(m_header.depth / 8);
    const size_t rowBytes = size_t(width) * bytesPerSample;
    std::vector<uint8_t> row(rowBytes), row8;
    if (bytesPerSample == 2) {
        row8.resize(size_t(width));
        m_reducedDepth = true;
    }
    auto deliver = [&](int plane, int y, const uint8_t *samples) {
        if (bytesPerSample == 1)
            return sink(plane, y, samples);
        for (int x = 0; x < width; ++x) {
            const unsigned v = unsigned(samples[2 * x]) << 8 | samples[2 * x + 1];
            row8[size_t(x)] = uint8_t((v * 255 + 32767) / 65535);
        }
        sink(plane, y, row8.data());
    };
    switch (compression) {
    case 0:
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < height; ++y)
                deliver(p, y, in.take(rowBytes));
        return;
    case 1: {
        // Row byte counts: 2 bytes each in a classic document, 4 in a large one.
        const bool wide = m_header.version == 2;
        Cursor counts = in.sub(size_t(planes) * size_t(height) * (wide ? 4 : 2));
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < height; ++y) {
                const size_t length = wide ? counts.u32() : counts.u16();
                packBitsDecode({in.take(length), length}, row);
                deliver(p, y, row.data());
            }
        return;
    }
    case 2:
    case 3: {
        const size_t total = rowBytes * size_t(height) * size_t(planes);
        if (total > in.remaining() * MaxExpansion)
            throw Damaged{QStringLiteral("compressed data claims more pixels than it holds")};
        m_budget.take(total);
        std::vector<uint8_t> plain(total);
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            throw Damaged{QStringLiteral("cannot start decompression")};
        z.next_in = const_cast<Bytef *>(in.here());
        z.avail_in = uInt(std::min<size_t>(in.remaining(), 0x7fffffff));
        z.next_out = plain.data();
        z.avail_out = uInt(total);
        const int result = inflate(&z, Z_FINISH);
        const bool complete = z.avail_out == 0 && (result == Z_STREAM_END || result == Z_OK || result == Z_BUF_ERROR);
        inflateEnd(&z);
        if (!complete)
            throw Damaged{QStringLiteral("compressed data is incomplete")};
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < height; ++y) {
                uint8_t *r = plain.data() + (size_t(p) * size_t(height) + size_t(y)) * rowBytes;
                if (compression == 3) { // each sample stored as the difference to its left neighbour
                    if (bytesPerSample == 1) {
                        for (size_t x = 1; x < rowBytes; ++x)
                            r[x] = uint8_t(r[x] + r[x - 1]);
                    } else {
                        for (int x = 1; x < width; ++x) {
                            const unsigned prev = unsigned(r[2 * x - 2]) << 8 | r[2 * x - 1];
                            const unsigned cur = (unsigned(r[2 * x]) << 8 | r[2 * x + 1]) + prev;
                            r[2 * x] = uint8_t(cur >> 8);
                            r[2 * x + 1] = uint8_t(cur);
                        }
                    }
                }
                deliver(p, y, r);
            }
        return;
    }
    default:
        throw Damaged{QStringLiteral("unknown compression %1").arg(compression)};
    }
}

} // namespace

LayeredImage readPsdData(const uint8_t *data, size_t size, const QString &name, size_t budget)
{
    try {
        return PsdReader(data, size, budget).read();
    } catch (...) {
        const bool large = size >= 6 && data[4] == 0 && data[5] == 2;
        rethrowAsError(name, large ? QStringLiteral("large Photoshop document") : QStringLiteral("Photoshop document"));
    }
}

} // namespace detail

LayeredImage readPsd(const QString &path)
{
    return detail::readFile(path, detail::readPsdData);
}

} // namespace lq::formats
