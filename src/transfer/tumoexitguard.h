#ifndef TUMOEXITGUARD_H
#define TUMOEXITGUARD_H

class TumoCurlDownload;

// Ends the transfers of the process before the process's exit tears down what they run on.
//
// When libcurl initialises OpenSSL, OpenSSL registers an atexit handler that frees its global state;
// a transfer thread still inside a handshake or a read then crashes. Hosts leave transfers running
// past main: a TumoUser leaked or held by a static, exit() called from a slot. So the guard runs
// once, at the first of
//   - the end of the application object (a Qt post routine, on the thread that destroys it), and
//   - on Linux, an atexit handler registered right after libcurl's global init, so that it runs
//     before OpenSSL's cleanup whatever else the host leaves to exit().
// Never from the DLL entry point: on Windows an atexit handler of the DLL would run from there, so
// the post routine stands alone (Windows ends the process's threads before it unloads its DLLs).
//
// Running, the guard admits no new transfer, cancels every transfer object of the process (which
// wakes a running one at once), waits for their threads to end, and then releases what the
// transfers shared (TumoCurlShare::releaseAll): what the process keeps of libcurl beyond a single
// transfer goes in that last step, once no transfer can use it.
//
// Every transfer object is known to it from construction to destruction; the first one also
// initialises libcurl (and so OpenSSL) and installs the two triggers, before any transfer thread
// exists. A transfer that has not begun by the time the guard runs must not touch libcurl.
class TumoExitGuard
{
public:
    // From TumoCurlDownload's constructor and destructor, on the thread that creates or deletes it.
    static void add(TumoCurlDownload* transfer);
    static void remove(TumoCurlDownload* transfer);
    // Runs job on a thread of its own, once per process (false when one ran already or the guard
    // has run), after libcurl's init; run() waits for it as for a transfer. job must end by itself
    // within a few seconds and must not start once hasRun().
    static bool runAside(void (*job)());

    // The exit sequence above; later calls return at once. Runs by itself; tests call it.
    static void run();
    // Whether run() has begun: a transfer that has not begun must not start. Any thread.
    static bool hasRun();
    // On a transfer thread done with libcurl: frees now what the TLS library keeps for the thread.
    // OpenSSL would free it as the thread ends, which can be after run() has seen the thread finish,
    // at the moment its own exit cleanup frees the same.
    static void releaseThreadState();

    // How long run() waits for the cancelled transfers' threads before it releases the rest anyway.
    static constexpr int kWaitMs = 2000;
};

#endif // TUMOEXITGUARD_H
