// Reordering rows by dragging them with the mouse: the exchanges, the pointers, the scroll
// near the screen's edges and a drag whose row has gone.

#include "listwindow.h"
#include "tests/support/sandbox.h"

// Local
#include "core/programfolder.h"

// Qt
#include <QDir>
#include <QFile>
#include <QtTest>

class TestRowDrag : public QObject
{
    Q_OBJECT

private slots:
    void init() { lq::setProgramFolderForTesting(m_sandbox.root()); }

    // Press on one row, move over the rows in `path`, release on the last.
    void drags_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<int>("pressed");
        QTest::addColumn<QList<int>>("path");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("selectedAfter");

        const QStringList abc{"A", "B", "C"};
        const QStringList abcd{"A", "B", "C", "D"};
        QTest::newRow("row 2 onto row 3")
            << abc << Qt::LeftButton << 2 << QList<int>{3} << QStringList{"A", "C", "B"} << 3;
        // The first move after leaving row 1 lands on row 4: only those two trade places.
        QTest::newRow("row 1 jumps to row 4")
            << abcd << Qt::LeftButton << 1 << QList<int>{4} << QStringList{"D", "B", "C", "A"} << 4;
        QTest::newRow("entry travels down") << abcd << Qt::LeftButton << 1 << QList<int>{2, 3, 4}
                                            << QStringList{"B", "C", "D", "A"} << 4;
        QTest::newRow("there and back")
            << abc << Qt::LeftButton << 1 << QList<int>{2, 3, 2, 1} << abc << 1;
        QTest::newRow("right button")
            << abc << Qt::RightButton << 3 << QList<int>{1} << QStringList{"C", "B", "A"} << 1;
        QTest::newRow("middle button")
            << abc << Qt::MiddleButton << 1 << QList<int>{2} << QStringList{"B", "A", "C"} << 2;
        // Equal texts are never exchanged: the dragged entry stays where it is.
        QTest::newRow("over an equal text") << QStringList{"A", "X", "X"} << Qt::LeftButton << 2
                                            << QList<int>{3} << QStringList{"A", "X", "X"} << 2;
        QTest::newRow("without moving") << abc << Qt::LeftButton << 2 << QList<int>{} << abc << 2;
    }
    void drags()
    {
        QFETCH(QStringList, rows);
        QFETCH(Qt::MouseButton, button);
        QFETCH(int, pressed);
        QFETCH(QList<int>, path);
        QFETCH(QStringList, after);
        QFETCH(int, selectedAfter);

        ListWindow w(rows);
        QVERIFY(w.showActive());
        w.press(w.rowPoint(pressed), button);
        QVERIFY(w.list.isButtonHeld());
        QCOMPARE(w.list.selectedIndex(), pressed);
        for (int row : path) {
            w.pointTo(w.rowPoint(row));
            QCOMPARE(w.list.selectedIndex(), w.list.draggedIndex()); // selection follows the entry
        }
        w.release(w.rowPoint(path.isEmpty() ? pressed : path.last()), button);

        QCOMPARE(w.texts(), after);
        QCOMPARE(w.list.selectedIndex(), selectedAfter);
        QVERIFY(!w.list.isButtonHeld());
        QCOMPARE(w.viewport()->cursor().shape(), Qt::ArrowCursor);

        // Moving without a button afterwards changes nothing.
        w.pointTo(w.rowPoint(1));
        QCOMPARE(w.texts(), after);
    }

    // The pointer while a row is held comes from drag.ico beside the program, read at every
    // click; without a readable one the ordinary pointer shows. Release gives the arrow.
    void dragPointer_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("custom");
        QTest::newRow("the shipped drag.ico") << "shipped" << true;
        QTest::newRow("missing") << "missing" << false;
        QTest::newRow("not a picture") << "garbage" << false;
        QTest::newRow("a folder of that name") << "folder" << false;
    }
    void dragPointer()
    {
        QFETCH(QString, icon);
        QFETCH(bool, custom);
        const QString target = m_sandbox.path(QStringLiteral("drag.ico"));
        QFile::remove(target);
        QDir(target).removeRecursively();
        if (icon == QLatin1String("shipped")) {
            // The test runs from the build's bin folder, where the program's files are.
            const QString shipped
                = QCoreApplication::applicationDirPath() + QLatin1String("/drag.ico");
            QVERIFY2(QFile::copy(shipped, target), qPrintable(shipped));
        } else if (icon == QLatin1String("garbage")) {
            m_sandbox.writeFile(QStringLiteral("drag.ico"), "not an icon at all");
        } else if (icon == QLatin1String("folder")) {
            m_sandbox.makeFolder(QStringLiteral("drag.ico"));
        }

        ListWindow w({"A", "B"});
        QVERIFY(w.showActive());
        w.press(w.rowPoint(1));
        if (custom) {
            QCOMPARE(w.viewport()->cursor().shape(), Qt::BitmapCursor);
            QCOMPARE(w.viewport()->cursor().pixmap().size(), QSize(32, 32));
        } else {
            QVERIFY(!w.list.testAttribute(Qt::WA_SetCursor));
        }
        w.pointTo(w.rowPoint(2));
        QCOMPARE(w.texts(), QStringList({"B", "A"}));
        w.release(w.rowPoint(2));
        QCOMPARE(w.viewport()->cursor().shape(), Qt::ArrowCursor);
    }

    // Moving over the list resets the window's pointer to the default, except the hourglass;
    // the drag itself ignores the hourglass.
    void windowPointerOnMoves()
    {
        ListWindow w({"A", "B", "C"});
        QVERIFY(w.showActive());
        w.pointer.set(lq::PointerCustom);
        w.pointTo(w.rowPoint(1));
        QCOMPARE(w.pointer.value(), int(lq::PointerDefault));

        w.pointer.set(lq::PointerHourglass);
        w.press(w.rowPoint(1));
        w.pointTo(w.rowPoint(2));
        w.release(w.rowPoint(2));
        QCOMPARE(w.pointer.value(), int(lq::PointerHourglass));
        QCOMPARE(w.texts(), QStringList({"B", "A", "C"}));
    }

    // The recorded entry outlives the drag: a press on blank space goes on from it.
    void pressOnBlankSpaceContinuesFromTheLastRow()
    {
        ListWindow w({"A", "B", "C"});
        QVERIFY(w.showActive());
        QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, w.rowPoint(1));
        w.press(w.blankPoint());
        w.pointTo(w.rowPoint(3));
        w.release(w.rowPoint(3));
        QCOMPARE(w.texts(), QStringList({"C", "B", "A"}));
        QCOMPARE(w.list.selectedIndex(), 3);
    }

    // The recorded row was removed since (Delete, double-click, Clear List, a move): a drag
    // started on blank space has nothing to move and leaves the list as it is.
    void dragAfterTheRowWasRemoved_data()
    {
        QTest::addColumn<QString>("removal");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("Delete") << "Delete" << QStringList{"A", "C", "D"};
        QTest::newRow("Move Up") << "Move Up" << QStringList{"B", "A", "C", "D"};
        QTest::newRow("Clear List, then new rows") << "Clear" << QStringList{"E", "F", "G"};
    }
    void dragAfterTheRowWasRemoved()
    {
        QFETCH(QString, removal);
        QFETCH(QStringList, left);
        ListWindow w({"A", "B", "C", "D"});
        QVERIFY(w.showActive());
        QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, w.rowPoint(2));
        QCOMPARE(w.list.draggedIndex(), 2);

        if (removal == QLatin1String("Delete")) {
            QTest::keyClick(&w.list, Qt::Key_Delete);
        } else if (removal == QLatin1String("Move Up")) {
            QTest::mouseClick(&w.moveUp, Qt::LeftButton);
        } else {
            QTest::mouseClick(&w.clearList, Qt::LeftButton);
            for (const char *row : {"E", "F", "G"})
                w.list.append(QString::fromLatin1(row));
        }
        QCOMPARE(w.texts(), left);
        QCOMPARE(w.list.draggedIndex(), 0);
        const int selected = w.list.selectedIndex();

        w.press(w.blankPoint());
        for (int row : {1, 3, 2})
            w.pointTo(w.rowPoint(row));
        w.release(w.rowPoint(2));
        QCOMPARE(w.texts(), left);
        QCOMPARE(w.list.selectedIndex(), selected);
    }

    // Scrolling during a drag looks at the pointer's height on the screen: above 305 the row
    // above the new place comes into view, below 364 the row below; between, nothing moves.
    void scrollNearTheScreenEdges_data()
    {
        QTest::addColumn<bool>("down");
        QTest::addColumn<int>("screenY");
        QTest::addColumn<int>("scrolledBy");
        QTest::newRow("up, above the band") << false << 290 << -1;
        QTest::newRow("up, at 304") << false << 304 << -1;
        QTest::newRow("up, at 305") << false << 305 << 0;
        QTest::newRow("up, in the band") << false << 330 << 0;
        QTest::newRow("up, below the band") << false << 400 << 0; // the row above is hidden
        QTest::newRow("down, below the band") << true << 420 << 1;
        QTest::newRow("down, at 365") << true << 365 << 1;
        QTest::newRow("down, at 364") << true << 364 << 0;
        QTest::newRow("down, in the band") << true << 340 << 0;
        QTest::newRow("down, above the band") << true << 250 << 0;
    }
    void scrollNearTheScreenEdges()
    {
        QFETCH(bool, down);
        QFETCH(int, screenY);
        QFETCH(int, scrolledBy);

        QStringList rows;
        for (int n = 1; n <= 40; ++n)
            rows << QStringLiteral("/p/%1.png").arg(n);
        ListWindow w(rows);
        w.move(100, 0);
        QVERIFY(w.showActive());
        w.list.scrollToItem(w.list.topLevelItem(9), QAbstractItemView::PositionAtTop);
        const int top = w.firstVisibleRow();
        QCOMPARE(top, 10);
        int last = top;
        while (w.rowFullyVisible(last + 1))
            ++last;

        // Up: from the second visible row onto the first; down: from the one before the
        // last whole row onto it. Either way the next row that way is out of view.
        const int from = down ? last - 1 : top + 1;
        const int onto = down ? last : top;
        const int neighbour = down ? last + 1 : top - 1;
        QVERIFY(!w.rowFullyVisible(neighbour));

        // Place the window so that the row dropped onto is at the wanted screen height.
        w.move(100, screenY - w.viewport()->mapToGlobal(w.rowPoint(onto)).y());
        QTRY_COMPARE(w.viewport()->mapToGlobal(w.rowPoint(onto)).y(), screenY);

        w.press(w.rowPoint(from));
        w.pointTo(w.rowPoint(onto));
        QCOMPARE(QCursor::pos().y(), screenY);
        QCOMPARE(w.list.selectedIndex(), onto);
        QCOMPARE(w.firstVisibleRow(), top + scrolledBy);
        QCOMPARE(w.rowFullyVisible(neighbour), scrolledBy != 0);
        w.release(w.viewport()->mapFromGlobal(QCursor::pos()));
    }

private:
    Sandbox m_sandbox;
};

QTEST_MAIN(TestRowDrag)
#include "tst_rowdrag.moc"
