# REL relocations: the addends stay in the section contents, where the reader must not look.
	.text
	.globl	start
	.type	start, @function
start:
	.long	word + 8
	.long	outside
	.long	0x43a00000
	.size	start, 12
	.data
	.p2align 2
word:
	.long	start + 4
