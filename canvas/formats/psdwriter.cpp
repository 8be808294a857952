// Writes the model as an 8-bit RGB Photoshop document, classic or large, PackBits-compressed,
// with a merged picture for readers that show only that. Pixels go out in bands of rows,
// each channel of each layer in turn, compressed on every core a few bands ahead of the
// file; memory stays at the merged picture plus those bands, whatever the document's size.
// Lengths the format wants before their data are filled in afterwards: whether they fit
// their fields is settled before the first byte from the worst case, and checked again as
// each is filled in, so a wrong length abandons the save instead of reaching the disk.
// Groups are written as Photoshop keeps them, between a closing divider record and their
// own; what a record or the document carried from the file it came from goes back as it was.

#include "fileio.h"
#include "internal.h"

#include "core/error.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace lq::formats {

namespace {

// A record that outgrows its fixed-width field, in the words every writer uses.
QString failure(const QString &path, const QString &why)
{
    return QStringLiteral("\u201c%1\u201d cannot be saved: %2.")
        .arg(detail::displayName(path), why);
}

// What differs between the versions: the width of the lengths of the layer and mask
// section, the layer info and each channel's data; the width of the PackBits row byte
// counts; the largest side.
struct Format
{
    size_t lengthBytes;
    size_t countBytes;
    int maxSide;
};

constexpr Format formatOf(PsdVersion version)
{
    return version == PsdVersion::Large ? Format{8, 4, MaxSide} : Format{4, 2, PsdMaxSide};
}

constexpr uint64_t largest(size_t bytes)
{
    return bytes >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * bytes)) - 1;
}

// Big-endian output through a buffer, with patching of earlier positions.
class Output
{
public:
    Output(AtomicFile &file)
        : m_file(file)
    {
        m_buffer.reserve(Chunk);
    }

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
    // v in `bytes` big-endian bytes (2, 4 or 8); the caller has made sure it fits.
    void number(uint64_t v, size_t bytes)
    {
        for (size_t i = bytes; i-- > 0;)
            u8(uint8_t(v >> (8 * i)));
    }
    void bytes(const void *data, size_t size)
    {
        if (size >= Direct) {
            // Large pieces go straight to the file instead of through the buffer.
            flush();
            put(data, size);
            return;
        }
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
        put(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }
    // Overwrites bytes already written at `at`; the output goes on at its end.
    void patch(qint64 at, const std::vector<uint8_t> &data)
    {
        flush();
        m_file.writeAt(uint64_t(at), data.data(), data.size());
    }
    // Fills in a length written as a placeholder of `bytes` bytes. The worst case was
    // checked before writing; should a length still not fit, the save is abandoned here.
    void patchNumber(qint64 at, uint64_t v, size_t bytes)
    {
        checkFits(v, bytes);
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i)
            data[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
        patch(at, data);
    }
    // Fills in PackBits row byte counts of `bytes` bytes each.
    void patchCounts(qint64 at, const std::vector<uint32_t> &counts, size_t bytes)
    {
        std::vector<uint8_t> data;
        data.reserve(counts.size() * bytes);
        for (uint32_t v : counts) {
            checkFits(v, bytes);
            for (size_t i = bytes; i-- > 0;)
                data.push_back(uint8_t(v >> (8 * i)));
        }
        patch(at, data);
    }

private:
    void checkFits(uint64_t v, size_t bytes) const
    {
        if (v > largest(bytes))
            throw Error(ErrorNumber::InvalidCall,
                        QStringLiteral("\u201c%1\u201d cannot be saved: a length of %2 does not "
                                       "fit its %3-byte field.")
                            .arg(m_file.name())
                            .arg(v)
                            .arg(bytes));
    }
    void put(const void *data, size_t size)
    {
        m_file.write(data, size);
        m_written += qint64(size);
        if (m_written - m_handedOver >= WritebackStep)
            startWriteback();
    }
    // Lets the disk take what is written so far while we go on compressing, instead of all
    // of it at the final sync; it also keeps the dirty page cache small.
    void startWriteback()
    {
#ifdef SYNC_FILE_RANGE_WRITE
        ::sync_file_range(m_file.fd(), m_handedOver, m_written - m_handedOver,
                          SYNC_FILE_RANGE_WRITE);
#endif
        m_handedOver = m_written;
    }

    static constexpr size_t Chunk = 1 << 20;
    static constexpr size_t Direct = 64 << 10;
    static constexpr qint64 WritebackStep = 32 << 20;
    AtomicFile &m_file;
    std::vector<uint8_t> m_buffer;
    qint64 m_written = 0;
    qint64 m_handedOver = 0;
};

// One channel of a picture: samples `step` bytes apart, rows `rowBytes` apart.
struct Plane
{
    const uint8_t *first = nullptr;
    int width = 0, height = 0;
    size_t rowBytes = 0;
    int step = 1;
};

// Gathers one row of a plane into `out` (width bytes); a step known at compile time lets
// the compiler turn this into shuffles.
template<int Step> void gather(const uint8_t *src, int width, uint8_t *out)
{
    for (int x = 0; x < width; ++x)
        out[x] = src[size_t(x) * Step];
}

// Compresses the rows of planes, in bands of rows, on this thread and one more per further
// core, and hands the bands over in order. At most Slots bands wait at any time, so memory
// stays small however large the planes are.
class BandEncoder
{
public:
    struct Band
    {
        size_t plane = 0;
        int firstRow = 0, rows = 0;
        std::vector<uint32_t> counts;
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        bool done = false;
    };

    explicit BandEncoder(std::vector<Plane> planes)
        : m_planes(std::move(planes))
    {
        int widest = 1;
        for (const Plane &plane : m_planes)
            widest = std::max(widest, plane.width);
        // About 256 KB a band: big enough to keep locking rare, small enough to stay in cache.
        const int bandRows = std::max(1, (256 << 10) / widest);
        for (size_t i = 0; i < m_planes.size(); ++i)
            for (int y = 0; y < m_planes[i].height; y += bandRows)
                m_tasks.push_back({i, y, std::min(bandRows, m_planes[i].height - y)});
        const size_t capacity = detail::packBitsBound(size_t(widest)) * size_t(bandRows);
        for (Band &slot : m_slots) {
            slot.bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
            slot.counts.reserve(size_t(bandRows));
        }
        const size_t helpers = m_tasks.size() > 1
            ? std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1,
                               std::min(m_tasks.size() - 1, Slots - 1))
            : 0;
        for (size_t i = 0; i < helpers; ++i)
            m_helpers.emplace_back([this, widest] {
                std::vector<uint8_t> scratch(static_cast<size_t>(widest));
                work(scratch);
            });
        m_scratch.resize(size_t(widest));
    }
    ~BandEncoder()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread &helper : m_helpers)
            helper.join();
    }

    // Calls take(band) for every band of every plane, in order, on this thread.
    void run(const std::function<void(const Band &)> &take)
    {
        for (size_t next = 0; next < m_tasks.size(); ++next) {
            Band &band = m_slots[next % Slots];
            {
                std::unique_lock lock(m_mutex);
                // Help while the band we need is still being compressed.
                while (!band.done) {
                    if (claimable(next)) {
                        const size_t task = m_claimed++;
                        lock.unlock();
                        encode(task, m_scratch.data());
                        lock.lock();
                        m_slots[task % Slots].done = true;
                        m_changed.notify_all();
                    } else {
                        m_changed.wait(lock);
                    }
                }
            }
            take(band);
            {
                std::lock_guard lock(m_mutex);
                band.done = false;
                m_taken = next + 1;
            }
            m_changed.notify_all();
        }
    }

private:
    static constexpr size_t Slots = 8;

    struct Task
    {
        size_t plane;
        int firstRow, rows;
    };

    bool claimable(size_t) const
    {
        return m_claimed < m_tasks.size() && m_claimed < m_taken + Slots;
    }

    void work(std::vector<uint8_t> &scratch)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(
                lock, [this] { return m_stop || claimable(0) || m_claimed == m_tasks.size(); });
            if (m_stop || m_claimed == m_tasks.size())
                return;
            const size_t task = m_claimed++;
            lock.unlock();
            encode(task, scratch.data());
            lock.lock();
            m_slots[task % Slots].done = true;
            m_changed.notify_all();
        }
    }

    void encode(size_t index, uint8_t *scratch)
    {
        const Task &task = m_tasks[index];
        const Plane &plane = m_planes[task.plane];
        Band &band = m_slots[index % Slots];
        band.plane = task.plane;
        band.firstRow = task.firstRow;
        band.rows = task.rows;
        band.counts.clear();
        uint8_t *out = band.bytes.get();
        for (int y = task.firstRow; y < task.firstRow + task.rows; ++y) {
            const uint8_t *src = plane.first + size_t(y) * plane.rowBytes;
            const uint8_t *row = scratch;
            switch (plane.step) {
            case 1:
                row = src;
                break;
            case 3:
                gather<3>(src, plane.width, scratch);
                break;
            case 4:
                gather<4>(src, plane.width, scratch);
                break;
            default:
                for (int x = 0; x < plane.width; ++x)
                    scratch[x] = src[size_t(x) * size_t(plane.step)];
            }
            const size_t packed = detail::packBitsEncode(row, size_t(plane.width), out);
            band.counts.push_back(uint32_t(packed)); // at most packBitsBound(MaxSide) bytes
            out += packed;
        }
        band.size = size_t(out - band.bytes.get());
    }

    std::vector<Plane> m_planes;
    std::vector<Task> m_tasks;
    Band m_slots[Slots];
    std::vector<uint8_t> m_scratch;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_claimed = 0; // tasks handed to a thread
    size_t m_taken = 0;   // bands handed over in order
    bool m_stop = false;
    std::vector<std::thread> m_helpers;
};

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

void putU32(QByteArray &out, uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

void putRect(QByteArray &out, const Mask &m)
{
    putU32(out, uint32_t(m.top));
    putU32(out, uint32_t(m.left));
    putU32(out, uint32_t(m.top + m.height));
    putU32(out, uint32_t(m.left + m.width));
}

// A tagged block with its length in the version's width, its data padded to even.
void putBlock(QByteArray &out, const TaggedBlock &block, const Format &format, const QString &path)
{
    const bool large = format.lengthBytes == 8;
    const bool wide = large && (block.signature == "8B64" || detail::psbWideBlock(block.key));
    out.append(large ? block.signature : QByteArray("8BIM"));
    out.append(block.key);
    const uint64_t length = (uint64_t(block.data.size()) + 1) / 2 * 2;
    if (wide) {
        putU32(out, uint32_t(length >> 32));
    } else if (length > 0xffffffffu) {
        throw Error(ErrorNumber::InvalidCall,
                    failure(path,
                            QStringLiteral("the block \u201c%1\u201d is too long for the format")
                                .arg(QString::fromLatin1(block.key))));
    }
    putU32(out, uint32_t(length));
    out.append(block.data);
    if (block.data.size() % 2)
        out.append('\0');
}

// The closing divider of a group, written below its members.
const Layer &groupDivider()
{
    static const Layer divider = [] {
        Layer l;
        l.name = QStringLiteral("</Layer group>");
        l.channels = 4;
        auto carried = std::make_shared<Carried>();
        carried->flags = 0x18;
        QByteArray type;
        putU32(type, 3);
        carried->blocks.push_back({"8BIM", "lsct", type});
        l.carried = carried;
        return l;
    }();
    return divider;
}

// A record's extra data after its length field: mask data, blending ranges, name, tagged
// blocks.
QByteArray extraData(const Layer &layer, const Format &format, const QString &path)
{
    QByteArray out;
    const Mask &m = layer.mask, &real = layer.realMask;
    if (m.present || real.present) {
        QByteArray mask;
        putRect(mask, m);
        mask.append(char(m.defaultColour));
        // Parameters are announced only when there are some to follow.
        const bool parameters = (m.flags & 0x10) && !m.parameters.isEmpty();
        mask.append(char(parameters ? m.flags : m.flags & ~0x10));
        if (parameters)
            mask.append(m.parameters);
        if (real.present) {
            mask.append(char(real.flags));
            mask.append(char(real.defaultColour));
            putRect(mask, real);
        } else {
            mask.append(2, '\0');
        }
        putU32(out, uint32_t(mask.size()));
        out.append(mask);
    } else {
        putU32(out, 0);
    }
    const QByteArray ranges = layer.carried ? layer.carried->blendingRanges : QByteArray();
    putU32(out, uint32_t(ranges.size()));
    out.append(ranges);
    const QByteArray pascal = pascalName(layer.name);
    out.append(char(pascal.size()));
    out.append(pascal);
    out.append(int((4 - (pascal.size() + 1) % 4) % 4), '\0');
    QByteArray luni;
    putU32(luni, uint32_t(layer.name.size()));
    for (QChar c : layer.name) {
        luni.append(char(c.unicode() >> 8));
        luni.append(char(c.unicode()));
    }
    luni.append(int((4 - luni.size() % 4) % 4), '\0');
    putBlock(out, {"8BIM", "luni", luni}, format, path);
    if (layer.carried)
        for (const TaggedBlock &block : layer.carried->blocks)
            putBlock(out, block, format, path);
    if (layer.kind == LayerKind::Group
        && !(layer.carried && (layer.carried->has("lsct") || layer.carried->has("lsdk")))) {
        QByteArray section;
        putU32(section, layer.open ? 1 : 2);
        section.append("8BIM");
        section.append(layer.blendMode);
        putBlock(out, {"8BIM", "lsct", section}, format, path);
    }
    if (uint64_t(out.size()) > 0xffffffffu)
        throw Error(
            ErrorNumber::InvalidCall,
            failure(path,
                    QStringLiteral("the layer \u201c%1\u201d carries more data than a record holds")
                        .arg(layer.name)));
    return out;
}

bool isEmpty(const Layer &layer)
{
    return layer.width <= 0 || layer.height <= 0 || !layer.data;
}

// One channel of a record: its id and its pixels (none for an empty layer or mask).
struct ChannelPlan
{
    int id;
    Plane plane;
    bool empty;
};

std::vector<ChannelPlan> channelsOf(const Layer &layer)
{
    std::vector<ChannelPlan> out;
    const bool alpha = layer.channels == 4;
    const bool empty = isEmpty(layer);
    for (int id = alpha ? -1 : 0; id < 3; ++id) {
        const int offset = id < 0 ? 3 : id;
        out.push_back({id,
                       empty ? Plane{}
                             : Plane{layer.data + offset, layer.width, layer.height,
                                     size_t(layer.width) * size_t(layer.channels), layer.channels},
                       empty});
    }
    for (const auto &[id, mask] : {std::pair{-2, &layer.mask}, std::pair{-3, &layer.realMask}}) {
        if (!mask->present)
            continue;
        const bool none = !mask->data || mask->width <= 0 || mask->height <= 0;
        out.push_back(
            {id,
             none ? Plane{} : Plane{mask->data, mask->width, mask->height, size_t(mask->width), 1},
             none});
    }
    return out;
}

// The records in file order: each group's divider below its members, the group above them.
std::vector<const Layer *> fileOrder(const LayeredImage &image)
{
    const size_t count = image.layers.size();
    // Where each group's members begin: the lowest index among them, or the group itself.
    std::vector<size_t> start(count);
    for (size_t i = 0; i < count; ++i)
        start[i] = i;
    for (size_t i = 0; i < count; ++i)
        for (int p = image.layers[i].parent; p > int(i) && size_t(p) < count;
             p = image.layers[size_t(p)].parent)
            start[size_t(p)] = std::min(start[size_t(p)], i);
    std::vector<std::vector<size_t>> opening(count);
    for (size_t g = count; g-- > 0;)
        if (image.layers[g].kind == LayerKind::Group)
            opening[start[g]].push_back(g); // outer groups first: they come later in the list
    std::vector<const Layer *> out;
    for (size_t i = 0; i < count; ++i) {
        for (size_t g : opening[i]) {
            Q_UNUSED(g);
            out.push_back(&groupDivider());
        }
        out.push_back(&image.layers[i]);
    }
    return out;
}

// The exact size of a layer's record, as writeRecord writes it.
uint64_t recordSize(const Layer &layer, const Format &format, const QString &path)
{
    return 16 + 2 + uint64_t(channelsOf(layer).size()) * (2 + format.lengthBytes) + 4 + 4 + 4 + 4
        + uint64_t(extraData(layer, format, path).size());
}

// The most one channel's data can take: compression, row counts, every row at PackBits'
// worst case.
uint64_t channelBound(const ChannelPlan &channel, const Format &format)
{
    if (channel.empty)
        return 2;
    return 2
        + uint64_t(channel.plane.height)
        * (format.countBytes + detail::packBitsBound(size_t(channel.plane.width)));
}

struct RecordPatch
{
    std::vector<qint64> lengthAt; // one per channel
};

RecordPatch writeRecord(Output &out, const Layer &layer, const Format &format, const QString &path)
{
    out.u32(uint32_t(layer.top));
    out.u32(uint32_t(layer.left));
    out.u32(uint32_t(layer.top + layer.height));
    out.u32(uint32_t(layer.left + layer.width));
    RecordPatch patch;
    const std::vector<ChannelPlan> channels = channelsOf(layer);
    out.u16(uint16_t(channels.size()));
    for (const ChannelPlan &channel : channels) {
        out.u16(uint16_t(int16_t(channel.id)));
        patch.lengthAt.push_back(out.pos());
        out.number(2, format.lengthBytes);
    }
    out.bytes("8BIM", 4);
    // A group's own blend mode is in its section block; its record keeps what it had.
    const bool asRecorded = layer.kind == LayerKind::Group && layer.carried
        && layer.carried->recordBlendMode.size() == 4;
    out.bytes(asRecorded ? layer.carried->recordBlendMode.constData() : layer.blendMode.constData(),
              4);
    out.u8(layer.opacity);
    out.u8(layer.clipping ? 1 : 0);
    // The flags as the file had them (transparency locked, ...), the visibility ours; for
    // a group of our own: bit 4 valid, bit 3 its pixel data irrelevant to the picture.
    uint8_t flags = layer.carried        ? layer.carried->flags & ~0x02
        : layer.kind == LayerKind::Group ? 0x18
                                         : 0;
    if (!layer.visible)
        flags |= 0x02;
    out.u8(flags);
    out.u8(0);
    const QByteArray extra = extraData(layer, format, path);
    out.u32(uint32_t(extra.size()));
    out.bytes(extra.constData(), size_t(extra.size()));
    return patch;
}

void writeLayers(Output &out, const LayeredImage &image, bool mergedHasAlpha, const Format &format,
                 const QString &path)
{
    const size_t lengthBytes = format.lengthBytes;
    const qint64 sectionAt = out.pos();
    out.number(0, lengthBytes);
    if (image.layers.empty())
        return;
    const qint64 infoAt = out.pos();
    out.number(0, lengthBytes);
    const std::vector<const Layer *> records = fileOrder(image);
    const int count = int(records.size());
    // A negative count says the merged picture's first extra channel is its transparency.
    out.u16(uint16_t(int16_t(mergedHasAlpha ? -count : count)));
    std::vector<RecordPatch> patches;
    for (const Layer *layer : records)
        patches.push_back(writeRecord(out, *layer, format, path));

    // Every channel's data in record order: transparency first, then red, green, blue.
    struct Channel
    {
        qint64 lengthAt;
        bool empty;
    };
    std::vector<Channel> channels;
    std::vector<Plane> planes;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<ChannelPlan> plan = channelsOf(*records[i]);
        for (size_t c = 0; c < plan.size(); ++c) {
            channels.push_back({patches[i].lengthAt[c], plan[c].empty});
            if (!plan[c].empty)
                planes.push_back(plan[c].plane);
        }
    }
    // Empty channels have no rows and so no bands: they are written as they come up.
    std::vector<uint64_t> lengths(channels.size(), 2);
    size_t channel = 0;
    auto writeEmptyChannels = [&] {
        for (; channel < channels.size() && channels[channel].empty; ++channel)
            out.u16(0); // raw, no rows
    };
    writeEmptyChannels();
    qint64 planeAt = 0, countsAt = 0;
    std::vector<uint32_t> counts;
    std::vector<int> heights;
    for (const Plane &plane : planes)
        heights.push_back(plane.height);
    BandEncoder encoder(std::move(planes));
    encoder.run([&](const BandEncoder::Band &band) {
        const int height = heights[band.plane];
        if (band.firstRow == 0) {
            // Compression, then room for the row counts, known once the last band is in.
            planeAt = out.pos();
            out.u16(1);
            countsAt = out.pos();
            out.zeros(size_t(height) * format.countBytes);
            counts.clear();
        }
        counts.insert(counts.end(), band.counts.begin(), band.counts.end());
        out.bytes(band.bytes.get(), band.size);
        if (band.firstRow + band.rows == height) {
            out.patchCounts(countsAt, counts, format.countBytes);
            lengths[channel++] = uint64_t(out.pos() - planeAt);
            writeEmptyChannels();
        }
    });
    for (size_t c = 0; c < channels.size(); ++c)
        out.patchNumber(channels[c].lengthAt, lengths[c], lengthBytes);
    const qint64 infoStart = infoAt + qint64(lengthBytes);
    if ((out.pos() - infoStart) % 4)
        out.zeros(size_t(4 - (out.pos() - infoStart) % 4));
    out.patchNumber(infoAt, uint64_t(out.pos() - infoStart), lengthBytes);
    out.u32(uint32_t(image.globalMask.size()));
    out.bytes(image.globalMask.constData(), size_t(image.globalMask.size()));
    for (const TaggedBlock &block : image.globalBlocks) {
        QByteArray bytes;
        putBlock(bytes, block, format, path);
        out.bytes(bytes.constData(), size_t(bytes.size()));
        if (out.pos() % 4) // the layer section's blocks are kept four-aligned
            out.zeros(size_t(4 - out.pos() % 4));
    }
    out.patchNumber(sectionAt, uint64_t(out.pos() - sectionAt - qint64(lengthBytes)), lengthBytes);
}

// Refuses what the version cannot hold, before anything is made or written: sides, and the
// layer and mask section at its worst case against its length field.
void checkFormatLimits(const LayeredImage &image, const QString &path, PsdVersion version)
{
    const Format format = formatOf(version);
    auto refuse = [&](const QString &why) {
        const QString name = detail::displayName(path);
        throw Error(
            ErrorNumber::InvalidCall,
            version == PsdVersion::Classic
                ? QStringLiteral(
                      "\u201c%1\u201d cannot be saved as a Photoshop document: %2. Save it as a "
                      "large "
                      "Photoshop document (.psb) or as OpenRaster (.ora), which can hold it.")
                      .arg(name, why)
                : QStringLiteral(
                      "\u201c%1\u201d cannot be saved as a large Photoshop document: %2.")
                      .arg(name, why));
    };
    if (image.width > format.maxSide || image.height > format.maxSide)
        refuse(QStringLiteral("it is %1 x %2 pixels, and the format holds at most %3 x %3")
                   .arg(image.width)
                   .arg(image.height)
                   .arg(format.maxSide));
    for (const Layer &layer : image.layers)
        if (layer.width > format.maxSide || layer.height > format.maxSide)
            refuse(QStringLiteral("the layer \u201c%1\u201d is %2 x %3 pixels, and the format "
                                  "holds at most %4 pixels a side")
                       .arg(layer.name)
                       .arg(layer.width)
                       .arg(layer.height)
                       .arg(format.maxSide));
    const uint64_t bound = detail::psdLayerSectionBound(image, version, path);
    if (bound > largest(format.lengthBytes))
        refuse(
            QStringLiteral(
                "its layers may take up to %1 GB, and the format holds at most %2 GB of layer data")
                .arg(double(bound) / double(1 << 30), 0, 'f', 1)
                .arg(double(largest(format.lengthBytes)) / double(1 << 30), 0, 'f', 0));
}

} // namespace

namespace detail {

uint64_t psdLayerSectionBound(const LayeredImage &image, PsdVersion version, const QString &path)
{
    if (image.layers.empty())
        return 0; // the length field alone, holding 0
    const Format format = formatOf(version);
    // At most MaxLayers layers of six channels of MaxSide x MaxSide: far inside 64 bits.
    uint64_t info = 2;
    for (const Layer *layer : fileOrder(image)) {
        info += recordSize(*layer, format, path);
        for (const ChannelPlan &channel : channelsOf(*layer))
            info += channelBound(channel, format);
    }
    info = (info + 3) / 4 * 4;
    uint64_t global = 4 + uint64_t(image.globalMask.size());
    for (const TaggedBlock &block : image.globalBlocks) {
        QByteArray bytes;
        putBlock(bytes, block, format, path);
        global += uint64_t(bytes.size()) + 3; // and at most three bytes to align it
    }
    return format.lengthBytes + info + global;
}

} // namespace detail

namespace {

// Composites canvas rows [firstRow, endRow) into four planes of width * height bytes
// (red, green, blue, alpha); returns whether every pixel there is opaque.
bool compositePlanes(const LayeredImage &image, int firstRow, int endRow, uint8_t *const planes[4])
{
    const size_t width = size_t(image.width);
    const int bandRows = std::max(1, int((64 << 10) / width));
    std::vector<uint8_t> rgba(width * 4 * size_t(bandRows));
    uint8_t opaque = 255;
    for (int y = firstRow; y < endRow; y += bandRows) {
        const int rows = std::min(bandRows, endRow - y);
        compositeRows(image, y, rows, rgba.data(), Backdrop::Transparent);
        const size_t at = size_t(y) * width, count = size_t(rows) * width;
        uint8_t *r = planes[0] + at, *g = planes[1] + at, *b = planes[2] + at, *a = planes[3] + at;
        const uint8_t *p = rgba.data();
        for (size_t i = 0; i < count; ++i, p += 4) {
            r[i] = p[0];
            g[i] = p[1];
            b[i] = p[2];
            a[i] = p[3];
            opaque &= p[3];
        }
    }
    return opaque == 255;
}

} // namespace

void writePsd(const LayeredImage &image, const QString &path, PsdVersion version)
{
    detail::checkWritable(image);
    checkFormatLimits(image, path, version);
    const Format format = formatOf(version);
    // The merged picture as planes, over transparency, the rows split between the cores;
    // without any transparency it is stored as plain RGB.
    const size_t pixels = size_t(image.width) * size_t(image.height);
    auto merged = detail::allocatePixels(pixels * 4);
    uint8_t *const planes[4] = {merged.get(), merged.get() + pixels, merged.get() + 2 * pixels,
                                merged.get() + 3 * pixels};
    const int parts = int(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1,
                                               unsigned(std::max(1, image.height))));
    std::vector<char> partOpaque(size_t(parts), 1);
    std::vector<std::exception_ptr> failed(static_cast<size_t>(parts));
    auto part = [&](int i) {
        const int from = int(qint64(image.height) * i / parts);
        const int to = int(qint64(image.height) * (i + 1) / parts);
        try {
            partOpaque[size_t(i)] = compositePlanes(image, from, to, planes);
        } catch (...) {
            failed[size_t(i)] = std::current_exception();
        }
    };
    {
        std::vector<std::thread> others;
        for (int i = 1; i < parts; ++i)
            others.emplace_back(part, i);
        part(0);
        for (std::thread &other : others)
            other.join();
    }
    for (const std::exception_ptr &failure : failed)
        if (failure)
            std::rethrow_exception(failure);
    const bool opaque
        = std::all_of(partOpaque.begin(), partOpaque.end(), [](char o) { return o != 0; });
    const bool transparent = !opaque;
    const int mergedChannels = transparent ? 4 : 3;

    AtomicFile file(path);
    Output out(file);
    out.bytes("8BPS", 4);
    out.u16(uint16_t(version));
    out.zeros(6);
    out.u16(uint16_t(mergedChannels));
    out.u32(uint32_t(image.height));
    out.u32(uint32_t(image.width));
    out.u16(8);
    out.u16(3); // RGB
    out.u32(0); // no colour mode data

    // Resources: the resolution, in pixels per inch, shown in inches unless the file it
    // came from said otherwise; then whatever else that file held.
    const bool ownResolution = image.resolutionResource.isEmpty();
    out.u32(
        uint32_t((ownResolution ? 28 : image.resolutionResource.size()) + image.resources.size()));
    if (ownResolution) {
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
    } else {
        out.bytes(image.resolutionResource.constData(), size_t(image.resolutionResource.size()));
    }
    out.bytes(image.resources.constData(), size_t(image.resources.size()));

    writeLayers(out, image, transparent, format, path);

    // The merged picture: one compression field, every row count, then the planes.
    out.u16(1);
    const qint64 countsAt = out.pos();
    out.zeros(size_t(mergedChannels) * size_t(image.height) * format.countBytes);
    std::vector<uint32_t> counts;
    counts.reserve(size_t(mergedChannels) * size_t(image.height));
    std::vector<Plane> mergedPlanes;
    for (int c = 0; c < mergedChannels; ++c)
        mergedPlanes.push_back({planes[c], image.width, image.height, size_t(image.width), 1});
    BandEncoder(std::move(mergedPlanes)).run([&](const BandEncoder::Band &band) {
        counts.insert(counts.end(), band.counts.begin(), band.counts.end());
        out.bytes(band.bytes.get(), band.size);
    });
    out.patchCounts(countsAt, counts, format.countBytes);
    out.flush();
    file.commit();
}

} // namespace lq::formats
