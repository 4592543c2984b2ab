/* qemu's mps2-an385: code memory at 0 (standing in for flash), SRAM at
   0x20000000, and its 16 MiB of PSRAM at 0x21000000 standing in for an
   external flash (QSPI) that holds the assets: the image built into the
   program in its first 4 MiB, then the two slots of 6 MiB for partition
   images written apart from the program (qemu's generic loader places them
   there).  .data is kept in flash and copied to RAM at reset. */
MEMORY
{
  FLASH  (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM    (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
  QSPI   (r)   : ORIGIN = 0x21000000, LENGTH = 4M
  SLOT_A (r)   : ORIGIN = 0x21400000, LENGTH = 6M
  SLOT_B (r)   : ORIGIN = 0x21A00000, LENGTH = 6M
}

/* The slots, for the program (and for a flashing step, from the symbols). */
slot_a_start = ORIGIN(SLOT_A);
slot_b_start = ORIGIN(SLOT_B);
slot_length = LENGTH(SLOT_A);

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
