/*
 * Splits the body at '&', then each part at its first '=', and decodes name and value separately,
 * so that escaped separators stay data. The first bad part ends parsing and clears the fields
 * already read, so callers never see half a form.
 */
#include "formdata.h"

#include <QByteArrayList>

namespace TumoServer {

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// QByteArray::fromPercentEncoding passes broken escapes through; a client that sends them has a
// bug worth reporting, so they are refused before decoding.
bool hasOnlyCompleteEscapes(const QByteArray& text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) != '%')
            continue;
        // A '%' needs two characters after it: "%4" at the end of the text is refused.
        if (i + 2 >= text.size() || !isHexDigit(text.at(i + 1)) || !isHexDigit(text.at(i + 2)))
            return false;
        i += 2;
    }
    return true;
}

bool decodeComponent(QByteArray component, QString* out)
{
    if (!hasOnlyCompleteEscapes(component))
        return false;
    // Must come before the percent decoding, or an escaped plus would become a blank too: "a+b%2B"
    // gives "a b+".
    component.replace('+', ' ');
    const QByteArray bytes = QByteArray::fromPercentEncoding(component);
    const QString text = QString::fromUtf8(bytes);
    // Invalid UTF-8 comes back altered (replacement characters) and so does not round-trip.
    if (text.toUtf8() != bytes)
        return false;
    *out = text;
    return true;
}

} // namespace

FormData FormData::parse(const QByteArray& encoded)
{
    FormData form;
    if (encoded.isEmpty())
        return form;
    const QByteArrayList parts = encoded.split('&');
    for (const QByteArray& part : parts) {
        const int equals = part.indexOf('=');
        QString name;
        QString value;
        // Refuses a part without '=' or with nothing before it, so a trailing '&' fails as well.
        // "a=" is an empty value, and "a=b=c" gives "b=c".
        if (equals <= 0 || !decodeComponent(part.left(equals), &name) ||
            !decodeComponent(part.mid(equals + 1), &value) || name.isEmpty()) {
            form.m_fields.clear();
            form.m_error = ApiError::MalformedBody;
            return form;
        }
        if (form.m_fields.contains(name)) {
            form.m_fields.clear();
            form.m_error = ApiError::RepeatedField;
            form.m_errorDetail = name;
            return form;
        }
        form.m_fields.insert(name, value);
    }
    return form;
}

// A field that is present with an empty value does not count as missing.
QString FormData::firstMissing(std::initializer_list<const char*> names) const
{
    for (const char* name : names) {
        const QString key = QString::fromLatin1(name);
        if (!m_fields.contains(key))
            return key;
    }
    return QString();
}

} // namespace TumoServer
