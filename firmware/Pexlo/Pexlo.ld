/* Memory of the TM4C123GH6PM: 256 KB flash at 0, 32 KB SRAM at 0x20000000. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

INCLUDE tm4c123gh6pm_sections.ld
