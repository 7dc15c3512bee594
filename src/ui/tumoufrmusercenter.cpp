#include "tumoufrmusercenter.h"

#include "account/tumolog.h"
#include "facade/tumouser_p.h"
#include "tumouser.h"
#include "ui/themedlinks.h"

#include "ui_tumoufrmusercenter.h"

#include <QEvent>
#include <QFile>
#include <QStandardPaths>
#include <QTime>
#include <QTimer>

namespace {

const char kContext[] = "TumoUFrmUserCenter";

// Colour templates of the three themed links, in the order setClrTitleText updates them.
const char* const kRefreshLink = QT_TRANSLATE_NOOP(
    "TumoUFrmUserCenter",
    "<a href=\"about\"><span style=\" text-decoration: underline; color:#%1;\">Refresh</span></a>");
const char* const kOnlineServiceLink = QT_TRANSLATE_NOOP(
    "TumoUFrmUserCenter",
    "<a href=\"about\"><span style=\" text-decoration: underline; color:#%1;\">Online service</span></a>");
const char* const kLogOutLink = QT_TRANSLATE_NOOP(
    "TumoUFrmUserCenter",
    "<a href=\"about\"><span style=\" text-decoration: underline; color:#%1;\">Sign out</span></a>");

// How often a show waits for the profile load to end, and how long after a reload it looks again.
constexpr int kShowIntervalMs = 500;

// A developer turns the panel's trace file on by creating this folder. On Windows it is the fixed
// folder testers know; elsewhere it lives in the host's own data folder, which only its user can
// write, so nobody else can plant a link there.
QString traceFolder()
{
#ifdef Q_OS_WIN
    return QStringLiteral("d:/test_tumolog");
#else
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/test_tumolog");
#endif
}

// Trace lines carry fixed texts only, never account data. The file is shared by every panel of
// the process and only touched on the GUI thread, so it needs no lock.
void trace(const QString& text)
{
    logMessage(text);

    const QString folder = traceFolder();
    if (!QFile::exists(folder))
        return;
    static QFile file;
    if (file.fileName().isEmpty()) {
        file.setFileName(folder + QStringLiteral("/log.txt"));
        file.open(QIODevice::WriteOnly); // once per process, emptying an earlier run's file
    }
    if (!file.isOpen())
        return;
    const QString line = QStringLiteral("CurTime=[%1],[%2]")
                             .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")), text);
    file.write(line.toUtf8());
    file.write("\n", 1);
    file.flush();
}

} // namespace

TumoUFrmUserCenter::TumoUFrmUserCenter(QWidget* parent)
    : QFrame(parent), m_ui(std::make_unique<Ui::TumoUFrmUserCenter>())
{
    m_ui->setupUi(this);
    // The label's target "about" means nothing to the host: the signals carry no argument.
    connect(m_ui->lblOnlineService, &QLabel::linkActivated, this, &TumoUFrmUserCenter::sigSupport);
    connect(m_ui->lblLogOut, &QLabel::linkActivated, this, &TumoUFrmUserCenter::sigLogout);
    connect(m_ui->lblRefresh, &QLabel::linkActivated, this, &TumoUFrmUserCenter::slRefresh);
    m_ui->lblAccount->hide();
    applyLinks();
}

TumoUFrmUserCenter::~TumoUFrmUserCenter() = default;

void TumoUFrmUserCenter::setTumoUser(TumoUser* user)
{
    // A user of no known login type has nothing to show and nothing to watch.
    m_userLifetime = user ? TumoUserAccess::accountObject(*user) : nullptr;
    m_tumoUser = m_userLifetime ? user : nullptr;
    slShowUserInfo();
}

bool TumoUFrmUserCenter::hasUser()
{
    if (!m_tumoUser)
        return false;
    if (m_userLifetime)
        return true;
    logMessage(QStringLiteral("User centre: its TumoUser was destroyed; the panel stops showing it"));
    m_tumoUser = nullptr;
    return false;
}

QColor TumoUFrmUserCenter::clrTitleText() const
{
    return m_clrTitleText;
}

void TumoUFrmUserCenter::setClrTitleText(const QColor& color)
{
    m_clrTitleText = color;
    m_bClrTitleTextSet = true;
    applyLinks();
}

void TumoUFrmUserCenter::changeEvent(QEvent* event)
{
    // A translator installed or removed while the panel exists: its texts in the new language.
    if (event->type() == QEvent::LanguageChange) {
        m_ui->retranslateUi(this);
        applyLinks();
        if (m_bShown)
            showName();
    }
    QFrame::changeEvent(event);
}

void TumoUFrmUserCenter::applyLinks()
{
    // "Manage Account" is no themed link: it keeps its own colour.
    ThemedLinks links(kContext);
    links.add(m_ui->lblRefresh, kRefreshLink);
    links.add(m_ui->lblOnlineService, kOnlineServiceLink);
    links.add(m_ui->lblLogOut, kLogOutLink);
    links.apply(m_bClrTitleTextSet ? ThemedLinks::colourText(m_clrTitleText)
                                   : ThemedLinks::defaultColourText());
}

void TumoUFrmUserCenter::showName()
{
    QString name = m_userInfo.strNickname;
    if (name.isEmpty() && !m_userInfo.lst3rdParty.isEmpty())
        name = m_userInfo.lst3rdParty.first().strName;
    if (name.isEmpty())
        name = m_userInfo.strPhoneNumber;
    if (name.isEmpty())
        name = tr("user");
    m_ui->lblUserName->setText(name);
}

void TumoUFrmUserCenter::slShowUserInfo()
{
    if (!hasUser())
        return;
    if (m_tumoUser->LoadInfoResult() != Tumo::LIR_Loaded) {
        // Still loading, or failed: look again until some load succeeds.
        QTimer::singleShot(kShowIntervalMs, this, &TumoUFrmUserCenter::slShowUserInfo);
        return;
    }

    m_tumoUser->getUserInfo(m_userInfo);
    m_bShown = true;
    showName();
    m_ui->lblUserID->setText(QStringLiteral("(ID:%1)").arg(m_userInfo.nId));

    // One reload from the server after the first show. A sign-in from the kept profile means the
    // server was out of reach a moment ago: leave the reload to a later show.
    if (m_bNeedRefresh && m_tumoUser->LoginResult() != Tumo::LR_KeptProfile) {
        trace(QStringLiteral("test m_bNeedRefresh!!!"));
        m_bNeedRefresh = false;
        if (m_tumoUser->LoadInfoResult() == Tumo::LIR_Loaded) {
            m_tumoUser->reLoadUserInfo();
            QTimer::singleShot(kShowIntervalMs, this, &TumoUFrmUserCenter::slShowUserInfo);
        }
    }
    trace(QStringLiteral("test end!!!\n\n"));
}

void TumoUFrmUserCenter::slRefresh()
{
    if (!hasUser())
        return;
    // Neither overlaps a running load nor retries a failed one.
    if (m_tumoUser->LoadInfoResult() != Tumo::LIR_Loaded)
        return;
    m_tumoUser->reLoadUserInfo();
    QTimer::singleShot(kShowIntervalMs, this, &TumoUFrmUserCenter::slShowUserInfo);
}
