/*
 * Serves the canvas host over the D-Bus session bus as one virtual object tree: every path under
 * Root reaches handleMessage, which parses the path into a Target (application, document
 * collection, document, selection or layer), finds the member in the tables defineAll fills, and
 * checks the argument count. Each accepted call then goes to the host's job queue, where the
 * handler's Outcome is a ready reply, a Deferred whose work runs on a worker and whose finish
 * builds the reply afterwards, or an Asked that puts a question to the user first. Document edits
 * run on a copy that then replaces the document, so a failed edit leaves the document as it was.
 * Per-client counts of unanswered calls, together with departures heard through NameOwnerChanged,
 * keep a departed client's clipboard from being stored.
 */
#include "canvas/busserver.h"

#include "canvas/colour.h"
#include "canvas/host.h"
#include "canvas/stack.h"
#include "core/error.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QScopeGuard>
#include <QTimer>

#include <vips/vips8>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <variant>

namespace lq::canvas {

namespace {

// Every object path this server answers is Root itself or lies beneath it.
const QString Root = QString::fromLatin1(RootPath);
const QString InterfacePrefix = QStringLiteral("org.layerquill.Canvas.");

// The five kinds of object in the tree; each has its own interface name and its own member table
// in Private::methods.
enum class Kind { Application, Documents, Document, Selection, Layer };

// A parsed object path. document and layer are ids taken from the path and are at least 1 when the
// kind uses them; a kind without a document or layer leaves them 0.
struct Target
{
    Kind kind = Kind::Application;
    int document = 0;
    int layer = 0;
};

// handleMessage accepts a call only when its interface is this name or empty, e.g. Kind::Layer
// gives the prefix followed by "Layer".
QString interfaceOf(Kind kind)
{
    switch (kind) {
    case Kind::Application:
        return InterfacePrefix + QStringLiteral("Application");
    case Kind::Documents:
        return InterfacePrefix + QStringLiteral("Documents");
    case Kind::Document:
        return InterfacePrefix + QStringLiteral("Document");
    case Kind::Selection:
        return InterfacePrefix + QStringLiteral("Selection");
    case Kind::Layer:
        return InterfacePrefix + QStringLiteral("Layer");
    }
    return {};
}

// With Root written as R: R gives Application, R/Documents gives Documents, R/document/3 gives
// Document 3, R/document/3/Selection gives Selection of 3, and R/document/3/layer/7 gives layer 7
// of document 3. R/document/0, R/document/x, R/document/3/layer/0 and R/document/3/extra give
// nullopt. Only the path's form decides; whether document 3 is open is not checked here.
std::optional<Target> parsePath(const QString &path)
{
    if (path == Root)
        return Target{Kind::Application};
    // The slash is required so a sibling path that merely begins with Root's text is not taken as
    // part of the tree.
    if (!path.startsWith(Root + QLatin1Char('/')))
        return std::nullopt;
    const QStringList parts = path.mid(Root.size() + 1).split(QLatin1Char('/'));
    if (parts == QStringList{QStringLiteral("Documents")})
        return Target{Kind::Documents};
    if (parts.size() < 2 || parts.at(0) != QLatin1String("document"))
        return std::nullopt;
    bool ok = false;
    const int document = parts.at(1).toInt(&ok);
    // Ids start at 1, so 0 or a negative number names no object.
    if (!ok || document < 1)
        return std::nullopt;
    if (parts.size() == 2)
        return Target{Kind::Document, document};
    if (parts.size() == 3 && parts.at(2) == QLatin1String("Selection"))
        return Target{Kind::Selection, document};
    if (parts.size() == 4 && parts.at(2) == QLatin1String("layer")) {
        const int layer = parts.at(3).toInt(&ok);
        if (ok && layer > 0)
            return Target{Kind::Layer, document, layer};
    }
    return std::nullopt;
}

QDBusObjectPath documentPath(int id)
{
    return QDBusObjectPath(Root + QStringLiteral("/document/%1").arg(id));
}

// e.g. layerPath(3, 7) ends in /document/3/layer/7, the form parsePath reads back as Kind::Layer.
QDBusObjectPath layerPath(int document, int layer)
{
    return QDBusObjectPath(Root + QStringLiteral("/document/%1/layer/%2").arg(document).arg(layer));
}

// A call whose arguments do not fit the member: org.freedesktop.DBus.Error.InvalidArgs.
struct ArgumentError
{
    // Becomes the error reply's message text as it stands.
    QString text;
};

// The arguments of a call, and who made it.
class Args
{
public:
    // Variant arguments (D-Bus type v) are unwrapped here, so each accessor below checks the
    // carried value's type rather than the wrapper's. The caller's unique name is kept for
    // clipboard and prefetch bookkeeping.
    explicit Args(const QDBusMessage &message)
        : m_values(message.arguments())
        , m_caller(message.service())
    {
        for (QVariant &value : m_values) {
            if (value.userType() == qMetaTypeId<QDBusVariant>())
                value = qvariant_cast<QDBusVariant>(value).variant();
        }
    }

    // Only the count is compared; types are checked later by whichever accessor a handler calls.
    // handleMessage calls this before the job is queued, so the accessors' at(i) stays in range
    // for every index below names.size(). E.g. Pixel given one value reports "Pixel takes 2
    // argument(s) (x, y), but 1 were given."
    void expect(const QString &member, const QStringList &names) const
    {
        if (m_values.size() == names.size())
            return;
        throw ArgumentError{names.isEmpty()
                                ? QStringLiteral("%1 takes no arguments, but %2 were given.")
                                      .arg(member)
                                      .arg(m_values.size())
                                : QStringLiteral("%1 takes %2 argument(s) (%3), but %4 were given.")
                                      .arg(member)
                                      .arg(names.size())
                                      .arg(names.join(QStringLiteral(", ")))
                                      .arg(m_values.size())};
    }

    // Accepts the integer and double types the switch lists and widens them to double; booleans,
    // strings and any other type are refused, with a description of what arrived.
    double number(int i, const QString &what) const
    {
        const QVariant &value = m_values.at(i);
        switch (value.typeId()) {
        case QMetaType::Double:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UChar:
            return value.toDouble();
        default:
            throw ArgumentError{
                QStringLiteral("%1 must be a number, not %2.").arg(what, describe(value))};
        }
    }

    // Goes through number, so 3.0 sent as a double passes as 3, while 2.5, infinity, NaN or 3e10
    // are refused. The bound is on the magnitude, so the accepted range is symmetric around zero.
    int integer(int i, const QString &what) const
    {
        const double n = number(i, what);
        if (!std::isfinite(n) || n != std::floor(n)
            || std::fabs(n) > std::numeric_limits<int>::max())
            throw ArgumentError{
                QStringLiteral("%1 must be a whole number, not %2.").arg(what).arg(n)};
        return int(n);
    }

    // A size in pixels: positive and finite; fractions round to the nearest pixel.
    int size(int i, const QString &what) const
    {
        // e.g. 0.4 is refused, 0.5 becomes 1 and 99.5 becomes 100, since lround rounds halves away
        // from zero.
        const double n = number(i, what);
        if (!std::isfinite(n) || n < 0.5)
            throw ArgumentError{
                QStringLiteral("%1 must be a positive number of pixels, not %2.").arg(what).arg(n)};
        // Checked before rounding; any finite value that passes is at most INT_MAX, so the rounded
        // result fits in an int.
        if (n > std::numeric_limits<int>::max())
            throw ArgumentError{QStringLiteral("%1 of %2 pixels is too large.").arg(what).arg(n)};
        return int(std::lround(n));
    }

    // Any finite value above zero passes; there is no upper limit here.
    double percent(int i, const QString &what) const
    {
        const double n = number(i, what);
        if (!std::isfinite(n) || n <= 0)
            throw ArgumentError{
                QStringLiteral("%1 must be a percentage greater than 0, not %2.").arg(what).arg(n)};
        return n;
    }

    // Only a value that arrived as a string list is accepted. An empty list passes, as Prefetch
    // needs it to end a hint.
    QStringList texts(int i, const QString &what) const
    {
        const QVariant &value = m_values.at(i);
        if (value.typeId() != QMetaType::QStringList)
            throw ArgumentError{
                QStringLiteral("%1 must be a list of strings, not %2.").arg(what, describe(value))};
        return value.toStringList();
    }

    // An object path is refused here, even though document() accepts one.
    QString text(int i, const QString &what) const
    {
        const QVariant &value = m_values.at(i);
        if (value.typeId() != QMetaType::QString)
            throw ArgumentError{
                QStringLiteral("%1 must be a string, not %2.").arg(what, describe(value))};
        return value.toString();
    }

    // A document given as an object path (or its text).
    int document(int i, const QString &what) const
    {
        // Both forms go through parsePath, so a layer or selection path is refused even though it
        // names a document. Whether the document is open is left to whoever uses the id.
        const QVariant &value = m_values.at(i);
        QString path;
        if (value.userType() == qMetaTypeId<QDBusObjectPath>())
            path = qvariant_cast<QDBusObjectPath>(value).path();
        else if (value.typeId() == QMetaType::QString)
            path = value.toString();
        else
            throw ArgumentError{QStringLiteral("%1 must be a document's object path, not %2.")
                                    .arg(what, describe(value))};
        const std::optional<Target> target = parsePath(path);
        if (!target || target->kind != Kind::Document)
            throw ArgumentError{
                QStringLiteral("%1 must be a document's object path; %2 is not one.")
                    .arg(what, path)};
        return target->document;
    }

    // The caller's unique bus name: whose clipboard a Copy or Paste uses.
    const QString &caller() const { return m_caller; }

private:
    // Used in refusal messages: text is cut to its first 40 characters so a long string cannot
    // swamp the message; any other value is described by its Qt type name.
    static QString describe(const QVariant &value)
    {
        if (value.typeId() == QMetaType::QString)
            return QStringLiteral("the text \"%1\"").arg(value.toString().left(40));
        return QStringLiteral("a value of type %1")
            .arg(QString::fromLatin1(value.metaType().name()));
    }

    QVariantList m_values;
    QString m_caller;
};

// Wraps the four channel bytes as a single reply value, a list of ints matching the "ai rgba" out
// argument, e.g. {255, 0, 0, 255}.
QVariantList rgba(const uint8_t p[4])
{
    return {QVariant::fromValue(QList<int>{p[0], p[1], p[2], p[3]})};
}

// Coordinates are zero-based and the bounds exclusive: in a 100 x 50 area (99, 49) passes and
// (100, 0) is refused. The number is InvalidCall, which errorReply turns into Error.Failed.
void checkInside(int x, int y, int width, int height)
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("Pixel (%1, %2) lies outside the %3 x %4 area.")
                        .arg(x)
                        .arg(y)
                        .arg(width)
                        .arg(height));
}

// Work for a worker thread, and then, back on the host's thread, what takes its result in
// and gives the reply's values.
struct Deferred
{
    // Handed to the job queue by the run step; it holds shared pointers to whatever it fills in
    // for finish.
    JobQueue::Work work;
    // Runs only when work returned without throwing; an exception thrown here also becomes the
    // error reply.
    std::function<QVariantList()> finish;
};
// The reply's values once the user has answered a question: answer(values) or a failure.
using Answer = std::function<void(const QVariantList &, std::exception_ptr)>;
struct Asked
{
    // Receives a callback that sends the reply; handleMessage calls ask from a zero-delay timer
    // after the job has ended.
    std::function<void(const Answer &)> ask;
};
// What a member does: answers at once, hands work to a worker thread and answers when it is
// done, or asks the user and answers with the user's decision.
using Outcome = std::variant<QVariantList, Deferred, Asked>;
using Handler = std::function<Outcome(const Target &, const Args &)>;

// One member of an interface as defineAll registers it.
struct Method
{
    QString name;
    QStringList in;  // "type name" pairs, for introspection and argument-count messages
    QStringList out; // "type name"
    // Refuses by throwing ArgumentError, lq::Error or vips::VError; errorReply maps each kind to
    // an error name.
    Handler run;
};

} // namespace

// Holds the host, the member tables and the per-client bookkeeping of calls in flight.
struct BusServer::Private
{
    Host *host = nullptr;
    // Filled once by defineAll; each vector keeps definition order, which is also the order
    // introspection lists the members in.
    std::map<Kind, std::vector<Method>> methods;

    void define(Kind kind, const QString &name, const QStringList &in, const QStringList &out,
                Handler run)
    {
        // Handlers capture this, so they may be called only while Private exists.
        methods[kind].push_back(Method{name, in, out, std::move(run)});
    }

    // Looks the document up by the id from the path; every handler that touches a document goes
    // through this.
    Document &document(const Target &t) { return host->document(t.document); }

    // A layer id that the document no longer holds throws ObjectRequired, which errorReply turns
    // into org.freedesktop.DBus.Error.UnknownObject.
    const Layer &layer(const Target &t)
    {
        const Layer *layer = document(t).layer(t.layer);
        if (!layer)
            throw Error(ErrorNumber::ObjectRequired,
                        QStringLiteral("Layer %1 of document %2 no longer exists.")
                            .arg(t.layer)
                            .arg(t.document));
        return *layer;
    }

    // Calls received and not yet answered, per client, and the clients among them that have
    // left: what such a call would keep for its client (a clipboard) is not kept.
    std::map<QString, int> unanswered;
    // Holds only names that still have calls in flight; callAnswered removes a name when its count
    // reaches zero.
    std::set<QString> departed;

    // Called by handleMessage before the job is submitted, so the count covers the whole life of
    // the call.
    void callReceived(const QString &client) { ++unanswered[client]; }
    void callAnswered(const QString &client)
    {
        // e.g. a client with two calls in flight goes from 2 to 1 and stays; the next answer takes
        // it to 0 and forgets it, departed mark included, so no entry outlives the client's last
        // reply.
        if (--unanswered[client] > 0)
            return;
        unanswered.erase(client);
        departed.erase(client);
    }

    // A Copy that finishes after its client left finds the name in departed and drops the clip, so
    // no clipboard is stored for a name whose departure has already been handled.
    void keepClipboard(const QString &client, Clip clip)
    {
        if (!departed.count(client))
            host->setClipboard(client, std::move(clip));
    }

    // A change of the document made on a copy by a worker thread; the copy then takes the
    // document's place, and answer (when given) reads the reply from it.
    Deferred change(const Target &t, std::function<void(Document &)> work,
                    std::function<QVariantList(const Document &)> answer = {})
    {
        // The copy is taken when the handler runs, so the worker never touches the live document.
        // If work throws, finish is not called and the original stays in place.
        auto copy = std::make_shared<Document>(document(t));
        return Deferred{[copy, work = std::move(work)] { work(*copy); },
                        [this, t, copy, answer = std::move(answer)] {
                            // answer reads the copy first, because the next line hands the copy to
                            // the host with std::move.
                            QVariantList values = answer ? answer(*copy) : QVariantList{};
                            host->replaceDocument(t.document, std::move(*copy));
                            return values;
                        }};
    }

    void defineAll();
};

// Registers every member of the five interfaces. Each handler checks its arguments and either
// answers at once from the live document or returns a Deferred or an Asked for handleMessage to
// carry out.
void BusServer::Private::defineAll()
{
    using K = Kind;
    // The application
    define(K::Application, QStringLiteral("Open"), {QStringLiteral("s path")},
           {QStringLiteral("o document")}, [this](const Target &, const Args &a) {
               // Shared between the two steps: the worker builds the document and finish adopts
               // it.
               auto opened = std::make_shared<std::optional<Document>>();
               // Read before the Deferred is built, so a wrong argument type is refused before any
               // work is queued.
               const QString path = a.text(0, QStringLiteral("The path"));
               // Decoded ahead when the caller announced it and the file is still the same;
               // otherwise read now, which also gives every refusal.
               return Deferred{[opened, path, ahead = host->prefetcher().take(a.caller(), path)] {
                                   std::optional<Document> document = Prefetcher::claim(ahead);
                                   if (document)
                                       opened->emplace(std::move(*document));
                                   else
                                       opened->emplace(Host::readDocument(path));
                               },
                               [this, opened] {
                                   // adoptDocument gives the new document's id, which becomes the
                                   // reply's path.
                                   return QVariantList{QVariant::fromValue(
                                       documentPath(host->adoptDocument(std::move(**opened))))};
                               }};
           });
    // A hint: the files the caller is about to Open, in order, decoded ahead on the other
    // cores. It changes no answer; an empty list ends it, as does the caller leaving the bus
    // or the document it works on closing.
    define(K::Application, QStringLiteral("Prefetch"), {QStringLiteral("as paths")}, {},
           [this](const Target &, const Args &a) {
               // Answers at once with nothing; the decoding itself is left to the prefetcher.
               host->prefetcher().hint(a.caller(), a.texts(0, QStringLiteral("The paths")),
                                       host->activeDocument());
               return QVariantList{};
           });
    // The collection's path is fixed, so no lookup is needed.
    define(K::Application, QStringLiteral("Documents"), {}, {QStringLiteral("o documents")},
           [](const Target &, const Args &) {
               return QVariantList{
                   QVariant::fromValue(QDBusObjectPath(Root + QStringLiteral("/Documents")))};
           });
    define(K::Application, QStringLiteral("ActiveDocument"), {}, {QStringLiteral("o document")},
           [this](const Target &, const Args &) {
               // An id of 0 means no active document, since document ids start at 1.
               if (host->activeDocument() == 0)
                   throw Error(ErrorNumber::ObjectRequired, QStringLiteral("No document is open."));
               return QVariantList{QVariant::fromValue(documentPath(host->activeDocument()))};
           });
    define(K::Application, QStringLiteral("SetActiveDocument"), {QStringLiteral("o document")}, {},
           [this](const Target &, const Args &a) {
               // document() checks only the path's form; an id that is not open is left to
               // setActiveDocument.
               host->setActiveDocument(a.document(0, QStringLiteral("The document")));
               return QVariantList{};
           });
    // Unsaved documents are never discarded unasked: with a display the user decides and the
    // reply waits for that; without one quit refuses (Error.UnsavedDocuments) and names them.
    define(K::Application, QStringLiteral("quit"), {}, {},
           [this](const Target &, const Args &) -> Outcome {
               // Read when the call arrives; the Asked branch reads the list again when it
               // refuses, so its message names what is unsaved at that later moment.
               const QStringList unsaved = host->unsavedDocuments();
               if (unsaved.isEmpty()) {
                   // Answer first, then end: the caller must not see its own quit as a failure.
                   QTimer::singleShot(0, host, &Host::requestQuit);
                   return QVariantList{};
               }
               if (!host->canAskToDiscard()) {
                   // One unsaved document takes "has" and "it" in the message; more take "have"
                   // and "them".
                   const bool one = unsaved.size() == 1;
                   throw Error(UnsavedRefused,
                               QStringLiteral("Cannot quit: %1 %2 unsaved changes. Save %3, or "
                                              "close %3 with Close 2 to discard "
                                              "the changes, then quit.")
                                   .arg(unsaved.join(QStringLiteral(", ")),
                                        one ? QStringLiteral("has") : QStringLiteral("have"),
                                        one ? QStringLiteral("it") : QStringLiteral("them")));
               }
               // The user's decision comes from mayDiscardUnsaved, called when handleMessage's
               // timer fires and not while the job ends.
               return Asked{[this](const Answer &answer) {
                   if (!host->mayDiscardUnsaved()) {
                       answer({},
                              std::make_exception_ptr(Error(
                                  UnsavedRefused,
                                  QStringLiteral(
                                      "Did not quit: the user kept the documents with unsaved "
                                      "changes (%1).")
                                      .arg(host->unsavedDocuments().join(QStringLiteral(", "))))));
                       return;
                   }
                   // The reply is sent before requestQuit is scheduled, so the caller gets its
                   // answer before the quit.
                   answer({}, nullptr);
                   QTimer::singleShot(0, host, &Host::requestQuit);
               }};
           });

    // The document collection
    define(K::Documents, QStringLiteral("add"), {}, {QStringLiteral("o document")},
           [this](const Target &, const Args &) {
               // addDocument returns the new document's id; its path is the reply.
               return QVariantList{QVariant::fromValue(documentPath(host->addDocument()))};
           });
    define(K::Documents, QStringLiteral("Count"), {}, {QStringLiteral("i count")},
           [this](const Target &, const Args &) {
               // The size is cast to int to match the "i" out type.
               return QVariantList{int(host->documentIds().size())};
           });
    define(K::Documents, QStringLiteral("List"), {}, {QStringLiteral("ao documents")},
           [this](const Target &, const Args &) {
               QList<QDBusObjectPath> paths;
               for (int id : host->documentIds())
                   paths.append(documentPath(id));
               return QVariantList{QVariant::fromValue(paths)};
           });

    // A document
    // A picture just opened is usually flat already: then no worker is woken for it.
    define(K::Document, QStringLiteral("flatten"), {}, {},
           [this](const Target &t, const Args &) -> Outcome {
               // When flattening costs nothing it runs on the live document at once, and touch
               // records the change with the host; otherwise it goes through change like other
               // edits.
               if (document(t).flattenIsFree()) {
                   document(t).flatten();
                   host->touch(t.document);
                   return QVariantList{};
               }
               return change(t, [](Document &doc) { doc.flatten(); });
           });
    define(K::Document, QStringLiteral("Selection"), {}, {QStringLiteral("o selection")},
           [this](const Target &t, const Args &) {
               // The result is unused; the lookup runs so the id is tried before a path beneath it
               // is handed out.
               document(t);
               return QVariantList{QVariant::fromValue(QDBusObjectPath(
                   documentPath(t.document).path() + QStringLiteral("/Selection")))};
           });
    define(K::Document, QStringLiteral("Width"), {}, {QStringLiteral("d width")},
           [this](const Target &t, const Args &) {
               // Width and height travel as doubles, matching the "d" out type and the "d" inputs
               // of ResizeCanvas.
               return QVariantList{double(document(t).width())};
           });
    define(K::Document, QStringLiteral("Height"), {}, {QStringLiteral("d height")},
           [this](const Target &t, const Args &) {
               return QVariantList{double(document(t).height())};
           });
    define(K::Document, QStringLiteral("ResizeCanvas"),
           {QStringLiteral("d width"), QStringLiteral("d height"), QStringLiteral("n anchor")}, {},
           [this](const Target &t, const Args &a) {
               // All three arguments are checked before change copies the document, so a refusal
               // costs no copy; e.g. a width of 799.6 becomes 800.
               const int width = a.size(0, QStringLiteral("The width"));
               const int height = a.size(1, QStringLiteral("The height"));
               const int anchor = a.integer(2, QStringLiteral("The anchor"));
               return change(t, [=](Document &doc) { doc.resizeCanvas(width, height, anchor); });
           });
    define(K::Document, QStringLiteral("Paste"), {}, {QStringLiteral("o layer")},
           [this](const Target &t, const Args &a) -> Outcome {
               // The clipboard is per caller: a paste reads only what this client copied.
               const Clip *clip = host->clipboard(a.caller());
               // With no clip for this caller, or a clip whose profile matches the document's,
               // host->paste is called at once and its layer id becomes the reply's path.
               if (!clip || !differentProfiles(clip->profile, document(t).profile()))
                   return QVariantList{QVariant::fromValue(
                       layerPath(t.document, host->paste(t.document, a.caller())))};
               // Converting the colours takes a while for a large picture: off this thread.
               auto id = std::make_shared<int>(0);
               // The clip is captured by value into the work, and id carries the new layer's id
               // from the worker to finish.
               return change(
                   t, [clip = *clip, id](Document &doc) { *id = doc.paste(clip).id; },
                   [t, id](const Document &) {
                       return QVariantList{QVariant::fromValue(layerPath(t.document, *id))};
                   });
           });
    define(K::Document, QStringLiteral("Close"), {QStringLiteral("n saveOption")}, {},
           [this](const Target &t, const Args &a) -> Outcome {
               // needsSaveBeforeClose decides from the option whether a save must come first; when
               // it need not, the document closes at once and its changes are discarded.
               if (!host->needsSaveBeforeClose(t.document,
                                               a.integer(0, QStringLiteral("The close option")))) {
                   host->closeDocument(t.document, CloseDiscardChanges);
                   return QVariantList{};
               }
               // The save runs on a copy at the document's own path. If it throws, finish is
               // skipped, the error becomes the reply and the document stays open.
               auto copy = std::make_shared<Document>(document(t));
               return Deferred{[copy] { copy->saveAs(copy->path()); },
                               [this, t] {
                                   host->closeDocument(t.document, CloseDiscardChanges);
                                   return QVariantList{};
                               }};
           });
    // SaveAs never loses anything silently: when the save would drop part of the document it
    // refuses (org.layerquill.Canvas.Error.WouldLose, saying what), and SaveAsAcceptingLosses
    // saves anyway and answers what was lost.
    define(K::Document, QStringLiteral("SaveAs"), {QStringLiteral("s path")}, {},
           [this](const Target &t, const Args &a) {
               // Going through change means whatever saveAs alters on the copy becomes the
               // document's state once the save succeeds.
               return change(t, [path = a.text(0, QStringLiteral("The path"))](Document &doc) {
                   try {
                       doc.saveAs(path);
                   } catch (const Error &e) {
                       // Other errors pass up unchanged; a loss refusal gets a pointer to
                       // SaveAsAcceptingLosses appended and keeps LossRefused, so errorReply names
                       // it WouldLose.
                       if (e.number() != LossRefused)
                           throw;
                       throw Error(
                           LossRefused,
                           e.description()
                               + QStringLiteral(" To save anyway, call SaveAsAcceptingLosses."));
                   }
               });
           });
    define(K::Document, QStringLiteral("SaveAsAcceptingLosses"), {QStringLiteral("s path")},
           {QStringLiteral("as lost")}, [this](const Target &t, const Args &a) {
               // The worker fills this before saving, on the same copy, and finish returns it as
               // the reply.
               auto lost = std::make_shared<QStringList>();
               return change(
                   t,
                   [lost, path = a.text(0, QStringLiteral("The path"))](Document &doc) {
                       *lost = doc.wouldLose(path);
                       doc.saveAs(path, Document::Losses::Accept);
                   },
                   [lost](const Document &) { return QVariantList{*lost}; });
           });
    define(K::Document, QStringLiteral("AddStackLayer"), {QStringLiteral("s mode")},
           {QStringLiteral("o layer")}, [this](const Target &t, const Args &a) {
               // The mode name is converted before the document is copied, so an unknown name
               // costs no copy.
               const StackMode mode = stackModeFromName(a.text(0, QStringLiteral("The mode")));
               // Carries the new layer's id out of the worker for finish to turn into a path.
               auto id = std::make_shared<int>(0);
               return change(
                   t, [mode, id](Document &doc) { *id = doc.addStackLayer(mode).id; },
                   [t, id](const Document &) {
                       return QVariantList{QVariant::fromValue(layerPath(t.document, *id))};
                   });
           });
    define(K::Document, QStringLiteral("AlignLayers"), {QStringLiteral("s model")},
           {QStringLiteral("as unmatched")}, [this](const Target &t, const Args &a) {
               const AlignModel model = alignModelFromName(a.text(0, QStringLiteral("The model")));
               // The worker stores what alignLayers could not match; finish returns it as the
               // string list.
               auto unmatched = std::make_shared<QStringList>();
               return change(
                   t, [model, unmatched](Document &doc) { *unmatched = doc.alignLayers(model); },
                   [unmatched](const Document &) { return QVariantList{*unmatched}; });
           });
    define(K::Document, QStringLiteral("Losses"), {}, {QStringLiteral("as losses")},
           [this](const Target &t, const Args &) { return QVariantList{document(t).losses()}; });
    // What is kept but shown without its effect; a save keeps it, so it is no loss.
    define(
        K::Document, QStringLiteral("Differences"), {}, {QStringLiteral("as differences")},
        [this](const Target &t, const Args &) { return QVariantList{document(t).differences()}; });
    define(K::Document, QStringLiteral("Name"), {}, {QStringLiteral("s name")},
           [this](const Target &t, const Args &) { return QVariantList{document(t).name()}; });
    define(K::Document, QStringLiteral("Path"), {}, {QStringLiteral("s path")},
           [this](const Target &t, const Args &) { return QVariantList{document(t).path()}; });
    // Saved is the inverse of isModified.
    define(
        K::Document, QStringLiteral("Saved"), {}, {QStringLiteral("b saved")},
        [this](const Target &t, const Args &) { return QVariantList{!document(t).isModified()}; });
    define(K::Document, QStringLiteral("LayerCount"), {}, {QStringLiteral("i count")},
           [this](const Target &t, const Args &) {
               return QVariantList{int(document(t).layers().size())};
           });
    define(K::Document, QStringLiteral("Layers"), {}, {QStringLiteral("ao layers")},
           [this](const Target &t, const Args &) {
               QList<QDBusObjectPath> paths;
               // Paths follow the order layers() gives.
               for (const Layer &layer : document(t).layers())
                   paths.append(layerPath(t.document, layer.id));
               return QVariantList{QVariant::fromValue(paths)};
           });
    define(K::Document, QStringLiteral("Pixel"), {QStringLiteral("i x"), QStringLiteral("i y")},
           {QStringLiteral("ai rgba")}, [this](const Target &t, const Args &a) {
               // Coordinates are in the composite picture, checked against the document's size
               // before compositePixel fills the four bytes.
               const Document &doc = document(t);
               const int x = a.integer(0, QStringLiteral("x"));
               const int y = a.integer(1, QStringLiteral("y"));
               checkInside(x, y, doc.width(), doc.height());
               uint8_t p[4];
               doc.compositePixel(x, y, p);
               return rgba(p);
           });

    // The selection
    define(K::Selection, QStringLiteral("SelectAll"), {}, {},
           [this](const Target &t, const Args &) {
               // Runs on the live document at once; nothing is copied.
               document(t).selectAll();
               return QVariantList{};
           });
    // Cutting the copy out of a layer larger than the canvas takes a while: on a worker.
    define(K::Selection, QStringLiteral("Copy"), {}, {},
           [this](const Target &t, const Args &a) -> Outcome {
               // When copying costs nothing, the clip goes straight into the caller's clipboard.
               if (document(t).copyIsFree()) {
                   // The whole top layer: the clip shares its pixels, nothing to cut.
                   keepClipboard(a.caller(), document(t).copy());
                   return QVariantList{};
               }
               // The worker cuts from a copy taken now, so later edits of the document do not
               // change what is copied; the caller's name is captured now for keepClipboard.
               auto source = std::make_shared<Document>(document(t));
               auto clip = std::make_shared<Clip>();
               return Deferred{[source, clip] { *clip = source->copy(); },
                               [this, clip, client = a.caller()] {
                                   keepClipboard(client, std::move(*clip));
                                   return QVariantList{};
                               }};
           });

    // A layer
    define(
        K::Layer, QStringLiteral("Resize"),
        {QStringLiteral("d horizontal"), QStringLiteral("d vertical"), QStringLiteral("n anchor")},
        {}, [this](const Target &t, const Args &a) {
            // The layer is looked up first, so a vanished layer is reported as UnknownObject
            // before any argument is checked.
            layer(t);
            const double horizontal = a.percent(0, QStringLiteral("The horizontal percentage"));
            const double vertical = a.percent(1, QStringLiteral("The vertical percentage"));
            const int anchor = a.integer(2, QStringLiteral("The anchor"));
            // The layer id comes from the path; resizeLayer applies both percentages and the
            // anchor on the copy.
            return change(t, [=, id = t.layer](Document &doc) {
                doc.resizeLayer(id, horizontal, vertical, anchor);
            });
        });
    define(K::Layer, QStringLiteral("Name"), {}, {QStringLiteral("s name")},
           [this](const Target &t, const Args &) { return QVariantList{layer(t).name}; });
    define(K::Layer, QStringLiteral("Left"), {}, {QStringLiteral("i left")},
           [this](const Target &t, const Args &) { return QVariantList{layer(t).left}; });
    define(K::Layer, QStringLiteral("Top"), {}, {QStringLiteral("i top")},
           [this](const Target &t, const Args &) { return QVariantList{layer(t).top}; });
    define(K::Layer, QStringLiteral("Width"), {}, {QStringLiteral("i width")},
           [this](const Target &t, const Args &) { return QVariantList{layer(t).pixels.width()}; });
    define(
        K::Layer, QStringLiteral("Height"), {}, {QStringLiteral("i height")},
        [this](const Target &t, const Args &) { return QVariantList{layer(t).pixels.height()}; });
    define(K::Layer, QStringLiteral("Opacity"), {}, {QStringLiteral("i opacity")},
           [this](const Target &t, const Args &) { return QVariantList{int(layer(t).opacity)}; });
    define(K::Layer, QStringLiteral("Visible"), {}, {QStringLiteral("b visible")},
           [this](const Target &t, const Args &) { return QVariantList{layer(t).visible}; });
    define(K::Layer, QStringLiteral("Clipping"), {}, {QStringLiteral("b clipping")},
           [this](const Target &t, const Args &) { return QVariantList{layer(t).clipping}; });
    define(K::Layer, QStringLiteral("BlendMode"), {}, {QStringLiteral("s mode")},
           [this](const Target &t, const Args &) {
               // blendMode is read as Latin-1 text.
               return QVariantList{QString::fromLatin1(layer(t).blendMode)};
           });
    define(K::Layer, QStringLiteral("Kind"), {}, {QStringLiteral("s kind")},
           [this](const Target &t, const Args &) {
               return QVariantList{formats::kindName(layer(t).kind)};
           });
    // The group holding the layer, or the document for a layer at the top.
    define(K::Layer, QStringLiteral("Parent"), {}, {QStringLiteral("o parent")},
           [this](const Target &t, const Args &) {
               // A parentId of 0 means top level, which is answered with the document's path.
               const int parent = layer(t).parentId;
               return QVariantList{QVariant::fromValue(parent ? layerPath(t.document, parent)
                                                              : documentPath(t.document))};
           });
    // A group's members, bottom first as Layers lists them; empty for any other layer.
    define(K::Layer, QStringLiteral("Children"), {}, {QStringLiteral("ao children")},
           [this](const Target &t, const Args &) {
               QList<QDBusObjectPath> paths;
               // For any layer that is not a group the list stays empty.
               if (layer(t).kind == formats::LayerKind::Group)
                   for (int id : document(t).children(t.layer))
                       paths.append(layerPath(t.document, id));
               return QVariantList{QVariant::fromValue(paths)};
           });
    define(
        K::Layer, QStringLiteral("Channels"), {}, {QStringLiteral("i channels")},
        [this](const Target &t, const Args &) { return QVariantList{layer(t).pixels.channels()}; });
    define(K::Layer, QStringLiteral("Pixel"), {QStringLiteral("i x"), QStringLiteral("i y")},
           {QStringLiteral("ai rgba")}, [this](const Target &t, const Args &a) {
               // Unlike the document's Pixel, x and y are within the layer's own pixels: the
               // bounds are the layer's width and height, and left and top are not added.
               const Layer &l = layer(t);
               const int x = a.integer(0, QStringLiteral("x"));
               const int y = a.integer(1, QStringLiteral("y"));
               checkInside(x, y, l.pixels.width(), l.pixels.height());
               uint8_t p[4];
               l.pixels.pixel(x, y, p);
               return rgba(p);
           });
}

// The member tables are built once here; the handlers reach host through d, so host is set before
// defineAll runs.
BusServer::BusServer(Host *host, QObject *parent)
    : QDBusVirtualObject(parent)
    , d(std::make_unique<Private>())
{
    d->host = host;
    d->defineAll();
}

BusServer::~BusServer() = default;

// errorText is written only on failure, and must then point at a QString.
bool BusServer::start(QString *errorText)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        *errorText = QStringLiteral("no session bus: %1").arg(bus.lastError().message());
        return false;
    }
    // SubPath routes every path below Root to handleMessage, so the whole tree is served by this
    // one object.
    if (!bus.registerVirtualObject(Root, this, QDBusConnection::SubPath)) {
        *errorText = QStringLiteral("cannot register %1: %2").arg(Root, bus.lastError().message());
        return false;
    }
    // Clients that leave lose their clipboards: every departure on the bus is heard.
    bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                SLOT(nameOwnerChanged(QString, QString, QString)));
    // Refuse to queue behind another host: one instance per session.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply
        = bus.interface()->registerService(QString::fromLatin1(ServiceName),
                                           QDBusConnectionInterface::DontQueueService,
                                           QDBusConnectionInterface::DontAllowReplacement);
    // With DontQueueService a name held by another connection is refused at once rather than
    // waited for; the object tree is then unregistered, so a failed start leaves no tree on the
    // bus.
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        *errorText = reply.isValid() ? QStringLiteral("%1 is already running in this session")
                                           .arg(QLatin1String(ServiceName))
                                     : reply.error().message();
        bus.unregisterObject(Root, QDBusConnection::UnregisterTree);
        return false;
    }
    return true;
}

// Returns only the inner part of a node element; handleMessage adds the Introspectable interface
// and the outer node.
QString BusServer::introspect(const QString &path) const
{
    // The folders of the tree list their children.
    if (path == Root + QStringLiteral("/document")) {
        // e.g. with documents 1 and 3 open, two child nodes named 1 and 3.
        QString xml;
        for (int id : d->host->documentIds())
            xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(id);
        return xml;
    }
    if (path.endsWith(QStringLiteral("/layer"))) {
        // chopped(6) drops "/layer", e.g. R/document/3/layer becomes R/document/3, whose layers
        // are listed. A path that is not a document, or a document that is gone, gives no
        // children.
        const std::optional<Target> owner = parsePath(path.chopped(6));
        const Document *document = owner && owner->kind == Kind::Document
            ? d->host->findDocument(owner->document)
            : nullptr;
        QString xml;
        if (document) {
            for (const Layer &layer : document->layers())
                xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(layer.id);
        }
        return xml;
    }
    const std::optional<Target> target = parsePath(path);
    // An unknown path gets an empty fragment, not an error.
    if (!target)
        return {};
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(interfaceOf(target->kind));
    // at() finds every kind, since defineAll registers at least one member for each of the five.
    for (const Method &method : d->methods.at(target->kind)) {
        xml += QStringLiteral("    <method name=\"%1\">\n").arg(method.name);
        // Each "type name" entry splits at its first space, e.g. "ai rgba" gives type ai and name
        // rgba.
        for (const QString &arg : method.in)
            xml += QStringLiteral("      <arg type=\"%1\" name=\"%2\" direction=\"in\"/>\n")
                       .arg(arg.section(QLatin1Char(' '), 0, 0), arg.section(QLatin1Char(' '), 1));
        for (const QString &arg : method.out)
            xml += QStringLiteral("      <arg type=\"%1\" name=\"%2\" direction=\"out\"/>\n")
                       .arg(arg.section(QLatin1Char(' '), 0, 0), arg.section(QLatin1Char(' '), 1));
        xml += QStringLiteral("    </method>\n");
    }
    xml += QStringLiteral("  </interface>\n");
    // Child nodes, so busctl tree and d-feet can walk the documents and layers.
    if (target->kind == Kind::Application) {
        xml += QStringLiteral("  <node name=\"Documents\"/>\n");
        // The document folder is listed only while some document is open.
        if (!d->host->documentIds().empty())
            xml += QStringLiteral("  <node name=\"document\"/>\n");
    } else if (target->kind == Kind::Document && d->host->findDocument(target->document)) {
        xml += QStringLiteral("  <node name=\"Selection\"/>\n  <node name=\"layer\"/>\n");
    }
    return xml;
}

namespace {

// The error reply for what a call threw: a bad argument, a vips failure, or an lq::Error
// whose number picks the error's name.
QDBusMessage errorReply(const QDBusMessage &message, const QString &member,
                        const std::exception_ptr &failure)
{
    try {
        // Rethrowing the stored exception lets ordinary catch clauses sort the kinds of failure.
        std::rethrow_exception(failure);
    } catch (const ArgumentError &e) {
        return message.createErrorReply(QDBusError::InvalidArgs, e.text);
    } catch (const vips::VError &e) {
        // Clears libvips's error buffer so this failure's text is not repeated in a later one.
        vips_error_clear();
        return message.createErrorReply(
            QStringLiteral("org.layerquill.Canvas.Error.Failed"),
            QStringLiteral("%1 failed: %2").arg(member, QString::fromUtf8(e.what()).trimmed()));
    } catch (...) {
        // Any other exception is read through currentError, and its number picks the name; numbers
        // not listed keep Error.Failed, e.g. InvalidCall from checkInside.
        const Error error = currentError();
        QString name = QStringLiteral("org.layerquill.Canvas.Error.Failed");
        if (error.number() == ErrorNumber::ObjectRequired)
            name = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");
        else if (error.number() == LossRefused)
            name = QStringLiteral("org.layerquill.Canvas.Error.WouldLose");
        else if (error.number() == UnsavedRefused)
            name = QStringLiteral("org.layerquill.Canvas.Error.UnsavedDocuments");
        return message.createErrorReply(name, error.description());
    }
}

} // namespace

bool BusServer::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    // Every path returns through this and reports the message as handled; a caller that asked for
    // no reply gets none, errors included.
    auto answer = [connection, message](const QDBusMessage &reply) {
        if (message.isReplyRequired())
            connection.send(reply);
        return true;
    };
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Introspectable")
        && message.member() == QLatin1String("Introspect")) {
        return answer(message.createReply(
            QStringLiteral(
                "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
                "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                "    <method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" "
                "direction=\"out\"/></method>\n"
                "  </interface>\n")
            + introspect(message.path()) + QStringLiteral("</node>\n")));
    }
    // Introspection is answered above for any path, even one parsePath refuses; every other call
    // needs a path it accepts.
    const std::optional<Target> target = parsePath(message.path());
    if (!target)
        return answer(message.createErrorReply(
            QDBusError::UnknownObject, QStringLiteral("No object at %1.").arg(message.path())));

    const QString interface = message.interface();
    const Method *method = nullptr;
    // An empty interface is allowed, so a caller giving only a member name reaches it. Names
    // compare without regard to case, e.g. open reaches Open, and the loop runs on, so the last
    // matching definition is the one used.
    if (interface.isEmpty() || interface == interfaceOf(target->kind)) {
        for (const Method &m : d->methods.at(target->kind)) {
            if (m.name.compare(message.member(), Qt::CaseInsensitive) == 0)
                method = &m;
        }
    }
    if (!method) {
        return answer(message.createErrorReply(
            QDBusError::UnknownMethod,
            QStringLiteral("%1 has no member %2.%3.")
                .arg(message.path(), interface.isEmpty() ? interfaceOf(target->kind) : interface,
                     message.member())));
    }

    // Built once and captured by value into the job, so the handler sees the same values this
    // check saw.
    const Args args(message);
    try {
        // Names without their types, for the count message.
        QStringList names;
        for (const QString &arg : method->in)
            names.append(arg.section(QLatin1Char(' '), 1));
        args.expect(method->name, names);
    } catch (...) {
        return answer(errorReply(message, method->name, std::current_exception()));
    }

    // What the job has to say when it ends: the member's outcome, kept from start to end.
    auto outcome = std::make_shared<Outcome>();
    // Counted before submit; the scope guard in the end step undoes it on every path, failures
    // included.
    d->callReceived(args.caller());
    const int line = target->kind == Kind::Application || target->kind == Kind::Documents
        ? 0
        : target->document;
    // The first function runs the handler and gives the queue the Deferred's work, or no work for
    // a ready answer or an Asked; the second receives any exception from either part and sends the
    // reply.
    d->host->jobs().submit(
        line,
        {[method, target = *target, args, outcome]() -> JobQueue::Work {
             *outcome = method->run(target, args);
             const auto *deferred = std::get_if<Deferred>(outcome.get());
             return deferred ? deferred->work : JobQueue::Work{};
         },
         [this, answer, message, method, outcome](const std::exception_ptr &failure) {
             // The guard runs when this step returns, whichever branch was taken.
             const auto answered
                 = qScopeGuard([this, client = message.service()] { d->callAnswered(client); });
             if (failure) {
                 answer(errorReply(message, method->name, failure));
             } else if (const auto *values = std::get_if<QVariantList>(outcome.get())) {
                 answer(message.createReply(*values));
             } else if (const auto *deferred = std::get_if<Deferred>(outcome.get())) {
                 try {
                     // finish may throw as well; that becomes an error reply like any other
                     // failure.
                     answer(message.createReply(deferred->finish()));
                 } catch (...) {
                     answer(errorReply(message, method->name, std::current_exception()));
                 }
             } else if (const auto *asked = std::get_if<Asked>(outcome.get())) {
                 // The question waits for the user: never inside a job's end.
                 QTimer::singleShot(0, this, [asked = *asked, answer, message, method] {
                     // The callback answers with values, or with an error reply built from the
                     // refusal.
                     asked.ask([&](const QVariantList &values, const std::exception_ptr &refusal) {
                         answer(refusal ? errorReply(message, method->name, refusal)
                                        : message.createReply(values));
                     });
                 });
             }
         }});
    return true;
}

void BusServer::nameOwnerChanged(const QString &name, const QString &oldOwner,
                                 const QString &newOwner)
{
    Q_UNUSED(oldOwner);
    // A unique name, one beginning with a colon, whose new owner is empty has left the bus;
    // well-known names and handovers are ignored.
    if (!newOwner.isEmpty() || !name.startsWith(QLatin1Char(':')))
        return;
    // The clipboard and the prefetch end at once; a name with calls still in flight is marked
    // departed, so a late Copy does not store a clip for it.
    d->host->dropClipboard(name);
    d->host->prefetcher().stop(name);
    if (d->unanswered.count(name))
        d->departed.insert(name);
}

} // namespace lq::canvas
