// STAND-IN GELU kernel. This is not device code: it is written in the stand-in kernel compiler's
// small assembler dialect (tools/assembler) and only defines the kernel entry symbol with placeholder
// words, so that every host step (compile, link, package) can run.

.section .text.tolvane_gelu, "ax", 4

.global tolvane_gelu_c16_to_a8
.type tolvane_gelu_c16_to_a8, @function
tolvane_gelu_c16_to_a8:
  .reloc 3, 0x19500000, gelu_constants              // setzi m5, the kernel's constants
  .word 0x43A00000                                  // br m10

.section .rodata.tolvane_gelu, "a", 4
gelu_constants:
  .word 0x3F4C422A                                  // sqrt(2 / pi) as a float
  .word 0x3D372713                                  // 0.044715 as a float
