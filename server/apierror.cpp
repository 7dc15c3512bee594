/*
 * Turns the server's error numbers into English text and into the JSON objects sent as answers.
 * errorReply() gets the sentence for an ApiError from errorMessage() and puts it beside the
 * number, while successReply() marks the caller's own members with error 0. Both write the "error"
 * key that the header's replyError() reads back, so renaming it means changing all three. The
 * functions share no state and can be called in any order.
 */
#include "apierror.h"

namespace TumoServer {

// The limits quoted in these sentences are plain text, not built from constants: when a limit
// changes, its sentence has to be changed by hand.
QString errorMessage(ApiError error)
{
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator added without a sentence.
    switch (error) {
    // Reached when a caller passes None itself; successReply() adds no message.
    case ApiError::None:
        return QStringLiteral("ok");
    case ApiError::BadRequest:
        return QStringLiteral("the HTTP request could not be read");
    case ApiError::UnknownPath:
        return QStringLiteral("no such path");
    case ApiError::MethodNotAllowed:
        return QStringLiteral("this path does not take this HTTP method");
    case ApiError::UnsupportedContentType:
        return QStringLiteral("the body must be application/x-www-form-urlencoded");
    case ApiError::BodyTooLarge:
        return QStringLiteral("the body is too large");
    case ApiError::MalformedBody:
        return QStringLiteral("the form data is malformed");
    case ApiError::RepeatedField:
        return QStringLiteral("a field is given more than once");
    case ApiError::MissingField:
        return QStringLiteral("a required field is missing");
    case ApiError::LoopbackOnly:
        return QStringLiteral("development endpoints answer loopback clients only");
    case ApiError::StorageFailure:
        return QStringLiteral("the account database failed");
    case ApiError::InternalError:
        return QStringLiteral("internal server error");
    case ApiError::InvalidInstallationId:
        return QStringLiteral("e_id must be 32 lower-case hexadecimal digits");
    // The dialling prefix of a phone number, not the profile's country_code field, which has its
    // own error, InvalidCountry.
    case ApiError::InvalidCountryCode:
        return QStringLiteral("the phone country code is invalid");
    case ApiError::InvalidPhoneNumber:
        return QStringLiteral("the phone number is invalid");
    case ApiError::InvalidAccountId:
        return QStringLiteral("t_id must be a decimal integer");
    case ApiError::InvalidAuthCodeFormat:
        return QStringLiteral("the verification code must be 6 digits");
    case ApiError::InvalidClockAdvance:
        return QStringLiteral("advance_seconds must be a whole number from 0 to 315360000");
    case ApiError::CodeRequestTooSoon:
        return QStringLiteral("a code was sent to this number less than 60 seconds ago");
    case ApiError::NoCodeRequested:
        return QStringLiteral("no code was requested for this number");
    case ApiError::CodeExpired:
        return QStringLiteral("the code has expired");
    case ApiError::WrongCode:
        return QStringLiteral("wrong code");
    case ApiError::TooManyAttempts:
        return QStringLiteral("too many wrong attempts, request a new code");
    case ApiError::CodeAlreadyUsed:
        return QStringLiteral("the code has already been used");
    case ApiError::UnknownSession:
        return QStringLiteral("no such session");
    case ApiError::SessionExpired:
        return QStringLiteral("the session has expired");
    case ApiError::TooManyFailedSessionChecks:
        return QStringLiteral("too many failed session checks from this address or installation");
    case ApiError::UnknownKey:
        return QStringLiteral("no such QR key");
    case ApiError::KeyExpired:
        return QStringLiteral("the QR key has expired");
    case ApiError::KeyNotConfirmed:
        return QStringLiteral("the QR key is not confirmed yet");
    case ApiError::KeyAlreadyUsed:
        return QStringLiteral("the QR key has already been used");
    case ApiError::KeyOfOtherInstallation:
        return QStringLiteral("the QR key was issued to another installation");
    case ApiError::KeyAlreadyConfirmed:
        return QStringLiteral("the QR key is already confirmed");
    // Unlike the nickname and name fields below, this one states a minimum of one character.
    case ApiError::InvalidDisplayName:
        return QStringLiteral("the display name must be 1 to 64 characters without control characters");
    case ApiError::InvalidNickname:
        return QStringLiteral("nickname: at most 64 characters, no control characters");
    case ApiError::InvalidFamilyName:
        return QStringLiteral("family_name: at most 64 characters, no control characters");
    case ApiError::InvalidGivenName:
        return QStringLiteral("given_name: at most 64 characters, no control characters");
    case ApiError::InvalidGender:
        return QStringLiteral("gender must be the integer 0, 1 or 2");
    case ApiError::InvalidBirthdate:
        return QStringLiteral("birthdate must be a date written YYYY-MM-DD");
    case ApiError::InvalidCountry:
        return QStringLiteral("country_code: at most 8 letters, digits or hyphens");
    case ApiError::InvalidAddress:
        return QStringLiteral("address: at most 256 characters, no control characters but line breaks");
    case ApiError::PictureNotBase64:
        return QStringLiteral("picture must be Base64 text (standard alphabet, padded)");
    // The limit counts decoded bytes: 512 KiB is 524288 bytes, which takes 699052 characters as
    // padded Base64 text.
    case ApiError::PictureTooLarge:
        return QStringLiteral("picture must be at most 512 KiB once decoded");
    }
    // Reached by a number without an enumerator, which replyError() can produce because it casts
    // whatever integer it finds: the retired 3003 ends up here.
    return QStringLiteral("error");
}

// For MissingField with the detail "e_id" the result is error 1008 and the message "a required
// field is missing: e_id". An empty detail leaves the sentence as it is, without a trailing colon.
QJsonObject errorReply(ApiError error, const QString& detail)
{
    QString message = errorMessage(error);
    if (!detail.isEmpty())
        message += QStringLiteral(": ") + detail;
    // The enum has to become an int here, as QJsonValue has no constructor for a scoped enum.
    return QJsonObject{{QStringLiteral("error"), static_cast<int>(error)},
                       {QStringLiteral("message"), message}};
}

QJsonObject successReply(QJsonObject members)
{
    // insert() replaces an existing value, so a member the caller named "error" is overwritten
    // with 0. The object was taken by value, so the caller's copy keeps its own.
    members.insert(QStringLiteral("error"), 0);
    return members;
}

} // namespace TumoServer
