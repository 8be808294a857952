// Reads Photoshop documents, classic (version 1) and large (version 2, .psb), 8- and 16-bit
// RGB and Grayscale, into the model. The file is mapped, not read; every length, 32- or
// 64-bit, is checked against what is left of its section before it is used, and no pixel
// memory is taken for more pixels than the file's data could describe.
// Groups become the model's tree; masks stay masks; every tagged block we do not interpret,
// of each record and of the layer section, and the image resources are kept as they are,
// so that a save writes them back unchanged.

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

// Parses a Photoshop file already in memory into a LayeredImage, using one PsdReader per call. The
// reader walks its cursor m_file in file order: header, colour data, image resources, the layer
// and mask section, then the merged picture. Each section is split off with sub before it is
// parsed. Every layer record is read before any pixels, because the channel data of all layers
// follows the last record; buildTree then links members to their groups. When the file yields no
// layers, the merged picture becomes one layer. Pixel memory is charged to m_budget before each
// allocation, and dropped content is collected in the image's losses.
constexpr uint32_t fourCC(const char (&s)[5])
{
    // Packs four characters big-endian, so the first character lands in the top byte: "ABCD" gives
    // 0x41424344, the value u32() returns for those bytes in the file.
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16
        | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// No compressed channel expands more than this (deflate's best is about 1032 : 1).
constexpr uint64_t MaxExpansion = 1100;

// Colour mode numbers as stored in the header. readHeader accepts only Rgb and Grayscale and
// refuses or rejects every other value.
enum ModeNumber {
    Bitmap = 0,
    Grayscale = 1,
    Indexed = 2,
    Rgb = 3,
    Cmyk = 4,
    Multichannel = 7,
    Duotone = 8,
    Lab = 9
};

struct Header
{
    // 1 for a classic document and 2 for a large one. This decides the width of the section and
    // row-count length fields, and the largest side allowed.
    int version = 1;
    int channels = 0, width = 0, height = 0, depth = 0, mode = 0;
    int maxSide() const { return version == 2 ? MaxSide : PsdMaxSide; }
    // Only Grayscale and Rgb get past readHeader, so this is 1 for grey and 3 for everything that
    // remains.
    int colourChannels() const { return mode == Grayscale ? 1 : 3; }
};

// One entry of a record's channel list: the id (0 and up for colour, -1 transparency, -2 and -3
// masks) and the byte length of that channel's data, compression word included.
struct ChannelInfo
{
    int id = 0;
    uint64_t length = 0;
};

// Everything read for one layer record before its pixels are decoded. The layer itself and the
// pass-through data both move into m_image in buildTree.
struct Record
{
    Layer layer;
    std::vector<ChannelInfo> channels;
    // Zero for an ordinary layer. The value comes from an lsct or lsdk block.
    int sectionType = 0; // 1, 2: a group's top; 3: a group's bottom
    // The blend key found after the section type in the section block. buildTree uses it in place
    // of the record's own mode.
    QByteArray sectionBlend;
    // Collects the record's flags, blending ranges and uninterpreted blocks. It is moved into the
    // layer in buildTree so that a save can write them back.
    std::shared_ptr<Carried> carried = std::make_shared<Carried>();
};

// Rows of one or more planes, already reduced to 8 bits: (plane, row, width bytes).
using RowSink = std::function<void(int, int, const uint8_t *)>;

// The inverse of fourCC: gives the four key bytes back in file order, so kept blocks are stored
// under their original key.
QByteArray keyBytes(uint32_t key)
{
    const char bytes[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
    return QByteArray(bytes, 4);
}

// Wraps a layer name in curly double quotes for the loss messages.
QString quoted(const QString &name)
{
    return QStringLiteral("\u201c%1\u201d").arg(name);
}

class PsdReader
{
public:
    // budget is the number of pixel bytes this read may take. Every allocation below first calls
    // m_budget.take.
    PsdReader(const uint8_t *data, size_t size, size_t budget)
        : m_file(data, size)
        , m_budget(budget)
    {
    }
    // Runs the whole parse once. It moves m_image out, so a second call on the same reader would
    // return an emptied image.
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
    void readMaskPixels(Cursor channel, int compression, Mask &mask);
    void buildTree(std::vector<Record> &records);
    void readMerged(Cursor data, bool firstAlphaIsTransparency);
    // The layer and mask section, layer info and channel data lengths: 8 bytes in a large
    // document, 4 in a classic one.
    uint64_t lengthField(Cursor &in) const { return m_header.version == 2 ? in.u64() : in.u32(); }
    uint64_t blockLength(Cursor &in, uint32_t signature, uint32_t key) const;
    void decodePlanes(Cursor in, int compression, int width, int height, int planes,
                      const RowSink &sink);
    bool readMaskRect(Cursor &in, Mask &mask) const;
    // Records a loss message once, however many layers or channels cause it.
    void note(const QString &loss)
    {
        if (!m_image.losses.contains(loss))
            m_image.losses.append(loss);
    }

    // Advances through the whole file. After the layer section is split off, what remains is the
    // merged image data.
    Cursor m_file;
    Budget m_budget;
    Header m_header;
    LayeredImage m_image;
    // Set once any 16-bit plane is decoded, so read() adds a single depth note.
    bool m_reducedDepth = false;
    // Set when the layer count was stored negative. read() then counts one header channel as the
    // merged transparency, not as an extra channel.
    bool m_negativeCount = false;
};

LayeredImage PsdReader::read()
{
    // The order matters. Each step consumes its part of m_file, and the colour data and resource
    // lengths are 4 bytes in both versions.
    readHeader();
    Cursor colourData = m_file.sub(m_file.u32());
    Q_UNUSED(colourData); // only indexed and duotone files use it, and those are refused
    readResources(m_file.sub(m_file.u32()));
    // The layer section length is 8 bytes in a large document. If the section yields no layers,
    // m_file is left at the merged picture, which readMerged then reads.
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
    // 26 bytes is the full fixed header: signature 4, version 2, skipped 6, channels 2, height 4,
    // width 4, depth 2, mode 2.
    if (m_file.remaining() < 26 || m_file.u32() != fourCC("8BPS"))
        throw Refused{QStringLiteral("it is not a Photoshop document")};
    Header &h = m_header;
    h.version = m_file.u16();
    if (h.version != 1 && h.version != 2)
        throw Damaged{QStringLiteral("unknown version %1").arg(h.version)};
    // These six bytes between the version and the channel count are not read.
    m_file.skip(6);
    h.channels = m_file.u16();
    const uint32_t height = m_file.u32(), width = m_file.u32();
    h.depth = m_file.u16();
    h.mode = m_file.u16();
    if (h.channels < 1 || h.channels > 56)
        throw Damaged{QStringLiteral("%1 channels").arg(h.channels)};
    if (width == 0 || height == 0)
        throw Damaged{QStringLiteral("no pixels")};
    // Compared while still unsigned, so a value above INT_MAX cannot wrap negative before the int
    // conversion.
    if (width > uint32_t(h.maxSide()) || height > uint32_t(h.maxSide()))
        throw Refused{QStringLiteral("its size of %1 x %2 pixels is larger than %3 x %3")
                          .arg(width)
                          .arg(height)
                          .arg(h.maxSide())};
    h.width = int(width);
    h.height = int(height);
    // The mode is checked before the depth, so a 32-bit CMYK file is reported as CMYK.
    switch (h.mode) {
    case Rgb:
    case Grayscale:
        break;
    case Cmyk:
        throw Refused{QStringLiteral("it uses CMYK colour, which this program cannot keep")};
    case Lab:
        throw Refused{QStringLiteral("it uses Lab colour, which this program cannot keep")};
    case Bitmap:
        throw Refused{QStringLiteral("it is a 1-bit bitmap, which this program cannot keep")};
    case Indexed:
        throw Refused{QStringLiteral("it uses indexed colour, which this program cannot keep")};
    case Multichannel:
        throw Refused{
            QStringLiteral("it is a multichannel document, which this program cannot keep")};
    case Duotone:
        throw Refused{QStringLiteral("it is a duotone document, which this program cannot keep")};
    default:
        throw Damaged{QStringLiteral("unknown colour mode %1").arg(h.mode)};
    }
    if (h.depth == 32)
        throw Refused{QStringLiteral(
            "it holds 32-bit (high dynamic range) colour, which this program cannot keep")};
    if (h.depth != 8 && h.depth != 16)
        throw Damaged{QStringLiteral("%1 bits a channel").arg(h.depth)};
    // A channel count too small for the mode would leave colour planes unfilled. For example, Rgb
    // with 2 channels is rejected.
    if (h.channels < h.colourChannels())
        throw Damaged{QStringLiteral("too few channels")};
    m_image.width = h.width;
    m_image.height = h.height;
}

// Which keys count as wide is decided by psbWideBlock. In a classic document every tagged block
// length is 4 bytes, whatever the signature or key.
uint64_t PsdReader::blockLength(Cursor &in, uint32_t signature, uint32_t key) const
{
    // In a large document, the blocks that can hold pixels or files have 8-byte lengths;
    // some writers also mark such a block with the signature "8B64".
    if (m_header.version == 2 && (signature == fourCC("8B64") || psbWideBlock(key)))
        return in.u64();
    return in.u32();
}

void PsdReader::readResources(Cursor resources)
{
    // 12 bytes is the smallest resource: signature 4, id 2, an empty padded name 2, size 4.
    // Trailing bytes shorter than that are ignored.
    while (resources.remaining() >= 12) {
        const uint32_t signature = resources.u32();
        if (signature != fourCC("8BIM") && signature != fourCC("MeSa")
            && signature != fourCC("AgHg") && signature != fourCC("PHUT")
            && signature != fourCC("DCSR"))
            throw Damaged{QStringLiteral("an image resource has no signature")};
        // Points back at the signature, so `whole` below spans the entire resource, padding
        // included, and can be written back byte for byte.
        const uint8_t *start = resources.here() - 4;
        const int id = resources.u16();
        const int nameLength = resources.u8();
        resources.skip(
            size_t(nameLength + ((nameLength + 1) & 1))); // padded to even, with its length byte
        const uint32_t size = resources.u32();
        Cursor block = resources.sub(size);
        // The odd-size pad byte is skipped only if present, so a last resource without padding is
        // still accepted.
        resources.skip(std::min<size_t>(size & 1, resources.remaining()));
        const QByteArray whole(reinterpret_cast<const char *>(start),
                               qsizetype(resources.here() - start));
        if (id == 0x03ED && size >= 16) {
            // The first field is 16.16 fixed point, so 0x00480000 gives 72. Values outside 1 to
            // 100000 are ignored, and the resource is then neither kept as the resolution nor
            // added to the kept resources.
            const double ppi = block.u32() / 65536.0;
            if (ppi >= 1 && ppi <= 100000) {
                m_image.resolution = ppi;
                m_image.resolutionResource = whole;
            }
            continue;
        }
        // Thumbnails would show the picture before the save; the names and colours of extra
        // channels describe channels that are not kept.
        static const std::set<int> stale = {0x0409, 0x040C, 0x03EE, 0x03EF, 0x0415, 0x041D, 0x0435};
        // Every other resource, known or not, is kept as its raw bytes, in file order.
        if (!stale.count(id))
            m_image.resources += whole;
    }
}

bool PsdReader::readLayerSection(Cursor section)
{
    // An empty section (length 0) means the file has no layers. read() then falls back to the
    // merged picture.
    if (section.atEnd())
        return false;
    // The layer info is parsed first, and its own length is also 8 bytes in a large document.
    bool haveLayers = readLayerInfo(section.sub(lengthField(section)));
    if (section.remaining() >= 4)
        m_image.globalMask
            = section.bytes(section.u32()); // an overlay colour for the user interface
    // Tagged blocks; 16-bit documents keep their layers here.
    while (section.remaining() >= 12) {
        const uint32_t signature = section.u32();
        // Any other signature ends the block list. Bytes left after that are ignored rather than
        // treated as damage.
        if (signature != fourCC("8BIM") && signature != fourCC("8B64"))
            break;
        const uint32_t key = section.u32();
        const uint64_t size = blockLength(section, signature, key);
        if (size > section.remaining())
            throw Damaged{QStringLiteral("a tagged block is longer than its section")};
        Cursor block = section.sub(size);
        const bool layerData
            = key == fourCC("Lr16") || key == fourCC("Lr32") || key == fourCC("Layr");
        // Layer data from a block is used only when the layer info above gave no layers, so a file
        // carrying both is not read twice.
        if (layerData && !haveLayers)
            haveLayers = readLayerInfo(block);
        // The layers and the merged transparency are written anew; the rest is kept.
        static const std::set<uint32_t> rewritten
            = {fourCC("Mt16"), fourCC("Mt32"), fourCC("Mtrn"), fourCC("Alph")};
        // Blocks holding layers or merged transparency are dropped here because the writer
        // produces them again. Every other block is kept under its original signature.
        if (!layerData && !rewritten.count(key))
            m_image.globalBlocks.push_back(
                {QByteArray::fromRawData(signature == fourCC("8B64") ? "8B64" : "8BIM", 4),
                 keyBytes(key), block.bytes(block.remaining())});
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
    // The count is signed. A negative count marks that the merged picture's first extra channel is
    // its transparency; the layers themselves are read the same way.
    int count = info.i16();
    if (count < 0) {
        m_negativeCount = true;
        count = -count;
    }
    if (count == 0)
        return false;
    // A record takes at least 46 bytes: refuse a count the data cannot hold before reserving for
    // it.
    if (size_t(count) * 46 > info.remaining())
        throw Damaged{QStringLiteral("%1 layers do not fit in the layer section").arg(count)};
    std::vector<Record> records;
    records.reserve(size_t(count));
    // All records come first because the channel data of the first layer starts after the last
    // record.
    for (int i = 0; i < count; ++i)
        records.push_back(readRecord(info));
    // Each call consumes that layer's channels from the shared cursor in order, so the records
    // must be passed in file order.
    for (Record &record : records)
        readLayerPixels(info, record);
    buildTree(records);
    return true;
}

Record PsdReader::readRecord(Cursor &info)
{
    Record record;
    Layer &layer = record.layer;
    // Read as 64-bit, so differences such as bottom - top cannot overflow even for coordinates
    // near the 32-bit limits.
    const int64_t top = info.i32(), left = info.i32(), bottom = info.i32(), right = info.i32();
    if (bottom < top || right < left || bottom - top > m_header.maxSide()
        || right - left > m_header.maxSide())
        throw Damaged{QStringLiteral("a layer has a size of %1 x %2 pixels")
                          .arg(right - left)
                          .arg(bottom - top)};
    layer.left = int(left);
    layer.top = int(top);
    layer.width = int(right - left);
    layer.height = int(bottom - top);
    const int channelCount = info.u16();
    // 56 matches the header's limit. It also bounds how many 6- or 10-byte channel entries are
    // read.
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
    // Bit 0x02 set means hidden. All flag bits still go to carried->flags for the save.
    layer.visible = !(flags & 0x02);
    record.carried->flags = flags;
    // The filler byte after the flags is not used.
    info.skip(1);
    // The extra data is split off by its own length, so anything readExtra leaves unread there
    // does not shift the next record.
    readExtra(info.sub(info.u32()), record);
    return record;
}

void PsdReader::readExtra(Cursor extra, Record &record)
{
    Cursor maskData = extra.sub(extra.u32());
    // 18 bytes is the smallest mask block read here: the 16-byte rectangle plus the default colour
    // and flags.
    if (maskData.remaining() >= 18) {
        Mask &m = record.layer.mask;
        // The result is saved and applied after the parameters, so a mask with an unusable
        // rectangle still consumes its fields but stays absent.
        const bool sound = readMaskRect(maskData, m);
        m.defaultColour = maskData.u8();
        m.flags = maskData.u8();
        if (m.flags & 0x10 && maskData.remaining() >= 1) {
            const uint8_t which = maskData.here()[0];
            // One byte for the bit set itself, then 1 byte for bit 1, 8 for bit 2, 1 for bit 4 and
            // 8 for bit 8. For example, which = 3 gives 1 + 1 + 8 = 10 bytes.
            const size_t size
                = 1 + (which & 1) + (which & 2 ? 8 : 0) + (which & 4 ? 1 : 0) + (which & 8 ? 8 : 0);
            m.parameters = maskData.bytes(std::min(size, maskData.remaining()));
        }
        m.present = sound;
        // The user mask of a layer that also has a vector mask.
        if (maskData.remaining() >= 18) {
            Mask &real = record.layer.realMask;
            real.flags = maskData.u8();
            real.defaultColour = maskData.u8();
            real.present = readMaskRect(maskData, real);
        }
    }
    // The blending ranges are kept whole for the save, not interpreted.
    record.carried->blendingRanges = extra.bytes(extra.u32());
    const int nameLength = extra.u8();
    const QByteArray pascal = extra.bytes(size_t(nameLength));
    // The name is padded so that the length byte plus the name fill a multiple of four. For
    // example, nameLength 5 skips (4 - 6 % 4) % 4 = 2 bytes, for 8 in all.
    extra.skip(std::min<size_t>((4 - (nameLength + 1) % 4) % 4, extra.remaining()));
    QStringDecoder utf8(QStringDecoder::Utf8);
    record.layer.name = utf8.decode(pascal);
    // Names that are not valid UTF-8 are read as Latin-1, which accepts any byte. A luni block
    // read later can replace either result.
    if (utf8.hasError())
        record.layer.name = QString::fromLatin1(pascal);
    readAdditional(extra, record);
}

bool PsdReader::readMaskRect(Cursor &in, Mask &mask) const
{
    // Uses the same 64-bit range checks as layer rectangles. Returning false leaves the mask's old
    // fields unchanged.
    const int64_t top = in.i32(), left = in.i32(), bottom = in.i32(), right = in.i32();
    if (bottom < top || right < left || bottom - top > m_header.maxSide()
        || right - left > m_header.maxSide())
        return false;
    mask.top = int(top);
    mask.left = int(left);
    mask.width = int(right - left);
    mask.height = int(bottom - top);
    return true;
}

void PsdReader::readAdditional(Cursor &extra, Record &record)
{
    // Keys whose presence alone marks a layer as an adjustment layer. Their contents are kept but
    // not read.
    static const std::set<uint32_t> adjustments
        = {fourCC("levl"), fourCC("curv"), fourCC("brit"), fourCC("blnc"), fourCC("hue "),
           fourCC("hue2"), fourCC("selc"), fourCC("mixr"), fourCC("grdm"), fourCC("phfl"),
           fourCC("expA"), fourCC("vibA"), fourCC("thrs"), fourCC("post"), fourCC("nvrt"),
           fourCC("blwh"), fourCC("clrL"), fourCC("CgEd")};
    bool fill = false, vector = false, text = false, smart = false, adjustment = false;
    while (extra.remaining() >= 12) {
        const uint32_t signature = extra.u32();
        if (signature != fourCC("8BIM") && signature != fourCC("8B64"))
            break;
        const uint32_t key = extra.u32();
        const uint64_t size = blockLength(extra, signature, key);
        if (size > extra.remaining())
            throw Damaged{QStringLiteral("a layer's tagged block is longer than its record")};
        Cursor block = extra.sub(size);
        // A block of odd size may be followed by one zero pad byte. It is skipped only if it is
        // really zero, so writers that leave out the pad still parse.
        if ((size & 1) && extra.remaining() && extra.here()[0] == 0)
            extra.skip(1);
        if (key == fourCC("luni")) {
            // The name is written anew from the model, in both forms.
            if (block.remaining() >= 4) {
                // The unit count is capped at what the block holds, so a count larger than the
                // data reads only the units present.
                const size_t units = std::min<size_t>(block.u32(), block.remaining() / 2);
                QString unicode(qsizetype(units), Qt::Uninitialized);
                for (size_t i = 0; i < units; ++i)
                    unicode[qsizetype(i)] = QChar(block.u16());
                // Trailing NULs are dropped. A name that ends up empty leaves the Pascal name in
                // place.
                while (unicode.endsWith(QChar(0)))
                    unicode.chop(1);
                if (!unicode.isEmpty())
                    record.layer.name = unicode;
            }
            continue;
        }
        const QByteArray data = block.bytes(block.remaining());
        record.carried->blocks.push_back(
            {QByteArray(signature == fourCC("8B64") ? "8B64" : "8BIM"), keyBytes(key), data});
        // The fields are parsed from the copied bytes, so the block cursor no longer matters after
        // the copy.
        Cursor fields(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
        if ((key == fourCC("lsct") || key == fourCC("lsdk")) && fields.remaining() >= 4) {
            record.sectionType = int(fields.u32());
            if (fields.remaining() >= 8 && fields.u32() == fourCC("8BIM"))
                record.sectionBlend = fields.bytes(4);
        } else if (key == fourCC("iOpa") && fields.remaining() >= 1) {
            record.layer.fillOpacity = fields.u8();
        } else if (adjustments.count(key)) {
            adjustment = true;
        } else if (key == fourCC("SoCo") || key == fourCC("GdFl") || key == fourCC("PtFl")) {
            fill = true;
        } else if (key == fourCC("TySh") || key == fourCC("tySh")) {
            text = true;
        } else if (key == fourCC("SoLd") || key == fourCC("SoLE") || key == fourCC("PlLd")
                   || key == fourCC("plLd")) {
            smart = true;
        } else if (key == fourCC("vmsk") || key == fourCC("vsms") || key == fourCC("vogk")) {
            vector = true;
        }
    }
    // Chosen in priority order: a group marker wins over everything, then adjustment, text, smart
    // object and fill. A fill becomes a shape only when a vector mask block was also seen. With
    // none of these, the kind is left as the layer's default.
    Layer &layer = record.layer;
    if (record.sectionType == 1 || record.sectionType == 2)
        layer.kind = LayerKind::Group;
    else if (adjustment)
        layer.kind = LayerKind::Adjustment;
    else if (text)
        layer.kind = LayerKind::Text;
    else if (smart)
        layer.kind = LayerKind::SmartObject;
    else if (fill)
        layer.kind = vector ? LayerKind::Shape : LayerKind::Fill;
}

void PsdReader::readMaskPixels(Cursor channel, int compression, Mask &mask)
{
    if (!mask.present || mask.width <= 0 || mask.height <= 0)
        return;
    const uint64_t maskPixels = uint64_t(mask.width) * uint64_t(mask.height);
    // An expansion guard. For example, a 1000 x 1000 8-bit mask needs at least 1,000,000 / 1100,
    // about 910 bytes of channel data, or it is rejected before any memory is taken.
    if (maskPixels * (m_header.depth / 8) > channel.remaining() * MaxExpansion)
        throw Damaged{QStringLiteral("a layer mask claims more pixels than its data holds")};
    // Masks are always one 8-bit plane, so the budget is one byte per pixel, even at 16 bits,
    // since decodePlanes reduces each row.
    m_budget.take(maskPixels);
    auto buffer = allocatePixels(maskPixels);
    uint8_t *out = buffer.get();
    // The default colour is filled in first, so the buffer has its default value even before any
    // row arrives.
    std::fill(out, out + maskPixels, mask.defaultColour);
    decodePlanes(channel, compression, mask.width, mask.height, 1,
                 [&](int, int y, const uint8_t *row) {
                     std::copy(row, row + mask.width, out + size_t(y) * size_t(mask.width));
                 });
    mask.data = out;
    mask.owner = std::move(buffer);
}

void PsdReader::readLayerPixels(Cursor &data, Record &record)
{
    Layer &layer = record.layer;
    // A transparency channel (id -1) is what makes the layer four channels. Without one, the layer
    // is RGB, even for grey files.
    const bool hasAlpha = std::any_of(record.channels.begin(), record.channels.end(),
                                      [](const ChannelInfo &c) { return c.id == -1; });
    layer.channels = hasAlpha ? 4 : 3;
    uint64_t available = 0;
    // Every channel length is checked against the remaining data before any is split off, and
    // their sum is the input size used by the expansion guard.
    for (const ChannelInfo &c : record.channels) {
        if (c.length > data.remaining())
            throw Damaged{QStringLiteral("a layer's pixel data is longer than the file")};
        available += c.length;
    }
    const uint64_t pixels = uint64_t(layer.width) * uint64_t(layer.height);
    // Groups and their closing dividers hold no pixels of their own.
    const bool keep = record.sectionType == 0 && pixels > 0;
    // Uses the same expansion guard as masks, but against all of the layer's channel bytes, masks
    // included.
    if (keep && pixels * (m_header.depth / 8) > available * MaxExpansion)
        throw Damaged{QStringLiteral("the layer %1 claims more pixels than its data holds")
                          .arg(quoted(layer.name))};

    std::shared_ptr<uint8_t[]> pixelsBuffer;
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
        // Each channel is split off by its declared length, so the next one starts after it even
        // if decoding uses fewer bytes.
        Cursor channel = data.sub(c.length);
        // A channel too short to hold its compression word is skipped, so the prefilled black or
        // opaque values remain.
        if (channel.remaining() < 2)
            continue;
        const int compression = channel.u16();
        // Masks are decoded even for groups, before the keep check, so a group's mask keeps its
        // pixels.
        if (c.id == -2) {
            readMaskPixels(channel, compression, layer.mask);
            continue;
        }
        if (c.id == -3) {
            readMaskPixels(channel, compression, layer.realMask);
            continue;
        }
        if (!keep)
            continue;
        int offset = -1;
        // Colour ids map straight to their byte in each pixel, and transparency goes to byte 3. In
        // a grey file only id 0 is colour, so ids 1 and 2 are treated as extra.
        if (c.id >= 0 && c.id < m_header.colourChannels())
            offset = c.id;
        else if (c.id == -1)
            offset = 3;
        if (offset >= 0) {
            // Grey channel 0 is copied into red, green and blue, so a grey layer is stored as RGB.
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
        } else {
            otherChannels = true;
        }
    }
    if (otherChannels)
        note(QStringLiteral("Extra channels of the layer %1 were left out.")
                 .arg(quoted(layer.name)));
    // A mask without pixels (its rectangle empty) is all its default colour.
    if (keep) {
        layer.data = out;
        layer.owner = std::move(pixelsBuffer);
    } else {
        // A layer that is not kept is given a zero size, so it has no pixel rectangle.
        layer.width = layer.height = 0;
    }
}

void PsdReader::buildTree(std::vector<Record> &records)
{
    // Records run bottom first: a group opens with its bounding divider (type 3) and closes
    // with its own record (types 1 and 2) that holds its name, visibility, opacity and
    // blend mode. The dividers are written anew, so only the groups' records are kept;
    // members get their parent once the group's own record has its index.
    std::vector<std::vector<size_t>> open; // per open group, the indices of its members
    // The bottom entry is the top level. It is never popped, so open.back() always exists.
    open.emplace_back();
    for (Record &r : records) {
        if (r.sectionType == 3) {
            open.emplace_back();
            continue;
        }
        Layer &layer = r.layer;
        if (layer.kind == LayerKind::Group) {
            // Section type 1 is an open group and type 2 a closed one.
            layer.open = r.sectionType == 1;
            // The group's blend mode is in its section block; "pass" lets its members
            // blend with what lies beneath the group.
            if (!r.sectionBlend.isEmpty()) {
                // The record's own blend mode is saved in carried, so a save can write it back
                // beside the section block's mode.
                r.carried->recordBlendMode = layer.blendMode;
                layer.blendMode = r.sectionBlend;
            }
        }
        layer.carried = std::move(r.carried);
        // A mask whose channel the file left out is all its default colour.
        for (Mask *mask : {&layer.mask, &layer.realMask})
            if (mask->present && !mask->data && mask->width > 0 && mask->height > 0) {
                const uint64_t size = uint64_t(mask->width) * uint64_t(mask->height);
                m_budget.take(size);
                auto buffer = allocatePixels(size);
                std::fill(buffer.get(), buffer.get() + size, mask->defaultColour);
                mask->data = buffer.get();
                mask->owner = std::move(buffer);
            }
        const size_t index = m_image.layers.size();
        // Worked order: records [divider, A, B, group G, C] give A = 0, B = 1 and G = 2. A and B
        // get parent 2, and the top level holds G and C.
        if (layer.kind == LayerKind::Group && open.size() > 1) {
            for (size_t member : open.back())
                m_image.layers[member].parent = int(index);
            open.pop_back();
        }
        // A group closing without a divider (a damaged file) holds nothing.
        open.back().push_back(index);
        m_image.layers.push_back(std::move(layer));
    }
    // Dividers left open by a damaged file: their members stay where they are.
    while (open.size() > 1) {
        std::vector<size_t> members = std::move(open.back());
        open.pop_back();
        // Members of an unclosed divider join the enclosing level's list but get no parent, so
        // they stay wherever the earlier assignment left them.
        open.back().insert(open.back().end(), members.begin(), members.end());
    }
}

void PsdReader::readMerged(Cursor data, bool firstAlphaIsTransparency)
{
    const Header &h = m_header;
    const int colour = h.colourChannels();
    // The shown call always passes true. A file with more channels than colour then takes its
    // first extra channel as transparency.
    const bool alpha = firstAlphaIsTransparency && h.channels > colour;
    const int planes = colour + (alpha ? 1 : 0);
    if (h.channels > planes)
        note(QStringLiteral("%1 extra channel(s) (saved selections or spot colours) were left out.")
                 .arg(h.channels - planes));
    // The merged picture has a single compression word that covers every channel, stored plane
    // after plane.
    const int compression = data.u16();
    const uint64_t pixels = uint64_t(h.width) * uint64_t(h.height);
    // The guard covers only the kept planes. For example, 1000 x 1000 RGB at 16 bits is 6,000,000
    // bytes, which needs at least 5455 bytes of data.
    if (pixels * uint64_t(h.depth / 8) * uint64_t(planes)
        > uint64_t(data.remaining()) * MaxExpansion)
        throw Damaged{QStringLiteral("the picture claims more pixels than its data holds")};
    Layer layer;
    layer.name = QStringLiteral("Background");
    layer.width = h.width;
    layer.height = h.height;
    layer.channels = alpha ? 4 : 3;
    // There is no prefill: every byte is written by the kept planes, colour plus transparency when
    // ch is 4.
    m_budget.take(pixels * uint64_t(layer.channels));
    auto buffer = allocatePixels(pixels * uint64_t(layer.channels));
    uint8_t *out = buffer.get();
    const int ch = layer.channels;
    const int width = h.width;
    // The merged data holds every channel of the file; the sink ignores the ones not kept.
    decodePlanes(data, compression, h.width, h.height, h.channels,
                 [&](int plane, int y, const uint8_t *row) {
                     if (plane >= planes)
                         return;
                     // Plane numbers below colour are colour bytes. The one kept plane after them,
                     // if any, is transparency, stored in byte 3.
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

void PsdReader::decodePlanes(Cursor in, int compression, int width, int height, int planes,
                             const RowSink &sink)
{
    // An empty rectangle reads nothing from `in`. Callers split channels by length, so no
    // following data is misread.
    if (width <= 0 || height <= 0)
        return;
    const size_t bytesPerSample = size_t(m_header.depth / 8);
    const size_t rowBytes = size_t(width) * bytesPerSample;
    std::vector<uint8_t> row(rowBytes), row8;
    if (bytesPerSample == 2) {
        row8.resize(size_t(width));
        // Set on entry, before any row is decoded, so a 16-bit plane that fails to decode still
        // marks the depth reduction.
        m_reducedDepth = true;
    }
    auto deliver = [&](int plane, int y, const uint8_t *samples) {
        if (bytesPerSample == 1)
            return sink(plane, y, samples);
        for (int x = 0; x < width; ++x) {
            const unsigned v = unsigned(samples[2 * x]) << 8 | samples[2 * x + 1];
            // Rounds to the nearest 8-bit value. For example, 65535 gives (16711425 + 32767) /
            // 65535 = 255, 257 gives 1, and 128 gives 0.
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
        // Every row's packed length comes first, for all planes, before any packed data. For
        // example, 3 planes of 100 rows in a classic document give a 600-byte table.
        Cursor counts = in.sub(size_t(planes) * size_t(height) * (wide ? 4 : 2));
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < height; ++y) {
                const size_t length = wide ? counts.u32() : counts.u16();
                // Each row is unpacked from exactly its counted bytes into a buffer of rowBytes.
                packBitsDecode({in.take(length), length}, row);
                deliver(p, y, row.data());
            }
        return;
    }
    case 2:
    case 3: {
        // Compressions 2 and 3 are one zlib stream for all planes together, so the whole plane
        // data is inflated into one buffer.
        const size_t total = rowBytes * size_t(height) * size_t(planes);
        if (total > in.remaining() * MaxExpansion)
            throw Damaged{QStringLiteral("compressed data claims more pixels than it holds")};
        // This temporary buffer is charged to the budget as well, in addition to the layer buffer
        // the caller has already taken.
        m_budget.take(total);
        std::vector<uint8_t> plain(total);
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            throw Damaged{QStringLiteral("cannot start decompression")};
        z.next_in = const_cast<Bytef *>(in.here());
        // avail_in is a 32-bit count, so input is capped below 2 GiB. Streams longer than that
        // cannot be fed in full.
        z.avail_in = uInt(std::min<size_t>(in.remaining(), 0x7fffffff));
        z.next_out = plain.data();
        z.avail_out = uInt(total);
        // A single call with Z_FINISH. Success means only that the output is full, whether or not
        // the stream ended there.
        const int result = inflate(&z, Z_FINISH);
        const bool complete = z.avail_out == 0
            && (result == Z_STREAM_END || result == Z_OK || result == Z_BUF_ERROR);
        inflateEnd(&z);
        if (!complete)
            throw Damaged{QStringLiteral("compressed data is incomplete")};
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < height; ++y) {
                uint8_t *r = plain.data() + (size_t(p) * size_t(height) + size_t(y)) * rowBytes;
                // Worked prediction: 8-bit bytes 10, 1, 255 become 10, 11, 10, since each sum
                // wraps at 256.
                if (compression
                    == 3) { // each sample stored as the difference to its left neighbour
                    if (bytesPerSample == 1) {
                        for (size_t x = 1; x < rowBytes; ++x)
                            r[x] = uint8_t(r[x] + r[x - 1]);
                    } else {
                        for (int x = 1; x < width; ++x) {
                            // The 16-bit delta adds big-endian samples modulo 65536. For example,
                            // prev 0xFFFF and a stored 0x0002 give 0x0001.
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
        // The reader, and any memory it did not hand to the result, lives only for this call.
        return PsdReader(data, size, budget).read();
    } catch (...) {
        // Bytes 4 and 5 are the big-endian version, read directly because the header may not have
        // been parsed when the error arose. A value of 2 labels the error as coming from a large
        // document.
        const bool large = size >= 6 && data[4] == 0 && data[5] == 2;
        rethrowAsError(name,
                       large ? QStringLiteral("large Photoshop document")
                             : QStringLiteral("Photoshop document"));
    }
}

} // namespace detail

LayeredImage readPsd(const QString &path)
{
    // readPsdData is handed to readFile, which supplies the file's bytes, name and budget.
    return detail::readFile(path, detail::readPsdData);
}

} // namespace lq::formats
