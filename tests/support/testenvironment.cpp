/*
 * Moves a test program's home and settings folders into m_dir and tells where the store, the keys
 * and the log then lie. The object has to exist before other code reads these variables or asks
 * for a path, or that code would see the developer's own folders.
 */
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

TestEnvironment::TestEnvironment()
{
    m_oldHome = qgetenv("HOME");
    const QString home = m_dir.path();
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home + QStringLiteral("/.cache")));
    // The CA variables of the developer's shell must never decide a test's outcome.
    qunsetenv("CURL_CA_BUNDLE");
    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
    // In test mode QStandardPaths answers with separate test folders, so the path functions below
    // ask it rather than build on the variables set above.
    QStandardPaths::setTestModeEnabled(true);
}

TestEnvironment::~TestEnvironment()
{
    qputenv("HOME", m_oldHome);
}

QString TestEnvironment::defaultStoreFile() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tumouser/HKEY_CURRENT_USER/Software/Classes/CLSID/"
                          "{86E168C7-52FD-4150-85AE-12A8FF60839C}.ini");
}

// The registry key and the INI path in defaultStoreFile() spell the same key, and have to change
// together.
std::unique_ptr<QSettings> TestEnvironment::openDefaultStore() const
{
#ifdef Q_OS_WIN
    return std::make_unique<QSettings>(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{86E168C7-52FD-4150-85AE-12A8FF60839C}"),
        QSettings::NativeFormat);
#else
    return std::make_unique<QSettings>(defaultStoreFile(), QSettings::IniFormat);
#endif
}

bool TestEnvironment::underWine()
{
#ifdef Q_OS_WIN
    // Wine's ntdll exports its version; Windows' has no such function.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

QString TestEnvironment::keyFolder() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/tumouser");
}

// DataLocation includes the organization and application names, so the result changes if those are
// set later.
QString TestEnvironment::logFile() const
{
    return QStandardPaths::writableLocation(QStandardPaths::DataLocation) +
           QStringLiteral("/korsel_logs/log.txt");
}

// A file that cannot be opened gives the same empty result as an empty file.
QByteArray TestEnvironment::readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Gives -1 when the path cannot be examined. The mask drops the file type and keeps the
// permission, set-id and sticky bits: 0100600 becomes 0600. Where lstat() is used, a symbolic link
// reports its own mode, not its target's.
int unixMode(const QString& path)
{
    struct stat st
    {
    };
#ifdef Q_OS_WIN
    const int status = ::stat(QFile::encodeName(path).constData(), &st); // MinGW has no lstat
#else
    const int status = ::lstat(QFile::encodeName(path).constData(), &st);
#endif
    return status == 0 ? int(st.st_mode & 07777) : -1;
}
