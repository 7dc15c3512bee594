/*
 * Runs one console command against the account library and turns its outcome into printed lines
 * and an exit status. A command creates a TumoUser, prepares it with this object as the callback
 * target and, when it needs an answer from the server, blocks in await until a callback, a polled
 * result or the deadline ends the wait. Callbacks are printed, queued and used to wake the loop;
 * await reads the queue through a cursor that only moves forward, so successive waits consume the
 * codes in order. One deadline, set when the run starts, covers the waits and, on Unix, the typing
 * of the SMS code.
 */
#include "consolehost.h"

#include "qrtext.h"

#include <QBuffer>
#include <QDateTime>
#include <QEventLoop>
#include <QImageReader>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <iostream>
#include <string>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

using ResultWords::Result;

namespace {

// How often the result accessors are looked at for outcomes that come without a callback.
const int kPollIntervalMs = 50;

QString orDash(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

// Gives "-" for no data, the byte count alone for data that no image plugin recognises, and
// otherwise a text such as "2048 bytes, PNG image 64 x 64".
QString describePicture(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return QStringLiteral("-");
    // The reader keeps a pointer to the buffer, so the buffer is declared first and destroyed
    // last. The reader opens it itself and takes the size without the pixels being turned into a
    // QImage here.
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid())
        return QStringLiteral("%1 bytes").arg(bytes.size());
    return QStringLiteral("%1 bytes, %2 image %3 x %4")
        .arg(bytes.size())
        .arg(QString::fromLatin1(reader.format()).toUpper())
        .arg(size.width())
        .arg(size.height());
}

} // namespace

ConsoleHost::ConsoleHost(const ConsoleOptions& options, QObject* parent)
    : QObject(parent), m_options(options), m_out(stdout), m_err(stderr)
{
    // Without this the streams would use the locale's encoding, which may be unable to represent
    // characters in names and addresses.
    m_out.setCodec("UTF-8");
    m_err.setCodec("UTF-8");
}

int ConsoleHost::run()
{
    // Set once per run, so every later step draws on the same budget: with 130 s, 40 s spent
    // typing the SMS code leave at most 90 s for the sign-in and the profile. Widening to qint64
    // before multiplying keeps large second counts from overflowing int.
    m_deadline = QDeadlineTimer(qint64(m_options.timeoutSeconds) * 1000);
    const QString& command = m_options.command;
    if (command == QLatin1String("status"))
        return runStatus();
    if (command == QLatin1String("phone"))
        return runPhone();
    if (command == QLatin1String("qr"))
        return runQr();
    if (command == QLatin1String("update"))
        return runUpdate();
    if (command == QLatin1String("reload"))
        return runReload();
    if (command == QLatin1String("logout"))
        return runLogout();
    m_err << "tumo-console: error: unknown command " << command << Qt::endl;
    return ExitUsage;
}

// Static, so that it can be passed as a plain function pointer. The cast is valid because prepare
// passes this, a ConsoleHost pointer, as userData.
void ConsoleHost::onCallback(int code, void* userData)
{
    static_cast<ConsoleHost*>(userData)->handleCallback(code);
}

void ConsoleHost::handleCallback(int code)
{
    m_out << "callback " << code << ": " << ResultWords::callbackPhrase(code) << Qt::endl;
    // The code is queued even when nobody waits, so one that arrives between two waits, or during
    // the SMS prompt, is kept for the next await. No lock guards the queue, so callbacks have to
    // arrive on the thread that runs await.
    m_received << code;
    if (m_pLoop)
        m_pLoop->quit();
}

// Codes are taken from the queue in arrival order, and those not in the list are dropped for good.
// If 3 and 6 arrive together, a wait for 3 stops with the cursor behind it, and the next wait for
// 6 returns at once without spinning the loop. An empty settled function means that only a
// callback or the deadline can end the wait.
ConsoleHost::Outcome ConsoleHost::await(std::initializer_list<int> codes,
                                        const std::function<bool()>& settled, const QString& what)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(kPollIntervalMs);
    // The timer merely makes exec return, so that settled and the deadline are looked at again
    // about every 50 ms even when no callback comes.
    connect(&poll, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    m_pLoop = &loop;
    Outcome outcome{Wait::TimedOut, 0};
    for (;;) {
        bool found = false;
        // The queue is checked first, before exec: a quit sent to a loop that is not running is
        // lost, so sleeping first could miss a code already queued. It also lets a callback that
        // has arrived win over a polled result or a deadline that passed meanwhile.
        while (!found && m_nextReceived < m_received.size()) {
            const int code = m_received.at(m_nextReceived++);
            if (std::find(codes.begin(), codes.end(), code) != codes.end()) {
                outcome = {Wait::Callback, code};
                found = true;
            }
        }
        if (found)
            break;
        if (settled && settled()) {
            // No callback code belongs to this outcome, so 0 stands in. Callers compare code with
            // their success callback and so take the failure path.
            outcome = {Wait::Settled, 0};
            break;
        }
        if (m_deadline.hasExpired()) {
            m_err << "tumo-console: error: no answer for " << what << " within the time-out of "
                  << m_options.timeoutSeconds << " s" << Qt::endl;
            break;
        }
        loop.exec();
    }
    // The loop is local to this call; a later callback must not reach it through a dangling
    // pointer.
    m_pLoop = nullptr;
    return outcome;
}

// Must succeed before any request is made on user. The host is registered as the callback target
// here, and since each command keeps its TumoUser as a local variable, that object is gone before
// the host is.
bool ConsoleHost::prepare(TumoUser& user)
{
    user.setProductID(m_options.productId, m_options.productName);
    if (user.init(m_options.server, &ConsoleHost::onCallback, this))
        return true;
    m_err << "tumo-console: error: the library has no usable origin for this server (see --log): give one "
             "with --origin or TUMO_SERVER_*"
          << Qt::endl;
    report(Result::Init, user.initResult());
    return false;
}

// Returns nullopt when input ends with nothing typed, or when the deadline passes, in which case a
// half-typed line is discarded. A bare Enter returns an empty string instead, which the caller
// passes on to login.
std::optional<QString> ConsoleHost::promptForCode()
{
    m_out << "SMS code: " << Qt::flush;
#ifdef Q_OS_UNIX
    // Read through the event loop, so that the overall time-out still holds while nobody types.
    if (fcntl(STDIN_FILENO, F_GETFL) == -1)
        return std::nullopt;
    // Bytes are collected raw and decoded only once the line is complete, since a UTF-8 character
    // may span several wake-ups.
    QByteArray line;
    bool ended = false;
    QEventLoop loop;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        // One byte per wake-up: more may not be there yet, and a blocking read would stall the loop.
        char c = 0;
        const auto n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) {
            // End of input: a last line without its line feed still counts.
            ended = !line.isEmpty();
            loop.quit();
        } else if (c == '\n') {
            ended = true;
            loop.quit();
        } else {
            line += c;
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Only the time left of the overall deadline is granted; the lower bound of 0 makes an expired
    // one fire on the first pass of the loop.
    deadline.start(int(qMax<qint64>(0, m_deadline.remainingTime())));
    loop.exec();
    if (!ended)
        return std::nullopt;
    // A terminal has echoed the line feed already; piped input has not.
    if (!isatty(STDIN_FILENO))
        m_out << Qt::endl;
    // Trimming also removes the carriage return of piped input with CR LF line ends.
    return QString::fromUtf8(line).trimmed();
#else
    std::string line;
    // As in the branch above, a last line without a line feed is accepted, and the read fails only
    // when there was nothing to read.
    if (!std::getline(std::cin, line))
        return std::nullopt;
    return QString::fromStdString(line).trimmed();
#endif
}

int ConsoleHost::runStatus()
{
    TumoUser user(Tumo::LT_Account);
    if (!prepare(user))
        return ExitFailed;
    const int status = confirmStoredSession(user);
    if (status != ExitSuccess)
        return status;
    printProfile(user);
    return ExitSuccess;
}

// Gives ExitNotSignedIn when the library declines to start the test login, ExitTimedOut when no
// answer comes, and ExitFailed when the answer is negative. Status and update both rely on it
// before they use the profile held in user.
int ConsoleHost::confirmStoredSession(TumoUser& user)
{
    if (!user.testLogin()) {
        m_err << "tumo-console: error: no usable session is stored on this machine (nobody signed in, "
                 "or the session has expired); sign in with 'phone' or 'qr'"
              << Qt::endl;
        return ExitNotSignedIn;
    }
    m_out << "Checking the stored session with the server..." << Qt::endl;
    // No settled function is given, so past the time-out check the code is one of these two
    // callbacks.
    const Outcome outcome = await({Tumo::CB_TestLoginFailed, Tumo::CB_TestLoginSucceeded}, nullptr,
                                  QStringLiteral("the test login"));
    if (outcome.kind == Wait::TimedOut)
        return ExitTimedOut;
    report(Result::Login, user.LoginResult());
    report(Result::LoadInfo, user.LoadInfoResult());
    if (outcome.code != Tumo::CB_TestLoginSucceeded) {
        UserInfo info;
        user.getUserInfo(info);
        if (info.nError > 0)
            m_out << "server error code " << info.nError << Qt::endl;
        return ExitFailed;
    }
    report(Result::Init, user.initResult());
    return ExitSuccess;
}

// The order matters: an SMS code is requested and confirmed as sent before one is read, and only
// then does the sign-in start. The profile is awaited last.
int ConsoleHost::runPhone()
{
    TumoUser user(Tumo::LT_Phone);
    if (!prepare(user))
        return ExitFailed;
    if (!user.getAuthCode(m_options.phoneNumber, m_options.countryCallingCode)) {
        m_err << "tumo-console: error: the phone number and the country code must not be blank" << Qt::endl;
        return ExitUsage;
    }
    m_out << "Requesting an SMS code for +" << m_options.countryCallingCode << " " << m_options.phoneNumber
          << "..." << Qt::endl;
    // An unreadable reply ends the request without a listed callback, so initResult is polled for
    // it; otherwise the wait would last until the deadline.
    Outcome outcome = await(
        {Tumo::CB_AuthCodeSent, Tumo::CB_AuthCodeRefused, Tumo::CB_NetworkError},
        [&] { return user.initResult() == Tumo::IR_ReplyError; }, QStringLiteral("the SMS code request"));
    // await has already printed the time-out message, so the result is not reported as well.
    if (outcome.kind == Wait::TimedOut)
        return ExitTimedOut;
    report(Result::Init, user.initResult());
    if (outcome.code == Tumo::CB_AuthCodeRefused)
        m_out << "server error code " << user.initErrorCode() << Qt::endl;
    if (outcome.code != Tumo::CB_AuthCodeSent)
        return ExitFailed;

    // A code from the command line skips the prompt, but the SMS request above has still been
    // made.
    std::optional<QString> code = m_options.authCode;
    if (!code) {
        code = promptForCode();
        if (!code) {
            m_err << "tumo-console: error: no SMS code was given (standard input ended, or the time-out "
                     "passed); pass it with --code"
                  << Qt::endl;
            // A missing code has two causes: a passed deadline counts as a time-out, ended input
            // as a usage error.
            return m_deadline.hasExpired() ? ExitTimedOut : ExitUsage;
        }
    }
    if (!user.login(*code)) {
        m_err << "tumo-console: error: the SMS code must not be blank" << Qt::endl;
        return ExitUsage;
    }
    m_out << "Signing in..." << Qt::endl;
    outcome = await(
        {Tumo::CB_LoggedIn, Tumo::CB_PhoneLoginRefused, Tumo::CB_NetworkError},
        [&] {
            // Both failures end in ExitFailed, whether they are noticed here or through the
            // network callback.
            const int result = user.LoginResult();
            return result == Tumo::LR_NetworkError || result == Tumo::LR_ReplyError;
        },
        QStringLiteral("the phone sign-in"));
    if (outcome.kind == Wait::TimedOut)
        return ExitTimedOut;
    report(Result::Login, user.LoginResult());
    if (outcome.code == Tumo::CB_PhoneLoginRefused)
        m_out << "server error code " << user.loginErrorcode() << Qt::endl;
    if (outcome.code != Tumo::CB_LoggedIn)
        return ExitFailed;
    return finishWithProfile(user);
}

int ConsoleHost::runQr()
{
    TumoUser user(Tumo::LT_Weixin);
    // Printed before prepare because no separate request call follows: with this login type, init
    // itself sets the QR request going.
    m_out << "Requesting a QR code..." << Qt::endl;
    if (!prepare(user))
        return ExitFailed;
    Outcome outcome = await(
        {Tumo::CB_QrCodeReady, Tumo::CB_NetworkError},
        [&] {
            // Network failures are not listed, since the network callback already ends this wait.
            switch (user.initResult()) {
            case Tumo::IR_NoServer:
            case Tumo::IR_ReplyError:
            case Tumo::IR_Refused:
            case Tumo::IR_QrNoKey:
            case Tumo::IR_QrNoLink:
            case Tumo::IR_QrImageEmpty:
                return true; // ends without a callback
            default:
                return false;
            }
        },
        QStringLiteral("the QR code"));
    if (outcome.kind == Wait::TimedOut)
        return ExitTimedOut;
    report(Result::Init, user.initResult());
    if (user.initResult() == Tumo::IR_Refused)
        m_out << "server error code " << user.initErrorCode() << Qt::endl;
    if (outcome.code != Tumo::CB_QrCodeReady)
        return ExitFailed;

    drawQrCode(user.weichatQrCodeImage());
    // The default limit of 130 s leaves about 30 s beyond these 100 s for fetching the code and
    // loading the profile. With a limit below 100 s the overall time-out can come before the stale
    // callback.
    m_out << "Waiting for the confirmation (the code goes stale after 100 s)..." << Qt::endl;
    outcome = await(
        {Tumo::CB_LoggedIn, Tumo::CB_QrCodeStale, Tumo::CB_NetworkError}, nullptr,
        QStringLiteral("the QR confirmation")); // a bad poll reply is retried: only a callback ends the wait
    if (outcome.kind == Wait::TimedOut)
        return ExitTimedOut;
    report(Result::Login, user.LoginResult());
    if (outcome.code == Tumo::CB_QrCodeStale) {
        m_err << "tumo-console: error: the QR code went stale; run 'qr' again for a new one" << Qt::endl;
        return ExitQrStale;
    }
    if (outcome.code != Tumo::CB_LoggedIn)
        return ExitFailed;
    return finishWithProfile(user);
}

// Drawing is best effort: whatever happens here, runQr goes on to wait for the confirmation, and
// the text only tells the user what can be scanned or opened.
void ConsoleHost::drawQrCode(const QByteArray& file)
{
    const QImage image = QImage::fromData(file);
    const QrTerminal::Modules modules = QrTerminal::readModules(image);
    if (!modules.isValid()) {
        m_out << "The image (" << file.size() << " bytes) holds no QR code that can be drawn here."
              << Qt::endl;
        return;
    }
    m_out << Qt::endl;
    const QStringList lines = QrTerminal::render(modules, m_options.terminal);
    for (const QString& line : lines)
        m_out << line << '\n';
    m_out << Qt::endl;
    if (!QrTerminal::canReadText()) {
        m_out << "This build cannot read the code's text (no libzbar); scan it with the phone." << Qt::endl;
        return;
    }
    // The code holds the address of the page on which the sign-in is confirmed.
    const QString text = QrTerminal::readText(image);
    // An unreadable code yields a text without either prefix and so gets the fallback message.
    if (text.startsWith(QLatin1String("https://")) || text.startsWith(QLatin1String("http://")))
        m_out << "Confirm page: " << text << Qt::endl;
    else
        m_out << "The code holds no web address; scan it with the phone." << Qt::endl;
}

int ConsoleHost::runUpdate()
{
    TumoUser user(Tumo::LT_Account);
    if (!prepare(user))
        return ExitFailed;
    // The update always sends the gender and every field that is set, so it starts from the server's
    // current profile.
    const int status = confirmStoredSession(user);
    if (status != ExitSuccess)
        return status;

    UserInfo info;
    user.getUserInfo(info);
    const ConsoleOptions& o = m_options;
    // An option that was given replaces the server's value even when it is an empty string; only
    // an absent one leaves the value alone.
    if (o.nickname)
        info.strNickname = *o.nickname;
    if (o.familyName)
        info.strFamilyName = *o.familyName;
    if (o.givenName)
        info.strGivenName = *o.givenName;
    if (o.gender)
        info.nGender = *o.gender;
    if (o.birthdate)
        info.strBirthdate = *o.birthdate;
    if (o.countryCode)
        info.strCountryCode = *o.countryCode;
    if (o.address)
        info.strAddress = *o.address;
    if (o.picture)
        info.baPicture = *o.picture;

    m_out << "Sending the profile update..." << Qt::endl;
    // The library gets a pointer to the local info, which stays alive through the wait below
    // because it belongs to the whole function.
    user.updateUserInfo(&info);
    const Outcome outcome = await(
        {Tumo::CB_UpdateAccepted, Tumo::CB_UpdateNetworkError},
        [&] {
            const int result = user.UpdateResult();
            return result == Tumo::UR_ReplyError || result == Tumo::UR_Refused;
        },
        QStringLiteral("the profile update"));
    if (outcome.kind == Wait::TimedOut)
        return ExitTimedOut;
    report(Result::Update, user.UpdateResult());
    if (user.UpdateResult() == Tumo::UR_Refused) {
        // The server's error code is read from a fresh UserInfo, since info holds the values
        // fetched before the update.
        UserInfo after;
        user.getUserInfo(after);
        m_out << "server error code " << after.nError << Qt::endl;
    }
    if (outcome.code != Tumo::CB_UpdateAccepted)
        return ExitFailed;

    m_out << "Reloading the profile..." << Qt::endl;
    // The profile held so far predates the update, so it is requested again before being printed.
    user.reLoadUserInfo();
    return finishWithProfile(user);
}

// Does no test login first; whether the session is accepted shows in the outcome of the profile
// request itself.
int ConsoleHost::runReload()
{
    TumoUser user(Tumo::LT_Account);
    if (!prepare(user))
        return ExitFailed;
    m_out << "Reloading the profile..." << Qt::endl;
    user.reLoadUserInfo();
    return finishWithProfile(user);
}

int ConsoleHost::runLogout()
{
    TumoUser user(Tumo::LT_Account);
    if (!prepare(user))
        return ExitFailed;
    // The result is read straight after the call, with no wait, so this command never spins the
    // event loop.
    user.logout();
    report(Result::Login, user.LoginResult());
    m_out << "Signed out on this machine: the stored session is forgotten (the server is not told)."
          << Qt::endl;
    return ExitSuccess;
}

// Starts no request itself: the update and reload commands call reLoadUserInfo beforehand, while
// after a sign-in the wait relies on the library loading the profile. A refused or unreadable
// reply is found by polling LoadInfoResult.
int ConsoleHost::finishWithProfile(TumoUser& user)
{
    const Outcome outcome = await(
        {Tumo::CB_UserInfoLoaded, Tumo::CB_NetworkError},
        [&] {
            const int result = user.LoadInfoResult();
            return result == Tumo::LIR_ReplyError || result == Tumo::LIR_Refused;
        },
        QStringLiteral("the profile"));
    if (outcome.kind == Wait::TimedOut)
        return ExitTimedOut;
    report(Result::LoadInfo, user.LoadInfoResult());
    if (outcome.code != Tumo::CB_UserInfoLoaded) {
        UserInfo info;
        user.getUserInfo(info);
        if (info.nError > 0)
            m_out << "server error code " << info.nError << Qt::endl;
        return ExitFailed;
    }
    printProfile(user);
    return ExitSuccess;
}

void ConsoleHost::printProfile(TumoUser& user)
{
    UserInfo info;
    user.getUserInfo(info);
    const auto row = [this](const char* label, const QString& value) {
        // Labels are padded to 16 columns; the longest here have 15 characters, so at least one
        // space precedes the value.
        m_out << "  " << QString::fromLatin1(label).leftJustified(16) << value << '\n';
    };
    m_out << "Profile:" << '\n';
    row("account id", QString::number(info.nId));
    row("nickname", orDash(info.strNickname));
    row("family name", orDash(info.strFamilyName));
    row("given name", orDash(info.strGivenName));
    row("gender", QString::number(info.nGender));
    row("birthdate", orDash(info.strBirthdate));
    row("country code", orDash(info.strCountryCode));
    row("address", orDash(info.strAddress));
    // Without a number the row shows a dash, even if a country code is present. The two-argument
    // form of arg fills both places in one pass, so a percent sign in the data is not taken for a
    // placeholder.
    const QString phone = info.strPhoneNumber.isEmpty()
                              ? QString()
                              : QStringLiteral("+%1 %2").arg(info.strPhoneCountryCode, info.strPhoneNumber);
    row("phone", orDash(phone));
    row("e-mail", orDash(info.strEmail));
    row("password", info.bHasPassword ? QStringLiteral("yes") : QStringLiteral("no"));
    row("picture", describePicture(info.baPicture));
    if (info.lst3rdParty.isEmpty())
        row("linked accounts", QStringLiteral("-"));
    // qAsConst keeps the range loop from detaching, and so copying, the list.
    for (const ThirdPartyInfo& link : qAsConst(info.lst3rdParty))
        row("linked account",
            QStringLiteral("%1 %2 (%3)").arg(link.strPlatform, link.strPlatformAccountId, link.strName));
    // Counts seconds since 1970 in UTC: 86400 prints as "1970-01-02 00:00:00 UTC". Zero or less
    // counts as no expiry and prints a dash.
    const QString expiry = info.nExpire > 0 ? QDateTime::fromSecsSinceEpoch(info.nExpire, Qt::UTC)
                                                  .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'"))
                                            : QString();
    row("session type", orDash(info.strType));
    row("session expires", orDash(expiry));
    // The rows end in '\n', which does not flush, so the whole block is pushed out here.
    m_out.flush();
}

void ConsoleHost::report(Result result, int value)
{
    m_out << ResultWords::describeResult(result, value) << Qt::endl;
}
