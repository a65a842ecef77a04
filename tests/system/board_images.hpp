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

}  // namespace sudora_test
