// ListView1: the vocabulary other folders use, how the list looks, the Delete key and the
// double-click, and the hooks for files dropped from outside.

#include "listwindow.h"
#include "tests/support/scriptedplatform.h"

// Local
#include "core/error.h"

// Qt
#include <QHeaderView>
#include <QMimeData>
#include <QToolTip>
#include <QtTest>

using lq::filelist::ListView1;

class TestListView : public QObject
{
    Q_OBJECT

private slots:
    void vocabulary()
    {
        ListWindow w;
        ListView1 &list = w.list;
        list.append(QStringLiteral("/a.png"));
        list.append(QStringLiteral("/c.png"));
        list.insertAt(2, QStringLiteral("/b.png"));
        // Rows count from 1, and insertAt(n) inserts before row n. Tracing it: [a, c], then b
        // before 2 gives [a, b, c], then 4 = count + 1 gives [a, b, c, d], then 1 gives [0, a, b,
        // c, d].
        list.insertAt(4, QStringLiteral("/d.png")); // one past the end appends
        list.insertAt(1, QStringLiteral("/0.png"));
        QCOMPARE(w.texts(), QStringList({"/0.png", "/a.png", "/b.png", "/c.png", "/d.png"}));
        QCOMPARE(list.count(), 5);

        // Removing row 1 drops "/0.png", so the later setText(2) renames "/b.png".
        list.removeAt(1);
        list.setText(2, QStringLiteral("/B.png"));
        QCOMPARE(w.texts(), QStringList({"/a.png", "/B.png", "/c.png", "/d.png"}));

        QCOMPARE(list.selectedIndex(), 0);
        list.select(3);
        QCOMPARE(list.selectedIndex(), 3);
        list.select(1);
        // Selecting row 1 after row 3 replaces the selection instead of adding to it.
        QCOMPARE(list.selectedIndex(), 1); // one row at a time
        QCOMPARE(list.selectedItems().size(), 1);

        // Paths are kept whole and as given, duplicates included.
        const QString longPath
            = QStringLiteral("/") + QString(600, QLatin1Char('x')) + QStringLiteral("/ü ? *.png");
        list.append(longPath);
        list.append(longPath);
        QCOMPARE(list.text(5), longPath);
        QCOMPARE(list.text(6), longPath);

        // A batch goes in after the rows there, in its own order, as one insertion.
        QSignalSpy inserted(list.model(), &QAbstractItemModel::rowsInserted);
        list.append(QStringList{"/x.png", longPath, "/x.png"});
        list.append(QStringList());
        // mid(4) starts at row 5. The two earlier long paths come first, then the batch of three
        // in its given order; the empty batch adds nothing.
        QCOMPARE(w.texts().mid(4), QStringList({longPath, longPath, "/x.png", longPath, "/x.png"}));
        // The empty batch emits no rowsInserted, and the batch of three emits a single one.
        QCOMPARE(inserted.size(), 1);
        // Appending leaves the selection on row 1.
        QCOMPARE(list.selectedIndex(), 1);

        list.clearAll();
        QCOMPARE(list.count(), 0);
        QCOMPARE(list.selectedIndex(), 0);
    }

    void outOfRangeThrowsAndKeepsTheList_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("n");
        // With three rows the valid indexes are 1 to 3, so 0 and 4 fall just outside on each side.
        for (const char *call : {"text", "setText", "removeAt", "select", "ensureVisible"}) {
            QTest::addRow("%s(0)", call) << QString::fromLatin1(call) << 0;
            QTest::addRow("%s(4)", call) << QString::fromLatin1(call) << 4;
        }
        // insertAt also accepts count + 1 = 4, so its limits are 0 and 5.
        QTest::newRow("insertAt(0)") << "insertAt" << 0;
        QTest::newRow("insertAt(5)") << "insertAt" << 5;
        QTest::newRow("removeAt(-1)") << "removeAt" << -1;
    }
    void outOfRangeThrowsAndKeepsTheList()
    {
        QFETCH(QString, call);
        QFETCH(int, n);
        ListWindow w({"A", "B", "C"});
        ListView1 &list = w.list;
        list.select(2);
        try {
            if (call == QLatin1String("text"))
                list.text(n);
            else if (call == QLatin1String("setText"))
                list.setText(n, QStringLiteral("Z"));
            else if (call == QLatin1String("removeAt"))
                list.removeAt(n);
            else if (call == QLatin1String("select"))
                list.select(n);
            else if (call == QLatin1String("ensureVisible"))
                list.ensureVisible(n);
            else
                list.insertAt(n, QStringLiteral("Z"));
            // Reached only if the call returned normally.
            QFAIL("no error for an index out of range");
        } catch (const lq::Error &e) {
            // Every out-of-range call must raise this same number and description. The checks
            // after the catch require the rows and the selection to stay as they were.
            QCOMPARE(e.number(), 35600);
            QCOMPARE(e.description(), QStringLiteral("Index out of bounds"));
        }
        QCOMPARE(w.texts(), QStringList({"A", "B", "C"}));
        QCOMPARE(list.selectedIndex(), 2);
    }

    void hitTestInListCoordinates()
    {
        ListWindow w({"A", "B", "C"});
        QVERIFY(w.showActive());
        ListView1 &list = w.list;
        // hitTest takes points in the list widget's own coordinates, but rowPoint gives viewport
        // coordinates, so each point is mapped first.
        const auto inList = [&](const QPoint &viewportPoint) {
            return w.viewport()->mapTo(&list, viewportPoint);
        };
        QCOMPARE(list.hitTest(inList(w.rowPoint(1))), 1);
        QCOMPARE(list.hitTest(inList(w.rowPoint(3))), 3);
        // hitTest returns the row number from 1, or 0 where there is no row.
        QCOMPARE(list.hitTest(inList(w.blankPoint())), 0);
        // The header stands over the rows in the list's own coordinates: it is no row.
        QCOMPARE(list.hitTest(QPoint(30, list.header()->height() / 2 + 1)), 0);
        // A point left of the list's edge, at the height of row 1, is no row either.
        QCOMPARE(list.hitTest(QPoint(-5, inList(w.rowPoint(1)).y())), 0);
    }

    void headerAndToolTip()
    {
        ListWindow w({"/pictures/one.png"});
        // A list built without AddColumn and without a parent, to show what AddColumn adds.
        lq::filelist::ListView1 bare(w.pointer);
        QVERIFY(bare.headerItem()->text(0).isEmpty()); // before start-up adds the column

        QCOMPARE(w.list.columnCount(), 1);
        QCOMPARE(w.list.headerItem()->text(0), QStringLiteral("Images: JPG, PSD, PNG, GIF, etc."));
        QCOMPARE(w.list.columnWidth(0), 433); // 6500 twips
        QVERIFY(w.showActive());

        // Hovering a row shows the list's own hint.
        QHelpEvent hover(QEvent::ToolTip, w.rowPoint(1), w.viewport()->mapToGlobal(w.rowPoint(1)));
        QApplication::sendEvent(w.viewport(), &hover);
        // Retries while processing events until the tooltip shows this text or the wait times out.
        QTRY_COMPARE(
            QToolTip::text(),
            QStringLiteral("Drag and drop files here. Double-click item to remove it. "
                           "Move | line to right and out of window to reveal full names."));
        QToolTip::hideText();
    }

    // Dragging the header's divider past the list's right edge widens the column and lets
    // the list scroll sideways over long paths.
    void dividerDraggedOutRevealsFullNames()
    {
        const QString longPath = QStringLiteral("/home/user/") + QString(200, QLatin1Char('p'))
            + QStringLiteral(".png");
        ListWindow w({longPath});
        QVERIFY(w.showActive());
        QHeaderView *header = w.list.header();
        // At first the column fits the list, so there is nothing to scroll sideways.
        QCOMPARE(w.list.horizontalScrollBar()->maximum(), 0);

        // The last pixel of section 0, where the header takes a press as the start of a resize.
        const QPoint divider(header->sectionViewportPosition(0) + header->sectionSize(0) - 1,
                             header->height() / 2);
        // A point near the window's right edge at the divider's height, in header coordinates,
        // past the buttons.
        const QPoint outside = header->mapFrom(&w, QPoint(w.width() - 4, w.list.y() + divider.y()));
        // The drag must end beyond the list's right edge, or the test would not show a column
        // wider than the list.
        QVERIFY(outside.x() > w.list.width());
        QTest::mousePress(header, Qt::LeftButton, {}, divider);
        // The resize follows mouse moves with the button held, so the pointer passes a midpoint
        // before it reaches the end.
        QTest::mouseMove(header, (divider + outside) / 2);
        QTest::mouseMove(header, outside);
        QTest::mouseRelease(header, Qt::LeftButton, {}, outside);

        QVERIFY(w.list.columnWidth(0) > 433);
        // The scroll range is updated later, so this retries until it grows.
        QTRY_VERIFY(w.list.horizontalScrollBar()->maximum() > 0);
        // The widening only changes the view; the stored path stays whole.
        QCOMPARE(w.list.text(1), longPath);
    }

    void deleteKeyRemovesTheSelectedRow_data()
    {
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::newRow("Delete") << Qt::KeyboardModifiers();
        QTest::newRow("Shift+Delete") << Qt::KeyboardModifiers(Qt::ShiftModifier);
        QTest::newRow("Ctrl+Delete") << Qt::KeyboardModifiers(Qt::ControlModifier);
        QTest::newRow("Ctrl+Shift+Delete") << (Qt::ShiftModifier | Qt::ControlModifier);
    }
    void deleteKeyRemovesTheSelectedRow()
    {
        QFETCH(Qt::KeyboardModifiers, modifiers);
        ListWindow w({"A", "B", "C"});
        QVERIFY(w.showActive());
        // A real click selects row 2 and gives the list focus.
        QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, w.rowPoint(2));
        // Each modifier combination must still remove the selected row.
        QTest::keyClick(&w.list, Qt::Key_Delete, modifiers);
        QCOMPARE(w.texts(), QStringList({"A", "C"}));
    }

    // Keys other than Delete keep the list's own handling.
    void otherKeysMoveTheSelection()
    {
        ListWindow w({"A", "B", "C"});
        QVERIFY(w.showActive());
        QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, w.rowPoint(1));
        QTest::keyClick(&w.list, Qt::Key_Down);
        QCOMPARE(w.list.selectedIndex(), 2);
        QTest::keyClick(&w.list, Qt::Key_End);
        QCOMPARE(w.list.selectedIndex(), 3);
        // Backspace is not taken as a delete key.
        QTest::keyClick(&w.list, Qt::Key_Backspace);
        QCOMPARE(w.texts(), QStringList({"A", "B", "C"}));
    }

    void deleteWithNothingToRemove()
    {
        ListWindow w({"A", "B"});
        QVERIFY(w.showActive());
        w.list.setFocus();
        // With no row selected, or with no rows at all, Delete must neither throw nor remove
        // anything.
        QTest::keyClick(&w.list, Qt::Key_Delete); // rows, none selected
        QCOMPARE(w.texts(), QStringList({"A", "B"}));
        w.list.clearAll();
        QTest::keyClick(&w.list, Qt::Key_Delete);
        QCOMPARE(w.list.count(), 0);
    }

    void doubleClickRemovesTheSelectedRow()
    {
        ListWindow w({"A", "B", "C", "D"});
        QVERIFY(w.showActive());
        QTest::mouseDClick(w.viewport(), Qt::LeftButton, {}, w.rowPoint(2));
        QCOMPARE(w.texts(), QStringList({"A", "C", "D"}));
        // No button stays marked as held after the double-click's releases.
        QVERIFY(!w.list.isButtonHeld());

        // Below the rows the click picks nothing, and the row still selected goes.
        QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, w.rowPoint(3));
        // The double-click picks no row, so D, still selected, is removed, leaving [A, C].
        QTest::mouseDClick(w.viewport(), Qt::LeftButton, {}, w.blankPoint());
        QCOMPARE(w.texts(), QStringList({"A", "C"}));
        // Selecting A and double-clicking blank space removes A, leaving [C].
        w.list.select(1);
        QTest::mouseDClick(w.viewport(), Qt::LeftButton, {}, w.blankPoint());
        QCOMPARE(w.texts(), QStringList{"C"});
        // Rows but none selected: nothing goes.
        w.list.clearSelection();
        QTest::mouseDClick(w.viewport(), Qt::LeftButton, {}, w.blankPoint());
        QCOMPARE(w.texts(), QStringList{"C"});

        // A double press of the right button is no double-click.
        QTest::mouseDClick(w.viewport(), Qt::RightButton, {}, w.rowPoint(1));
        QCOMPARE(w.texts(), QStringList{"C"});
    }

    // Files from outside: the hooks decide; a drop is always taken as a copy, so a file
    // manager offering a move never deletes the originals.
    void dropsGoToTheHooksAsCopies()
    {
        ListWindow w;
        QVERIFY(w.showActive());
        QMimeData files;
        files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.png"))});
        QMimeData text;
        text.setText(QStringLiteral("not files"));

        const QPoint at = w.blankPoint();
        const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
        {
            QDragEnterEvent enter(at, offered, &files, Qt::LeftButton, {});
            QApplication::sendEvent(w.viewport(), &enter);
            // Without a dragOver hook the list refuses every drag.
            QVERIFY(!enter.isAccepted()); // no hooks yet: nothing is taken
        }

        QList<const QMimeData *> dropped;
        // This hook accepts only data that carries URLs, so the plain-text data below is refused.
        w.list.dragOver = [](const QMimeData *data) { return data->hasUrls(); };
        w.list.drop = [&](const QMimeData *data) { dropped << data; };

        QDragEnterEvent refused(at, offered, &text, Qt::LeftButton, {});
        QApplication::sendEvent(w.viewport(), &refused);
        QVERIFY(!refused.isAccepted());

        QDragEnterEvent enter(at, offered, &files, Qt::LeftButton, {});
        // The proposed move is turned into a copy at enter, move and drop alike.
        enter.setDropAction(Qt::MoveAction);
        QApplication::sendEvent(w.viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QCOMPARE(enter.dropAction(), Qt::CopyAction);

        QDragMoveEvent move(at, offered, &files, Qt::LeftButton, {});
        move.setDropAction(Qt::MoveAction);
        QApplication::sendEvent(w.viewport(), &move);
        QVERIFY(move.isAccepted());
        QCOMPARE(move.dropAction(), Qt::CopyAction);

        QDropEvent drop(at, offered, &files, Qt::LeftButton, {});
        drop.setDropAction(Qt::MoveAction);
        QApplication::sendEvent(w.viewport(), &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(drop.dropAction(), Qt::CopyAction);
        // The drop hook gets the very QMimeData of the drop, once.
        QCOMPARE(dropped, QList<const QMimeData *>{&files});

        // A source that allows only a move gets nothing.
        QDragEnterEvent moveOnly(at, Qt::MoveAction, &files, Qt::LeftButton, {});
        QApplication::sendEvent(w.viewport(), &moveOnly);
        QVERIFY(!moveOnly.isAccepted());
    }

    void failingDropHooksAreNotFatal()
    {
        ScriptedPlatform dialogs;
        ListWindow w({"A"});
        QVERIFY(w.showActive());
        QMimeData files;
        files.setUrls({QUrl::fromLocalFile(QStringLiteral("/gone"))});

        // A question that fails is a refusal.
        w.list.dragOver
            = [](const QMimeData *) -> bool { throw lq::Error(5, QStringLiteral("over")); };
        QDragEnterEvent refused(w.blankPoint(), Qt::CopyAction, &files, Qt::LeftButton, {});
        QApplication::sendEvent(w.viewport(), &refused);
        QVERIFY(!refused.isAccepted());

        // A drop that fails is shown.
        w.list.dragOver = [](const QMimeData *) { return true; };
        // The drop hook's lq::Error is caught and shown as a message holding only its description,
        // and the rows stay [A].
        w.list.drop
            = [](const QMimeData *) { throw lq::Error(76, QStringLiteral("Path not found")); };
        QDragEnterEvent enter(w.blankPoint(), Qt::CopyAction, &files, Qt::LeftButton, {});
        QApplication::sendEvent(w.viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(w.blankPoint(), Qt::CopyAction, &files, Qt::LeftButton, {});
        QApplication::sendEvent(w.viewport(), &drop);
        QCOMPARE(dialogs.messageTexts(), QStringList{"Path not found"});
        QCOMPARE(w.texts(), QStringList{"A"});
    }
};

QTEST_MAIN(TestListView)
#include "tst_listview.moc"
