#include "account/tumostore.h"
#include "account/tumostore_ini.h"
#include "accountprobe.h"
#include "logrecorder.h"
#include "platform/tokenprotection_linux_p.h"
#include "sessionrace.h"
#include "storechecks.h"
#include "syncrecorder.h"
#include "testenvironment.h"
#include "tumouser.h"

#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QList<QByteArray> filesBelow(const QString& folder)
{
    QList<QByteArray> contents;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        contents << TestEnvironment::readFile(it.next());
    return contents;
}

// The racing tests take a few seconds; TUMO_TEST_SOAK=N runs N times as many rounds, for a soak.
int soaked(int rounds)
{
    return rounds * qMax(1, qEnvironmentVariableIntValue("TUMO_TEST_SOAK"));
}

std::unique_ptr<QProcess> started(const QString& program, const QStringList& arguments,
                                  QProcess::ProcessChannelMode channels = QProcess::ForwardedChannels)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(channels);
    process->start(program, arguments);
    return process;
}

// Waits for every process, polling each in turn so that their states stay current.
bool waitForAll(const std::vector<std::unique_ptr<QProcess>>& processes, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (const auto& process : processes) {
        const int left = int(qMax<qint64>(1, timeoutMs - timer.elapsed()));
        if (process->state() != QProcess::NotRunning && !process->waitForFinished(left))
            return false;
    }
    return true;
}

// What a writer in "many" mode said it was refused: the store held by the others for longer than a
// write waits (a loaded machine). Its caller was told, unlike a value the store lost.
// Another program's replacement of the store, renamed over it as QSettings renames: from changed to
// to, of the same length, and the file's times kept, so that QSettings can tell it only by reading.
bool replaceKeepingSizeAndTime(const QString& file, const QByteArray& from, const QByteArray& to)
{
    QByteArray text = TestEnvironment::readFile(file);
    struct stat old
    {
    };
    if (from.size() != to.size() || !text.contains(from) ||
        ::stat(QFile::encodeName(file).constData(), &old) != 0)
        return false;
    text.replace(from, to);
    const QByteArray other = QFile::encodeName(file + QStringLiteral(".other"));
    QFile replacement(QString::fromLocal8Bit(other));
    if (!replacement.open(QIODevice::WriteOnly) || replacement.write(text) != text.size())
        return false;
    replacement.close();
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    return ::utimensat(AT_FDCWD, other.constData(), times, 0) == 0 &&
           ::rename(other.constData(), QFile::encodeName(file).constData()) == 0;
}

// Plants that replacement once, after the read in progress (TumoStore::IniFile::Testing::setAfterRead).
struct ReplacementDuringRead
{
    QString file;
    bool pending = false;
    bool done = false;
};
ReplacementDuringRead g_replacement;

void replaceDuringRead(const QString& file)
{
    if (g_replacement.pending && file == g_replacement.file) {
        g_replacement.pending = false;
        g_replacement.done = replaceKeepingSizeAndTime(file, "k=a0001", "k=b0001");
    }
}

// The first line a writer prints (what it has done before the test goes on); empty when none came.
QByteArray firstLine(QProcess& writer)
{
    return writer.waitForReadyRead(10000) ? writer.readLine().trimmed() : QByteArray();
}

QSet<QString> refusedKeys(const QByteArray& output)
{
    QSet<QString> refused;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("refused "))
            refused.insert(QString::fromUtf8(line.mid(8).trimmed()));
    }
    return refused;
}

// Empty when every value GROUP/<i> = i written and not refused is in the store, and each group got
// at least one write through; else what went missing.
QString missingValues(const QString& file, const QStringList& groups, int count, const QSet<QString>& refused)
{
    QSettings store(file, QSettings::IniFormat);
    QStringList lost;
    QStringList shutOut;
    for (const QString& group : groups) {
        int through = 0;
        for (int i = 1; i <= count; ++i) {
            const QString key = QStringLiteral("%1/%2").arg(group).arg(i);
            if (refused.contains(key))
                continue;
            ++through;
            if (store.value(key).toInt() != i)
                lost << key;
        }
        if (through == 0)
            shutOut << group;
    }
    if (!refused.isEmpty())
        qInfo("%d of %d writes refused", int(refused.size()), int(groups.size() * count));
    if (!shutOut.isEmpty())
        return QStringLiteral("every write refused: %1").arg(shutOut.join(QLatin1Char(' ')));
    if (lost.isEmpty())
        return QString();
    return QStringLiteral("%1 of %2 lost: %3")
        .arg(lost.size())
        .arg(groups.size() * count - refused.size())
        .arg(lost.mid(0, 10).join(QLatin1Char(' ')));
}

// Keys in the order the store's rewrite writes them: the root's, then each group's, each sorted.
QStringList rewriteOrder(QStringList keys)
{
    std::sort(keys.begin(), keys.end());
    QMap<QString, QStringList> groups;
    for (const QString& key : qAsConst(keys)) {
        const int slash = key.indexOf(QLatin1Char('/'));
        groups[slash < 0 ? QString() : key.left(slash)] << key;
    }
    QStringList ordered;
    for (const QStringList& group : qAsConst(groups))
        ordered << group;
    return ordered;
}

} // namespace

class tst_TumoStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void firstRunCreatesInstallationId();
    void otherStorePathGivesOtherIdentity_data();
    void otherStorePathGivesOtherIdentity();
    void keyPathStaysInsideConfigFolder();
    void largeTidSurvivesRestart();
    void tokenIsNeverStoredInTheClear();
    void plainStringTokenIsReadAndReprotected();
    void tamperedTokenReadsAsNoToken();
    void storeIsPrivateToTheUser();
    void hostValuesLiveAtTheRoot();
    void expireLivesInTheUsersGroup();
    void sessionIsWrittenWhole();
    void sameAccountsSignedInAgainStayWhole();
    void liveLockFileIsNeverTaken();
    void writersThroughQSettingsLoseNothing();
    void sameSizeRewriteIsSeen();
    void replacementLikeTheFileReadIsNotWrittenOver_data();
    void replacementLikeTheFileReadIsNotWrittenOver();
    void replacementDuringReadIsSeen();
    void oversizedStoreIsSalvaged_data();
    void oversizedStoreIsSalvaged();
    void fullStoreStillTakesTheSession();
    void filesBesideTheStoreAreKept_data();
    void filesBesideTheStoreAreKept();
    void lostTokenKeyIsLogged();
    void tokenWithoutAnyKeyIsNotStored();
    void killedWriteLeavesBothOrNeither();
    void abandonedLockHoldsNoWrite();
    void lockFilesInTurnAreNotAbandoned();
    void changedValuesAreSyncedOnce_data();
    void changedValuesAreSyncedOnce();
    void rewriteIsWhatQSettingsWrites_data();
    void rewriteIsWhatQSettingsWrites();
    void settingsLockKeepsQSettingsOut();

private:
    std::unique_ptr<TestEnvironment> m_env;
};

void tst_TumoStore::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
}

void tst_TumoStore::cleanup()
{
    TumoUser::setLInfoSavePath(QString());
}

void tst_TumoStore::firstRunCreatesInstallationId()
{
    QString id;
    {
        AccountProbe<> first;
        id = first.installationId();
    }
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch(), qPrintable(id));
    QVERIFY(QFile::exists(m_env->defaultStoreFile()));
    AccountProbe<> second;
    QCOMPARE(second.installationId(), id);
}

void tst_TumoStore::otherStorePathGivesOtherIdentity_data()
{
    QTest::addColumn<QString>("storePath");
    QTest::addColumn<QString>("expectedFile"); // @CONFIG@: the per-user configuration folder
    QTest::newRow("registry key") << "HKEY_CURRENT_USER\\Software\\Acme\\Host"
                                  << "@CONFIG@/tumouser/HKEY_CURRENT_USER/Software/Acme/Host.ini";
    QTest::newRow("absolute file") << "@HOME@/stores/host.ini"
                                   << "@HOME@/stores/host.ini";
    // As on Windows, where only a path ending ".ini" is a file.
    QTest::newRow("relative INI file") << "stores/Host.INI"
                                       << "@CONFIG@/tumouser/stores/Host.INI";
}

void tst_TumoStore::otherStorePathGivesOtherIdentity()
{
    QFETCH(QString, storePath);
    QFETCH(QString, expectedFile);
    storePath.replace(QLatin1String("@HOME@"), m_env->home());
    expectedFile.replace(QLatin1String("@HOME@"), m_env->home());
    expectedFile.replace(QLatin1String("@CONFIG@"),
                         QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));

    std::unique_ptr<AccountProbe<>> other;
    checkOtherStoreIsAnotherInstallation(storePath, other);
    if (QTest::currentTestFailed())
        return;
    const QString file = TumoStore::settingsFile(storePath);
    QCOMPARE(file, expectedFile);
    QVERIFY(TestEnvironment::readFile(file).contains(other->installationId().toLatin1()));
}

void tst_TumoStore::keyPathStaysInsideConfigFolder()
{
    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString file =
        TumoStore::settingsFile(QStringLiteral("HKEY_CURRENT_USER\\..\\..\\..\\..\\etc\\evil"));
    QVERIFY2(QDir::cleanPath(file).startsWith(root + QStringLiteral("/tumouser/")), qPrintable(file));
}

void tst_TumoStore::largeTidSurvivesRestart()
{
    const qint64 tid = Q_INT64_C(2147483648) * 3 + 1;
    {
        AccountProbe<> account;
        account.setSession(tid, kToken);
    }
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, tid);
    QCOMPARE(restarted.m_strToken, kToken);
}

void tst_TumoStore::tokenIsNeverStoredInTheClear()
{
    LogRecorder::install();
    {
        AccountProbe<> account;
        account.setSession(12, kToken);
    }
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_strToken, kToken);
    restarted.testLogin(); // logs the session line, without the token

    QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
    QCOMPARE(raw.value(QStringLiteral("token")).userType(), int(QMetaType::QByteArray));
    QList<QByteArray> files = filesBelow(m_env->home());
    QVERIFY(!files.isEmpty());
    for (const QByteArray& content : qAsConst(files))
        QVERIFY(!content.contains(kToken.toUtf8()));
    for (const QString& line : LogRecorder::lines())
        QVERIFY2(!line.contains(kToken), qPrintable(line));
    LogRecorder::uninstall();
}

void tst_TumoStore::plainStringTokenIsReadAndReprotected()
{
    {
        QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
        raw.setValue(QStringLiteral("tid"), 9);
        raw.setValue(QStringLiteral("token"), QStringLiteral("plain-old-token"));
    }
    AccountProbe<> account;
    QCOMPARE(account.m_nTid, 9);
    QCOMPARE(account.m_strToken, QStringLiteral("plain-old-token"));
    account.saveSession();
    QVERIFY(!TestEnvironment::readFile(m_env->defaultStoreFile()).contains("plain-old-token"));
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_strToken, QStringLiteral("plain-old-token"));
}

void tst_TumoStore::tamperedTokenReadsAsNoToken()
{
    checkTamperedTokenReadsAsNoToken(m_env->defaultStoreFile(), QSettings::IniFormat);
}

void tst_TumoStore::storeIsPrivateToTheUser()
{
    TumoUser::setLInfoSavePath(QStringLiteral("HKEY_CURRENT_USER\\Software\\Private\\Check"));
    AccountProbe<> account;
    account.setSession(5, kToken);
    const QString file =
        TumoStore::settingsFile(QStringLiteral("HKEY_CURRENT_USER\\Software\\Private\\Check"));
    QCOMPARE(unixMode(file), 0600);
    QCOMPARE(unixMode(QFileInfo(file).absolutePath()), 0700);
    // Later saves go through QSettings' atomic rewrite: the mode must survive them.
    account.setSession(6, kToken);
    QCOMPARE(unixMode(file), 0600);
}

void tst_TumoStore::hostValuesLiveAtTheRoot()
{
    TumoUser user(Tumo::LT_Account);
    QCOMPARE(user.valueUnderGuid(QStringLiteral("never"), QStringLiteral("fallback")).toString(),
             QStringLiteral("fallback"));
    user.setValueUnderGuid(QStringLiteral("theme"), QStringLiteral("dark"));
    TumoUser other(Tumo::LT_Phone);
    QCOMPARE(other.valueUnderGuid(QStringLiteral("theme"), QVariant()).toString(), QStringLiteral("dark"));
}

void tst_TumoStore::expireLivesInTheUsersGroup()
{
    AccountProbe<> account;
    account.setSession(31, kToken);
    account.m_userInfo.nExpire = Q_INT64_C(4102444800);
    account.saveExpire();
    QCOMPARE(account.storedExpire(), Q_INT64_C(4102444800));
    QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
    QCOMPARE(raw.value(QStringLiteral("31/expire")).toLongLong(), Q_INT64_C(4102444800));
    account.m_nTid = 32;
    QCOMPARE(account.storedExpire(), 0);
}

void tst_TumoStore::sessionIsWrittenWhole()
{
    // Another host of the same user signs in over and over; every session read meanwhile is whole:
    // the token of one account never stands beside the t_id of another.
    const qint64 base = 700000;
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(QStringLiteral(TUMO_SESSION_WRITER), {QStringLiteral("300"), QString::number(base)});
    QVERIFY(writer.waitForStarted());
    int whole = 0;
    QStringList torn;
    while (writer.state() != QProcess::NotRunning) {
        QSettings store(m_env->defaultStoreFile(), QSettings::IniFormat);
        const qint64 tid = store.value(QStringLiteral("tid")).toLongLong();
        const QString token = TumoStore::tokenFromStored(store.value(QStringLiteral("token")));
        if (tid >= base) {
            if (token == QStringLiteral("tok-%1").arg(tid))
                ++whole;
            else
                torn << QStringLiteral("%1/%2").arg(tid).arg(token);
        }
        writer.waitForFinished(1);
    }
    QCOMPARE(writer.exitCode(), 0);
    QVERIFY2(torn.isEmpty(), qPrintable(torn.mid(0, 5).join(QLatin1Char(' '))));
    QVERIFY(whole > 0);
    AccountProbe<> after;
    QCOMPARE(after.m_nTid, base + 299);
    QCOMPARE(after.m_strToken, QStringLiteral("tok-%1").arg(base + 299));
}

void tst_TumoStore::sameAccountsSignedInAgainStayWhole()
{
    // Three hosts of the user, each signing its account in again and again with a new token: the
    // t_id a host writes is often the one stored already while its token is not. Every session read
    // meanwhile, and the one left at the end, holds a token of its own t_id. The host's values make
    // each look at the store take a while, as in a store long in use.
    {
        QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
        for (int i = 0; i < 1000; ++i)
            raw.setValue(QStringLiteral("host-%1").arg(i), QStringLiteral("value of the host %1").arg(i));
    }
    const QStringList tids{QStringLiteral("810001"), QStringLiteral("810002"), QStringLiteral("810003")};
    const SessionRace race = raceSessionWriters(QStringLiteral(TUMO_SESSION_WRITER), tids, soaked(400));
    QVERIFY2(race.writerFault.isEmpty(), qPrintable(race.writerFault));
    QVERIFY2(race.mixed.isEmpty(), qPrintable(describe(race)));
    QVERIFY(race.whole > 0);
    AccountProbe<> after;
    QVERIFY(tids.contains(QString::number(after.m_nTid)));
    const QString token = after.m_strToken.toString();
    QVERIFY2(token.startsWith(QStringLiteral("tok-%1-").arg(after.m_nTid)), qPrintable(token));
}

void tst_TumoStore::liveLockFileIsNeverTaken()
{
    // A program of another kind takes QSettings' lock file of the store, and is put aside between
    // creating the file and holding it, while three hosts write values of their own, one write
    // each: the lock stays its holder's, and every value written is in the store at the end.
    const QString file = m_env->home() + QStringLiteral("/racing/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    auto taker = started(QStringLiteral(TUMO_STORE_WRITER),
                         {QStringLiteral("take"), file, QStringLiteral("300"), QStringLiteral("300")},
                         QProcess::SeparateChannels);
    QCOMPARE(firstLine(*taker), QByteArray("created"));
    const int count = soaked(100);
    const QStringList groups{QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")};
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const QString& group : groups) {
        writers.push_back(started(QStringLiteral(TUMO_STORE_WRITER),
                                  {QStringLiteral("many"), file, group, QString::number(count)},
                                  QProcess::MergedChannels));
        QVERIFY(writers.back()->waitForStarted());
    }
    QVERIFY(waitForAll(writers, 60000));
    QVERIFY(taker->waitForFinished(10000));
    QCOMPARE(taker->exitCode(), 0); // 3: its lock file was removed while it held it
    QSet<QString> refused;
    for (const auto& writer : writers) {
        const QByteArray output = writer->readAll();
        QCOMPARE(writer->exitCode(), 0);
        // What Qt says when its lock file is taken from it.
        QVERIFY2(!output.contains("setNativeLocks") && !output.contains("Could not remove"),
                 output.constData());
        refused.unite(refusedKeys(output));
    }
    const QString missing = missingValues(file, groups, count, refused);
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
}

void tst_TumoStore::writersThroughQSettingsLoseNothing()
{
    // Two hosts write values of their own through the library, which rewrites the whole file, while
    // a program of another kind writes the same file through QSettings alone, one value at a time:
    // each waits for the other's lock file, and every value written is in the store at the end.
    const QString file = m_env->home() + QStringLiteral("/mixed/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    const int count = soaked(150);
    // The QSettings writer reads the file before the others start: QSettings reads it, unlocked,
    // before it takes the time it compares, so a rewrite renamed in during that first read would go
    // unseen by its first write. That is Qt's race, which no other writer can mend.
    const QList<QPair<QString, QString>> writers{{QStringLiteral("qsettings"), QStringLiteral("q1")},
                                                 {QStringLiteral("many"), QStringLiteral("p1")},
                                                 {QStringLiteral("many"), QStringLiteral("p2")}};
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const auto& writer : writers) {
        processes.push_back(started(QStringLiteral(TUMO_STORE_WRITER),
                                    {writer.first, file, writer.second, QString::number(count)},
                                    QProcess::ForwardedErrorChannel));
        QVERIFY(processes.back()->waitForStarted());
        if (writer.first == QLatin1String("qsettings")) {
            QCOMPARE(firstLine(*processes.back()), QByteArray("ready"));
        }
    }
    QVERIFY(waitForAll(processes, 60000));
    QSet<QString> refused;
    QStringList groups;
    for (const auto& process : processes) {
        QCOMPARE(process->exitCode(), 0);
        refused.unite(refusedKeys(process->readAllStandardOutput()));
    }
    for (const auto& writer : writers)
        groups << writer.second;
    const QString missing = missingValues(file, groups, count, refused);
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
}

void tst_TumoStore::sameSizeRewriteIsSeen()
{
    // Another host rewrites a value with one of the same size right after this process wrote it:
    // QSettings compares only the file's size and time (to the millisecond), and the rewrite is
    // seen all the same.
    const QString file = m_env->home() + QStringLiteral("/samesize/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    QStringList missed;
    for (int round = 0; round < soaked(20); ++round) {
        const QString ours = QStringLiteral("a%1").arg(round, 4, 10, QLatin1Char('0'));
        const QString theirs = QStringLiteral("b%1").arg(round, 4, 10, QLatin1Char('0'));
        auto other =
            started(QStringLiteral(TUMO_STORE_WRITER),
                    {QStringLiteral("await"), file, QStringLiteral("k"), theirs}, QProcess::SeparateChannels);
        QCOMPARE(firstLine(*other), QByteArray("ready"));
        QVERIFY(TumoStore::write(file, {{QStringLiteral("k"), ours}}) > 0);
        other->write("\n");
        QVERIFY(other->waitForFinished(10000));
        QCOMPARE(other->readAll().trimmed(), QByteArray("written"));
        if (TumoStore::value(file, QStringLiteral("k")).toString() != theirs)
            missed << theirs;
    }
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(QLatin1Char(' '))));
}

void tst_TumoStore::replacementLikeTheFileReadIsNotWrittenOver_data()
{
    QTest::addColumn<QVariant>("written");
    QTest::newRow("rewrite") << QVariant(1);
    QTest::newRow("qsettings") << QVariant(QDate(2026, 12, 25)); // a kind only QSettings writes
}

void tst_TumoStore::replacementLikeTheFileReadIsNotWrittenOver()
{
    // Another program replaced the file with one of the same size and time as the one this process
    // read last (or renamed it in while QSettings read that one, which leaves QSettings the new
    // file's size and time): the next write reads the file again all the same, and keeps its value.
    QFETCH(QVariant, written);
    const QString file =
        m_env->home() + QStringLiteral("/lookalike-%1/store.ini").arg(QTest::currentDataTag());
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    QVERIFY(TumoStore::write(file, {{QStringLiteral("k"), QStringLiteral("a0001")}}) > 0);
    QCOMPARE(TumoStore::value(file, QStringLiteral("k")).toString(), QStringLiteral("a0001"));
    QVERIFY(replaceKeepingSizeAndTime(file, "k=a0001", "k=b0001"));
    QVERIFY(TumoStore::write(file, {{QStringLiteral("mine"), written}}) > 0);
    const QByteArray text = TestEnvironment::readFile(file);
    QVERIFY2(text.contains("k=b0001"), text.constData());
    QCOMPARE(TumoStore::value(file, QStringLiteral("k")).toString(), QStringLiteral("b0001"));
    QCOMPARE(TumoStore::value(file, QStringLiteral("mine")), written);
}

void tst_TumoStore::replacementDuringReadIsSeen()
{
    // A file renamed over the store while QSettings read it: QSettings keeps the values it read
    // with the size and time it finds after, here the same as before. The read is taken again.
    const QString file = m_env->home() + QStringLiteral("/duringread/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    QVERIFY(TumoStore::write(file, {{QStringLiteral("k"), QStringLiteral("a0001")}}) > 0);
    QCOMPARE(TumoStore::value(file, QStringLiteral("k")).toString(), QStringLiteral("a0001"));
    g_replacement = {file, true, false};
    TumoStore::IniFile::Testing::setAfterRead(replaceDuringRead);
    const auto restore = qScopeGuard([] { TumoStore::IniFile::Testing::setAfterRead(nullptr); });
    const QString read = TumoStore::value(file, QStringLiteral("k")).toString();
    QVERIFY(g_replacement.done);
    QCOMPARE(read, QStringLiteral("b0001"));
    QCOMPARE(TumoStore::value(file, QStringLiteral("k")).toString(), QStringLiteral("b0001"));
}

void tst_TumoStore::oversizedStoreIsSalvaged_data()
{
    // What makes the file too large, at the root and in the account's group.
    QTest::addColumn<QByteArray>("atRoot");
    QTest::addColumn<QByteArray>("inGroup");
    QTest::newRow("planted padding") << "padding=" + QByteArray(17 * 1024 * 1024, 'x') + "\n" << QByteArray();
    // What an older version kept of a 4 MiB profile of non-ASCII text: four characters a byte.
    QByteArray escaped;
    for (int i = 0; i < 2 * 1024 * 1024 + 100; ++i)
        escaped += "\\xc3\\xa9";
    QTest::newRow("profile kept by an older version")
        << QByteArray() << "userinfo=@ByteArray(" + escaped + ")\n";
}

void tst_TumoStore::oversizedStoreIsSalvaged()
{
    QFETCH(QByteArray, atRoot);
    QFETCH(QByteArray, inGroup);
    const QString path =
        m_env->home() + QStringLiteral("/oversized-%1/store.ini").arg(QTest::currentDataTag());
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    auto writeStore = [&] {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\ntheme=dark\ntid=5\ntoken=plain-old-token\nuserid=" + id.toLatin1() + "\n" +
                   atRoot + "\n[5]\nexpire=4102444800\n" + inGroup);
        QVERIFY(file.size() > 16 * 1024 * 1024);
    };
    auto asideCopies = [&path] {
        const QFileInfo info(path);
        return info.dir().entryInfoList({info.fileName() + QStringLiteral(".oversized*")}, QDir::Files,
                                        QDir::Name);
    };
    writeStore();
    const qint64 planted = QFileInfo(path).size();
    LogRecorder::install();
    LogRecorder::clear();
    TumoUser::setLInfoSavePath(path);
    {
        AccountProbe<> account;
        // The session, the ids and the host's values carry over; only the bulk is left out.
        QCOMPARE(account.m_nTid, 5);
        QCOMPARE(account.m_strToken, QStringLiteral("plain-old-token"));
        QCOMPARE(account.installationId(), id);
        QCOMPARE(account.storedExpire(), Q_INT64_C(4102444800));
        QCOMPARE(account.storeValue(QStringLiteral("theme"), QVariant(), false).toString(),
                 QStringLiteral("dark"));
    }
    QVERIFY2(LogRecorder::mentions(QStringLiteral("was larger than")), LogRecorder::dump());
    QVERIFY(QFileInfo(path).size() < 4096);
    // Kept whole, not deleted: it is the user's data.
    QCOMPARE(asideCopies().size(), 1);
    QCOMPARE(asideCopies().at(0).size(), planted);

    // A second oversized store keeps the first copy.
    const QString first = asideCopies().at(0).filePath();
    writeStore();
    {
        AccountProbe<> again;
        QCOMPARE(again.m_nTid, 5);
        QCOMPARE(again.installationId(), id);
    }
    LogRecorder::uninstall();
    QCOMPARE(asideCopies().size(), 2);
    QVERIFY(QFileInfo::exists(first));
    QCOMPARE(QFileInfo(first).size(), planted);
}

void tst_TumoStore::fullStoreStillTakesTheSession()
{
    // A host fills the store with values of its own: the write that would take it past its limit
    // is refused (and logged), the file never grows past what the library reads, and the next
    // sign-in still goes in, beside every value written before.
    const QString path = m_env->home() + QStringLiteral("/full/store.ini");
    TumoUser::setLInfoSavePath(path);
    LogRecorder::install();
    LogRecorder::clear();
    AccountProbe<> account;
    account.setSession(40, kToken);
    const QString id = account.installationId();
    const QByteArray chunk(1024 * 1024 - 64, 'v');
    int written = 0;
    for (; written < 20 && !LogRecorder::mentions(QStringLiteral("refused")); ++written)
        account.setStoreValue(QStringLiteral("host-%1").arg(written), chunk, false);
    QVERIFY2(LogRecorder::mentions(QStringLiteral("would take it past")), LogRecorder::dump());
    QVERIFY(QFileInfo(path).size() <= 16 * 1024 * 1024);
    account.setSession(41, QStringLiteral("another-token"));
    account.m_userInfo.nExpire = Q_INT64_C(4102444800);
    account.saveExpire();
    LogRecorder::uninstall();

    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 41);
    QCOMPARE(restarted.m_strToken, QStringLiteral("another-token"));
    QCOMPARE(restarted.installationId(), id);
    QCOMPARE(restarted.storedExpire(), Q_INT64_C(4102444800));
    // Every value but the refused one, which is the last tried.
    QVERIFY(written >= 14);
    for (int i = 0; i < written - 1; ++i)
        QCOMPARE(restarted.storeValue(QStringLiteral("host-%1").arg(i), QVariant(), false).toByteArray(),
                 chunk);
    QVERIFY(!restarted.storeValue(QStringLiteral("host-%1").arg(written - 1), QVariant(), false).isValid());
}

void tst_TumoStore::filesBesideTheStoreAreKept_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("noted"); // named like a rewrite QSettings leaves behind: logged
    QTest::newRow("backup") << ".backup" << true;
    QTest::newRow("old copy") << ".old123" << false;
    QTest::newRow("rewrite of a killed process") << ".AbCdEf" << true;
    QTest::newRow("notes") << ".notes" << false;
}

void tst_TumoStore::filesBesideTheStoreAreKept()
{
    // Files beside the store, an hour old: none of them is the library's to remove, also one named
    // as QSettings names its rewrites (a host's file may look the same).
    QFETCH(QString, suffix);
    QFETCH(bool, noted);
    const QString path = m_env->home() + QStringLiteral("/beside%1/store.ini").arg(suffix);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString beside = path + suffix;
    {
        QFile f(beside);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[General]\ntid=1\n");
    }
    {
        QFile f(beside);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(
            f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    LogRecorder::install();
    LogRecorder::clear();
    TumoUser::setLInfoSavePath(path);
    AccountProbe<> account;
    account.setSession(3, kToken);
    LogRecorder::uninstall();
    QCOMPARE(TestEnvironment::readFile(beside), QByteArray("[General]\ntid=1\n"));
    QCOMPARE(LogRecorder::mentions(QFileInfo(beside).fileName()), noted);
}

void tst_TumoStore::lostTokenKeyIsLogged()
{
    // A token sealed under the Secret Service key while that key cannot be had (a locked keyring).
    QByteArray blob("TUP\x01\x01", 5);
    blob += QByteArray(24 + 16 + 8, '\x5a');
    {
        QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
        raw.setValue(QStringLiteral("tid"), 61);
        raw.setValue(QStringLiteral("token"), blob);
    }
    TumoPlatform::Testing::setKeyringEnabled(false);
    TumoPlatform::Testing::forgetCachedKeys();
    LogRecorder::install();
    LogRecorder::clear();
    AccountProbe<> account;
    QVERIFY(account.m_strToken.isEmpty());
    QVERIFY2(LogRecorder::mentions(QStringLiteral("sealed under the Secret Service key")),
             LogRecorder::dump());

    // The next sign-in falls back to the key file, and says so.
    LogRecorder::clear();
    account.setSession(62, kToken);
    LogRecorder::uninstall();
    TumoPlatform::Testing::setKeyringEnabled(true);
    TumoPlatform::Testing::forgetCachedKeys();
    QVERIFY2(LogRecorder::mentions(QStringLiteral("sealed with the key file")), LogRecorder::dump());
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_strToken, kToken);
}

void tst_TumoStore::tokenWithoutAnyKeyIsNotStored()
{
    // No keyring, and a file where the key folder should be: nothing can seal the token.
    const QString folder = m_env->keyFolder();
    const QString aside = folder + QStringLiteral(".aside");
    QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
    QVERIFY(!QFileInfo::exists(folder) || QDir().rename(folder, aside));
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TumoPlatform::Testing::setKeyringEnabled(false);
    TumoPlatform::Testing::forgetCachedKeys();
    const auto restore = qScopeGuard([&] {
        LogRecorder::uninstall();
        TumoPlatform::Testing::setKeyringEnabled(true);
        TumoPlatform::Testing::forgetCachedKeys();
        QFile::remove(folder);
        if (QFileInfo::exists(aside))
            QDir().rename(aside, folder);
    });
    LogRecorder::install();
    LogRecorder::clear();

    AccountProbe<> account;
    account.setSession(73, kToken);
    QCOMPARE(account.m_strToken, kToken); // for this run only
    QVERIFY2(LogRecorder::contains(
                 QStringLiteral("token could not be protected; the session is kept for this run only")),
             LogRecorder::dump());
    const QList<QByteArray> files = filesBelow(m_env->home());
    QVERIFY(!files.isEmpty());
    for (const QByteArray& content : files)
        QVERIFY(!content.contains(kToken.toUtf8()));
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 73);
    QVERIFY(restarted.m_strToken.isEmpty());
}

void tst_TumoStore::killedWriteLeavesBothOrNeither()
{
    // Another host dies while it writes the two values of a reply: the store holds both values of
    // one reply, never one of each, and never less than what it had said was written.
    const QString file = m_env->home() + QStringLiteral("/killed/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    QRandomGenerator random(14);
    for (int round = 0; round < 12; ++round) {
        QProcess writer;
        writer.setReadChannel(QProcess::StandardOutput);
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(TUMO_STORE_WRITER), {QStringLiteral("pairs"), file, QStringLiteral("7")});
        QVERIFY(writer.waitForStarted());
        const int killAfter = 1 + int(random.bounded(30));
        qlonglong written = 0;
        auto readReports = [&writer, &written] {
            while (writer.canReadLine())
                written = qMax(written, writer.readLine().trimmed().toLongLong());
        };
        while (written < killAfter) {
            QVERIFY2(writer.waitForReadyRead(10000), "the writer reports nothing");
            readReports();
        }
        // At any point of the write under way, not just at its start.
        QThread::usleep(random.bounded(4000));
        writer.kill();
        QVERIFY(writer.waitForFinished(10000));
        readReports();

        QSettings store(file, QSettings::IniFormat);
        const qlonglong expire = store.value(QStringLiteral("7/expire")).toLongLong();
        QCOMPARE(store.value(QStringLiteral("7/userinfo")).toString(),
                 QStringLiteral("reply-%1").arg(expire));
        // The one after the last report may have landed before the kill.
        QVERIFY2(expire == written || expire == written + 1,
                 qPrintable(QStringLiteral("stored %1, reported %2").arg(expire).arg(written)));
    }
}

void tst_TumoStore::abandonedLockHoldsNoWrite()
{
    // A host killed while it took the lock leaves it empty; the next write removes it rather than
    // wait for it to turn 30 s old, and says so.
    const QString file = m_env->home() + QStringLiteral("/abandoned/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    {
        QFile lock(file + QStringLiteral(".lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
    }
    auto writer = started(QStringLiteral(TUMO_STORE_WRITER),
                          {QStringLiteral("set"), file, QStringLiteral("theme"), QStringLiteral("light")},
                          QProcess::MergedChannels);
    QVERIFY(writer->waitForFinished(15000));
    QCOMPARE(writer->exitCode(), 0);
    const QByteArray output = writer->readAll();
    QVERIFY2(output.contains("removed the lock file"), output.constData());
    QSettings store(file, QSettings::IniFormat);
    QCOMPARE(store.value(QStringLiteral("theme")).toString(), QStringLiteral("light"));
    QVERIFY(!QFile::exists(file + QStringLiteral(".lock")));
}

void tst_TumoStore::lockFilesInTurnAreNotAbandoned()
{
    // Empty lock files follow one another at the name for longer than one left empty by a killed
    // host may stand, each for less: none of them is taken for abandoned, and the write goes in
    // once they are gone.
    const QString file = m_env->home() + QStringLiteral("/turns/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    auto turns = started(QStringLiteral(TUMO_STORE_WRITER),
                         {QStringLiteral("turns"), file, QStringLiteral("100"), QStringLiteral("30")},
                         QProcess::SeparateChannels);
    QCOMPARE(firstLine(*turns), QByteArray("turning"));
    QVERIFY(TumoStore::write(file, {{QStringLiteral("theme"), QStringLiteral("light")}}) > 0);
    QVERIFY(turns->waitForFinished(10000));
    QCOMPARE(turns->exitCode(), 0); // 3: one of them was removed
    QSettings store(file, QSettings::IniFormat);
    QCOMPARE(store.value(QStringLiteral("theme")).toString(), QStringLiteral("light"));
}

void tst_TumoStore::changedValuesAreSyncedOnce_data()
{
    QTest::addColumn<TumoStore::Values>("stored");
    QTest::addColumn<TumoStore::Values>("written");
    QTest::addColumn<int>("expected"); // what write returns
    const TumoStore::Values earlier{{QStringLiteral("tid"), 7},
                                    {QStringLiteral("theme"), QStringLiteral("dark")},
                                    {QStringLiteral("7/userinfo"), QStringLiteral("reply-1")},
                                    {QStringLiteral("7/expire"), 1}};
    QTest::newRow("first values of an empty store")
        << TumoStore::Values() << TumoStore::Values{{QStringLiteral("userid"), QStringLiteral("abc")}} << 1;
    QTest::newRow("changed reply") << earlier
                                   << TumoStore::Values{{QStringLiteral("7/userinfo"),
                                                         QStringLiteral("reply-2")},
                                                        {QStringLiteral("7/expire"), 2}}
                                   << 2;
    QTest::newRow("one value of the reply changed")
        << earlier
        << TumoStore::Values{{QStringLiteral("7/userinfo"), QStringLiteral("reply-1")},
                             {QStringLiteral("7/expire"), 3}}
        << 2;
    QTest::newRow("reply unchanged") << earlier
                                     << TumoStore::Values{{QStringLiteral("7/userinfo"),
                                                           QStringLiteral("reply-1")},
                                                          {QStringLiteral("7/expire"), 1}}
                                     << 0;
}

void tst_TumoStore::changedValuesAreSyncedOnce()
{
    // A write that changes the store syncs the new file's data once and, after renaming it over the
    // store, the folder, so that the rename is on disk too; nothing else (no lock file). One that
    // changes nothing syncs nothing.
    QFETCH(TumoStore::Values, stored);
    QFETCH(TumoStore::Values, written);
    QFETCH(int, expected);
    static int round = 0;
    const QString file = m_env->home() + QStringLiteral("/synced-%1/store.ini").arg(++round);
    const QString folder = QFileInfo(file).absolutePath();
    QVERIFY(QDir().mkpath(folder));
    if (!stored.isEmpty())
        QVERIFY(TumoStore::write(file, stored) > 0);

    SyncRecorder::start(file);
    QCOMPARE(TumoStore::write(file, written), expected);
    const QVector<SyncRecorder::Sync> syncs = SyncRecorder::stop();

    for (const auto& value : qAsConst(written))
        QCOMPARE(TumoStore::value(file, value.first).toString(), value.second.toString());
    if (expected == 0) {
        QCOMPARE(syncs.size(), 0);
        return;
    }
    QCOMPARE(syncs.size(), 2);
    const auto store = SyncRecorder::fileId(file);
    QVERIFY(syncs[0].dataOnly);
    QVERIFY(!syncs[0].folder);
    QCOMPARE(syncs[0].device, store.first);
    QCOMPARE(syncs[0].inode, store.second); // the new store file, before it is renamed
    QVERIFY(syncs[0].watchedInode != store.second);
    QVERIFY(syncs[1].folder);
    QCOMPARE(qMakePair(syncs[1].device, syncs[1].inode), SyncRecorder::fileId(folder));
    QCOMPARE(syncs[1].watchedInode, store.second); // after the rename
}

void tst_TumoStore::rewriteIsWhatQSettingsWrites_data()
{
    // The library writes the store itself (one sync less than QSettings); what it writes is what
    // QSettings would write, byte for byte. Values of other kinds go through QSettings.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("ours"); // written by the library's rewrite (one data sync)
    QByteArray allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes += char(i);
    const QString withNull = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    QTest::newRow("text") << "theme" << QVariant(QStringLiteral("dark")) << true;
    QTest::newRow("empty text") << "theme" << QVariant(QString()) << true;
    QTest::newRow("spaces at the ends") << "theme" << QVariant(QStringLiteral(" a b ")) << true;
    QTest::newRow("separators") << "theme" << QVariant(QStringLiteral("a;b,c=d")) << true;
    QTest::newRow("quotes and backslashes")
        << "theme" << QVariant(QStringLiteral("say \"hi\" \\ there")) << true;
    QTest::newRow("control characters") << "theme"
                                        << QVariant(QStringLiteral("1\n2\t3\r4\a5\b6\f7\v8\x01"
                                                                   "9\x7f"))
                                        << true;
    QTest::newRow("non-ASCII text") << "3/userinfo"
                                    << QVariant(QStringLiteral("Li Wei \u5317\u4eac caf\u00e9")) << true;
    QTest::newRow("hex digits after an escape") << "theme" << QVariant(QStringLiteral("\u00e91fG")) << true;
    QTest::newRow("beyond the basic plane") << "theme"
                                            << QVariant(QString::fromUtf8("\xf0\x9f\x98\x80"
                                                                          "a"))
                                            << true;
    QTest::newRow("null character") << "theme" << QVariant(withNull) << true;
    QTest::newRow("starts with @") << "theme" << QVariant(QStringLiteral("@ByteArray(x)")) << true;
    QTest::newRow("bytes") << "token" << QVariant(allBytes) << true;
    QTest::newRow("empty bytes") << "token" << QVariant(QByteArray()) << true;
    QTest::newRow("large integer") << "3/expire" << QVariant(Q_INT64_C(-9007199254740993)) << true;
    QTest::newRow("unsigned integer") << "tid" << QVariant(Q_UINT64_C(18446744073709551615)) << true;
    QTest::newRow("int") << "tid" << QVariant(-42) << true;
    QTest::newRow("bool") << "flag" << QVariant(true) << true;
    QTest::newRow("double") << "ratio" << QVariant(0.1) << true;
    QTest::newRow("list of text") << "list"
                                  << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b, c"),
                                                          QStringLiteral("@x")})
                                  << true;
    QTest::newRow("empty list") << "list" << QVariant(QStringList()) << true;
    QTest::newRow("list of one") << "list" << QVariant(QStringList{QStringLiteral("only")}) << true;
    QTest::newRow("list of values") << "list"
                                    << QVariant(QVariantList{1, QStringLiteral("two"), QByteArray("3\xff")})
                                    << true;
    QTest::newRow("key with symbols") << "my key%+=" << QVariant(1) << true;
    QTest::newRow("key beyond Latin-1") << "\u043a\u043b\u044e\u0447" << QVariant(1) << true;
    QTest::newRow("nested group") << "a b/c/d" << QVariant(QStringLiteral("deep")) << true;
    QTest::newRow("group named General") << "General/x" << QVariant(1) << true;
    QTest::newRow("group named general") << "general/x" << QVariant(1) << true;
    QTest::newRow("date and time") << "when"
                                   << QVariant(QDateTime(QDate(2026, 12, 25), QTime(13, 0), Qt::UTC))
                                   << false;
    QTest::newRow("rectangle") << "area" << QVariant(QRect(1, 2, 3, 4)) << false;
    QTest::newRow("variant list of one") << "list" << QVariant(QVariantList{1}) << false;
    QTest::newRow("key with a backslash") << "a\\b" << QVariant(1) << false;
}

void tst_TumoStore::rewriteIsWhatQSettingsWrites()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(bool, ours);
    static int round = 0;
    const QString folder = m_env->home() + QStringLiteral("/ini-%1").arg(++round);
    const QString file = folder + QStringLiteral("/store.ini");
    const QString reference = folder + QStringLiteral("/reference.ini");
    QVERIFY(QDir().mkpath(folder));
    // Beside what the store holds already: the root and a group.
    const TumoStore::Values earlier{{QStringLiteral("tid"), 3},
                                    {QStringLiteral("userid"), QStringLiteral("0123abcd")},
                                    {QStringLiteral("3/userinfo"), QStringLiteral("{\"nickname\":\"Wei\"}")},
                                    {QStringLiteral("3/expire"), Q_INT64_C(4102444800)}};
    QVERIFY(TumoStore::write(file, earlier) > 0);
    SyncRecorder::start();
    QCOMPARE(TumoStore::write(file, {{key, value}}), 1);
    int dataSyncs = 0;
    for (const auto& sync : SyncRecorder::stop())
        dataSyncs += sync.dataOnly ? 1 : 0;
    QCOMPARE(dataSyncs == 1, ours);

    QMap<QString, QVariant> whole;
    for (const auto& v : earlier)
        whole.insert(v.first, v.second);
    whole.insert(key, value);
    {
        QSettings qt(reference, QSettings::IniFormat);
        for (const QString& k : rewriteOrder(whole.keys()))
            qt.setValue(k, whole.value(k));
    }
    const QByteArray written = TestEnvironment::readFile(file);
    QCOMPARE(written, TestEnvironment::readFile(reference));
    // And read back in by this process as QSettings reads such a file (a copy: QSettings keeps what
    // it wrote to the reference in memory).
    QVERIFY(QFile::copy(reference, folder + QStringLiteral("/copy.ini")));
    QSettings readBack(folder + QStringLiteral("/copy.ini"), QSettings::IniFormat);
    QCOMPARE(TumoStore::value(file, key), readBack.value(key));

    // What the value counts against the store's limits is what it takes in the file; kinds
    // QSettings writes in a form of its own (a rectangle, a date) are only estimated.
    if (value.userType() == QMetaType::QRect || value.userType() == QMetaType::QDateTime)
        return;
    const QString single = folder + QStringLiteral("/single.ini");
    QSettings(single, QSettings::IniFormat).setValue(QStringLiteral("v"), value);
    const QByteArray singleText = TestEnvironment::readFile(single);
    const QByteArray prefix = "[General]\nv=";
    QVERIFY(singleText.startsWith(prefix) && singleText.endsWith('\n'));
    QCOMPARE(TumoStore::storedSize(file, value), qint64(singleText.size() - prefix.size() - 1));
}

void tst_TumoStore::settingsLockKeepsQSettingsOut()
{
    // The lock file the library's rewrite holds is one QLockFile waits for, names this process as its
    // holder, and cannot be removed as stale; it is gone once released.
    // It names the program as QLockFile does, by its executable: a host names itself freely, and a
    // lock file naming another program than its pid runs is one QLockFile takes for stale.
    const QString file = m_env->home() + QStringLiteral("/settingslock/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    {
        const QString named = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(QStringLiteral("Acme Host"));
        TumoStore::IniFile::SettingsLock lock(file, 0);
        QCoreApplication::setApplicationName(named);
        QVERIFY(lock.held());
        // QLockFile makes "<lock file>.rmlock" before it removes a lock file it judged stale.
        const int created = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(created >= 0);
        const auto closeCreated = qScopeGuard([created] { ::close(created); });
        QVERIFY(::inotify_add_watch(created, QFile::encodeName(QFileInfo(file).absolutePath()).constData(),
                                    IN_CREATE) >= 0);
        QLockFile qt(file + QStringLiteral(".lock"));
        QVERIFY(!qt.tryLock(200));
        QCOMPARE(qt.error(), QLockFile::LockFailedError);
        char event[sizeof(struct inotify_event) + NAME_MAX + 1];
        const ssize_t seen = ::read(created, event, sizeof event);
        QVERIFY2(seen < 0 && errno == EAGAIN,
                 seen > 0 ? reinterpret_cast<const struct inotify_event*>(event)->name : "read failed");
        qint64 pid = 0;
        QString host;
        QString application;
        QVERIFY(qt.getLockInfo(&pid, &host, &application));
        QCOMPARE(pid, QCoreApplication::applicationPid());
        QCOMPARE(host, QSysInfo::machineHostName());
        QCOMPARE(application, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QVERIFY(!qt.removeStaleLockFile());
        TumoStore::IniFile::SettingsLock second(file, 0);
        QVERIFY(!second.held());
    }
    QVERIFY(!QFile::exists(file + QStringLiteral(".lock")));

    // A program writing through QSettings holds its lock file for milliseconds: the rewrite waits
    // for it rather than leave the write to QSettings' own wait, which sleeps seconds.
    QLockFile qt(file + QStringLiteral(".lock"));
    QVERIFY(qt.lock());
    std::thread holder([&qt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        qt.unlock();
    });
    TumoStore::IniFile::SettingsLock waiting(file, 10000);
    holder.join();
    QVERIFY(waiting.held());
}

QTEST_MAIN(tst_TumoStore)
#include "tst_tumostore.moc"
