#include "qrtext.h"

#include <QByteArray>
#include <QVector>

#include <array>
#include <optional>

namespace QrTerminal {

namespace {

enum Level { Low, Medium, Quartile, High };

// Error-correction codewords per block and number of blocks, by level and version (index 0 unused).
const int kEccPerBlock[4][41] = {
    {-1, 7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};
const int kBlocks[4][41] = {
    {-1, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
     8,  9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {-1, 1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {-1, 1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
};

// The two level bits of the format information, in the order of Level.
const int kLevelBits[4] = {1, 0, 3, 2};

class Galois
{
public:
    Galois()
    {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            m_exp[i] = x;
            m_log[x] = i;
            x <<= 1;
            if (x & 0x100)
                x ^= 0x11d;
        }
    }
    int multiply(int a, int b) const { return a && b ? m_exp[(m_log[a] + m_log[b]) % 255] : 0; }
    int power(int i) const { return m_exp[i % 255]; }

private:
    std::array<int, 256> m_exp{};
    std::array<int, 256> m_log{};
};

// A block is error-free when its codeword polynomial vanishes at every root of the generator.
bool blockIsClean(const QByteArray& block, int eccLength)
{
    static const Galois gf;
    for (int i = 0; i < eccLength; ++i) {
        const int root = gf.power(i);
        int value = 0;
        for (const char byte : block)
            value = gf.multiply(value, root) ^ static_cast<unsigned char>(byte);
        if (value != 0)
            return false;
    }
    return true;
}

int formatCode(int data)
{
    int remainder = data << 10;
    for (int bit = 14; bit >= 10; --bit) {
        if (remainder & (1 << bit))
            remainder ^= 0x537 << (bit - 10);
    }
    return ((data << 10) | remainder) ^ 0x5412;
}

int bitCount(int value)
{
    int count = 0;
    for (; value; value &= value - 1)
        ++count;
    return count;
}

// The five data bits of the format information whose code is nearest to one of the two copies,
// when at most three bits differ.
std::optional<int> readFormat(const Modules& m)
{
    const int size = m.size;
    int first = 0;
    int second = 0;
    const auto take = [&m](int& bits, int x, int y) { bits = (bits << 1) | int(m.at(x, y)); };
    for (int x = 0; x < 6; ++x)
        take(first, x, 8);
    take(first, 7, 8);
    take(first, 8, 8);
    take(first, 8, 7);
    for (int y = 5; y >= 0; --y)
        take(first, 8, y);
    for (int y = size - 1; y >= size - 7; --y)
        take(second, 8, y);
    for (int x = size - 8; x < size; ++x)
        take(second, x, 8);

    int best = -1;
    int bestDistance = 4;
    for (int data = 0; data < 32; ++data) {
        const int code = formatCode(data);
        for (const int read : {first, second}) {
            const int distance = bitCount(code ^ read);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = data;
            }
        }
    }
    if (best < 0)
        return std::nullopt;
    return best;
}

QVector<int> alignmentCentres(int version)
{
    if (version == 1)
        return {};
    const int count = version / 7 + 2;
    const int step = version == 32 ? 26 : (version * 4 + count * 2 + 1) / (count * 2 - 2) * 2;
    QVector<int> centres(count);
    centres[0] = 6;
    for (int i = count - 1, position = version * 4 + 10; i >= 1; --i, position -= step)
        centres[i] = position;
    return centres;
}

QVector<bool> functionModules(int version, int size)
{
    QVector<bool> function(size * size, false);
    const auto mark = [&](int left, int top, int width, int height) {
        for (int y = top; y < top + height; ++y) {
            for (int x = left; x < left + width; ++x) {
                if (x >= 0 && y >= 0 && x < size && y < size)
                    function[y * size + x] = true;
            }
        }
    };
    // Finders with separators and format information; the timing patterns.
    mark(0, 0, 9, 9);
    mark(size - 8, 0, 8, 9);
    mark(0, size - 8, 9, 8);
    mark(6, 0, 1, size);
    mark(0, 6, size, 1);
    const QVector<int> centres = alignmentCentres(version);
    const int last = centres.size() - 1;
    for (int i = 0; i <= last; ++i) {
        for (int j = 0; j <= last; ++j) {
            const bool underFinder = (i == 0 && j == 0) || (i == 0 && j == last) || (i == last && j == 0);
            if (!underFinder)
                mark(centres[i] - 2, centres[j] - 2, 5, 5);
        }
    }
    if (version >= 7) {
        mark(size - 11, 0, 3, 6);
        mark(0, size - 11, 6, 3);
    }
    return function;
}

bool masked(int mask, int x, int y)
{
    switch (mask) {
    case 0:
        return (x + y) % 2 == 0;
    case 1:
        return y % 2 == 0;
    case 2:
        return x % 3 == 0;
    case 3:
        return (x + y) % 3 == 0;
    case 4:
        return (x / 3 + y / 2) % 2 == 0;
    case 5:
        return x * y % 2 + x * y % 3 == 0;
    case 6:
        return (x * y % 2 + x * y % 3) % 2 == 0;
    default:
        return ((x + y) % 2 + x * y % 3) % 2 == 0;
    }
}

int rawDataModules(int version)
{
    int result = (16 * version + 128) * version + 64;
    if (version >= 2) {
        const int count = version / 7 + 2;
        result -= (25 * count - 10) * count - 55;
        if (version >= 7)
            result -= 36;
    }
    return result;
}

class BitReader
{
public:
    explicit BitReader(const QByteArray& bytes) : m_bytes(bytes) {}
    int remaining() const { return m_bytes.size() * 8 - m_position; }
    int read(int count)
    {
        int value = 0;
        for (int i = 0; i < count; ++i, ++m_position) {
            const int byte = static_cast<unsigned char>(m_bytes.at(m_position / 8));
            value = (value << 1) | ((byte >> (7 - m_position % 8)) & 1);
        }
        return value;
    }

private:
    QByteArray m_bytes;
    int m_position = 0;
};

std::optional<QByteArray> parseSegments(const QByteArray& data, int version)
{
    static const char kAlphanumeric[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    const int sizeClass = version <= 9 ? 0 : (version <= 26 ? 1 : 2);
    BitReader bits(data);
    QByteArray text;
    while (bits.remaining() >= 4) {
        const int mode = bits.read(4);
        if (mode == 0)
            break;
        if (mode == 7) { // ECI: the designator takes one to three bytes
            if (bits.remaining() < 8)
                return std::nullopt;
            const int first = bits.read(8);
            const int extra = (first & 0x80) == 0 ? 0 : ((first & 0xc0) == 0x80 ? 1 : 2);
            if (bits.remaining() < 8 * extra)
                return std::nullopt;
            bits.read(8 * extra);
            continue;
        }
        static const int kCountBits[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
        const int kind = mode == 1 ? 0 : (mode == 2 ? 1 : (mode == 4 ? 2 : -1));
        if (kind < 0 || bits.remaining() < kCountBits[kind][sizeClass])
            return std::nullopt;
        int count = bits.read(kCountBits[kind][sizeClass]);
        if (kind == 0) {
            while (count > 0) {
                const int digits = std::min(count, 3);
                const int width = digits == 3 ? 10 : (digits == 2 ? 7 : 4);
                if (bits.remaining() < width)
                    return std::nullopt;
                text += QByteArray::number(bits.read(width)).rightJustified(digits, '0');
                count -= digits;
            }
        } else if (kind == 1) {
            while (count > 0) {
                const int characters = std::min(count, 2);
                const int width = characters == 2 ? 11 : 6;
                if (bits.remaining() < width)
                    return std::nullopt;
                const int value = bits.read(width);
                if (characters == 2) {
                    if (value >= 45 * 45)
                        return std::nullopt;
                    text += kAlphanumeric[value / 45];
                    text += kAlphanumeric[value % 45];
                } else {
                    if (value >= 45)
                        return std::nullopt;
                    text += kAlphanumeric[value];
                }
                count -= characters;
            }
        } else {
            if (bits.remaining() < 8 * count)
                return std::nullopt;
            for (int i = 0; i < count; ++i)
                text += char(bits.read(8));
        }
    }
    return text;
}

} // namespace

QString readText(const Modules& m)
{
    if (!m.isValid())
        return QString();
    const int size = m.size;
    const int version = (size - 17) / 4;
    const std::optional<int> format = readFormat(m);
    if (!format)
        return QString();
    const int levelBits = *format >> 3;
    const int mask = *format & 7;
    int level = 0;
    while (kLevelBits[level] != levelBits)
        ++level;

    // The codewords in placement order: two-module columns from the right, alternately upwards and
    // downwards, skipping the vertical timing pattern.
    const QVector<bool> function = functionModules(version, size);
    const int rawCodewords = rawDataModules(version) / 8;
    QByteArray codewords(rawCodewords, '\0');
    int bit = 0;
    for (int right = size - 1; right >= 1 && bit < rawCodewords * 8; right -= 2) {
        if (right == 6)
            right = 5;
        const bool upward = ((right + 1) & 2) == 0;
        for (int step = 0; step < size; ++step) {
            const int y = upward ? size - 1 - step : step;
            for (int x = right; x >= right - 1; --x) {
                if (function[y * size + x] || bit >= rawCodewords * 8)
                    continue;
                if (m.at(x, y) != masked(mask, x, y))
                    codewords[bit / 8] = char(codewords[bit / 8] | (0x80 >> (bit % 8)));
                ++bit;
            }
        }
    }

    // De-interleave: the short blocks come first and have one data codeword less.
    const int blockCount = kBlocks[level][version];
    const int eccLength = kEccPerBlock[level][version];
    const int shortBlocks = blockCount - rawCodewords % blockCount;
    const int shortLength = rawCodewords / blockCount;
    QVector<QByteArray> blocks(blockCount);
    int next = 0;
    for (int i = 0; i <= shortLength; ++i) {
        for (int j = 0; j < blockCount; ++j) {
            if (i == shortLength - eccLength && j < shortBlocks)
                continue;
            blocks[j] += codewords.at(next++);
        }
    }
    QByteArray data;
    for (const QByteArray& block : qAsConst(blocks)) {
        if (!blockIsClean(block, eccLength))
            return QString();
        data += block.left(block.size() - eccLength);
    }
    const std::optional<QByteArray> text = parseSegments(data, version);
    return text ? QString::fromUtf8(*text) : QString();
}

} // namespace QrTerminal
