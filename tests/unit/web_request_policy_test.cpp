// Who the web panel's server answers: the Host names it serves for each address it may listen
// on, input only from its own page as JSON, the dump only to this machine unless allowed, and
// the addresses it tells the user to open.
#include <gtest/gtest.h>

#include "web/request_policy.hpp"

namespace vboard::web {
namespace {

// Each row builds a policy on port 8080 and passes it one Host header; an empty reason from
// refuse_host means the request is served. Letter case and a trailing dot make no difference:
// LOCALHOST.:8080 is served like localhost:8080.
TEST(WebRequestPolicy, ServesOnlyTheNamesOfTheAddressItListensOn) {
    struct Case {
        const char* listen;
        // Served on top of the address's own names, on loopback and wildcard alike; Sudora.Lab has
        // to match sudora.lab.
        std::vector<std::string> extra;  // --web-host
        const char* host;
        bool served;
    };
    const std::vector<std::string> own = {"workbench", "192.168.1.20", "fd00::20"};
    const Case cases[] = {
        {"127.0.0.1", {}, "127.0.0.1:8080", true},
        {"127.0.0.1", {}, "localhost:8080", true},
        {"127.0.0.1", {}, "LOCALHOST.:8080", true},
        {"127.0.0.1", {}, "[::1]:8080", true},
        {"127.0.0.1", {}, "127.0.0.1:8081", false},  // another port
        {"127.0.0.1", {}, "127.0.0.1", false},       // port 80 meant
        {"127.0.0.1", {}, "rebind.example:8080", false},
        {"127.0.0.1", {}, "workbench:8080", false},  // the machine's name, but not listened on
        {"127.0.0.1", {}, "", false},
        {"127.0.0.1", {}, "127.0.0.1:80x", false},
        {"127.0.0.1", {}, "[::1:8080", false},
        {"127.0.0.1", {"sudora.lab"}, "sudora.lab:8080", true},
        {"192.168.1.20", {}, "192.168.1.20:8080", true},
        {"192.168.1.20", {}, "localhost:8080", false},  // not listened on
        {"0.0.0.0", {}, "workbench:8080", true},
        {"0.0.0.0", {}, "192.168.1.20:8080", true},
        {"0.0.0.0", {}, "[fd00::20]:8080", true},
        {"0.0.0.0", {}, "127.0.0.1:8080", true},
        {"0.0.0.0", {}, "rebind.example:8080", false},
        {"0.0.0.0", {"Sudora.Lab"}, "sudora.lab:8080", true},
        {"::1", {}, "[::1]:8080", true},
    };
    for (const Case& c : cases) {
        const RequestPolicy p(c.listen, 8080, AccessOptions{.host_names = c.extra}, own);
        const std::string why = p.refuse_host(c.host);
        EXPECT_EQ(why.empty(), c.served) << c.listen << " asked for '" << c.host << "': " << why;
    }
}

TEST(WebRequestPolicy, TakesInputOnlyFromItsOwnPageAsJson) {
    const RequestPolicy p("127.0.0.1", 8080, {});
    struct Case {
        const char* origin;
        const char* host;
        const char* type;
        bool taken;
    };
    const Case cases[] = {
        {"", "127.0.0.1:8080", "application/json", true},  // a client that is not a browser
        {"http://127.0.0.1:8080", "127.0.0.1:8080", "application/json", true},
        {"http://localhost:8080", "localhost:8080", "application/json; charset=utf-8", true},
        {"http://localhost:8080", "127.0.0.1:8080", "application/json", false},  // another origin
        {"http://attacker.example", "127.0.0.1:8080", "application/json", false},
        {"null", "127.0.0.1:8080", "application/json", false},  // a sandboxed frame or a file
        {"", "127.0.0.1:8080", "text/plain", false},
        {"", "127.0.0.1:8080", "application/x-www-form-urlencoded", false},
        {"", "127.0.0.1:8080", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p.refuse_input(c.origin, c.host, c.type).empty(), c.taken) << c.origin << " " << c.host << " " << c.type;
}

TEST(WebRequestPolicy, TheDumpGoesOnlyToThisMachineUnlessShared) {
    const RequestPolicy local("0.0.0.0", 8080, {}, {"192.168.1.20"});
    const RequestPolicy shared("0.0.0.0", 8080, AccessOptions{.host_names = {}, .share_trace = true}, {"192.168.1.20"});
    for (const char* a : {"127.0.0.1", "127.3.2.1", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(local.refuse_trace(a).empty()) << a;
    }
    // An empty address counts as another machine, so an unknown client is refused by default. The
    // reason must name the option that lifts the refusal.
    for (const char* a : {"192.168.1.7", "::ffff:192.168.1.7", "fd00::7", "0.0.0.0", ""}) {
        EXPECT_NE(local.refuse_trace(a).find("--web-share-trace"), std::string::npos) << a;
        EXPECT_TRUE(shared.refuse_trace(a).empty()) << a;
    }
}

TEST(WebRequestPolicy, TellsTheAddressesToOpenNotTheWildcard) {
    EXPECT_EQ(RequestPolicy("127.0.0.1", 8080, {}).page_addresses(), std::vector<std::string>{"http://127.0.0.1:8080/"});
    // An IPv6 address needs brackets in a URL to keep its colons apart from the port.
    EXPECT_EQ(RequestPolicy("::1", 8080, {}).page_addresses(), std::vector<std::string>{"http://[::1]:8080/"});
    // Loopback comes first, then the machine's names in the order given. The order matters: main
    // prints the first as the page to open and the rest as reachable from other machines.
    const auto every = RequestPolicy("0.0.0.0", 8080, {}, {"workbench", "192.168.1.20"}).page_addresses();
    EXPECT_EQ(every, (std::vector<std::string>{"http://127.0.0.1:8080/", "http://workbench:8080/", "http://192.168.1.20:8080/"}));
}

}  // namespace
}  // namespace vboard::web
