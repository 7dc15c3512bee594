#include "account/tumostore_form.h"

#include <QCryptographicHash>

namespace TumoStore {

namespace {

// A key of the registry, through QSettings' native format. Qt reads the registry afresh at every
// access, and a write is seen by other processes at once; values are set one by one.
class RegistryForm final : public StoreForm
{
public:
    QString settingsFile(const QString& storePath) const override { return storePath; }

    void prepare(const QString&) const override {}

    QSettings* open(const QString& file, std::unique_ptr<QSettings>& kept, bool, QStringList&) const override
    {
        if (!kept)
            kept = std::make_unique<QSettings>(file, QSettings::NativeFormat);
        return kept.get();
    }

    bool readsUnderLock() const override { return true; }

    // The registry has no limit of the store's room.
    qint64 lineCost(const QString&, const QVariant&) const override { return 0; }
    bool fits(const QString&, qint64, Room, QStringList&) const override { return true; }

    qint64 storedSize(const QVariant& value) const override
    {
        switch (value.userType()) {
        case QMetaType::QByteArray:
            return value.toByteArray().size();
        case QMetaType::QString:
            return (value.toString().size() + 1) * 2;
        default:
            return value.toString().size() * 2 + 8;
        }
    }

    Outcome write(const QString&, QSettings& settings, const Values& values, Room,
                  QStringList&) const override
    {
        for (const auto& v : values)
            settings.setValue(v.first, v.second);
        return Outcome::Written;
    }
};

} // namespace

const StoreForm& nativeForm()
{
    static const RegistryForm form;
    return form;
}

// A mutex of the session named after the key or file: the hash keeps the name short and free of
// backslashes; keys and file names are case-insensitive here.
std::string lockName(const QString& file)
{
    QString key = file;
    key.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QByteArray hash =
        QCryptographicHash::hash(key.toLower().toUtf8(), QCryptographicHash::Sha256).toHex();
    return "Local\\TumoUserStore-" + hash.toStdString();
}

} // namespace TumoStore
