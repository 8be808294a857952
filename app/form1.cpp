#include "app/form1.h"

#include "app/apptitle.h"
#include "app/cursorfile.h"
#include "app/errorreport.h"
#include "app/hostcheck.h"
#include "app/options.h"
#include "app/pathexists.h"
#include "app/picturebutton.h"
#include "app/platform.h"
#include "app/progressbar.h"
#include "app/runcontrols.h"
#include "core/programfolder.h"
#include "core/settings.h"
#include "core/settingskeys.h"
#include "core/trap.h"
#include "filelist/listediting.h"
#include "filelist/listview.h"
#include "insert/run.h"
#include "intake/addfiles.h"
#include "intake/addfolder.h"
#include "intake/drop.h"
#include "intake/samples.h"

// Qt
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QStyleFactory>
#include <QTime>

#include <cstdio>
#include <cstdlib>

// The pictures are compiled into this static library: register them before first use.
// (The macro must stand outside any namespace.)
static void initResources()
{
    Q_INIT_RESOURCE(layerquill);
}

namespace lq {

namespace {

QRect at(int left, int top, int width, int height)
{
    return QRect(twips(left), twips(top), twips(width), twips(height));
}

template<class W> W *place(W *widget, const char *name, const QRect &geometry)
{
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    return widget;
}

QFont controlFont()
{
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(9);
    font.setBold(true);
    return font;
}

QFont buttonFont()
{
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(11.25);
    font.setBold(true);
    return font;
}

// The program's icon with all its sizes, so each place it shows takes a picture drawn for
// that size instead of a scaled one.
QIcon programIcon()
{
    QIcon icon;
    for (const int size : {32, 48, 128, 256}) {
        icon.addFile(QStringLiteral(":/layerquill/icons/layerquill-%1.png").arg(size),
                     QSize(size, size));
    }
    return icon;
}

insert::OptionControls optionControls(const Form1 &form)
{
    return {form.Option1, form.Option5, form.Option3, form.Option6,
            form.Text3,   form.Text4,   form.Text5,   form.PushButton3};
}

} // namespace

Form1::Form1(QWidget *parent)
    : QWidget(parent)
    , m_pointer(this)
{
    initResources();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    // A fixed single border: the client area cannot be resized or maximised.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint
                   | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(ClientWidth, ClientHeight);
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setMouseTracking(true);

    drawHomePageNumber = [] {
        // Seeded from the time of day at every start.
        QRandomGenerator generator(
            static_cast<quint32>(QTime::currentTime().msecsSinceStartOfDay()));
        return generator.bounded(1, 101);
    };
    endProcess = [] {
        // Every setting was written when it changed: nothing is left to save, and nothing
        // else may run, not even the rest of a command in progress.
        std::fflush(nullptr);
        std::_Exit(0);
    };

    createControls();
    setTabOrder();
    connectCommands();
}

Form1::~Form1() = default;

void Form1::createControls()
{
    const QFont font = controlFont();

    Command1 = place(new QPushButton(QStringLiteral("Command1"), this), "Command1",
                     at(-720, 2640, 615, 495));

    ListView1
        = place(new filelist::ListView1(m_pointer, this), "ListView1", at(120, 120, 6840, 2535));
    ListView1->setFont(font);

    Frame1 = place(new QGroupBox(QStringLiteral("Image Size Options"), this), "Frame1",
                   at(120, 5280, 7800, 2310));
    Option1 = place(
        new QRadioButton(QStringLiteral("Insert images with default height && width"), Frame1),
        "Option1", at(240, 300, 4155, 255));
    Frame3 = place(new QGroupBox(QStringLiteral("Insertion Options"), this), "Frame3",
                   at(120, 3750, 7800, 1425));
    Option3 = place(
        new QRadioButton(QStringLiteral("Insert all pictures in blank Photoshop file"), Frame3),
        "Option3", at(180, 270, 5235, 255));
    ProgressBar1 = place(new ProgressBar(this), "ProgressBar1", at(120, 8220, 7800, 405));
    ProgressBar1->setText(QStringLiteral("Progress Bar"));

    auto *moveUp = new PictureButton(QIcon(QStringLiteral(":/layerquill/move-up.png")),
                                     QStringLiteral("Move Up"), this);
    PushButton5 = place(moveUp, "PushButton5", at(7080, 120, 840, 1200));
    auto *moveDown = new PictureButton(QIcon(QStringLiteral(":/layerquill/move-down.png")),
                                       QStringLiteral("Move Down"), this);
    PushButton6 = place(moveDown, "PushButton6", at(7080, 1440, 840, 1200));
    for (QPushButton *b : {PushButton5, PushButton6})
        b->setIconSize(QSize(32, 32));

    Option5 = place(
        new QRadioButton(
            QStringLiteral("Insert images and resize height && width as a percentage of default"),
            Frame1),
        "Option5", at(240, 720, 6015, 255));
    Frame4 = place(new QGroupBox(Frame1), "Frame4", at(480, 960, 2715, 1200));
    Text3 = place(new QLineEdit(QStringLiteral("100"), Frame4), "Text3", at(960, 720, 960, 375));
    Text4 = place(new QLineEdit(QStringLiteral("100"), Frame4), "Text4", at(960, 225, 960, 375));
    Label5 = place(new QLabel(QStringLiteral("%"), Frame4), "Label5", at(2040, 765, 135, 225));
    Label6 = place(new QLabel(QStringLiteral("%"), Frame4), "Label6", at(2040, 270, 135, 225));
    Label7 = place(new QLabel(QStringLiteral("Width:"), Frame4), "Label7", at(180, 765, 540, 225));
    Label8 = place(new QLabel(QStringLiteral("Height:"), Frame4), "Label8", at(180, 270, 585, 225));

    Option6 = place(new QRadioButton(QStringLiteral("Insert pictures into existing file:"), Frame3),
                    "Option6", at(180, 600, 3555, 255));
    Text5 = place(new QLineEdit(Frame3), "Text5", at(360, 900, 6495, 345));
    PushButton3 = place(new QPushButton(QStringLiteral("..."), Frame3), "PushButton3",
                        at(6960, 900, 615, 345));
    PushButton1 = place(new QPushButton(QStringLiteral("Add All Image Files In Folder"), this),
                        "PushButton1", at(4080, 2760, 3840, 405));
    PushButton4 = place(new QPushButton(QStringLiteral("Add Image File(s)"), this), "PushButton4",
                        at(120, 2760, 3840, 405));
    PushButton2 = place(new QPushButton(QStringLiteral("Start Inserting"), this), "PushButton2",
                        at(120, 7695, 7800, 405));
    PushButton7 = place(new QPushButton(QStringLiteral("Clear List"), this), "PushButton7",
                        at(120, 3270, 3840, 405));
    PushButton8 = place(new QPushButton(QStringLiteral("Load Sample/Example Files"), this),
                        "PushButton8", at(4080, 3270, 3840, 405));

    // Frames, option buttons, labels and text boxes: Arial 9 pt bold on the white of the
    // window. Push buttons: Arial 11.25 pt bold, button-text colour on white.
    for (QWidget *w : std::initializer_list<QWidget *>{Frame1, Frame3, Frame4, Option1, Option3,
                                                       Option5, Option6, Text3, Text4, Text5,
                                                       Label5, Label6, Label7, Label8}) {
        w->setFont(font);
    }
    const QFont bigFont = buttonFont();
    for (QPushButton *b : {PushButton1, PushButton2, PushButton3, PushButton4, PushButton5,
                           PushButton6, PushButton7, PushButton8}) {
        b->setFont(bigFont);
        QPalette p = b->palette();
        p.setColor(QPalette::Button, Qt::white);
        b->setPalette(p);
        b->setMouseTracking(true);
        b->installEventFilter(this);
    }
    // Frames are a plain etched line around the window's own colour; some styles would
    // tint their inside.
    static QStyle *frameStyle = QStyleFactory::create(QStringLiteral("Windows"));
    for (QWidget *w : std::initializer_list<QWidget *>{Frame1, Frame3, Frame4}) {
        if (frameStyle)
            w->setStyle(frameStyle);
        w->setMouseTracking(true);
        w->installEventFilter(this);
    }

    // After the frames' style, which brings a palette of its own. Option buttons fill
    // with the button colour, labels and frames with the window colour.
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Button, Qt::white);
    for (QWidget *w :
         std::initializer_list<QWidget *>{Frame1, Frame3, Frame4, Option1, Option3, Option5,
                                          Option6, Label5, Label6, Label7, Label8}) {
        w->setPalette(white);
        w->setAutoFillBackground(true);
    }

    // Design state before the stored values are applied.
    Option5->setChecked(true);
    Option3->setChecked(true);
    PushButton3->setEnabled(false);
}

void Form1::setTabOrder()
{
    const QList<QWidget *> order{Command1,    ListView1,   Option1,     Option3,     ProgressBar1,
                                 PushButton5, PushButton6, Option5,     Text3,       Text4,
                                 Option6,     Text5,       PushButton3, PushButton1, PushButton4,
                                 PushButton2, PushButton7, PushButton8};
    ProgressBar1->setFocusPolicy(Qt::NoFocus);
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        QWidget::setTabOrder(order.at(i), order.at(i + 1));
}

void Form1::connectCommands()
{
    insert::connectOptions(optionControls(*this));

    connect(PushButton1, &QPushButton::clicked, this,
            [this] { intake::PushButton1_Click(this, *ListView1, m_pointer); });
    connect(PushButton2, &QPushButton::clicked, this, [this] {
        insert::PushButton2_Click(
            {this, &m_pointer, Option5, Option6, Text3, Text4, Text5, ListView1, ProgressBar1});
    });
    connect(PushButton3, &QPushButton::clicked, this,
            [this] { insert::PushButton3_Click(this, m_dialog, Text5); });
    connect(PushButton4, &QPushButton::clicked, this,
            [this] { intake::PushButton4_Click(this, m_dialog, *ListView1); });
    connect(PushButton5, &QPushButton::clicked, this,
            [this] { filelist::PushButton5_Click(this, *ListView1, m_pointer); });
    connect(PushButton6, &QPushButton::clicked, this,
            [this] { filelist::PushButton6_Click(this, *ListView1, m_pointer); });
    connect(PushButton7, &QPushButton::clicked, this,
            [this] { filelist::PushButton7_Click(this, *ListView1, m_pointer); });
    connect(PushButton8, &QPushButton::clicked, this,
            [this] { intake::PushButton8_Click(this, *ListView1); });

    ListView1->dragOver = [](const QMimeData *data) { return intake::ListView1_OLEDragOver(data); };
    ListView1->drop
        = [this](const QMimeData *data) { intake::ListView1_OLEDragDrop(this, *ListView1, data); };
}

void Form1::Form_Load()
{
    Trap trap(reportTo(this), formLocation("Form_Load"));
    const auto snapshotIsEmpty
        = [] { return settings::read(QLatin1String(settings::key::Snapshot), "").isEmpty(); };

    trap.step(100, [&] { ApplySkin(); });
    if (trap.test(104, [] { return PathExists(programFolder() + QLatin1String("/HAND-M.CUR")); }))
        trap.step(106, [&] {
            m_pointer.setCustomCursor(
                loadCursorFile(programFolder() + QLatin1String("/HAND-M.CUR")));
        });
    trap.step(108, [&] { openHomePageByChance(); });
    if (trap.test(108, snapshotIsEmpty))
        trap.step(108, [] { intake::BuildSampleList(); });
    // Read again: with no sample files the list is still empty and is built once more.
    if (trap.test(124, snapshotIsEmpty))
        trap.step(124, [] { intake::BuildSampleList(); });
    trap.step(126, [&] {
        setWindowTitle(QLatin1String(ProductName));
        setWindowIcon(programIcon());
        SetApplicationTitle();
    });
    trap.step(128, [&] { ListView1->AddColumn(); });

    // Selecting an option runs its click action when the selection moves, and setting a
    // box's text runs its change action when the text changes; what those actions fail
    // to store is reported at the step that set them off.
    const int size = trap.value(
        132,
        [] {
            return settings::toWholeNumber(settings::read(QLatin1String(settings::key::Size), 1));
        },
        0);
    if (trap.test(134, [&] { return size == 1; })) {
        // The selection moves from the design's Option5, so the action runs here and again
        // at 138.
        trap.call(136, [&] { Option1->setChecked(true); });
        trap.call(138, [&] { insert::Option1_Click(optionControls(*this)); });
    } else if (trap.test(140, [&] { return size == 3; })) {
        trap.call(142, [&] { Option5->setChecked(true); });
        trap.call(144, [&] { insert::Option5_Click(optionControls(*this)); });
    }

    const int insertion = trap.value(
        146,
        [] {
            return settings::toWholeNumber(
                settings::read(QLatin1String(settings::key::Insertion), 1));
        },
        0);
    if (trap.test(148, [&] { return insertion == 1; }))
        trap.call(150, [&] { Option3->setChecked(true); });
    else if (trap.test(152, [&] { return insertion == 3; }))
        trap.call(154, [&] { Option6->setChecked(true); });

    trap.call(156, [&] {
        Text3->setText(settings::read(QLatin1String(settings::key::WidthPercent), "100"));
    });
    trap.call(158, [&] {
        Text4->setText(settings::read(QLatin1String(settings::key::HeightPercent), "100"));
    });
    trap.call(
        160, [&] { Text5->setText(settings::read(QLatin1String(settings::key::TargetPath), "")); });
    trap.step(162, [&] { insert::CheckInstalled(this); });

    // First shown centred on the screen.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void Form1::ApplySkin()
{
    // The skin is a Qt style sheet kept as x/o.cjs beside the program; without it the
    // window stays plain white.
    const QString skin = programFolder() + QLatin1String("/x/o.cjs");
    // Only a file is a skin: a folder of that name is no skin, and nothing to report.
    if (!QFileInfo(skin).isFile())
        return;
    QFile file(skin);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(ErrorNumber::PathFileAccess, file.errorString());
    const QByteArray sheet = file.read(qint64(1024) * 1024);

    const QColor buttonFace = QGuiApplication::palette().color(QPalette::Button);
    for (QWidget *w :
         std::initializer_list<QWidget *>{this, Frame1, Frame3, Frame4, Option1, Option3, Option5,
                                          Option6, Label5, Label6, Label7, Label8}) {
        QPalette p = w->palette();
        p.setColor(QPalette::Window, buttonFace);
        if (w != this)
            p.setColor(QPalette::Button, buttonFace);
        w->setPalette(p);
    }
    setStyleSheet(QString::fromUtf8(sheet));
}

void Form1::openHomePageByChance()
{
    if (drawHomePageNumber() == 7)
        platform().openUrl(QUrl(QLatin1String(HomePage)));
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseMove && !m_pointer.isBusy()) {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (qobject_cast<QPushButton *>(watched)) {
            m_pointer.set(PointerCustom);
        } else if (widget && qobject_cast<QGroupBox *>(watched)) {
            // A frame's own surface, not a move passed on from a control inside it.
            const auto *move = static_cast<QMouseEvent *>(event);
            if (!widget->childAt(move->position().toPoint()))
                m_pointer.set(PointerDefault);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Form1::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pointer.isBusy() && !childAt(event->position().toPoint()))
        m_pointer.set(PointerDefault);
    QWidget::mouseMoveEvent(event);
}

void Form1::closeEvent(QCloseEvent *event)
{
    event->accept();
    Form_Unload();
}

void Form1::Form_Unload()
{
    if (endProcess)
        endProcess();
}

} // namespace lq
