#ifndef TUMOPHONEPRIVATE_H
#define TUMOPHONEPRIVATE_H

#include "account/tumouserinfo.h"

// Sign-in without a password: the server sends an SMS code to a phone number, the user types it back.
class TumoPhonePrivate : public TumoUserInfo
{
    Q_OBJECT
public:
    TumoPhonePrivate() = default;
    ~TumoPhonePrivate() override;

    bool init(Tumo::ServerURL server, Callback callback, void* userData) override;
    // Both keep their arguments untrimmed and return false, sending nothing, when one is blank or
    // init() found no usable server origin.
    bool getAuthCode(const QString& phoneNumber, const QString& countryCode);
    bool login(const QString& authCode);
    // The number and country of a code that the server sent through another object: login() sends
    // them, as if getAuthCode() had asked here. Sends nothing.
    void takeOverAuthCode(const QString& phoneNumber, const QString& countryCode);

    // Seams for fuzzers (docs/design.md, "Test seams").
    struct Testing
    {
        static TumoCurlDownload*& codeTransfer(TumoPhonePrivate& phone) { return phone.m_pAuthCodeDownload; }
        static TumoCurlDownload*& signInTransfer(TumoPhonePrivate& phone) { return phone.m_pLoginDownload; }
    };

private slots:
    void slReplyFinished(bool bSucceed);
    void slLogInReply(bool bSucceed);

private:
    QString m_strCountryCode;
    QString m_strPhoneNumber;
    QString m_strAuthCode;
    TumoCurlDownload* m_pAuthCodeDownload = nullptr;
    TumoCurlDownload* m_pLoginDownload = nullptr;
};

#endif // TUMOPHONEPRIVATE_H
