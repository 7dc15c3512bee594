#ifndef TUMOSERVER_DEVCERTIFICATES_H
#define TUMOSERVER_DEVCERTIFICATES_H

#include <QString>
#include <QStringList>

namespace TumoServer {

struct CertificateFiles
{
    QString caCertificate; // what hosts trust (TUMO_CA_BUNDLE)
    QString serverCertificate;
    QString serverKey;
};

// The development CA and the server certificate it signs, kept in the data folder. The CA is made
// once and reused, so hosts trust it once; the server certificate is issued again whenever it is
// missing, not signed by that CA, close to its end, or does not name every host in hostNames
// (DNS names or IP addresses).
bool ensureDevCertificates(const QString& folder, const QStringList& hostNames, CertificateFiles* files,
                           QString* error);

} // namespace TumoServer

#endif // TUMOSERVER_DEVCERTIFICATES_H
