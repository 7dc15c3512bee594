/*
 * Checks the panel shown when the network is down: its widget tree, the signal of its retry button
 * and the wrapping of its message in a narrow window. Each test builds its own panel and needs no
 * server. Children are looked up by object name, so renaming one breaks the tests.
 */
#include "ui/frmnetworkerror.h"

#include <QLabel>
#include <QLayout>
#include <QToolButton>
#include <QtTest>

class tst_FrmNetworkError : public QObject
{
    Q_OBJECT
private slots:
    void panelTree();
    void retryEmitsOncePerClick();
    void textWrapsWithinPanel();
};

void tst_FrmNetworkError::panelTree()
{
    FrmNetworkError panel(nullptr);
    QCOMPARE(panel.objectName(), QStringLiteral("FrmNetworkError"));
    QCOMPARE(panel.size(), QSize(400, 300));
    QVERIFY(panel.windowTitle().isEmpty());

    auto* picture = panel.findChild<QLabel*>(QStringLiteral("lblNetworkErr"));
    QVERIFY(picture);
    QCOMPARE(picture->parentWidget()->objectName(), QStringLiteral("frmNWPicture"));
    QVERIFY(picture->text().isEmpty());
    QVERIFY(picture->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(picture->alignment(), Qt::AlignCenter);

    auto* text = panel.findChild<QLabel*>(QStringLiteral("label_11"));
    QCOMPARE(text->text(),
             QStringLiteral("The network cannot be reached, please check the network and try again"));
    auto* retry = panel.findChild<QToolButton*>(QStringLiteral("btnReConnect"));
    QCOMPARE(retry->text(), QStringLiteral("Retry"));
    QCOMPARE(retry->parentWidget()->objectName(), QStringLiteral("frmNWbutton"));
    QVERIFY(!retry->accessibleName().isEmpty());

    for (const QString& frame : {QStringLiteral("frmNWPicture"), QStringLiteral("frmNWbutton")}) {
        auto* f = panel.findChild<QFrame*>(frame);
        QCOMPARE(f->frameShape(), QFrame::NoFrame);
        QCOMPARE(f->frameShadow(), QFrame::Raised);
    }
    // The search goes through the whole tree, so a layout added anywhere inside the panel changes
    // the count.
    const auto layouts = panel.findChildren<QLayout*>();
    QCOMPARE(layouts.size(), 3);
    for (QLayout* layout : layouts) {
        QCOMPARE(layout->spacing(), 0);
        QCOMPARE(layout->contentsMargins(), QMargins());
    }
    // spacerItem() gives null for a widget or a nested layout, so the spacers must stay the first
    // and the fifth item. Their equal hints ask for the same room above and below the content.
    QCOMPARE(panel.layout()->itemAt(0)->spacerItem()->sizeHint(), QSize(20, 121));
    QCOMPARE(panel.layout()->itemAt(4)->spacerItem()->sizeHint(), QSize(20, 121));
    QVERIFY(panel.styleSheet().isEmpty());
}

void tst_FrmNetworkError::retryEmitsOncePerClick()
{
    FrmNetworkError panel(nullptr);
    // A child of a hidden panel is never visible, so isVisible() below needs this.
    panel.show();
    QSignalSpy retry(&panel, &FrmNetworkError::sigRetry);
    auto* button = panel.findChild<QToolButton*>(QStringLiteral("btnReConnect"));
    for (int clicks = 1; clicks <= 3; ++clicks) {
        QTest::mouseClick(button, Qt::LeftButton);
        // Compared after each click, so a double signal shows at the click that caused it.
        QCOMPARE(retry.count(), clicks);
        QVERIFY(button->isVisible());
        QVERIFY(button->isEnabled());
    }
}

void tst_FrmNetworkError::textWrapsWithinPanel()
{
    FrmNetworkError panel(nullptr);
    panel.resize(160, 300);
    panel.show();
    // The label gets its final width and height only once the layout has run for the shown window.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto* text = panel.findChild<QLabel*>(QStringLiteral("label_11"));
    QVERIFY(text->wordWrap());
    QVERIFY(text->width() <= panel.width());
    // One line would need far more than 160 pixels: the text takes several lines instead.
    QVERIFY(text->fontMetrics().horizontalAdvance(text->text()) > panel.width());
    QVERIFY(text->height() >= 2 * text->fontMetrics().lineSpacing());
}

QTEST_MAIN(tst_FrmNetworkError)
#include "tst_frmnetworkerror.moc"
