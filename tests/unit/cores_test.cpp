// The list of cores: each name builds its core, the default is one of them, and the help text
// that --core shows names every core once and marks the default once.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "armv7m/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/cores.hpp"
#include "cpu/exception_model.hpp"

namespace vboard {
namespace {

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

TEST(Cores, EveryNameBuildsACoreAndAnUnknownOneIsRefusedWithTheList) {
    Bus bus;
    Scheduler clock;
    Nvic nvic;
    ExceptionModel exceptions{nvic, bus, clock};
    for (const std::string& name : core_names()) {
        EXPECT_NE(make_core(name, bus, clock, exceptions), nullptr) << name;
    }
    try {
        make_core("m5", bus, clock, exceptions);
        ADD_FAILURE() << "an unknown core was built";
    } catch (const std::invalid_argument& e) {
        for (const std::string& name : core_names()) EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
}

TEST(Cores, TheHelpNamesEachCoreWithItsDescriptionAndMarksTheDefaultOnce) {
    const std::string help = describe_cores();
    EXPECT_EQ(occurrences(help, "the default"), 1u) << help;
    EXPECT_NE(help.find(std::string(kDefaultCore) + " ("), std::string::npos) << "the default is not a core: " << help;
    for (const CoreKind& k : core_kinds()) {
        EXPECT_NE(help.find(std::string(k.name) + " (" + k.description), std::string::npos) << help;
    }
}

}  // namespace
}  // namespace vboard
