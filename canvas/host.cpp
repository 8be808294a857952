#include "canvas/host.h"

#include "app/error.h"
#include "canvas/formats/layered.h"
#include "canvas/layeredfile.h"
#include "canvas/picture.h"

namespace lq::canvas {

namespace {
constexpr int DefaultWidth = 504; // 7 x 5 inches at 72 pixels per inch
constexpr int DefaultHeight = 360;
constexpr int CloseSaveChanges = 1;
constexpr int CloseDiscardChanges = 2;
} // namespace

Host::Host(QObject *parent)
    : QObject(parent)
{
}

Host::~Host() = default;

int Host::addDocument()
{
    auto document = std::make_unique<Document>(Document::blank(DefaultWidth, DefaultHeight));
    document->setName(QStringLiteral("Untitled-%1").arg(++m_untitled));
    const int id = ++m_lastId;
    m_documents.emplace(id, std::move(document));
    m_active = id;
    Q_EMIT documentAdded(id);
    return id;
}

int Host::openDocument(const QString &path)
{
    std::unique_ptr<Document> document;
    // A layered file opens with its layers; a picture, or anything else, through the
    // picture loader, which also gives the reason a file cannot be opened at all.
    switch (layeredKindOf(path)) {
    case LayeredKind::Psd:
    case LayeredKind::Psb: // one reader for both versions
        document = std::make_unique<Document>(Document::fromLayered(formats::readPsd(path), path));
        break;
    case LayeredKind::Ora:
        document = std::make_unique<Document>(Document::fromLayered(formats::readOra(path), path));
        break;
    case LayeredKind::None:
        document = std::make_unique<Document>(Document::fromPicture(loadPicture(path), path));
        break;
    }
    const int id = ++m_lastId;
    m_documents.emplace(id, std::move(document));
    m_active = id;
    Q_EMIT documentAdded(id);
    return id;
}

void Host::closeDocument(int id, int saveOption)
{
    Document &doc = document(id);
    if (saveOption == CloseSaveChanges) {
        if (doc.isModified()) {
            if (doc.path().isEmpty())
                throw Error(ErrorNumber::InvalidCall,
                            QStringLiteral("%1 has never been saved: save it with SaveAs before closing.").arg(doc.name()));
            doc.saveAs(doc.path());
        }
    } else if (saveOption != CloseDiscardChanges) {
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("Close option %1 is unknown: use 1 (save changes) or 2 (discard changes).").arg(saveOption));
    }
    m_documents.erase(id);
    if (m_active == id)
        m_active = m_documents.empty() ? 0 : m_documents.rbegin()->first;
    Q_EMIT documentClosed(id);
}

Document &Host::document(int id)
{
    const auto it = m_documents.find(id);
    if (it == m_documents.end())
        throw Error(ErrorNumber::ObjectRequired, QStringLiteral("Document %1 is closed or does not exist.").arg(id));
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
    document(id);
    m_active = id;
}

void Host::copy(int documentId)
{
    m_clipboard = document(documentId).copy();
}

int Host::paste(int documentId)
{
    Document &doc = document(documentId);
    const int layerId = doc.paste(m_clipboard).id;
    touch(documentId);
    return layerId;
}

void Host::touch(int id)
{
    Q_EMIT documentChanged(id);
}

bool Host::hasUnsavedDocuments() const
{
    for (const auto &[id, document] : m_documents) {
        if (document->isModified())
            return true;
    }
    return false;
}

void Host::requestQuit()
{
    Q_EMIT quitRequested();
}

} // namespace lq::canvas
