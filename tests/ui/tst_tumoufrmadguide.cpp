/*
 * Checks the frame's fixed properties, its widget tree, the place of its close button and its one
 * signal. Each test builds a guide of its own, so nothing carries over between them. The rows of
 * the tree test follow a single chain of parents from the window down to the button. Tests that
 * measure or click show the guide first and wait until it is exposed, because the layouts have
 * given the widgets their places only then. Closing is left to the host: a click emits the signal
 * and the guide stays visible.
 */
#include "tumoufrmadguide.h"

#include <QLayout>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QToolButton>
#include <QtTest>

class tst_TumoUFrmADGuide : public QObject
{
    Q_OBJECT
private slots:
    void topLevelFrame();
    void widgetTree_data();
    void widgetTree();
    void closeButtonAtTopRight();
    void closeEmitsOncePerClick();
};

void tst_TumoUFrmADGuide::topLevelFrame()
{
    TumoUFrmADGuide guide;
    QVERIFY(guide.isWindow());
    QCOMPARE(guide.size(), QSize(438, 236));
    QVERIFY(guide.windowTitle().isEmpty());
    QCOMPARE(guide.objectName(), QStringLiteral("TumoUFrmADGuide"));
    QCOMPARE(guide.frameShape(), QFrame::NoFrame);
    QCOMPARE(guide.frameShadow(), QFrame::Raised);
    // findChildren() searches all levels, so the layouts of the nested frames are checked along
    // with the outermost one.
    for (QLayout* layout : guide.findChildren<QLayout*>()) {
        QCOMPARE(layout->spacing(), 0);
        QCOMPARE(layout->contentsMargins(), QMargins());
    }
    // Nothing of its own to show: no text, no icon.
    auto* close = guide.findChild<QToolButton*>(QStringLiteral("btnClose"));
    QVERIFY(close);
    QVERIFY(close->text().isEmpty());
    QVERIFY(close->icon().isNull());
}

void tst_TumoUFrmADGuide::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parentName");
    // The layout of the parent, the one that places the widget, and not a layout the widget may
    // have itself.
    QTest::addColumn<QString>("layoutName");
    QTest::newRow("frame") << "frame"
                           << "TumoUFrmADGuide"
                           << "verticalLayout_3";
    QTest::newRow("frame_2") << "frame_2"
                             << "frame"
                             << "horizontalLayout_2";
    QTest::newRow("frame_3") << "frame_3"
                             << "frame_2"
                             << "verticalLayout_2";
    QTest::newRow("btnClose") << "btnClose"
                              << "frame_3"
                              << "horizontalLayout";
}

void tst_TumoUFrmADGuide::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, parentName);
    QFETCH(QString, layoutName);
    TumoUFrmADGuide guide;
    auto* widget = guide.findChild<QWidget*>(name);
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    QCOMPARE(widget->parentWidget()->layout()->objectName(), layoutName);
    // A widget can be a child of the frame without being in its layout; indexOf() then gives -1
    // and nothing would place it.
    QVERIFY(widget->parentWidget()->layout()->indexOf(widget) >= 0);
    // The row of btnClose skips this part, since a QToolButton is no QFrame.
    if (auto* frame = qobject_cast<QFrame*>(widget)) {
        QCOMPARE(frame->frameShape(), QFrame::NoFrame);
        QCOMPARE(frame->frameShadow(), QFrame::Raised);
    }
}

void tst_TumoUFrmADGuide::closeButtonAtTopRight()
{
    TumoUFrmADGuide guide;
    guide.show();
    QVERIFY(QTest::qWaitForWindowExposed(&guide));
    auto* close = guide.findChild<QToolButton*>(QStringLiteral("btnClose"));
    const QRect onFrame(close->mapTo(&guide, QPoint(0, 0)), close->size());
    QCOMPARE(onFrame.top(), 0);
    // QRect::right() is left + width - 1, so a button flush with the edge of a guide 438 wide ends
    // at 437.
    QCOMPARE(onFrame.right(), guide.width() - 1);
    // The strip across the top holds the spacer and the button; the space below it stays empty.
    auto* strip = guide.findChild<QFrame*>(QStringLiteral("frame_3"));
    QCOMPARE(strip->width(), guide.width());
    QVERIFY(strip->height() < guide.height() / 2);
    // The spacer must come first in the row: being Expanding, it takes the spare width and pushes
    // the button to the right edge.
    QSpacerItem* spacer = strip->layout()->itemAt(0)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(118, 20));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
}

void tst_TumoUFrmADGuide::closeEmitsOncePerClick()
{
    TumoUFrmADGuide guide;
    guide.show();
    QVERIFY(QTest::qWaitForWindowExposed(&guide));
    QSignalSpy closed(&guide, &TumoUFrmADGuide::onClose);
    auto* close = guide.findChild<QToolButton*>(QStringLiteral("btnClose"));
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
    QVERIFY(guide.isVisible());
    // A second click on the same guide shows that the first one neither hid it nor switched the
    // button off.
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(closed.count(), 2);
    QVERIFY(guide.isVisible());
    QVERIFY(close->isEnabled());
}

QTEST_MAIN(tst_TumoUFrmADGuide)
#include "tst_tumoufrmadguide.moc"
