/*
 * Checks which image file highDpiImagePath picks for a path, and how two picture properties of the
 * login dialog treat that choice. initTestCase fills a temporary folder with files and makes it
 * the current one, so the relative rows find them. The pixel ratio is fixed when the application
 * starts, so each row holds one result per ratio and m_ratioTwo selects between them.
 */
#include "tumoufrmlogin.h"
#include "ui/highdpiimagepath.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtTest>

// Runs twice: with QT_SCALE_FACTOR=2 and with QT_SCALE_FACTOR=1.9 (the ratio the "@2x" choice needs
// to exceed). Each row says what either screen must give.
class tst_HighDpiImagePath : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void choosesVariant_data();
    void choosesVariant();
    void staleImageIsNeverSwapped();

private:
    QTemporaryDir m_dir;
    QString m_oldCurrent;
    bool m_ratioTwo = false;
};

void tst_HighDpiImagePath::initTestCase()
{
    const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
    QVERIFY2(factor == "2" || factor == "1.9", "run with QT_SCALE_FACTOR=2 or 1.9");
    m_ratioTwo = factor == "2";
    // The factor multiplies the screen's own ratio, so this also demands a screen of ratio 1.
    QCOMPARE(qApp->devicePixelRatio(), m_ratioTwo ? 2.0 : 1.9);

    QVERIFY(m_dir.isValid());
    // Relative rows resolve against the test's own folder.
    m_oldCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    // The files stay empty, since only their existence counts. "@2x.gif" and "noextension@2x" are
    // there to tempt: a rule that merely looked for a variant would pick them.
    for (const char* name : {"wait.gif", "wait@2x.gif", "a.b.gif", "a.b@2x.gif", "plain.gif", "@2x.gif",
                             "noextension", "noextension@2x", "stale.png", "stale@2x.png"}) {
        QFile f(QString::fromLatin1(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
}

void tst_HighDpiImagePath::cleanupTestCase()
{
    // Leaves the folder before m_dir removes it; some systems refuse to delete the current folder
    // of a process.
    QDir::setCurrent(m_oldCurrent);
}

void tst_HighDpiImagePath::choosesVariant_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("atRatioTwo");
    QTest::addColumn<QString>("atRatio19");

    QTest::newRow("variant exists") << "wait.gif"
                                    << "wait@2x.gif"
                                    << "wait.gif";
    QTest::newRow("variant exists, absolute")
        << m_dir.filePath("wait.gif") << m_dir.filePath("wait@2x.gif") << m_dir.filePath("wait.gif");
    QTest::newRow("before the last dot") << "a.b.gif"
                                         << "a.b@2x.gif"
                                         << "a.b.gif";
    QTest::newRow("no variant file") << "plain.gif"
                                     << "plain.gif"
                                     << "plain.gif";
    QTest::newRow("missing file") << "gone.gif"
                                  << "gone.gif"
                                  << "gone.gif";
    // Putting "@2x" before the dot would give "@2x.gif", which exists, yet the path must come back
    // unchanged.
    QTest::newRow("only dot is the first character") << ".gif"
                                                     << ".gif"
                                                     << ".gif";
    QTest::newRow("no dot") << "noextension"
                            << "noextension"
                            << "noextension";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
}

void tst_HighDpiImagePath::choosesVariant()
{
    QFETCH(QString, path);
    QFETCH(QString, atRatioTwo);
    QFETCH(QString, atRatio19);
    const QString expected = m_ratioTwo ? atRatioTwo : atRatio19;

    QCOMPARE(highDpiImagePath(path), expected);
    TumoUFrmLogin dialog;
    dialog.setQrcodeWaitGif(path);
    QCOMPARE(dialog.qrcodeWaitGif(), expected);
}

void tst_HighDpiImagePath::staleImageIsNeverSwapped()
{
    TumoUFrmLogin dialog;
    dialog.setQrcodeFutility(QStringLiteral("stale.png"));
    QCOMPARE(dialog.qrcodeFutility(), QStringLiteral("stale.png"));
}

QTEST_MAIN(tst_HighDpiImagePath)
#include "tst_highdpiimagepath.moc"
