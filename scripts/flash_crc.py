#!/usr/bin/env python3
"""Post-link step of the self-test image: writes the CRC-32 of the flash image, from address 0 up
to the checksum word `selftest_flash_checksum`, into that word (section .flash_crc) of the ELF.

usage: flash_crc.py OBJCOPY NM IMAGE.elf

The CRC is zlib's (reflected, polynomial 0xEDB88320, start and final XOR 0xFFFFFFFF), the one
the firmware computes (firmware/Sudora/crc32.hpp)."""
import os
import subprocess
import sys
import tempfile
import zlib


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    objcopy, nm, elf = sys.argv[1:]
    symbols = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    address = None
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == "selftest_flash_checksum":
            address = int(fields[0], 16)
    if address is None:
        sys.exit(f"flash_crc.py: {elf} has no selftest_flash_checksum")
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "image.bin")
        subprocess.run([objcopy, "-O", "binary", "--only-section=.intvecs", "--only-section=.text",
                        "--only-section=.rodata", "--only-section=.ARM.exidx", "--only-section=.init_array",
                        "--only-section=.data", "--only-section=.flash_crc", elf, image], check=True)
        with open(image, "rb") as f:
            data = f.read()
        if len(data) < address + 4:
            sys.exit(f"flash_crc.py: the flash image of {elf} ends before its checksum word")
        crc = zlib.crc32(data[:address]) & 0xFFFFFFFF
        word = os.path.join(tmp, "crc.bin")
        with open(word, "wb") as f:
            f.write(crc.to_bytes(4, "little"))
        subprocess.run([objcopy, f"--update-section=.flash_crc={word}", elf], check=True)
    print(f"flash_crc.py: {os.path.basename(elf)}: CRC-32 0x{crc:08X} over {address} bytes")


if __name__ == "__main__":
    main()
