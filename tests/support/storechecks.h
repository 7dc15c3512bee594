#ifndef STORECHECKS_H
#define STORECHECKS_H

#include "accountprobe.h"
#include "tumouser.h"

#include <QSettings>
#include <QtTest>

#include <memory>

// Checks that the local store behaves alike in each form the platform keeps it in (an INI file, the
// registry); each test adds what it reads of its own form.

// The session token the store tests keep.
const QString kToken = QStringLiteral("tok3n-Secret_value~42");

// The default store holds an installation and the session of t_id 77; once the host names the
// store at storePath, an account there is another installation: its own id, no session. other is
// that account.
inline void checkOtherStoreIsAnotherInstallation(const QString& storePath,
                                                 std::unique_ptr<AccountProbe<>>& other)
{
    QString defaultId;
    {
        AccountProbe<> account;
        account.setSession(77, kToken);
        defaultId = account.installationId();
    }
    TumoUser::setLInfoSavePath(storePath);
    other = std::make_unique<AccountProbe<>>();
    QVERIFY(other->installationId() != defaultId);
    QCOMPARE(other->m_nTid, 0);
    QVERIFY(other->m_strToken.isEmpty());
}

// One byte of the protected token changed in the store, as a tool or a disk fault might: the next
// start keeps the t_id, reads no token and refuses a test login. The default store, named by
// location and format.
inline void checkTamperedTokenReadsAsNoToken(const QString& location, QSettings::Format format)
{
    {
        AccountProbe<> account;
        account.setSession(21, kToken);
    }
    {
        QSettings raw(location, format);
        QByteArray blob = raw.value(QStringLiteral("token")).toByteArray();
        QVERIFY(blob.size() > 16);
        blob[blob.size() - 3] = char(blob.at(blob.size() - 3) ^ 0x20);
        raw.setValue(QStringLiteral("token"), blob);
    }
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 21);
    QVERIFY(restarted.m_strToken.isEmpty());
    QCOMPARE(restarted.testLogin(), false);
}

#endif // STORECHECKS_H
