// Writes the model as an 8-bit RGB Photoshop document, PackBits-compressed, with a merged
// picture for readers that show only that. Pixels go out in bands of rows, each channel of
// each layer in turn, compressed on two threads a few bands ahead of the file; memory stays
// at the merged picture plus those bands, whatever the document's size. Lengths the format
// wants before their data are filled in afterwards.

#include "internal.h"

#include "app/error.h"

#include <QSaveFile>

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
    void put(const void *data, size_t size)
    {
        if (m_file.write(static_cast<const char *>(data), qint64(size)) != qint64(size))
            throw Error(ErrorNumber::PathFileAccess, failure(m_path, m_file.errorString()));
        m_written += qint64(size);
        if (m_written - m_handedOver >= WritebackStep)
            startWriteback();
    }
    // Lets the disk take what is written so far while we go on compressing, instead of all
    // of it at the final sync; it also keeps the dirty page cache small.
    void startWriteback()
    {
        if (!m_file.flush())
            throw Error(ErrorNumber::PathFileAccess, failure(m_path, m_file.errorString()));
#ifdef SYNC_FILE_RANGE_WRITE
        if (m_file.handle() >= 0)
            ::sync_file_range(m_file.handle(), m_handedOver, m_written - m_handedOver, SYNC_FILE_RANGE_WRITE);
#endif
        m_handedOver = m_written;
    }

    static constexpr size_t Chunk = 1 << 20;
    static constexpr size_t Direct = 64 << 10;
    static constexpr qint64 WritebackStep = 32 << 20;
    QSaveFile &m_file;
    QString m_path;
    std::vector<uint8_t> m_buffer;
    qint64 m_written = 0;
    qint64 m_handedOver = 0;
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
template<int Step>
void gather(const uint8_t *src, int width, uint8_t *out)
{
    for (int x = 0; x < width; ++x)
        out[x] = src[size_t(x) * Step];
}

// Compresses the rows of planes, in bands of rows, on this thread and one more, and hands
// the bands over in order. At most Slots bands wait at any time, so memory stays small
// however large the planes are.
class BandEncoder
{
public:
    struct Band
    {
        size_t plane = 0;
        int firstRow = 0, rows = 0;
        std::vector<uint16_t> counts;
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        bool done = false;
    };

    explicit BandEncoder(std::vector<Plane> planes) : m_planes(std::move(planes))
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
        if (std::thread::hardware_concurrency() > 1 && m_tasks.size() > 1)
            m_helper = std::thread([this, widest] {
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
        if (m_helper.joinable())
            m_helper.join();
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

    bool claimable(size_t) const { return m_claimed < m_tasks.size() && m_claimed < m_taken + Slots; }

    void work(std::vector<uint8_t> &scratch)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stop || claimable(0) || m_claimed == m_tasks.size(); });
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
            case 1: row = src; break;
            case 3: gather<3>(src, plane.width, scratch); break;
            case 4: gather<4>(src, plane.width, scratch); break;
            default:
                for (int x = 0; x < plane.width; ++x)
                    scratch[x] = src[size_t(x) * size_t(plane.step)];
            }
            const size_t packed = detail::packBitsEncode(row, size_t(plane.width), out);
            band.counts.push_back(uint16_t(packed)); // at most 30000 + 30000 / 128 bytes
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
    size_t m_taken = 0; // bands handed over in order
    bool m_stop = false;
    std::thread m_helper;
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

    // Every channel's data in record order: transparency first, then red, green, blue.
    struct Channel
    {
        qint64 lengthAt;
        bool empty;
    };
    std::vector<Channel> channels;
    std::vector<Plane> planes;
    for (size_t i = 0; i < image.layers.size(); ++i) {
        const Layer &layer = image.layers[i];
        const bool empty = layer.width <= 0 || layer.height <= 0;
        const bool alpha = layer.channels == 4;
        for (size_t c = 0; c < patches[i].lengthAt.size(); ++c) {
            channels.push_back({patches[i].lengthAt[c], empty});
            if (empty)
                continue;
            const int offset = alpha ? (c == 0 ? 3 : int(c) - 1) : int(c);
            planes.push_back({layer.data + offset, layer.width, layer.height,
                              size_t(layer.width) * size_t(layer.channels), layer.channels});
        }
    }
    // Empty channels have no rows and so no bands: they are written as they come up.
    std::vector<uint32_t> lengths(channels.size(), 2);
    size_t channel = 0;
    auto writeEmptyChannels = [&] {
        for (; channel < channels.size() && channels[channel].empty; ++channel)
            out.u16(0); // raw, no rows
    };
    writeEmptyChannels();
    qint64 planeAt = 0, countsAt = 0;
    std::vector<uint16_t> counts;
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
            out.zeros(size_t(height) * 2);
            counts.clear();
        }
        counts.insert(counts.end(), band.counts.begin(), band.counts.end());
        out.bytes(band.bytes.get(), band.size);
        if (band.firstRow + band.rows == height) {
            out.patch(countsAt, bigEndian16(counts));
            lengths[channel++] = uint32_t(out.pos() - planeAt);
            writeEmptyChannels();
        }
    });
    for (size_t c = 0; c < channels.size(); ++c)
        out.patch32(channels[c].lengthAt, lengths[c]);
    if ((out.pos() - infoAt - 4) % 4)
        out.zeros(size_t(4 - (out.pos() - infoAt - 4) % 4));
    out.patch32(infoAt, uint32_t(out.pos() - infoAt - 4));
    out.u32(0); // no global layer mask
    out.patch32(sectionAt, uint32_t(out.pos() - sectionAt - 4));
}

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

void writePsd(const LayeredImage &image, const QString &path)
{
    detail::checkWritable(image);
    // The merged picture as planes, over transparency, the rows split between two threads;
    // without any transparency it is stored as plain RGB.
    const size_t pixels = size_t(image.width) * size_t(image.height);
    auto merged = detail::allocatePixels(pixels * 4);
    uint8_t *const planes[4] = {merged.get(), merged.get() + pixels, merged.get() + 2 * pixels, merged.get() + 3 * pixels};
    bool opaque = true;
    const int half = std::thread::hardware_concurrency() > 1 ? image.height / 2 : image.height;
    if (half < image.height) {
        bool lowerOpaque = true;
        std::exception_ptr failed;
        std::thread lower([&] {
            try {
                lowerOpaque = compositePlanes(image, half, image.height, planes);
            } catch (...) {
                failed = std::current_exception();
            }
        });
        try {
            opaque = compositePlanes(image, 0, half, planes);
        } catch (...) {
            lower.join();
            throw;
        }
        lower.join();
        if (failed)
            std::rethrow_exception(failed);
        opaque = opaque && lowerOpaque;
    } else {
        opaque = compositePlanes(image, 0, image.height, planes);
    }
    const bool transparent = !opaque;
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
    std::vector<Plane> mergedPlanes;
    for (int c = 0; c < mergedChannels; ++c)
        mergedPlanes.push_back({planes[c], image.width, image.height, size_t(image.width), 1});
    BandEncoder(std::move(mergedPlanes)).run([&](const BandEncoder::Band &band) {
        counts.insert(counts.end(), band.counts.begin(), band.counts.end());
        out.bytes(band.bytes.get(), band.size);
    });
    out.patch(countsAt, bigEndian16(counts));
    out.flush();
    if (!file.commit())
        throw Error(ErrorNumber::PathFileAccess, failure(path, file.errorString()));
}

} // namespace lq::formats
