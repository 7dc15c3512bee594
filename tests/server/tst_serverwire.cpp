// The development server as host developers run it: the real program on an ephemeral port, spoken
// to with the curl command over HTTPS that verifies the server against its own CA.

#include "testenvironment.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <signal.h>
#include <vector>

namespace {

// The installation id that most requests send as e_id. It is 32 hex digits with nothing to escape,
// so the tests paste it into form bodies as it is.
const QByteArray kInstallation = "0123456789abcdef0123456789abcdef";
// Holds quotes, blanks, '=' and ';', so it must go through encoded() before it enters a body or a
// query. Its first 30 characters also serve as part of a nickname that has to be stored and read
// back unchanged.
const QString kSql = QStringLiteral("x' OR '1'='1'; DROP TABLE accounts; --");

// The server program, started on a data folder; reads the start-up lines it prints.
class ServerProcess
{
public:
    // Returns true once the server has printed its "listening" line and had named its CA file by
    // then. Port 0 lets the system pick a free port, so the address is known only from that line.
    // An early exit of the program or 30 seconds without the line gives false. The extra arguments
    // follow the fixed ones.
    bool start(const QString& dataFolder, const QStringList& extraArguments = QStringList())
    {
        m_process.setProgram(QStringLiteral(TUMO_ACCOUNT_SERVER));
        m_process.setArguments(
            QStringList{QStringLiteral("--data"), dataFolder, QStringLiteral("--port"), QStringLiteral("0")} +
            extraArguments);
        m_process.start();
        if (!m_process.waitForStarted())
            return false;
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine();
                m_stdout += line;
                const QString text = QString::fromUtf8(line).trimmed();
                // Everything after the first blank, so a value with blanks in it, such as a folder
                // name, stays whole. The line "workers 16" gives the key "workers" and the value
                // "16".
                const QString value = text.section(QLatin1Char(' '), 1);
                // Keeps just the start-up lines. The "listening" line itself still gets in,
                // because origin is set further down, after this check.
                if (origin.isEmpty())
                    lines.insert(text.section(QLatin1Char(' '), 0, 0), value);
                if (text.startsWith(QLatin1String("ca ")))
                    caFile = value;
                else if (text.startsWith(QLatin1String("outbox ")))
                    outboxFile = value;
                else if (text.startsWith(QLatin1String("listening ")))
                    origin = value;
            }
            // Without the CA file curl could not verify the server, so a start that did not name
            // one counts as failed.
            if (!origin.isEmpty())
                return !caFile.isEmpty();
            // Checked after the printed lines have been read, so a program that exits at once ends
            // the wait here and not at the deadline.
            if (m_process.state() != QProcess::Running)
                return false;
            // Waits in short slices so that the exit check and the deadline above get their turn
            // even when the server prints nothing.
            m_process.waitForReadyRead(100);
        }
        return false;
    }

    bool isRunning() const { return m_process.state() == QProcess::Running; }

    // SIGTERM, as a developer's Ctrl+C or a service manager would; true for a clean exit.
    bool stop()
    {
        ::kill(m_process.processId(), SIGTERM);
        // A process that dies of the signal itself counts as a crash exit in QProcess. The server
        // therefore has to handle SIGTERM and return 0 by itself for this to be true.
        return m_process.waitForFinished(30000) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }

    // Everything the server has printed so far.
    QByteArray output()
    {
        // QProcess hands out each byte once, so new output is added to what start() and earlier
        // calls have read. The result has all of stdout first and then stderr, so it does not show
        // the order in which lines of the two streams came.
        m_stdout += m_process.readAllStandardOutput();
        m_stderr += m_process.readAllStandardError();
        return m_stdout + m_stderr;
    }

    // Scheme, host and port without a trailing slash: callers append paths that begin with one.
    // Empty until start() has read the "listening" line, which start() also uses as its sign of
    // success.
    QString origin;
    QString caFile;
    // Stays empty if the server names no outbox; start() does not insist on it as it does on the
    // CA file.
    QString outboxFile;
    QHash<QString, QString> lines; // the start-up lines, by key

private:
    // Its destructor kills a process that still runs, so a test that fails before it reaches
    // stop() leaves no server behind.
    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
};

// What one curl run gave. The initial values stand for a run that did not complete, so a test that
// compares with 0 or 200 fails on them and does not pass by accident.
struct CurlResult
{
    int exitCode = -1;
    int status = 0;
    double seconds = 0; // the whole transfer, as curl measured it
    QByteArray body;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    // Gives -1 when the body is no JSON object or has no numeric "error", so 0 means that the
    // server really said so.
    int error() const { return json().value(QLatin1String("error")).toInt(-1); }
};

// Percent-encodes the UTF-8 bytes of the text, all but letters, digits and "-._~". A blank becomes
// %20 and an apostrophe %27, so the result can stand as a value in a form body or a query.
QByteArray encoded(const QString& value)
{
    return QUrl::toPercentEncoding(value);
}

} // namespace

// Most tests share one server, started in initTestCase; those that need special options or would
// lock out the client start their own. Qt Test runs the slots in the order of their declaration,
// and the restart test comes last because it replaces the shared server. No test may change the
// profile of m_session, as it is compared with m_baseline up to the end.
class tst_ServerWire : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    // Qt Test calls a slot with the suffix _data first and then runs the slot of the same name
    // once for each row it added.
    void hostileRequests_data();
    void hostileRequests();
    void phoneSignInEndToEnd();
    void weixinSignInEndToEnd();
    void qrLinkNamesTheHostTheClientUsed();
    void legalPagesAsTheBrowserGetsThem();
    void dropPercentRefusesLibraryRequests();
    void startUpLinesTellTheConfirmMode();
    void slowClientsLeaveWorkersFree_data();
    void slowClientsLeaveWorkersFree();
    void burstOfHonestClientsIsServed();
    void tricklingBodyIsCutOff_data();
    void tricklingBodyIsCutOff();
    void sessionGuessingIsCutOff();
    void restartKeepsAccountsAndSessions();

private:
    // A null body sends no data, which makes curl use GET unless the arguments say otherwise. A
    // non-null body makes it a POST, even when the body is empty.
    CurlResult curl(const ServerProcess& server, const QStringList& arguments, const QString& path,
                    const QByteArray* body = nullptr);
    CurlResult post(const QString& path, const QByteArray& body,
                    const QStringList& arguments = QStringList());
    CurlResult get(const QString& pathAndQuery);
    QJsonObject signIn(const QByteArray& number);
    QJsonObject profileOf(const QJsonObject& session);
    QByteArray sessionFields(const QJsonObject& session) const;

    std::unique_ptr<TestEnvironment> m_env;
    // Declared before m_server and so destroyed after it: the server process is gone before its
    // data folder is removed.
    QTemporaryDir m_work;
    QString m_dataFolder;
    std::unique_ptr<ServerProcess> m_server;
    QJsonObject m_session;  // of the account that hostile requests must leave alone
    QJsonObject m_baseline; // its profile
};

void tst_ServerWire::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_work.isValid());
    // A skip here makes Qt Test skip all the test functions, since each of them needs curl or the
    // server started below.
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("the curl command is not installed (scripts/install-deps.sh test)");
    m_dataFolder = m_work.filePath(QStringLiteral("data"));
    m_server = std::make_unique<ServerProcess>();
    QVERIFY(m_server->start(m_dataFolder));
    QVERIFY(m_server->origin.startsWith(QLatin1String("https://127.0.0.1:")));

    m_session = signIn("13800138000");
    QCOMPARE(m_session.value(QLatin1String("error")).toInt(-1), 0);
    // Gives the account known values, so that a hostile request that got through would show as a
    // difference. The rows that try to update the profile send the nickname "Changed", which
    // differs from "Base".
    QCOMPARE(
        post(QStringLiteral("/v7/account/profile/update"),
             sessionFields(m_session) + "&nickname=Base&gender=1&birthdate=1991-03-04&picture=iVBORw0KGgo%3D")
            .error(),
        0);
    // Read back from the server, not built by hand, so it holds the complete answer as the server
    // words it.
    m_baseline = profileOf(m_session);
    QCOMPARE(m_baseline.value(QLatin1String("nickname")).toString(), QStringLiteral("Base"));
}

void tst_ServerWire::cleanupTestCase()
{
    // This also runs after initTestCase was skipped or failed, when there may be no server, and
    // after a restart that did not succeed.
    if (m_server && m_server->isRunning())
        QVERIFY(m_server->stop());
}

// Runs one curl command against the given server and collects exit code, HTTP status, time and
// body. The request body and the reply travel through files in a temporary folder, and the status
// and time come back on stdout. If the body cannot be written, curl crashes or it hangs past the
// timer, the result keeps its initial values, with exit code -1.
CurlResult tst_ServerWire::curl(const ServerProcess& server, const QStringList& arguments,
                                const QString& path, const QByteArray* body)
{
    CurlResult result;
    // A folder for this call alone, removed on return. The reply has to be in memory by then.
    QTemporaryDir files;
    const QString bodyOut = files.filePath(QStringLiteral("reply"));
    // Silent but for errors. With -o the reply goes to a file, which leaves stdout to the two
    // numbers that -w prints.
    QStringList all{QStringLiteral("-sS"),
                    QStringLiteral("--cacert"),
                    server.caFile,
                    QStringLiteral("--max-time"),
                    QStringLiteral("30"),
                    QStringLiteral("-o"),
                    bodyOut,
                    QStringLiteral("-w"),
                    QStringLiteral("%{http_code} %{time_total}")};
    // Tests the pointer and not the size: the "empty body" row needs a real POST with nothing in
    // it.
    if (body) {
        const QString bodyIn = files.filePath(QStringLiteral("body"));
        QFile file(bodyIn);
        if (!file.open(QIODevice::WriteOnly) || file.write(*body) != body->size())
            return result;
        file.close();
        // Reading from a file with --data-binary sends the bytes unchanged, with NUL bytes and
        // line ends, and has no trouble with a body of 2 MiB that would not fit on a command line.
        // curl labels such data as a URL-encoded form unless a header argument replaces that.
        all << QStringLiteral("--data-binary") << QLatin1Char('@') + bodyIn;
    }
    // The caller's arguments come after the defaults, where a header given with -H replaces or
    // removes the one curl would have sent.
    all << arguments << server.origin + path;
    // The event loop keeps running meanwhile: a test's own sockets and timers go on while curl waits.
    QProcess process;
    QEventLoop loop;
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
    // A process that fails to start emits no finished signal, so without this the loop would run
    // until the timer.
    connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    // A backstop for a curl that does not keep its own limit of 30 seconds.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    process.start(QStringLiteral("curl"), all);
    loop.exec();
    // Still running here means that the timer ended the loop. The process is killed and waited
    // for, and the caller sees exit code -1.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    // The output looks like "200 0.012345". value() returns an empty array for a part that is not
    // there, which turns into 0.
    const QList<QByteArray> written = process.readAllStandardOutput().split(' ');
    result.status = written.value(0).toInt();
    result.seconds = written.value(1).toDouble();
    QFile reply(bodyOut);
    // curl may leave no file when it received no body; the result's body then stays empty.
    if (reply.open(QIODevice::ReadOnly))
        result.body = reply.readAll();
    return result;
}

// A POST to the shared server. Tests with a server of their own call curl() directly with that
// server.
CurlResult tst_ServerWire::post(const QString& path, const QByteArray& body, const QStringList& arguments)
{
    return curl(*m_server, arguments, path, &body);
}

CurlResult tst_ServerWire::get(const QString& pathAndQuery)
{
    return curl(*m_server, QStringList(), pathAndQuery);
}

// Signs in with a phone number in three steps: ask for a code, read it from the development
// endpoint /dev/sms and exchange it for a session. Returns the server's last answer, or an empty
// object if the code was refused, which callers see as a missing "error". The number goes in
// unescaped, so pass plain digits.
QJsonObject tst_ServerWire::signIn(const QByteArray& number)
{
    const QByteArray phone = "phone_country_code=86&phone_number=" + number;
    if (post(QStringLiteral("/v7/account/authcode/phone/passless"), "e_id=" + kInstallation + '&' + phone)
            .error() != 0)
        return QJsonObject();
    // The same two fields serve here as a query, so the code looked up is the one for the number
    // just used.
    const QString code = get(QStringLiteral("/dev/sms?") + QString::fromLatin1(phone))
                             .json()
                             .value(QLatin1String("code"))
                             .toString();
    return post(QStringLiteral("/v7/account/phone/passless"),
                "e_id=" + kInstallation + '&' + phone + "&authcode=" + code.toLatin1())
        .json();
}

// The form fields that identify a session, ready to begin a body. Callers add more fields with a
// leading '&'.
QByteArray tst_ServerWire::sessionFields(const QJsonObject& session) const
{
    // JSON numbers are doubles, and a t_id can lie beyond 32 bits. The cast to qint64 prints all
    // its digits: 4294967297 stays "4294967297", whereas printing the double by default would give
    // "4.29497e+09". The token needs no escaping because it consists of unreserved URL characters,
    // which phoneSignInEndToEnd checks.
    return "e_id=" + kInstallation +
           "&t_id=" + QByteArray::number(qint64(session.value(QLatin1String("t_id")).toDouble())) +
           "&token=" + session.value(QLatin1String("token")).toString().toLatin1();
}

// Returns the complete answer, with its error code and the session's expiry. Comparing two of
// these therefore also shows that the session still works and that its expiry has not moved.
QJsonObject tst_ServerWire::profileOf(const QJsonObject& session)
{
    return post(QStringLiteral("/v8/account/profile"), sessionFields(session)).json();
}

void tst_ServerWire::hostileRequests_data()
{
    // In bodies and paths: {E} the installation id, {S} the fields of the kept session, {SQL}
    // SQL text, percent-encoded.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("hasBody");
    QTest::addColumn<QByteArray>("body");
    // The number in the reply's "error" field. The HTTP status is 200 in all rows, so this number
    // alone tells the refusals apart.
    QTest::addColumn<int>("expected");

    const QString code = QStringLiteral("/v7/account/authcode/phone/passless");
    const QString signIn = QStringLiteral("/v7/account/phone/passless");
    const QString profile = QStringLiteral("/v7/account/profile");
    const QString update = QStringLiteral("/v8/account/profile/update");
    const QStringList none;
    // 2,097,152 bytes, more than the server accepts for a body. Both oversize rows use it, once
    // with an announced length and once without.
    const QByteArray big(2 * 1024 * 1024, 'a');

    // The length is given because the text has a NUL byte, at which a plain C string would end: 5
    // escaped bytes and the 7 letters of "garbage" make 12.
    QTest::newRow("binary garbage") << code << none << true << QByteArray("\xff\xfe\x00\x01\x80garbage", 12)
                                    << 1006;
    // curl's default form type stays in place here, so the body is parsed as a form and fails
    // there with 1006. The "JSON content type" row is the reverse, good form fields under a wrong
    // type, and is refused for the type with 1004.
    QTest::newRow("JSON under the form type")
        << profile << none << true << QByteArray(R"({"e_id":"{E}"})") << 1006;
    QTest::newRow("cut in an escape")
        << code << none << true << QByteArray("e_id={E}&phone_country_code=86&phone_number=138%2") << 1006;
    // The last name has no '=' after it, which makes the form malformed. A form that is well
    // formed but lacks the number altogether gives 1008, as in the "missing field" row.
    QTest::newRow("cut in a name") << code << none << true
                                   << QByteArray("e_id={E}&phone_country_code=86&phone_num") << 1006;
    // The escapes themselves are valid, but %C3 opens a two-byte UTF-8 character and %28 cannot
    // continue one.
    QTest::newRow("not UTF-8") << code << none << true
                               << QByteArray("e_id={E}&phone_country_code=86&phone_number=%C3%28") << 1006;
    // curl sends the short body under the announced length of 4096, so the server waits for bytes
    // that do not come. It still has to answer within curl's limit of 30 seconds, since
    // hostileRequests() expects exit code 0.
    QTest::newRow("body shorter than announced")
        << profile << QStringList{QStringLiteral("-H"), QStringLiteral("Content-Length: 4096")} << true
        << QByteArray("{S}") << 1001;
    // Nothing at all is still a valid form, one without fields, so the answer is the one for a
    // missing field and not the one for a malformed body.
    QTest::newRow("empty body") << profile << none << true << QByteArray() << 1008;
    QTest::newRow("missing field") << code << none << true << QByteArray("e_id={E}&phone_country_code=86")
                                   << 1008;
    // {S} already begins with e_id. The second one is refused although it has the same value.
    QTest::newRow("repeated field") << profile << none << true << QByteArray("{S}&e_id={E}") << 1007;
    QTest::newRow("JSON content type")
        << profile << QStringList{QStringLiteral("-H"), QStringLiteral("Content-Type: application/json")}
        << true << QByteArray("{S}") << 1004;
    // With -F curl builds a multipart body by itself. It does not accept that together with
    // --data-binary, hence no body in this row.
    QTest::newRow("multipart") << profile << QStringList{QStringLiteral("-F"), QStringLiteral("e_id=x")}
                               << false << QByteArray() << 1004;
    // A header name with nothing after the colon tells curl to leave that header out.
    QTest::newRow("no content type") << profile
                                     << QStringList{QStringLiteral("-H"), QStringLiteral("Content-Type:")}
                                     << true << QByteArray("{S}") << 1004;
    QTest::newRow("oversize body") << update << none << true << big << 1005;
    // Chunked transfer announces no length, so the size can be noticed only while the body
    // arrives.
    QTest::newRow("oversize chunked body")
        << update << QStringList{QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked")} << true
        << big << 1005;

    // From here on the SQL text takes the place of one value at a time. Most fields have an error
    // number of their own, so the expected number shows which check stopped the request.
    QTest::newRow("SQL in e_id") << code << none << true
                                 << QByteArray("e_id={SQL}&phone_country_code=86&phone_number=13800138000")
                                 << 1101;
    QTest::newRow("SQL in phone_country_code")
        << code << none << true << QByteArray("e_id={E}&phone_country_code={SQL}&phone_number=1") << 1102;
    QTest::newRow("SQL in phone_number")
        << code << none << true << QByteArray("e_id={E}&phone_country_code=86&phone_number={SQL}") << 1103;
    QTest::newRow("SQL in authcode")
        << signIn << none << true
        << QByteArray("e_id={E}&phone_country_code=86&phone_number=13800138000&authcode={SQL}") << 1105;
    QTest::newRow("SQL in key") << QStringLiteral("/v7/account/weixin/mp/login") << none << true
                                << QByteArray("e_id={E}&key={SQL}") << 4001;
    QTest::newRow("SQL in t_id") << profile << none << true << QByteArray("e_id={E}&t_id={SQL}&token=x")
                                 << 1104;
    // The t_id is a well-formed number, 2^32 + 1, so the request passes the t_id check that the
    // row above fails and gets as far as the token. The answer is 3001, the same as for any wrong
    // token.
    QTest::newRow("SQL in token") << profile << none << true
                                  << QByteArray("e_id={E}&t_id=4294967297&token={SQL}") << 3001;
    // In this and the next three rows a valid nickname comes before the bad field. If the server
    // stored fields before it had checked them all, the nickname would change and the comparison
    // with the baseline would fail.
    QTest::newRow("SQL in gender") << update << none << true
                                   << QByteArray("{S}&nickname=Changed&gender={SQL}") << 5004;
    QTest::newRow("SQL in birthdate")
        << update << none << true << QByteArray("{S}&nickname=Changed&birthdate={SQL}") << 5005;
    QTest::newRow("SQL in country_code")
        << update << none << true << QByteArray("{S}&nickname=Changed&country_code={SQL}") << 5006;
    QTest::newRow("SQL in picture") << update << none << true
                                    << QByteArray("{S}&nickname=Changed&picture={SQL}") << 5008;
    // A field the server does not know is ignored, so the request succeeds. The '=' signs within
    // the SQL text are encoded as %3D and do not end the name early.
    QTest::newRow("SQL in a field name") << profile << none << true << QByteArray("{SQL}=1&{S}") << 0;
    QTest::newRow("SQL in the QR confirmation")
        << QStringLiteral("/dev/weixin/confirm") << none << true
        << QByteArray("key={SQL}&phone_country_code=86&phone_number=13800138000&name={SQL}") << 4001;
    // Here the placeholder is in the path, which hostileRequests() fills in as well. The number in
    // a query meets the same check, 1103, as the one in a body.
    QTest::newRow("SQL in a query") << QStringLiteral("/dev/sms?phone_country_code=86&phone_number={SQL}")
                                    << none << false << QByteArray() << 1103;

    QTest::newRow("root") << QStringLiteral("/") << none << false << QByteArray() << 1002;
    QTest::newRow("unknown version") << QStringLiteral("/v9/account/profile") << none << true
                                     << QByteArray("{S}") << 1002;
    // Paths have to match exactly: a slash at the end, other letter case or dot segments do not
    // lead to the real request.
    QTest::newRow("trailing slash") << QStringLiteral("/v7/account/profile/") << none << true
                                    << QByteArray("{S}") << 1002;
    QTest::newRow("other case") << QStringLiteral("/v7/Account/Profile") << none << true << QByteArray("{S}")
                                << 1002;
    // Must not be taken for "/v7/account/profile" with the rest cut off at the NUL.
    QTest::newRow("encoded NUL") << QStringLiteral("/v7/account/profile%00") << none << true
                                 << QByteArray("{S}") << 1002;
    // Without --path-as-is curl would resolve the ".." itself and send the valid path.
    QTest::newRow("dot segments") << QStringLiteral("/v7/x/../account/profile")
                                  << QStringList{QStringLiteral("--path-as-is")} << true << QByteArray("{S}")
                                  << 1002;
    QTest::newRow("long path") << QStringLiteral("/v7/") + QString(4000, QLatin1Char('a')) << none << false
                               << QByteArray() << 1002;
    // The path of 4000 letters above is read and found unknown, 1002. This one of 20000 is too
    // long to be read as a request at all, 1001.
    QTest::newRow("overlong request line")
        << QStringLiteral("/v7/") + QString(20000, QLatin1Char('a')) << none << false << QByteArray() << 1001;
    QTest::newRow("GET of a POST request") << profile << none << false << QByteArray() << 1003;
    QTest::newRow("PUT") << profile << QStringList{QStringLiteral("-X"), QStringLiteral("PUT")} << true
                         << QByteArray("{S}") << 1003;
    // A method the server does not recognise counts as an unreadable request, 1001, whereas PUT is
    // recognised and refused for this path with 1003.
    QTest::newRow("unknown HTTP method")
        << profile << QStringList{QStringLiteral("-X"), QStringLiteral("BREW")} << false << QByteArray()
        << 1001;
}

// Sends one row's request and expects a proper JSON refusal, or success where the row says so.
// Afterwards the server must still run and the kept account must be unchanged.
void tst_ServerWire::hostileRequests()
{
    QFETCH(QString, path);
    QFETCH(QStringList, arguments);
    QFETCH(bool, hasBody);
    QFETCH(QByteArray, body);
    QFETCH(int, expected);
    const QByteArray sql = encoded(kSql);
    // The braces keep the placeholders apart, as "{S}" does not occur within "{SQL}". The session
    // fields bring in no placeholder of their own, so the order of the replacements does not
    // matter.
    body.replace("{E}", kInstallation).replace("{S}", sessionFields(m_session)).replace("{SQL}", sql);
    path.replace(QLatin1String("{SQL}"), QString::fromLatin1(sql));

    const CurlResult result = curl(*m_server, arguments, path, hasBody ? &body : nullptr);
    // Exit code 0 means that curl received a complete answer: even a refused request may not end
    // in a dropped connection.
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.status, 200);
    QVERIFY2(QJsonDocument::fromJson(result.body).isObject(), result.body.left(200).constData());
    QCOMPARE(result.error(), expected);

    QVERIFY(m_server->isRunning());
    // Needs the session to be still valid, so this also notices a request that ended it.
    QCOMPARE(profileOf(m_session), m_baseline);
}

void tst_ServerWire::phoneSignInEndToEnd()
{
    // Decodes to "+86" and "139 0000 0001". The server has to reduce this to 86 and 13900000001,
    // the spelling used for the look-up below and expected in the profile. The sign-in sends the
    // loose spelling again.
    const QByteArray phone = "phone_country_code=%2B86&phone_number=139%200000%200001";
    QCOMPARE(
        post(QStringLiteral("/v7/account/authcode/phone/passless"), "e_id=" + kInstallation + '&' + phone)
            .error(),
        0);
    const QJsonObject sent =
        get(QStringLiteral("/dev/sms?phone_country_code=86&phone_number=13900000001")).json();
    const QString code = sent.value(QLatin1String("code")).toString();
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch());
    QVERIFY(TestEnvironment::readFile(m_server->outboxFile).contains(("+86 13900000001 " + code).toLatin1()));

    const CurlResult signedIn = post(QStringLiteral("/v7/account/phone/passless"),
                                     "e_id=" + kInstallation + '&' + phone + "&authcode=" + code.toLatin1());
    const QJsonObject session = signedIn.json();
    QCOMPARE(session.value(QLatin1String("error")).toInt(-1), 0);
    // The bound is 2^31 = 2147483648, so the id does not fit a signed 32-bit integer, and a client
    // that stored it in one would fail here.
    QVERIFY(session.value(QLatin1String("t_id")).toDouble() > double(Q_INT64_C(1) << 31));
    const QString token = session.value(QLatin1String("token")).toString();
    // At least 128 bits in unreserved URL characters.
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-Za-z0-9._~-]{22,}$")).match(token).hasMatch(),
             qPrintable(token));
    const qint64 expire = qint64(session.value(QLatin1String("expire")).toDouble());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The session lasts 30 days. The clock is read after the sign-in, so the value lies slightly
    // below now + 30 days; the minute above and the day below leave room for small differences.
    QVERIFY(expire > now + 29 * 86400 && expire <= now + 30 * 86400 + 60);

    QJsonObject profile = profileOf(session);
    QCOMPARE(profile.value(QLatin1String("phone_country_code")).toString(), QStringLiteral("86"));
    QCOMPARE(profile.value(QLatin1String("phone_number")).toString(), QStringLiteral("13900000001"));
    QCOMPARE(profile.value(QLatin1String("session")).toObject(),
             QJsonObject({{QStringLiteral("type"), QStringLiteral("phone")},
                          {QStringLiteral("expire"), double(expire)}}));
    // The keys have to be there even for a new account that has set none of these values.
    for (const char* key : {"email", "has_password", "gender", "picture", "nickname", "family_name",
                            "given_name", "birthdate", "country_code", "address", "3rdparty"})
        QVERIFY2(profile.contains(QLatin1String(key)), key);

    // Encoded as the library encodes: every byte outside the unreserved set as %XX.
    const QString nickname = QStringLiteral("Zoë 李 &=+ ") + kSql.left(30);
    const QByteArray picture = QByteArray::fromHex("89504e470d0a1a0afbff"); // Base64 with '+' and '/'
    // The picture is encoded once more after Base64, because a bare '+' in a form means a blank.
    // The given name has such a '+' on purpose.
    QCOMPARE(post(QStringLiteral("/v7/account/profile/update"),
                  sessionFields(session) + "&picture=" + encoded(QString::fromLatin1(picture.toBase64())) +
                      "&nickname=" + encoded(nickname) +
                      "&gender=2&address=" + encoded(QStringLiteral("1 Road\nTown")) + "&given_name=Wei+Wei")
                 .error(),
             0);
    profile = profileOf(session);
    // The nickname has characters of several bytes, the form's own separators and a blank before
    // the SQL text, and has to come back exactly as sent.
    QCOMPARE(profile.value(QLatin1String("nickname")).toString(), nickname);
    QCOMPARE(QByteArray::fromBase64(profile.value(QLatin1String("picture")).toString().toLatin1()), picture);
    QCOMPARE(profile.value(QLatin1String("gender")).toInt(), 2);
    QCOMPARE(profile.value(QLatin1String("address")).toString(), QStringLiteral("1 Road\nTown"));
    // Form rules: a bare '+' is a blank.
    QCOMPARE(profile.value(QLatin1String("given_name")).toString(), QStringLiteral("Wei Wei"));

    // The code shows in the outbox; the token shows nowhere.
    QVERIFY(!m_server->output().contains(token.toLatin1()));
}

// Follows a sign-in by QR code from start to end: request a code, decode its image, open the
// confirm page, confirm, and fetch the session by polling. The order matters, as the same poll
// gives 4003 before the confirmation, a session after it and 4004 once the session has been handed
// out.
void tst_ServerWire::weixinSignInEndToEnd()
{
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        QSKIP("zbarimg is not installed (scripts/install-deps.sh test)");
    // The -A option sets the User-Agent; the confirm page must later show this text.
    const QJsonObject qr = post(QStringLiteral("/v8/account/weixin/mp/qrcode"), "e_id=" + kInstallation,
                                {QStringLiteral("-A"), QStringLiteral("1234/Product Name")})
                               .json();
    QCOMPARE(qr.value(QLatin1String("error")).toInt(-1), 0);
    const QString key = qr.value(QLatin1String("key")).toString();
    const QString link = qr.value(QLatin1String("link")).toString();
    // curl reached the server by its listening address and named that in the Host header, so the
    // link begins with the same origin.
    QVERIFY(link.startsWith(m_server->origin + QLatin1Char('/')));

    // get() puts the origin in front of its argument, so it is taken off the link first.
    const CurlResult image = get(link.mid(m_server->origin.size()));
    QCOMPARE(image.status, 200);
    QVERIFY(image.body.startsWith("\x89PNG"));
    const QString imageFile = m_work.filePath(QStringLiteral("qr.png"));
    QFile file(imageFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(image.body);
    // Closing writes out what is still buffered, so that zbarimg finds the whole image.
    file.close();
    QProcess zbar;
    // With --raw zbarimg prints the content alone, without the name of the symbol type.
    zbar.start(QStringLiteral("zbarimg"),
               {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"), imageFile});
    QVERIFY(zbar.waitForFinished(30000));
    // The image holds the address of the confirm page, not the link to the image itself.
    const QString confirmUrl = m_server->origin + QStringLiteral("/weixin/confirm?key=") + key;
    QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), confirmUrl);

    const CurlResult page = get(confirmUrl.mid(m_server->origin.size()));
    QCOMPARE(page.status, 200);
    QVERIFY(QString::fromUtf8(page.body).contains(QStringLiteral("1234/Product Name")));

    // Key and installation id stay the same for all three polls; just the state of the key on the
    // server changes.
    const QByteArray poll = "e_id=" + kInstallation + "&key=" + key.toLatin1();
    QCOMPARE(post(QStringLiteral("/v8/account/weixin/mp/login"), poll).error(), 4003);
    const QJsonObject confirmed =
        post(QStringLiteral("/dev/weixin/confirm"),
             "key=" + key.toLatin1() + "&phone_country_code=86&phone_number=13900000002&name=" +
                 encoded(QStringLiteral("微信 Wei")))
            .json();
    QCOMPARE(confirmed.value(QLatin1String("error")).toInt(-1), 0);

    const QJsonObject session = post(QStringLiteral("/v8/account/weixin/mp/login"), poll).json();
    QCOMPARE(session.value(QLatin1String("error")).toInt(-1), 0);
    // The session that the polling client gets belongs to the account that was confirmed.
    QCOMPARE(session.value(QLatin1String("t_id")), confirmed.value(QLatin1String("t_id")));
    QVERIFY(!session.value(QLatin1String("token")).toString().isEmpty());
    QVERIFY(session.contains(QLatin1String("expire")));
    QCOMPARE(post(QStringLiteral("/v8/account/weixin/mp/login"), poll).error(), 4004);

    const QJsonObject profile = profileOf(session);
    QCOMPARE(profile.value(QLatin1String("phone_number")).toString(), QStringLiteral("13900000002"));
    const QJsonArray links = profile.value(QLatin1String("3rdparty")).toArray();
    QCOMPARE(links.size(), 1);
    QCOMPARE(links.first().toObject().value(QLatin1String("platform")).toString(), QStringLiteral("weixin"));
    QCOMPARE(links.first().toObject().value(QLatin1String("name")).toString(), QStringLiteral("微信 Wei"));
}

// The link names the host the client reached the server by: a Windows client that checks the
// certificate by DNS name only reaches it as "localhost", never by the address it listens on.
void tst_ServerWire::qrLinkNamesTheHostTheClientUsed()
{
    const QString port = QString::number(QUrl(m_server->origin).port());
    const QString asLocalhost = QStringLiteral("https://localhost:") + port;
    // Each header replaces the one curl would send; "Host:" with nothing after it sends none. The
    // requests still go to the listening address, so the "localhost" in the link cannot come from
    // the connection.
    const struct
    {
        QString header;
        QString origin;
    } cases[] = {
        {QStringLiteral("Host: localhost:") + port, asLocalhost},
        {QStringLiteral("Host: evil.test/x?"), asLocalhost}, // not a host: the default
        {QStringLiteral("Host:"), asLocalhost},              // none sent: the default
    };
    for (const auto& c : cases) {
        const QJsonObject qr = post(QStringLiteral("/v7/account/weixin/mp/qrcode"), "e_id=" + kInstallation,
                                    {QStringLiteral("-H"), c.header})
                                   .json();
        QCOMPARE(qr.value(QLatin1String("error")).toInt(-1), 0);
        // The path in the link keeps the version of the request: a v7 request gets a v7 link.
        QCOMPARE(qr.value(QLatin1String("link")).toString(),
                 c.origin + QStringLiteral("/v7/weixin/qrcode.png?key=") +
                     qr.value(QLatin1String("key")).toString());
    }
}

// What a host's privacy and licence links open: HTML over HTTPS, under the same no-script policy
// as the confirm page.
void tst_ServerWire::legalPagesAsTheBrowserGetsThem()
{
    for (const QString& path : {QStringLiteral("/privacy"), QStringLiteral("/license")}) {
        const QString headersFile = m_work.filePath(QStringLiteral("headers"));
        // The -D option writes the reply's headers to a file, which the second page overwrites.
        const CurlResult page = curl(*m_server, {QStringLiteral("-D"), headersFile}, path);
        QCOMPARE(page.exitCode, 0);
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.startsWith("<!DOCTYPE html>"));
        // Header names may come in any letter case, so everything is compared in lower case.
        const QString headers = QString::fromLatin1(TestEnvironment::readFile(headersFile)).toLower();
        QVERIFY2(headers.contains(QLatin1String("content-type: text/html; charset=utf-8")),
                 qPrintable(headers));
        QVERIFY2(headers.contains(QLatin1String("content-security-policy: default-src 'none'")),
                 qPrintable(headers));
    }
}

void tst_ServerWire::dropPercentRefusesLibraryRequests()
{
    QTemporaryDir data;
    ServerProcess flaky;
    // At 100 percent chance plays no part, and the one request below is certain to be refused.
    QVERIFY(flaky.start(data.path(), {QStringLiteral("--drop-percent"), QStringLiteral("100")}));
    const QByteArray body = "e_id=" + kInstallation;
    const CurlResult dropped =
        curl(flaky, QStringList(), QStringLiteral("/v7/account/weixin/mp/qrcode"), &body);
    // curl counts an HTTP error status as a completed transfer, so 503 comes with exit code 0. A
    // dropped connection would give another code.
    QCOMPARE(dropped.exitCode, 0);
    QCOMPARE(dropped.status, 503);
    // Development endpoints keep answering, so scripts can still drive the server.
    const CurlResult devSms =
        curl(flaky, QStringList(), QStringLiteral("/dev/sms?phone_country_code=86&phone_number=13800138000"));
    QCOMPARE(devSms.status, 200);
    // The number is valid, but this server has a new data folder and no code was sent to it here.
    QCOMPARE(devSms.error(), 2002);
    QVERIFY(flaky.stop());
}

void tst_ServerWire::startUpLinesTellTheConfirmMode()
{
    // Other tests take their number of clients from this line, so it has to be present and
    // numeric.
    QVERIFY(m_server->lines.value(QStringLiteral("workers")).toInt() >= 16);
    QVERIFY2(m_server->lines.value(QStringLiteral("confirm-page")).startsWith(QLatin1String("any-number ")),
             qPrintable(m_server->lines.value(QStringLiteral("confirm-page"))));

    // Listening on every interface: the page asks for the number's code, also from loopback.
    QTemporaryDir data;
    ServerProcess open;
    QVERIFY(open.start(data.path(), {QStringLiteral("--address"), QStringLiteral("0.0.0.0")}));
    QVERIFY2(open.lines.value(QStringLiteral("confirm-page")).startsWith(QLatin1String("sms-code ")),
             qPrintable(open.lines.value(QStringLiteral("confirm-page"))));
    const QByteArray body = "e_id=" + kInstallation;
    const QString key = curl(open, QStringList(), QStringLiteral("/v7/account/weixin/mp/qrcode"), &body)
                            .json()
                            .value(QLatin1String("key"))
                            .toString();
    QVERIFY(!key.isEmpty());
    const QString page =
        QString::fromUtf8(curl(open, QStringList(), QStringLiteral("/weixin/confirm?key=") + key).body);
    // The page for the open server offers to send a code and has no list of suggestions to pick
    // from.
    QVERIFY2(page.contains(QStringLiteral("Send a code")), qPrintable(page));
    QVERIFY(!page.contains(QStringLiteral("<datalist")));
    // The loopback page's form confirms nothing here: it only asks for the code.
    const QByteArray confirm =
        "key=" + key.toLatin1() + "&phone_country_code=86&phone_number=13800138000&name=Mallory";
    const CurlResult asked = curl(open, QStringList(), QStringLiteral("/weixin/confirm"), &confirm);
    QCOMPARE(asked.status, 200);
    QVERIFY(QString::fromUtf8(asked.body).contains(QStringLiteral("name=\"authcode\"")));
    const QByteArray poll = "e_id=" + kInstallation + "&key=" + key.toLatin1();
    // Still 4003, the answer for a key nobody has confirmed, although the form was accepted with
    // status 200.
    QCOMPARE(curl(open, QStringList(), QStringLiteral("/v7/account/weixin/mp/login"), &poll).error(), 4003);
    QVERIFY(open.stop());
}

void tst_ServerWire::slowClientsLeaveWorkersFree_data()
{
    // What each slow client sends at once (after its TLS handshake, when encrypted), then what it
    // sends one byte at a time.
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QByteArray>("atOnce");
    QTest::addColumn<QByteArray>("trickle");
    // The explicit length keeps the NUL bytes within the text; there are 11 bytes in all.
    QTest::newRow("TLS hello byte by byte")
        << false << QByteArray() << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    // The blank line that would end the head is missing, so the request stays incomplete however
    // long it goes on.
    QTest::newRow("request head byte by byte")
        << true << QByteArray() << QByteArray("POST /v7/account/profile HTTP/1.1\r\nHost: x\r\n");
    // The head is complete and arrives at once. At one byte a second the 4096 announced bytes
    // would take more than an hour.
    QTest::newRow("request body byte by byte")
        << true
        << QByteArray("POST /v7/account/profile HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4096\r\n\r\n")
        << QByteArray("e_id=" + kInstallation + '&');
}

// Opens more slow connections than the server has workers and checks that a normal request is
// still answered quickly. It then checks that the server closes the slow ones by its deadlines.
void tst_ServerWire::slowClientsLeaveWorkersFree()
{
    QFETCH(bool, encrypted);
    QFETCH(QByteArray, atOnce);
    QFETCH(QByteArray, trickle);
    const int deadlineMs = 2000;
    QTemporaryDir data;
    ServerProcess server;
    QVERIFY(server.start(data.path(), {QStringLiteral("--head-deadline-ms"), QString::number(deadlineMs)}));
    const int workers = server.lines.value(QStringLiteral("workers")).toInt();
    QVERIFY(workers > 0);
    const QUrl origin(server.origin);
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(server.caFile);
    QVERIFY(!ca.isEmpty());

    // More slow clients than workers, all from loopback like the normal client below. Each one the
    // server closes comes back at once, as an attacker's would.
    bool attacking = true;
    int connected = 0;
    auto open = [&](QSslSocket* socket) {
        if (encrypted)
            socket->connectToHostEncrypted(origin.host(), quint16(origin.port()));
        else
            socket->connectToHost(origin.host(), quint16(origin.port()));
    };
    // After what its sockets' signals use, so that it goes first.
    std::vector<std::unique_ptr<QSslSocket>> slow;
    for (int i = 0; i < workers + 4; ++i) {
        auto socket = std::make_unique<QSslSocket>();
        QSslSocket* raw = socket.get();
        QSslConfiguration configuration = raw->sslConfiguration();
        // Without the server's CA the TLS handshake would fail and the encrypted rows would have
        // no slow clients.
        configuration.setCaCertificates(ca);
        raw->setSslConfiguration(configuration);
        // Counts a client when it is ready to send: after the handshake in the encrypted rows,
        // after the plain connection otherwise. Reconnections count too, so the number can exceed
        // that of the sockets.
        connect(raw, encrypted ? &QSslSocket::encrypted : &QSslSocket::connected, this,
                [&connected, raw, atOnce] {
                    ++connected;
                    raw->write(atOnce);
                });
        connect(raw, &QSslSocket::disconnected, this, [&, raw] {
            // The delay of 0 lets the socket finish its disconnect before it connects again. With
            // the socket as context, the call is dropped if the socket has been destroyed
            // meanwhile.
            if (attacking)
                QTimer::singleShot(0, raw, [&, raw] { open(raw); });
        });
        open(raw);
        slow.push_back(std::move(socket));
    }
    int sent = 0;
    auto sendNextByte = [&] {
        for (const auto& socket : slow) {
            // Sockets that are between two connections or still in the handshake miss this byte.
            // The text starts over at its end: with 11 bytes, the twelfth call sends the first
            // byte again.
            if (socket->state() == QAbstractSocket::ConnectedState && (!encrypted || socket->isEncrypted()))
                socket->write(trickle.mid(sent % trickle.size(), 1));
        }
        ++sent;
    };
    // One byte a second keeps each wait for bytes short of the server's read timeout.
    QTimer drip;
    connect(&drip, &QTimer::timeout, this, sendNextByte);
    drip.start(1000);
    QTRY_VERIFY(connected >= workers);
    // Does not wait for the timer, so the slow clients have begun to send when the normal request
    // starts.
    sendNextByte();

    const QByteArray body = "e_id=" + kInstallation;
    const CurlResult normal =
        curl(server, QStringList(), QStringLiteral("/v7/account/weixin/mp/qrcode"), &body);
    QCOMPARE(normal.exitCode, 0);
    QCOMPARE(normal.error(), 0);
    // The limit is half the head deadline of 2 seconds. A request that had to wait until the
    // deadline freed a worker would take longer than this.
    QVERIFY2(normal.seconds < 1.0, qPrintable(QString::number(normal.seconds)));

    // None of them gets past the deadline: a body has three times as long as a head.
    attacking = false;
    // The allowance depends on the row: 2000 + 5000 = 7000 ms for the hello and the head, 3 * 2000
    // + 5000 = 11000 ms for the body.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::none_of(slow.begin(), slow.end(),
                     [](const auto& socket) { return socket->state() == QAbstractSocket::ConnectedState; }),
        (atOnce.isEmpty() ? 1 : 3) * deadlineMs + 5000);
    drip.stop();
    QVERIFY(server.output().contains("127.0.0.1 - - closed: "));
    QVERIFY(server.stop());
}

void tst_ServerWire::burstOfHonestClientsIsServed()
{
    // Twice as many clients as workers at once: the quick ones wait their turn, none is closed.
    const int workers = m_server->lines.value(QStringLiteral("workers")).toInt();
    const QUrl origin(m_server->origin);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(m_server->caFile));
    const QByteArray body = "e_id=" + kInstallation;
    // Written by hand because the clients are bare sockets. "Connection: close" makes the server
    // hang up after its answer, which is the sign the wait below looks for.
    const QByteArray request = "POST /v7/account/weixin/mp/qrcode HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::vector<std::unique_ptr<QSslSocket>> clients;
    for (int i = 0; i < 2 * workers; ++i) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(configuration);
        QSslSocket* raw = socket.get();
        connect(raw, &QSslSocket::encrypted, this, [raw, request] { raw->write(request); });
        socket->connectToHostEncrypted(origin.host(), quint16(origin.port()));
        clients.push_back(std::move(socket));
    }
    // A socket leaves the unconnected state as soon as it is told to connect, so this does not
    // hold before the clients have started.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(clients.begin(), clients.end(),
                    [](const auto& socket) { return socket->state() == QAbstractSocket::UnconnectedState; }),
        30000);
    for (const auto& socket : clients) {
        // What arrived before the disconnect can still be read from the socket's buffer.
        const QByteArray answer = socket->readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(100).constData());
        // Skips the four bytes of the blank line that separates the headers from the JSON.
        const QJsonObject reply =
            QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
        QCOMPARE(reply.value(QLatin1String("error")).toInt(-1), 0);
    }
}

void tst_ServerWire::tricklingBodyIsCutOff_data()
{
    // The server's options, and the reason it logs when it closes the connection.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reason");
    // The default rate applies here, and curl's 20 bytes a second are far below it.
    QTest::newRow("below the minimum rate")
        << QStringList() << QByteArray("closed: request body slower than 1024 bytes a second");
    // A rate of 0 turns that rule off and leaves the body deadline: three times the head deadline
    // of 300 ms gives the 900 ms in the message.
    QTest::newRow("no minimum rate: the body deadline")
        << QStringList{QStringLiteral("--body-min-rate"), QStringLiteral("0")}
        << QByteArray("closed: no whole request body within 900 ms");
}

void tst_ServerWire::tricklingBodyIsCutOff()
{
    // A body at 20 bytes a second would take 10 s: once it has had the head deadline it must keep
    // up the minimum rate, and it never gets more than three times the head deadline.
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reason);
    QTemporaryDir data;
    ServerProcess server;
    QVERIFY(server.start(
        data.path(), QStringList{QStringLiteral("--head-deadline-ms"), QStringLiteral("300")} + arguments));
    // 5 + 32 + 14 + 150 = 201 bytes, which is where the 10 seconds at curl's limited rate come
    // from.
    const QByteArray body = "e_id=" + kInstallation + "&t_id=1&token=" + QByteArray(150, 'a');
    const CurlResult trickled = curl(server, {QStringLiteral("--limit-rate"), QStringLiteral("20")},
                                     QStringLiteral("/v7/account/profile"), &body);
    // Closed without an answer, long before the whole body could have come.
    QVERIFY2(trickled.exitCode != 0, trickled.body.constData());
    QVERIFY(trickled.body.isEmpty());
    // Half the time the whole body would need, with ample room above the 900 ms deadline for a
    // slow machine.
    QVERIFY2(trickled.seconds < 5, qPrintable(QString::number(trickled.seconds)));
    const QByteArray output = server.output();
    QVERIFY2(output.contains("127.0.0.1 - - " + reason), output.constData());
    // The request that was cut is not logged as answered.
    QVERIFY2(!output.contains("POST /v7/account/profile"), output.constData());
    QVERIFY(server.stop());
}

void tst_ServerWire::sessionGuessingIsCutOff()
{
    // A server of its own: the loopback client it locks out would be every test's.
    QTemporaryDir data;
    ServerProcess server;
    QVERIFY(server.start(data.path()));
    const QByteArray phone = "phone_country_code=86&phone_number=13700137000";
    // The sign-in body below is this one with the code added.
    const QByteArray codeRequest = "e_id=" + kInstallation + '&' + phone;
    QCOMPARE(curl(server, QStringList(), QStringLiteral("/v7/account/authcode/phone/passless"), &codeRequest)
                 .error(),
             0);
    const QByteArray code =
        curl(server, QStringList(), QStringLiteral("/dev/sms?") + QString::fromLatin1(phone))
            .json()
            .value(QLatin1String("code"))
            .toString()
            .toLatin1();
    const QByteArray signIn = codeRequest + "&authcode=" + code;
    const QJsonObject session =
        curl(server, QStringList(), QStringLiteral("/v7/account/phone/passless"), &signIn).json();
    QCOMPARE(session.value(QLatin1String("error")).toInt(-1), 0);
    const QByteArray tid = QByteArray::number(qint64(session.value(QLatin1String("t_id")).toDouble()));
    const QByteArray token = session.value(QLatin1String("token")).toString().toLatin1();
    // Asks for the same account each time; the installation id and the token are what the calls
    // vary.
    auto profile = [&](const QByteArray& installation, const QByteArray& secret) {
        const QByteArray body = "e_id=" + installation + "&t_id=" + tid + "&token=" + secret;
        return curl(server, QStringList(), QStringLiteral("/v7/account/profile"), &body);
    };

    // The right token with another installation reads exactly as a wrong token.
    const QByteArray otherInstallation = "fedcba9876543210fedcba9876543210";
    const CurlResult wrongToken = profile(kInstallation, "guess");
    QCOMPARE(wrongToken.error(), 3001);
    // Compares the whole bodies, not just the error number, so nothing in the answer tells that
    // the token was right. This is the second failure that the server counts.
    QCOMPARE(profile(otherInstallation, token).body, wrongToken.body);

    // Guessing on, with a new installation id each time: the client is cut off after 30 failures.
    QHash<int, int> answers;
    // The loop number in hex, filled up to 32 digits, gives a different valid installation id each
    // time, so a count kept by installation would not reach the limit.
    for (int i = 0; i < 40; ++i)
        ++answers[profile(QByteArray::number(i + 1, 16).rightJustified(32, '0'),
                          "guess-" + QByteArray::number(i))
                      .error()];
    // The two failures above count towards the 30, so 28 of these 40 guesses are still answered as
    // wrong tokens. The other 40 - 28 = 12 are refused with 3004.
    QCOMPARE(answers.value(3001), 30 - 2);
    QCOMPARE(answers.value(3004), 12);
    // Now even the right session is refused from here, so no answer tells which guess was right.
    QCOMPARE(profile(kInstallation, token).error(), 3004);
    QVERIFY(server.stop());
}

void tst_ServerWire::restartKeepsAccountsAndSessions()
{
    // Read before the restart, so that a CA file written anew by the second run would show as a
    // difference.
    const QByteArray ca = TestEnvironment::readFile(m_server->caFile);
    QVERIFY(m_server->stop());
    // Takes a new object because start() stops reading once origin is set, and the old object
    // still has the address of the first run. The new server may get another port.
    m_server = std::make_unique<ServerProcess>();
    QVERIFY(m_server->start(m_dataFolder));
    // Hosts keep trusting the CA they were given.
    QCOMPARE(TestEnvironment::readFile(m_server->caFile), ca);
    // The session from initTestCase is used again without signing in, so account, profile and
    // session must all have been kept in the data folder.
    QCOMPARE(profileOf(m_session), m_baseline);
}

QTEST_MAIN(tst_ServerWire)
#include "tst_serverwire.moc"
