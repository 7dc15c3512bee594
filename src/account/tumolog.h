#ifndef TUMOLOG_H
#define TUMOLOG_H

#include <QString>

// The library's diagnostic log. With a log callback installed every message is appended to
// "korsel_logs/log.txt" in the host's data location and handed to the callback as UTF-8;
// without one it goes to Qt's debug output only. No message may carry the session token. Control
// characters in a message (line breaks, terminal controls) are written as escapes ("\n", "\x1b",
// "\u{2028}"), so that a message is always one line.
void logMessage(const QString& message);
// One line of the log file, as logMessage has escaped it; used by logMessage only.
void writeLogFile(const QString& message);

// A control character (C0, DEL, C1) or a line or paragraph separator: what a log line escapes, and
// what would end or break any one-line text made of outside input (a header).
bool isControlCharacter(QChar c);

using TumoLogCallback = void (*)(char* line);
void setLogCallback(TumoLogCallback callback);

#endif // TUMOLOG_H
