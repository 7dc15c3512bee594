#ifndef LABELPICTURES_H
#define LABELPICTURES_H

#include <QImage>
#include <QPixmap>
#include <QSize>

// Pictures for a label of a given logical size on a screen of a given device pixel ratio. Each
// carries that ratio, so that it is drawn at device resolution and its logical size fits the label.

// A QR code image: scaled without smoothing, to the largest whole number of device pixels per module
// that fits. The module is the largest size every run of dark and light pixels is a multiple of, so
// an image with 8 pixels per module becomes 4 per module on a 200-pixel label at ratio 1. An image
// whose modules do not fit one device pixel each is scaled smoothly instead, as any picture.
QPixmap qrCodePicture(const QImage& image, const QSize& label, qreal ratio);

// Any other picture: scaled smoothly to fit, keeping its aspect ratio.
QPixmap fittedPicture(const QImage& image, const QSize& label, qreal ratio);

#endif // LABELPICTURES_H
