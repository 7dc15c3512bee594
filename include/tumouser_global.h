#ifndef TUMOUSER_GLOBAL_H
#define TUMOUSER_GLOBAL_H

#include <QtCore/qglobal.h>

#if defined(TUMOUSER_LIBRARY)
#define TUMOUSER_EXPORT Q_DECL_EXPORT
#else
#define TUMOUSER_EXPORT Q_DECL_IMPORT
#endif

#endif // TUMOUSER_GLOBAL_H
