#include "transfer/tumotrust.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <mutex>

#ifndef TUMO_DEFAULT_CA_BUNDLE
#define TUMO_DEFAULT_CA_BUNDLE ""
#endif

namespace {

QMutex g_runtimeMutex;
QString g_runtimeBundle; // empty: none set at run time

QMutex g_systemMutex;
bool g_standIn = false;
QString g_standInFile;
QString g_standInFolder;

// libcurl's compiled-in bundle file and CA folder (7.84 and later can tell).
struct BuiltIn
{
    QString file;
    QString folder;
};

const BuiltIn& builtInStore()
{
    static BuiltIn builtIn;
    static std::once_flag once;
    std::call_once(once, [] {
#if LIBCURL_VERSION_NUM >= 0x075400
        CURL* probe = curl_easy_init();
        if (!probe)
            return;
        char* file = nullptr;
        char* folder = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file)
            builtIn.file = QFile::decodeName(file);
        if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder) == CURLE_OK && folder)
            builtIn.folder = QFile::decodeName(folder);
        curl_easy_cleanup(probe);
#endif
    });
    return builtIn;
}

// Size and times of a file or folder: what a replaced bundle or a rehashed folder changes.
QByteArray fileState(const QString& path)
{
    if (path.isEmpty())
        return QByteArrayLiteral("none");
    const QFileInfo info(path);
    if (!info.exists())
        return QByteArrayLiteral("absent");
    return QByteArray::number(info.size()) + ' ' +
           QByteArray::number(info.lastModified().toMSecsSinceEpoch()) + ' ' +
           QByteArray::number(info.fileTime(QFileDevice::FileMetadataChangeTime).toMSecsSinceEpoch());
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// A null pointer unsets the option; an empty path would name no file at all.
CURLcode setPath(CURL* handle, CURLoption option, const QString& path)
{
    if (path.isEmpty())
        return curl_easy_setopt(handle, option, static_cast<char*>(nullptr));
    return curl_easy_setopt(handle, option, encoded(path).constData());
}

} // namespace

bool TumoTrust::setRuntimeBundle(const QString& path, QString* why)
{
    const QFileInfo info(path);
    QFile file(path);
    if (path.isEmpty() || !info.isFile() || !file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("no readable file");
        return false;
    }
    QMutexLocker lock(&g_runtimeMutex);
    g_runtimeBundle = info.absoluteFilePath();
    return true;
}

void TumoTrust::clearRuntimeBundle()
{
    QMutexLocker lock(&g_runtimeMutex);
    g_runtimeBundle.clear();
}

QString TumoTrust::configuredBundle()
{
    {
        QMutexLocker lock(&g_runtimeMutex);
        if (!g_runtimeBundle.isEmpty())
            return g_runtimeBundle;
    }
    const QString fromEnvironment = qEnvironmentVariable("TUMO_CA_BUNDLE");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QString::fromUtf8(TUMO_DEFAULT_CA_BUNDLE);
}

TumoTrust::SystemStore TumoTrust::systemStore()
{
    {
        QMutexLocker lock(&g_systemMutex);
        if (g_standIn)
            return {true, g_standInFile, g_standInFolder};
    }
    const BuiltIn& builtIn = builtInStore();
    return {false, builtIn.file, builtIn.folder};
}

void TumoTrust::Testing::setSystemStore(const QString& caFile, const QString& caFolder)
{
    QMutexLocker lock(&g_systemMutex);
    g_standIn = true;
    g_standInFile = caFile;
    g_standInFolder = caFolder;
}

void TumoTrust::Testing::resetSystemStore()
{
    QMutexLocker lock(&g_systemMutex);
    g_standIn = false;
    g_standInFile.clear();
    g_standInFolder.clear();
}

TumoTrust TumoTrust::current()
{
    TumoTrust trust;
    trust.m_system = systemStore();
    const QString bundle = configuredBundle();
    if (!bundle.isEmpty()) {
        trust.m_kind = Bundle;
        trust.m_strPath = bundle;
        trust.m_baIdentity = "bundle " + encoded(bundle) + ' ' + fileState(bundle);
        return trust;
    }
#ifdef Q_OS_WIN
    // Schannel verifies against the system's store; libcurl has no folder or file to choose.
    if (!trust.m_system.standIn) {
        trust.m_baIdentity = "schannel";
        return trust;
    }
#endif
    const QString folder = trust.m_system.folder;
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
        trust.m_kind = Folder;
        trust.m_strPath = folder;
        trust.m_baIdentity = "folder " + encoded(folder) + ' ' + fileState(folder);
        return trust;
    }
    trust.m_baIdentity = "default " + encoded(trust.m_system.file) + ' ' + fileState(trust.m_system.file);
    return trust;
}

bool TumoTrust::apply(CURL* handle) const
{
    // A stand-in store takes the place of libcurl's defaults first, so that what follows meets the
    // handle exactly as it would meet libcurl's own.
    if (m_system.standIn) {
        setPath(handle, CURLOPT_CAINFO, m_system.file);
        setPath(handle, CURLOPT_CAPATH, m_system.folder);
    }
    switch (m_kind) {
    case Bundle: {
        if (setPath(handle, CURLOPT_CAINFO, m_strPath) != CURLE_OK)
            return false;
        // libcurl would consult its CA folder beside the bundle; a TLS backend without CA folders
        // (Schannel) has none to leave out.
        const CURLcode folder = setPath(handle, CURLOPT_CAPATH, QString());
        return folder == CURLE_OK || folder == CURLE_NOT_BUILT_IN;
    }
    case Folder:
        return setPath(handle, CURLOPT_CAPATH, m_strPath) == CURLE_OK &&
               setPath(handle, CURLOPT_CAINFO, QString()) == CURLE_OK;
    case PlatformDefault:
        break;
    }
    return true;
}
