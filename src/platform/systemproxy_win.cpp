// Windows backend: the current user's Internet settings, as WinHTTP reads them. Their automatic
// configuration comes first (the PAC script at the address they name, or one that WPAD finds);
// when it is off, finds nothing or fails, the proxy they name applies, unless the bypass list sends
// the host direct. A process without such settings (a service) has the machine's WinHTTP setting.

#include "platform/systemproxy.h"

#include <windows.h>

#include <winhttp.h>

#include <mutex>

namespace TumoPlatform {
namespace {

std::string narrow(const wchar_t* text)
{
    if (!text || !*text)
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

std::wstring widen(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1)
        return std::wstring();
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &result[0], size);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

// The strings WinHTTP hands out are the caller's to free.
struct UserSettings
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    bool read = false;

    UserSettings() { read = WinHttpGetIEProxyConfigForCurrentUser(&config) != FALSE; }
    ~UserSettings()
    {
        GlobalFree(config.lpszAutoConfigUrl);
        GlobalFree(config.lpszProxy);
        GlobalFree(config.lpszProxyBypass);
    }
    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;
};

struct ProxyInfo
{
    WINHTTP_PROXY_INFO info{};

    ProxyInfo() = default;
    ~ProxyInfo()
    {
        GlobalFree(info.lpszProxy);
        GlobalFree(info.lpszProxyBypass);
    }
    ProxyInfo(const ProxyInfo&) = delete;
    ProxyInfo& operator=(const ProxyInfo&) = delete;
};

// One WinHTTP session serves every lookup, so that it keeps a fetched script between requests. It
// lives as long as the process: closing it at exit would call into a DLL that may be gone by then.
std::mutex g_lookupMutex;

HINTERNET lookupSession()
{
    static HINTERNET session = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        session = WinHttpOpen(L"TumoUser", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
        // A script host that does not answer must not hold a transfer for long.
        if (session)
            WinHttpSetTimeouts(session, 5000, 5000, 5000, 5000);
    });
    return session;
}

ProxyChoice direct()
{
    ProxyChoice choice;
    choice.kind = ProxyChoice::Direct;
    return choice;
}

// A proxy list and its bypass list, as the settings name them.
ProxyChoice named(const std::string& list, const std::string& bypass, const std::string& scheme,
                  const std::string& host)
{
    if (bypassesProxy(bypass, host))
        return direct();
    ProxyChoice choice = direct();
    choice.proxy = proxyForScheme(list, scheme);
    if (!choice.proxy.empty())
        choice.kind = ProxyChoice::Proxy;
    return choice;
}

// The automatic configuration's answer for url; false when it is off or has none.
bool autoConfigured(const UserSettings& settings, const std::string& url, const std::string& scheme,
                    ProxyChoice& choice)
{
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (settings.config.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (settings.config.lpszAutoConfigUrl && *settings.config.lpszAutoConfigUrl) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = settings.config.lpszAutoConfigUrl;
    }
    if (options.dwFlags == 0)
        return false;
    // A script behind an authenticating server is fetched with the user's own logon.
    options.fAutoLogonIfChallenged = TRUE;
    const HINTERNET session = lookupSession();
    if (!session)
        return false;
    const std::wstring target = widen(url);
    ProxyInfo result;
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        if (!WinHttpGetProxyForUrl(session, target.c_str(), &options, &result.info))
            return false;
    }
    // The script has decided for this very URL: its answer is taken as it is, without bypass rules.
    choice = direct();
    if (result.info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        // A list of alternatives ("a:1;b:2"): the first serves.
        choice.proxy = proxyForScheme(narrow(result.info.lpszProxy), scheme);
        if (!choice.proxy.empty())
            choice.kind = ProxyChoice::Proxy;
    }
    return true;
}

} // namespace

ProxyChoice systemProxyFor(const std::string& url, const std::string& scheme, const std::string& host)
{
    const UserSettings settings;
    if (settings.read) {
        ProxyChoice choice;
        if (autoConfigured(settings, url, scheme, choice))
            return choice;
        if (!settings.config.lpszProxy)
            return direct();
        return named(narrow(settings.config.lpszProxy), narrow(settings.config.lpszProxyBypass), scheme,
                     host);
    }
    ProxyInfo machine;
    if (WinHttpGetDefaultProxyConfiguration(&machine.info)) {
        if (machine.info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !machine.info.lpszProxy)
            return direct();
        return named(narrow(machine.info.lpszProxy), narrow(machine.info.lpszProxyBypass), scheme, host);
    }
    return ProxyChoice(); // nothing to read: the environment, as libcurl has it
}

} // namespace TumoPlatform
