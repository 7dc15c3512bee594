#ifndef ENDPOINTS_H
#define ENDPOINTS_H

#include <QString>

// The account server's request paths as the library sends them to the primary servers (API
// version 7), for the HTTPS test server's answers and request counts.
const QString kAuthCode = QStringLiteral("/v7/account/authcode/phone/passless");
const QString kSignIn = QStringLiteral("/v7/account/phone/passless");
const QString kQrCode = QStringLiteral("/v7/account/weixin/mp/qrcode");
const QString kPoll = QStringLiteral("/v7/account/weixin/mp/login");
const QString kProfile = QStringLiteral("/v7/account/profile");
const QString kUpdate = QStringLiteral("/v7/account/profile/update");

// Where the tests' QR code replies link the picture: a path of the test server's own choosing.
const QString kImage = QStringLiteral("/img/qr.png");

#endif // ENDPOINTS_H
