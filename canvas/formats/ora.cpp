// OpenRaster: a zip holding "mimetype" (first, stored), stack.xml, a PNG per layer, the
// merged picture and a thumbnail.

#include "fileio.h"
#include "internal.h"
#include "pixelstore.h"
#include "pngcodec.h"

#include "core/error.h"

#include <QFile>
#include <QImage>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <glib.h>
#include <zip.h>

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace lq::formats {

namespace {

const char MimeType[] = "image/openraster";
// The most bytes stack.xml may declare, 16 << 20 = 16,777,216. read() refuses a larger entry as
// too large before it takes any memory for it.
constexpr size_t MaxStackXml = 16 << 20;

// Photoshop blend keys and their OpenRaster composite operations.
const struct
{
    // Four bytes each, padded with a trailing space where the word is shorter. A layer's key
    // matches an entry only when all four bytes are equal, so "mul" without the space finds
    // nothing.
    const char *key;
    const char *op;
} BlendOps[] = {
    {"norm", "svg:src-over"},    {"mul ", "svg:multiply"},   {"scrn", "svg:screen"},
    {"over", "svg:overlay"},     {"dark", "svg:darken"},     {"lite", "svg:lighten"},
    {"div ", "svg:color-dodge"}, {"idiv", "svg:color-burn"}, {"hLit", "svg:hard-light"},
    {"sLit", "svg:soft-light"},  {"diff", "svg:difference"}, {"smud", "svg:exclusion"},
    {"hue ", "svg:hue"},         {"sat ", "svg:saturation"}, {"colr", "svg:color"},
    {"lum ", "svg:luminosity"},  {"lddg", "svg:plus"},
};

// Linear search of BlendOps by key. It returns null for any key not in the table, including an
// empty one; stackXml then writes svg:src-over and oraCannotKeep reports the mode as lost.
const char *opForKey(const QByteArray &key)
{
    for (const auto &entry : BlendOps)
        if (key == entry.key)
            return entry.op;
    return nullptr;
}

// The inverse of opForKey. An op not in the table gives an empty array, which parseStack takes as
// unknown and replaces by "norm" with a note.
QByteArray keyForOp(QStringView op)
{
    for (const auto &entry : BlendOps)
        if (op == QLatin1String(entry.op))
            return entry.key;
    return {};
}

// Wraps a name in curly quotes for the loss messages, so an empty name still shows as a visible
// pair of quotes.
QString quoted(const QString &name)
{
    return QStringLiteral("\u201c%1\u201d").arg(name);
}

// --- Reading ---------------------------------------------------------------------------

class ZipArchive
{
public:
    // libzip reads the caller's bytes in place and is not asked to free them, so they must outlive
    // this object. The source is freed here only when opening fails, since on success the zip_t
    // owns it. The error code is read before zip_error_fini clears it.
    ZipArchive(const uint8_t *data, size_t size)
        : m_size(size)
    {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t *source = zip_source_buffer_create(data, size, 0, &error);
        if (source)
            m_zip = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (source && !m_zip)
            zip_source_free(source);
        const bool notZip = zip_error_code_zip(&error) == ZIP_ER_NOZIP;
        zip_error_fini(&error);
        if (!m_zip)
            throw notZip ? detail::Damaged{QStringLiteral("it is not a zip archive")}
                         : detail::Damaged{QStringLiteral("its zip directory cannot be read")};
    }
    // Discards rather than closes: the archive is only read, so nothing is ever written back.
    ~ZipArchive() { zip_discard(m_zip); }
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    // Used to make the mimetype entry optional: a missing name gives false instead of throwing as
    // read() would.
    bool has(const QString &name) const
    {
        return zip_name_locate(m_zip, name.toUtf8().constData(), 0) >= 0;
    }

    // The whole entry, at most `limit` bytes, in a buffer of the pixel store; throws Damaged,
    // or NoMemory when what it declares does not fit.
    std::pair<std::shared_ptr<uint8_t[]>, size_t> read(const QString &name, uint64_t limit,
                                                       detail::Budget *budget)
    {
        const QByteArray utf8 = name.toUtf8();
        zip_stat_t st;
        // An entry whose stat fails or reports no size is refused, because the buffer is sized
        // from that declared size.
        if (zip_stat(m_zip, utf8.constData(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            throw detail::Damaged{QStringLiteral("\u201c%1\u201d is missing from it").arg(name)};
        // Checked against the caller's limit before any memory is taken; for example, a mimetype
        // declaring 300 bytes fails the 256-byte limit here.
        if (st.size > limit)
            throw detail::Damaged{QStringLiteral("\u201c%1\u201d is too large").arg(name)};
        // A size the stored bytes cannot unpack to, or stored bytes past the end of the file,
        // are a lie: refused before any memory is taken for them. Deflate unpacks to at most
        // 1032 times its size.
        if ((st.valid & ZIP_STAT_COMP_SIZE)
            && (st.comp_size > m_size
                || ((st.valid & ZIP_STAT_COMP_METHOD)
                    && ((st.comp_method == ZIP_CM_STORE && st.size != st.comp_size)
                        || (st.comp_method == ZIP_CM_DEFLATE
                            && st.size / 1032 > st.comp_size + 64)))))
            throw detail::Damaged{
                QStringLiteral("\u201c%1\u201d claims more bytes than it holds").arg(name)};
        // The declared size is charged to the reader's budget before allocating. Calls with a null
        // budget (mimetype, stack.xml) are bounded only by their limit.
        if (budget)
            budget->take(st.size);
        std::shared_ptr<uint8_t[]> buffer;
        try {
            // At least one byte is asked for, so an empty entry still gets a buffer. A pixel-store
            // Error becomes NoMemory carrying the declared size.
            buffer = PixelStore::instance().allocate(size_t(std::max<uint64_t>(st.size, 1)));
        } catch (const Error &) {
            throw detail::NoMemory{st.size};
        }
        // zip_fclose runs on every path out, including each throw below.
        const std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> file(
            zip_fopen(m_zip, utf8.constData(), 0), zip_fclose);
        if (!file)
            throw detail::Damaged{QStringLiteral("\u201c%1\u201d cannot be read").arg(name)};
        const zip_int64_t got = zip_fread(file.get(), buffer.get(), st.size);
        // A further read confirms the end (and lets the checksum be verified).
        char probe;
        const zip_int64_t more
            = got == zip_int64_t(st.size) ? zip_fread(file.get(), &probe, 1) : -1;
        // Fewer bytes than declared, a read error, or any byte after the declared size (more == 1)
        // all count as damage. When got is short, more is set to -1 so the single test covers
        // both.
        if (got != zip_int64_t(st.size) || more != 0)
            throw detail::Damaged{QStringLiteral("\u201c%1\u201d is damaged").arg(name)};
        return {std::move(buffer), size_t(st.size)};
    }

private:
    zip_t *m_zip = nullptr;
    // Total bytes of the whole archive: no entry's stored size may exceed it.
    size_t m_size;
};

// What enclosing stacks pass to their contents: each nested stack adds its x and y, multiplies the
// opacity and ANDs the visibility.
struct StackContext
{
    int dx = 0, dy = 0;
    double opacity = 1;
    bool visible = true;
};

// A layer whose attributes come from stack.xml but whose pixels are not read yet; src is the zip
// entry name of its PNG.
struct PendingLayer
{
    Layer layer;
    QString src;
};

// Parsed as a double, so "12.6" is accepted and rounds to 13. A value that does not parse, or lies
// beyond ±2^30 (1,073,741,824), throws Damaged. An absent attribute gives the fallback.
int intAttribute(const QXmlStreamAttributes &a, QLatin1String name, int fallback)
{
    if (!a.hasAttribute(name))
        return fallback;
    bool ok = false;
    const double v = a.value(name).toDouble(&ok);
    if (!ok || v < -(1 << 30) || v > (1 << 30))
        throw detail::Damaged{QStringLiteral("stack.xml has an invalid %1").arg(name)};
    return int(std::lround(v));
}

// A missing or unparsable opacity means fully opaque. Out-of-range values are clamped: 1.7 gives 1
// and -0.2 gives 0.
double opacityAttribute(const QXmlStreamAttributes &a)
{
    if (!a.hasAttribute(QLatin1String("opacity")))
        return 1;
    bool ok = false;
    const double v = a.value(QLatin1String("opacity")).toDouble(&ok);
    return ok ? std::clamp(v, 0.0, 1.0) : 1.0;
}

// Only the exact value "hidden" hides; an absent or any other value counts as visible.
bool hiddenAttribute(const QXmlStreamAttributes &a)
{
    return a.value(QLatin1String("visibility")) == QLatin1String("hidden");
}

class OraReader
{
public:
    // Opening the zip here may throw Damaged before read() is ever called.
    OraReader(const uint8_t *data, size_t size, size_t budget)
        : m_zip(data, size)
        , m_budget(budget)
    {
    }
    LayeredImage read();

private:
    void parseStack(const QByteArray &xml);
    // Losses are kept once each, so a message raised for many groups or layers appears a single
    // time.
    void note(const QString &loss)
    {
        if (!m_image.losses.contains(loss))
            m_image.losses.append(loss);
    }

    ZipArchive m_zip;
    // Shared by the PNG entries' declared sizes and their decoding, so together they cannot exceed
    // the caller's budget.
    detail::Budget m_budget;
    LayeredImage m_image;
    std::vector<PendingLayer> m_pending; // top first, as stack.xml lists them
};

LayeredImage OraReader::read()
{
    // An archive without a mimetype entry is still accepted. A present one must equal MimeType
    // after trimming whitespace, so "image/openraster\n" passes.
    if (m_zip.has(QStringLiteral("mimetype"))) {
        const auto [data, size] = m_zip.read(QStringLiteral("mimetype"), 256, nullptr);
        const QByteArray type
            = QByteArray(reinterpret_cast<const char *>(data.get()), qsizetype(size)).trimmed();
        if (type != MimeType)
            throw detail::Refused{QStringLiteral("it is not an OpenRaster image")};
    }
    // stack.xml is required: read() throws Damaged when it is missing. Its bytes are not charged
    // to the budget.
    const auto [xmlData, xmlSize] = m_zip.read(QStringLiteral("stack.xml"), MaxStackXml, nullptr);
    const QByteArray xml(reinterpret_cast<const char *>(xmlData.get()), qsizetype(xmlSize));
    parseStack(xml);

    bool deeper = false;
    // Walked backwards because stack.xml lists the top layer first while m_image.layers is filled
    // bottom first; stack entries A (top), B give layers [B, A].
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
        Layer &layer = it->layer;
        // The 2^40 limit is only a ceiling; the budget charged by read() and decodePng is what
        // bounds the memory in practice.
        auto [png, size] = m_zip.read(it->src, uint64_t(1) << 40, &m_budget);
        detail::DecodedPng decoded = detail::decodePng(std::move(png), size, m_budget);
        layer.width = decoded.width;
        layer.height = decoded.height;
        layer.channels = decoded.channels;
        layer.data = decoded.data;
        layer.owner = std::move(decoded.owner);
        // Remembered across all layers so the 16-bit note is added once, after the loop.
        deeper = deeper || decoded.deeper;
        m_image.layers.push_back(std::move(layer));
    }
    if (deeper)
        note(QStringLiteral("Layers with 16-bit colour were reduced to 8 bits a channel."));
    // m_image is moved out, so read() yields the picture only on its first call.
    return std::move(m_image);
}

void OraReader::parseStack(const QByteArray &xml)
{
    // stacks holds one StackContext per open stack element; the last one applies to the layers and
    // stacks met next.
    QXmlStreamReader reader(xml);
    std::vector<StackContext> stacks;
    bool sawImage = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::EndElement && reader.name() == QLatin1String("stack")) {
            // Guarded so an end tag with nothing pushed does no harm.
            if (!stacks.empty())
                stacks.pop_back();
            continue;
        }
        // Text, comments and end tags other than stack's carry nothing used here.
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = reader.attributes();
        const QStringView element = reader.name();
        if (element == QLatin1String("image")) {
            sawImage = true;
            m_image.width = intAttribute(a, QLatin1String("w"), 0);
            m_image.height = intAttribute(a, QLatin1String("h"), 0);
            // Width and height are required, and both must be at least 1.
            if (m_image.width < 1 || m_image.height < 1)
                throw detail::Damaged{QStringLiteral("stack.xml gives no size")};
            // A size beyond MaxSide is Refused rather than Damaged: the file may be sound, but it
            // is too large to open.
            if (m_image.width > MaxSide || m_image.height > MaxSide)
                throw detail::Refused{
                    QStringLiteral("its size of %1 x %2 pixels is larger than %3 x %3")
                        .arg(m_image.width)
                        .arg(m_image.height)
                        .arg(MaxSide)};
            bool ok = false;
            // Only xres is read, and only within 1 to 100000; otherwise the resolution keeps its
            // default value. yres is not read.
            const double xres = a.value(QLatin1String("xres")).toDouble(&ok);
            if (ok && xres >= 1 && xres <= 100000)
                m_image.resolution = xres;
        } else if (!sawImage) {
            // Any element before the image element, the document's root included, makes the file
            // damaged.
            throw detail::Damaged{QStringLiteral("stack.xml does not start with an image")};
        } else if (element == QLatin1String("stack")) {
            // The image's top stack starts from the defaults, and nested stacks start from their
            // parent. For example, an outer x=10 holding an inner x=5 that holds a layer with x=3
            // places the layer at left 18.
            StackContext context = stacks.empty() ? StackContext{} : stacks.back();
            if (!stacks.empty()) { // the image's own top stack is no group
                note(QStringLiteral("Layer groups were flattened: their layers are kept in order, "
                                    "without the groups."));
                // A group's blend mode cannot be applied once the group is flattened, so any mode
                // other than plain src-over is reported.
                const QStringView op = a.value(QLatin1String("composite-op"));
                if (!op.isEmpty() && op != QLatin1String("svg:src-over"))
                    note(QStringLiteral("The blend mode of the group %1 was left out.")
                             .arg(quoted(a.value(QLatin1String("name")).toString())));
            }
            context.dx += intAttribute(a, QLatin1String("x"), 0);
            context.dy += intAttribute(a, QLatin1String("y"), 0);
            context.opacity *= opacityAttribute(a);
            context.visible = context.visible && !hiddenAttribute(a);
            stacks.push_back(context);
        } else if (element == QLatin1String("layer")) {
            // A layer outside every stack gets no offset, full opacity and visibility from its
            // context.
            const StackContext context = stacks.empty() ? StackContext{} : stacks.back();
            // Checked before each layer is added, so the count never exceeds MaxLayers.
            if (m_pending.size() >= size_t(MaxLayers))
                throw detail::Refused{QStringLiteral("it has more than %1 layers").arg(MaxLayers)};
            PendingLayer pending;
            pending.src = a.value(QLatin1String("src")).toString();
            Layer &layer = pending.layer;
            layer.name = a.value(QLatin1String("name")).toString();
            layer.left = intAttribute(a, QLatin1String("x"), 0) + context.dx;
            layer.top = intAttribute(a, QLatin1String("y"), 0) + context.dy;
            // Combined opacity scaled to 0–255: a layer at 0.8 inside a group at 0.5 gives
            // lround(0.4 × 255) = 102.
            layer.opacity = uint8_t(std::lround(opacityAttribute(a) * context.opacity * 255));
            layer.visible = context.visible && !hiddenAttribute(a);
            const QStringView op = a.value(QLatin1String("composite-op"));
            // Without a composite-op the layer keeps the default blendMode of Layer. A known op
            // maps to its key, and an unknown one falls back to "norm" with a note.
            if (!op.isEmpty()) {
                layer.blendMode = keyForOp(op);
                if (layer.blendMode.isEmpty()) {
                    layer.blendMode = "norm";
                    note(QStringLiteral("The blend mode %1 of the layer %2 is unknown here; the "
                                        "layer blends normally.")
                             .arg(op.toString(), quoted(layer.name)));
                }
            }
            m_pending.push_back(std::move(pending));
        } else {
            // Only the element itself is skipped and noted: parsing goes on inside it, so a layer
            // nested in an unknown element is still read.
            note(QStringLiteral("Content of kind \u201c%1\u201d in stack.xml was left out.")
                     .arg(element.toString()));
        }
    }
    // atEnd() also ends the loop on malformed XML, so the error is checked only after it.
    if (reader.hasError())
        throw detail::Damaged{QStringLiteral("stack.xml: %1").arg(reader.errorString())};
    if (!sawImage)
        throw detail::Damaged{QStringLiteral("stack.xml has no image")};
}

// --- Writing ---------------------------------------------------------------------------

// Makes the entries' bytes on several threads, a few entries ahead of the archive, which
// takes them in order: memory holds at most `window` encoded entries, whatever the number
// of layers.
class ParallelEncoder
{
public:
    explicit ParallelEncoder(std::vector<std::function<QByteArray()>> jobs)
        : m_jobs(std::move(jobs))
        , m_results(m_jobs.size())
    {
        // hardware_concurrency() may return 0; the clamp makes that 1 and caps large machines at
        // 8. With 4 threads the window is 6 entries.
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        m_window = threads + 2;
        for (unsigned i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    // Workers look at m_stop only while waiting, so a job already running finishes first, and jobs
    // not yet claimed never run.
    ~ParallelEncoder()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
    }
    ParallelEncoder(const ParallelEncoder &) = delete;
    ParallelEncoder &operator=(const ParallelEncoder &) = delete;

    // The bytes of entry i, once; rethrows what making them threw.
    QByteArray take(size_t i)
    {
        // Raising m_wanted lets a worker start entry i even when the window is full. Without it,
        // the caller could wait for an entry that no worker is allowed to start.
        std::unique_lock lock(m_mutex);
        m_wanted = std::max(m_wanted, i + 1);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_results[i].done; });
        // The slot is emptied but left done, so the bytes are freed here, and a second take of the
        // same index returns empty bytes at once instead of blocking.
        Result result = std::move(m_results[i]);
        m_results[i] = Result{};
        m_results[i].done = true;
        // Frees one place in the window; the notify below wakes workers blocked on it.
        --m_held;
        m_changed.notify_all();
        // A job's exception reaches the thread that asked for its bytes, not the worker that ran
        // it.
        if (result.failure)
            std::rethrow_exception(result.failure);
        return std::move(result.bytes);
    }

private:
    struct Result
    {
        bool done = false;
        QByteArray bytes;
        std::exception_ptr failure;
    };

    // The lock is held at all times except while a job runs, so claiming indices and storing
    // results never race.
    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // Beyond the window only for an entry the archive already waits for.
            m_changed.wait(lock, [&] {
                return m_stop
                    || (m_next < m_jobs.size() && (m_held < m_window || m_next < m_wanted));
            });
            if (m_stop)
                return;
            // Jobs are claimed in index order. m_held counts from the claim until take(), so
            // running jobs count against the window as well as finished ones.
            const size_t i = m_next++;
            ++m_held;
            lock.unlock();
            Result result;
            try {
                // Runs unlocked, so several entries are encoded at the same time.
                result.bytes = m_jobs[i]();
            } catch (...) {
                result.failure = std::current_exception();
            }
            result.done = true;
            lock.lock();
            m_results[i] = std::move(result);
            m_changed.notify_all();
        }
    }

    std::vector<std::function<QByteArray()>> m_jobs;
    std::vector<Result> m_results;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // m_next is the first unclaimed job, m_held the number claimed but not taken, m_wanted one
    // past the highest index asked for, and m_window the cap on m_held outside requested entries.
    size_t m_next = 0, m_held = 0, m_wanted = 0, m_window = 1;
    bool m_stop = false;
};

// A zip entry whose bytes come from the encoder when the archive is written, and are dropped
// right after.
struct LazyEntry
{
    // Owned by writeOra; it must outlive the archive's calls into this entry.
    ParallelEncoder *encoder = nullptr;
    size_t index = 0;
    QByteArray bytes;
    qint64 size = 0;
    // Waiting until the bytes are first asked for, Held while they are in memory, Closed once
    // libzip has read and closed the entry, Failed once fetching threw.
    enum { Waiting, Held, Closed, Failed } state = Waiting;
    qint64 offset = 0;
    // Shared by all entries: it receives the message of a failed fetch, which writeOra reports
    // first.
    QString *failure = nullptr;

    bool ensure()
    {
        if (state != Waiting)
            return state == Held;
        // Set before the attempt, so a throw leaves the entry Failed and later calls return false
        // without asking the encoder again.
        state = Failed;
        try {
            bytes = encoder->take(index);
            size = bytes.size();
            state = Held;
            return true;
        } catch (const Error &e) {
            *failure = e.description();
        } catch (const std::bad_alloc &) {
            *failure = QStringLiteral("there is not enough memory");
        } catch (const std::exception &e) {
            *failure = QString::fromUtf8(e.what());
        }
        return false;
    }

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length,
                                zip_source_cmd_t command)
    {
        auto *self = static_cast<LazyEntry *>(userdata);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            // The bytes are made once: an entry read a second time would come out empty.
            if (!self->ensure())
                return -1;
            self->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Copies at most the bytes left after offset, so a read at the end returns 0 and ends
            // the entry.
            const qint64 n = std::min<qint64>(qint64(length), self->bytes.size() - self->offset);
            std::memcpy(data, self->bytes.constData() + self->offset, size_t(n));
            self->offset += n;
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            // The bytes are dropped as soon as libzip closes the entry; only size is kept.
            self->bytes = QByteArray();
            if (self->state == Held)
                self->state = Closed;
            return 0;
        case ZIP_SOURCE_STAT: {
            // After closing, the stat is answered from the saved size without fetching again; a
            // Failed entry answers -1.
            if (self->state != Closed && !self->ensure())
                return -1;
            auto *st = static_cast<zip_stat_t *>(data);
            zip_stat_init(st);
            st->size = zip_uint64_t(self->size);
            st->mtime = std::time(nullptr);
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: {
            // libzip only learns of an internal error; the real reason is in the shared failure
            // string.
            zip_error_t error;
            zip_error_init_with_code(&error, ZIP_ER_INTERNAL);
            const zip_int64_t n = zip_error_to_data(&error, data, length);
            zip_error_fini(&error);
            return n;
        }
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
        }
    }
};

// The archive itself as libzip writes it: straight into our temporary file, which takes the
// target's place only once libzip is done.
struct ArchiveSink
{
    // The descriptor of writeOra's AtomicFile, not owned or closed here.
    int fd = -1;
    // The first nonzero errno seen, which writeOra reports in preference to libzip's message.
    int failedErrno = 0;
    // Kept for the ERROR command, which hands it back to libzip.
    zip_error_t error;

    ArchiveSink()
    {
        zip_error_init(&error);
        pending.reserve(PendingLimit);
    }
    ~ArchiveSink() { zip_error_fini(&error); }

    zip_int64_t fail(int code, int err)
    {
        zip_error_set(&error, code, err);
        // Later failures do not overwrite the first errno, since that is the one that stopped the
        // write.
        if (err && !failedErrno)
            failedErrno = err;
        return -1;
    }

    // 1 MiB of writes is gathered before anything is written to the file.
    static constexpr size_t PendingLimit = size_t(1) << 20;
    std::vector<char> pending;

    bool writeAll(const char *p, zip_uint64_t left)
    {
        while (left > 0) {
            // At most 2^30 bytes per call. Partial writes continue from where they stopped, EINTR
            // is retried, and a write of zero bytes is reported as ENOSPC.
            const ssize_t n = ::write(fd, p, size_t(std::min<zip_uint64_t>(left, 1 << 30)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fail(ZIP_ER_WRITE, n < 0 ? errno : ENOSPC);
                return false;
            }
            p += n;
            left -= zip_uint64_t(n);
        }
        return true;
    }
    bool flush()
    {
        const bool ok = writeAll(pending.data(), pending.size());
        // Cleared even when the write fails, so the same bytes are never written twice.
        pending.clear();
        return ok;
    }

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length,
                                zip_source_cmd_t command)
    {
        auto *self = static_cast<ArchiveSink *>(userdata);
        switch (command) {
        case ZIP_SOURCE_STAT: { // an empty archive, about to be replaced
            auto *st = static_cast<zip_stat_t *>(data);
            zip_stat_init(st);
            st->size = 0;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN:
        // Nothing is kept to open, close or remove: the bytes go straight to the descriptor.
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_BEGIN_WRITE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            // Drops only the unwritten buffer; bytes already written stay in the temporary file,
            // which is never committed then.
            self->pending.clear();
            return 0;
        case ZIP_SOURCE_COMMIT_WRITE:
            // The last buffered bytes reach the file only here.
            return self->flush() ? 0 : -1;
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_TELL:
            return 0; // the archive starts empty: nothing to read back
        case ZIP_SOURCE_WRITE: {
            // libzip copies entries a few kilobytes at a time: gathered here into large writes.
            const auto *p = static_cast<const char *>(data);
            // Example: with 1,000,000 bytes pending, a write of 100,000 passes 1,048,576, so the
            // buffer is written out before appending. A write of 1 MiB or more bypasses the buffer
            // after that flush.
            if (self->pending.size() + length > PendingLimit && !self->flush())
                return -1;
            if (length >= PendingLimit)
                return self->writeAll(p, length) ? zip_int64_t(length) : -1;
            self->pending.insert(self->pending.end(), p, p + length);
            return zip_int64_t(length);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &self->error);
            // Flushed before seeking, so buffered bytes land at the position they were meant for.
            if (!args || !self->flush())
                return -1;
            if (::lseek(self->fd, off_t(args->offset), args->whence) < 0)
                return self->fail(ZIP_ER_SEEK, errno);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            const off_t at = ::lseek(self->fd, 0, SEEK_CUR);
            // The file position plus what is still buffered gives the logical end that libzip
            // expects.
            return at < 0 ? self->fail(ZIP_ER_TELL, errno)
                          : zip_int64_t(at) + zip_int64_t(self->pending.size());
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->error, data, length);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            // Unknown commands fail with errno 0, which leaves failedErrno untouched.
            return self->fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }
};

// Owns a zip_t: discarded unless closed.
struct ZipWriter
{
    // Cleared by writeOra after a successful zip_close, so a closed handle is never discarded.
    zip_t *zip = nullptr;
    ~ZipWriter()
    {
        if (zip)
            zip_discard(zip);
    }
};

// Layers are written top first by counting the index down. Each src uses the layer's index,
// matching the entry names writeOra adds, so three layers give data/layer2.png, data/layer1.png,
// then data/layer0.png.
QByteArray stackXml(const LayeredImage &image)
{
    QByteArray xml;
    QXmlStreamWriter w(&xml);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("image"));
    w.writeAttribute(QStringLiteral("version"), QStringLiteral("0.0.5"));
    w.writeAttribute(QStringLiteral("w"), QString::number(image.width));
    w.writeAttribute(QStringLiteral("h"), QString::number(image.height));
    // The single resolution serves both axes.
    w.writeAttribute(QStringLiteral("xres"), QString::number(image.resolution));
    w.writeAttribute(QStringLiteral("yres"), QString::number(image.resolution));
    w.writeStartElement(QStringLiteral("stack"));
    for (size_t i = image.layers.size(); i-- > 0;) {
        const Layer &layer = image.layers[i];
        w.writeStartElement(QStringLiteral("layer"));
        w.writeAttribute(QStringLiteral("name"), layer.name);
        w.writeAttribute(QStringLiteral("src"), QStringLiteral("data/layer%1.png").arg(i));
        w.writeAttribute(QStringLiteral("x"), QString::number(layer.left));
        w.writeAttribute(QStringLiteral("y"), QString::number(layer.top));
        // Four decimals survive the round trip: 128 is written as "0.5020", and reading gives
        // lround(0.502 × 255) = 128.
        w.writeAttribute(QStringLiteral("opacity"), QString::number(layer.opacity / 255.0, 'f', 4));
        w.writeAttribute(QStringLiteral("visibility"),
                         layer.visible ? QStringLiteral("visible") : QStringLiteral("hidden"));
        const char *op = opForKey(layer.blendMode);
        // A key without an op is written as src-over; oraCannotKeep reports it beforehand.
        w.writeAttribute(QStringLiteral("composite-op"), QLatin1String(op ? op : "svg:src-over"));
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return xml;
}

QImage thumbnailOf(const QImage &merged)
{
    // Scaled with premultiplied alpha, so transparent pixels bleed no colour into the edges.
    QImage premultiplied = merged.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    // Only shrinks, keeping the aspect: 1000 × 500 becomes 256 × 128, while 200 × 100 keeps its
    // size.
    if (merged.width() > 256 || merged.height() > 256)
        premultiplied
            = premultiplied.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Back to straight alpha, so the raw bits can be encoded as plain 4-channel RGBA.
    return premultiplied.convertToFormat(QImage::Format_RGBA8888);
}

QString failure(const QString &path, const QString &why)
{
    return QStringLiteral("\u201c%1\u201d cannot be saved: %2.")
        .arg(detail::displayName(path), why);
}

} // namespace

namespace detail {

LayeredImage readOraData(const uint8_t *data, size_t size, const QString &name, size_t budget)
{
    try {
        return OraReader(data, size, budget).read();
    } catch (...) {
        // Every exception from opening, parsing or decoding becomes an Error that names the file
        // and the kind of image.
        rethrowAsError(name, QStringLiteral("OpenRaster image"));
    }
}

} // namespace detail

LayeredImage readOra(const QString &path)
{
    return detail::readFile(path, detail::readOraData);
}

// Lists what writeOra would drop: a layer's clipping and any blend key with no op. One layer can
// add both messages.
QStringList oraCannotKeep(const LayeredImage &image)
{
    QStringList losses;
    for (const Layer &layer : image.layers) {
        if (layer.clipping)
            losses << QStringLiteral("The clipping of the layer %1 (OpenRaster has no clipping).")
                          .arg(quoted(layer.name));
        if (!opForKey(layer.blendMode))
            losses << QStringLiteral("The blend mode of the layer %1.").arg(quoted(layer.name));
    }
    return losses;
}

// The only fields of fixed width an OpenRaster file has beyond the zip's own: a PNG's sides,
// 31-bit numbers. Zip sizes, offsets and counts past 32 (or 16) bits go into zip64 records,
// which libzip writes by itself wherever they are needed.
static_assert(MaxSide <= 0x7fffffff, "a layer's side must fit a PNG header");

void writeOra(const LayeredImage &image, const QString &path)
{
    detail::checkWritable(image);
    detail::ensureVips();
    // The merged picture is needed both as an entry and as the thumbnail's source; a null image
    // means memory ran out.
    const QImage merged = composite(image, Backdrop::Transparent);
    if (merged.isNull())
        throw Error(ErrorNumber::OutOfMemory,
                    failure(path, QStringLiteral("there is not enough memory")));
    const QByteArray xml = stackXml(image);

    // Static, so the jobs can point at it safely while they run on worker threads.
    static const uint8_t clear[4] = {0, 0, 0, 0};
    std::vector<std::function<QByteArray()>> jobs;
    // Job order is layers 0 to n−1, then the thumbnail, then the merged picture. It must match the
    // order of the lazy() calls below, since each entry takes the next job index.
    for (const Layer &layer : image.layers) {
        // PNG cannot hold an empty picture: an empty layer is one clear pixel.
        jobs.push_back([layer = &layer] {
            return layer->width > 0 && layer->height > 0
                ? detail::encodePng(layer->data, layer->width, layer->height, layer->channels)
                : detail::encodePng(clear, 1, 1, 4);
        });
    }
    jobs.push_back([&merged] {
        const QImage thumbnail = thumbnailOf(merged);
        return detail::encodePng(thumbnail.constBits(), thumbnail.width(), thumbnail.height(), 4);
    });
    jobs.push_back([&merged] {
        return detail::encodePng(merged.constBits(), merged.width(), merged.height(), 4);
    });

    AtomicFile file(path);
    ArchiveSink sink;
    // libzip's writes go to the temporary file; the target is replaced only by commit().
    sink.fd = file.fd();
    // The entries outlive the archive, which calls on them until it is closed or discarded.
    QString callbackFailure;
    std::vector<std::unique_ptr<LazyEntry>> entries;
    ZipWriter writer;
    {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t *archive = zip_source_function_create(&ArchiveSink::callback, &sink, &error);
        if (archive) {
            // On failure the source still belongs to this code, so it is freed here; on success
            // the zip_t owns it.
            writer.zip = zip_open_from_source(archive, ZIP_CREATE | ZIP_TRUNCATE, &error);
            if (!writer.zip)
                zip_source_free(archive);
        }
        // Read before zip_error_fini clears the error.
        const QString why = QString::fromLocal8Bit(zip_error_strerror(&error));
        zip_error_fini(&error);
        if (!writer.zip)
            file.fail(why);
    }
    zip_t *zip = writer.zip;

    // Declared last, so its threads are gone before anything they use.
    ParallelEncoder encoder(std::move(jobs));
    // The first libzip failure while adding entries; once set, later adds free their source and
    // add nothing.
    QString zipFailure;
    auto add = [&](const char *name, zip_source_t *source, bool store) {
        if (!zipFailure.isEmpty())
            return zip_source_free(source);
        // A null source, from a failed zip_source_buffer or zip_source_function, counts as a
        // failed add.
        const zip_int64_t index = source ? zip_file_add(zip, name, source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            zip_source_free(source);
            zipFailure = QString::fromLocal8Bit(zip_strerror(zip));
        } else if (store) {
            // Stored entries are not compressed: the mimetype must be stored, and the PNGs are
            // compressed already.
            zip_set_file_compression(zip, zip_uint64_t(index), ZIP_CM_STORE, 0);
        }
    };
    auto lazy = [&] {
        entries.push_back(std::make_unique<LazyEntry>());
        entries.back()->encoder = &encoder;
        // The entry's index equals its position in entries, which is the job index as long as
        // entries are created in the same order as the jobs.
        entries.back()->index = entries.size() - 1;
        entries.back()->failure = &callbackFailure;
        return zip_source_function(zip, &LazyEntry::callback, entries.back().get());
    };

    // sizeof − 1 leaves out the terminating NUL. Added first, so it is the archive's first entry.
    add("mimetype", zip_source_buffer(zip, MimeType, sizeof MimeType - 1, 0), true);
    // libzip reads xml in place, so it has to stay alive until zip_close, which it does as a local
    // of this function.
    add("stack.xml", zip_source_buffer(zip, xml.constData(), zip_uint64_t(xml.size()), 0), false);
    for (size_t i = 0; i < image.layers.size(); ++i)
        add(QStringLiteral("data/layer%1.png").arg(i).toUtf8().constData(), lazy(), true);
    add("Thumbnails/thumbnail.png", lazy(), true);
    add("mergedimage.png", lazy(), true);

    // The whole archive is written inside zip_close: the encoders' bytes are taken and the sink's
    // writes happen there.
    if (zipFailure.isEmpty() && zip_close(zip) == 0) {
        // Cleared so ZipWriter does not discard a handle that zip_close has already freed.
        writer.zip = nullptr;
        file.commit();
        return;
    }
    // An errno from the file says most precisely why writing stopped, so it is reported before
    // libzip's messages.
    if (sink.failedErrno)
        file.failErrno(sink.failedErrno);
    // An encoding failure is reported first, then a failed add, then whatever libzip says.
    file.fail(!callbackFailure.isEmpty()  ? callbackFailure
                  : !zipFailure.isEmpty() ? zipFailure
                                          : QString::fromLocal8Bit(zip_strerror(zip)));
}

} // namespace lq::formats
