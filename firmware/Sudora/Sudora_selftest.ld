/* Memory of the TM4C123GH6PM, and the sections the self-test option adds around the common
   layout: at the bottom of SRAM the stack's two guard words and then the stack itself (an
   overflow overwrites the guard, then leaves SRAM, which faults), then the fault record that a
   reset keeps (.noinit, not zeroed), and last in flash the image's CRC-32 (written by the post-link
   step). Also the bounds of SRAM for the March test. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

__sram_start__ = ORIGIN(SRAM);
__sram_end__ = ORIGIN(SRAM) + LENGTH(SRAM);

SECTIONS
{
    .stack_area (NOLOAD) : ALIGN(8)
    {
        KEEP(*(.stack_guard))
        *(.bss.pui32Stack)
    } > SRAM

    .noinit (NOLOAD) : ALIGN(4)
    {
        KEEP(*(.noinit))
    } > SRAM
}

INCLUDE tm4c123gh6pm_sections.ld

SECTIONS
{
    .flash_crc : ALIGN(4)
    {
        KEEP(*(.flash_crc))
    } > FLASH
    ASSERT(SIZEOF(.flash_crc) == 4, "the image's checksum word is missing")
}
