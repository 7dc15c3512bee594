#ifndef TUMORESULTS_H
#define TUMORESULTS_H

// The values of the four result accessors of TumoUser, one enumeration per result; tumouser.h
// includes this header, and tumotypes.h holds the callback codes, Tumo::Callback. Every result
// starts at its *_None (-1), 0 is success, and a positive value names the failure or another
// outcome. The accessors return int: compare with these names (user.LoginResult() ==
// Tumo::LR_KeptProfile).

namespace Tumo {

// initResult(): the SMS-code request, the QR code and its image, and a test login.
enum InitResult : int {
    IR_None = -1,
    IR_Done = 0,                // SMS code sent, QR image ready, or test login succeeded
    IR_NoServer = 2,            // no usable origin for the server: unknown, or its setting no https origin
    IR_NetworkError = 3,        // the SMS-code or QR request failed in the transfer
    IR_ReplyError = 4,          // the reply was no JSON object of the expected form
    IR_Refused = 5,             // the server refused; initErrorCode() holds its error
    IR_QrNoKey = 6,             // the QR reply carried no key
    IR_QrNoLink = 7,            // the QR reply carried no link
    IR_QrImageNetworkError = 8, // the QR image failed in the transfer
    IR_QrImageEmpty = 9,        // the QR image arrived empty
};

// LoginResult(): a sign-in, the QR wait and a test login.
enum LoginResult : int {
    LR_None = -1,
    LR_SignedIn = 0,     // signed in, or the test login was confirmed by the server
    LR_KeptProfile = 1,  // test login accepted from the kept profile: the server was not reached
    LR_NetworkError = 2, // the sign-in, a QR poll, or a test login without a kept profile
    LR_ReplyError = 3,   // the reply was no JSON object of the expected form
    LR_NotConfirmed = 4, // the QR code is not confirmed yet (also left after the 100 s)
    LR_PhoneRefused = 5, // the server refused the phone sign-in; loginErrorcode() holds its error
    LR_NoServer = 6,     // the sign-in or test login had no usable origin: nothing was sent
};

// LoadInfoResult(): the profile load.
enum LoadInfoResult : int {
    LIR_None = -1,
    LIR_Loaded = 0,       // from the server or from the kept copy
    LIR_NetworkError = 1, // and no kept copy
    LIR_ReplyError = 2,   // the reply (or the kept copy) was no JSON object of the expected form
    LIR_Refused = 3,      // the server refused; loadInfoErrorCode() holds its error
    LIR_NoServer = 4,     // no usable origin: nothing was sent
};

// UpdateResult(): the profile update.
enum UpdateResult : int {
    UR_None = -1,
    UR_Accepted = 0,
    UR_NoRecord = 1, // updateUserInfo() was given no record; nothing was sent
    UR_NetworkError = 2,
    UR_ReplyError = 3, // the reply was no JSON object of the expected form
    UR_Refused = 4,    // the server refused; updateErrorCode() holds its error
    UR_NoServer = 5,   // no usable origin: nothing was sent
};

} // namespace Tumo

#endif // TUMORESULTS_H
