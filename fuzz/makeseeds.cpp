// Writes the seed corpus of the reply fuzzers: realistic replies of each kind as JSON text and as
// Qt binary JSON, and the shapes every reply must survive (empty object, array, not JSON at all).
// Usage: tumo_fuzz_make_seeds <corpus folder>

#include "binaryjsonwriter.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace {

using Seed = QPair<QString, QByteArray>;

// An answer whose member "nest" holds arrays nested depth deep, each holding fanout values that
// point at the next.
QByteArray deepBinary(int depth, int fanout)
{
    using namespace BinaryJsonWriter;
    return document(
        object({{"error", Member::integer(0)}, {"nest", Member::array(nestedArrays(depth, fanout))}}));
}

// Shapes that are no reply of any kind in particular.
QList<Seed> commonSeeds()
{
    return {
        {QStringLiteral("empty-object.json"), R"({})"},
        {QStringLiteral("array.json"), R"([{"error":0}])"},
        {QStringLiteral("garbage.html"), "<html><body>502 Bad Gateway</body></html>"},
        {QStringLiteral("truncated.json"), R"({"error":0,"tok)"},
        {QStringLiteral("error-string.json"), R"({"error":"7"})"},
        {QStringLiteral("error-huge.json"), R"({"error":1e300})"},
        // "error" must be an integer within int; each of these is no answer at all.
        {QStringLiteral("error-fraction.json"), R"({"error":1.5})"},
        {QStringLiteral("error-above-int.json"), R"({"error":4294967296})"},
        {QStringLiteral("error-true.json"), R"({"error":true})"},
        {QStringLiteral("error-null.json"), R"({"error":null})"},
        {QStringLiteral("no-error.json"), R"({"nickname":"x","t_id":5,"token":"t"})"},
        // Binary JSON may nest as deep as text JSON (1024 levels) and no deeper, and no storage in
        // it may be reached more often than the body could hold it.
        {QStringLiteral("binary-nested-1024.bjson"), deepBinary(1023, 1)},
        {QStringLiteral("binary-nested-1025.bjson"), deepBinary(1024, 1)},
        {QStringLiteral("binary-shared-arrays.bjson"), deepBinary(20, 2)},
    };
}

QByteArray binary(const QByteArray& json)
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return QJsonDocument::fromJson(json).toBinaryData();
    QT_WARNING_POP
}

// Each realistic reply as text and, under the same name with ".bjson", as binary JSON.
QList<Seed> withBinary(const QList<Seed>& replies)
{
    QList<Seed> seeds;
    for (const Seed& reply : replies) {
        seeds << reply;
        QString name = reply.first;
        name.replace(QStringLiteral(".json"), QStringLiteral(".bjson"));
        seeds << Seed{name, binary(reply.second)};
    }
    return seeds + commonSeeds();
}

QList<Seed> profileSeeds()
{
    const QByteArray full =
        R"({"error":0,"session":{"type":"weixin","expire":1893456000},)"
        R"("email":"li.wei@example.com","phone_country_code":"86",)"
        R"("phone_number":"13800138000","has_password":true,)"
        R"("3rdparty":[{"platform":"weixin","platform_account_id":"o6_bmjrPTlm6_2sgVt7hMZOPfL2M",)"
        R"("name":"Li Wei"},{"platform":"qq","platform_account_id":"10001","name":""}],)"
        R"("picture":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4)"
        R"(nGNgYGD4DwABBAEAW9ZL2QAAAABJRU5ErkJggg==",)"
        R"("nickname":"\u5c0f\u4f1f","family_name":"Li","given_name":"Wei","gender":1,)"
        R"("birthdate":"1990-05-17","country_code":"CN","address":"Beijing"})";
    return withBinary({
        {QStringLiteral("full.json"), full},
        {QStringLiteral("minimal.json"), R"({"error":0})"},
        {QStringLiteral("refused.json"), R"({"error":2001})"},
        {QStringLiteral("odd-types.json"),
         R"({"error":0,"session":{"type":5,"expire":"1893456000"},)"
         R"("has_password":"yes","gender":1.6,)"
         R"("3rdparty":[1,{},null,{"platform":"qq"}],"picture":"not base64!"})"},
        {QStringLiteral("session-empty.json"), R"({"error":0,"session":{},"3rdparty":{}})"},
        {QStringLiteral("expire-large.json"), R"({"error":0,"session":{"expire":9.3e18}})"},
        // A key twice, the first an object: the parser of Qt 5.15.8 leaks here (suppressed).
        {QStringLiteral("duplicate-key.json"), R"({"error":0,"session":{"type":"a"},"session":1})"},
    });
}

QList<Seed> updateSeeds()
{
    return withBinary({
        {QStringLiteral("accepted.json"), R"({"error":0})"},
        {QStringLiteral("refused.json"), R"({"error":17,"message":"nickname too long"})"},
        {QStringLiteral("refused-negative.json"), R"({"error":-3})"},
    });
}

QList<Seed> phoneCodeSeeds()
{
    return withBinary({
        {QStringLiteral("sent.json"), R"({"error":0})"},
        {QStringLiteral("refused.json"), R"({"error":1003,"message":"too many requests"})"},
    });
}

QList<Seed> signInSeeds()
{
    return withBinary({
        {QStringLiteral("signed-in.json"),
         R"({"error":0,"t_id":9007199254740993,"token":"2f1c0d8e6b5a4f3e9d7c1b0a","expire":1893456000})"},
        {QStringLiteral("tid-string.json"), R"({"error":0,"t_id":"123456789012","token":"a&b=c+d"})"},
        {QStringLiteral("no-session.json"), R"({"error":0})"},
        {QStringLiteral("tid-zero.json"), R"({"error":0,"t_id":0,"token":"x"})"},
        {QStringLiteral("no-token.json"), R"({"error":0,"t_id":5})"},
        {QStringLiteral("refused.json"), R"({"error":1005})"},
    });
}

QList<Seed> qrSeeds()
{
    return withBinary({
        {QStringLiteral("qrcode.json"),
         R"({"error":0,"key":"mp_k_8f3a2b","link":"https://127.0.0.1:1/qr/mp_k_8f3a2b.png"})"},
        {QStringLiteral("no-link.json"), R"({"error":0,"key":"mp_k_8f3a2b"})"},
        {QStringLiteral("no-key.json"), R"({"error":0,"link":"https://127.0.0.1:1/qr/x.png"})"},
        {QStringLiteral("refused.json"), R"({"error":3})"},
    });
}

QList<Seed> pollSeeds()
{
    return withBinary({
        {QStringLiteral("confirmed.json"), R"({"error":0,"t_id":42,"token":"e3b0c44298fc1c14"})"},
        {QStringLiteral("waiting.json"), R"({"error":4001})"},
        {QStringLiteral("tid-float.json"), R"({"error":0,"t_id":4.2e1,"token":7})"},
        {QStringLiteral("no-token.json"), R"({"error":0,"t_id":42,"token":""})"},
        {QStringLiteral("tid-negative.json"), R"({"error":0,"t_id":-42,"token":"e3b0"})"},
    });
}

bool writeSeeds(const QString& folder, const QList<Seed>& seeds)
{
    if (!QDir().mkpath(folder))
        return false;
    for (const Seed& seed : seeds) {
        QFile file(folder + QLatin1Char('/') + seed.first);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(seed.second) != seed.second.size())
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QList<QPair<QStringList, QList<Seed>>> targets = {
        {{QStringLiteral("profile_reply"), QStringLiteral("profile_testlogin_reply"),
          QStringLiteral("kept_profile"), QStringLiteral("kept_profile_testlogin")},
         profileSeeds()},
        {{QStringLiteral("update_reply")}, updateSeeds()},
        {{QStringLiteral("phone_code_reply")}, phoneCodeSeeds()},
        {{QStringLiteral("phone_signin_reply")}, signInSeeds()},
        {{QStringLiteral("qr_reply")}, qrSeeds()},
        {{QStringLiteral("poll_reply")}, pollSeeds()},
    };
    for (const auto& target : targets) {
        for (const QString& name : target.first) {
            if (!writeSeeds(root + QLatin1Char('/') + name, target.second)) {
                std::fprintf(stderr, "cannot write the seeds of %s\n", qPrintable(name));
                return 1;
            }
        }
    }
    return 0;
}
