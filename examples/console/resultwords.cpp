/*
 * Translates the account library's numeric codes into English phrases for the console. Each kind
 * of code has its own table, and two small templates work on any of them: one looks up a phrase,
 * the other lists the codes in order. The public functions choose the table from the Result value
 * and turn a failed lookup into a text that still shows the number. All data is constant, so the
 * functions share no changing state and can be called in any order.
 */
#include "resultwords.h"

#include <tumouser.h>

#include <algorithm>
#include <iterator>

namespace ResultWords {

namespace {

// One table row. The phrase points to a string literal, which lives as long as the program, so
// nobody frees it.
struct Entry
{
    int value;
    const char* phrase;
};

// The order of rows is free, because lookups scan the table and values() sorts its copy. A code
// must appear only once: find() would return the first row and ignore a second, while values()
// would list both.
const Entry kCallbacks[] = {
    {Tumo::CB_AuthCodeRefused, "the server refused to send an SMS code; initErrorCode holds its error"},
    {Tumo::CB_QrCodeReady, "the QR code image is ready"},
    {Tumo::CB_QrCodeStale, "the QR code is stale: nobody confirmed it within 100 seconds"},
    {Tumo::CB_LoggedIn, "signed in: the session is held"},
    {Tumo::CB_PhoneLoginRefused, "the server refused the phone sign-in; loginErrorcode holds its error"},
    {Tumo::CB_AuthCodeSent, "the SMS verification code was sent"},
    {Tumo::CB_UserInfoLoaded, "the profile was loaded"},
    {Tumo::CB_UpdateAccepted, "the profile update was accepted"},
    {Tumo::CB_NetworkError, "a request failed on the network"},
    {Tumo::CB_UpdateNetworkError, "the profile update failed on the network"},
    {Tumo::CB_TestLoginFailed, "the test login failed: the stored session was not confirmed"},
    {Tumo::CB_TestLoginSucceeded, "the test login succeeded: the stored session holds"},
};

// Values of initResult. One accessor covers the SMS request, the QR code and the test login, which
// is why the phrase for IR_Done names three outcomes.
const Entry kInitResults[] = {
    {Tumo::IR_None, "no result yet"},
    {Tumo::IR_Done, "done: SMS code sent, QR image ready, or test login succeeded"},
    {Tumo::IR_NoServer, "no usable server origin: nothing was sent"},
    {Tumo::IR_NetworkError, "network error"},
    {Tumo::IR_ReplyError, "the reply was not a JSON document"},
    {Tumo::IR_Refused, "the server refused the request; initErrorCode holds its error"},
    {Tumo::IR_QrNoKey, "the QR reply carried no key"},
    {Tumo::IR_QrNoLink, "the QR reply carried no link"},
    {Tumo::IR_QrImageNetworkError, "network error while loading the QR image"},
    {Tumo::IR_QrImageEmpty, "the QR image arrived empty"},
};

// Values of LoginResult. LR_KeptProfile is kept apart from LR_SignedIn because the first was
// accepted without an answer from the server.
const Entry kLoginResults[] = {
    {Tumo::LR_None, "no result yet"},
    {Tumo::LR_SignedIn, "signed in, or test login confirmed by the server"},
    {Tumo::LR_KeptProfile,
     "test login accepted from the profile kept on this machine, the server was not reached"},
    {Tumo::LR_NetworkError, "network error"},
    {Tumo::LR_ReplyError, "the reply was not a JSON document"},
    {Tumo::LR_NotConfirmed, "the QR code is not confirmed yet"},
    {Tumo::LR_PhoneRefused, "the server refused the phone sign-in; loginErrorcode holds its error"},
    {Tumo::LR_NoServer, "no usable server origin: nothing was sent"},
};

const Entry kLoadInfoResults[] = {
    {Tumo::LIR_None, "no result yet"},
    {Tumo::LIR_Loaded, "the profile was loaded"},
    {Tumo::LIR_NetworkError, "network error, and no profile is kept on this machine"},
    {Tumo::LIR_ReplyError, "the reply was not a JSON document"},
    {Tumo::LIR_Refused, "the server refused the profile request"},
    {Tumo::LIR_NoServer, "no usable server origin: nothing was sent"},
};

const Entry kUpdateResults[] = {
    {Tumo::UR_None, "no result yet"},
    {Tumo::UR_Accepted, "the server accepted the update"},
    {Tumo::UR_NoRecord, "no record was given; nothing was sent"},
    {Tumo::UR_NetworkError, "network error"},
    {Tumo::UR_ReplyError, "the reply was not a JSON document"},
    {Tumo::UR_Refused, "the server refused the update"},
    {Tumo::UR_NoServer, "no usable server origin: nothing was sent"},
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a count to
// maintain. Returns nullptr for an unlisted value and leaves the wording of that case to the
// caller.
template <std::size_t N> const char* find(const Entry (&table)[N], int value)
{
    const auto it = std::find_if(std::begin(table), std::end(table),
                                 [value](const Entry& entry) { return entry.value == value; });
    return it == std::end(table) ? nullptr : it->phrase;
}

// Copies the codes out of a table and sorts them, so callers get ascending order however the rows
// are arranged.
template <std::size_t N> QList<int> values(const Entry (&table)[N])
{
    QList<int> list;
    for (const Entry& entry : table)
        list << entry.value;
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

QString callbackPhrase(int code)
{
    // The phrases are read as Latin-1, so a row with characters beyond that set would come out
    // garbled.
    if (const char* phrase = find(kCallbacks, code))
        return QString::fromLatin1(phrase);
    return QStringLiteral("undocumented callback code %1").arg(code);
}

QList<int> knownCallbackCodes()
{
    return values(kCallbacks);
}

QString resultName(Result result)
{
    // No default label, so a compiler can warn when a new Result value is not handled. The return
    // after the switch covers a number cast to Result that matches no case.
    switch (result) {
    case Result::Init:
        return QStringLiteral("initResult");
    case Result::Login:
        return QStringLiteral("LoginResult");
    case Result::LoadInfo:
        return QStringLiteral("LoadInfoResult");
    case Result::Update:
        return QStringLiteral("UpdateResult");
    }
    return QString();
}

QString resultPhrase(Result result, int value)
{
    // Stays nullptr when the value is missing from its table and also when result matches no case;
    // both end in the text for an undocumented value.
    const char* phrase = nullptr;
    switch (result) {
    case Result::Init:
        phrase = find(kInitResults, value);
        break;
    case Result::Login:
        phrase = find(kLoginResults, value);
        break;
    case Result::LoadInfo:
        phrase = find(kLoadInfoResults, value);
        break;
    case Result::Update:
        phrase = find(kUpdateResults, value);
        break;
    }
    if (phrase)
        return QString::fromLatin1(phrase);
    return QStringLiteral("undocumented value %1").arg(value);
}

QList<int> knownResultValues(Result result)
{
    // A new Result value needs a case here as well as in resultName and resultPhrase, otherwise
    // its list is empty.
    switch (result) {
    case Result::Init:
        return values(kInitResults);
    case Result::Login:
        return values(kLoginResults);
    case Result::LoadInfo:
        return values(kLoadInfoResults);
    case Result::Update:
        return values(kUpdateResults);
    }
    return {};
}

QString describeResult(Result result, int value)
{
    // Each arg() fills the lowest marker left, so the order of the calls matters. The phrase goes
    // in last, so a percent sign in it is not taken for a marker. If 99 is not in the table,
    // Result::Init gives "initResult = 99 (undocumented value 99)".
    return QStringLiteral("%1 = %2 (%3)").arg(resultName(result)).arg(value).arg(resultPhrase(result, value));
}

} // namespace ResultWords
