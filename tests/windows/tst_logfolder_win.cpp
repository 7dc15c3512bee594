// Where the log file lands on Windows: the host's folder under the local (not the roaming) AppData,
// as the shell names it, without Qt's test mode in between.

#include "account/tumolog.h"
#include "logrecorder.h"
#include "tumouser.h"
#include "windowstestsupport.h"

#include <QtTest>

#include <shlobj.h>

namespace {

// Returns the folder with forward slashes, so that callers can append "/Acme/..." to it, or an
// empty string when the shell call fails.
QString knownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    QString folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)))
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    // The shell allocates the path and the caller must release it, after a failed call too; a null
    // pointer is accepted.
    CoTaskMemFree(path);
    return folder;
}

} // namespace

class tst_LogFolderWin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void logGoesToTheLocalAppDataOfTheHost();
};

void tst_LogFolderWin::initTestCase()
{
    TUMO_REQUIRE_THROWAWAY_PROFILE();
    QCoreApplication::setOrganizationName(QStringLiteral("Acme"));
    QCoreApplication::setApplicationName(QStringLiteral("Host"));
}

void tst_LogFolderWin::logGoesToTheLocalAppDataOfTheHost()
{
    const QString local = knownFolder(FOLDERID_LocalAppData);
    const QString roaming = knownFolder(FOLDERID_RoamingAppData);
    QVERIFY(!local.isEmpty());
    // If both folders were the same, the roaming check at the end could not tell them apart.
    QVERIFY(local != roaming);
    const QString file = local + QStringLiteral("/Acme/Host/korsel_logs/log.txt");
    // The pattern below matches exactly one line, so a file left by an earlier run would spoil the
    // result.
    QVERIFY(!QFile::exists(file));

    LogRecorder::install();
    logMessage(QStringLiteral("first line, \u00fc"));
    LogRecorder::uninstall();

    QFile log(file);
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(file));
    const QByteArray content = log.readAll();
    // Matches the whole file, for example "[12:34:56], [first line, ü]" and a bare line feed. The
    // file was opened without text translation, so a carriage return would fail here, and so would
    // the ü in an encoding other than UTF-8.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\], \\[first line, \u00fc\\]\n$"))
                 .match(QString::fromUtf8(content))
                 .hasMatch(),
             content.constData());
    QCOMPARE(LogRecorder::lines(), QStringList{QStringLiteral("first line, \u00fc")});
    QVERIFY(!QFileInfo::exists(roaming + QStringLiteral("/Acme")));
}

QTEST_GUILESS_MAIN(tst_LogFolderWin)
#include "tst_logfolder_win.moc"
