/*
 * Keeps the host's open documents in a map from ids that only grow, tracks the active one and
 * holds one clipboard per client name. Documents come in through addDocument or adoptDocument, and
 * openDocument reads the file first. They go out through closeDocument. Adding emits documentAdded
 * and closing emits documentClosed. Changes made elsewhere come back through replaceDocument or
 * touch, which emit documentChanged. mayDiscardUnsaved alternates between the unsaved list and the
 * discard question until the user has seen everything that is unsaved.
 */
#include "canvas/host.h"

#include "canvas/colour.h"
#include "canvas/formats/layered.h"
#include "canvas/layeredfile.h"
#include "canvas/picture.h"
#include "core/error.h"

#include <QFileInfo>

#include <algorithm>

namespace lq::canvas {

namespace {
constexpr int DefaultWidth = 504; // 7 x 5 inches at 72 pixels per inch
constexpr int DefaultHeight = 360;
} // namespace

Host::Host(QObject *parent)
    : QObject(parent)
{
}

Host::~Host() = default;

int Host::addDocument()
{
    auto document = std::make_unique<Document>(Document::blank(DefaultWidth, DefaultHeight));
    // The untitled counter is separate from m_lastId, so names count only blank documents. After
    // an open (id 1) and two adds, the names are Untitled-1 and Untitled-2, with ids 2 and 3.
    document->setName(QStringLiteral("Untitled-%1").arg(++m_untitled));
    // Ids start at 1 and are never reused after a close, which leaves 0 free to mean no active
    // document.
    const int id = ++m_lastId;
    m_documents.emplace(id, std::move(document));
    m_active = id;
    Q_EMIT documentAdded(id);
    return id;
}

Document Host::readDocument(const QString &path)
{
    // A layered file opens with its layers; a picture, or anything else, through the
    // picture loader, which also gives the reason a file cannot be opened at all.
    switch (layeredKindOf(path)) {
    case LayeredKind::Psd:
    case LayeredKind::Psb: // one reader for both versions
        return Document::fromLayered(formats::readPsd(path), path);
    case LayeredKind::Ora:
        return Document::fromLayered(formats::readOra(path), path);
    case LayeredKind::None:
        break;
    }
    QStringList losses;
    // losses collects what the loader could not keep; the profile choice and the document both
    // receive it.
    Raster pixels = loadPicture(path, &losses);
    // The picture's own profile becomes the document's; pasting elsewhere converts.
    const QByteArray profile
        = workingProfile(pictureProfile(path), QFileInfo(path).fileName(), losses);
    return Document::fromPicture(pixels, path, losses, profile);
}

int Host::adoptDocument(Document document)
{
    const int id = ++m_lastId;
    m_documents.emplace(id, std::make_unique<Document>(std::move(document)));
    m_active = id;
    Q_EMIT documentAdded(id);
    return id;
}

int Host::openDocument(const QString &path)
{
    return adoptDocument(readDocument(path));
}

bool Host::needsSaveBeforeClose(int id, int saveOption) const
{
    const Document *doc = findDocument(id);
    // The existence check comes first, so a closed id throws even with the discard option.
    if (!doc)
        throw Error(ErrorNumber::ObjectRequired,
                    QStringLiteral("Document %1 is closed or does not exist.").arg(id));
    if (saveOption == CloseDiscardChanges)
        return false;
    if (saveOption != CloseSaveChanges)
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral(
                        "Close option %1 is unknown: use 1 (save changes) or 2 (discard changes).")
                        .arg(saveOption));
    // A modified document with no path has nowhere to be saved, so the close is refused instead of
    // losing it.
    if (doc->isModified() && doc->path().isEmpty())
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("%1 has never been saved: save it with SaveAs before closing.")
                        .arg(doc->name()));
    return doc->isModified();
}

void Host::closeDocument(int id, int saveOption)
{
    // Every check runs before anything is erased. A throw here, or from saveAs, leaves the
    // document open.
    if (needsSaveBeforeClose(id, saveOption)) {
        Document &doc = document(id);
        doc.saveAs(doc.path());
    }
    m_documents.erase(id);
    m_prefetcher.documentClosed(id);
    if (m_active == id)
        m_active = m_documents.empty() ? 0 : m_documents.rbegin()->first;
    Q_EMIT documentClosed(id);
}

Document &Host::document(int id)
{
    const auto it = m_documents.find(id);
    if (it == m_documents.end())
        throw Error(ErrorNumber::ObjectRequired,
                    QStringLiteral("Document %1 is closed or does not exist.").arg(id));
    return *it->second;
}

const Document *Host::findDocument(int id) const
{
    const auto it = m_documents.find(id);
    return it == m_documents.end() ? nullptr : it->second.get();
}

std::vector<int> Host::documentIds() const
{
    std::vector<int> ids;
    for (const auto &[id, document] : m_documents)
        ids.push_back(id);
    return ids;
}

void Host::setActiveDocument(int id)
{
    // This call is made only for its throw, so an unknown id leaves m_active unchanged.
    document(id);
    m_active = id;
}

void Host::replaceDocument(int id, Document changed)
{
    // Move-assigning into the existing heap object keeps the map's pointer, so references taken
    // from document(id) stay valid.
    document(id) = std::move(changed);
    Q_EMIT documentChanged(id);
}

int Host::paste(int documentId, const QString &client)
{
    Document &doc = document(documentId);
    // A client with no clipboard pastes an empty Clip. It is static so the reference handed to
    // doc.paste never dangles.
    static const Clip nothing;
    const Clip *clip = clipboard(client);
    const int layerId = doc.paste(clip ? *clip : nothing).id;
    touch(documentId);
    return layerId;
}

void Host::setClipboard(const QString &client, Clip clip)
{
    // A second Copy by the same client replaces its first.
    m_clipboards[client] = std::move(clip);
}

const Clip *Host::clipboard(const QString &client) const
{
    const auto it = m_clipboards.find(client);
    return it == m_clipboards.end() ? nullptr : &it->second;
}

void Host::dropClipboard(const QString &client)
{
    m_clipboards.erase(client);
}

void Host::touch(int id)
{
    Q_EMIT documentChanged(id);
}

QStringList Host::unsavedDocuments() const
{
    QStringList names;
    for (const auto &[id, document] : m_documents) {
        if (document->isModified())
            names.append(QStringLiteral("%1 (document %2)").arg(document->name()).arg(id));
    }
    return names;
}

bool Host::mayDiscardUnsaved()
{
    QStringList shown;
    for (;;) {
        const QStringList unsaved = unsavedDocuments();
        if (unsaved.isEmpty())
            return true;
        // The question runs the event loop: calls may change more documents meanwhile, and
        // the user agrees only to what was shown.
        if (!shown.isEmpty()
            && std::all_of(unsaved.begin(), unsaved.end(),
                           [&](const QString &name) { return shown.contains(name); }))
            return true;
        // With no question set, as when headless, anything unsaved refuses the discard.
        if (!m_discardQuestion || !m_discardQuestion(unsaved))
            return false;
        shown = unsaved;
    }
}

void Host::requestQuit()
{
    // Prefetch work is stopped before the quit signal goes out.
    m_prefetcher.stopAll();
    Q_EMIT quitRequested();
}

} // namespace lq::canvas
