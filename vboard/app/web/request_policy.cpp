/*
 * Decides which requests the web server answers, and lists the addresses of its page. The
 * constructor gathers the accepted names once, and the const methods only read them. The refusing
 * methods return an empty string to let a request pass, else the reason. The check on input
 * compares the Origin with the Host header, so it means something only for a Host that refuse_host
 * has accepted.
 */
#include "web/request_policy.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vboard::web {

namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    // The cast matters: tolower is undefined for negative values, which a plain char may hold.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// "name", "name:port", "[v6]" or "[v6]:port" -> name (lower case, no brackets) and port (80 when
// none is written). Nullopt when malformed.
struct HostPort {
    std::string name;
    int port = 80;
};
// "[::1]:8080" gives "::1" and 8080. A bare "::1" is refused, because its first colon leaves an
// empty name; "name:" keeps port 80.
std::optional<HostPort> split_host(std::string_view h) {
    HostPort hp;
    std::string_view port;
    if (!h.empty() && h.front() == '[') {
        const auto close = h.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.name = lower(h.substr(1, close - 1));
        if (close + 1 < h.size()) {
            if (h[close + 1] != ':') return std::nullopt;
            port = h.substr(close + 2);
        }
    } else {
        const auto colon = h.find(':');
        hp.name = lower(h.substr(0, colon));
        if (colon != std::string_view::npos) port = h.substr(colon + 1);
    }
    if (!hp.name.empty() && hp.name.back() == '.') hp.name.pop_back();  // "localhost." is localhost
    if (hp.name.empty()) return std::nullopt;
    if (!port.empty()) {
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
        // The number must reach the end of the text, so "80x" is malformed.
        if (ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
    }
    return hp;
}

// In a URL the colons of an IPv6 address would read as the start of a port.
std::string bracketed(const std::string& name) { return name.find(':') != std::string::npos ? "[" + name + "]" : name; }

}  // namespace

bool RequestPolicy::is_loopback(std::string_view a) {
    std::string s(a);
    if (s.starts_with("::ffff:")) s = s.substr(7);  // an IPv4 client of an IPv6 socket
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool RequestPolicy::is_every_address(std::string_view h) { return h == "0.0.0.0" || h == "::" || h.empty(); }

RequestPolicy::RequestPolicy(std::string listen_host, int port, AccessOptions options, std::vector<std::string> own_names)
    : listen_host_(std::move(listen_host)), port_(port), options_(std::move(options)) {
    // Brings names to the form split_host returns, lower case and without brackets, since
    // allowed_name compares exactly; duplicates are skipped.
    auto add = [this](std::string_view n) {
        std::string s = lower(n);
        if (s.size() > 1 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
        if (!s.empty() && std::find(names_.begin(), names_.end(), s) == names_.end()) names_.push_back(std::move(s));
    };
    const bool every = is_every_address(listen_host_);
    if (!every) add(listen_host_);
    if (every || is_loopback(listen_host_)) {
        // A name that can only mean this machine: no other site can rebind it.
        for (const char* n : {"127.0.0.1", "localhost", "::1"}) add(n);
    }
    if (every)
        for (const std::string& n : own_names) add(n);
    for (const std::string& n : options_.host_names) add(n);
}

bool RequestPolicy::allowed_name(std::string_view name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string RequestPolicy::refuse_host(std::string_view host_header) const {
    const auto hp = split_host(host_header);
    if (!hp) return host_header.empty() ? "a request must say which host it is for (a Host header)" : "a malformed Host header";
    // A Host without a port means 80, so it passes only when the server's port is 80.
    if (hp->port != port_ || !allowed_name(hp->name))
        return "this server answers to " + bracketed(names_.front()) + ":" + std::to_string(port_) +
               " and to the names given with --web-host, not to '" + std::string(host_header) + "'";
    return {};
}

std::string RequestPolicy::refuse_input(std::string_view origin, std::string_view host_header,
                                        std::string_view content_type) const {
    if (!origin.empty() && lower(origin) != "http://" + lower(host_header))
        return "input is taken only from the page this server serves, not from " + std::string(origin);
    // Parameters are cut off, so "application/json; charset=utf-8" passes.
    const std::string type = lower(content_type.substr(0, content_type.find(';')));
    // A plain HTML form cannot send this type, and a script on another origin needs a CORS
    // preflight to do so.
    if (type != "application/json") return "input is taken as application/json only";
    return {};
}

std::string RequestPolicy::refuse_trace(std::string_view remote_address) const {
    if (options_.share_trace || is_loopback(remote_address)) return {};
    return "the value-change dump holds every byte on the serial lines, the write key among them: it goes only to "
           "this machine unless the program was started with --web-share-trace";
}

std::vector<std::string> RequestPolicy::page_addresses() const {
    std::vector<std::string> out;
    const std::string port = ":" + std::to_string(port_) + "/";
    if (!is_every_address(listen_host_)) {
        out.push_back("http://" + bracketed(listen_host_) + port);
        return out;
    }
    out.push_back("http://127.0.0.1" + port);
    // Loopback names are left out because the first entry already covers them.
    for (const std::string& n : names_)
        if (!is_loopback(n) && n != "localhost") out.push_back("http://" + bracketed(n) + port);
    return out;
}

std::vector<std::string> this_machines_names() {
    std::vector<std::string> names;
    char host[256] = {};
    // One byte less than the zeroed buffer holds, so the name ends in a zero even if it was cut.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) names.emplace_back(host);
    ifaddrs* list = nullptr;
    // Without the interface list the host name alone is returned.
    if (::getifaddrs(&list) != 0) return names;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null pointer here.
        if (!i->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a zone a browser will not send
            ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        // The text is empty if the conversion failed. Loopback addresses are skipped because
        // RequestPolicy adds its own.
        if (text[0] && !RequestPolicy::is_loopback(text)) names.emplace_back(text);
    }
    ::freeifaddrs(list);
    return names;
}

}  // namespace vboard::web
