#pragma once
// The stack entries of a document window's Layer menu: Align Layers… (a model to choose, then a
// progress bar) and New Stack Layer → mode. Each runs on the document's line of jobs, as the same
// call over the automation interface does, and changes the document in one step.

class QMainWindow;
class QMenu;

namespace lq::canvas {

class Host;

// Adds the entries to the window's Layer menu, for document `documentId` of host.
void addStackMenu(QMenu *layerMenu, QMainWindow *window, Host *host, int documentId);

} // namespace lq::canvas
