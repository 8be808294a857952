#pragma once
// Host: the documents of the running host, the host's own clipboard and the active
// document. The automation server and the windows both work through it; it tells them of
// every change with past-tense signals.

#include "canvas/document.h"

#include <QObject>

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
    // Decodes the file and opens it as a new document, a layered file (PSD, PSB, OpenRaster)
    // with its layers; nothing is opened on failure.
    int openDocument(const QString &path);
    // Discards the document (saveOption 2) or saves it to its own file first (1).
    void closeDocument(int id, int saveOption);

    // The document with this id; throws lq::Error when it is closed or never existed.
    Document &document(int id);
    const Document *findDocument(int id) const;
    std::vector<int> documentIds() const;
    int activeDocument() const { return m_active; }
    void setActiveDocument(int id);

    // Copy from a document to the clipboard; paste the clipboard into a document.
    void copy(int documentId);
    int paste(int documentId);
    const Clip &clipboard() const { return m_clipboard; }

    // Marks the document changed after an operation on document(id).
    void touch(int id);
    bool hasUnsavedDocuments() const;

    // The host is asked to end (the automation quit).
    void requestQuit();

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
    Clip m_clipboard;
};

} // namespace lq::canvas
