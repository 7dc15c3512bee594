#ifndef TUMOLOG_H
#define TUMOLOG_H

#include <QString>

// The library's diagnostic log. With a log callback installed every message is appended to
// "korsel_logs/log.txt" in the host's data location and handed to the callback as UTF-8;
// without one it goes to Qt's debug output only. No message may carry the session token. Control
// characters in a message (line breaks, terminal controls) are written as escapes ("\n", "\x1b",
// "\u{2028}"), so that a message is always one line.
void logMessage(const QString& message);
void writeLogFile(const QString& message);

using TumoLogCallback = void (*)(char* line);
void setLogCallback(TumoLogCallback callback);

#endif // TUMOLOG_H
