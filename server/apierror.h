#ifndef TUMOSERVER_APIERROR_H
#define TUMOSERVER_APIERROR_H

#include <QJsonObject>
#include <QString>

namespace TumoServer {

// The non-zero "error" values of the server's answers. Each value stands for exactly one cause;
// docs/server-errors.md is the table host developers read, keep the two in step.
enum class ApiError : int {
    None = 0,

    // The request as a whole.
    BadRequest = 1001,
    UnknownPath = 1002,
    MethodNotAllowed = 1003,
    UnsupportedContentType = 1004,
    BodyTooLarge = 1005,
    MalformedBody = 1006,
    RepeatedField = 1007,
    MissingField = 1008,
    LoopbackOnly = 1009,
    StorageFailure = 1010,
    InternalError = 1011,

    // Identifiers and sign-in input.
    InvalidInstallationId = 1101,
    InvalidCountryCode = 1102,
    InvalidPhoneNumber = 1103,
    InvalidAccountId = 1104,
    InvalidAuthCodeFormat = 1105,

    // Development endpoints.
    InvalidClockAdvance = 1201,

    // SMS codes.
    CodeRequestTooSoon = 2001,
    NoCodeRequested = 2002,
    CodeExpired = 2003,
    WrongCode = 2004,
    TooManyAttempts = 2005,
    CodeAlreadyUsed = 2006,

    // Sessions.
    UnknownSession = 3001,
    SessionExpired = 3002,
    // 3003 is retired: a session of another installation is answered as UnknownSession.
    TooManyFailedSessionChecks = 3004,

    // WeChat QR keys.
    UnknownKey = 4001,
    KeyExpired = 4002,
    KeyNotConfirmed = 4003,
    KeyAlreadyUsed = 4004,
    KeyOfOtherInstallation = 4005,
    KeyAlreadyConfirmed = 4006,
    InvalidDisplayName = 4007,

    // Profile update.
    InvalidNickname = 5001,
    InvalidFamilyName = 5002,
    InvalidGivenName = 5003,
    InvalidGender = 5004,
    InvalidBirthdate = 5005,
    InvalidCountry = 5006,
    InvalidAddress = 5007,
    PictureNotBase64 = 5008,
    PictureTooLarge = 5009,
};

// A short English explanation for developers; clients go by the number only.
QString errorMessage(ApiError error);

// {"error": n, "message": "..."}, with the detail appended to the message when given.
QJsonObject errorReply(ApiError error, const QString& detail = QString());

// {"error": 0} plus the given members.
QJsonObject successReply(QJsonObject members = QJsonObject());

inline ApiError replyError(const QJsonObject& reply)
{
    return static_cast<ApiError>(reply.value(QLatin1String("error")).toInt());
}

} // namespace TumoServer

#endif // TUMOSERVER_APIERROR_H
