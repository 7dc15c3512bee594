// The smallest host: checks the stored session at start-up and reports the outcome.
#include <tumouser.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

void onAccountEvent(int code, void*)
{
    std::printf("callback %d\n", code);
    QCoreApplication::exit(code == Tumo::CB_TestLoginSucceeded ? 0 : 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TumoUser user(Tumo::LT_Account);
    user.setProductID(1, QStringLiteral("minimal-host"));
    user.init(Tumo::SU_Primary, onAccountEvent, nullptr);
    if (!user.testLogin()) {
        std::printf("no stored session\n");
        return 0;
    }
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(2); });
    return app.exec();
}
