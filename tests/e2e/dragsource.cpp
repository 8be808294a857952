// A drag source for the end-to-end tests, standing in for a file manager: a small window
// that offers the paths on its command line as a list of file URLs (text/uri-list) to any
// drag that starts on it, by XDND like any desktop file manager. With --text it offers
// plain text only. It prints the drop's outcome and quits soon after.
//
// Usage: lq_dragsource [--text] PATH...

// Qt
#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

class DragSource : public QLabel
{
public:
    DragSource(QList<QUrl> urls, bool textOnly)
        : QLabel(QStringLiteral("drag from here"))
        , m_urls(std::move(urls))
        , m_textOnly(textOnly)
    {
        setAlignment(Qt::AlignCenter);
        setWindowTitle(QStringLiteral("lq-dragsource"));
    }

protected:
    void mousePressEvent(QMouseEvent *event) override { m_pressAt = event->position().toPoint(); }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!(event->buttons() & Qt::LeftButton)
            || (event->position().toPoint() - m_pressAt).manhattanLength()
                < QApplication::startDragDistance())
            return;
        auto *data = new QMimeData;
        if (m_textOnly) {
            QStringList paths;
            for (const QUrl &url : m_urls)
                paths << url.toLocalFile();
            data->setText(paths.join(QLatin1Char('\n')));
        } else {
            data->setUrls(m_urls);
        }
        auto *drag = new QDrag(this);
        drag->setMimeData(data);
        const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
        std::printf("drop: %d\n", int(action));
        std::fflush(stdout);
        // exec() returns as soon as the drop is sent; the target fetches the data after
        // that, from this process: stay a while before leaving.
        QTimer::singleShot(3000, qApp, &QApplication::quit);
    }

private:
    QList<QUrl> m_urls;
    bool m_textOnly;
    QPoint m_pressAt;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    const bool textOnly = args.removeAll(QStringLiteral("--text")) > 0;
    QList<QUrl> urls;
    for (const QString &path : std::as_const(args))
        urls << QUrl::fromLocalFile(path);
    DragSource source(urls, textOnly);
    source.setGeometry(40, 60, 200, 120);
    source.show();
    return app.exec();
}
