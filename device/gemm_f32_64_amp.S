// STAND-IN FP32 GEMM kernels. This is not device code: it is written in the stand-in kernel
// compiler's small assembler dialect (tools/assembler) and only defines the kernel entry symbols with
// placeholder words, so that every host step (compile, link, package) can run. The block shape comes
// from the -D definitions and is kept in the kernels' constants.

#ifndef GEMM_INNER_BLOCK_DIMENSION
#error GEMM_INNER_BLOCK_DIMENSION must be defined
#endif
#ifndef GEMM_SMALL_ROWS
#error GEMM_SMALL_ROWS must be defined
#endif
#ifndef GEMM_LARGE_ROWS
#error GEMM_LARGE_ROWS must be defined
#endif

.section .text.tolvane_gemm_f32, "ax", 4

.global tolvane_gemm_f32_init_small_rows
.type tolvane_gemm_f32_init_small_rows, @function
tolvane_gemm_f32_init_small_rows:
  .reloc 3, 0x19500000, gemm_small_rows_shape       // setzi m5, the block shape
  .word 0x43A00000                                  // br m10

.global tolvane_gemm_f32_init_large_rows
.type tolvane_gemm_f32_init_large_rows, @function
tolvane_gemm_f32_init_large_rows:
  .reloc 3, 0x19500000, gemm_large_rows_shape
  .word 0x43A00000

.global tolvane_gemm_f32_accumulate_small_rows
.type tolvane_gemm_f32_accumulate_small_rows, @function
tolvane_gemm_f32_accumulate_small_rows:
  .reloc 3, 0x19500000, gemm_small_rows_shape
  .word 0x43A00000

.global tolvane_gemm_f32_accumulate_large_rows
.type tolvane_gemm_f32_accumulate_large_rows, @function
tolvane_gemm_f32_accumulate_large_rows:
  .reloc 3, 0x19500000, gemm_large_rows_shape
  .word 0x43A00000

.section .rodata.tolvane_gemm_f32, "a", 4
gemm_small_rows_shape:
  .word GEMM_SMALL_ROWS, GEMM_INNER_BLOCK_DIMENSION
gemm_large_rows_shape:
  .word GEMM_LARGE_ROWS, GEMM_INNER_BLOCK_DIMENSION
