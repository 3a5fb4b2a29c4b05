/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Built twice into a library whose file claims BTI: once with landing pads
 * and once without. Called through a pointer, the one without them must
 * die with SIGILL wherever BTI is enforced. */
int bti_probe(void);

int bti_probe(void)
{
    return 42;
}

#ifdef BTI_CLAIM_WITHOUT_PADS
/* The property note that -mbranch-protection=standard would write, claiming
 * BTI (GNU_PROPERTY_AARCH64_FEATURE_1_AND, bit 0) for code compiled without
 * landing pads: the linker then marks the file, and the loader maps it
 * guarded, as it does the library. */
__asm__(".pushsection .note.gnu.property, \"a\"\n"
        ".balign 8\n"
        ".long 4\n"          /* name size */
        ".long 16\n"         /* descriptor size */
        ".long 5\n"          /* NT_GNU_PROPERTY_TYPE_0 */
        ".asciz \"GNU\"\n"
        ".long 0xc0000000\n" /* GNU_PROPERTY_AARCH64_FEATURE_1_AND */
        ".long 4\n"
        ".long 1\n"          /* BTI */
        ".long 0\n"
        ".popsection\n");
#endif
