#ifndef TUMOTRANSLATION_H
#define TUMOTRANSLATION_H

#include "tumouser_global.h"

#include <QtCore/qlocale.h>

// The translations of the library's widgets travel inside the library (and are installed under
// share/tumouser/translations): Simplified Chinese, zh_CN, for now. One call after the
// QApplication exists installs the one for a locale:
//
//     Tumo::installTranslation(QLocale::system());
//
// Widgets that exist already switch at once; English needs no translation.
namespace Tumo {

// Installs the library's translation for locale's UI languages into the application, in place of
// the one this function installed before. Returns whether locale has one; when it has none the
// widgets are left in English and false comes back. Call it on the GUI thread.
TUMOUSER_EXPORT bool installTranslation(const QLocale& locale);

// Removes what installTranslation() installed: the widgets return to English.
TUMOUSER_EXPORT void removeTranslation();

} // namespace Tumo

#endif // TUMOTRANSLATION_H
