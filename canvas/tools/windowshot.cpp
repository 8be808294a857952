// Draws the document window for the README on the offscreen platform: the photographs of
// the samples stacked as layers, one hidden and one half transparent, the whole canvas in
// view. Usage: lq_windowshot SAMPLES_FOLDER OUT.png

#include "canvas/canvasview.h"
#include "canvas/documentwindow.h"
#include "canvas/host.h"
#include "canvas/layerlist.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTreeWidgetItem>

#include <vips/vips8>

#include <cstdio>

using namespace lq::canvas;

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: lq_windowshot SAMPLES_FOLDER OUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    const QDir samples(QString::fromLocal8Bit(argv[1]));
    Host host;
    const int id = host.addDocument();
    Document &document = host.document(id);
    document.resizeCanvas(1200, 900, 5);
    // As a run inserts them: each picture flattened, copied whole and pasted on top.
    for (const char *name :
         {"meadow.jpg", "clouds.jpg", "tower.jpg", "pebbles.jpg", "portrait.jpg"}) {
        Document picture = Host::readDocument(samples.filePath(QString::fromLatin1(name)));
        picture.flatten();
        picture.selectAll();
        document.paste(picture.copy());
    }
    const auto &layers = document.layers();
    document.setLayerVisible(layers[2].id, false); // clouds
    document.setLayerOpacity(layers[3].id, 150);   // tower
    document.renameLayer(layers[5].id, QStringLiteral("portrait, front"));

    DocumentWindow window(&host, id);
    window.resize(1100, 680);
    window.show();
    auto *list = window.findChild<LayerList *>();
    auto *view = window.findChild<CanvasView *>();
    list->setCurrentItem(list->topLevelItem(0));
    // Until the canvas and the thumbnails are drawn.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 3000 || (!view->isRenderCurrent() && waited.elapsed() < 20000))
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!view->isRenderCurrent()) {
        std::fprintf(stderr, "lq_windowshot: the canvas was not drawn\n");
        return 1;
    }
    if (!window.grab().save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "lq_windowshot: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
