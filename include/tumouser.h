#ifndef TUMOUSER_H
#define TUMOUSER_H

#include "tumouser_global.h"
#include "userinfo.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <memory>

class TumoUserInfo;

namespace Tumo {

// Login type of a TumoUser; any other value gives an inert facade.
enum LT : int {
    LT_Account = 0, // stored session, test login, profile, update, logout
    LT_Weixin = 1,  // WeChat official-account QR sign-in
    LT_Phone = 2,   // phone number and SMS code sign-in
};

// Account server chosen by init(). Primary uses API "v7", Secondary "v8".
enum ServerURL : int {
    SU_Primary = 0,
    SU_PrimarySandbox = 1,
    SU_Secondary = 2,
    SU_SecondarySandbox = 3,
};

// Codes of the host callback; the callback itself takes them as int.
enum Callback : int {
    CB_AuthCodeRefused = -1,    // the server refused the SMS-code request; see initErrorCode()
    CB_QrCodeReady = 1,         // weichatQrCodeImage() holds the new QR code
    CB_QrCodeStale = 2,         // nobody signed in within 100 s of the QR code
    CB_LoggedIn = 3,            // signed in: the session is held
    CB_PhoneLoginRefused = 4,   // the server refused the phone login; see loginErrorcode()
    CB_AuthCodeSent = 5,        // the SMS verification code was sent
    CB_UserInfoLoaded = 6,      // the profile was loaded (outside a test login)
    CB_UpdateAccepted = 7,      // the profile update was accepted
    CB_NetworkError = 10,       // a request failed on the network
    CB_UpdateNetworkError = 12, // the profile update failed on the network
    CB_TestLoginFailed = 101,
    CB_TestLoginSucceeded = 102,
};

} // namespace Tumo

// A user account for a desktop host program.
//
// Create it on a thread that runs a Qt event loop (the owner thread) and call every member there.
// Network operations run in the background; their end is reported through the callback given to
// init() or resetCallback(), always on the owner thread, and through the result accessors, which
// may be polled from any thread.
//
// Callback codes: Tumo::Callback.
//
// Results: -1 none yet, 0 success, a positive value names the failure (see docs/api.md).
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

    // Chooses the server and the callback. For LT_Weixin this also requests the first QR code.
    bool init(Tumo::ServerURL server, void (*callback)(int code, void* userData), void* userData);
    bool resetCallback(void (*callback)(int code, void* userData), void* userData);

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
    std::unique_ptr<TumoUserInfo> m_pInfo; // null for an unknown login type
};

#endif // TUMOUSER_H
