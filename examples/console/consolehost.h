#ifndef TUMOCONSOLE_CONSOLEHOST_H
#define TUMOCONSOLE_CONSOLEHOST_H

#include "qrterminal.h"
#include "resultwords.h"

#include <tumouser.h>

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTextStream>

#include <functional>
#include <optional>

class QEventLoop;

// The process's exit status.
enum ExitCode {
    ExitSuccess = 0,
    ExitFailed = 1,      // the library or the server reported a failure
    ExitUsage = 2,       // bad command line or missing input
    ExitNotSignedIn = 3, // no stored session that a test login could check
    ExitQrStale = 4,     // nobody confirmed the QR code in time
    ExitTimedOut = 5,    // no answer within the overall time-out
};

struct ConsoleOptions
{
    QString command;
    QString phoneNumber;
    QString countryCallingCode = QStringLiteral("86");
    std::optional<QString> authCode;
    Tumo::ServerURL server = Tumo::SU_Primary;
    // The library's run-time settings; empty: as the environment or the build has them.
    QString origin;
    QString caFile;
    QString proxy; // "system", "none" or "http://host:port"
    int productId = 0;
    QString productName = QStringLiteral("tumo-console");
    int timeoutSeconds = 130;
    bool log = false;
    QrTerminal::Terminal terminal = QrTerminal::Terminal::LightOnDark;

    // update: only the given fields change, the others are sent as the server has them.
    std::optional<QString> nickname;
    std::optional<QString> familyName;
    std::optional<QString> givenName;
    std::optional<int> gender;
    std::optional<QString> birthdate;
    std::optional<QString> countryCode;
    std::optional<QString> address;
    std::optional<QByteArray> picture;
};

// Runs one command against the account library on the calling thread's event loop and reports every
// callback and result in words. Never prints the session token: the public API does not hand it out.
class ConsoleHost : public QObject
{
    Q_OBJECT
public:
    explicit ConsoleHost(const ConsoleOptions& options, QObject* parent = nullptr);

    // Returns the process's exit status.
    int run();

private:
    enum class Wait { Callback, Settled, TimedOut };
    struct Outcome
    {
        Wait kind;
        int code;
    };

    static void onCallback(int code, void* userData);
    void handleCallback(int code);

    // Spins the event loop until one of codes is called back, until settled() reports an outcome that
    // comes without a callback, or until the overall deadline.
    Outcome await(std::initializer_list<int> codes, const std::function<bool()>& settled,
                  const QString& what);

    bool prepare(TumoUser& user);
    std::optional<QString> promptForCode();

    int runStatus();
    int runPhone();
    int runQr();
    int runUpdate();
    int runReload();
    int runLogout();

    // After a sign-in or a reload: waits for the profile load and prints the profile.
    int finishWithProfile(TumoUser& user);
    // Starts a test login and waits for its answer; ExitSuccess when the session holds.
    int confirmStoredSession(TumoUser& user);
    void drawQrCode(const QByteArray& file);
    void printProfile(TumoUser& user);
    void report(ResultWords::Result result, int value);

    ConsoleOptions m_options;
    QTextStream m_out;
    QTextStream m_err;
    QDeadlineTimer m_deadline;
    QList<int> m_received; // every callback code, in arrival order
    int m_nextReceived = 0;
    QEventLoop* m_pLoop = nullptr;
};

#endif // TUMOCONSOLE_CONSOLEHOST_H
