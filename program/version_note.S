/* The executable's version record: an ELF note named "kestrel" of type 1
   holding four 16-bit numbers, most significant first. */
        .section .note.kestrel.version,"a",@note
        .balign 4
        .long   8               /* name size */
        .long   8               /* descriptor size */
        .long   1               /* type: file version */
        .asciz  "kestrel"
        .short  KESTREL_VERSION_MAJOR, KESTREL_VERSION_MINOR
        .short  KESTREL_VERSION_PATCH, KESTREL_VERSION_TWEAK

        .section .note.GNU-stack,"",@progbits
