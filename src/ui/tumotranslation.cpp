#include "tumotranslation.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTranslator>

namespace {

// The translator installTranslation() put into the application; a child of the application.
QPointer<QTranslator>& installedTranslator()
{
    static QPointer<QTranslator> translator;
    return translator;
}

} // namespace

// The embedded .qm files: a static archive drops the resource unless something refers to it.
// Outside any namespace, as Q_INIT_RESOURCE declares the resource's function where it stands.
static void initTranslationResource()
{
    Q_INIT_RESOURCE(tumouser_translations);
}

bool Tumo::installTranslation(const QLocale& locale)
{
    removeTranslation();
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return false;
    initTranslationResource();
    auto* translator = new QTranslator(application);
    if (!translator->load(locale, QStringLiteral("tumouser"), QStringLiteral("_"),
                          QStringLiteral(":/tumouser/translations")) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    installedTranslator() = translator;
    return true;
}

void Tumo::removeTranslation()
{
    QPointer<QTranslator>& translator = installedTranslator();
    if (!translator)
        return;
    QCoreApplication::removeTranslator(translator);
    delete translator;
    translator = nullptr;
}
