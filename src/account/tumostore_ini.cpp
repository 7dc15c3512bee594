#include "account/tumostore_ini.h"

#include "account/tumostore_form.h"
#include "platform/storelock.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>

#include <atomic>
#include <cerrno>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace TumoStore {
namespace IniFile {

namespace {

const QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner;

// QLockFile goes from creating its file to holding it in two system calls; one that has stayed
// empty and unheld this long has no live holder.
const int kAbandonedLockMs = 2000;

// The longest pause between two looks at QSettings' lock file held by someone else.
const int kSettingsLockStepMs = 2;

// A rewrite this young may be another process's, running.
const int kLeftoverSecs = 60;

// Salvage: how much of an oversized file is read at most, which lines are kept whatever their
// number (the session, the ids, the expiries, short host values) and which only while room is left
// (kept profiles and longer host values, up to the limit of a kept profile and its key).
const qint64 kMaxSalvageScan = 256 * 1024 * 1024;
const qint64 kShortLine = 4 * 1024;
const qint64 kMaxSalvagedLine = 1024 * 1024 + kShortLine;
const qint64 kMaxSalvaged = kMaxSize - kReservedRoom;
const qint64 kMaxSalvagedLong = kMaxSalvaged / 2;

#ifndef Q_OS_WIN
qint64 msecsOf(const struct timespec& time)
{
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}
#endif

// Text as QSettings escapes it in an INI file without a codec: printable ASCII as it is; '"', '\\'
// and the common control characters with a backslash; other control characters and everything
// beyond ASCII as "\x" with hex digits, after which a hex digit is escaped as well; and quotes
// around text holding ';', ',' or '=' or starting or ending with a space. Appended to out when
// there is one; its length is counted either way.
class EscapedText
{
public:
    explicit EscapedText(QByteArray* out) : m_out(out), m_start(out ? out->size() : 0) {}

    void add(uint ch)
    {
        if (!m_any)
            m_firstIsSpace = ch == ' ';
        m_any = true;
        m_lastIsSpace = ch == ' ';
        if (ch == ';' || ch == ',' || ch == '=')
            m_quoted = true;
        if (m_afterHex && isHexDigit(ch)) {
            addHex(ch);
            return;
        }
        m_afterHex = false;
        switch (ch) {
        case 0:
            addEscape('0');
            m_afterHex = true;
            break;
        case '\a':
            addEscape('a');
            break;
        case '\b':
            addEscape('b');
            break;
        case '\f':
            addEscape('f');
            break;
        case '\n':
            addEscape('n');
            break;
        case '\r':
            addEscape('r');
            break;
        case '\t':
            addEscape('t');
            break;
        case '\v':
            addEscape('v');
            break;
        case '"':
        case '\\':
            addEscape(char(ch));
            break;
        default:
            if (ch <= 0x1f || ch >= 0x7f) {
                addHex(ch);
                m_afterHex = true;
            } else {
                ++m_length;
                if (m_out)
                    *m_out += char(ch);
            }
        }
    }
    void add(const QString& text)
    {
        for (const QChar c : text)
            add(c.unicode());
    }
    void add(const QByteArray& bytes) // as Latin-1 characters, the way a byte array is written
    {
        for (const char c : bytes)
            add(uint(uchar(c)));
    }
    // Closes the text: the quotes around it when it needs them.
    void finish()
    {
        if (!(m_quoted || m_firstIsSpace || m_lastIsSpace))
            return;
        m_length += 2;
        if (m_out) {
            m_out->insert(m_start, '"');
            *m_out += '"';
        }
    }
    qint64 length() const { return m_length; }

private:
    static bool isHexDigit(uint ch)
    {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    }
    void addEscape(char letter)
    {
        m_length += 2;
        if (m_out) {
            *m_out += '\\';
            *m_out += letter;
        }
    }
    void addHex(uint ch)
    {
        const QByteArray digits = QByteArray::number(ch, 16);
        m_length += 2 + digits.size();
        if (m_out)
            *m_out += "\\x" + digits;
    }

    QByteArray* m_out;
    int m_start;
    qint64 m_length = 0;
    bool m_any = false;
    bool m_afterHex = false;
    bool m_quoted = false;
    bool m_firstIsSpace = false;
    bool m_lastIsSpace = false;
};

// A list as QSettings writes it: its elements separated by ", ", an empty one as no value. A
// QVariantList of one element QSettings streams as a variant instead: not a list here.
bool isList(const QVariant& value)
{
    return value.userType() == QMetaType::QStringList ||
           (value.userType() == QMetaType::QVariantList && value.toList().size() != 1);
}

// One value of the kinds this library writes itself, as QSettings writes it (appended to out when
// there is one), and its length added to length. False for another kind: QSettings streams it.
bool addSingle(const QVariant& value, QByteArray* out, qint64& length)
{
    EscapedText text(out);
    switch (value.userType()) {
    case QMetaType::UnknownType:
        text.add(QStringLiteral("@Invalid()"));
        break;
    case QMetaType::QByteArray:
        text.add(QStringLiteral("@ByteArray("));
        text.add(value.toByteArray());
        text.add(')');
        break;
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
    case QMetaType::Double: {
        const QString plain = value.toString();
        if (plain.contains(QChar::Null)) {
            text.add(QStringLiteral("@String("));
            text.add(plain);
            text.add(')');
        } else {
            if (plain.startsWith(QLatin1Char('@')))
                text.add('@');
            text.add(plain);
        }
        break;
    }
    default:
        return false;
    }
    text.finish();
    length += text.length();
    return true;
}

// The one walk over a value as QSettings writes it in an INI file: the text, appended to out when
// there is one, and its length. False for a kind this library leaves to QSettings (out may then
// hold part of it).
bool walkValue(const QVariant& value, QByteArray* out, qint64& length)
{
    length = 0;
    if (!isList(value))
        return addSingle(value, out, length);
    const QVariantList elements = value.toList();
    if (elements.isEmpty())
        return addSingle(QVariant(), out, length);
    for (int i = 0; i < elements.size(); ++i) {
        if (i > 0) {
            length += 2;
            if (out)
                *out += ", ";
        }
        if (!addSingle(elements.at(i), out, length))
            return false;
    }
    return true;
}

// Keeps the whole file under a name of its own beside it: a hard link where the file system has
// them (the store stays in place until its replacement is renamed over it), else the file itself
// moves. Never replaces an earlier copy. Empty when neither worked.
QString keepAside(const QString& file, bool* moved)
{
    *moved = false;
    const QString stem = file + QStringLiteral(".oversized-") +
                         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
#ifndef Q_OS_WIN
    const QByteArray from = QFile::encodeName(file);
#endif
    for (int n = 1; n <= 100; ++n) {
        const QString aside = n == 1 ? stem : QStringLiteral("%1-%2").arg(stem).arg(n);
#ifndef Q_OS_WIN
        if (::link(from.constData(), QFile::encodeName(aside).constData()) == 0)
            return aside;
        if (errno == EEXIST)
            continue;
#endif
        if (QFileInfo::exists(aside))
            continue;
        // No hard links here. QFile::rename does not replace an existing file either.
        if (QFile::rename(file, aside)) {
            *moved = true;
            return aside;
        }
        return QString();
    }
    return QString();
}

#ifndef Q_OS_WIN
// The program as QLockFile names it: the file name of the running executable. QLockFile judges a
// lock file whose program line names another program than the pid runs as left by a process that
// ended, so the host's application name (which hosts set freely) would make a live lock look stale.
QByteArray programName()
{
    char target[4096];
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
    if (length <= 0 || size_t(length) >= sizeof target)
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8();
    const QByteArray path(target, int(length));
    return path.mid(path.lastIndexOf('/') + 1);
}

// What QLockFile writes into its file: the holder's pid, program, host, machine and boot. The ids are
// read once; they do not change while the process runs.
QByteArray lockHolder()
{
    static const QByteArray ids = QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n';
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' + programName() + '\n' +
           QSysInfo::machineHostName().toUtf8() + '\n' + ids;
}

bool sameFile(int fd, const QByteArray& name)
{
    struct stat held
    {
    };
    struct stat named
    {
    };
    return ::fstat(fd, &held) == 0 && ::stat(name.constData(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

#endif

// A key or group name as QSettings writes it: '/' as '\\', letters, digits and "_-." as they are,
// every other character as %XX, or as %UXXXX beyond Latin-1.
void appendKey(const QString& key, QByteArray& out)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const QChar c : key) {
        uint ch = c.unicode();
        if (ch == '/') {
            out += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                   ch == '_' || ch == '-' || ch == '.') {
            out += char(ch);
        } else if (ch <= 0xff) {
            out += '%';
            out += hex[ch / 16];
            out += hex[ch % 16];
        } else {
            out += "%U";
            char digits[4];
            for (int i = 3; i >= 0; --i, ch >>= 4)
                digits[i] = hex[ch % 16];
            out.append(digits, 4);
        }
    }
}

// The key as QSettings keeps it: no empty part, no backslash (QSettings reads both as separators).
bool isPlainKey(const QString& key)
{
    return !key.isEmpty() && !key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/')) &&
           !key.contains(QLatin1String("//")) && !key.contains(QLatin1Char('\\'));
}

} // namespace

#ifndef Q_OS_WIN
SettingsLock::SettingsLock(const QString& file, int waitMs)
    : m_name(QFile::encodeName(file + QStringLiteral(".lock"))),
      m_folder(QFile::encodeName(QFileInfo(file).absolutePath())), m_holder(lockHolder())
{
    // QLockFile sleeps up to 5 s between its looks at a held lock file; a program writing through
    // QSettings holds it for milliseconds, so it is looked at here in short steps instead.
    QElapsedTimer waited;
    waited.start();
    int pause = 1;
    while (!take() && m_busy && waited.elapsed() < waitMs) {
        QThread::msleep(pause);
        pause = qMin(pause * 2, kSettingsLockStepMs);
    }
}

bool SettingsLock::take()
{
    m_busy = false;
    // Made whole and held before it has a name, so that a process killed on the way leaves no empty
    // lock file behind (which would hold every write up until judged abandoned).
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(m_folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const QByteArray unnamed = "/proc/self/fd/" + QByteArray::number(fd);
        if (::write(fd, m_holder.constData(), size_t(m_holder.size())) == m_holder.size() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::linkat(AT_FDCWD, unnamed.constData(), AT_FDCWD, m_name.constData(), AT_SYMLINK_FOLLOW) == 0) {
            m_fd = fd;
            return true;
        }
        m_busy = errno == EEXIST;
        ::close(fd);
        if (m_busy)
            return false;
    }
#endif
    // No unnamed files here: created by name, then held.
    fd = ::open(m_name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_busy = errno == EEXIST;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::write(fd, m_holder.constData(), size_t(m_holder.size())) == m_holder.size() &&
        sameFile(fd, m_name)) {
        m_fd = fd;
        return true;
    }
    // Removed only while it is still the file made here.
    if (sameFile(fd, m_name))
        ::unlink(m_name.constData());
    ::close(fd);
    return false;
}

SettingsLock::~SettingsLock()
{
    release();
}

void SettingsLock::release()
{
    if (m_fd < 0)
        return;
    // Removed while still held, so that the name cannot be another process's file by then.
    ::unlink(m_name.constData());
    ::close(m_fd);
    m_fd = -1;
}

#endif

bool writable(const QString& key, const QVariant& value)
{
    if (!isPlainKey(key))
        return false;
    qint64 unused = 0;
    return walkValue(value, nullptr, unused);
}

QByteArray iniText(const QMap<QString, QVariant>& values)
{
    // Grouped by the part before the first '/'; the root ("") sorts first.
    QMap<QString, QList<QMap<QString, QVariant>::const_iterator>> groups;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        groups[slash < 0 ? QString() : it.key().left(slash)] << it;
    }
    QByteArray text;
    for (auto group = groups.constBegin(); group != groups.constEnd(); ++group) {
        if (group != groups.constBegin())
            text += '\n';
        QByteArray name;
        appendKey(group.key(), name);
        if (name.isEmpty())
            text += "[General]";
        else if (name.compare("general", Qt::CaseInsensitive) == 0)
            text += "[%General]";
        else
            text += '[' + name + ']';
        text += '\n';
        for (const auto& it : group.value()) {
            const int slash = it.key().indexOf(QLatin1Char('/'));
            appendKey(slash < 0 ? it.key() : it.key().mid(slash + 1), text);
            text += '=';
            qint64 unused = 0;
            walkValue(it.value(), &text, unused);
            text += '\n';
        }
    }
    return text;
}

#ifndef Q_OS_WIN
bool rewrite(const QString& file, const QMap<QString, QVariant>& values)
{
    const QByteArray text = iniText(values);
    QSaveFile replacement(file);
    if (!replacement.open(QIODevice::WriteOnly) || replacement.write(text) != text.size()) {
        replacement.cancelWriting();
        return false;
    }
    // commit() syncs the new file's data and renames it over the store.
    if (!replacement.commit())
        return false;
    const int folder = ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    // A file system that cannot sync a folder says EINVAL: its renames are as durable as it makes them.
    const bool synced = ::fsync(folder) == 0 || errno == EINVAL;
    ::close(folder);
    return synced;
}

#endif

void prepare(const QString& file)
{
    QStringList missing;
    for (QString dir = QFileInfo(file).absolutePath(); !QFileInfo::exists(dir) && !QDir(dir).isRoot();
         dir = QFileInfo(dir).absolutePath())
        missing << dir;
    if (!missing.isEmpty()) {
        QDir().mkpath(missing.first());
        for (const QString& dir : qAsConst(missing))
            QFile::setPermissions(dir, kOwnerFolder);
    }
    if (!QFileInfo::exists(file)) {
        // Owner-only before QSettings first writes it (its later rewrites keep the mode); NewOnly,
        // so that a file another process has just written is never emptied.
        QFile f(file);
        if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            f.setPermissions(kOwnerFile);
    }
}

void noteLeftovers(const QString& file, QStringList& notes)
{
    static QMutex mutex;
    static QSet<QString> done;
    QMutexLocker lock(&mutex);
    if (done.contains(file))
        return;
    done.insert(file);
    // QSaveFile writes "<file>.XXXXXX" (six ASCII letters) and renames it into place; with
    // O_TMPFILE the name exists only for the moment of the rename.
    const QFileInfo info(file);
    const QRegularExpression rewrite(
        QStringLiteral("^%1\\.[A-Za-z]{6}$").arg(QRegularExpression::escape(info.fileName())));
    const QDateTime stale = QDateTime::currentDateTime().addSecs(-kLeftoverSecs);
    const QFileInfoList siblings =
        info.dir().entryInfoList({info.fileName() + QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo& sibling : siblings) {
        if (rewrite.match(sibling.fileName()).hasMatch() && sibling.lastModified() < stale) {
            notes << QStringLiteral("store: %1 beside the store may be a rewrite left by a killed process; "
                                    "left as it is")
                         .arg(sibling.fileName());
        }
    }
}

bool salvage(const QString& file, QStringList& notes)
{
    QFile big(file);
    if (!big.open(QIODevice::ReadOnly)) {
        notes << QStringLiteral("store %1 is larger than %2 bytes and cannot be read; not used")
                     .arg(file)
                     .arg(kMaxSize);
        return false;
    }
    const qint64 size = big.size();
    // Line by line, a line too long for the salvage skipped without being held.
    QByteArray kept;
    QByteArray line;
    bool tooLong = false;
    qint64 scanned = 0;
    qint64 longKept = 0;
    int left = 0;
    auto endLine = [&] {
        if (tooLong || line.isEmpty()) {
            left += tooLong ? 1 : 0;
        } else if (kept.size() + line.size() > kMaxSalvaged ||
                   (line.size() > kShortLine && longKept + line.size() > kMaxSalvagedLong)) {
            ++left;
        } else {
            longKept += line.size() > kShortLine ? line.size() : 0;
            kept += line;
        }
        line.clear();
        tooLong = false;
    };
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    while (scanned < kMaxSalvageScan) {
        const qint64 n = big.readLine(chunk.data(), chunk.size());
        if (n <= 0)
            break;
        scanned += n;
        if (!tooLong) {
            if (line.size() + n > kMaxSalvagedLine) {
                tooLong = true;
                line.clear();
            } else {
                line.append(chunk.constData(), int(n));
            }
        }
        if (chunk.at(int(n) - 1) == '\n')
            endLine();
    }
    // The last line: whole when the file ends without a line break, cut short at the scan's bound.
    if (big.atEnd() && !tooLong && !line.isEmpty()) {
        line += '\n';
        endLine();
    } else if (!line.isEmpty() || tooLong) {
        tooLong = true;
        endLine();
    }
    big.close();

    QSaveFile replacement(file);
    if (!replacement.open(QIODevice::WriteOnly) || replacement.write(kept) != kept.size()) {
        replacement.cancelWriting();
        notes << QStringLiteral("store %1 is larger than %2 bytes (%3) and no smaller copy could be written; "
                                "not used")
                     .arg(file)
                     .arg(kMaxSize)
                     .arg(size);
        return false;
    }
    bool moved = false;
    const QString aside = keepAside(file, &moved);
    if (aside.isEmpty()) {
        replacement.cancelWriting();
        notes << QStringLiteral("store %1 is larger than %2 bytes (%3) and could not be kept aside; not used")
                     .arg(file)
                     .arg(kMaxSize)
                     .arg(size);
        return false;
    }
    if (!replacement.commit()) {
        if (moved)
            QFile::rename(aside, file);
        notes << QStringLiteral("store %1 is larger than %2 bytes (%3) and its smaller copy could not be "
                                "written; not used")
                     .arg(file)
                     .arg(kMaxSize)
                     .arg(size);
        return false;
    }
    notes << QStringLiteral("store %1 was larger than %2 bytes (%3): kept whole as %4; %5 bytes of its "
                            "values carried over, %6 lines left out%7")
                 .arg(file)
                 .arg(kMaxSize)
                 .arg(size)
                 .arg(QFileInfo(aside).fileName())
                 .arg(kept.size())
                 .arg(left)
                 .arg(scanned < size ? QStringLiteral(", only its first %1 bytes read").arg(scanned)
                                     : QString());
    return true;
}

void clearAbandonedLock(const QString& file, QStringList& notes)
{
#ifdef Q_OS_WIN
    // QLockFile creates and opens its file in one call there, and the system closes a killed
    // holder's file: no empty file is left that could not be told from a live holder's.
    Q_UNUSED(file)
    Q_UNUSED(notes)
#else
    const QByteArray lock = QFile::encodeName(file + QStringLiteral(".lock"));
    QElapsedTimer looking; // this call's whole wait, bounded when lock files keep coming and going
    looking.start();
    QElapsedTimer watched; // how long this call has seen the one file `watching` empty
    struct stat watching
    {
    };
    for (;;) {
        struct stat seen
        {
        };
        if (::stat(lock.constData(), &seen) != 0 || seen.st_size != 0)
            return; // none, or one that names its holder: QLockFile judges that one itself
        // Another file of the same name is another holder's, made since the last look (by now this
        // process may have been put aside for a while): its watch starts anew.
        if (!watched.isValid() || seen.st_ino != watching.st_ino || seen.st_dev != watching.st_dev) {
            watching = seen;
            watched.start();
        }
        const qint64 age = QDateTime::currentMSecsSinceEpoch() - msecsOf(seen.st_mtim);
        if (qAbs(age) >= kAbandonedLockMs || watched.elapsed() >= kAbandonedLockMs)
            break;
        if (looking.elapsed() >= 2 * kAbandonedLockMs)
            return; // left to QSettings' own wait
        QThread::msleep(50);
    }
    const int fd = ::open(lock.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat held
    {
    };
    struct stat named
    {
    };
    // Nobody holds it (QLockFile holds its file with flock from the moment after it creates it), it
    // is still empty, it is the file watched, and it is still the file of that name while it is held
    // here.
    if (::fstat(fd, &held) == 0 && held.st_size == 0 && held.st_ino == watching.st_ino &&
        held.st_dev == watching.st_dev && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::stat(lock.constData(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
        ::unlink(lock.constData());
        notes << QStringLiteral("store: removed the lock file of %1, left empty by a process that ended")
                     .arg(file);
    }
    ::close(fd);
#endif
}

qint64 modifiedMsecs(const QString& file)
{
#ifdef Q_OS_WIN
    const QFileInfo info(file);
    return info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1;
#else
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return -1;
    return msecsOf(st.st_mtim);
#endif
}

void stepModificationTime(const QString& file, qint64 before)
{
    const qint64 now = modifiedMsecs(file);
    if (before < 0 || now < 0 || now > before)
        return;
    const qint64 next = before + 1;
#ifdef Q_OS_WIN
    QFile rewritten(file);
    if (rewritten.open(QIODevice::Append))
        rewritten.setFileTime(QDateTime::fromMSecsSinceEpoch(next), QFileDevice::FileModificationTime);
#else
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(next / 1000);
    times[1].tv_nsec = long(next % 1000) * 1000000;
    ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0);
#endif
}

namespace {

std::atomic<Testing::AfterRead> g_afterRead{nullptr}; // stores are read on many threads

// What tells one file at the name from another, or from itself changed.
struct FileStamp
{
    bool exists = false;
    qint64 size = 0;
    qint64 modified = 0; // nanoseconds where the system keeps them
    quint64 device = 0;
    quint64 inode = 0;

    bool operator==(const FileStamp& other) const
    {
        return exists == other.exists && size == other.size && modified == other.modified &&
               device == other.device && inode == other.inode;
    }
};

FileStamp stampOf(const QString& file)
{
    FileStamp stamp;
#ifdef Q_OS_WIN
    const QFileInfo info(file);
    if (info.exists()) {
        stamp.exists = true;
        stamp.size = info.size();
        stamp.modified = info.lastModified().toMSecsSinceEpoch();
    }
#else
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(file).constData(), &st) == 0) {
        stamp.exists = true;
        stamp.size = st.st_size;
        stamp.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        stamp.device = quint64(st.st_dev);
        stamp.inode = quint64(st.st_ino);
    }
#endif
    return stamp;
}

} // namespace

void readInto(const QString& file, std::unique_ptr<QSettings>& kept)
{
    for (int tries = 0; tries < 3; ++tries) {
        const FileStamp before = stampOf(file);
        if (!kept)
            kept = std::make_unique<QSettings>(file, QSettings::IniFormat);
        else
            kept->sync();
        if (const Testing::AfterRead afterRead = g_afterRead.load())
            afterRead(file);
        if (stampOf(file) == before)
            return;
        stepModificationTime(file, modifiedMsecs(file));
    }
}

void Testing::setAfterRead(AfterRead afterRead)
{
    g_afterRead = afterRead;
}

qint64 valueCost(const QVariant& value)
{
    qint64 length = 0;
    if (walkValue(value, nullptr, length))
        return length;
    QByteArray streamed;
    {
        QDataStream stream(&streamed, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_4_0);
        stream << value;
    }
    EscapedText text(nullptr);
    text.add(QStringLiteral("@Variant("));
    text.add(streamed);
    text.add(')');
    text.finish();
    return text.length();
}

qint64 lineCost(const QString& key, const QVariant& value)
{
    // "name=value\n" in the key's group; a key's own escaping is left out, keys are short.
    return key.size() - key.lastIndexOf(QLatin1Char('/')) - 1 + 2 + valueCost(value);
}

} // namespace IniFile

namespace {

// How long a write waits for a program writing through QSettings to let go of its lock file before
// leaving the write to QSettings, which judges a lock file left by a killed program.
const int kSettingsLockWaitMs = 2000;

QString configRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tumouser");
}

// Whether an oversized store file can be read after salvaging it. A file whose salvage failed is
// not tried again by this process while it stays oversized.
bool readableSize(const QString& file, bool locked, QStringList& notes)
{
    static QSet<QString> failed; // under the store's access mutex
    if (QFileInfo(file).size() <= IniFile::kMaxSize) {
        failed.remove(file);
        return true;
    }
    if (failed.contains(file))
        return false;
    TumoPlatform::StoreLock lock(lockName(file));
    if (!locked && !lock.acquire(kLockWaitMs)) {
        notes << QStringLiteral("store %1 is oversized and locked by another process; not read").arg(file);
        return false;
    }
    // Another process may have salvaged it while this one waited.
    if (QFileInfo(file).size() <= IniFile::kMaxSize)
        return true;
    if (IniFile::salvage(file, notes))
        return true;
    failed.insert(file);
    return false;
}

class IniForm final : public StoreForm
{
public:
    QString settingsFile(const QString& storePath) const override
    {
        // An absolute file path names the file itself (a backslash is a separator only on Windows).
        const QString path = QDir::fromNativeSeparators(storePath);
        if (QDir::isAbsolutePath(path) && !path.contains(QLatin1Char('\\')))
            return QDir::cleanPath(path);
        // A key path, or a relative INI file: its parts become folders under the configuration
        // folder. "." and ".." are dropped so that no path reaches outside it.
        QStringList parts;
        const QStringList raw =
            storePath.split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
        for (const QString& part : raw) {
            if (part != QLatin1String(".") && part != QLatin1String(".."))
                parts << part;
        }
        if (parts.isEmpty())
            parts << QStringLiteral("default");
        return configRoot() + QLatin1Char('/') + parts.join(QLatin1Char('/')) +
               (namesIniFile(storePath) ? QString() : QStringLiteral(".ini"));
    }

    void prepare(const QString& file) const override { IniFile::prepare(file); }

    // QSettings reads the file again when its size or time changed since its last look, and every
    // rewrite of the library moves the time on: another process's rewrite is read in, also one
    // renamed over the file while QSettings read it (readInto).
    QSettings* open(const QString& file, std::unique_ptr<QSettings>& kept, bool locked,
                    QStringList& notes) const override
    {
        IniFile::prepare(file);
        IniFile::noteLeftovers(file, notes);
        if (!readableSize(file, locked, notes))
            return nullptr;
        IniFile::readInto(file, kept);
        return kept.get();
    }

    // One look at the file reads every value as one rewrite left them.
    bool readsUnderLock() const override { return false; }

    qint64 lineCost(const QString& key, const QVariant& value) const override
    {
        return IniFile::lineCost(key, value);
    }

    bool fits(const QString& file, qint64 growth, Room room, QStringList& notes) const override
    {
        // A write that does not grow the store always goes in.
        const qint64 limit =
            room == Room::Reserved ? IniFile::kMaxSize : IniFile::kMaxSize - IniFile::kReservedRoom;
        if (growth <= 0 || QFileInfo(file).size() + growth <= limit)
            return true;
        notes << QStringLiteral("store %1: a write of %2 more bytes would take it past %3 bytes; refused")
                     .arg(file)
                     .arg(growth)
                     .arg(limit);
        return false;
    }

    qint64 storedSize(const QVariant& value) const override { return IniFile::valueCost(value); }

    Outcome write(const QString& file, QSettings& settings, const Values& values, Room room,
                  QStringList& notes) const override
    {
        IniFile::clearAbandonedLock(file, notes);
#ifndef Q_OS_WIN
        IniFile::SettingsLock settingsLock(file, kSettingsLockWaitMs);
        if (settingsLock.held()) {
            // A program that writes the file through QSettings alone may have written it since the
            // look before; it waits for this lock now. QSettings reads the file again only when
            // its size or time changed, and a look without the lock may have kept one file's
            // values with the next one's time (it reads before it takes the time): stepped under
            // the lock, the time makes it read the file as it is.
            IniFile::stepModificationTime(file, IniFile::modifiedMsecs(file));
            settings.sync();
            const Outcome decided = decide(file, settings, values, room, notes);
            if (decided != Outcome::Write)
                return decided;
            QMap<QString, QVariant> whole;
            if (wholeStore(settings, values, whole)) {
                const qint64 before = IniFile::modifiedMsecs(file);
                const bool written = IniFile::rewrite(file, whole);
                IniFile::stepModificationTime(file, before);
                settings.sync(); // reads the rewrite in, before another program can replace it
                settingsLock.release();
                return written ? Outcome::Written : Outcome::Failed;
            }
        }
        // Another holder of QSettings' lock file, or a value only QSettings writes: through
        // QSettings, which waits for the lock file and syncs it.
        settingsLock.release();
#else
        Q_UNUSED(room) // QSettings' lock file is QLockFile's alone there
#endif
        // QSettings' own write reads the file again only when its size or time changed, as above;
        // its lock is not held here, so a replacement between this step and its lock can still
        // go unseen.
        IniFile::stepModificationTime(file, IniFile::modifiedMsecs(file));
        // All of them, the unchanged ones too: the rewrite holds the whole group as decided here.
        for (const auto& v : values)
            settings.setValue(v.first, v.second);
        const qint64 before = IniFile::modifiedMsecs(file);
        // One atomic rewrite holds every value, before anyone is told of them.
        settings.sync();
        IniFile::stepModificationTime(file, before);
        return Outcome::Written;
    }

private:
#ifndef Q_OS_WIN
    // Every value of the store with values in place, when the library's own rewrite writes each of
    // them as QSettings would.
    static bool wholeStore(const QSettings& settings, const Values& values, QMap<QString, QVariant>& whole)
    {
        const QStringList keys = settings.allKeys();
        for (const QString& key : keys)
            whole.insert(key, settings.value(key));
        for (const auto& v : values)
            whole.insert(v.first, v.second);
        for (auto it = whole.constBegin(); it != whole.constEnd(); ++it) {
            if (!IniFile::writable(it.key(), it.value()))
                return false;
        }
        return true;
    }
#endif
};

} // namespace

const StoreForm& iniForm()
{
    static const IniForm form;
    return form;
}

} // namespace TumoStore
