/*
 * Times one profile request made through TumoUser, bare libcurl and QNetworkAccessManager, then
 * repeats part of the comparison under different certificate bundles. Both functions build their
 * clients first, wrap each way of making the request in a Method closure, let measureInterleaved
 * fill in the timings and then print the table. The closures capture locals by reference and run
 * only inside measureInterleaved, so those locals must stay alive until it returns. Blocks of
 * different rows alternate, so a closure that switches the store path, TUMO_CA_BUNDLE or the
 * served reply puts it back before it returns.
 */
#include "bench.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <memory>

namespace Bench {

namespace {

// Row labels that are also lookup keys: medianOf compares the whole string and returns 0 without a
// match, so a row and the closing summary must use the same constant.
const QString kUnchanged = QStringLiteral("TumoUser `reLoadUserInfo` → callback 6, reply unchanged");
const QString kChanged = QStringLiteral("the same, every reply changed");
const QString kCurlShared =
    QStringLiteral("bare libcurl, fresh easy handle on a new thread, TLS sessions shared, no CA folder");
const QString kCurlKept = QStringLiteral("bare libcurl, one easy handle kept, connection reused");
const QString kQnamKept = QStringLiteral("QNetworkAccessManager, connection kept alive");

} // namespace

// The library against bare libcurl and QNetworkAccessManager, all with the test CA as the bundle.
void requestLatency(Run& run)
{
    BenchUser bench;
    const QByteArray body = bench.form();
    const QByteArray url = run.server.url(kProfilePath).toUtf8();
    const QByteArray caFile = QFile::encodeName(TestHttpsServer::caBundlePath());

    // Lives outside the closures because the manager owns the open connections; one made per call
    // would start with a new handshake each time.
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(QString::fromUtf8(url))};
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list instead of adding to it, so this client trusts the same bundle
    // that the libcurl rows receive as caFile.
    ssl.setCaCertificates(QSslCertificate::fromPath(TestHttpsServer::caBundlePath()));
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(ssl);

    // Its own store, so that the rows with the unchanged reply keep theirs unchanged.
    const QString changedStore = QDir::homePath() + QStringLiteral("/changed-replies/store.ini");
    // The path is set on the class, not on one user, so it has to be switched around the
    // construction here and again around each request in the closures below.
    TumoUser::setLInfoSavePath(changedStore);
    BenchUser changed;
    TumoUser::setLInfoSavePath(QString());
    // Shared by both changed-reply rows and raised before each use, so no nickname repeats. In the
    // warm-up the first of them takes 1 to 3 ("Wei-1" to "Wei-3") and the memory-store row, if
    // present, 4 to 6. Zero is kept for the unchanged reply.
    int variant = 0;
    CurlShare share;
    // The handle is created in the first once(), so a warm-up request pays for the handshake and
    // the timed ones can reuse the connection.
    KeptCurl kept(url, caFile);

    // The same requests with the local store on a memory file system: what the store's writes cost.
    QTemporaryDir memoryFolder(QStringLiteral("/dev/shm/tumobench-XXXXXX"));
    const QString memoryStore = memoryFolder.path() + QStringLiteral("/store.ini");
    const QString memoryChangedStore = memoryFolder.path() + QStringLiteral("/changed.ini");
    // Declared after memoryFolder so that the users are destroyed before its destructor removes
    // the folder with their stores. Both stay null when the folder could not be made, which drops
    // their rows.
    std::unique_ptr<BenchUser> memory;
    std::unique_ptr<BenchUser> memoryChanged;
    if (memoryFolder.isValid()) {
        TumoUser::setLInfoSavePath(memoryStore);
        memory = std::make_unique<BenchUser>();
        TumoUser::setLInfoSavePath(memoryChangedStore);
        memoryChanged = std::make_unique<BenchUser>();
        TumoUser::setLInfoSavePath(QString());
    }

    // The rows in the order of the table, which is also the order of the interleaved blocks.
    QVector<Method> methods = {
        {kUnchanged, [&] { return libraryProfile(bench.user, bench.host); }},
        {kChanged,
         [&] {
             // The timer starts inside libraryProfile, so preparing the reply and switching the
             // path stay out of the latency. They do fall within the block's CPU measurement.
             run.server.setResponse(kProfilePath, json(profileReply(++variant)));
             TumoUser::setLInfoSavePath(changedStore);
             const Outcome o = libraryProfile(changed.user, changed.host);
             TumoUser::setLInfoSavePath(QString());
             run.server.setResponse(kProfilePath, json(profileReply()));
             return o;
         }},
    };
    if (memory) {
        methods << Method(QStringLiteral("the same, reply unchanged, local store on a memory file system"),
                          [&] {
                              TumoUser::setLInfoSavePath(memoryStore);
                              const Outcome o = libraryProfile(memory->user, memory->host);
                              TumoUser::setLInfoSavePath(QString());
                              return o;
                          })
                << Method(
                       QStringLiteral("the same, every reply changed, local store on a memory file system"),
                       [&] {
                           run.server.setResponse(kProfilePath, json(profileReply(++variant)));
                           TumoUser::setLInfoSavePath(memoryChangedStore);
                           const Outcome o = libraryProfile(memoryChanged->user, memoryChanged->host);
                           TumoUser::setLInfoSavePath(QString());
                           run.server.setResponse(kProfilePath, json(profileReply()));
                           return o;
                       });
    }
    // The first three libcurl rows build on each other: a fresh handle, then the cost of starting
    // and joining a thread, which onNewThread includes in its time, then shared sessions.
    methods << Method(QStringLiteral("bare libcurl, fresh easy handle"),
                      [&] { return curlProfile(url, body, caFile); })
            << Method(QStringLiteral("bare libcurl, fresh easy handle on a new thread"),
                      [&] { return onNewThread([&] { return curlProfile(url, body, caFile); }); })
            << Method(kCurlShared,
                      [&] {
                          // Passing a share also makes curlProfile clear the CA folder option, so
                          // this row differs from the one before in two ways.
                          return onNewThread([&] { return curlProfile(url, body, caFile, share.handle()); });
                      })
            << Method(kCurlKept, [&] { return kept.once(body); })
            << Method(kQnamKept, [&] { return qnamProfile(manager, request, body, false); })
            << Method(QStringLiteral("QNetworkAccessManager, `Connection: close`"),
                      [&] { return qnamProfile(manager, request, body, true); });
    // The floor of a changed reply on this disk: the durable replace alone, beside the store.
    const QString replaceFolder = QDir::homePath() + QStringLiteral("/durable-replace");
    // durableReplace creates files but no folders; without this its open would fail and each call
    // would count as failed.
    QDir().mkpath(replaceFolder);
    const QByteArray storeSized(3 * 1024, 'x');
    methods << Method(QStringLiteral("no request: a 3 kB file written, `fdatasync`, renamed over the last, "
                                     "folder `fsync` (the disk's durable replace)"),
                      [&] { return durableReplace(replaceFolder, storeSized, true); })
            << Method(QStringLiteral("no request: the same without the folder `fsync`"),
                      [&] { return durableReplace(replaceFolder, storeSized, false); });
    // With 5 rounds of 40 requests each row collects 200 latencies. Alternating the blocks spreads
    // a slow drift of the machine over all rows.
    measureInterleaved(run, methods);
    printMethods(run, QStringLiteral("### 1. One profile request on loopback HTTPS"), methods);

    const double unchanged = medianOf(methods, kUnchanged);
    const double changedMs = medianOf(methods, kChanged);
    // Each ratio is the library's median over the baseline's, so above 1 means the library is
    // slower: 3 ms against 1.5 ms prints 2.00×.
    print(
        QStringLiteral("\nReply unchanged against bare libcurl with TLS sessions shared on a new thread %1, "
                       "against bare libcurl on a kept connection %2, against QNetworkAccessManager with "
                       "its connection kept alive %3. Every reply changed: %4 against the shared-session "
                       "baseline, %5 ms more than an unchanged reply.\n")
            .arg(ratio(unchanged, medianOf(methods, kCurlShared)),
                 ratio(unchanged, medianOf(methods, kCurlKept)),
                 ratio(unchanged, medianOf(methods, kQnamKept)),
                 ratio(changedMs, medianOf(methods, kCurlShared)), ms(changedMs - unchanged)));
}

// The library and bare libcurl under three trusts: the one-CA test bundle, the production store (no
// TUMO_CA_BUNDLE), and Debian's 144-certificate bundle configured as TUMO_CA_BUNDLE.
void trustStores(Run& run)
{
    BenchUser bench;
    const QByteArray body = bench.form();
    const QByteArray url = run.server.url(kProfilePath).toUtf8();
    const QByteArray testCa = QFile::encodeName(TestHttpsServer::caBundlePath());
    // Includes the test CA, without which the fixture's certificate would not verify against the
    // system's certificates.
    const QByteArray bigBundle = QFile::encodeName(run.production.combinedBundle());
    const bool haveBig = QFileInfo::exists(kSystemBundle);
    CurlShare share;
    KeptCurl keptBig(url, bigBundle);
    // The variable belongs to the whole process, so it is restored before the next row runs. The
    // libcurl rows need no such switch because they take their bundle as an argument.
    auto withBundle = [&](const QByteArray& bundle, const std::function<Outcome()>& f) {
        const QByteArray saved = qgetenv("TUMO_CA_BUNDLE");
        qputenv("TUMO_CA_BUNDLE", bundle);
        const Outcome o = f();
        qputenv("TUMO_CA_BUNDLE", saved);
        return o;
    };
    QVector<Method> methods = {
        {QStringLiteral("TumoUser, reply unchanged, test CA bundle (1 certificate)"),
         [&] { return withBundle(testCa, [&] { return libraryProfile(bench.user, bench.host); }); }},
        {QStringLiteral("TumoUser, reply unchanged, production trust store"),
         [&] {
             // enter() keeps the old TUMO_CA_BUNDLE in a single member, so each call needs its
             // leave() before the next enter().
             run.production.enter();
             const Outcome o = libraryProfile(bench.user, bench.host);
             run.production.leave();
             return o;
         }},
    };
    // The count in the label is taken from the combined file while the row is built, so it follows
    // the bundle installed on this machine.
    if (haveBig) {
        methods
            << Method(QStringLiteral("TumoUser, reply unchanged, TUMO_CA_BUNDLE = Debian's bundle and the "
                                     "test CA (%1 certificates)")
                          .arg(run.production.combinedCount()),
                      [&] {
                          return withBundle(bigBundle,
                                            [&] { return libraryProfile(bench.user, bench.host); });
                      })
            << Method(QStringLiteral("bare libcurl, fresh easy handle on a new thread, TLS sessions shared, "
                                     "the same bundle"),
                      [&] {
                          return onNewThread(
                              [&] { return curlProfile(url, body, bigBundle, share.handle()); });
                      })
            << Method(
                   QStringLiteral("bare libcurl, one easy handle kept, connection reused, the same bundle"),
                   [&] { return keptBig.once(body); });
    }
    measureInterleaved(run, methods);
    printMethods(run, QStringLiteral("### 2. Trust stores"), methods);
    print(QStringLiteral("\nProduction trust store: %1.").arg(ProductionTrust::how()));
    if (!haveBig)
        print(QStringLiteral("%1 is absent: the configured-bundle rows are left out.").arg(kSystemBundle));
    // The blank line ends the Markdown paragraph, so the next heading stands apart from it.
    print(QString());
}

} // namespace Bench
