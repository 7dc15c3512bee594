// What the text of the Windows Internet settings means: the proxy list and the bypass list.

#include "platform/systemproxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace TumoPlatform {
namespace {

std::string lowered(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    // base() of the reverse iterator points one past the last non-space character. For blank text,
    // first is the end and last the beginning, so the comparison below yields an empty string.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

// Splits on any of separators; empty pieces are dropped.
std::vector<std::string> split(const std::string& text, const char* separators)
{
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    // start may equal the size after a trailing separator; substr accepts that position and gives
    // an empty piece, which is dropped.
    while (start <= text.size()) {
        const std::string::size_type end = text.find_first_of(separators, start);
        const std::string piece = trimmed(text.substr(start, end == std::string::npos ? end : end - start));
        if (!piece.empty())
            pieces.push_back(piece);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return pieces;
}

// "host", "host:port", "[v6]" or "[v6]:port", as "http://host:port"; empty for another scheme's proxy.
std::string httpProxy(std::string server)
{
    const std::string::size_type scheme = server.find("://");
    if (scheme != std::string::npos) {
        if (lowered(server.substr(0, scheme)) != "http")
            return std::string();
        server = server.substr(scheme + 3);
    }
    while (!server.empty() && server.back() == '/')
        server.pop_back();
    if (server.empty())
        return std::string();
    const std::string::size_type close = server.rfind(']');
    const std::string::size_type colon = server.rfind(':');
    // A colon inside brackets belongs to the IPv6 address: "[::1]" has its last colon before the
    // bracket and gets ":80", "[::1]:8080" has it after and stays as it is.
    const bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
    return "http://" + server + (hasPort ? "" : ":80");
}

// '*' stands for any run of characters; both sides lower case.
bool wildcardMatch(const char* pattern, const char* text)
{
    if (*pattern == '\0')
        return *text == '\0';
    if (*pattern == '*') {
        // Tries the rest of the pattern at each position, the end of the text included, so '*'
        // also matches nothing: "*.a" matches ".a".
        for (const char* rest = text;; ++rest) {
            if (wildcardMatch(pattern + 1, rest))
                return true;
            if (*rest == '\0')
                return false;
        }
    }
    return *text != '\0' && *pattern == *text && wildcardMatch(pattern + 1, text + 1);
}

bool isLoopback(const std::string& host)
{
    return host == "localhost" || host.compare(0, 4, "127.") == 0 || host == "::1";
}

} // namespace

std::string proxyForScheme(const std::string& list, const std::string& scheme)
{
    const std::string wanted = lowered(scheme);
    std::string forAll;
    for (const std::string& entry : split(list, "; \t\r\n")) {
        const std::string::size_type equals = entry.find('=');
        if (equals == std::string::npos) {
            if (forAll.empty())
                forAll = httpProxy(entry);
        } else if (lowered(entry.substr(0, equals)) == wanted) {
            const std::string proxy = httpProxy(entry.substr(equals + 1));
            if (!proxy.empty())
                return proxy;
        }
    }
    return forAll;
}

bool bypassesProxy(const std::string& list, const std::string& host)
{
    const std::string name = lowered(host);
    // Both flags are settled only after the whole list is read, since "<-loopback>" may stand
    // anywhere in it.
    bool loopbackByProxy = false;
    bool listed = false;
    for (std::string entry : split(list, ";")) {
        entry = lowered(entry);
        if (entry == "<-loopback>") {
            loopbackByProxy = true;
            continue;
        }
        if (entry == "<local>") {
            // The colon keeps IPv6 addresses, which may have no dot, from counting as local names.
            listed = listed || name.find_first_of(".:") == std::string::npos;
            continue;
        }
        const std::string::size_type scheme = entry.find("://");
        // A scheme before the pattern is dropped, so the entry applies to requests of any scheme.
        if (scheme != std::string::npos)
            entry = entry.substr(scheme + 3);
        listed = listed || wildcardMatch(entry.c_str(), name.c_str());
    }
    // "<-loopback>" lifts only the implicit bypass: a loopback host that another entry matches
    // still goes direct.
    return listed || (isLoopback(name) && !loopbackByProxy);
}

} // namespace TumoPlatform
