// Writes the model as an 8-bit RGB Photoshop document, PackBits-compressed, with a merged
// picture for readers that show only that. Pixels go out a row at a time, each layer in
// turn, so memory stays at the merged picture plus a row, whatever the document's size;
// lengths the format wants before their data are filled in afterwards.

#include "internal.h"

#include "app/error.h"

#include <QSaveFile>

#include <vector>

namespace lq::formats {

namespace {

QString failure(const QString &path, const QString &why)
{
    return QStringLiteral("\u201c%1\u201d cannot be saved: %2.").arg(detail::displayName(path), why);
}

// Big-endian output through a buffer, with patching of earlier positions.
class Output
{
public:
    Output(QSaveFile &file, const QString &path) : m_file(file), m_path(path) { m_buffer.reserve(Chunk); }

    qint64 pos() const { return m_written + qint64(m_buffer.size()); }
    void u8(uint8_t v)
    {
        m_buffer.push_back(v);
        if (m_buffer.size() >= Chunk)
            flush();
    }
    void u16(uint16_t v)
    {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }
    void bytes(const void *data, size_t size)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        m_buffer.insert(m_buffer.end(), p, p + size);
        if (m_buffer.size() >= Chunk)
            flush();
    }
    void zeros(size_t n)
    {
        m_buffer.insert(m_buffer.end(), n, 0);
        if (m_buffer.size() >= Chunk)
            flush();
    }

    void flush()
    {
        if (m_buffer.empty())
            return;
        if (m_file.write(reinterpret_cast<const char *>(m_buffer.data()), qint64(m_buffer.size()))
            != qint64(m_buffer.size()))
            throw Error(ErrorNumber::PathFileAccess, failure(m_path, m_file.errorString()));
        m_written += qint64(m_buffer.size());
        m_buffer.clear();
    }
    // Overwrites bytes already written at `at`; the output goes on at its end.
    void patch(qint64 at, const std::vector<uint8_t> &data)
    {
        flush();
        if (!m_file.seek(at)
            || m_file.write(reinterpret_cast<const char *>(data.data()), qint64(data.size())) != qint64(data.size())
            || !m_file.seek(m_written))
            throw Error(ErrorNumber::PathFileAccess, failure(m_path, m_file.errorString()));
    }
    void patch32(qint64 at, uint32_t v)
    {
        patch(at, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }

private:
    static constexpr size_t Chunk = 1 << 20;
    QSaveFile &m_file;
    QString m_path;
    std::vector<uint8_t> m_buffer;
    qint64 m_written = 0;
};

std::vector<uint8_t> bigEndian16(const std::vector<uint16_t> &values)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(values.size() * 2);
    for (uint16_t v : values) {
        bytes.push_back(uint8_t(v >> 8));
        bytes.push_back(uint8_t(v));
    }
    return bytes;
}

// One plane (channel `offset` of interleaved pixels) as PackBits rows: the row byte
// counts first, then the rows. Returns the bytes written, compression field included.
uint32_t writePackedPlane(Output &out, const uint8_t *pixels, int width, int height, int stride, int offset)
{
    const qint64 start = out.pos();
    out.u16(1);
    const qint64 countsAt = out.pos();
    out.zeros(size_t(height) * 2);
    std::vector<uint16_t> counts(static_cast<size_t>(height));
    std::vector<uint8_t> row(static_cast<size_t>(width)), packed;
    for (int y = 0; y < height; ++y) {
        const uint8_t *src = pixels + size_t(y) * size_t(width) * size_t(stride) + size_t(offset);
        for (int x = 0; x < width; ++x)
            row[size_t(x)] = src[size_t(x) * size_t(stride)];
        packed.clear();
        detail::packBitsEncode(row, packed);
        counts[size_t(y)] = uint16_t(packed.size()); // at most 30000 + 30000 / 128 bytes
        out.bytes(packed.data(), packed.size());
    }
    out.patch(countsAt, bigEndian16(counts));
    return uint32_t(out.pos() - start);
}

QByteArray pascalName(const QString &name)
{
    // UTF-8, cut at a character boundary; the full name also goes in the Unicode block.
    QByteArray utf8 = name.toUtf8();
    if (utf8.size() > 255) {
        qsizetype cut = 255;
        while (cut > 0 && (uint8_t(utf8[cut]) & 0xC0) == 0x80)
            --cut;
        utf8.truncate(cut);
    }
    return utf8;
}

struct RecordPatch
{
    std::vector<qint64> lengthAt; // one per channel
};

RecordPatch writeRecord(Output &out, const Layer &layer)
{
    out.u32(uint32_t(layer.top));
    out.u32(uint32_t(layer.left));
    out.u32(uint32_t(layer.top + layer.height));
    out.u32(uint32_t(layer.left + layer.width));
    RecordPatch patch;
    const bool alpha = layer.channels == 4;
    out.u16(alpha ? 4 : 3);
    for (int id = alpha ? -1 : 0; id < 3; ++id) {
        out.u16(uint16_t(int16_t(id)));
        patch.lengthAt.push_back(out.pos());
        out.u32(2);
    }
    out.bytes("8BIM", 4);
    out.bytes(layer.blendMode.constData(), 4);
    out.u8(layer.opacity);
    out.u8(layer.clipping ? 1 : 0);
    out.u8(layer.visible ? 0 : 0x02);
    out.u8(0);

    const QByteArray pascal = pascalName(layer.name);
    const size_t pascalPadded = (size_t(pascal.size()) + 1 + 3) / 4 * 4;
    const size_t units = size_t(layer.name.size());
    const size_t luni = (4 + units * 2 + 3) / 4 * 4;
    out.u32(uint32_t(4 + 4 + pascalPadded + 12 + luni));
    out.u32(0); // no layer mask
    out.u32(0); // no blending ranges
    out.u8(uint8_t(pascal.size()));
    out.bytes(pascal.constData(), size_t(pascal.size()));
    out.zeros(pascalPadded - 1 - size_t(pascal.size()));
    out.bytes("8BIMluni", 8);
    out.u32(uint32_t(luni));
    out.u32(uint32_t(units));
    for (QChar c : layer.name)
        out.u16(c.unicode());
    out.zeros(luni - 4 - units * 2);
    return patch;
}

void writeLayers(Output &out, const LayeredImage &image, bool mergedHasAlpha)
{
    const qint64 sectionAt = out.pos();
    out.u32(0);
    if (image.layers.empty())
        return out.patch32(sectionAt, 0);
    const qint64 infoAt = out.pos();
    out.u32(0);
    const int count = int(image.layers.size());
    // A negative count says the merged picture's first extra channel is its transparency.
    out.u16(uint16_t(int16_t(mergedHasAlpha ? -count : count)));
    std::vector<RecordPatch> patches;
    for (const Layer &layer : image.layers)
        patches.push_back(writeRecord(out, layer));
    for (size_t i = 0; i < image.layers.size(); ++i) {
        const Layer &layer = image.layers[i];
        const bool alpha = layer.channels == 4;
        for (size_t c = 0; c < patches[i].lengthAt.size(); ++c) {
            uint32_t length = 2;
            if (layer.width > 0 && layer.height > 0) {
                const int offset = alpha ? (c == 0 ? 3 : int(c) - 1) : int(c);
                length = writePackedPlane(out, layer.data, layer.width, layer.height, layer.channels, offset);
            } else {
                out.u16(0); // raw, no rows
            }
            out.patch32(patches[i].lengthAt[c], length);
        }
    }
    if ((out.pos() - infoAt - 4) % 4)
        out.zeros(size_t(4 - (out.pos() - infoAt - 4) % 4));
    out.patch32(infoAt, uint32_t(out.pos() - infoAt - 4));
    out.u32(0); // no global layer mask
    out.patch32(sectionAt, uint32_t(out.pos() - sectionAt - 4));
}

} // namespace

void writePsd(const LayeredImage &image, const QString &path)
{
    detail::checkWritable(image);
    // The merged picture, over transparency; without any transparency it is stored as plain RGB.
    const size_t pixels = size_t(image.width) * size_t(image.height);
    auto merged = detail::allocatePixels(pixels * 4);
    compositeRows(image, 0, image.height, merged.get(), Backdrop::Transparent);
    bool transparent = false;
    for (size_t i = 0; i < pixels && !transparent; ++i)
        transparent = merged[i * 4 + 3] != 255;
    const int mergedChannels = transparent ? 4 : 3;

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(ErrorNumber::PathFileAccess, failure(path, file.errorString()));
    Output out(file, path);
    out.bytes("8BPS", 4);
    out.u16(1);
    out.zeros(6);
    out.u16(uint16_t(mergedChannels));
    out.u32(uint32_t(image.height));
    out.u32(uint32_t(image.width));
    out.u16(8);
    out.u16(3); // RGB
    out.u32(0); // no colour mode data

    // Resources: only the resolution, in pixels per inch, shown in inches.
    out.u32(28);
    out.bytes("8BIM", 4);
    out.u16(0x03ED);
    out.u16(0); // empty name, padded
    out.u32(16);
    const uint32_t fixed = uint32_t(qBound(1.0, image.resolution, 30000.0) * 65536.0 + 0.5);
    for (int axis = 0; axis < 2; ++axis) {
        out.u32(fixed);
        out.u16(1);
        out.u16(1);
    }

    writeLayers(out, image, transparent);

    // The merged picture: one compression field, every row count, then the planes.
    out.u16(1);
    const qint64 countsAt = out.pos();
    out.zeros(size_t(mergedChannels) * size_t(image.height) * 2);
    std::vector<uint16_t> counts;
    counts.reserve(size_t(mergedChannels) * size_t(image.height));
    std::vector<uint8_t> row(size_t(image.width)), packed;
    for (int c = 0; c < mergedChannels; ++c)
        for (int y = 0; y < image.height; ++y) {
            const uint8_t *src = merged.get() + size_t(y) * size_t(image.width) * 4 + size_t(c);
            for (int x = 0; x < image.width; ++x)
                row[size_t(x)] = src[size_t(x) * 4];
            packed.clear();
            detail::packBitsEncode(row, packed);
            counts.push_back(uint16_t(packed.size()));
            out.bytes(packed.data(), packed.size());
        }
    out.patch(countsAt, bigEndian16(counts));
    out.flush();
    if (!file.commit())
        throw Error(ErrorNumber::PathFileAccess, failure(path, file.errorString()));
}

} // namespace lq::formats
