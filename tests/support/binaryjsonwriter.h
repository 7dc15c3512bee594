#ifndef BINARYJSONWRITER_H
#define BINARYJSONWRITER_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>
#include <QtEndian>

// Writes Qt's binary JSON by hand, in shapes Qt itself cannot write or would need too deep a
// recursion for: containers nested tens of thousands deep, values that share one container or
// string through their offsets. Header only: the seed writer of the fuzzers uses it too.
//
// The layout: a header ("qbjs", version 1), then the root container. A container is its size, a
// word of kind (bit 0: object) and length (bits 1-31), the offset of its table, the data its values
// point into, and the table: for an array one value word per element, for an object one offset per
// member, each to a member (a value word, then the key). A value word holds the type (bits 0-2),
// whether a number is inline or a string or key Latin-1 (bit 3), whether the key is Latin-1 (bit 4)
// and an inline number or the offset of the value's data from its container (bits 5-31).
namespace BinaryJsonWriter {

enum Type : quint32 { Null = 0, Bool = 1, Double = 2, String = 3, Array = 4, Object = 5 };

inline void putWord(QByteArray& bytes, int at, quint32 value)
{
    qToLittleEndian<quint32>(value, bytes.data() + at);
}

inline quint32 valueWord(quint32 type, quint32 offsetOrNumber, bool latinOrInline = false,
                         bool latinKey = false)
{
    return type | (latinOrInline ? 8u : 0u) | (latinKey ? 16u : 0u) | (offsetOrNumber << 5);
}

// The header before a root container.
inline QByteArray document(const QByteArray& root)
{
    QByteArray bytes(8, '\0');
    putWord(bytes, 0, 0x736a6271); // "qbjs"
    putWord(bytes, 4, 1);
    return bytes + root;
}

// depth arrays inside each other, the innermost empty; every array but the innermost holds fanout
// values that all point at the one array inside it, so that fanout 2 makes 2^(depth-1) paths to the
// innermost. Written in one pass: the array of level i starts at 12 * i.
inline QByteArray nestedArrays(int depth, int fanout = 1)
{
    QVector<quint32> size(depth);
    size[depth - 1] = 12;
    for (int i = depth - 2; i >= 0; --i)
        size[i] = 12 + size[i + 1] + 4 * quint32(fanout);
    QByteArray bytes(int(size[0]), '\0');
    for (int i = 0; i < depth; ++i) {
        const int at = 12 * i;
        putWord(bytes, at, size[i]);
        if (i == depth - 1) {
            putWord(bytes, at + 4, 0);
            putWord(bytes, at + 8, 12);
            break;
        }
        const quint32 tableOffset = 12 + size[i + 1];
        putWord(bytes, at + 4, quint32(fanout) << 1);
        putWord(bytes, at + 8, tableOffset);
        for (int k = 0; k < fanout; ++k)
            putWord(bytes, at + int(tableOffset) + 4 * k, valueWord(Array, 12));
    }
    return bytes;
}

// An array of count values that all point at one Latin-1 string.
inline QByteArray sharedStringArray(int count, const QByteArray& latin1)
{
    QByteArray text(2, '\0');
    qToLittleEndian<quint16>(quint16(latin1.size()), text.data());
    text += latin1;
    while (text.size() % 4)
        text += '\0';
    const quint32 tableOffset = 12 + quint32(text.size());
    QByteArray bytes(int(tableOffset) + 4 * count, '\0');
    putWord(bytes, 0, quint32(bytes.size()));
    putWord(bytes, 4, quint32(count) << 1);
    putWord(bytes, 8, tableOffset);
    bytes.replace(12, text.size(), text);
    for (int k = 0; k < count; ++k)
        putWord(bytes, int(tableOffset) + 4 * k, valueWord(String, 12, true));
    return bytes;
}

// A member of an object: an inline integer (within 27 bits), a stored double, a Latin-1 string or
// a container.
struct Member
{
    quint32 type = Null;
    int number = 0;
    QByteArray data; // a stored double's 8 bytes, the string's Latin-1 text, or a container's bytes

    static Member integer(int n) { return {Double, n, {}}; }
    static Member real(double d)
    {
        QByteArray bytes(8, '\0');
        qToLittleEndian<double>(d, bytes.data());
        return {Double, 0, bytes};
    }
    static Member latin1(const QByteArray& text) { return {String, 0, text}; }
    static Member array(const QByteArray& container) { return {Array, 0, container}; }
};

// An object of Latin-1 keys, in the sorted order Qt requires.
inline QByteArray object(const QMap<QByteArray, Member>& members)
{
    QByteArray data;
    QVector<quint32> offsets;
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        const quint32 entry = 12 + quint32(data.size());
        offsets << entry;
        QByteArray key(2, '\0');
        qToLittleEndian<quint16>(quint16(it.key().size()), key.data());
        key += it.key();
        while ((4 + key.size()) % 4)
            key += '\0';
        const Member& m = it.value();
        const quint32 valueAt = entry + 4 + quint32(key.size());
        QByteArray value;
        quint32 word = 0;
        if (m.type == Double && m.data.isEmpty()) {
            word = valueWord(Double, quint32(m.number) & 0x7ffffff, true, true);
        } else if (m.type == String) {
            value = QByteArray(2, '\0');
            qToLittleEndian<quint16>(quint16(m.data.size()), value.data());
            value += m.data;
            word = valueWord(String, valueAt, true, true);
        } else {
            value = m.data;
            word = valueWord(m.type, valueAt, false, true);
        }
        while (value.size() % 4)
            value += '\0';
        QByteArray wordBytes(4, '\0');
        putWord(wordBytes, 0, word);
        data += wordBytes + key + value;
    }
    const quint32 tableOffset = 12 + quint32(data.size());
    QByteArray bytes(12, '\0');
    bytes += data;
    bytes += QByteArray(4 * offsets.size(), '\0');
    putWord(bytes, 0, quint32(bytes.size()));
    putWord(bytes, 4, 1u | (quint32(offsets.size()) << 1));
    putWord(bytes, 8, tableOffset);
    for (int i = 0; i < offsets.size(); ++i)
        putWord(bytes, int(tableOffset) + 4 * i, offsets[i]);
    return bytes;
}

} // namespace BinaryJsonWriter

#endif // BINARYJSONWRITER_H
