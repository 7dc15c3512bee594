#include "account/tumostore_form.h"

#include <QFile>

namespace TumoStore {

// A store path of any name is an INI file here: a registry-style path maps to a file under the
// per-user configuration folder, so host code written for Windows runs unchanged.
const StoreForm& nativeForm()
{
    return iniForm();
}

// An flock on a file beside the INI file, kept for good: the lock ends with its holder.
std::string lockName(const QString& file)
{
    return QFile::encodeName(file + QStringLiteral(".tumolock")).toStdString();
}

} // namespace TumoStore
