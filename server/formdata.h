#ifndef TUMOSERVER_FORMDATA_H
#define TUMOSERVER_FORMDATA_H

#include "apierror.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace TumoServer {

// The fields of an application/x-www-form-urlencoded body (or URL query). Decoding is strict:
// every part must be "name=value", every '%' must start a two-digit escape, '+' is a blank, the
// decoded text must be UTF-8, and no name may appear twice.
class FormData
{
public:
    static FormData parse(const QByteArray& encoded);

    // MalformedBody or RepeatedField when decoding failed; the fields are then empty.
    ApiError error() const { return m_error; }
    // The repeated name for RepeatedField.
    QString errorDetail() const { return m_errorDetail; }

    bool contains(const QString& name) const { return m_fields.contains(name); }
    QString value(const QString& name) const { return m_fields.value(name); }
    const QHash<QString, QString>& fields() const { return m_fields; }

    // The first of the names that is absent, or an empty string when all are there.
    QString firstMissing(std::initializer_list<const char*> names) const;

private:
    ApiError m_error = ApiError::None;
    QString m_errorDetail;
    QHash<QString, QString> m_fields;
};

} // namespace TumoServer

#endif // TUMOSERVER_FORMDATA_H
