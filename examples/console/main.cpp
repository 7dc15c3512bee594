// tumo-console: a command-line host of the account library.

#include "consolehost.h"

#include <tumouser.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// The --help text above the option list. It is read with fromLatin1 and must stay plain ASCII to
// print unchanged. The commands and exit statuses are spelled out by hand, so a command added in
// parseCommandLine has to be added here too.
const char* const kDescription =
    "A command-line host of the TumoUser account library.\n"
    "\n"
    "Commands:\n"
    "  status                 check the stored session with the server, then show the profile\n"
    "  phone NUMBER           sign in with an SMS code (read from standard input, or --code)\n"
    "  qr                     draw a WeChat QR code and wait until it is confirmed\n"
    "  update                 change profile fields (--nickname ... --picture), then reload\n"
    "  reload                 load the profile again\n"
    "  logout                 forget the stored session on this machine\n"
    "\n"
    "The servers' addresses come from --origin, else TUMO_SERVER_PRIMARY, TUMO_SERVER_PRIMARY_SANDBOX,\n"
    "TUMO_SERVER_SECONDARY and TUMO_SERVER_SECONDARY_SANDBOX; the CA file from --ca, else\n"
    "TUMO_CA_BUNDLE.\n"
    "\n"
    "Exit status: 0 success, 1 failure reported by the library or the server, 2 usage error or\n"
    "missing input, 3 no usable stored session, 4 the QR code went stale, 5 time-out.";

// Pairs a name accepted by --server with the library's value for that server.
struct ServerName
{
    const char* name;
    Tumo::ServerURL server;
};

// The lookup behind --server, matched exactly and with case. The option's help text repeats these
// names, so both change together.
const ServerName kServers[] = {
    {"primary", Tumo::SU_Primary},
    {"primary-sandbox", Tumo::SU_PrimarySandbox},
    {"secondary", Tumo::SU_Secondary},
    {"secondary-sandbox", Tumo::SU_SecondarySandbox},
};

// Log callback handed to the library when --log is given. It writes to stderr, so log lines stay
// out of whatever is read from standard output.
void printLogLine(char* line)
{
    std::fprintf(stderr, "log: %s\n", line);
}

// On bad input *value is overwritten with 0, not left alone, so a caller that passes a field
// holding a default must give up when this returns false.
bool toInt(const QString& text, int* value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok;
}

// Fills options from the command line; an error text when it does not hold a valid command.
QString parseCommandLine(QCommandLineParser& parser, const QStringList& arguments, ConsoleOptions& options)
{
    // The option objects are locals because the same objects are later used to query the parser,
    // which avoids repeating their names as strings.
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Account server: primary (default), primary-sandbox, "
                                                   "secondary or secondary-sandbox."),
                                    QStringLiteral("name"));
    const QCommandLineOption origin(
        QStringLiteral("origin"),
        QStringLiteral("The chosen server's HTTPS origin, e.g. https://127.0.0.1:8443 "
                       "(default: its TUMO_SERVER_* variable)."),
        QStringLiteral("URL"));
    const QCommandLineOption ca(
        QStringLiteral("ca"),
        QStringLiteral("CA file the server is verified against (default: TUMO_CA_BUNDLE, "
                       "else the system's)."),
        QStringLiteral("FILE"));
    const QCommandLineOption proxy(QStringLiteral("proxy"),
                                   QStringLiteral("system (default: the system's proxy), none, or "
                                                  "http://host:port."),
                                   QStringLiteral("proxy"));
    const QCommandLineOption productId(QStringLiteral("product-id"),
                                       QStringLiteral("Product id of the user agent (default 0)."),
                                       QStringLiteral("n"));
    const QCommandLineOption productName(
        QStringLiteral("product-name"),
        QStringLiteral("Product name of the user agent (default tumo-console)."), QStringLiteral("name"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Give up after this many seconds (default 130)."),
                                     QStringLiteral("seconds"));
    // A flag without a value name, so the parser takes no argument after it; the same holds for
    // --light-terminal.
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Print the library's log lines on stderr."));
    const QCommandLineOption country(QStringLiteral("country"),
                                     QStringLiteral("phone: country calling code (default 86)."),
                                     QStringLiteral("cc"));
    const QCommandLineOption code(
        QStringLiteral("code"),
        QStringLiteral("phone: the SMS code, instead of reading it from standard input."),
        QStringLiteral("code"));
    const QCommandLineOption lightTerminal(
        QStringLiteral("light-terminal"),
        QStringLiteral("qr: draw for dark text on a light background (default: light text on dark)."));
    const QCommandLineOption nickname(QStringLiteral("nickname"), QStringLiteral("update: nickname."),
                                      QStringLiteral("text"));
    const QCommandLineOption familyName(QStringLiteral("family-name"), QStringLiteral("update: family name."),
                                        QStringLiteral("text"));
    const QCommandLineOption givenName(QStringLiteral("given-name"), QStringLiteral("update: given name."),
                                       QStringLiteral("text"));
    const QCommandLineOption gender(QStringLiteral("gender"), QStringLiteral("update: gender code."),
                                    QStringLiteral("n"));
    const QCommandLineOption birthdate(QStringLiteral("birthdate"), QStringLiteral("update: birth date."),
                                       QStringLiteral("text"));
    const QCommandLineOption countryCode(QStringLiteral("country-code"),
                                         QStringLiteral("update: country code."), QStringLiteral("text"));
    const QCommandLineOption address(QStringLiteral("address"), QStringLiteral("update: postal address."),
                                     QStringLiteral("text"));
    const QCommandLineOption picture(QStringLiteral("picture"),
                                     QStringLiteral("update: picture, the bytes of this image file."),
                                     QStringLiteral("file"));
    // The options that belong to a single command are kept in groups. Each group is registered
    // with the parser and also checked by onlyFor below, so an option added to a group gets both.
    const QList<QCommandLineOption> phoneOptions = {country, code};
    const QList<QCommandLineOption> qrOptions = {lightTerminal};
    const QList<QCommandLineOption> updateOptions = {nickname,  familyName,  givenName, gender,
                                                     birthdate, countryCode, address,   picture};

    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addHelpOption();
    parser.addOptions({server, origin, ca, proxy, productId, productName, timeout, log});
    parser.addOptions(phoneOptions);
    parser.addOptions(qrOptions);
    parser.addOptions(updateOptions);
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("status, phone, qr, update, reload or logout."));
    parser.addPositionalArgument(QStringLiteral("NUMBER"), QStringLiteral("phone: the phone number."),
                                 QStringLiteral("[NUMBER]"));

    // parse() reports a failure through its return value, where process() would print and end the
    // program itself. This way main chooses the message and the exit status.
    if (!parser.parse(arguments))
        return parser.errorText();
    // Returning before the command is checked lets --help work on its own. The empty text is not a
    // go-ahead here: main tests for help again before it uses the options.
    if (parser.isSet(QStringLiteral("help")))
        return QString();

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return QStringLiteral("no command given");
    options.command = positional.first();
    const QStringList commands = {QStringLiteral("status"), QStringLiteral("phone"),
                                  QStringLiteral("qr"),     QStringLiteral("update"),
                                  QStringLiteral("reload"), QStringLiteral("logout")};
    if (!commands.contains(options.command))
        return QStringLiteral("unknown command '%1'").arg(options.command);
    // The command itself is the first positional argument, so "phone 13800000000" counts as two
    // and each other command as exactly one.
    const bool isPhone = options.command == QLatin1String("phone");
    if (isPhone && positional.size() != 2)
        return QStringLiteral("phone takes exactly one NUMBER");
    if (!isPhone && positional.size() != 1)
        return QStringLiteral("%1 takes no arguments").arg(options.command);
    if (isPhone)
        options.phoneNumber = positional.at(1);

    // Gives an error for the first option of the group that is set although another command was
    // chosen, else an empty text. It reads options.command, so it can only be called once that is
    // filled.
    const auto onlyFor = [&](const QList<QCommandLineOption>& group, const QString& command) -> QString {
        if (options.command == command)
            return QString();
        for (const QCommandLineOption& option : group) {
            if (parser.isSet(option))
                return QStringLiteral("--%1 applies to %2 only").arg(option.names().first(), command);
        }
        return QString();
    };
    // The three checks all run before the loop starts, and the first error in the order phone, qr,
    // update is returned. For example "status --code 1234" ends with "--code applies to phone
    // only".
    for (const QString& error :
         {onlyFor(phoneOptions, QStringLiteral("phone")), onlyFor(qrOptions, QStringLiteral("qr")),
          onlyFor(updateOptions, QStringLiteral("update"))}) {
        if (!error.isEmpty())
            return error;
    }

    // Without --server the field keeps the default that ConsoleOptions gives it.
    if (parser.isSet(server)) {
        const QString name = parser.value(server);
        bool known = false;
        for (const ServerName& entry : kServers) {
            if (name == QLatin1String(entry.name)) {
                options.server = entry.server;
                known = true;
            }
        }
        if (!known)
            return QStringLiteral("unknown server '%1'").arg(name);
    }
    // These three options have no default value in the parser, so an absent one yields an empty
    // string, which applySettings takes as not given.
    options.origin = parser.value(origin);
    options.caFile = parser.value(ca);
    options.proxy = parser.value(proxy);
    // isSet comes first so that toInt does not run, and replace the default with 0, when the
    // option is absent.
    if (parser.isSet(productId) && !toInt(parser.value(productId), &options.productId))
        return QStringLiteral("--product-id needs a number");
    if (parser.isSet(productName))
        options.productName = parser.value(productName);
    // Text that is no number, zero and negative values all end here: "abc" fails in toInt, while
    // "0" and "-5" convert and then fail the range test.
    if (parser.isSet(timeout) &&
        (!toInt(parser.value(timeout), &options.timeoutSeconds) || options.timeoutSeconds <= 0))
        return QStringLiteral("--timeout needs a positive number of seconds");
    options.log = parser.isSet(log);
    if (parser.isSet(country))
        options.countryCallingCode = parser.value(country);
    if (parser.isSet(code))
        options.authCode = parser.value(code);
    if (parser.isSet(lightTerminal))
        options.terminal = QrTerminal::Terminal::DarkOnLight;

    // The optional keeps two cases apart: an option that was not given leaves the field without a
    // value, while --nickname "" sets it to an empty string.
    const auto text = [&](const QCommandLineOption& option, std::optional<QString>& field) {
        if (parser.isSet(option))
            field = parser.value(option);
    };
    text(nickname, options.nickname);
    text(familyName, options.familyName);
    text(givenName, options.givenName);
    text(birthdate, options.birthdate);
    text(countryCode, options.countryCode);
    text(address, options.address);
    // The number goes through a local, so the field is set only after the text has converted; 0
    // given by the user still counts as a value.
    if (parser.isSet(gender)) {
        int value = 0;
        if (!toInt(parser.value(gender), &value))
            return QStringLiteral("--gender needs a number");
        options.gender = value;
    }
    // The file is read while the command line is parsed, so a picture that cannot be opened is
    // reported as a usage error before the host exists. The whole file is held in memory.
    if (parser.isSet(picture)) {
        QFile file(parser.value(picture));
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read the picture %1: %2").arg(file.fileName(), file.errorString());
        options.picture = file.readAll();
    }
    // An option counts as soon as it is given, even with an empty value, so update --nickname ""
    // passes this test.
    if (options.command == QLatin1String("update")) {
        bool any = false;
        for (const QCommandLineOption& option : updateOptions)
            any = any || parser.isSet(option);
        if (!any)
            return QStringLiteral("update needs at least one field (--nickname, --gender, --picture, ...)");
    }
    return QString();
}

// The library's run-time settings from the command line; an error text when one is refused.
QString applySettings(const ConsoleOptions& options)
{
    // An empty origin skips the call. A given one applies only to the server chosen with --server,
    // and a false return from the library becomes the error text.
    if (!options.origin.isEmpty() && !TumoUser::setServerOrigin(options.server, options.origin))
        return QStringLiteral("--origin needs an HTTPS origin such as https://127.0.0.1:8443, not '%1'")
            .arg(options.origin);
    if (!options.caFile.isEmpty() && !TumoUser::setCaBundle(options.caFile))
        return QStringLiteral("--ca: cannot read %1").arg(options.caFile);
    // For the system's proxy no call is made at all, so the library keeps the setting it starts
    // with.
    if (options.proxy.isEmpty() || options.proxy == QLatin1String("system"))
        return QString();
    // Any word other than system or none is passed on as an explicit proxy. The library decides
    // whether it is acceptable, so a misspelt "nome" ends in the error below.
    const bool set = options.proxy == QLatin1String("none")
                         ? TumoUser::setProxy(Tumo::PX_None)
                         : TumoUser::setProxy(Tumo::PX_Explicit, options.proxy);
    return set ? QString()
               : QStringLiteral("--proxy takes system, none or http://host:port, not '%1'")
                     .arg(options.proxy);
}

} // namespace

// Parses the command line, applies the library's settings, then runs the host inside the Qt event
// loop. The order matters: each step returns early with its own exit status, and the host is built
// only when the settings have been accepted.
int main(int argc, char* argv[])
{
#ifdef Q_OS_WIN
    // The texts printed below are UTF-8 bytes, which a Windows console shows correctly only with
    // this code page.
    SetConsoleOutputCP(CP_UTF8);
#endif
    QCoreApplication app(argc, argv);
    // Qt builds the default QSettings location and the application's standard data paths from
    // these two names, so changing either one moves anything stored through them.
    QCoreApplication::setOrganizationName(QStringLiteral("TumoUser"));
    QCoreApplication::setApplicationName(QStringLiteral("tumo-console"));
    // The library's messages reach the debug output without a log callback; only --log shows them.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    QCommandLineParser parser;
    ConsoleOptions options;
    const QString error = parseCommandLine(parser, QCoreApplication::arguments(), options);
    // Help is tested before the error, so --help wins even when the rest of the command line is
    // wrong. It goes to standard output and counts as success.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        return ExitSuccess;
    }
    if (!error.isEmpty()) {
        std::fprintf(stderr, "tumo-console: error: %s\nRun 'tumo-console --help' for the commands.\n",
                     error.toUtf8().constData());
        return ExitUsage;
    }

    // The log callback is installed before the settings are applied, so that a line logged while
    // they are being set is printed too.
    if (options.log)
        TumoUser::setLogoutCallBack(&printLogLine);
    // The settings are static calls that act on the library as a whole, not on one account object,
    // so they are made before the host is created.
    const QString settingError = applySettings(options);
    if (!settingError.isEmpty()) {
        std::fprintf(stderr, "tumo-console: error: %s\n", settingError.toUtf8().constData());
        return ExitUsage;
    }
    // host and options are locals of main and outlive exec(), so the reference captured by the
    // timer's lambda stays valid while events are handled.
    ConsoleHost host(options);
    // The zero timer delays run() until the event loop is running; QCoreApplication::exit() has no
    // effect before exec() has started. The value run() returns becomes the result of exec(), and
    // so the exit status of the process.
    QTimer::singleShot(0, &host, [&host] { QCoreApplication::exit(host.run()); });
    return QCoreApplication::exec();
}
