#ifndef QRREFRESHINTERVAL_H
#define QRREFRESHINTERVAL_H

// How long the login dialog shows one QR code (or its stale picture) before it fetches a fresh one:
// 180000 ms. Tests shorten it; a dialog reads it when it is constructed.
int qrRefreshInterval();
void setQrRefreshInterval(int milliseconds);

#endif // QRREFRESHINTERVAL_H
