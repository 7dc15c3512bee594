// tumo-desktop: a desktop host of the account library, with its login dialog, user-centre panel and
// guide frame in one window.

#include "desktopwindow.h"
#include "testhook.h"

#include <tumotranslation.h>
#include <tumouser.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QTimer>
#include <QTranslator>

#include <cstdio>

namespace {

// Read with QString::fromLatin1, so it has to stay plain ASCII: a UTF-8 character put in here
// would show as two or more wrong ones in the help.
const char* const kDescription =
    "A desktop host of the TumoUser account library: sign in by WeChat QR code or by phone, see\n"
    "who is signed in, refresh and sign out.\n"
    "\n"
    "Without --server and --ca the library takes its server from TUMO_SERVER_PRIMARY and its CA\n"
    "file from TUMO_CA_BUNDLE, as the console host does; --proxy chooses the way to it.\n"
    "\n"
    "The window speaks the system's language when it has a translation (Simplified Chinese,\n"
    "zh_CN), English otherwise; --lang zh_CN or --lang en chooses.";

// What the command line asked for, filled by parseCommandLine and used by applySettings and main.
// An empty string means that the option was not given, and then the library's setter is not called
// for it.
struct Options
{
    QString server;
    QString caFile;
    QString proxy;
    QString storeFile;
    QLocale locale = QLocale::system();
    // Only the product fields come from the command line; main fills serverOrigin once the
    // library's settings are in place.
    DesktopSettings settings;
    bool log = false;
    bool testHook = false;
};

// Fills options from the command line; an error text when it is not valid.
QString parseCommandLine(QCommandLineParser& parser, Options& options)
{
    // These option objects both register the options and read them back below, so a name is
    // spelled only once here.
    const QCommandLineOption server(
        QStringLiteral("server"),
        QStringLiteral("The account server's HTTPS origin, e.g. https://127.0.0.1:8443 "
                       "(default: TUMO_SERVER_PRIMARY)."),
        QStringLiteral("URL"));
    const QCommandLineOption ca(QStringLiteral("ca"),
                                QStringLiteral("CA file the server is verified against "
                                               "(default: TUMO_CA_BUNDLE, else the system's)."),
                                QStringLiteral("FILE"));
    const QCommandLineOption proxy(QStringLiteral("proxy"),
                                   QStringLiteral("system (default: the system's proxy), none, or "
                                                  "http://host:port."),
                                   QStringLiteral("proxy"));
    const QCommandLineOption store(
        QStringLiteral("store"),
        QStringLiteral("Keep the session in this file instead of the store every host of the user shares."),
        QStringLiteral("FILE"));
    const QCommandLineOption productId(QStringLiteral("product-id"),
                                       QStringLiteral("Product id of the user agent (default 1)."),
                                       QStringLiteral("n"));
    const QCommandLineOption productName(
        QStringLiteral("product-name"),
        QStringLiteral("Product name of the user agent, shown on the QR confirm page."),
        QStringLiteral("name"));
    const QCommandLineOption lang(
        QStringLiteral("lang"),
        QStringLiteral("The window's language: a locale such as zh_CN, or en for English "
                       "(default: the system's)."),
        QStringLiteral("locale"));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Print the library's log lines on stderr."));
    const QCommandLineOption testHook(
        QStringLiteral("test-hook"),
        QStringLiteral("Answer the test suite's questions about the window on stdin and stdout."));
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    parser.addOptions({server, ca, proxy, store, productId, productName, lang, log, testHook});

    // parse() only reports, where process() would print and exit by itself. It leaves the messages
    // and the exit code to main, which can still ask for --help after a failure.
    if (!parser.parse(QCoreApplication::arguments()))
        return parser.errorText();
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
    // The library checks these itself when they are set.
    options.server = parser.value(server);
    options.caFile = parser.value(ca);
    options.proxy = parser.value(proxy);
    // Made absolute against the directory the program was started in, so that a later change of
    // the working directory does not move the store.
    if (parser.isSet(store))
        options.storeFile = QFileInfo(parser.value(store)).absoluteFilePath();
    if (parser.isSet(productId)) {
        bool ok = false;
        // The whole text must be a decimal number that fits an int: "7" gives 7, while "7x" or an
        // empty value clears ok. Zero and negative numbers pass.
        options.settings.productId = parser.value(productId).toInt(&ok);
        if (!ok)
            return QStringLiteral("--product-id needs a number");
    }
    if (parser.isSet(productName))
        options.settings.productName = parser.value(productName);
    if (parser.isSet(lang)) {
        // For example, "zh_CN" gives a Chinese locale, while an unknown name falls back to C and
        // is refused below. Only a literal "C" may ask for that locale.
        options.locale = QLocale(parser.value(lang));
        // QLocale takes a name it does not know for the C locale.
        if (options.locale.language() == QLocale::C && parser.value(lang) != QLatin1String("C"))
            return QStringLiteral("--lang takes a locale such as zh_CN or en, not '%1'")
                .arg(parser.value(lang));
    }
    options.log = parser.isSet(log);
    options.testHook = parser.isSet(testHook);
    return QString();
}

// The library's widgets and the demo's own texts in the language of locale, when there is a
// translation for it; dates and numbers follow locale either way.
void installLanguage(QApplication& app, const QLocale& locale)
{
    QLocale::setDefault(locale);
    Tumo::installTranslation(locale);
    // The application owns the translator, since installTranslator does not take ownership. When
    // no file loads, the translator is deleted and the demo's texts stay as written in the source,
    // in English.
    auto* demo = new QTranslator(&app);
    if (demo->load(locale, QStringLiteral("tumo-desktop"), QStringLiteral("_"),
                   QStringLiteral(":/tumo-desktop/translations")))
        QApplication::installTranslator(demo);
    else
        delete demo;
}

// The callback for --log. It writes to stderr because stdout carries the test hook's replies, one
// JSON object a line. The line is passed as an argument, not as the format, so a percent sign in
// it prints as it is.
void printLogLine(char* line)
{
    std::fprintf(stderr, "log: %s\n", line);
}

// The library's run-time settings from the command line; an error text when one is refused.
QString applySettings(const Options& options)
{
    // Stops at the first refusal, leaving what was set before it in force; main then ends the
    // program.
    if (!options.server.isEmpty() && !TumoUser::setServerOrigin(Tumo::SU_Primary, options.server))
        return QStringLiteral("--server needs an HTTPS origin such as https://127.0.0.1:8443, not '%1'")
            .arg(options.server);
    if (!options.caFile.isEmpty() && !TumoUser::setCaBundle(options.caFile))
        return QStringLiteral("--ca: cannot read %1").arg(options.caFile);
    // No option and "system" come to the same: setProxy is not called and the library keeps its
    // default.
    if (options.proxy.isEmpty() || options.proxy == QLatin1String("system"))
        return QString();
    // Words are compared exactly. Anything but "none", even "None", goes to the library as an
    // explicit proxy address, and its refusal becomes the error text.
    const bool set = options.proxy == QLatin1String("none")
                         ? TumoUser::setProxy(Tumo::PX_None)
                         : TumoUser::setProxy(Tumo::PX_Explicit, options.proxy);
    return set ? QString()
               : QStringLiteral("--proxy takes system, none or http://host:port, not '%1'")
                     .arg(options.proxy);
}

} // namespace

// Returns 0 after the help, 2 for a bad command line or a refused setting, and otherwise the event
// loop's result.
int main(int argc, char* argv[])
{
    // High-DPI scaling has to be chosen before the QApplication is constructed; set later, it has
    // no effect.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("TumoUser"));
    QApplication::setApplicationName(QStringLiteral("tumo-desktop"));
    // Without a log callback the library writes to the debug output; only --log shows its lines.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    QCommandLineParser parser;
    Options options;
    const QString error = parseCommandLine(parser, options);
    // Asked before the error is looked at, so --help together with a mistyped option still prints
    // the help and returns 0.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        return 0;
    }
    if (!error.isEmpty()) {
        std::fprintf(stderr, "tumo-desktop: error: %s\n", error.toUtf8().constData());
        return 2;
    }

    // All before the first TumoUser; the log first, so that it shows a refused setting.
    if (!options.storeFile.isEmpty())
        TumoUser::setLInfoSavePath(options.storeFile);
    if (options.log)
        TumoUser::setLogoutCallBack(&printLogLine);
    const QString settingError = applySettings(options);
    if (!settingError.isEmpty()) {
        std::fprintf(stderr, "tumo-desktop: error: %s\n", settingError.toUtf8().constData());
        return 2;
    }
    // Comes before the window is built, so that its texts are looked up with the translators
    // already installed.
    installLanguage(app, options.locale);
    // The privacy and licence pages are the server's: at the origin the library uses.
    options.settings.serverOrigin = TumoUser::serverOrigin(Tumo::SU_Primary);

    // Compiled in as a resource. If it cannot be opened, the program goes on with Qt's default
    // look.
    QFile styleSheet(QStringLiteral(":/desktop/desktop.qss"));
    if (styleSheet.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(styleSheet.readAll()));

    // Declared after app, so it is destroyed first: no widget may outlive the QApplication.
    DesktopWindow window(options.settings);
    if (options.testHook)
        new DesktopTestHook(&window); // a child of the window
    window.show();
    // Runs start() from the event loop, after exec() has begun, so the window is shown before the
    // session check starts. With the window as context, the call is dropped if the window is gone
    // by then.
    QTimer::singleShot(0, &window, &DesktopWindow::start);
    return QApplication::exec();
}
