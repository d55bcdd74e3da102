// STAND-IN device runtime. This is not device code: it is written in the stand-in kernel compiler's
// small assembler dialect (tools/assembler) and only defines the symbols that generated control code
// calls and patches, with placeholder words, so that every host step (compile, link, package) can run.
//
// Word forms used below: setzi mR, imm = 0x19000000 | R << 20 | imm; br mR = 0x43000000 | R << 20.
// Every routine and patch site lives in the one code section that the entry reaches, so every link
// keeps them all.

.section .text.tolvane_static, "ax", 4

.global tolvane_static_start
.type tolvane_static_start, @function
tolvane_static_start:
  .reloc 3, 0x19B00000, tolvane_static_stack + 64   // setzi m11, top of the runtime stack
.global tolvane_static_worker_sync_context_base
tolvane_static_worker_sync_context_base:
  .word 0x19200000                                  // setzi m2, logical tile * 8 (patched)
.global tolvane_static_worker_base
tolvane_static_worker_base:
  .word 0x19300000                                  // setzi m3, worker base (patched)
.global tolvane_static_prng_seed_base
tolvane_static_prng_seed_base:
  .word 0x19400000                                  // setzi m4, (physical tile + 1) * 8 (patched)
.global tolvane_static_program_address
tolvane_static_program_address:
  .word 0x19000000                                  // setzi m0, program base (patched)
  .word 0x43000000                                  // br m0

.global tolvane_static_worker_barrier
.type tolvane_static_worker_barrier, @function
tolvane_static_worker_barrier:
  .word 0x43700000                                  // br m7

.global tolvane_static_repeat_call
.type tolvane_static_repeat_call, @function
tolvane_static_repeat_call:
  .word 0x43900000                                  // br m9

.global tolvane_static_host_run
.type tolvane_static_host_run, @function
tolvane_static_host_run:
  .word 0x43900000                                  // br m9

.global tolvane_static_exchange_compute_run
.type tolvane_static_exchange_compute_run, @function
tolvane_static_exchange_compute_run:
  .word 0x43900000                                  // br m9

.global tolvane_static_sample_cycle
.type tolvane_static_sample_cycle, @function
tolvane_static_sample_cycle:
.global tolvane_static_sample_worker_base
tolvane_static_sample_worker_base:
  .word 0x19500000                                  // setzi m5, worker base (patched)
  .word 0x43A00000                                  // br m10

.global tolvane_static_sample_cycle_next
.type tolvane_static_sample_cycle_next, @function
tolvane_static_sample_cycle_next:
.global tolvane_static_sample_next_worker_base
tolvane_static_sample_next_worker_base:
  .word 0x19500000                                  // setzi m5, worker base (patched)
  .word 0x43A00000                                  // br m10

.global tolvane_static_complete
.type tolvane_static_complete, @function
tolvane_static_complete:
.global tolvane_static_completion_address
tolvane_static_completion_address:
  .word 0x19200000                                  // setzi m2, completion word address (patched)
  .word 0x00000000                                  // placeholder for the completion trap

// Copy kernel of the GEMM output evacuation.
.global tolvane_copy_u64
.type tolvane_copy_u64, @function
tolvane_copy_u64:
  .word 0x43A00000                                  // br m10

.section .bss.tolvane_static, "aw", 4, @nobits
tolvane_static_stack:
  .zero 64
