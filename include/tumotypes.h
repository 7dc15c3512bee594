#ifndef TUMOTYPES_H
#define TUMOTYPES_H

// The values a host hands to TumoUser and gets back from it beside the results (tumoresults.h):
// login type, server, proxy mode, the callback codes and the callback's type. tumouser.h includes
// this header.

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

// How requests reach the servers: TumoUser::setProxy().
enum Proxy : int {
    PX_System = 0,   // the system's proxy for each request, the default: on Windows the Internet settings
                     // (their automatic configuration included), elsewhere https_proxy and no_proxy
    PX_None = 1,     // always direct, whatever the system or the environment names
    PX_Explicit = 2, // one HTTP proxy, "http://host:port"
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

// The host callback of TumoUser::init() and resetCallback(): a Tumo::Callback code and the host's
// userData, on the owner thread.
using CallbackFunction = void (*)(int code, void* userData);

} // namespace Tumo

#endif // TUMOTYPES_H
