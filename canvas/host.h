#pragma once
// Host: the documents of the running host, a clipboard for each client and the active
// document. The automation server and the windows both work through it; it tells them of
// every change with past-tense signals. Calls that change a document go through jobs(), one
// line per document, so they keep their order while the slow ones run on worker threads.

#include "canvas/document.h"
#include "canvas/jobqueue.h"
#include "canvas/prefetch.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>

namespace lq::canvas {

class Host : public QObject
{
    Q_OBJECT

public:
    explicit Host(QObject *parent = nullptr);
    ~Host() override;

    // Documents.add: 504 x 360, one white "Background" layer.
    int addDocument();
    // Decodes the file into a document without adding it: a layered file (PSD, PSB, OpenRaster)
    // with its layers, anything else as a picture. Safe on any thread.
    static Document readDocument(const QString &path);
    // Adds an opened document and makes it the active one; answers its id.
    int adoptDocument(Document document);
    // readDocument then adoptDocument, here and now; nothing is opened on failure.
    int openDocument(const QString &path);
    // Checks a Close option (1 save changes, 2 discard them) against the document; answers
    // whether the document must be saved to its own file before it goes.
    bool needsSaveBeforeClose(int id, int saveOption) const;
    // Saves the document first when saveOption is 1 (and it has changes), then discards it.
    void closeDocument(int id, int saveOption);

    // The document with this id; throws lq::Error when it is closed or never existed.
    Document &document(int id);
    const Document *findDocument(int id) const;
    // Puts a changed copy of the document (made by work on a worker thread) in its place.
    void replaceDocument(int id, Document changed);
    std::vector<int> documentIds() const;
    int activeDocument() const { return m_active; }
    void setActiveDocument(int id);

    // Every client (a D-Bus connection's unique name) has a clipboard of its own, so two
    // runs side by side never paste each other's pictures.
    int paste(int documentId, const QString &client);
    // What the client's Copy gave (Document::copy, made on a worker thread).
    void setClipboard(const QString &client, Clip clip);
    // Null when the client has copied nothing (or has left).
    const Clip *clipboard(const QString &client) const;
    // The client has left: its clipboard goes, and with it the pixels only it held.
    void dropClipboard(const QString &client);

    // Marks the document changed after an operation on document(id).
    void touch(int id);
    // The documents with unsaved changes, each as "name (document N)".
    QStringList unsavedDocuments() const;

    // What asks the user before unsaved documents are discarded; none without a display.
    using DiscardQuestion = std::function<bool(const QStringList &unsaved)>;
    void setDiscardQuestion(DiscardQuestion question) { m_discardQuestion = std::move(question); }
    bool canAskToDiscard() const { return bool(m_discardQuestion); }
    // True when nothing is unsaved, or the user agreed to discard it (asked again when more
    // became unsaved while the question was up).
    bool mayDiscardUnsaved();

    // The host is asked to end: it ends (the automation quit, once it is allowed).
    void requestQuit();

    // The lines of calls on each document.
    JobQueue &jobs() { return m_jobs; }
    // Pictures decoded ahead of the Opens a client announced.
    Prefetcher &prefetcher() { return m_prefetcher; }

Q_SIGNALS:
    void documentAdded(int id);
    void documentChanged(int id);
    void documentClosed(int id);
    void quitRequested();

private:
    std::map<int, std::unique_ptr<Document>> m_documents;
    int m_lastId = 0;
    int m_untitled = 0;
    int m_active = 0;
    std::map<QString, Clip> m_clipboards;
    DiscardQuestion m_discardQuestion;
    JobQueue m_jobs;
    // After the jobs: it goes first, so no decoding ahead outlives the host, and an Open
    // waiting for one of its pictures still gets it.
    Prefetcher m_prefetcher;
};

// The options of Close.
inline constexpr int CloseSaveChanges = 1;
inline constexpr int CloseDiscardChanges = 2;

// lq::Error number of a quit refused because documents have unsaved changes.
inline constexpr int UnsavedRefused = 31002;

} // namespace lq::canvas
