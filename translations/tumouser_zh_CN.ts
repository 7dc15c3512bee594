<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>FrmLoginPhone</name>
    <message>
        <source>Phone number:</source>
        <translation>手机号：</translation>
    </message>
    <message>
        <source>Phone number</source>
        <translation>手机号</translation>
    </message>
    <message>
        <source>Please enter an 11-digit mobile phone number</source>
        <translation>请输入11位手机号</translation>
    </message>
    <message>
        <source>Verification code:</source>
        <translation>验证码：</translation>
    </message>
    <message>
        <source>Verification code</source>
        <translation>验证码</translation>
    </message>
    <message>
        <source>Please enter verification code</source>
        <translation>请输入验证码</translation>
    </message>
    <message>
        <source>Get verification code</source>
        <translation>获取验证码</translation>
    </message>
    <message>
        <source>%1s</source>
        <extracomment>The &quot;Get verification code&quot; button while it waits: the seconds left.</extracomment>
        <translation>%1秒后重发</translation>
    </message>
</context>
<context>
    <name>FrmNetworkError</name>
    <message>
        <source>The network cannot be reached, please check the network and try again</source>
        <translation>网络连接失败，请检查网络后重试</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重试</translation>
    </message>
</context>
<context>
    <name>TumoUFrmLogin</name>
    <message>
        <source>3s login to enjoy the function</source>
        <translation>3秒快速登录，畅享全部功能</translation>
    </message>
    <message>
        <source>WeChat login QR code</source>
        <translation>微信登录二维码</translation>
    </message>
    <message>
        <source>Click to get a new QR code</source>
        <translation>点击获取新的二维码</translation>
    </message>
    <message>
        <source>WeChat scan code, follow the official account to log in</source>
        <translation>微信扫码，关注公众号即可登录</translation>
    </message>
    <message>
        <source>Mobile phone quick login</source>
        <translation>手机号快捷登录</translation>
    </message>
    <message>
        <source>Follow the official account to get more benefits</source>
        <translation>关注公众号，领取更多福利</translation>
    </message>
    <message>
        <source>Follow the official account to quickly log in, get software help, welfare push, troubleshooting, etc.</source>
        <translation>关注公众号，快速登录，获取软件帮助、福利推送、问题解答等服务</translation>
    </message>
    <message>
        <source>WeChat scan code, pay attention to the public account</source>
        <translation>微信扫码，关注公众号</translation>
    </message>
    <message>
        <source>Log in immediately</source>
        <translation>立即登录</translation>
    </message>
    <message>
        <source>WeChat login</source>
        <translation>微信扫码登录</translation>
    </message>
    <message>
        <source>Your login has expired, please log in again</source>
        <translation>登录已过期，请重新登录</translation>
    </message>
    <message>
        <source>Re-register</source>
        <translation>重新登录</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;Unable to log in, click to refresh the QR code&lt;/span&gt;&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;无法登录？点击刷新二维码&lt;/span&gt;&lt;/a&gt;</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;Scan code no response?&lt;/span&gt;&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;扫码后没有反应？&lt;/span&gt;&lt;/a&gt;</translation>
    </message>
    <message>
        <source>By logging in, you read and agree to our &lt;a href=&quot;privacy&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;Privacy Policy&lt;/span&gt;&lt;/a&gt; and &lt;a href=&quot;license&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;User License Agreement&lt;/span&gt;&lt;/a&gt;</source>
        <translation>登录即表示您已阅读并同意&lt;a href=&quot;privacy&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;《隐私政策》&lt;/span&gt;&lt;/a&gt;和&lt;a href=&quot;license&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;《用户协议》&lt;/span&gt;&lt;/a&gt;</translation>
    </message>
</context>
<context>
    <name>TumoUFrmUserCenter</name>
    <message>
        <source>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#285380;&quot;&gt;Manage Account&lt;/span&gt;&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#285380;&quot;&gt;账号管理&lt;/span&gt;&lt;/a&gt;</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;Refresh&lt;/span&gt;&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;刷新&lt;/span&gt;&lt;/a&gt;</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;Online service&lt;/span&gt;&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;在线客服&lt;/span&gt;&lt;/a&gt;</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;Sign out&lt;/span&gt;&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;about&quot;&gt;&lt;span style=&quot; text-decoration: underline; color:#%1;&quot;&gt;退出登录&lt;/span&gt;&lt;/a&gt;</translation>
    </message>
    <message>
        <source>user</source>
        <translation>用户</translation>
    </message>
</context>
</TS>
