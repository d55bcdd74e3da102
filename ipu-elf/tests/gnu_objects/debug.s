# Debug sections that objcopy compresses (one file with zlib, one with zstd); the relocations of
# .debug_info stay beside its compressed contents.
	.text
	.globl	entry
	.type	entry, @function
entry:
	.long	0x43a00000
	.size	entry, 4
	.section	.debug_str,"MS",@progbits,1
.Lname:
	.string	"tile program tile program tile program tile program"
.Lpath:
	.string	"/kernels/tile program tile program tile program"
	.section	.debug_info,"",@progbits
	.long	.Lname
	.long	.Lpath + 2
	.rept	24
	.long	0x01020304, 0
	.endr
	.long	entry
