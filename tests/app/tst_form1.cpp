// The main window: its start-up sequence against the real settings file, the layout, and
// the pointer rules, driven with real mouse events on the offscreen platform.

#include "app/form1.h"
#include "app/progressbar.h"
#include "app/programfolder.h"
#include "filelist/listview.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QtTest>

namespace {

QString stored(const Sandbox &sandbox, const QString &key)
{
    QSettings raw(sandbox.settingsFile(), QSettings::IniFormat);
    return raw.value(QStringLiteral("Layerquill/") + key).toString();
}

void store(const Sandbox &sandbox, const QString &key, const QString &value)
{
    QSettings raw(sandbox.settingsFile(), QSettings::IniFormat);
    raw.setValue(QStringLiteral("Layerquill/") + key, value);
}

// The program folder of these tests: a sandbox folder with what the test puts there.
struct Start
{
    Sandbox sandbox;
    ScriptedPlatform dialogs;
    Start()
    {
        lq::setProgramFolderForTesting(sandbox.makeFolder(QStringLiteral("program")));
        // No automation host here: its check answers with its message, which the tests
        // of the window then expect as the one message of a clean start.
        qputenv("LAYERQUILL_HOST", "none");
    }
    ~Start() { lq::setProgramFolderForTesting(QString()); }
    QString program(const QString &relative) const
    {
        return sandbox.path(QStringLiteral("program/") + relative);
    }
    // Reports shown, as "line N" texts.
    QStringList reportLines() const
    {
        QStringList lines;
        for (const auto &r : dialogs.reports()) {
            const qsizetype at = r.text.indexOf(QLatin1String("at line "));
            lines << r.text.mid(at, r.text.indexOf(QLatin1Char('\r'), at) - at);
        }
        return lines;
    }
};

std::unique_ptr<lq::Form1> load(int homePageNumber = 1)
{
    auto form = std::make_unique<lq::Form1>();
    form->drawHomePageNumber = [homePageNumber] { return homePageNumber; };
    form->endProcess = [] {};
    form->Form_Load();
    return form;
}

} // namespace

class TestForm1 : public QObject
{
    Q_OBJECT

private slots:
    void firstStartWithEmptyStore()
    {
        Start start;
        start.sandbox.writePicture(QStringLiteral("program/Samples/a.png"), 4, 4);
        auto form = load();

        QCOMPARE(form->windowTitle(), QStringLiteral("Layerquill"));
        QVERIFY(!form->windowIcon().isNull());
        QVERIFY(form->Option1->isChecked());
        QVERIFY(!form->Option5->isChecked());
        QVERIFY(form->Option3->isChecked());
        QCOMPARE(form->Text3->text(), QStringLiteral("100"));
        QCOMPARE(form->Text4->text(), QStringLiteral("100"));
        QVERIFY(!form->Text3->isEnabled());
        QVERIFY(!form->Text4->isEnabled());
        QVERIFY(form->Text5->text().isEmpty());
        QVERIFY(!form->PushButton3->isEnabled());
        QCOMPARE(form->ListView1->headerItem()->text(0), QStringLiteral("Images: JPG, PSD, PNG, GIF, etc."));
        QCOMPARE(form->ProgressBar1->text(), QStringLiteral("Progress Bar"));

        QCOMPARE(stored(start.sandbox, QStringLiteral("Size")), QStringLiteral("1"));
        QVERIFY(!stored(start.sandbox, QStringLiteral("Snapshot")).isEmpty());
        // Only the host check speaks: no report, no home page.
        QVERIFY(start.dialogs.reports().isEmpty());
        QCOMPARE(start.dialogs.messages.size(), 1);
        QVERIFY(start.dialogs.messages.at(0).text.startsWith(QLatin1String("Photoshop is not installed")));
        QVERIFY(start.dialogs.openedUrls.isEmpty());
    }

    void storedOptionsAreRestored_data()
    {
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("insertion");
        QTest::addColumn<bool>("percent");   // Option5 selected, boxes enabled
        QTest::addColumn<bool>("existing");  // Option6 selected, "..." enabled
        QTest::addColumn<QStringList>("reports");
        QTest::newRow("defaults") << "1" << "1" << false << false << QStringList();
        QTest::newRow("percent and existing") << "3" << "3" << true << true << QStringList();
        // Not numbers: reported at their lines; the design selections stay, so the
        // enabled states still follow the selected options.
        QTest::newRow("garbage") << "abc" << "x" << true << false
                                 << QStringList{"at line 132", "at line 146"};
        // Numbers of no option select nothing and report nothing.
        QTest::newRow("other numbers") << "2" << "7" << true << false << QStringList();
    }
    void storedOptionsAreRestored()
    {
        QFETCH(QString, size);
        QFETCH(QString, insertion);
        QFETCH(bool, percent);
        QFETCH(bool, existing);
        QFETCH(QStringList, reports);
        Start start;
        store(start.sandbox, QStringLiteral("Size"), size);
        store(start.sandbox, QStringLiteral("Insertion"), insertion);
        store(start.sandbox, QStringLiteral("Text3"), QStringLiteral("abc"));
        store(start.sandbox, QStringLiteral("Text4"), QString());
        store(start.sandbox, QStringLiteral("Text5"), QStringLiteral("/tmp/x.psd"));
        auto form = load();

        QCOMPARE(start.reportLines(), reports);
        QCOMPARE(form->Option5->isChecked(), percent);
        QCOMPARE(form->Option1->isChecked(), !percent);
        QCOMPARE(form->Text3->isEnabled(), percent);
        QCOMPARE(form->Text4->isEnabled(), percent);
        QCOMPARE(form->Option6->isChecked(), existing);
        QCOMPARE(form->PushButton3->isEnabled(), existing);
        // Stored texts come back as they were, an empty one empty.
        QCOMPARE(form->Text3->text(), QStringLiteral("abc"));
        QCOMPARE(form->Text4->text(), QString());
        QCOMPARE(form->Text5->text(), QStringLiteral("/tmp/x.psd"));
    }

    void handPointerFile()
    {
        {
            // Unreadable as a cursor: reported at 106, and start-up goes on to the end.
            Start start;
            start.sandbox.writeFile(QStringLiteral("program/HAND-M.CUR"), "not a cursor");
            auto form = load();
            QCOMPARE(start.reportLines(), QStringList{"at line 106"});
            QVERIFY(start.dialogs.reports().at(0).text.contains(
                QLatin1String("in Tessavin2021/08/31.Form1.Form_Load at line 106")));
            QCOMPARE(form->windowTitle(), QStringLiteral("Layerquill"));
            QVERIFY(form->Option1->isChecked());
            QVERIFY(!form->pointer().hasCustomCursor());
        }
        {
            // Our own cursor file loads, with its hot spot.
            Start start;
            QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + QLatin1String("/HAND-M.CUR"),
                                start.program(QStringLiteral("HAND-M.CUR"))));
            auto form = load();
            QVERIFY(start.dialogs.reports().isEmpty());
            QVERIFY(form->pointer().hasCustomCursor());
        }
    }

    void homePageOnceInAHundred()
    {
        Start start;
        auto seven = load(7);
        QCOMPARE(start.dialogs.openedUrls, QList<QUrl>{QUrl(QLatin1String(lq::Form1::HomePage))});
        auto other = load(8);
        QCOMPARE(start.dialogs.openedUrls.size(), 1);
    }

    void skin()
    {
        Start start;
        auto plain = load();
        QCOMPARE(plain->palette().color(QPalette::Window), QColor(Qt::white));
        // As drawn: the inside of a frame and the blank end of an option button are white.
        const QImage drawn = plain->grab().toImage();
        const QPoint optionEnd = plain->Option3->mapTo(plain.get(), QPoint(plain->Option3->width() - 3, 8));
        const QPoint frameInside = plain->Frame3->mapTo(plain.get(), QPoint(plain->Frame3->width() - 10, 30));
        QCOMPARE(QColor(drawn.pixel(optionEnd)), QColor(Qt::white));
        QCOMPARE(QColor(drawn.pixel(frameInside)), QColor(Qt::white));
        start.sandbox.writeFile(QStringLiteral("program/x/o.cjs"), "QPushButton { font-style: italic; }");
        auto skinned = load();
        const QColor face = QGuiApplication::palette().color(QPalette::Button);
        QCOMPARE(skinned->palette().color(QPalette::Window), face);
        QCOMPARE(skinned->Label7->palette().color(QPalette::Window), face);
        QVERIFY(start.dialogs.reports().isEmpty());
    }

    void layout()
    {
        Start start;
        auto form = load();
        QCOMPARE(form->size(), QSize(536, 583));
        QCOMPARE(form->minimumSize(), form->maximumSize());
        // Twips of the design over 15, relative to each control's container.
        QCOMPARE(form->ListView1->geometry(), QRect(8, 8, 456, 169));
        QCOMPARE(form->Command1->geometry(), QRect(-48, 176, 41, 33));
        QCOMPARE(form->Text4->geometry(), QRect(64, 15, 64, 25));
        QCOMPARE(form->Text4->parentWidget(), form->Frame4);
        QCOMPARE(form->PushButton3->geometry(), QRect(464, 60, 41, 23));
        QCOMPARE(form->ProgressBar1->geometry(), QRect(8, 548, 520, 27));
        // "&&" shows one "&".
        QCOMPARE(form->Option1->text(), QStringLiteral("Insert images with default height && width"));
        QCOMPARE(form->Text3->font().family(), QStringLiteral("Arial"));
        QVERIFY(form->Text3->font().bold());
        QCOMPARE(form->PushButton2->font().pointSizeF(), 11.25);
        QCOMPARE(form->ListView1->toolTip(),
                 QStringLiteral("Drag and drop files here. Double-click item to remove it. Move | "
                                "line to right and out of window to reveal full names."));
        // Tab order starts at Command1, then the list.
        QCOMPARE(form->Command1->nextInFocusChain(), static_cast<QWidget *>(form->ListView1));
    }

    void pointerRules()
    {
        Start start;
        auto form = load();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        auto &pointer = form->pointer();

        QTest::mouseMove(form->PushButton2, QPoint(20, 10));
        QTRY_COMPARE(pointer.value(), int(lq::PointerCustom));
        // Onto an option button: no handler there, the hand stays.
        QTest::mouseMove(form->Option5, QPoint(5, 5));
        QTest::qWait(20);
        QCOMPARE(pointer.value(), int(lq::PointerCustom));
        // The frame's own surface resets it.
        QTest::mouseMove(form->Frame1, QPoint(form->Frame1->width() - 5, form->Frame1->height() - 5));
        QTRY_COMPARE(pointer.value(), int(lq::PointerDefault));
        QTest::mouseMove(form->PushButton1, QPoint(20, 10));
        QTRY_COMPARE(pointer.value(), int(lq::PointerCustom));
        // The window surface resets it (between the list and the move buttons).
        QTest::mouseMove(form.get(), QPoint(466, 60));
        QTRY_COMPARE(pointer.value(), int(lq::PointerDefault));

        // The hourglass stays whatever the pointer crosses.
        pointer.set(lq::PointerHourglass);
        QTest::mouseMove(form->PushButton2, QPoint(30, 10));
        QTest::mouseMove(form->Frame3, QPoint(form->Frame3->width() - 5, 5));
        QTest::mouseMove(form.get(), QPoint(466, 60));
        QTest::qWait(20);
        QCOMPARE(pointer.value(), int(lq::PointerHourglass));
        QCOMPARE(form->cursor().shape(), Qt::WaitCursor);
    }
};

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"
