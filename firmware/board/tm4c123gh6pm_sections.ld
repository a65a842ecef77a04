/* Section layout shared by both images (included from each image's linker script after its
   MEMORY block). Flash: the vector table at 0, then code, read-only data and the image of the
   initialised data. SRAM from 0x20000000: initialised data, then zero-initialised data (which
   holds the start-up stack). ResetISR copies and clears with the five bound symbols below. */

ENTRY(ResetISR)

SECTIONS
{
    .intvecs 0x00000000 :
    {
        KEEP(*(.intvecs))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } > FLASH

    .rodata :
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    /* Unwind tables: nothing here throws, but library objects may carry them. */
    .ARM.exidx :
    {
        *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
    } > FLASH

    /* Constructors and init arrays are never run (nothing runs before main): any content here
       is a fault of the build, refused below. */
    .init_array :
    {
        KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*))
    } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "an object needs run-time construction; nothing runs before main")

    .data : ALIGN(4)
    {
        __data_start__ = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end__ = .;
    } > SRAM AT > FLASH
    __data_load__ = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start__ = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > SRAM

    ASSERT(__data_load__ % 4 == 0 && __data_start__ % 4 == 0 && __data_end__ % 4 == 0 &&
           __bss_start__ % 4 == 0 && __bss_end__ % 4 == 0, "the data bounds must be multiples of 4")
    ASSERT(SIZEOF(.intvecs) == 620, "the vector table must have 155 entries")

    /* Debug sections stay in the ELF; nothing else may be placed. */
    /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }
}
