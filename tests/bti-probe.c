/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Built twice into a library whose file claims BTI: once with landing pads
 * and once without. Called through a pointer, the one without them must
 * die with SIGILL wherever BTI is enforced. */
int bti_probe(void);

int bti_probe(void)
{
    return 42;
}
