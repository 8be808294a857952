// Draws the document window for the README on the offscreen platform: the photographs of
// the samples stacked as layers, one hidden and one half transparent, the whole canvas in
// view; and, given a second file, a burst of five shifted frames of one scene, each with
// something passing through, aligned and with their median on top.
// Usage: lq_windowshot SAMPLES_FOLDER OUT.png [STACK.png]

#include "canvas/canvasview.h"
#include "canvas/documentwindow.h"
#include "canvas/host.h"
#include "canvas/layerlist.h"
#include "canvas/stack.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTreeWidgetItem>

#include <vips/vips8>

#include <cstdio>

using namespace lq::canvas;

namespace {

// The window with the whole canvas in view and the top layer chosen, once it is drawn.
bool shoot(Host &host, int id, const char *path)
{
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
        return false;
    }
    if (!window.grab().save(QString::fromLocal8Bit(path))) {
        std::fprintf(stderr, "lq_windowshot: cannot write %s\n", path);
        return false;
    }
    return true;
}

// As a run inserts a picture: opened, flattened, copied whole and pasted on top.
void insert(Document &document, const QString &path)
{
    Document picture = Host::readDocument(path);
    picture.flatten();
    picture.selectAll();
    document.paste(picture.copy());
}

bool shootStack(const QDir &samples, const char *path)
{
    const QImage scene(samples.filePath(QStringLiteral("pebbles.jpg")));
    const QImage passer(samples.filePath(QStringLiteral("portrait.jpg")));
    QTemporaryDir frames;
    if (scene.isNull() || passer.isNull() || !frames.isValid())
        return false;
    Host host;
    const int id = host.addDocument();
    Document &document = host.document(id);
    const QSize size(scene.width() - 40, scene.height() - 40);
    document.resizeCanvas(size.width(), size.height(), 5);
    // A hand-held burst: each frame a little off, with someone in a different place.
    const QPoint offsets[] = {{20, 20}, {26, 14}, {12, 27}, {31, 24}, {17, 9}};
    for (int i = 0; i < 5; ++i) {
        QImage frame = scene.copy(QRect(offsets[i], size));
        QPainter painter(&frame);
        const QRect spot(40 + i * (size.width() - 160) / 4, size.height() / 3, 80,
                         size.height() / 2);
        painter.drawImage(spot, passer);
        painter.end();
        const QString file = frames.filePath(QStringLiteral("frame%1.png").arg(i + 1));
        if (!frame.save(file))
            return false;
        insert(document, file);
    }
    const QStringList unmatched = document.alignLayers(AlignModel::Translation);
    if (!unmatched.isEmpty()) {
        std::fprintf(stderr, "lq_windowshot: could not align %s\n",
                     qPrintable(unmatched.join(QStringLiteral(", "))));
        return false;
    }
    document.addStackLayer(StackMode::Median);
    return shoot(host, id, path);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: lq_windowshot SAMPLES_FOLDER OUT.png [STACK.png]\n");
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
    for (const char *name :
         {"meadow.jpg", "clouds.jpg", "tower.jpg", "pebbles.jpg", "portrait.jpg"})
        insert(document, samples.filePath(QString::fromLatin1(name)));
    const auto &layers = document.layers();
    document.setLayerVisible(layers[2].id, false); // clouds
    document.setLayerOpacity(layers[3].id, 150);   // tower
    document.renameLayer(layers[5].id, QStringLiteral("portrait, front"));
    if (!shoot(host, id, argv[2]))
        return 1;
    if (argc == 4 && !shootStack(samples, argv[3]))
        return 1;
    return 0;
}
