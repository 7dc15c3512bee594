#ifndef WINDOWSTESTSUPPORT_H
#define WINDOWSTESTSUPPORT_H

#include <QByteArray>
#include <QString>
#include <QtTest>

#include <windows.h>

// The Windows tests write the current user's registry and AppData as a host would, so they run only
// in a profile made for them: scripts/wine-run.sh gives every run a wine prefix of its own.
#define TUMO_REQUIRE_THROWAWAY_PROFILE()                                                                     \
    do {                                                                                                     \
        if (qgetenv("TUMO_TEST_THROWAWAY_PROFILE") != "1")                                                   \
            QSKIP("changes the user's registry and AppData: run it through scripts/wine-run.sh");            \
    } while (false)

// One registry value as the Windows API reports it, read without Qt.
struct RegistryValue
{
    bool exists = false;
    DWORD type = REG_NONE;
    QByteArray data;

    QString text() const // REG_SZ without its terminating zero
    {
        QString s = QString::fromWCharArray(reinterpret_cast<const wchar_t*>(data.constData()),
                                            data.size() / int(sizeof(wchar_t)));
        while (s.endsWith(QChar(0)))
            s.chop(1);
        return s;
    }
    qint64 qword() const
    {
        qint64 value = 0;
        if (data.size() == int(sizeof(value)))
            memcpy(&value, data.constData(), sizeof(value));
        return value;
    }
};

inline RegistryValue readRegistryValue(const QString& subKey, const QString& name)
{
    RegistryValue value;
    const std::wstring key = subKey.toStdWString();
    const std::wstring valueName = name.toStdWString();
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), valueName.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                     &value.type, nullptr, &size) != ERROR_SUCCESS)
        return value;
    value.data.resize(int(size));
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), valueName.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                     &value.type, value.data.data(), &size) != ERROR_SUCCESS)
        return RegistryValue();
    value.data.resize(int(size));
    value.exists = true;
    return value;
}

inline bool registryKeyExists(const QString& subKey)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey.toStdWString().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

inline bool writeRegistryString(const QString& subKey, const QString& name, const QString& text)
{
    const std::wstring data = text.toStdWString();
    return RegSetKeyValueW(HKEY_CURRENT_USER, subKey.toStdWString().c_str(), name.toStdWString().c_str(),
                           REG_SZ, data.c_str(), DWORD((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

inline bool writeRegistryQword(const QString& subKey, const QString& name, qint64 value)
{
    return RegSetKeyValueW(HKEY_CURRENT_USER, subKey.toStdWString().c_str(), name.toStdWString().c_str(),
                           REG_QWORD, &value, sizeof(value)) == ERROR_SUCCESS;
}

// Whether bytes hold text in either encoding a registry value or a file may use.
inline bool holdsText(const QByteArray& bytes, const QString& text)
{
    const QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return bytes.contains(text.toUtf8()) || bytes.contains(utf16);
}

#endif // WINDOWSTESTSUPPORT_H
