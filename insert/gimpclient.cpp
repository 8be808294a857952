#include "insert/gimpclient.h"

#include "insert/gimplauncher.h"
#include "insert/scriptfu.h"

// Qt
#include <QFileInfo>
#include <QThread>

// System
#include <arpa/inet.h>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <cmath>

namespace lq {

namespace {

using scriptfu::literal;
using scriptfu::number;

// GIMP's own limit for an image's width or height.
constexpr double MaxSide = 524288;
const QString BackgroundName = QStringLiteral("Background");
// Release-time requests are best effort: a dead or stalled GIMP must not hold up the caller.
constexpr std::chrono::seconds ReleaseTimeout{5};

// floor(d / 2), for negative d too: a picture one pixel wider than the canvas sits at -1.
qint64 floorHalf(qint64 d)
{
    return d >= 0 ? d / 2 : -((-d + 1) / 2);
}

void anchorFractions(int anchor, int &fx, int &fy)
{
    if (anchor < 1 || anchor > 9)
        throw Error(
            ErrorNumber::InvalidCall,
            QStringLiteral("Anchor %1 is not a position: use 1 (top left) to 9 (bottom right).")
                .arg(anchor));
    // 0 keeps the left (top) edge, 1 the centre, 2 the right (bottom) edge.
    fx = (anchor - 1) % 3;
    fy = (anchor - 1) / 3;
}

qint64 shiftFor(qint64 difference, int fraction)
{
    return fraction == 0 ? 0 : fraction == 2 ? difference : floorHalf(difference);
}

// The state every object of one binding shares: the connection, and what GIMP holds for us.
struct Session
{
    Session(const QString &host, quint16 port, std::chrono::milliseconds timeout)
        : connection(host, port, timeout)
    {
    }

    scriptfu::Connection connection;
    qint64 launchedPid = 0;
    bool quit = false;
    // Whether GIMP can show an image: unknown until tried, false for gimp-console.
    std::optional<bool> display;
    // The name a paste gives its layer: the picture the last copy came from.
    QString copiedFrom;

    QByteArray call(const QString &script)
    {
        if (quit)
            throw Error(ErrorNumber::AutomationError,
                        QStringLiteral("GIMP has been told to quit."));
        return connection.evaluate(script);
    }

    // The integers of the reply, at least count of them.
    QList<qint64> integers(const QString &script, int count)
    {
        const QByteArray reply = call(script);
        QList<qint64> values = scriptfu::integers(reply);
        if (values.size() < count)
            throw Error(ErrorNumber::AutomationError,
                        QStringLiteral("GIMP gave an unexpected answer: %1")
                            .arg(QString::fromUtf8(reply.left(200))));
        return values;
    }
};

class GimpLayer : public automation::Layer
{
public:
    qint64 id() const { return m_layer; }

    GimpLayer(std::shared_ptr<Session> session, qint64 layer)
        : m_session(std::move(session))
        , m_layer(layer)
    {
    }

    void Resize(double horizontalPercent, double verticalPercent, int anchor) override
    {
        int fx = 0, fy = 0;
        anchorFractions(anchor, fx, fy);
        for (double percent : {horizontalPercent, verticalPercent}) {
            if (!std::isfinite(percent) || percent <= 0)
                throw Error(ErrorNumber::InvalidCall,
                            QStringLiteral("Resize needs percentages greater than 0, not %1.")
                                .arg(percent));
        }
        const QString l = number(m_layer);
        const QList<qint64> g = m_session->integers(
            QStringLiteral("(let ((l %1)) (append (gimp-drawable-width l) (gimp-drawable-height l) "
                           "(gimp-drawable-offsets l)))")
                .arg(l),
            4);
        const qint64 oldWidth = g[0], oldHeight = g[1];
        const double exactWidth = double(oldWidth) * horizontalPercent / 100.0;
        const double exactHeight = double(oldHeight) * verticalPercent / 100.0;
        if (exactWidth > MaxSide + 0.5 || exactHeight > MaxSide + 0.5)
            throw Error(
                ErrorNumber::InvalidCall,
                QStringLiteral(
                    "Resize to %1 x %2 pixels is too large; the largest width or height is %3.")
                    .arg(std::llround(exactWidth))
                    .arg(std::llround(exactHeight))
                    .arg(qint64(MaxSide)));
        const qint64 newWidth = std::max<qint64>(1, std::llround(exactWidth));
        const qint64 newHeight = std::max<qint64>(1, std::llround(exactHeight));
        if (newWidth == oldWidth && newHeight == oldHeight)
            return;
        // Cubic: smooth when enlarging, filtered when shrinking, and several times faster than
        // LoHalo on a photograph. Scaling about the image origin moves the layer; its offsets
        // are set again to keep the anchor.
        m_session->call(
            QStringLiteral("(let ((l %1)) (gimp-context-set-interpolation INTERPOLATION-CUBIC)"
                           " (gimp-layer-scale l %2 %3 FALSE) (gimp-layer-set-offsets l %4 %5))")
                .arg(l, number(newWidth), number(newHeight),
                     number(g[2] + shiftFor(oldWidth - newWidth, fx)),
                     number(g[3] + shiftFor(oldHeight - newHeight, fy))));
    }

private:
    std::shared_ptr<Session> m_session;
    qint64 m_layer;
};

class GimpDocument;

class GimpSelection : public automation::Selection
{
public:
    GimpSelection(std::shared_ptr<Session> session, std::shared_ptr<GimpDocument> document)
        : m_session(std::move(session))
        , m_document(std::move(document))
    {
    }
    void SelectAll() override;
    void Copy() override;

private:
    std::shared_ptr<Session> m_session;
    std::shared_ptr<GimpDocument> m_document;
};

class GimpDocument
    : public automation::Document
    , public std::enable_shared_from_this<GimpDocument>
{
public:
    GimpDocument(std::shared_ptr<Session> session, qint64 image, QString name)
        : m_session(std::move(session))
        , m_image(image)
        , m_name(std::move(name))
    {
    }

    // Undo was off for speed while the program worked: the user gets it back, and sees the
    // document in a window when GIMP has one. Opening the window only now keeps a run fast:
    // GIMP redraws an open window after every change.
    ~GimpDocument() override
    {
        if (m_closed || m_session->quit)
            return;
        const QString i = number(m_image);
        QString script
            = QStringLiteral(
                  "(if (= TRUE (car (gimp-image-is-valid %1))) (begin (gimp-image-undo-enable %1)")
                  .arg(i);
        const bool show = m_session->display.value_or(true);
        if (show)
            script += QStringLiteral(" (gimp-display-new %1) (gimp-displays-flush)").arg(i);
        script += QStringLiteral("))");
        try {
            m_session->connection.evaluate(script, ReleaseTimeout);
            if (show)
                m_session->display = true;
        } catch (const Error &) {
            // Most likely gimp-console, which has no display to show it on.
            if (show)
                m_session->display = false;
        }
    }

    qint64 image() const { return m_image; }
    const QString &name() const { return m_name; }
    Session &session() const { return *m_session; }

    QString id() const
    {
        if (m_closed)
            throw Error(ErrorNumber::ObjectRequired,
                        QStringLiteral("The document \"%1\" has been closed.").arg(m_name));
        return number(m_image);
    }

    void flatten() override
    {
        // Transparency goes onto white, whatever background colour GIMP's context holds. An
        // indexed picture becomes RGB first: white may not be in its palette. Plain layers
        // blend in gamma space, as other editors and the Canvas host do: GIMP's linear
        // "Normal" would make a half-transparent colour over white much lighter.
        m_session->call(
            QStringLiteral(
                "(let ((i %1))"
                " (if (not (= (car (gimp-image-base-type i)) RGB)) (gimp-image-convert-rgb i))"
                " (for-each (lambda (l) (if (= (car (gimp-layer-get-mode l)) LAYER-MODE-NORMAL)"
                "                          (gimp-layer-set-mode l LAYER-MODE-NORMAL-LEGACY)))"
                "           (vector->list (cadr (gimp-image-get-layers i))))"
                " (gimp-context-set-background '(255 255 255))"
                " (gimp-image-flatten i))")
                .arg(id()));
    }

    std::shared_ptr<automation::Selection> Selection() override
    {
        return std::make_shared<GimpSelection>(m_session, shared_from_this());
    }

    double Width() override
    {
        return double(
            m_session->integers(QStringLiteral("(gimp-image-width %1)").arg(id()), 1).first());
    }
    double Height() override
    {
        return double(
            m_session->integers(QStringLiteral("(gimp-image-height %1)").arg(id()), 1).first());
    }

    void ResizeCanvas(double width, double height, int anchor) override
    {
        int fx = 0, fy = 0;
        anchorFractions(anchor, fx, fy);
        for (double side : {width, height}) {
            if (!std::isfinite(side) || side < 0.5 || side > MaxSide + 0.5)
                throw Error(
                    ErrorNumber::InvalidCall,
                    QStringLiteral("The canvas cannot be %1 pixels: the size must be from 1 to %2.")
                        .arg(side)
                        .arg(qint64(MaxSide)));
        }
        const qint64 w = std::llround(width), h = std::llround(height);
        const QString i = id();
        const QList<qint64> old = m_session->integers(
            QStringLiteral("(append (gimp-image-width %1) (gimp-image-height %1))").arg(i), 2);
        if (old[0] == w && old[1] == h)
            return;
        // The layers move with the anchor and keep their pixels; the Background then grows to
        // the new canvas and whatever it did not cover before is painted white.
        m_session->call(
            QStringLiteral(
                "(let ((i %1) (bg (car (gimp-image-get-layer-by-name %1 %6))))"
                " (gimp-image-resize i %2 %3 %4 %5)"
                " (if (> bg -1)"
                "  (let* ((off (gimp-drawable-offsets bg)) (bw (car (gimp-drawable-width bg))) (bh "
                "(car (gimp-drawable-height bg))))"
                "   (gimp-layer-resize-to-image-size bg)"
                "   (gimp-context-set-feather FALSE) (gimp-context-set-antialias FALSE)"
                "   (gimp-image-select-rectangle i CHANNEL-OP-REPLACE 0 0 %2 %3)"
                "   (gimp-image-select-rectangle i CHANNEL-OP-SUBTRACT (car off) (cadr off) bw bh)"
                "   (if (= TRUE (car (gimp-selection-bounds i)))"
                "    (begin (gimp-context-set-opacity 100) (gimp-context-set-paint-mode "
                "LAYER-MODE-NORMAL)"
                "     (gimp-drawable-edit-fill bg FILL-WHITE)))"
                "   (gimp-selection-none i))))")
                .arg(i, number(w), number(h), number(shiftFor(w - old[0], fx)),
                     number(shiftFor(h - old[1], fy)), literal(BackgroundName)));
    }

    std::shared_ptr<automation::Layer> Paste() override
    {
        // GIMP pastes a floating selection onto a drawable and centres it there. Pasting onto a
        // blank helper layer at the top works for any target (one without layers, or whose
        // active layer is a group) and leaves the new layer at the top; it then moves to the
        // centre of the canvas and takes the picture's name.
        const QString name = m_session->copiedFrom;
        const QString rename = name.isEmpty()
            ? QString()
            : QStringLiteral(" (gimp-item-set-name f %1)").arg(literal(name));
        const QList<qint64> ids = m_session->integers(
            QStringLiteral("(let* ((i %1) (tmp (car (gimp-layer-new i 1 1 RGBA-IMAGE \"\" 100 "
                           "LAYER-MODE-NORMAL))))"
                           " (gimp-image-insert-layer i tmp 0 0)"
                           " (let ((f (catch -1 (car (gimp-edit-paste tmp FALSE)))))"
                           "  (if (< f 0) (begin (gimp-image-remove-layer i tmp) (error \"Nothing "
                           "to paste: nothing has been copied.\")))"
                           "  (gimp-floating-sel-to-layer f)"
                           "  (gimp-image-remove-layer i tmp)"
                           "  (let ((half (lambda (d) (if (>= d 0) (quotient d 2) (- (quotient (+ "
                           "(- d) 1) 2))))))"
                           "   (gimp-layer-set-offsets f (half (- (car (gimp-image-width i)) (car "
                           "(gimp-drawable-width f))))"
                           "                             (half (- (car (gimp-image-height i)) (car "
                           "(gimp-drawable-height f))))))"
                           "  %2"
                           "  (list f)))")
                .arg(id(), rename),
            1);
        return std::make_shared<GimpLayer>(m_session, ids.first());
    }

    void Close(int saveOption) override
    {
        if (saveOption != automation::CloseDiscardChanges)
            throw Error(ErrorNumber::InvalidCall,
                        QStringLiteral("Close(%1) is not supported: GIMP's documents can only be "
                                       "closed with 2, discarding changes.")
                            .arg(saveOption));
        m_session->call(QStringLiteral("(gimp-image-delete %1)").arg(id()));
        m_closed = true;
    }

private:
    std::shared_ptr<Session> m_session;
    qint64 m_image;
    QString m_name;
    bool m_closed = false;
};

void GimpSelection::SelectAll()
{
    m_session->call(QStringLiteral("(gimp-selection-all %1)").arg(m_document->id()));
}

void GimpSelection::Copy()
{
    // The active drawable: after flatten, the whole picture.
    const QList<qint64> copied = m_session->integers(
        QStringLiteral(
            "(let ((d (car (gimp-image-get-active-drawable %1))))"
            " (if (< d 0) (error \"The document has no layer to copy.\") (gimp-edit-copy d)))")
            .arg(m_document->id()),
        1);
    if (copied.first() == 0)
        throw Error(ErrorNumber::InvalidCall, QStringLiteral("The selected area is empty."));
    m_session->copiedFrom = m_document->name();
}

class GimpDocuments : public automation::Documents
{
public:
    explicit GimpDocuments(std::shared_ptr<Session> session)
        : m_session(std::move(session))
    {
    }

    std::shared_ptr<automation::Document> add() override
    {
        // 7 x 5 inches at 72 ppi, one opaque white layer.
        const QList<qint64> ids = m_session->integers(
            QStringLiteral(
                "(let* ((i (car (gimp-image-new 504 360 RGB)))"
                "       (l (car (gimp-layer-new i 504 360 RGB-IMAGE %1 100 LAYER-MODE-NORMAL))))"
                " (gimp-image-undo-disable i) (gimp-image-set-resolution i 72 72)"
                " (gimp-image-insert-layer i l 0 0) (gimp-drawable-fill l FILL-WHITE) (list i))")
                .arg(literal(BackgroundName)),
            1);
        return std::make_shared<GimpDocument>(m_session, ids.first(), QStringLiteral("Untitled"));
    }

private:
    std::shared_ptr<Session> m_session;
};

class GimpApplication : public automation::Application
{
public:
    explicit GimpApplication(std::shared_ptr<Session> session)
        : m_session(std::move(session))
    {
    }

    std::shared_ptr<automation::Documents> Documents() override
    {
        return std::make_shared<GimpDocuments>(m_session);
    }

    std::shared_ptr<automation::Document> Open(const QString &path) override
    {
        // GIMP resolves a relative path against its own folder, and takes "scheme:..." for an
        // address: an absolute path is always read as a file of ours.
        const QString absolute = QFileInfo(path).absoluteFilePath();
        // Undo is off while the program works on it: flatten would otherwise keep every layer.
        const QList<qint64> ids = m_session->integers(
            QStringLiteral("(let* ((p %1) (i (car (gimp-file-load RUN-NONINTERACTIVE p p)))) "
                           "(gimp-image-undo-disable i) (list i))")
                .arg(literal(absolute)),
            1);
        return std::make_shared<GimpDocument>(m_session, ids.first(),
                                              QFileInfo(absolute).completeBaseName());
    }

    void setActiveDocument(const std::shared_ptr<automation::Document> &document) override
    {
        const auto *gimpDocument = dynamic_cast<const GimpDocument *>(document.get());
        if (!gimpDocument || &gimpDocument->session() != m_session.get())
            throw Error(ErrorNumber::ObjectRequired,
                        QStringLiteral("The active document must be a document of this GIMP."));
        // GIMP has no active image of its own to set: check the target is still there.
        const QList<qint64> valid = m_session->integers(
            QStringLiteral("(gimp-image-is-valid %1)").arg(gimpDocument->id()), 1);
        if (valid.first() == 0)
            throw Error(ErrorNumber::AutomationError,
                        QStringLiteral("The document \"%1\" is no longer open in GIMP.")
                            .arg(gimpDocument->name()));
    }

    // Only a GIMP this program started is ended; the user's own GIMP is left running.
    void quit() override
    {
        if (!m_session->launchedPid || m_session->quit)
            return;
        try {
            m_session->connection.evaluate(QStringLiteral("(gimp-quit 0)"), ReleaseTimeout);
        } catch (const Error &) {
            // GIMP ends before it can answer.
        }
        m_session->quit = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (processRunning(m_session->launchedPid)
               && std::chrono::steady_clock::now() < deadline)
            QThread::msleep(20);
        if (processRunning(m_session->launchedPid))
            ::kill(pid_t(m_session->launchedPid), SIGTERM);
    }

    bool launchedHost() const override { return m_session->launchedPid != 0; }

private:
    std::shared_ptr<Session> m_session;
};

bool isLoopback(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QByteArray text = host.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, text.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, text.constData(), &v6) == 1
        && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

} // namespace

std::shared_ptr<automation::Application> createGimpApplication(const QString &host, quint16 port,
                                                               bool startIfMissing,
                                                               const GimpOptions &options)
{
    auto session = std::make_shared<Session>(host, port, options.callTimeout);
    if (!session->connection.tryConnect(std::chrono::seconds(5))) {
        if (!startIfMissing)
            throw Error(ErrorNumber::CantCreateObject,
                        QStringLiteral("GIMP's Script-Fu server does not answer at %1.")
                            .arg(session->connection.address()));
        if (!isLoopback(host))
            throw Error(ErrorNumber::CantCreateObject,
                        QStringLiteral("GIMP is only started on this computer, not for %1.")
                            .arg(session->connection.address()));
        const bool display = options.display.value_or(!qEnvironmentVariableIsEmpty("DISPLAY"));
        session->launchedPid = launchGimp(session->connection, display, options.startTimeout);
        if (!display)
            session->display = false;
    }
    // Something may accept connections and still not be a working GIMP: the server plug-in
    // of a GIMP that crashed keeps listening. Creation fails then, not every call after it.
    try {
        session->connection.evaluate(QStringLiteral("(car (gimp-image-list))"),
                                     std::chrono::seconds(30));
    } catch (const Error &e) {
        throw Error(ErrorNumber::CantCreateObject, e.description());
    }
    return std::make_shared<GimpApplication>(session);
}

automation::Factory gimpFactory(const QString &binding)
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = GimpDefaultPort;
    if (binding.compare(QLatin1String("gimp"), Qt::CaseInsensitive) != 0) {
        if (!binding.startsWith(QLatin1String("gimp:"), Qt::CaseInsensitive))
            return {};
        // gimp:HOST:PORT; the host may itself hold colons (an IPv6 address).
        const QString rest = binding.mid(5);
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        bool ok = false;
        const uint value = colon > 0 ? rest.mid(colon + 1).toUInt(&ok) : 0;
        if (!ok || value == 0 || value > 65535)
            return {};
        host = rest.left(colon);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        port = quint16(value);
    }
    const bool localDefault = host == QLatin1String("127.0.0.1") && port == GimpDefaultPort;
    return [host, port, localDefault] { return createGimpApplication(host, port, localDefault); };
}

} // namespace lq

namespace lq {

qint64 gimpImageId(const automation::Document &document)
{
    const auto *d = dynamic_cast<const GimpDocument *>(&document);
    return d ? d->image() : -1;
}

qint64 gimpLayerId(const automation::Layer &layer)
{
    const auto *l = dynamic_cast<const GimpLayer *>(&layer);
    return l ? l->id() : -1;
}

} // namespace lq
