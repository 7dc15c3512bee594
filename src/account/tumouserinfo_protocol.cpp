// How every request is built and sent, and the steps every reply shares.

#include "account/tumouserinfo.h"

#include "account/tumobinaryjson.h"
#include "account/tumolog.h"
#include "transfer/tumocurldownload.h"

#include <QUrl>

#include <climits>
#include <cmath>

namespace {

// The largest reply body kept: a profile with its picture fits well within it.
const qint64 kMaxReplySize = 4 * 1024 * 1024;

// "error" as the server sends it, an integer within int; a reply without one is an answer of 0, as
// servers have always been allowed to send. Any other value is no answer at all, least of all a
// success.
bool readError(const QJsonValue& value, int* error)
{
    if (value.isUndefined()) {
        *error = 0;
        return true;
    }
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!(number >= double(INT_MIN) && number <= double(INT_MAX)) || std::trunc(number) != number)
        return false;
    *error = int(number);
    return true;
}

// A t_id as the server sends it: an integer within 64 bits, or a string of decimal digits. Qt reads
// a number that has no fraction and fits in 64 bits as an integer, whether JSON text wrote it with
// a point or an exponent or binary JSON stored it as a double. A fraction, a number beyond 64 bits,
// a sign or a blank among the digits is no t_id at all: nothing is rounded.
bool readTid(const QJsonValue& value, qint64* tid)
{
    if (value.isString()) {
        const QString digits = value.toString();
        for (const QChar c : digits) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        bool ok = false;
        *tid = digits.toLongLong(&ok);
        return ok;
    }
    const QVariant number = value.toVariant();
    if (!value.isDouble() || number.userType() != QMetaType::LongLong)
        return false;
    *tid = number.toLongLong();
    return true;
}

// The longest product name the User-Agent carries: a host's name fits, and the header stays far
// below what a server refuses as too large.
const int kMaxProductNameLength = 128;

// The product name as the User-Agent carries it. A CR or LF would end the header and start one the
// host never meant, a NUL would cut it short: every control character (C0, DEL, C1) and line or
// paragraph separator becomes a space. A longer name is cut, never inside a surrogate pair.
QString headerText(const QString& name)
{
    QString text = name.left(kMaxProductNameLength);
    if (text.size() < name.size() && text.at(text.size() - 1).isHighSurrogate())
        text.chop(1);
    for (QChar& c : text) {
        if (isControlCharacter(c))
            c = QLatin1Char(' ');
    }
    return text;
}

} // namespace

void TumoUserInfo::releaseTransfer(TumoCurlDownload*& transfer)
{
    if (!transfer)
        return;
    QObject::disconnect(transfer, nullptr, nullptr, nullptr);
    transfer->cancel();
    transfer->deleteLater();
    transfer = nullptr;
}

qint64 TumoUserInfo::readInt64(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        return ok ? number : 0;
    }
    if (!value.isDouble())
        return 0;
    // Integers keep all 64 bits through the variant; other numbers are rounded when in range.
    const QVariant variant = value.toVariant();
    if (variant.userType() == QMetaType::LongLong)
        return variant.toLongLong();
    const double number = std::round(value.toDouble());
    return std::isfinite(number) && std::fabs(number) < 9.2e18 ? qint64(number) : 0;
}

QJsonDocument TumoUserInfo::parseReply(const QByteArray& body)
{
    // Qt checks binary JSON neither for depth nor for offsets that share storage, and trusts a root
    // size that wraps 32 bits when it adds the header's: it is looked over first.
    QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isNull() && TumoBinaryJson::isBounded(body)) {
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        document = QJsonDocument::fromBinaryData(body, QJsonDocument::Validate);
        QT_WARNING_POP
    }
    return document;
}

QString TumoUserInfo::requestUrl(const QString& path) const
{
    return QStringLiteral("%1/%2/%3").arg(m_strBaseUrl, apiVersion(), path);
}

QByteArray TumoUserInfo::formBody(const FormFields& fields, bool withSession)
{
    // The token is encoded like every other value: sent raw, a "&", "=" or "+" in it would add
    // fields or change in the server's form decoding. It is encoded straight from its secret memory
    // and the body is made in one allocation, so that no copy of it is left behind but the body,
    // which its transfer wipes when it ends.
    QList<QPair<QByteArray, QByteArray>> encoded;
    encoded.append({"e_id", QUrl::toPercentEncoding(installationId())});
    int tokenAt = -1;
    if (withSession) {
        encoded.append({"t_id", QByteArray::number(m_nTid)});
        tokenAt = encoded.size();
        encoded.append({"token", m_strToken.utf8View().toPercentEncoding()});
    }
    for (const auto& f : fields)
        encoded.append({f.first.toLatin1(), QUrl::toPercentEncoding(f.second)});

    int size = encoded.size() - 1; // the "&" between fields
    for (const auto& e : qAsConst(encoded))
        size += e.first.size() + 1 + e.second.size();
    QByteArray body;
    body.reserve(size);
    for (const auto& e : qAsConst(encoded)) {
        if (!body.isEmpty())
            body += '&';
        body += e.first;
        body += '=';
        body += e.second;
    }
    if (tokenAt >= 0)
        TumoSecret::wipe(encoded[tokenAt].second);
    return body;
}

QString TumoUserInfo::userAgent() const
{
    return QStringLiteral("%1/%2").arg(m_nProductId).arg(headerText(m_strProductName));
}

TumoCurlDownload* TumoUserInfo::newTransfer(TumoCurlDownload*& field)
{
    releaseTransfer(field);
    field = new TumoCurlDownload(userAgent(), this);
    field->setMaxReplySize(kMaxReplySize);
    return field;
}

TumoCurlDownload* TumoUserInfo::currentTransfer(TumoCurlDownload* field) const
{
    auto* transfer = qobject_cast<TumoCurlDownload*>(sender());
    return field && transfer == field ? transfer : nullptr;
}

TumoCurlDownload* TumoUserInfo::takeTransfer(TumoCurlDownload*& field)
{
    TumoCurlDownload* transfer = currentTransfer(field);
    if (!transfer)
        return nullptr;
    field = nullptr;
    transfer->deleteLater();
    return transfer;
}

TumoUserInfo::Reply TumoUserInfo::readReply(const TumoCurlDownload& transfer, bool succeeded)
{
    if (!succeeded) {
        logTransferFailure(transfer);
        return Reply{};
    }
    return replyFromBody(transfer.replyData());
}

void TumoUserInfo::logTransferFailure(const TumoCurlDownload& transfer)
{
    // The URL and libcurl's words, never a header or a body: the form holds the session.
    QString url;
    QByteArray body;
    transfer.urlAndPostData(url, body);
    logMessage(QStringLiteral("transfer failed: %1: %2").arg(url, transfer.errorText()));
}

TumoUserInfo::Reply TumoUserInfo::replyFromBody(const QByteArray& body)
{
    Reply reply;
    const QJsonDocument document = parseReply(body);
    if (document.isNull()) {
        reply.kind = Reply::ReplyError;
        return reply;
    }
    reply.object = document.object();
    if (reply.object.isEmpty()) {
        reply.kind = Reply::EmptyObject;
        return reply;
    }
    if (!readError(reply.object.value(QLatin1String("error")), &reply.error)) {
        reply.kind = Reply::ReplyError;
        return reply;
    }
    reply.kind = reply.error == 0 ? Reply::Accepted : Reply::Refused;
    return reply;
}

bool TumoUserInfo::readSession(const QJsonObject& reply, qint64* tid, TumoSecret* token)
{
    const QJsonValue tokenValue = reply.value(QLatin1String("token"));
    QString text = tokenValue.isString() ? tokenValue.toString() : QString();
    *token = TumoSecret(text);
    TumoSecret::wipe(text);
    if (!readTid(reply.value(QLatin1String("t_id")), tid))
        *tid = 0;
    return *tid > 0 && !token->isEmpty();
}
