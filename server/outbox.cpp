/*
 * Formats each SMS code as one line and writes the same bytes to an optional console stream, then
 * to an optional file. The file is opened anew in append mode for each delivery, and a failure to
 * open it is logged but not reported to the caller.
 */
#include "outbox.h"

#include "accountstore.h"

#include <QDateTime>
#include <QFile>

namespace TumoServer {

Outbox::Outbox(const QString& filePath, FILE* console) : m_filePath(filePath), m_console(console) {}

void Outbox::deliver(const PhoneNumber& phone, const QString& code, qint64 validUntilMs)
{
    const QString validUntil = QDateTime::fromMSecsSinceEpoch(validUntilMs, Qt::UTC).toString(Qt::ISODate);
    const QByteArray line = QStringLiteral("sms +%1 %2 %3 valid-until %4\n")
                                .arg(phone.countryCode, phone.number, code, validUntil)
                                .toUtf8();
    if (m_console) {
        std::fputs(line.constData(), m_console);
        std::fflush(m_console);
    }
    if (m_filePath.isEmpty())
        return;
    QFile file(m_filePath);
    // Asked before open(), which creates the file.
    const bool existed = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        qWarning("outbox: cannot write %s: %s", qPrintable(m_filePath), qPrintable(file.errorString()));
        return;
    }
    // A new file is narrowed to its owner before the code is written to it; an existing one keeps
    // its permissions.
    if (!existed)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(line);
}

} // namespace TumoServer
