// The numbers of the public API, pinned: hosts compare callback codes and results as plain ints,
// and hosts built against an earlier version keep their numbers. A value that moves here breaks
// every such host, so it fails the build instead.
#include <tumouser.h>

// The order matters to the test programs too: tumo_exit_child casts i % 3 straight to Tumo::LT, so
// user 0 is an account user, user 1 a Weixin user, user 2 a phone user, and user 4 (4 % 3 = 1) a
// Weixin user again.
static_assert(Tumo::LT_Account == 0 && Tumo::LT_Weixin == 1 && Tumo::LT_Phone == 2, "login types");
static_assert(Tumo::SU_Primary == 0 && Tumo::SU_PrimarySandbox == 1 && Tumo::SU_Secondary == 2 &&
                  Tumo::SU_SecondarySandbox == 3,
              "servers");
static_assert(Tumo::PX_System == 0 && Tumo::PX_None == 1 && Tumo::PX_Explicit == 2, "proxy modes");

// The codes have gaps: 8, 9, 11 and 13 to 100 are not pinned here. An assertion covers just the
// enumerator it names, so a new code stays unpinned until it gets a line of its own. Here -1 is a
// real event, a refused SMS code, while in the result enums below it means None.
static_assert(Tumo::CB_AuthCodeRefused == -1, "callback");
static_assert(Tumo::CB_QrCodeReady == 1, "callback");
static_assert(Tumo::CB_QrCodeStale == 2, "callback");
static_assert(Tumo::CB_LoggedIn == 3, "callback");
static_assert(Tumo::CB_PhoneLoginRefused == 4, "callback");
static_assert(Tumo::CB_AuthCodeSent == 5, "callback");
static_assert(Tumo::CB_UserInfoLoaded == 6, "callback");
static_assert(Tumo::CB_UpdateAccepted == 7, "callback");
static_assert(Tumo::CB_NetworkError == 10, "callback");
static_assert(Tumo::CB_UpdateNetworkError == 12, "callback");
static_assert(Tumo::CB_TestLoginFailed == 101, "callback");
static_assert(Tumo::CB_TestLoginSucceeded == 102, "callback");

static_assert(Tumo::IR_None == -1, "initResult");
static_assert(Tumo::IR_Done == 0, "initResult");
static_assert(Tumo::IR_NoServer == 2, "initResult");
static_assert(Tumo::IR_NetworkError == 3, "initResult");
static_assert(Tumo::IR_ReplyError == 4, "initResult");
static_assert(Tumo::IR_Refused == 5, "initResult");
static_assert(Tumo::IR_QrNoKey == 6, "initResult");
static_assert(Tumo::IR_QrNoLink == 7, "initResult");
static_assert(Tumo::IR_QrImageNetworkError == 8, "initResult");
static_assert(Tumo::IR_QrImageEmpty == 9, "initResult");

// The result enums number the same cause differently: NetworkError is 3 in initResult, 2 here, 1
// in LoadInfoResult and 2 in UpdateResult, and NoServer is 2, 6, 4 and 5. A number can be read
// only together with the getter it came from.
static_assert(Tumo::LR_None == -1, "LoginResult");
static_assert(Tumo::LR_SignedIn == 0, "LoginResult");
static_assert(Tumo::LR_KeptProfile == 1, "LoginResult");
static_assert(Tumo::LR_NetworkError == 2, "LoginResult");
static_assert(Tumo::LR_ReplyError == 3, "LoginResult");
static_assert(Tumo::LR_NotConfirmed == 4, "LoginResult");
static_assert(Tumo::LR_PhoneRefused == 5, "LoginResult");
static_assert(Tumo::LR_NoServer == 6, "LoginResult");

static_assert(Tumo::LIR_None == -1, "LoadInfoResult");
static_assert(Tumo::LIR_Loaded == 0, "LoadInfoResult");
static_assert(Tumo::LIR_NetworkError == 1, "LoadInfoResult");
static_assert(Tumo::LIR_ReplyError == 2, "LoadInfoResult");
static_assert(Tumo::LIR_Refused == 3, "LoadInfoResult");
static_assert(Tumo::LIR_NoServer == 4, "LoadInfoResult");

static_assert(Tumo::UR_None == -1, "UpdateResult");
static_assert(Tumo::UR_Accepted == 0, "UpdateResult");
static_assert(Tumo::UR_NoRecord == 1, "UpdateResult");
static_assert(Tumo::UR_NetworkError == 2, "UpdateResult");
static_assert(Tumo::UR_ReplyError == 3, "UpdateResult");
static_assert(Tumo::UR_Refused == 4, "UpdateResult");
static_assert(Tumo::UR_NoServer == 5, "UpdateResult");
