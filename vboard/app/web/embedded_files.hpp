// The web front panel's page, script and style, compiled into the program (cmake/embed_files.cmake
// writes the table at build time from vboard/app/web/assets), so that the program needs no files
// beside it and nothing from the network.
#pragma once

#include <span>
#include <string_view>

namespace vboard::web {

struct EmbeddedFile {
    std::string_view path;  // relative to the assets folder, e.g. "index.html"
    std::string_view body;
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace vboard::web
