// The cloud account an image is built for: the update host and the write key its firmware sends,
// read from the image's own bytes. The board's cloud service answers for that host and checks
// uploads against that key, so whatever settings the firmware was built with, the board agrees
// with it, and no second copy of the key exists anywhere outside the image.
//
// The controller keeps both as C strings in flash: the update URL command
// `AT+HTTPPARA="URL","<host>/update"` and the upload body's prefix `api_key=<key>` (16
// characters of 0-9 and A-Z). An image without them (Pexlo, the test images) has no account: its
// uploads, if it made any, would all be refused.
#pragma once

#include <optional>
#include <string>

#include "cpu/elf_image.hpp"

namespace vboard {

struct ImageAccount {
    std::optional<std::string> update_host;
    std::optional<std::string> write_key;  // a secret: never print or log it
};

ImageAccount read_image_account(const ElfImage& image);

}  // namespace vboard
