#ifndef HIGHDPIIMAGEPATH_H
#define HIGHDPIIMAGEPATH_H

#include <QString>

// The "@2x" variant of an image file ("wait.gif" -> "wait@2x.gif") when the application's device
// pixel ratio is above 1.9 and that file exists; otherwise path unchanged. A "." at index 0 does not
// start an extension.
QString highDpiImagePath(const QString& path);

#endif // HIGHDPIIMAGEPATH_H
