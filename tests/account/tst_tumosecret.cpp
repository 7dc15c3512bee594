/*
 * Checks that TumoSecret keeps text as UTF-8 with value semantics, that its bytes lie in memory of
 * their own, and that wipe zeroes only data its argument alone owns. The memory checks hand an
 * address to inSecretMemory, which asks the system about the pages behind it and leaves in why
 * what it found, for the failure message. On Linux the answer comes from mappingFlags; on systems
 * other than Linux and Windows the check passes without looking.
 */
#include "account/tumosecret.h"
#include "accountprobe.h"
#include "testenvironment.h"

#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

#ifdef Q_OS_LINUX
// The flags of the mapping that holds address, from /proc/self/smaps ("dd": left out of core dumps).
QByteArray mappingFlags(const void* address)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return QByteArray();
    const auto at = reinterpret_cast<quintptr>(address);
    // Carries over from a mapping's header line to the field lines below it, so VmFlags is read
    // for the right mapping.
    bool inside = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QByteArray first = line.left(line.indexOf(' '));
        if (first.endsWith(':')) { // a field of the mapping above
            if (inside && first == "VmFlags:")
                return line.mid(first.size()).trimmed();
            continue;
        }
        const int dash = first.indexOf('-'); // "begin-end perms offset device inode path"
        bool beginOk = false;
        bool endOk = false;
        const quintptr begin = first.left(dash).toULongLong(&beginOk, 16);
        const quintptr end = first.mid(dash + 1).toULongLong(&endOk, 16);
        // The end is exclusive: in "7f1000-7f3000", 7f2fff is inside and 7f3000 is not. The empty
        // piece after the last newline has no dash and matches nothing.
        inside = dash > 0 && beginOk && endOk && at >= begin && at < end;
    }
    return QByteArray();
}
#endif

// Whether address lies in secret memory: memory of its own, kept out of core dumps where the
// system has a way to say so.
bool inSecretMemory(const void* address, QByteArray* why)
{
#if defined(Q_OS_LINUX)
    const QByteArray flags = mappingFlags(address);
    *why = "VmFlags: " + flags;
    // Compares whole words; with no flags found the list has no "dd", so a failed lookup counts as
    // not secret.
    return flags.split(' ').contains("dd");
#elif defined(Q_OS_WIN)
    MEMORY_BASIC_INFORMATION info{};
    if (!VirtualQuery(address, &info, sizeof(info)))
        return false;
    *why = QByteArray::number(quintptr(info.AllocationBase), 16);
    // Clearing the low 12 bits gives the start of the page, 0x12345678 becoming 0x12345000; the
    // address must lie in the first page of its allocation, which a block deep inside a heap does
    // not.
    return info.Type == MEM_PRIVATE && info.State == MEM_COMMIT &&
           (quintptr(address) & ~quintptr(0xfff)) == quintptr(info.AllocationBase);
#else
    Q_UNUSED(address)
    *why = "no check on this system";
    return true;
#endif
}

} // namespace

class tst_TumoSecret : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void holdsTextAsUtf8_data();
    void holdsTextAsUtf8();
    void copiesAreIndependent();
    void bytesAreInSecretMemory();
    void sessionTokenIsInSecretMemory();
    void wipeZeroesOwnedCopies();
    void wipeLeavesForeignDataAlone();

private:
    std::unique_ptr<TestEnvironment> m_env;
};

void tst_TumoSecret::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
}

void tst_TumoSecret::holdsTextAsUtf8_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("ascii") << QStringLiteral("a&b=c+d e%20f/g");
    // 7 QChars but 14 bytes of UTF-8 (3+3+1+2+1+4), so a size counted in characters would fail.
    QTest::newRow("non-ascii") << QStringLiteral("\u5c0f\u4f1f-\u00e9-\U0001F600");
    QTest::newRow("with NUL") << QString::fromLatin1("a\0b", 3);
    QTest::newRow("64 KiB") << QString(64 * 1024, QLatin1Char('t'));
}

void tst_TumoSecret::holdsTextAsUtf8()
{
    QFETCH(QString, text);
    const TumoSecret secret(text);
    QCOMPARE(secret.isEmpty(), text.isEmpty());
    QCOMPARE(secret.size(), text.toUtf8().size());
    QCOMPARE(secret.utf8View(), text.toUtf8());
    QCOMPARE(secret.toString(), text);
    QVERIFY(secret == TumoSecret(text));
}

void tst_TumoSecret::copiesAreIndependent()
{
    TumoSecret first(QStringLiteral("token-1"));
    TumoSecret copy = first;
    // Unlike QString, a copy does not share its buffer, so changing or clearing one leaves the
    // other.
    QVERIFY(copy.constData() != first.constData());
    first = QStringLiteral("token-2");
    QCOMPARE(copy.toString(), QStringLiteral("token-1"));
    QCOMPARE(first.toString(), QStringLiteral("token-2"));
    copy = copy; // NOLINT: assigned to itself, it keeps its bytes
    QCOMPARE(copy.toString(), QStringLiteral("token-1"));
    TumoSecret moved = std::move(copy);
    QCOMPARE(moved.toString(), QStringLiteral("token-1"));
    QVERIFY(copy.isEmpty()); // NOLINT: a moved-from secret is empty
    moved.clear();
    QVERIFY(moved.isEmpty());
    QVERIFY(moved.constData() == nullptr);
    QVERIFY(moved != first);
}

void tst_TumoSecret::bytesAreInSecretMemory()
{
    const TumoSecret secret(QStringLiteral("a token of some length"));
    QByteArray why;
    QVERIFY2(inSecretMemory(secret.constData(), &why), why.constData());
#ifdef Q_OS_LINUX
    // Ordinary memory is not, so that the check above can fail.
    const QByteArray heap(64, 'x');
    // The flags must also be found, or a failed lookup would pass for ordinary memory.
    const QByteArray flags = mappingFlags(heap.constData());
    QVERIFY2(!flags.isEmpty() && !flags.split(' ').contains("dd"), flags.constData());
#endif
}

void tst_TumoSecret::sessionTokenIsInSecretMemory()
{
    AccountProbe<> account;
    account.setSession(41, QStringLiteral("session-token-41"));
    QByteArray why;
    QVERIFY2(inSecretMemory(account.m_strToken.constData(), &why), why.constData());
    AccountProbe<> restarted; // read back from the store
    QVERIFY(restarted.m_strToken == QStringLiteral("session-token-41"));
    QVERIFY2(inSecretMemory(restarted.m_strToken.constData(), &why), why.constData());
}

void tst_TumoSecret::wipeZeroesOwnedCopies()
{
    // Joined at run time so that the array is the sole owner of its buffer. The length stays:
    // seven characters and a digit become 8 zero bytes.
    QByteArray bytes = QByteArray("secret-") + QByteArray::number(7);
    TumoSecret::wipe(bytes);
    QCOMPARE(bytes, QByteArray(8, '\0'));
    QString text = QStringLiteral("secret-") + QString::number(7);
    TumoSecret::wipe(text);
    QCOMPARE(text, QString(8, QChar(0)));
}

void tst_TumoSecret::wipeLeavesForeignDataAlone()
{
    // Constant data may sit in read-only pages, where a write would crash, and fromRawData points
    // at it without a copy.
    static const char raw[] = "read-only";
    QByteArray view = QByteArray::fromRawData(raw, 9);
    TumoSecret::wipe(view);
    QCOMPARE(QByteArray(raw), QByteArray("read-only"));
    QString literal = QStringLiteral("literal");
    TumoSecret::wipe(literal);
    QCOMPARE(literal, QLatin1String("literal"));
    QByteArray empty;
    TumoSecret::wipe(empty);
    QVERIFY(empty.isEmpty());
    // Shared with another array, as a value the store's cache holds too.
    const QByteArray cached = QByteArray("cached-") + QByteArray::number(7);
    // Both arrays share one buffer here. wipe leaves it as it is rather than zero it under cached,
    // so a value is zeroed only while no other copy refers to it.
    QByteArray shared = cached;
    TumoSecret::wipe(shared);
    QCOMPARE(cached, QByteArray("cached-7"));
    QCOMPARE(shared, QByteArray("cached-7"));
}

QTEST_MAIN(tst_TumoSecret)
#include "tst_tumosecret.moc"
