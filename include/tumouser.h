#ifndef TUMOUSER_H
#define TUMOUSER_H

#include "tumoresults.h"
#include "tumotypes.h"
#include "tumouser_global.h"
#include "userinfo.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <memory>

class QObject;
class TumoUserInfo;

// A user account for a desktop host program.
//
// Create it on a thread that runs a Qt event loop (the owner thread) and call every member there.
// Network operations run in the background; their end is reported through the callback given to
// init() or resetCallback(), always on the owner thread, and through the result accessors, which
// may be polled from any thread.
//
// Callback codes: Tumo::Callback (tumotypes.h).
//
// Results: -1 none yet, 0 success, a positive value names the failure: Tumo::InitResult,
// Tumo::LoginResult, Tumo::LoadInfoResult and Tumo::UpdateResult (tumoresults.h).
// A facade of an unknown login type answers 1 from every result and -1 from every error code.
class TUMOUSER_EXPORT TumoUser
{
public:
    explicit TumoUser(Tumo::LT type);
    // Cancels every running transfer and waits for its thread; no callback follows.
    ~TumoUser();

    TumoUser(const TumoUser&) = delete;
    TumoUser& operator=(const TumoUser&) = delete;

    // Process-wide; call before the first TumoUser is created.
    // path: an absolute settings file, or a registry-style key such as
    // "HKEY_CURRENT_USER\Software\MyCompany\MyProduct".
    static void setLInfoSavePath(const QString& path);
    // Receives every log line as zero-terminated UTF-8, valid only during the call. Setting it also
    // turns on the log file "korsel_logs/log.txt" in the host's data location.
    static void setLogoutCallBack(void (*callback)(char* line));

    // Run-time settings: process-wide, for any thread. Each takes the place of the environment
    // variable and the build option of the same meaning until it is cleared (docs/api.md). A setter
    // refuses a bad value with false and a log line and keeps what was set before.
    //
    // The origin of a server, "https://host" or "https://host:port"; init() reads it.
    static bool setServerOrigin(Tumo::ServerURL server, const QString& origin);
    static void clearServerOrigin(Tumo::ServerURL server);
    // The origin init() takes now; empty when the setting in force is no https origin, and then the
    // operations send nothing and end with their *_NoServer result.
    static QString serverOrigin(Tumo::ServerURL server);
    // The CA file that servers are verified against, and the only one trusted; every request reads it.
    static bool setCaBundle(const QString& path);
    static void clearCaBundle();
    // The bundle in force; empty: the platform's store.
    static QString caBundle();
    // The proxy of every later request (PX_System by default). PX_Explicit takes "http://host:port"
    // and, when the proxy asks for them, a user name and password, which are never logged.
    static bool setProxy(Tumo::Proxy mode, const QString& origin = QString(), const QString& user = QString(),
                         const QString& password = QString());
    static Tumo::Proxy proxy();
    // The explicit proxy, without credentials; empty for the other modes.
    static QString proxyOrigin();

    // Chooses the server and the callback. For LT_Weixin this also requests the first QR code.
    bool init(Tumo::ServerURL server, Tumo::CallbackFunction callback, void* userData);
    bool resetCallback(Tumo::CallbackFunction callback, void* userData);

    int initResult();
    int initErrorCode();
    int LoginResult();
    int loginErrorcode();
    int LoadInfoResult();
    int loadInfoErrorCode();
    int UpdateResult();
    int updateErrorCode();

    // No sign-in that arrives from now on is stored, and no further QR poll is sent.
    void stop();
    int productID();
    // The user agent of every later request: "<id>/<name>", with every control character of the
    // name replaced by a space and the name cut to 128 characters.
    void setProductID(int id, QString name);

    // Host values kept in the local store beside the session.
    QVariant valueUnderGuid(const QString& key, QVariant defaultValue);
    void setValueUnderGuid(const QString& key, QVariant value);

    // Checks the stored session against the server: callback 102 or 101 follows when it returns true.
    bool testLogin();
    bool getUserInfo(UserInfo& info);
    void reLoadUserInfo();
    void updateUserInfo(const UserInfo* info);
    // Forgets the session on this machine; always returns false.
    bool logout();

    // LT_Phone: request an SMS code, then sign in with it.
    bool getAuthCode(const QString& phoneNumber, const QString& countryCode);
    bool login(const QString& authCode);

    // LT_Weixin: request a new QR code; the image of the last one.
    void reloadQrcode();
    QByteArray weichatQrCodeImage();

private:
    // The library's own widgets reach the account object behind the user, which lives exactly as
    // long as the user, to learn that the host destroyed it.
    friend class TumoUserAccess;

    std::unique_ptr<TumoUserInfo> m_pInfo; // null for an unknown login type
};

#endif // TUMOUSER_H
