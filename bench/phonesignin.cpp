/*
 * Times a phone sign-in from the request for a code to the loaded profile, using one TumoUser over
 * and over. Each pass asks for a code, waits for its callback, logs in and waits for the profile;
 * the steps are then computed from callback time stamps on the shared run clock. Only passes that
 * succeed completely enter the table and the CPU average.
 */
#include "bench.h"

namespace Bench {

void phoneSignIn(Run& run)
{
    TumoUser user(Tumo::LT_Phone);
    Host host;
    user.setProductID(7, QStringLiteral("TumoBench"));
    user.init(Tumo::SU_Primary, &Host::callback, &host);

    QVector<double> code, signIn, profile, total;
    qint64 cpuNs = 0;
    int failed = 0;
    // The first two passes are warm-up. They are extra, so signIns measured passes remain, and
    // their failures are not counted.
    for (int i = 0; i < run.config.signIns + 2; ++i) {
        const bool warmUp = i < 2;
        // Forgets the callbacks of the previous pass, which would otherwise satisfy the waits at
        // once.
        host.reset();
        run.cpu.start();
        // Also ends on a refusal or network error, so a failed pass is noticed without waiting for
        // a success that cannot come.
        Wait codeWait([&host] {
            return host.has(Tumo::CB_AuthCodeSent) || host.has(Tumo::CB_AuthCodeRefused) ||
                   host.has(Tumo::CB_NetworkError);
        });
        host.onCallback = [&codeWait] { codeWait.check(); };
        const qint64 t0 = runClock().nsecsElapsed();
        const bool codeSent = user.getAuthCode(QStringLiteral("13800138000"), QStringLiteral("86")) &&
                              codeWait.run() && host.has(Tumo::CB_AuthCodeSent);

        Wait signInWait([&host] {
            return host.has(Tumo::CB_UserInfoLoaded) || host.has(Tumo::CB_NetworkError) ||
                   host.has(Tumo::CB_PhoneLoginRefused);
        });
        // Moves the handler to the second wait before login, so no callback of the sign-in is
        // missed. It refers to a local object and must be cleared before the pass ends.
        host.onCallback = [&signInWait] { signInWait.check(); };
        const qint64 t1 = runClock().nsecsElapsed();
        // A failed code request short-circuits the login. Both callbacks are required because the
        // wait may also have ended on an error.
        const bool signedIn = codeSent && user.login(QStringLiteral("123456")) && signInWait.run() &&
                              host.has(Tumo::CB_LoggedIn) && host.has(Tumo::CB_UserInfoLoaded);
        host.onCallback = nullptr;
        const qint64 spent = run.cpu.clientNs();
        if (warmUp)
            continue;
        if (!signedIn) {
            ++failed;
            continue;
        }
        cpuNs += spent;
        // Nanoseconds to milliseconds: a start at 1000000 and a callback at 3500000 give 2.5.
        code << (host.at(Tumo::CB_AuthCodeSent) - t0) / 1e6;
        signIn << (host.at(Tumo::CB_LoggedIn) - t1) / 1e6;
        profile << (host.at(Tumo::CB_UserInfoLoaded) - host.at(Tumo::CB_LoggedIn)) / 1e6;
        // Within one pass this equals signIn plus profile, but the medians in the table need not
        // add up that way.
        total << (host.at(Tumo::CB_UserInfoLoaded) - t1) / 1e6;
    }

    print(QStringLiteral("### 4. Phone sign-in end to end\n"));
    print(QStringLiteral("| Step | n | median ms | p10 ms | p90 ms | max ms |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|"));
    const QList<QPair<QString, QVector<double>>> rows = {
        {QStringLiteral("`getAuthCode` → callback 5 (code sent)"), code},
        {QStringLiteral("`login` → callback 3 (signed in)"), signIn},
        {QStringLiteral("callback 3 → callback 6 (session stored, profile loaded)"), profile},
        {QStringLiteral("`login` → callback 6, end to end"), total},
    };
    for (const auto& row : rows) {
        const Stats s = stats(row.second);
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |")
                  .arg(row.first)
                  .arg(s.n)
                  .arg(ms(s.median), ms(s.p10), ms(s.p90), ms(s.max)));
    }
    // Successful passes only, matching cpuNs; with none, the average is printed as 0.
    const int n = total.size();
    print(QStringLiteral("\nClient CPU per whole sign-in (code, sign-in, profile): %1 ms; failed: %2\n")
              .arg(ms(n ? cpuNs / 1e6 / n : 0))
              .arg(failed));
    run.failures += failed;
}

} // namespace Bench
