/* qemu's mps2-an385: code memory at 0 (standing in for flash), SRAM at
   0x20000000, and its PSRAM at 0x21000000 standing in for an external flash
   (QSPI) that holds the assets.  .data is kept in flash and copied to RAM at
   reset. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
  QSPI  (r)   : ORIGIN = 0x21000000, LENGTH = 16M
}

ENTRY(Reset_Handler)

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text*)
    *(.init) *(.fini)
  } > FLASH

  .rodata :
  {
    *(.rodata*)
  } > FLASH

  /* The packed image and its index (treepack_add_image ... SECTION
     .qspi_assets), read in place from the external flash. */
  .qspi_assets :
  {
    KEEP(*(.qspi_assets))
  } > QSPI

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > FLASH

  .data :
  {
    __data_start = .;
    *(.data*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss*) *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  end = .;                  /* where newlib's heap begins */
  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
