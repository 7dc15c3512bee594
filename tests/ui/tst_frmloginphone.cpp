/*
 * Drives the phone form as a user would, typing into its fields and clicking the verify button,
 * then reads back button text, timer state and the requests that reach a local HTTPS server. Child
 * widgets are found by object name, so those names are part of what the tests rely on. Each test
 * builds its own form, while the environment and the server are set up once and shared; a test
 * that looks at requests therefore clears the server's list first. The countdown is advanced by
 * calling its slot directly, so no test waits for real seconds.
 */
#include "endpoints.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumouser.h"
#include "ui/frmloginphone.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {

// Gives null when the form has no child of that name. formTree checks this; the other tests use
// the pointer straight away.
QToolButton* verifyButton(FrmLoginPhone& form)
{
    return form.findChild<QToolButton*>(QStringLiteral("btnVerify"));
}

QLineEdit* phoneField(FrmLoginPhone& form)
{
    return form.findChild<QLineEdit*>(QStringLiteral("ledPhoneNum"));
}

// Each call stands for one second. The slot is invoked by name, so a rename compiles and only
// fails here at run time. A failed QVERIFY returns from this helper alone: the test is marked as
// failed, but the caller runs on. The loops that use it do not run the event loop, so the real
// timer adds no tick of its own.
void tick(FrmLoginPhone& form, int times = 1)
{
    for (int i = 0; i < times; ++i)
        QVERIFY(QMetaObject::invokeMethod(&form, "slCountDown"));
}

// Takes the first QTimer in the form's tree, with no name to go by. A second timer in the form
// could make the checks look at the wrong one.
QTimer* countdownTimer(FrmLoginPhone& form)
{
    return form.findChild<QTimer*>();
}

} // namespace

class tst_FrmLoginPhone : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void formTree();
    void fieldsTakeNumberAndCodeLengths_data();
    void fieldsTakeNumberAndCodeLengths();
    void isPhoneNum_data();
    void isPhoneNum();
    void invalidNumberOnlySignals();
    void countdownRunsFromSixtyToReady();
    void reinitMidCountThenCountsFromSixty();
    void newTumoUserLeavesCountdownAlone();
    void codeRequestSendsCountryCode86_data();
    void codeRequestSendsCountryCode86();
    void codeRequestWithoutUserAsksForOne();

private:
    // Declared before the server, so it is destroyed after it.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

void tst_FrmLoginPhone::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    // No test replaces this reply, so each code request in this program is answered with error 0.
    m_server->setResponse(kAuthCode, TestHttpsServer::json(R"({"error":0})"));
}

void tst_FrmLoginPhone::formTree()
{
    FrmLoginPhone form(nullptr);
    QCOMPARE(form.objectName(), QStringLiteral("FrmLoginPhone"));
    QCOMPARE(form.size(), QSize(329, 42));
    QCOMPARE(form.frameShape(), QFrame::NoFrame);
    QCOMPARE(form.frameShadow(), QFrame::Raised);

    auto* number = phoneField(form);
    auto* code = form.findChild<QLineEdit*>(QStringLiteral("ledVerifyNum"));
    QVERIFY(number && code && verifyButton(form));
    QCOMPARE(number->parentWidget()->objectName(), QStringLiteral("frmPhoneNum"));
    QCOMPARE(code->parentWidget()->objectName(), QStringLiteral("frmVerify"));
    QCOMPARE(number->placeholderText(), QStringLiteral("Please enter an 11-digit mobile phone number"));
    QCOMPARE(code->placeholderText(), QStringLiteral("Please enter verification code"));
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("Get verification code"));
    QCOMPARE(form.findChild<QLabel*>(QStringLiteral("label_2"))->text(), QStringLiteral("Phone number:"));
    QCOMPARE(form.findChild<QLabel*>(QStringLiteral("label_2"))->layoutDirection(), Qt::RightToLeft);
    QCOMPARE(form.findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("Verification code:"));
    // No mask in either field; whether a number or code is valid belongs to the buttons.
    for (QLineEdit* field : {number, code}) {
        QVERIFY(field->inputMask().isEmpty());
        QCOMPARE(field->echoMode(), QLineEdit::Normal);
    }
    // The code field has no validator because codes may hold letters, as the "a1b2c3" row shows;
    // only its length is limited.
    QVERIFY(code->validator() == nullptr);
    // The timer already exists in a new form, but stands still until a valid number is sent.
    QVERIFY(!countdownTimer(form)->isActive());
}

void tst_FrmLoginPhone::fieldsTakeNumberAndCodeLengths_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::newRow("number: eleven digits") << "ledPhoneNum"
                                           << "13800138000"
                                           << "13800138000";
    // The surplus is cut off at the end: the first eleven digits stay and "1234" is lost.
    QTest::newRow("number: fifteen digits") << "ledPhoneNum"
                                            << "138001380001234"
                                            << "13800138000";
    // Rejected keys are dropped one by one and the digits around them stay: 86, 138 and 0013 join
    // to nine digits. The field accepts that text although isPhoneNum would not.
    QTest::newRow("number: letters, signs and spaces") << "ledPhoneNum"
                                                       << "+86 138-a0013"
                                                       << "861380013";
    QTest::newRow("code: six characters") << "ledVerifyNum"
                                          << "a1b2c3"
                                          << "a1b2c3";
    QTest::newRow("code: eight characters") << "ledVerifyNum"
                                            << "12345678"
                                            << "123456";
}

void tst_FrmLoginPhone::fieldsTakeNumberAndCodeLengths()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    FrmLoginPhone form(nullptr);
    auto* edit = form.findChild<QLineEdit*>(field);
    // Typed key by key, because setText() does not consult a validator and would let letters
    // through.
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), kept);
}

// A valid number is exactly eleven ASCII digits, the first of them not 0. The rows with a sign, a
// space or a letter are eleven characters long as well, so a check of the length alone would pass
// them.
void tst_FrmLoginPhone::isPhoneNum_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("eleven digits") << "13800138000" << true;
    // Too large for 32 bits, so a check that goes through an int would fail here.
    QTest::newRow("eleven nines") << "99999999999" << true;
    QTest::newRow("leading zero") << "03800138000" << false;
    QTest::newRow("ten digits") << "1380013800" << false;
    QTest::newRow("twelve digits") << "138001380001" << false;
    QTest::newRow("plus sign") << "+1380013800" << false;
    QTest::newRow("minus sign") << "-1380013800" << false;
    QTest::newRow("leading space") << " 1380013800" << false;
    QTest::newRow("space inside") << "13800 38000" << false;
    QTest::newRow("trailing letter") << "1380013800a" << false;
    // Eleven characters that QChar::isDigit() accepts, so the check has to compare with '0' to '9'
    // itself.
    QTest::newRow("full-width digits") << QString::fromUtf8("１３８００１３８０００") << false;
    QTest::newRow("empty") << "" << false;
}

void tst_FrmLoginPhone::isPhoneNum()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(FrmLoginPhone::isPhoneNum(text), valid);
}

void tst_FrmLoginPhone::invalidNumberOnlySignals()
{
    FrmLoginPhone form(nullptr);
    TumoUser user(Tumo::LT_Phone);
    user.init(Tumo::SU_Primary, nullptr, nullptr);
    form.setTumoUser(&user);
    QSignalSpy error(&form, &FrmLoginPhone::sigPhoneNumError);

    // Ten digits: the field takes them, but isPhoneNum rejects them on the click.
    phoneField(form)->setText(QStringLiteral("1380013800"));
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    QCOMPARE(error.count(), 1);
    QVERIFY(verifyButton(form)->isEnabled());
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("Get verification code"));
    QVERIFY(!countdownTimer(form)->isActive());

    // Nothing left for the invalid number: the first request the server sees is the valid one.
    m_server->clearRequests();
    phoneField(form)->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    QCOMPARE(error.count(), 1);
    QVERIFY(m_server->waitForRequests(kAuthCode, 1));
    // A late request from the first click would stand first in the list and carry 1380013800.
    QCOMPARE(m_server->requests(kAuthCode).constFirst().formValue(QStringLiteral("phone_number")),
             QStringLiteral("13800138000"));
}

// No user is set here: the countdown starts on the click with a valid number, whether or not a
// request can go out.
void tst_FrmLoginPhone::countdownRunsFromSixtyToReady()
{
    FrmLoginPhone form(nullptr);
    phoneField(form)->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("60s"));
    QVERIFY(!verifyButton(form)->isEnabled());
    QVERIFY(countdownTimer(form)->isActive());
    QCOMPARE(countdownTimer(form)->interval(), 1000);

    // Sixty ticks show "59s" down to "0s". The button is still disabled at "0s"; it takes one more
    // tick to make it ready.
    for (int left = 59; left >= 0; --left) {
        tick(form);
        QCOMPARE(verifyButton(form)->text(), QStringLiteral("%1s").arg(left));
        QVERIFY(!verifyButton(form)->isEnabled());
    }
    tick(form); // the 61st
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("Get verification code"));
    QVERIFY(verifyButton(form)->isEnabled());
    QVERIFY(!countdownTimer(form)->isActive());
}

void tst_FrmLoginPhone::reinitMidCountThenCountsFromSixty()
{
    FrmLoginPhone form(nullptr);
    phoneField(form)->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    // 60 - 25 = 35.
    tick(form, 25);
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("35s"));

    form.reinitVerifyBtn();
    QVERIFY(verifyButton(form)->isEnabled());
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("Get verification code"));
    QVERIFY(!countdownTimer(form)->isActive());

    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("60s"));
    // The "60s" could come from the label alone. This tick shows that the counter behind it was
    // reset too, since an old count would go on to "34s".
    tick(form);
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("59s"));
}

// Handing over a user during the count must not reset the button, or a second code could be
// requested before the minute is over.
void tst_FrmLoginPhone::newTumoUserLeavesCountdownAlone()
{
    FrmLoginPhone form(nullptr);
    phoneField(form)->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    tick(form, 3);
    TumoUser user(Tumo::LT_Phone);
    form.setTumoUser(&user);
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("57s"));
    QVERIFY(!verifyButton(form)->isEnabled());
    QVERIFY(countdownTimer(form)->isActive());
    // A disabled button cannot send a second request.
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("57s"));
}

void tst_FrmLoginPhone::codeRequestSendsCountryCode86_data()
{
    QTest::addColumn<QString>("number");
    QTest::newRow("mainland mobile") << "13800138000";
    QTest::newRow("starts with 9") << "98765432109";
    // The leading 44 has to stay part of the number; the country code sent is still 86.
    QTest::newRow("looks like a country code") << "44123456789";
}

void tst_FrmLoginPhone::codeRequestSendsCountryCode86()
{
    QFETCH(QString, number);
    FrmLoginPhone form(nullptr);
    TumoUser user(Tumo::LT_Phone);
    QVERIFY(user.init(Tumo::SU_Primary, nullptr, nullptr));
    form.setTumoUser(&user);
    m_server->clearRequests();

    phoneField(form)->setText(number);
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    // Only shows that the server has the request. The reply is awaited further down, through the
    // user's result.
    QVERIFY(m_server->waitForRequests(kAuthCode, 1));
    const auto request = m_server->requests(kAuthCode).constFirst();
    QCOMPARE(request.formValue(QStringLiteral("phone_country_code")), QStringLiteral("86"));
    QCOMPARE(request.formValue(QStringLiteral("phone_number")), number);
    // Runs the event loop until the reply has been handled, while the user and the form are still
    // alive.
    QTRY_COMPARE(user.initResult(), int(Tumo::IR_Done));
}

void tst_FrmLoginPhone::codeRequestWithoutUserAsksForOne()
{
    FrmLoginPhone form(nullptr);
    TumoUser user(Tumo::LT_Phone);
    QVERIFY(user.init(Tumo::SU_Primary, nullptr, nullptr));
    int asked = 0;
    // Runs inside the click: the form calls it when it has a valid number but no user, then sends
    // the request through the user set here. The captured variables all live until the end of the
    // test.
    form.setUserRequest([&] {
        ++asked;
        form.setTumoUser(&user);
    });
    m_server->clearRequests();

    // An invalid number asks for nothing; a valid one gets a user, and its request goes through it.
    phoneField(form)->setText(QStringLiteral("1380013800"));
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    QCOMPARE(asked, 0);
    phoneField(form)->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    QCOMPARE(asked, 1);
    QCOMPARE(verifyButton(form)->text(), QStringLiteral("60s"));
    QVERIFY(m_server->waitForRequests(kAuthCode, 1));
    // Lets the first request finish before the second click uses the same user.
    QTRY_COMPARE(user.initResult(), int(Tumo::IR_Done));

    // A form that holds a user asks for none.
    form.reinitVerifyBtn();
    QTest::mouseClick(verifyButton(form), Qt::LeftButton);
    QCOMPARE(asked, 1);
    // The list has not been cleared since the start of the test, so the second request brings the
    // total to two.
    QVERIFY(m_server->waitForRequests(kAuthCode, 2));
}

QTEST_MAIN(tst_FrmLoginPhone)
#include "tst_frmloginphone.moc"
