// Who the web panel's server answers, decided per request before any handler runs:
//
// - A request must name this server in its Host header: the address it listens on (with its
//   port), the loopback names when it listens on a loopback address or on every address, this
//   machine's own addresses and host name when it listens on every address, and the names the
//   user gave (--web-host). Another name is how DNS rebinding reaches a local server: a page of
//   some other site whose name was made to resolve to this machine.
// - A request that changes the board (a POST) must come from the page itself: its Origin, when
//   the browser sends one, is this server's own, and its body is application/json. A page of
//   another site can send neither without the browser first asking this server (a CORS
//   pre-flight), which it never allows.
// - The value-change dump holds every byte on the serial lines, the cloud service's write key
//   among them: it goes only to this machine unless the user allowed more (--web-share-trace).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::web {

struct AccessOptions {
    std::vector<std::string> host_names;  // further names the page may be opened by
    bool share_trace = false;             // the dump goes to other machines too
};

class RequestPolicy {
public:
    // `listen_host` as given to listen on (an address, "0.0.0.0" or "::" for every address);
    // `port` the port bound. `own_names`: this machine's addresses and host name, used when it
    // listens on every address (looked up by the caller, so that a test can give them).
    RequestPolicy(std::string listen_host, int port, AccessOptions options, std::vector<std::string> own_names = {});

    // Empty when the request's Host header names this server; else the reason to refuse it.
    std::string refuse_host(std::string_view host_header) const;
    // Empty when a state-changing request may go on: `origin` is the Origin header (empty when
    // the client sent none), `host_header` its (accepted) Host, `content_type` its type.
    std::string refuse_input(std::string_view origin, std::string_view host_header, std::string_view content_type) const;
    // Empty when a client at `remote_address` may have the value-change dump.
    std::string refuse_trace(std::string_view remote_address) const;

    // The addresses a user opens the page at, this machine's first.
    std::vector<std::string> page_addresses() const;

    static bool is_loopback(std::string_view address);
    static bool is_every_address(std::string_view listen_host);

private:
    bool allowed_name(std::string_view name) const;

    std::string listen_host_;
    int port_;
    AccessOptions options_;
    std::vector<std::string> names_;  // lower case, IPv6 without brackets
};

// This machine's host name and interface addresses (for a server that listens on all of them).
std::vector<std::string> this_machines_names();

}  // namespace vboard::web
