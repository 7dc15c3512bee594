#ifndef TUMOSERVER_OUTBOX_H
#define TUMOSERVER_OUTBOX_H

#include <QString>

#include <cstdio>

namespace TumoServer {

struct PhoneNumber;

// Where SMS codes "are sent": a line on the console and the same line appended to a file in the
// data folder, so that a developer or a script can sign in without a phone. The outbox is the only
// place that shows a code.
class Outbox
{
public:
    // console may be null (tests), the file path empty (no file).
    Outbox(const QString& filePath, FILE* console);

    QString filePath() const { return m_filePath; }

    // "sms +CC NUMBER CODE valid-until 2024-01-31T12:05:00Z"
    void deliver(const PhoneNumber& phone, const QString& code, qint64 validUntilMs);

private:
    QString m_filePath;
    FILE* m_console;
};

} // namespace TumoServer

#endif // TUMOSERVER_OUTBOX_H
