/*
 * Gives the scenarios their measuring tools: CPU, thread and memory figures from the kernel,
 * summary statistics, timing and Markdown output. For a comparison, measureInterleaved fills the
 * samples of each Method, and printMethods and medianOf then reduce them through stats. The
 * readers of /proc return a neutral value when a file cannot be opened, so a missing figure does
 * not stop a run. The transfer failure counter and the run clock are shared by the whole process.
 */
#include "bench.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <time.h>

namespace Bench {

// Atomic because messages may be logged from any thread. It is a running total, so a scenario
// takes the difference between two readings.
std::atomic<int> g_transferFailures{0};

// Installed as Qt's message handler. Only critical and fatal messages are shown, on stderr, which
// leaves stdout to the tables.
void dropMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Failures are recognised by this text alone; if the library's log wording changes, the count
    // stays at 0.
    if (message.contains(QLatin1String("transfer failed: ")))
        ++g_transferFailures;
    if (type == QtFatalMsg || type == QtCriticalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Covers all threads of the process, the fixture's included, so the client's share needs those
// subtracted.
qint64 processCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Widened before multiplying, so that the product is computed in 64 bits.
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Linux lists each thread as a folder named by its id. main compares a list from before the server
// starts with one from after to find the server's threads.
QVector<int> threadIds()
{
    QVector<int> ids;
    const QStringList names =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        ids << name.toInt();
    return ids;
}

// CPU time of one thread of this process, from the scheduler's statistics, in ns.
qint64 threadCpuNs(int tid)
{
    QFile f(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The first field is the time spent on a CPU. A thread that has ended has no file and counts
    // as 0 above.
    return f.readAll().split(' ').value(0).toLongLong();
}

ProcStatus procStatus()
{
    ProcStatus s;
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return s;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // Collapses tabs and padding, so "VmRSS:   5120 kB" splits into the name, 5120 and the
        // unit.
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() < 2)
            continue;
        if (parts[0] == "Threads:")
            s.threads = parts[1].toInt();
        else if (parts[0] == "VmRSS:")
            s.rssKb = parts[1].toLongLong();
        else if (parts[0] == "VmHWM:")
            s.hwmKb = parts[1].toLongLong();
    }
    return s;
}

// Connections the kernel refused into a full listen queue, system-wide (TcpExt ListenOverflows).
qint64 listenOverflows()
{
    QFile f(QStringLiteral("/proc/net/netstat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        // The file pairs a line of names with a line of values under the same prefix, so a name's
        // column is also its value's column. -1 means unknown, as distinct from a count of 0.
        if (!lines[i].startsWith("TcpExt:") || !lines[i + 1].startsWith("TcpExt:"))
            continue;
        const QList<QByteArray> names = lines[i].simplified().split(' ');
        const QList<QByteArray> values = lines[i + 1].simplified().split(' ');
        const int at = names.indexOf("ListenOverflows");
        return at >= 0 ? values.value(at).toLongLong() : -1;
    }
    return -1;
}

// Starts a new peak of the resident set size (VmHWM) from the current size.
void resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

namespace {

// Needs ascending input and p from 0 to 1, and interpolates between neighbours. For 10, 20, 30, 40
// and p 0.9 the rank is 2.7, giving 30 + 10 * 0.7 = 37. The upper index is capped so that p 1
// stays inside the list.
double percentile(const QVector<double>& sorted, double p)
{
    if (sorted.isEmpty())
        return 0;
    const double rank = p * (sorted.size() - 1);
    const int low = int(std::floor(rank));
    const int high = std::min(low + 1, int(sorted.size()) - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (rank - low);
}

} // namespace

// Takes a copy, so sorting leaves the caller's samples in order. No samples give zeros.
Stats stats(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    Stats s;
    s.n = values.size();
    s.median = percentile(values, 0.5);
    s.p10 = percentile(values, 0.1);
    s.p90 = percentile(values, 0.9);
    s.max = values.isEmpty() ? 0 : values.last();
    return s;
}

// Two decimals below 10 and one from there on: 3.14159 becomes 3.14 and 12.345 becomes 12.3.
QString ms(double value)
{
    return QString::number(value, 'f', value < 10 ? 2 : 1);
}

void print(const QString& text)
{
    std::printf("%s\n", qPrintable(text));
    // The watchdog in main ends the process with _Exit, which need not write out buffered lines.
    std::fflush(stdout);
}

double elapsedMs(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// One clock for every callback time stamp of the run.
QElapsedTimer& runClock()
{
    // Starts at first use, so only differences between two readings mean anything.
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock;
}

// Unlike a sleep, this keeps delivering timers and queued callbacks while the time passes.
void runEventLoopFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the methods in alternating blocks, so a slow spell of the machine falls on all of them and
// not on one. With 1 round and a block size of 10, each method gets 10 samples.
void measureInterleaved(Run& run, QVector<Method>& methods)
{
    for (Method& m : methods) { // libraries loaded, first handshakes done
        for (int i = 0; i < 3; ++i)
            m.once();
    }
    for (int round = 0; round < run.config.rounds; ++round) {
        for (Method& m : methods) {
            // CPU time is taken over a whole block, not per request.
            run.cpu.start();
            for (int i = 0; i < run.config.blockSize; ++i) {
                const Outcome o = m.once();
                // A failed request keeps its latency among the samples and is counted as well.
                m.latencies << o.ms;
                m.failed += o.ok ? 0 : 1;
            }
            m.cpuNs += run.cpu.clientNs();
        }
    }
}

void printMethods(Run& run, const QString& title, const QVector<Method>& methods)
{
    print(title + QLatin1Char('\n'));
    print(QStringLiteral(
        "| Client | n | median ms | p10 ms | p90 ms | max ms | client CPU ms/request | failed |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|"));
    for (const Method& m : methods) {
        const Stats s = stats(m.latencies);
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 |")
                  .arg(m.name)
                  .arg(s.n)
                  .arg(ms(s.median), ms(s.p10), ms(s.p90), ms(s.max), ms(m.cpuNs / 1e6 / s.n))
                  .arg(m.failed));
        // Feeds the exit status of the program, so printing the same methods twice would count
        // their failures twice.
        run.failures += m.failed;
    }
}

// An unknown name gives 0, which ratio turns into a dash when it is the base.
double medianOf(const QVector<Method>& methods, const QString& name)
{
    for (const Method& m : methods) {
        if (m.name == name)
            return stats(m.latencies).median;
    }
    return 0;
}

QString ratio(double value, double base)
{
    return base > 0 ? QString::number(value / base, 'f', 2) + QStringLiteral("×") : QStringLiteral("–");
}

} // namespace Bench
