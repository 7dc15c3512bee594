/*
 * Keeps a byte string in a block from allocateSecret that each object owns alone. Copies go
 * through assign, which makes a new block; moves hand the pointer over and leave the source empty.
 * Pointer and size change together, so a null pointer goes with size 0.
 */
#include "account/tumosecret.h"

#include "platform/secretmemory.h"

#include <cstring>
#include <utility>

TumoSecret::TumoSecret(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    assign(utf8.constData(), utf8.size());
    wipe(utf8);
}

TumoSecret::TumoSecret(const char* utf8, int size)
{
    assign(utf8, size);
}

TumoSecret::TumoSecret(const TumoSecret& other)
{
    assign(other.m_pData, other.m_nSize);
}

TumoSecret::TumoSecret(TumoSecret&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)), m_nSize(std::exchange(other.m_nSize, 0))
{
}

TumoSecret& TumoSecret::operator=(const TumoSecret& other)
{
    if (this != &other)
        assign(other.m_pData, other.m_nSize);
    return *this;
}

TumoSecret& TumoSecret::operator=(TumoSecret&& other) noexcept
{
    if (this != &other) {
        // Released first, since overwriting the pointer would lose the old block.
        clear();
        m_pData = std::exchange(other.m_pData, nullptr);
        m_nSize = std::exchange(other.m_nSize, 0);
    }
    return *this;
}

TumoSecret::~TumoSecret()
{
    clear();
}

void TumoSecret::assign(const char* utf8, int size)
{
    // Copied before the old memory goes: utf8 may be this secret's own.
    char* data = nullptr;
    if (size > 0) {
        data = static_cast<char*>(TumoPlatform::allocateSecret(size_t(size)));
        if (!data)
            size = 0; // no memory for it: no secret, rather than one in the open
        else
            std::memcpy(data, utf8, size_t(size));
    }
    clear();
    m_pData = data;
    m_nSize = data ? size : 0;
}

QByteArray TumoSecret::utf8View() const
{
    // The block holds exactly m_nSize bytes with no terminator added, so readers must go by the
    // size.
    return QByteArray::fromRawData(m_pData, m_nSize);
}

QString TumoSecret::toString() const
{
    return QString::fromUtf8(m_pData, m_nSize);
}

void TumoSecret::clear()
{
    // Takes the size the block was allocated with, so the fields are reset only afterwards.
    TumoPlatform::freeSecret(m_pData, size_t(m_nSize));
    m_pData = nullptr;
    m_nSize = 0;
}

bool TumoSecret::operator==(const TumoSecret& other) const
{
    // Equal sizes keep memcmp within both blocks; two empty secrets match without reaching it.
    return m_nSize == other.m_nSize &&
           (m_nSize == 0 || std::memcmp(m_pData, other.m_pData, size_t(m_nSize)) == 0);
}
