// The least a Qt Widgets program does to show a window: the yardstick for start-up.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(536, 583);
    window.show();
    return app.exec();
}
