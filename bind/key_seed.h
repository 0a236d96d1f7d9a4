/* The seed of the binding key scramble.
 *
 * The binder stores the key as a running XOR that starts at this byte
 * (bind/job.cpp); a runtime that reads the key back from the options block
 * undoes it with the same byte. The value lives only here: the binder of both
 * builds includes this header, and runtime code that unscrambles the key must
 * include it too (plain C for that reason; the runtime sources of this tree
 * only check the check value, which needs no seed). */
#ifndef QB_BIND_KEY_SEED_H
#define QB_BIND_KEY_SEED_H

#define QB_KEY_SCRAMBLE_SEED 0xA5u

#endif
