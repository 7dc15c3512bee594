/*
 * Checks the HTTPS test server from the outside, using a bare libcurl client that follows no
 * redirects and hides no error status. Each network test starts its own server, gives paths their
 * answers, calls fetch() and compares the raw reply with what the server recorded. Where an answer
 * is held back, the client runs on a second thread so that the test thread can steer the server
 * meanwhile; that thread is joined before its Reply is read. The form decoder is tested directly,
 * without a connection.
 */
#include "testenvironment.h"
#include "testhttpsserver.h"

#include <QFile>
#include <QScopedPointer>
#include <QtTest>

#include <curl/curl.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

using Response = TestHttpsServer::Response;
using Form = QList<QPair<QString, QString>>;

namespace {

// What one fetch() brought back. An HTTP error such as 404 still leaves result at CURLE_OK,
// because result speaks only of the transfer; status stays 0 when no answer came.
struct Reply
{
    long status = 0;
    QByteArray body;
    QByteArray headers; // raw header block
    CURLcode result = CURLE_FAILED_INIT;
};

// Serves as both body and header callback. libcurl may deliver a reply in several pieces, so each
// is appended; returning a count other than size * count would make it abort the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* target)
{
    static_cast<QByteArray*>(target)->append(data, int(size * count));
    return size * count;
}

// A plain client that shows the raw answer: no redirects followed, status and headers kept.
Reply fetch(const QString& url, const QByteArray& postData = QByteArray())
{
    Reply reply;
    CURL* c = curl_easy_init();
    // libcurl copies string options, so the temporary byte arrays here and in the next call may
    // die with their statements.
    curl_easy_setopt(c, CURLOPT_URL, url.toUtf8().constData());
    curl_easy_setopt(c, CURLOPT_CAINFO, QFile::encodeName(TestHttpsServer::caBundlePath()).constData());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendTo);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &appendTo);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
    // Turns a server that never answers into a failed result instead of a hanging test.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    if (!postData.isEmpty()) {
        // This option also switches the request from GET to POST. Unlike the URL, the data is not
        // copied: postData has to outlive curl_easy_perform, which the caller's argument does.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postData.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(postData.size()));
    }
    reply.result = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(c);
    return reply;
}

// Compares whole lines, ignoring case in name and value alike. trimmed() drops the CR left by
// splitting at LF. A line with anything extra, such as a charset after the type, does not match.
bool hasHeaderLine(const QByteArray& headers, const QByteArray& line)
{
    const QList<QByteArray> lines = headers.split('\n');
    for (const QByteArray& l : lines) {
        if (l.trimmed().toLower() == line.toLower())
            return true;
    }
    return false;
}

Response answer(int status, const QByteArray& body)
{
    Response r;
    r.status = status;
    r.body = body;
    return r;
}

} // namespace

class tst_TestHttpsServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void unknownPathAnswers404AndIsRecorded();
    void responseCarriesStatusHeadersAndType();
    void queuedResponsesAnswerInOrderThenRepeat();
    void handlerSeesRequestAndMayCallServer();
    void releaseStallsAnswersStalledRequests();
    void repliesSentCountsWrittenAnswers();
    void stopWakesWaitingRequests_data();
    void stopWakesWaitingRequests();
    void decodeForm_data();
    void decodeForm();

private:
    QScopedPointer<TestEnvironment> m_env;
};

void tst_TestHttpsServer::initTestCase()
{
    m_env.reset(new TestEnvironment);
    // Global set-up belongs here, while no client thread is running; later tests call fetch() from
    // threads of their own.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void tst_TestHttpsServer::unknownPathAnswers404AndIsRecorded()
{
    TestHttpsServer server;
    QVERIFY(server.start());
    server.setResponse("/known", answer(200, "{}"));
    const Reply r = fetch(server.url("/unknown?x=1"), "a=1");
    QCOMPARE(r.result, CURLE_OK);
    QCOMPARE(r.status, 404L);
    QCOMPARE(r.body, QByteArray("{\"error\":404}"));
    QVERIFY(hasHeaderLine(r.headers, "Content-Type: application/json"));
    // Requests are counted by path without the query, while target below keeps "?x=1".
    QCOMPARE(server.requestCount("/unknown"), 1);
    const TestHttpsServer::Request seen = server.requests().constFirst();
    QCOMPARE(seen.method, QByteArray("POST"));
    QCOMPARE(seen.target, QByteArray("/unknown?x=1"));
    QCOMPARE(seen.formValue("a"), QStringLiteral("1"));
}

void tst_TestHttpsServer::responseCarriesStatusHeadersAndType()
{
    TestHttpsServer server;
    QVERIFY(server.start());
    Response page = answer(201, "<p>made</p>");
    page.contentType = "text/html";
    page.headers = {{"X-Tumo-Test", "yes"}};
    server.setResponse("/page", page);
    Response moved;
    // Setting the target alone is enough to get a 302. Nothing needs to listen at this address, as
    // fetch() does not follow it.
    moved.redirectTo = "https://127.0.0.1:1/elsewhere";
    server.setResponse("/moved", moved);

    const Reply r = fetch(server.url("/page"));
    QCOMPARE(r.status, 201L);
    QCOMPARE(r.body, QByteArray("<p>made</p>"));
    QVERIFY(hasHeaderLine(r.headers, "Content-Type: text/html"));
    QVERIFY(hasHeaderLine(r.headers, "X-Tumo-Test: yes"));

    const Reply m = fetch(server.url("/moved"));
    QCOMPARE(m.status, 302L);
    QVERIFY(hasHeaderLine(m.headers, "Location: https://127.0.0.1:1/elsewhere"));
}

void tst_TestHttpsServer::queuedResponsesAnswerInOrderThenRepeat()
{
    TestHttpsServer server;
    QVERIFY(server.start());
    server.queueResponses("/poll", {answer(200, "first"), answer(500, "second")});
    QCOMPARE(fetch(server.url("/poll")).body, QByteArray("first"));
    QCOMPARE(fetch(server.url("/poll")).body, QByteArray("second"));
    const Reply third = fetch(server.url("/poll"));
    QCOMPARE(third.body, QByteArray("second"));
    QCOMPARE(third.status, 500L);
    QCOMPARE(server.requestCount("/poll"), 3);
}

void tst_TestHttpsServer::handlerSeesRequestAndMayCallServer()
{
    TestHttpsServer server;
    QVERIFY(server.start());
    server.setHandler("/v7/echo", [&server](const TestHttpsServer::Request& r) {
        // The request is recorded before the handler runs, and the server is not locked meanwhile.
        const int count = server.requestCount("/v7/echo");
        return answer(200, r.formValue("name").toUtf8() + ' ' + QByteArray::number(count));
    });
    // The bytes E4 B8 AD are one UTF-8 character and "+" is a space, so name decodes to "中 1"; the
    // handler then adds a space and the request count, 1.
    const Reply r = fetch(server.url("/v7/echo"), "name=%E4%B8%AD+1");
    QCOMPARE(r.status, 200L);
    QCOMPARE(QString::fromUtf8(r.body), QString::fromUtf8("中 1 1"));
}

void tst_TestHttpsServer::releaseStallsAnswersStalledRequests()
{
    TestHttpsServer server;
    QVERIFY(server.start());
    Response stalled = answer(200, "late");
    stalled.stall = true;
    server.setResponse("/stall", stalled);

    Reply r;
    std::thread client([&] { r = fetch(server.url("/stall")); });
    // Kept for later instead of verified here: a failing QVERIFY returns at once, and destroying a
    // thread that is not joined ends the process.
    const bool arrived = server.waitForRequests("/stall", 1);
    server.releaseStalls();
    client.join();
    QVERIFY(arrived);
    QCOMPARE(r.status, 200L);
    QCOMPARE(r.body, QByteArray("late"));
}

void tst_TestHttpsServer::repliesSentCountsWrittenAnswers()
{
    TestHttpsServer server;
    QVERIFY(server.start());
    Response trickle = answer(200, "slow");
    // Four bytes at 100 ms each keep the reply unfinished long enough for the count of 0 to be
    // seen after the request has arrived.
    trickle.trickleMs = 100;
    server.setResponse("/trickle", trickle);
    server.setResponse("/ok", answer(200, "ok"));
    QCOMPARE(fetch(server.url("/ok")).status, 200L);
    // The client can have the whole reply before the server counts it, so the count is awaited
    // before clearRequests() wipes it.
    QVERIFY(server.waitForRepliesSent("/ok", 1));

    // Sent once its last byte is out, not when the request arrives.
    server.clearRequests();
    QCOMPARE(server.repliesSent("/ok"), 0);
    Reply r;
    std::thread client([&] { r = fetch(server.url("/trickle")); });
    QVERIFY(server.waitForRequests("/trickle", 1));
    QCOMPARE(server.repliesSent("/trickle"), 0);
    QVERIFY(server.waitForRepliesSent("/trickle", 1));
    client.join();
    QCOMPARE(r.body, QByteArray("slow"));
    QCOMPARE(server.repliesSent("/trickle"), 1);
    QCOMPARE(server.repliesSent("/ok"), 0);
}

void tst_TestHttpsServer::stopWakesWaitingRequests_data()
{
    QTest::addColumn<bool>("stall");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("stall") << true << 0;
    // Ten minutes, far beyond both the 30 s limit in fetch() and the 10 s wait for the stop: the
    // row passes only if stopping cuts the delay short.
    QTest::newRow("long delay") << false << 600000;
}

void tst_TestHttpsServer::stopWakesWaitingRequests()
{
    QFETCH(bool, stall);
    QFETCH(int, delayMs);
    auto server = std::make_unique<TestHttpsServer>();
    QVERIFY(server->start());
    Response waiting = answer(200, "x");
    waiting.stall = stall;
    waiting.delayMs = delayMs;
    server->setResponse("/wait", waiting);
    Reply r;
    // The URL is copied on the test thread, so the client never touches the server pointer that is
    // reset while it waits.
    std::thread client([&r, url = server->url("/wait")] { r = fetch(url); });
    QVERIFY(server->waitForRequests("/wait", 1));

    auto stopped = std::async(std::launch::async, [&server] { server.reset(); });
    if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        qFatal("the server did not stop: a waiting handler was not woken");
    client.join();
    QCOMPARE(r.result, CURLE_OK);
    // A woken request gets a complete 503 reply, neither the configured 200 nor a cut connection.
    QCOMPARE(r.status, 503L);
}

void tst_TestHttpsServer::decodeForm_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Form>("fields");

    QTest::newRow("empty") << QByteArray() << Form();
    QTest::newRow("wire order and repeats")
        << QByteArray("b=2&a=1&b=3") << Form{{"b", "2"}, {"a", "1"}, {"b", "3"}};
    // "+" has to become a space before the percent escapes are decoded; the other way round, the
    // plus from %2B would be lost too.
    QTest::newRow("plus and percent") << QByteArray("n=a+b%2Bc%20d") << Form{{"n", "a b+c d"}};
    QTest::newRow("UTF-8") << QByteArray("%E5%90%8D=%E5%80%BC")
                           << Form{{QString::fromUtf8("名"), QString::fromUtf8("值")}};
    QTest::newRow("first = splits") << QByteArray("k=v=w") << Form{{"k", "v=w"}};
    // A name without "=" is kept, with an empty value. The comparison does not tell a null QString
    // from an empty one.
    QTest::newRow("no value") << QByteArray("flag&e=") << Form{{"flag", ""}, {"e", ""}};
    QTest::newRow("empty pieces skipped") << QByteArray("&a=1&&") << Form{{"a", "1"}};
}

void tst_TestHttpsServer::decodeForm()
{
    QFETCH(QByteArray, body);
    QFETCH(Form, fields);
    QCOMPARE(TestHttpsServer::decodeForm(body), fields);
}

QTEST_MAIN(tst_TestHttpsServer)
#include "tst_testhttpsserver.moc"
