/*
 * Loads Qt's Japanese catalogue and installs it into the running application object, which then
 * owns the translator.
 */
#include "Platform/Desktop/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace Platform {

bool installToolkitTranslations() {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return false;
    // The translator lives with the application object it was installed into.
    static QPointer<QTranslator> installed;
    // The QPointer turns null when the application deletes its child, so a later application
    // object gets a translator of its own.
    if (installed && installed->parent() == application) return true;
    auto* translator = new QTranslator(application);
    if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

}  // namespace Platform
