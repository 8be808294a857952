#pragma once
// The Layer menu of a document window: Align Layers… (a model to choose, then a progress
// bar) and New Stack Layer → mode. Each runs on the document's line of jobs, as the same
// call over the automation interface does, and changes the document in one step.

class QMainWindow;

namespace lq::canvas {

class Host;

// Adds the Layer menu to the window's menu bar, for document `documentId` of host.
void addStackMenu(QMainWindow *window, Host *host, int documentId);

} // namespace lq::canvas
