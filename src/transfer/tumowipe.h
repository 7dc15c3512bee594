#ifndef TUMOWIPE_H
#define TUMOWIPE_H

#include "platform/secretmemory.h"

#include <QByteArray>
#include <QString>

// Zeroes a copy of a secret in ordinary memory (a form body, a reply, a token's text) that the
// array holds alone, keeping its size. Data it shares with another array (a value cached elsewhere)
// or does not own (QByteArray::fromRawData, literals; their alloc is 0) is left as it is.
namespace TumoWipe {

inline void unshared(QByteArray& bytes)
{
    QByteArray::DataPtr& data = bytes.data_ptr();
    if (bytes.isEmpty() || data->alloc == 0 || data->ref.isShared())
        return;
    TumoPlatform::wipe(data->data(), size_t(bytes.size()));
}

inline void unshared(QString& text)
{
    QString::DataPtr& data = text.data_ptr();
    if (text.isEmpty() || data->alloc == 0 || data->ref.isShared())
        return;
    TumoPlatform::wipe(data->data(), sizeof(QChar) * size_t(text.size()));
}

} // namespace TumoWipe

#endif // TUMOWIPE_H
