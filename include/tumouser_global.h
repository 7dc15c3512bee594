#ifndef TUMOUSER_GLOBAL_H
#define TUMOUSER_GLOBAL_H

#include "tumouser_version.h"

#include <QtCore/qglobal.h>

// TUMOUSER_STATIC: the static archive, linked into the host, exports nothing.
#if defined(TUMOUSER_STATIC)
#define TUMOUSER_EXPORT
#elif defined(TUMOUSER_LIBRARY)
#define TUMOUSER_EXPORT Q_DECL_EXPORT
#else
#define TUMOUSER_EXPORT Q_DECL_IMPORT
#endif

#endif // TUMOUSER_GLOBAL_H
