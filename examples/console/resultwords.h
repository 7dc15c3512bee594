#ifndef TUMOCONSOLE_RESULTWORDS_H
#define TUMOCONSOLE_RESULTWORDS_H

#include <QList>
#include <QString>

// Words for the numbers the account library reports: host callback codes and the values of its four
// result accessors.
namespace ResultWords {

enum class Result { Init, Login, LoadInfo, Update };

// The phrase for a callback code; an undocumented code is named as such, with its number.
QString callbackPhrase(int code);
// Every callback code the library documents, in ascending order.
QList<int> knownCallbackCodes();

// The accessor's name as the facade spells it ("initResult", "LoginResult", ...).
QString resultName(Result result);
// The phrase for one value of one result accessor; an undocumented value is named as such.
QString resultPhrase(Result result, int value);
// Every value the accessor documents, in ascending order.
QList<int> knownResultValues(Result result);

// "name = value (phrase)", the line the console host prints for a result.
QString describeResult(Result result, int value);

} // namespace ResultWords

#endif // TUMOCONSOLE_RESULTWORDS_H
