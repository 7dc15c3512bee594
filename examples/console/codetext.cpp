/*
 * Turns the account library's numeric callback codes and result values into English phrases for
 * console output. Each kind of number has its own constant table of value and phrase pairs; a
 * lookup picks the table, searches it, and falls back to a text holding the number itself when no
 * row matches. The lists of known numbers are built from the same tables, so a new row shows up in
 * both places. Nothing here keeps changing state, so the functions can be called in any order.
 */
#include "codetext.h"

#include <algorithm>
#include <iterator>

namespace CodeText {

namespace {

struct Entry
{
    int value;
    const char* phrase;
};

// Phrases must stay within Latin-1, because the lookups convert them with fromLatin1. A number has
// meaning only within its own table: -1 is a refused SMS code here but "no result yet" in the
// result tables.
const Entry kCallbacks[] = {
    {-1, "the server refused to send an SMS code; initErrorCode holds its error"},
    {1, "the QR code image is ready"},
    {2, "the QR code is stale: nobody confirmed it within 100 seconds"},
    {3, "signed in: the session is held"},
    {4, "the server refused the phone sign-in; loginErrorcode holds its error"},
    {5, "the SMS verification code was sent"},
    {6, "the profile was loaded"},
    {7, "the profile update was accepted"},
    {10, "a request failed on the network"},
    {12, "the profile update failed on the network"},
    {101, "the test login failed: the stored session was not confirmed"},
    {102, "the test login succeeded: the stored session holds"},
};

const Entry kInitResults[] = {
    {-1, "no result yet"},
    {0, "done: SMS code sent, QR image ready, or test login succeeded"},
    {2, "no server address: the server choice is unknown"},
    {3, "network error"},
    {4, "the reply was not a JSON document"},
    {5, "the server refused the request; initErrorCode holds its error"},
    {6, "the QR reply carried no key"},
    {7, "the QR reply carried no link"},
    {8, "network error while loading the QR image"},
    {9, "the QR image arrived empty"},
};

const Entry kLoginResults[] = {
    {-1, "no result yet"},
    {0, "signed in, or test login confirmed by the server"},
    {1, "test login accepted from the profile kept on this machine, the server was not reached"},
    {2, "network error"},
    {3, "the reply was not a JSON document"},
    {4, "the QR code is not confirmed yet"},
    {5, "the server refused the phone sign-in; loginErrorcode holds its error"},
};

const Entry kLoadInfoResults[] = {
    {-1, "no result yet"},
    {0, "the profile was loaded"},
    {1, "network error, and no profile is kept on this machine"},
    {2, "the reply was not a JSON document"},
    {3, "the server refused the profile request"},
};

const Entry kUpdateResults[] = {
    {-1, "no result yet"},
    {0, "the server accepted the update"},
    {1, "no record was given; nothing was sent"},
    {2, "network error"},
    {3, "the reply was not a JSON document"},
    {4, "the server refused the update"},
};

// Taking the table as an array reference keeps its length N, so std::end works and no row count
// needs upkeep. The first match wins, so a second row with the same value would never be shown. A
// null return means that no row matches.
template <std::size_t N> const char* find(const Entry (&table)[N], int value)
{
    const auto it = std::find_if(std::begin(table), std::end(table),
                                 [value](const Entry& entry) { return entry.value == value; });
    return it == std::end(table) ? nullptr : it->phrase;
}

template <std::size_t N> QList<int> values(const Entry (&table)[N])
{
    QList<int> list;
    for (const Entry& entry : table)
        list << entry.value;
    // Sorting here gives callers ascending values however the rows are ordered.
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

QString callbackPhrase(int code)
{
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
    // Reached only for a value that no case names; the name is then empty.
    return QString();
}

QString resultPhrase(Result result, int value)
{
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
    // The pointer is still null both for a number without a row and for a Result that no case
    // names.
    if (phrase)
        return QString::fromLatin1(phrase);
    return QStringLiteral("undocumented value %1").arg(value);
}

QList<int> knownResultValues(Result result)
{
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
    // Result::Init with 3 gives "initResult = 3 (network error)"; 42 has no row and gives
    // "initResult = 42 (undocumented value 42)".
    return QStringLiteral("%1 = %2 (%3)").arg(resultName(result)).arg(value).arg(resultPhrase(result, value));
}

} // namespace CodeText
