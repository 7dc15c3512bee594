#ifndef STORETAMPER_H
#define STORETAMPER_H

#include "accountprobe.h"

#include <QSettings>
#include <QtTest>

// One byte of the protected token changed in the store, as a tool or a disk fault might: the next
// start keeps the t_id, reads no token and refuses a test login. The store is the default one in
// the form the platform keeps it (an INI file, the registry), named by location and format.
inline void checkTamperedTokenReadsAsNoToken(const QString& location, QSettings::Format format)
{
    {
        AccountProbe<> account;
        account.setSession(21, QStringLiteral("tok3n-Secret_value~42"));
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

#endif // STORETAMPER_H
