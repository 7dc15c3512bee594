#include "account/tumobinaryjson.h"

#include <QtEndian>

#include <vector>

namespace {

const quint32 kTag = 0x736a6271; // "qbjs" as a little-endian word
const qint64 kHeaderSize = 8;    // tag and version
const qint64 kBaseSize = 12;     // a container's size, its kind and length, its table offset
const qint64 kSlotSize = 4;      // a value word, or an object's offset of a member

// A value word: the type in bits 0-2, "the number is inline" or "the string is Latin-1" in bit 3,
// "the key is Latin-1" in bit 4 (object members), and in bits 5-31 the inline number or the offset
// of the value's data from the start of its container. The types are QJsonValue::Type's.
enum Type : quint32 { Null = 0, Bool = 1, Double = 2, String = 3, Array = 4, Object = 5 };

quint32 typeOf(quint32 value)
{
    return value & 7;
}
bool inlineOrLatin1(quint32 value)
{
    return value & 8;
}
bool latin1Key(quint32 value)
{
    return value & 16;
}
qint64 offsetOf(quint32 value)
{
    return value >> 5;
}

// A container being looked at: an array's table holds its value words, an object's table the
// offsets of its members (a value word and a key each).
struct Container
{
    qint64 at;          // in the body
    qint64 tableOffset; // from at
    quint32 length;
    bool isObject;
    quint32 next; // the next value to look at
};

class Walk
{
public:
    explicit Walk(const QByteArray& body) : m_body(body) {}

    bool run()
    {
        if (m_body.size() < kHeaderSize + kBaseSize)
            return false;
        if (word(0) != kTag || word(4) != 1)
            return false;
        const qint64 rootSize = word(kHeaderSize);
        if (kHeaderSize + rootSize > m_body.size())
            return false;
        m_budget = rootSize;
        if (!open(kHeaderSize, rootSize, word(kHeaderSize + 4) & 1))
            return false;
        while (!m_stack.empty()) {
            Container& top = m_stack.back();
            if (top.next == top.length) {
                m_stack.pop_back();
                continue;
            }
            const qint64 slot = top.at + top.tableOffset + kSlotSize * top.next++;
            const Container c = top; // a container opened below may move the stack
            quint32 value = word(slot);
            if (c.isObject) {
                const qint64 member = value;
                if (!checkMember(c, member))
                    return false;
                value = word(c.at + member);
            }
            if (!checkValue(c, value))
                return false;
        }
        return true;
    }

private:
    quint32 word(qint64 at) const { return qFromLittleEndian<quint32>(m_body.constData() + at); }
    quint16 half(qint64 at) const { return qFromLittleEndian<quint16>(m_body.constData() + at); }

    // Counts bytes of storage reached; false once more is reached than the root holds.
    bool spend(qint64 bytes)
    {
        m_spent += bytes;
        return m_spent <= m_budget;
    }

    // The container at at, which has room bytes; its header is in the body.
    bool open(qint64 at, qint64 room, bool isObject)
    {
        const qint64 size = word(at);
        const quint32 length = word(at + 4) >> 1;
        const qint64 tableOffset = word(at + 8);
        if (size > room || tableOffset + kSlotSize * length > size)
            return false;
        if (m_stack.size() >= size_t(TumoBinaryJson::kMaxDepth))
            return false;
        if (!spend(kBaseSize + kSlotSize * length))
            return false;
        m_stack.push_back(Container{at, tableOffset, length, isObject, 0});
        return true;
    }

    // An object's member at offset member: its value word and its key before the table.
    bool checkMember(const Container& c, qint64 member)
    {
        if (member + kSlotSize >= c.tableOffset)
            return false;
        const qint64 room = c.tableOffset - member - kSlotSize;
        const qint64 key = c.at + member + kSlotSize;
        qint64 keySize = 0;
        if (latin1Key(word(c.at + member))) {
            if (room < 2)
                return false;
            keySize = 2 + qint64(half(key));
        } else {
            if (room < 4)
                return false;
            keySize = 4 + 2 * qint64(word(key));
        }
        return keySize <= room && spend(kSlotSize + keySize);
    }

    // A value of container c, with its data (a number, a string, a container) before the table.
    bool checkValue(const Container& c, quint32 value)
    {
        const qint64 offset = offsetOf(value);
        switch (typeOf(value)) {
        case Null:
        case Bool:
            return true;
        case Double:
            if (inlineOrLatin1(value))
                return true;
            return offset >= kBaseSize && offset + 8 <= c.tableOffset && spend(8);
        case String: {
            if (offset < kBaseSize || offset + 4 > c.tableOffset)
                return false;
            const qint64 at = c.at + offset;
            const qint64 size = inlineOrLatin1(value) ? 2 + qint64(half(at)) : 4 + 2 * qint64(word(at));
            return size <= c.tableOffset - offset && spend(size);
        }
        case Array:
        case Object:
            if (offset < kBaseSize || offset + kBaseSize > c.tableOffset)
                return false;
            return open(c.at + offset, c.tableOffset - offset, typeOf(value) == Object);
        default:
            return false;
        }
    }

    const QByteArray& m_body;
    qint64 m_budget = 0;
    qint64 m_spent = 0;
    std::vector<Container> m_stack;
};

} // namespace

bool TumoBinaryJson::isBounded(const QByteArray& body)
{
    return Walk(body).run();
}
