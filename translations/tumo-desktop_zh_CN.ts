<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>DesktopWindow</name>
    <message>
        <source>TumoUser desktop demo</source>
        <translation>TumoUser 桌面示例</translation>
    </message>
    <message>
        <source>Checking the stored sign-in…</source>
        <translation>正在验证已保存的登录信息…</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>文件(&amp;F)</translation>
    </message>
    <message>
        <source>&amp;Help</source>
        <translation>帮助(&amp;H)</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>退出(&amp;Q)</translation>
    </message>
    <message>
        <source>Ctrl+Q</source>
        <translation>Ctrl+Q</translation>
    </message>
    <message>
        <source>&amp;Privacy Policy</source>
        <translation>隐私政策(&amp;P)</translation>
    </message>
    <message>
        <source>&amp;User License Agreement</source>
        <translation>用户协议(&amp;U)</translation>
    </message>
    <message>
        <source>&lt;b&gt;New here?&lt;/b&gt;&lt;br&gt;Scan the QR code with WeChat and confirm on your phone, or choose “Mobile phone quick login” and sign in with the code of an SMS.</source>
        <translation>&lt;b&gt;第一次使用？&lt;/b&gt;&lt;br&gt;用微信扫描二维码，并在手机上确认登录；也可以选择“手机号快捷登录”，用短信验证码登录。</translation>
    </message>
    <message>
        <source>Server: none usable (see the log)</source>
        <translation>服务器：没有可用的地址（详见日志）</translation>
    </message>
    <message>
        <source>Server: %1</source>
        <translation>服务器：%1</translation>
    </message>
    <message>
        <source>The account server cannot be reached: this is the profile kept from your last session.</source>
        <translation>无法连接账号服务器，当前显示的是上次登录时保存的资料。</translation>
    </message>
    <message>
        <source>The account server cannot be reached. Check the network, then sign in.</source>
        <translation>无法连接账号服务器，请检查网络后再登录。</translation>
    </message>
    <message>
        <source>Your sign-in has expired. Please sign in again.</source>
        <translation>登录已过期，请重新登录。</translation>
    </message>
    <message>
        <source>The profile could not be loaded: the account server cannot be reached.</source>
        <translation>无法加载个人资料：连接不上账号服务器。</translation>
    </message>
    <message>
        <source>Profile loaded</source>
        <translation>个人资料已加载</translation>
    </message>
    <message>
        <source>Enter an 11-digit mobile phone number; it does not start with 0.</source>
        <translation>请输入11位手机号，不能以0开头。</translation>
    </message>
    <message>
        <source>The verification code has 6 characters.</source>
        <translation>验证码为6位，请重新输入。</translation>
    </message>
    <message>
        <source>Press “Get verification code” first, then type the code from the SMS.</source>
        <translation>请先点击“获取验证码”，再输入短信中的验证码。</translation>
    </message>
    <message>
        <source>The server sent no verification code to this number. Wait a minute, then ask again.</source>
        <translation>验证码发送失败，请稍等一分钟后重新获取。</translation>
    </message>
    <message>
        <source>The verification code is wrong or has expired. Check it, or ask for a new one.</source>
        <translation>验证码错误或已过期，请核对后重新输入，或重新获取验证码。</translation>
    </message>
    <message>
        <source>No response after scanning? Click the QR code to get a new one, or sign in by phone.</source>
        <translation>扫码后没有反应？点击二维码获取新的二维码，或改用手机号登录。</translation>
    </message>
    <message>
        <source>Online service is not part of this demo: a host opens its own support page here.</source>
        <translation>本示例不提供在线客服：实际应用会在这里打开自己的客服页面。</translation>
    </message>
    <message>
        <source>Loading the profile…</source>
        <translation>正在加载个人资料…</translation>
    </message>
    <message>
        <source>Phone: +%1 %2</source>
        <translation>手机号：+%1 %2</translation>
    </message>
    <message>
        <source>Signed in with: %1</source>
        <translation>登录方式：%1</translation>
    </message>
    <message>
        <source>Session valid until: %1</source>
        <translation>登录有效期至：%1</translation>
    </message>
    <message>
        <source>Signed in</source>
        <translation>登录成功</translation>
    </message>
    <message>
        <source>Signed out. Sign in again by QR code or by phone.</source>
        <translation>已退出登录。可以扫码或用手机号重新登录。</translation>
    </message>
    <message>
        <source>This page is served by the account server, which has no usable address: start the demo with --server URL.</source>
        <translation>该页面由账号服务器提供，但当前没有可用的服务器地址：请用 --server URL 启动示例。</translation>
    </message>
    <message>
        <source>Opened %1 in the browser</source>
        <translation>已在浏览器中打开 %1</translation>
    </message>
    <message>
        <source>No browser could open %1.</source>
        <translation>没有浏览器能打开 %1。</translation>
    </message>
    <message>
        <source>Close the guide</source>
        <translation>关闭引导</translation>
    </message>
    <message>
        <source>&lt;b&gt;You are signed in.&lt;/b&gt;&lt;br&gt;“Refresh” loads your profile from the server again; “Sign out” forgets the sign-in on this computer.</source>
        <translation>&lt;b&gt;你已登录。&lt;/b&gt;&lt;br&gt;点击“刷新”可从服务器重新获取账号资料；点击“退出登录”后，这台电脑将不再保留登录状态。</translation>
    </message>
    <message>
        <source>A verification code was sent to this number less than a minute ago: type the code from that SMS.</source>
        <translation>不到一分钟前已向该号码发送过验证码，请输入那条短信中的验证码。</translation>
    </message>
    <message>
        <source>The verification code is wrong. Check the code in the SMS and type it again.</source>
        <translation>验证码错误，请核对短信中的验证码后重新输入。</translation>
    </message>
    <message>
        <source>WeChat</source>
        <translation>微信</translation>
    </message>
    <message>
        <source>phone number and SMS code</source>
        <translation>手机号和短信验证码</translation>
    </message>
</context>
<context>
    <name>NoticeBar</name>
    <message>
        <source>Dismiss the notice</source>
        <translation>关闭提示</translation>
    </message>
    <message>
        <source>×</source>
        <translation>×</translation>
    </message>
</context>
</TS>
