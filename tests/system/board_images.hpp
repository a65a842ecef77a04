// Where the system tests find the firmware images the firmware preset built.
#pragma once

#include <filesystem>
#include <string>

namespace sudora_test {

inline std::string image_path(const std::string& relative) {
    // Appended in place: GCC 12 at -O1 warns (falsely) about `std::string(...) + "/" + ...` here.
    std::string path(SUDORA_FIRMWARE_DIR);
    path += '/';
    path += relative;
    return path;
}
inline bool image_exists(const std::string& relative) { return std::filesystem::exists(image_path(relative)); }

inline const std::string kPexlo = "firmware/Pexlo/Pexlo.elf";
inline const std::string kSudora = "firmware/Sudora/Sudora.elf";
inline const std::string kExcModel = "tests/images/exc_model/exc_model.elf";
inline const std::string kCoreProbe = "tests/images/core_probe/core_probe.elf";

// The same images by their full paths. A test file names the ones it needs with a
// using-declaration, which may repeat where the test programs' files share a translation unit.
namespace full_path {
inline const std::string kSudora = image_path("firmware/Sudora/Sudora.elf");
inline const std::string kPexlo = image_path("firmware/Pexlo/Pexlo.elf");
inline const std::string kProbe = image_path("tests/images/debug_probe/debug_probe.elf");
inline const std::string kCovProbe = image_path("tests/images/cov_probe/cov_probe.elf");
}  // namespace full_path

}  // namespace sudora_test
