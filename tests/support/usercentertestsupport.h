#ifndef USERCENTERTESTSUPPORT_H
#define USERCENTERTESTSUPPORT_H

#include "callbackrecorder.h"
#include "endpoints.h"
#include "logrecorder.h"
#include "testhttpsserver.h"
#include "tumouser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QStringList>
#include <QTest>

#include <memory>

// A real phone sign-in against the HTTPS test server, whose profile replies the test controls, for
// the tests of the user-centre panel.
namespace usercenter {

// The panel's trace lines as they reach the library log, which writes the two line feeds that end
// "test end!!!" as escapes.
const QString kTraceReload = QStringLiteral("test m_bNeedRefresh!!!");
const QString kTraceEnd = QStringLiteral("test end!!!\\n\\n");

// A successful profile reply; the session runs until 2100, so that a test login accepts it.
inline QByteArray profileReply(const QString& nickname, const QStringList& linkedNames = {},
                               const QString& phone = {})
{
    QJsonArray linked;
    for (const QString& name : linkedNames)
        linked.append(QJsonObject{{"platform", "weixin"}, {"platform_account_id", "wx"}, {"name", name}});
    const QJsonObject reply{{"error", 0},
                            {"session", QJsonObject{{"type", "phone"}, {"expire", 4102444800.0}}},
                            {"nickname", nickname},
                            {"3rdparty", linked},
                            {"phone_country_code", "86"},
                            {"phone_number", phone}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

// Answers the two sign-in requests; the sign-in reply carries t_id exactly as written here.
inline void answerSignIn(TestHttpsServer& server, const QByteArray& tid)
{
    server.setResponse(kAuthCode, TestHttpsServer::json(R"({"error":0})"));
    server.setResponse(kSignIn,
                       TestHttpsServer::json(R"({"error":0,"t_id":)" + tid + R"(,"token":"tok-Secret_1"})"));
}

// Runs a phone sign-in on user, which must be of type LT_Phone and initialised; returns once the
// session is held (callback 3). The profile load that follows is then on its way.
inline bool phoneSignIn(TumoUser& user, const CallbackRecorder& calls)
{
    const int signIns = calls.count(Tumo::CB_LoggedIn);
    if (!user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")) ||
        !user.login(QStringLiteral("123456")))
        return false;
    return QTest::qWaitFor([&] { return calls.count(Tumo::CB_LoggedIn) > signIns; }, 10000);
}

// A new phone user signed in as tid. With waitForProfile it returns once the profile load after
// the sign-in has ended (in success or not); otherwise right after the sign-in. Null on failure.
inline std::unique_ptr<TumoUser> signIn(TestHttpsServer& server, const QByteArray& tid,
                                        CallbackRecorder* calls, bool waitForProfile = true)
{
    answerSignIn(server, tid);
    auto user = std::make_unique<TumoUser>(Tumo::LT_Phone);
    if (!user->init(Tumo::SU_Primary, CallbackRecorder::record, calls) || !phoneSignIn(*user, *calls))
        return nullptr;
    if (waitForProfile && !QTest::qWaitFor([&] { return user->LoadInfoResult() != Tumo::LIR_None; }, 10000))
        return nullptr;
    return user;
}

// An account user with no session whose profile load has ended in success: its record has id 0.
inline std::unique_ptr<TumoUser> loadedSignedOut(TestHttpsServer& server, CallbackRecorder* calls)
{
    server.setResponse(kProfile, TestHttpsServer::json(profileReply(QStringLiteral("Nobody"))));
    auto user = std::make_unique<TumoUser>(Tumo::LT_Account);
    if (!user->init(Tumo::SU_Primary, CallbackRecorder::record, calls))
        return nullptr;
    user->logout(); // forget a session an earlier test may have stored
    user->reLoadUserInfo();
    if (!QTest::qWaitFor([&] { return user->LoadInfoResult() == Tumo::LIR_Loaded; }, 10000))
        return nullptr;
    return user;
}

} // namespace usercenter

// A left click in the middle of a link label, where its only text, the link, is drawn:
// linkActivated comes on the release over the anchor the press started on.
inline void clickLink(QLabel* label)
{
    QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, label->rect().center());
}

#endif // USERCENTERTESTSUPPORT_H
