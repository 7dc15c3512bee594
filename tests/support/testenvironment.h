#ifndef TESTENVIRONMENT_H
#define TESTENVIRONMENT_H

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Gives a test process folders of its own: HOME and the XDG folders point into a fresh temporary
// folder and Qt's test mode is on, so that the store, the key file and the log never touch the
// user's real ones nor those of another test running in parallel. Create it first in initTestCase().
class TestEnvironment
{
public:
    TestEnvironment();
    ~TestEnvironment();

    QString home() const { return m_dir.path(); }
    // The default store file, the key folder and the log file the library uses in this environment.
    QString defaultStoreFile() const;
    QString keyFolder() const;
    QString logFile() const;
    // The default store as the library opens it: its registry key on Windows, its file elsewhere.
    std::unique_ptr<QSettings> openDefaultStore() const;
    // Whether the program runs under wine, whose Schannel resumes no TLS session.
    static bool underWine();

    // Reads a whole file; empty when it does not exist.
    static QByteArray readFile(const QString& path);

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
};

// The permission bits of path itself (on Unix a link is not followed), or -1 when it does not exist.
int unixMode(const QString& path);

#endif // TESTENVIRONMENT_H
