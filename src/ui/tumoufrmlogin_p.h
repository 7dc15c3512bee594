#ifndef TUMOUFRMLOGIN_P_H
#define TUMOUFRMLOGIN_P_H

// What the login dialog keeps out of its public header.
namespace TumoUFrmLoginPrivate {

// How long the dialog shows one QR code (or its stale picture) before it fetches a fresh one:
// 180000 ms. A dialog reads it when it is constructed.
int qrRefreshInterval();

// Seams for tests (docs/design.md, "Test seams").
namespace Testing {
void setQrRefreshInterval(int milliseconds);
} // namespace Testing

} // namespace TumoUFrmLoginPrivate

#endif // TUMOUFRMLOGIN_P_H
