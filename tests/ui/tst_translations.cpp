// The library's Simplified Chinese translation, installed and removed while the widgets exist, as a
// host does it: linked against the shared library, through tumotranslation.h only.

#include "testenvironment.h"
#include "tumotranslation.h"
#include "tumoufrmlogin.h"
#include "tumoufrmusercenter.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Builds the rich text that a link label of the panel is expected to hold. The hash sign is
// already in the template, so colour is bare hex digits: link("285380", "Refresh") gives
// color:#285380 around the word Refresh. The labels are compared with it as whole strings, so the
// spaces inside the style attribute count too.
QString link(const QString& colour, const QString& words)
{
    return QStringLiteral(
               "<a href=\"about\"><span style=\" text-decoration: underline; color:#%1;\">%2</span></a>")
        .arg(colour, words);
}

template <typename T> T* part(QWidget& form, const char* name)
{
    // The embedded forms reuse some names (label_2, label_11): the first one found is the form's own.
    T* found = form.findChild<T*>(QLatin1String(name));
    // qFatal() ends the whole program. The callers use the result at once without a null check, so
    // a name that is gone stops here with that name in the message instead of crashing later.
    if (!found)
        qFatal("no %s", name);
    return found;
}

// True as soon as one character lies in U+4E00 to U+9FFF, the block of the common Chinese
// characters. "60秒后重发" counts although it starts with digits; "60s", an empty string and Chinese
// punctuation alone do not.
bool hasChinese(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff)
            return true;
    return false;
}

// One shown text of a widget, named for the failure message.
struct Text
{
    const char* name;
    // Called anew for each look, so one entry gives the English text before the switch and the
    // Chinese text after it. The readers below capture the two widgets by reference and must not
    // outlive them.
    std::function<QString()> read;
};

} // namespace

class tst_Translations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void locales_data();
    void locales();
    void liveSwitch_data();
    void liveSwitch();
    void countdownKeepsItsSeconds();

private:
    // Made once in initTestCase() and kept until the test object goes, so that the dialogs of all
    // rows run inside the same environment.
    std::unique_ptr<TestEnvironment> m_env;
};

void tst_Translations::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
}

void tst_Translations::cleanup()
{
    // Qt Test calls this after each data row, also after one that failed, so that no row starts
    // with the translation left by the row before it.
    Tumo::removeTranslation();
}

void tst_Translations::locales_data()
{
    QTest::addColumn<QString>("locale");
    // Used twice in each row: as the expected return value of installTranslation(), and as whether
    // the dialog then shows Chinese.
    QTest::addColumn<bool>("translated");
    QTest::newRow("zh_CN") << "zh_CN" << true;
    QTest::newRow("zh") << "zh" << true;
    QTest::newRow("en") << "en" << false;
    QTest::newRow("en_US") << "en_US" << false;
    QTest::newRow("de_DE") << "de_DE" << false;
    // Same language code as zh_CN, yet expected to be turned down: matching on the language alone
    // would give Simplified text to a Traditional locale.
    QTest::newRow("zh_TW, Traditional") << "zh_TW" << false;
    QTest::newRow("C") << "C" << false;
}

void tst_Translations::locales()
{
    QFETCH(QString, locale);
    QFETCH(bool, translated);
    // Built before the translation is installed, so a row also shows that an existing dialog
    // changes its texts.
    TumoUFrmLogin dialog;
    QCOMPARE(Tumo::installTranslation(QLocale(locale)), translated);
    // The widgets hear of the new language through the event loop, hence the retrying check. For
    // the rows that expect no Chinese it already holds on its first look.
    QTRY_COMPARE(hasChinese(part<QAbstractButton>(dialog, "btnNowLogin")->text()), translated);
}

void tst_Translations::liveSwitch_data()
{
    QTest::addColumn<bool>("coloured");
    QTest::newRow("links without a colour") << false;
    QTest::newRow("links in the host's colour") << true;
}

void tst_Translations::liveSwitch()
{
    QFETCH(bool, coloured);
    TumoUFrmLogin dialog;
    TumoUFrmUserCenter panel;
    // The digits the links should show. With no colour set they are 285380; a colour that was set
    // appears with its alpha in front, so 0x12 0x34 0x56 becomes ff123456.
    const QString colour = coloured ? QStringLiteral("ff123456") : QStringLiteral("285380");
    if (coloured) {
        dialog.setClrTitleText(QColor(0x12, 0x34, 0x56));
        panel.setClrTitleText(QColor(0x12, 0x34, 0x56));
    }
    const QList<Text> texts{
        {"label_2", [&] { return part<QLabel>(dialog, "label_2")->text(); }},
        {"btnLoginPhone", [&] { return part<QAbstractButton>(dialog, "btnLoginPhone")->text(); }},
        {"btnNowLogin", [&] { return part<QAbstractButton>(dialog, "btnNowLogin")->text(); }},
        {"btnReLogin", [&] { return part<QAbstractButton>(dialog, "btnReLogin")->text(); }},
        {"label_10", [&] { return part<QLabel>(dialog, "label_10")->text(); }},
        {"lblQRCode", [&] { return part<QLabel>(dialog, "lblQRCode")->accessibleName(); }},
        {"lblLoginHelp", [&] { return part<QLabel>(dialog, "lblLoginHelp")->text(); }},
        {"lblLoginHelp2", [&] { return part<QLabel>(dialog, "lblLoginHelp2")->text(); }},
        {"lblInfo", [&] { return part<QLabel>(dialog, "lblInfo")->text(); }},
        {"phone label_2",
         [&] { return part<QLabel>(*part<QWidget>(dialog, "frmLoginPhone"), "label_2")->text(); }},
        {"phone label",
         [&] { return part<QLabel>(*part<QWidget>(dialog, "frmLoginPhone"), "label")->text(); }},
        {"ledPhoneNum", [&] { return part<QLineEdit>(dialog, "ledPhoneNum")->placeholderText(); }},
        {"ledVerifyNum", [&] { return part<QLineEdit>(dialog, "ledVerifyNum")->placeholderText(); }},
        {"btnVerify", [&] { return part<QAbstractButton>(dialog, "btnVerify")->text(); }},
        {"network label_11",
         [&] { return part<QLabel>(*part<QWidget>(dialog, "frmNetworkError"), "label_11")->text(); }},
        {"btnReConnect", [&] { return part<QAbstractButton>(dialog, "btnReConnect")->text(); }},
        {"lblRefresh", [&] { return part<QLabel>(panel, "lblRefresh")->text(); }},
        {"lblOnlineService", [&] { return part<QLabel>(panel, "lblOnlineService")->text(); }},
        {"lblLogOut", [&] { return part<QLabel>(panel, "lblLogOut")->text(); }},
    };
    QStringList english;
    for (const Text& text : texts) {
        english << text.read();
        // The texts must start without any Chinese, or the hasChinese() checks after the switch
        // would prove nothing.
        QVERIFY2(!hasChinese(english.last()), text.name);
    }

    // Installed after the widgets were built: every text changes at once.
    QVERIFY(Tumo::installTranslation(QLocale(QStringLiteral("zh_CN"))));
    // The one text that is waited for. The loop after it reads each text a single time, so all of
    // them must have changed by then.
    QTRY_COMPARE(part<QAbstractButton>(dialog, "btnNowLogin")->text(), QStringLiteral("立即登录"));
    for (const Text& text : texts)
        QVERIFY2(hasChinese(text.read()), qPrintable(QStringLiteral("%1: %2").arg(text.name, text.read())));
    // The links keep their colour and their targets; the footer is one sentence around both.
    QCOMPARE(part<QLabel>(panel, "lblRefresh")->text(), link(colour, QStringLiteral("刷新")));
    QCOMPARE(part<QLabel>(panel, "lblOnlineService")->text(), link(colour, QStringLiteral("在线客服")));
    QCOMPARE(part<QLabel>(panel, "lblLogOut")->text(), link(colour, QStringLiteral("退出登录")));
    const QString footer = part<QLabel>(dialog, "lblInfo")->text();
    QVERIFY2(footer.startsWith(QStringLiteral("登录即表示您已阅读并同意<a href=\"privacy\">")),
             qPrintable(footer));
    QVERIFY2(footer.contains(QStringLiteral("<a href=\"license\">")), qPrintable(footer));
    // Two matches, one for each link of the sentence: a translation that lost the colour
    // placeholder of either link would fail here.
    QCOMPARE(footer.count(QStringLiteral("color:#%1;").arg(colour)), 2);

    // Removed, every text is English again, the links still in their colour.
    Tumo::removeTranslation();
    QTRY_COMPARE(part<QAbstractButton>(dialog, "btnNowLogin")->text(), QStringLiteral("Log in immediately"));
    // english was filled by walking texts in order, so index i means the same widget in both
    // lists.
    for (int i = 0; i < texts.size(); ++i)
        QCOMPARE(texts.at(i).read(), english.at(i));
    QCOMPARE(part<QLabel>(panel, "lblRefresh")->text(), link(colour, QStringLiteral("Refresh")));
}

void tst_Translations::countdownKeepsItsSeconds()
{
    TumoUFrmLogin dialog;
    // Eleven digits, the length the form accepts, so that the click starts the countdown instead
    // of reporting a number error.
    part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
    auto* button = part<QAbstractButton>(dialog, "btnVerify");
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(button->text(), QStringLiteral("60s"));

    QVERIFY(Tumo::installTranslation(QLocale(QStringLiteral("zh_CN"))));
    // The number must survive the change of language. The check looks for 60, so the new text has
    // to arrive before the countdown moves on.
    QTRY_COMPARE(button->text(), QStringLiteral("60秒后重发"));
    QVERIFY(!button->isEnabled());
    Tumo::removeTranslation();
    QTRY_COMPARE(button->text(), QStringLiteral("60s"));

    // Once the countdown is over the button reads "Get verification code" in the language of the day.
    dialog.reinitgetAuthcodebtn();
    QVERIFY(Tumo::installTranslation(QLocale(QStringLiteral("zh_CN"))));
    QTRY_COMPARE(button->text(), QStringLiteral("获取验证码"));
}

QTEST_MAIN(tst_Translations)
#include "tst_translations.moc"
