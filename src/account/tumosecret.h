#ifndef TUMOSECRET_H
#define TUMOSECRET_H

#include "transfer/tumowipe.h"

#include <QByteArray>
#include <QString>

// A secret the library holds while it runs (the session token), as UTF-8 in memory of its own
// (TumoPlatform::allocateSecret): out of core dumps and swap where the system allows it, and wiped
// when it is replaced or freed. What its holder makes from it (a form body, a protected copy for
// the store) lies in ordinary memory, and the maker wipes it when done (wipe).
class TumoSecret
{
public:
    TumoSecret() = default;
    // From the text a reply or the store gave; the UTF-8 made on the way is wiped.
    TumoSecret(const QString& text); // NOLINT: a token is assigned like the text it holds
    TumoSecret(const char* utf8, int size);
    TumoSecret(const TumoSecret& other);
    TumoSecret(TumoSecret&& other) noexcept;
    TumoSecret& operator=(const TumoSecret& other);
    TumoSecret& operator=(TumoSecret&& other) noexcept;
    ~TumoSecret();

    bool isEmpty() const { return m_nSize == 0; }
    int size() const { return m_nSize; }
    // The UTF-8 bytes in the secret memory; valid until the secret changes.
    const char* constData() const { return m_pData; }
    // A view of those bytes that copies nothing; valid until the secret changes.
    QByteArray utf8View() const;
    // A copy in ordinary memory, which the caller wipes when done.
    QString toString() const;
    void clear();

    bool operator==(const TumoSecret& other) const;
    bool operator!=(const TumoSecret& other) const { return !(*this == other); }

    // Zeroes the bytes of a copy in ordinary memory that the array holds alone, keeping its size.
    // Data it shares with another array (a value cached elsewhere) or does not own
    // (QByteArray::fromRawData, literals) is left as it is.
    static void wipe(QByteArray& bytes) { TumoWipe::unshared(bytes); }
    static void wipe(QString& text) { TumoWipe::unshared(text); }

private:
    void assign(const char* utf8, int size);

    char* m_pData = nullptr;
    int m_nSize = 0;
};

#endif // TUMOSECRET_H
