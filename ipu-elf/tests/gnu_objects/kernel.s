# Sections of every class, local, global, weak, undefined, common, absolute, file and
# thread-local symbols, and RELA relocations with positive and negative addends.
	.file	"kernel.s"
	.text
	.p2align 4
	.globl	start
	.type	start, @function
start:
	.long	table + 4
	.long	helper
	.long	external_io - 8
	.long	$label
$label:
	.long	0x43a00000
	.size	start, . - start
	.type	helper, @function
helper:
	.long	0x13000000
	.size	helper, . - helper
	.weak	soft
	.type	soft, @function
soft:
	.long	0
	.section	.data,"aw",@progbits
	.p2align 3
	.type	table, @object
table:
	.long	start
	.long	buffer - 4
	.size	table, . - table
	.section	.rodata,"a",@progbits
	.p2align 2
	.globl	limits
	.type	limits, @object
limits:
	.long	1, 2, 3
	.size	limits, 12
	.section	.rodata.str1.1,"aMS",@progbits,1
greeting:
	.string	"tile"
	.bss
	.p2align 5
	.type	buffer, @object
buffer:
	.zero	96
	.size	buffer, 96
	.section	.tbss,"awT",@nobits
	.p2align 2
counter:
	.zero	4
	.section	.note.kernel,"",@progbits
	.long	7
	.comm	shared, 16, 8
	.globl	span
	.set	span, 0x1234
	.weak	maybe
	.long	maybe
