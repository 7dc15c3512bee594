#ifndef SESSIONRACE_H
#define SESSIONRACE_H

#include "account/tumostore.h"

#include <QProcess>
#include <QStringList>

#include <memory>
#include <vector>

// Hosts of one user signing their accounts in again at once, while this process reads the session
// as a starting host does: the session writer (tests/account/sessionwriter.cpp) runs once per t_id
// in its "again" mode, each time with a new token "tok-<t_id>-…".
struct SessionRace
{
    int whole = 0;       // reads whose token belongs to their t_id
    QStringList mixed;   // "<t_id>/<token>" of reads that paired one sign-in's t_id with another's token
    QString writerFault; // a writer that did not start or did not end well
};

inline SessionRace raceSessionWriters(const QString& writer, const QStringList& tids, int rounds)
{
    SessionRace race;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int k = 0; k < tids.size(); ++k) {
        writers.push_back(std::make_unique<QProcess>());
        writers.back()->setProcessChannelMode(QProcess::ForwardedChannels);
        writers.back()->start(
            writer, {QStringLiteral("again"), QString::number(rounds), QString(QChar('a' + k)), tids.at(k)});
        if (!writers.back()->waitForStarted()) {
            race.writerFault = QStringLiteral("%1 did not start").arg(writer);
            return race; // the writers started so far end with their QProcess
        }
    }
    auto running = [&writers] {
        bool any = false;
        for (const auto& process : writers)
            any = (!process->waitForFinished(0) && process->state() != QProcess::NotRunning) || any;
        return any;
    };
    while (running()) {
        const TumoStore::Values session = TumoStore::values(TumoStore::defaultStorePath(),
                                                            {QStringLiteral("tid"), QStringLiteral("token")});
        const QString tid = session.at(0).second.toString();
        const QString token = TumoStore::tokenFromStored(session.at(1).second);
        if (!tids.contains(tid))
            continue;
        if (token.startsWith(QStringLiteral("tok-%1-").arg(tid)))
            ++race.whole;
        else
            race.mixed << QStringLiteral("%1/%2").arg(tid, token);
    }
    for (const auto& process : writers) {
        if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
            race.writerFault = QStringLiteral("a writer ended with %1").arg(process->exitCode());
    }
    return race;
}

inline QString describe(const SessionRace& race)
{
    return QStringLiteral("%1 mixed of %2 reads: %3")
        .arg(race.mixed.size())
        .arg(race.mixed.size() + race.whole)
        .arg(race.mixed.mid(0, 5).join(QLatin1Char(' ')));
}

#endif // SESSIONRACE_H
