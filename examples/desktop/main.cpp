// tumo-desktop: a desktop host of the account library, with its login dialog, user-centre panel and
// guide frame in one window.

#include "desktopwindow.h"
#include "testhook.h"

#include <tumouser.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

const char* const kDescription =
    "A desktop host of the TumoUser account library: sign in by WeChat QR code or by phone, see\n"
    "who is signed in, refresh and sign out.\n"
    "\n"
    "Without --server and --ca the library takes its server from TUMO_SERVER_PRIMARY and its CA\n"
    "file from TUMO_CA_BUNDLE, as the console host does.";

struct Options
{
    QString server;
    QString caFile;
    QString storeFile;
    DesktopSettings settings;
    bool log = false;
    bool testHook = false;
};

// An HTTPS origin such as https://127.0.0.1:8443: no path, no trailing slash.
bool isHttpsOrigin(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty() && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

// Fills options from the command line; an error text when it is not valid.
QString parseCommandLine(QCommandLineParser& parser, Options& options)
{
    const QCommandLineOption server(
        QStringLiteral("server"),
        QStringLiteral("The account server's HTTPS origin, e.g. https://127.0.0.1:8443 "
                       "(default: TUMO_SERVER_PRIMARY)."),
        QStringLiteral("URL"));
    const QCommandLineOption ca(QStringLiteral("ca"),
                                QStringLiteral("CA file the server is verified against "
                                               "(default: TUMO_CA_BUNDLE, else the system's)."),
                                QStringLiteral("FILE"));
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
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Print the library's log lines on stderr."));
    const QCommandLineOption testHook(
        QStringLiteral("test-hook"),
        QStringLiteral("Answer the test suite's questions about the window on stdin and stdout."));
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    parser.addOptions({server, ca, store, productId, productName, log, testHook});

    if (!parser.parse(QCoreApplication::arguments()))
        return parser.errorText();
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
    if (parser.isSet(server)) {
        options.server = parser.value(server);
        if (!isHttpsOrigin(options.server))
            return QStringLiteral("--server needs an HTTPS origin such as https://127.0.0.1:8443, not '%1'")
                .arg(options.server);
    }
    if (parser.isSet(ca)) {
        const QFileInfo file(parser.value(ca));
        if (!file.isFile() || !file.isReadable())
            return QStringLiteral("--ca: cannot read %1").arg(file.filePath());
        options.caFile = file.absoluteFilePath();
    }
    if (parser.isSet(store))
        options.storeFile = QFileInfo(parser.value(store)).absoluteFilePath();
    if (parser.isSet(productId)) {
        bool ok = false;
        options.settings.productId = parser.value(productId).toInt(&ok);
        if (!ok)
            return QStringLiteral("--product-id needs a number");
    }
    if (parser.isSet(productName))
        options.settings.productName = parser.value(productName);
    options.log = parser.isSet(log);
    options.testHook = parser.isSet(testHook);
    return QString();
}

void printLogLine(char* line)
{
    std::fprintf(stderr, "log: %s\n", line);
}

} // namespace

int main(int argc, char* argv[])
{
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
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        return 0;
    }
    if (!error.isEmpty()) {
        std::fprintf(stderr, "tumo-desktop: error: %s\n", error.toUtf8().constData());
        return 2;
    }

    // The library reads its server and CA from the environment at every request.
    if (!options.server.isEmpty())
        qputenv("TUMO_SERVER_PRIMARY", options.server.toUtf8());
    if (!options.caFile.isEmpty())
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(options.caFile));
    const QString origin = qEnvironmentVariable("TUMO_SERVER_PRIMARY");
    if (isHttpsOrigin(origin))
        options.settings.serverOrigin = origin;
    // Both before the first TumoUser.
    if (!options.storeFile.isEmpty())
        TumoUser::setLInfoSavePath(options.storeFile);
    if (options.log)
        TumoUser::setLogoutCallBack(&printLogLine);

    QFile styleSheet(QStringLiteral(":/desktop/desktop.qss"));
    if (styleSheet.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(styleSheet.readAll()));

    DesktopWindow window(options.settings);
    if (options.testHook)
        new DesktopTestHook(&window); // a child of the window
    window.show();
    QTimer::singleShot(0, &window, &DesktopWindow::start);
    return QApplication::exec();
}
