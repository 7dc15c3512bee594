#ifndef TUMOBINARYJSON_H
#define TUMOBINARYJSON_H

#include <QByteArray>

// Qt's binary JSON looked over before Qt is given it. Qt validates and then converts binary JSON
// recursively, one stack frame per level, and follows the offsets inside it wherever they point:
// a body of a megabyte nested 70,000 deep overflows the stack, and values whose offsets share one
// container or string make a small body cost exponential time or memory.
namespace TumoBinaryJson {

// The deepest nesting Qt's text JSON parser accepts; binary JSON may nest no deeper.
constexpr int kMaxDepth = 1024;

// Whether body is binary JSON that Qt may validate and read: the header ("qbjs", version 1), a
// root within the body, every container, member key, string and stored number within the room its
// container gives it, at most kMaxDepth containers deep, and the storage of everything reached,
// counted each time it is reached, no more than the root's size (which it cannot exceed unless
// values share storage). Walked without recursion; the time it takes grows with the body's size.
bool isBounded(const QByteArray& body);

} // namespace TumoBinaryJson

#endif // TUMOBINARYJSON_H
