/*
 * Implements the recording host: a server registered under the host's progId hands out an
 * application whose documents, selections and layers log each call as one line through
 * RecordingHost::call. That method also applies the failure rules before the call takes effect.
 * The objects all share the host's canvas map, clipboard and name counters, so a test can read
 * afterwards which sizes, pasted content and names a run left behind. Every call is logged before
 * it can throw, so a failed call still shows in calls. Open sizes a document from the image file.
 * A closed document still logs each call but then throws.
 */
#include "tests/insert/recordinghost.h"

#include <QFileInfo>
#include <QImageReader>

using namespace lq::automation;

namespace {

// Uses up to 15 significant digits, so logged sizes read as plain numbers: 12.5 stays "12.5" and
// 30.0 becomes "30".
QString num(double v)
{
    return QString::number(v, 'g', 15);
}

class RecLayer : public Layer
{
public:
    RecLayer(RecordingHost *host, QString name)
        : m_host(host)
        , m_name(std::move(name))
    {
    }
    // Only logs the call; a layer has no size here, so its percentages show in the log and change
    // no canvas.
    void Resize(double h, double v, int anchor) override
    {
        m_host->call(QStringLiteral("Resize %1 %2 %3 %4").arg(m_name, num(h), num(v)).arg(anchor));
    }

private:
    RecordingHost *m_host;
    QString m_name;
};

class RecDocument;

class RecSelection : public Selection
{
public:
    RecSelection(RecordingHost *host, RecDocument *doc)
        : m_host(host)
        , m_doc(doc)
    {
    }
    void SelectAll() override;
    void Copy() override;

private:
    RecordingHost *m_host;
    RecDocument *m_doc;
};

class RecDocument
    : public Document
    , public std::enable_shared_from_this<RecDocument>
{
public:
    // Building a document writes its size into host->canvas under its name, replacing any earlier
    // entry of that name, as when a.png is opened twice.
    RecDocument(RecordingHost *host, QString name, QSizeF size)
        : m_host(host)
        , m_name(std::move(name))
    {
        m_host->canvas[m_name] = size;
    }
    const QString &name() const { return m_name; }

    // Logs the call and fails it on a closed document.
    void call(const QString &member, const QString &args = QString())
    {
        m_host->call(member + QLatin1Char(' ') + m_name
                     + (args.isEmpty() ? QString() : QLatin1Char(' ') + args));
        // The host's rules run before the closed check, so an injected failure takes precedence,
        // and the line is in calls either way.
        if (m_closed)
            throw lq::Error(8800, QStringLiteral("The document %1 is closed.").arg(m_name));
    }

    void flatten() override { call(QStringLiteral("flatten")); }
    std::shared_ptr<lq::automation::Selection> Selection() override
    {
        // Returns a new selection for each call, and it reaches this document through a raw
        // pointer.
        return std::make_shared<RecSelection>(m_host, this);
    }
    double Width() override
    {
        call(QStringLiteral("Width"));
        return m_host->canvas[m_name].width();
    }
    double Height() override
    {
        call(QStringLiteral("Height"));
        return m_host->canvas[m_name].height();
    }
    void ResizeCanvas(double w, double h, int anchor) override
    {
        call(QStringLiteral("ResizeCanvas"),
             QStringLiteral("%1 %2 %3").arg(num(w), num(h)).arg(anchor));
        // The size is stored only after call returns, so a failed ResizeCanvas leaves the canvas
        // as it was.
        m_host->canvas[m_name] = QSizeF(w, h);
    }
    std::shared_ptr<Layer> Paste() override
    {
        call(QStringLiteral("Paste"));
        // Layer numbers count across all documents and are taken only after call succeeds. A
        // failed Paste uses no number, and the next Paste gets it.
        const QString layer = QStringLiteral("Layer %1").arg(++m_host->layers);
        // The layer records the document whose Copy last succeeded, or an empty name if no Copy
        // has succeeded yet.
        m_host->layerContent[layer] = m_host->clipboard;
        return std::make_shared<RecLayer>(m_host, layer);
    }
    void Close(int option) override
    {
        call(QStringLiteral("Close"), QString::number(option));
        // Marked closed only after a successful call; a later Close is logged and then throws.
        m_closed = true;
    }

private:
    RecordingHost *m_host;
    QString m_name;
    bool m_closed = false;
};

void RecSelection::SelectAll()
{
    m_doc->call(QStringLiteral("SelectAll"));
}

void RecSelection::Copy()
{
    m_doc->call(QStringLiteral("Copy"));
    // Set only when the call did not throw, so a failed Copy leaves the previous picture on the
    // clipboard.
    m_host->clipboard = m_doc->name();
}

class RecDocuments : public Documents
{
public:
    explicit RecDocuments(RecordingHost *host)
        : m_host(host)
    {
    }
    std::shared_ptr<Document> add() override
    {
        // The counter lives on the host, so a nested run's document becomes Untitled-2; new
        // documents start at 504 by 360.
        const QString name = QStringLiteral("Untitled-%1").arg(++m_host->untitled);
        m_host->call(QStringLiteral("add ") + name);
        return std::make_shared<RecDocument>(m_host, name, QSizeF(504, 360));
    }

private:
    RecordingHost *m_host;
};

class RecApplication : public Application
{
public:
    explicit RecApplication(RecordingHost *host)
        : m_host(host)
    {
    }
    std::shared_ptr<lq::automation::Documents> Documents() override
    {
        return std::make_shared<RecDocuments>(m_host);
    }
    std::shared_ptr<Document> Open(const QString &path) override
    {
        m_host->call(QStringLiteral("Open ") + path);
        const QFileInfo info(path);
        // Only regular files open. A folder or a wildcard is logged and then fails here.
        if (!info.isFile())
            throw lq::Error(
                8500,
                QStringLiteral("Could not open %1 because the file was not found.").arg(path));
        // A file the reader cannot size (a .psd made by a test) opens at the default size.
        QSizeF size = QImageReader(path).size();
        if (size.isEmpty())
            size = QSizeF(504, 360);
        // Keyed by file name alone, so two paths that both end in a.png share one canvas entry.
        return std::make_shared<RecDocument>(m_host, info.fileName(), size);
    }
    void Prefetch(const QStringList &paths) override
    {
        // Falls back to the interface's default, so no Prefetch line is recorded.
        if (!m_host->takesPrefetch)
            return Application::Prefetch(paths);
        m_host->call((QStringList{QStringLiteral("Prefetch")} + paths).join(QLatin1Char(' ')));
    }
    void setActiveDocument(const std::shared_ptr<Document> &document) override
    {
        auto *doc = dynamic_cast<RecDocument *>(document.get());
        // Logs "?" for a document that is not one of this host's.
        m_host->call(QStringLiteral("ActiveDocument ") + (doc ? doc->name() : QStringLiteral("?")));
    }
    void quit() override
    {
        m_host->call(QStringLiteral("quit"));
        // The quit is logged before the refusal is thrown.
        if (m_host->quitFails)
            throw lq::Error(8000, QStringLiteral("The host refused to quit."));
    }
    bool launchedHost() const override { return m_host->launched; }

private:
    RecordingHost *m_host;
};

} // namespace

RecordingHost::RecordingHost()
{
    // Replaces whatever server the progId had; each creation is counted in created.
    registerServer(QStringLiteral("Photoshop.Application"), [this] {
        ++created;
        return std::make_shared<RecApplication>(this);
    });
}

RecordingHost::~RecordingHost()
{
    // Registers an empty Factory so that no factory capturing this host stays registered after the
    // host is gone.
    registerServer(QStringLiteral("Photoshop.Application"), Factory());
}

void RecordingHost::failAt(const QString &prefix, int occurrence)
{
    m_rules.append(Rule{prefix, occurrence});
}

void RecordingHost::call(const QString &line)
{
    calls << line;
    if (onCall)
        onCall(line);
    // Every matching rule counts the line. Once one rule throws, the rules after it do not see
    // that line.
    for (Rule &rule : m_rules) {
        if (!line.startsWith(rule.prefix))
            continue;
        ++rule.seen;
        // With occurrence 0 every match throws. With 2 only the second match throws, and since
        // seen keeps growing, that rule never fires again.
        if (rule.occurrence == 0 || rule.occurrence == rule.seen)
            throw lq::Error(9000, QStringLiteral("Injected failure: ") + line);
    }
}

QStringList RecordingHost::callsOf(const QString &member) const
{
    QStringList result;
    for (const QString &line : calls) {
        // Requires an exact match or a following space, so callsOf("Resize") skips "ResizeCanvas
        // …" lines and callsOf("Prefetch") counts the bare ending hint.
        if (line == member || line.startsWith(member + QLatin1Char(' ')))
            result << line;
    }
    return result;
}
